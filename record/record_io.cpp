#include "record_io.h"

#include <cerrno>

#include "local_file.h"
#include "zr_file.h"
#include "zr_result.h"

FILE* ZrOpenRecordFile(const char* path) {
  FILE* f = OpenLocalFile(path, "wb");
  // Unbuffered: fwrite hands the whole record to the system at once, so a
  // record counted as written cannot be lost with the process, and a failure
  // shows on the call that caused it.
  if (f && setvbuf(f, nullptr, _IONBF, 0) != 0) {
    fclose(f);
    return nullptr;
  }
  return f;
}

int ZrCheckPacketBounds(CPacket* p) {
  if (!p) return RESULT_INVALID_ARG;
  const uint64_t head = p->FrameGetHeadSize();
  const uint64_t capacity = p->FrameGetCapacity();
  if (head == 0 || head > capacity) return RESULT_INVALID_ARG;
  const uint64_t length = p->FrameGetLength();
  if (length > capacity - head || length > ZR_MAX_RECORD_PAYLOAD) return RESULT_INVALID_ARG;
  return RESULT_OK;
}

namespace {

// Drops whatever lies behind end and moves the stream back to it.
bool CutBack(FILE* f, int64_t end) {
  clearerr(f);
  int64_t length = ZrFileLength(f);
  if ((length < 0 || length > end) && ZrTruncate(f, end) != 0) return false;
  return ZrSeek64(f, end, SEEK_SET) == 0;
}

}  // namespace

int ZrAppendRecord(FILE* f, const void* data, size_t size, ZrRecordTail* tail) {
  if (!f || !tail) return RESULT_WRITE_FAILED;
  if (tail->torn) {
    // Never append behind the remains of a record that did not fit.
    if (!CutBack(f, tail->end)) return RESULT_WRITE_FAILED;
    tail->torn = false;
  }
  if (!data || size == 0) return RESULT_WRITE_FAILED;
  errno = 0;
  size_t stored = fwrite(data, 1, size, f);
  if (stored == size) {
    tail->end += (int64_t)size;
    return RESULT_OK;
  }
  int err = errno;
  if (!CutBack(f, tail->end)) tail->torn = true;
  return err == ENOSPC ? RESULT_DISK_FULL : RESULT_WRITE_FAILED;
}
