#include "jpg_file_w.h"

#include "zr_fs.h"

IZrJPGFileW::IZrJPGFileW() : m_file(nullptr), m_tail{0, false} {}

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
  m_file = ZrOpenRecordFile(chosen.c_str());
  if (!m_file) return RESULT_OPEN_FAILED;
  m_tail = ZrRecordTail{0, false};
  return RESULT_OK;
}

int IZrJPGFileW::WriteFrame(CPacket*& packet) {
  if (!m_file) return RESULT_NOT_READY;
  CPacket* p = packet;
  if (!p) return RESULT_INVALID_ARG;
  int r = ZrCheckPacketBounds(p);
  if (r != RESULT_OK) return r;
  return ZrAppendRecord(m_file, p->FrameGetData(), p->FrameGetLength(), &m_tail);
}

int IZrJPGFileW::Close() {
  if (m_file) {
    fclose(m_file);
    m_file = nullptr;
  }
  return RESULT_OK;
}
