#include "jpg_file_w.h"

#include "record_io.h"
#include "zr_fs.h"

IZrJPGFileW::IZrJPGFileW() : m_file(nullptr) {}

IZrJPGFileW::~IZrJPGFileW() { Close(); }

int IZrJPGFileW::Open(const char* path, uint32_t, uint32_t, uint32_t) {
  const char* trimmed = CZrString::TrimL(path);
  if (CZrString::IsEmpty(trimmed)) return RESULT_INVALID_ARG;
  CZrString chosen(trimmed);
  // One file handle at a time.
  Close();
  int r = ZrFSCheckDiskFull(chosen.c_str());
  if (r != 0) return r;
  r = ZrFSCreateFolder(chosen.c_str());
  if (r != 0) return r;
  // One picture is one write, answered when it is in the file.
  m_out.SetBuffer(0);
  r = ZrOpenOutputFile(m_out, chosen.c_str());
  if (r != RESULT_OK) return r;
  m_file = m_out.Stream();
  return RESULT_OK;
}

int IZrJPGFileW::WriteFrame(CPacket*& packet) {
  if (!m_file) return RESULT_NOT_READY;
  CPacket* p = packet;
  if (!p) return RESULT_INVALID_ARG;
  int r = ZrCheckPacketBounds(p);
  if (r != RESULT_OK) return r;
  // An empty payload stores nothing, which is a failed write.
  if (p->FrameGetLength() == 0) return RESULT_WRITE_FAILED;
  return m_out.Append(p->FrameGetData(), p->FrameGetLength());
}

int IZrJPGFileW::Close() {
  // Each payload was answered when it was written; the close answers 0 in
  // every case.
  m_out.Close();
  m_file = nullptr;
  return RESULT_OK;
}
