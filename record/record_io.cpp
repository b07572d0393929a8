/*
 * Opens segment files for the writers and checks a packet's claimed sizes against its buffer,
 * keeping no state between calls.
 */
#include "record_io.h"

#include "local_file.h"
#include "zr_fs.h"
#include "zr_result.h"

int ZrOpenOutputFile(ZrOutputFile& out, const char* path) {
  if (!path || !*path) return RESULT_OPEN_FAILED;
  FILE* f = OpenNewSegment(path);
  if (!f) return RESULT_OPEN_FAILED;
  return out.Adopt(f, path) == ZR_IO_OK ? RESULT_OK : RESULT_OPEN_FAILED;
}

int ZrCheckPacketBounds(CPacket* p) {
  if (!p) return RESULT_INVALID_ARG;
  const uint64_t head = p->FrameGetHeadSize();
  const uint64_t capacity = p->FrameGetCapacity();
  if (head == 0 || head > capacity) return RESULT_INVALID_ARG;
  const uint64_t length = p->FrameGetLength();
  // The subtraction cannot wrap, since head is at most capacity here: with capacity 100 and head
  // 20, length 80 passes and 81 is refused.
  if (length > capacity - head || length > ZR_MAX_RECORD_PAYLOAD) return RESULT_INVALID_ARG;
  return RESULT_OK;
}
