#include "local_file.h"

#include <cerrno>
#include <cstring>

#include "zr_file.h"
#include "zr_fs.h"
#include "zr_output_file.h"

namespace {

// The wide-character open when the path fits a 256-unit buffer (terminator
// included), else (or when that fails) the narrow open.
FILE* OpenAny(const char* path, const char* mode) {
  char16_t wpath[256];
  char16_t wmode[32];
  memset(wpath, 0, sizeof wpath);
  memset(wmode, 0, sizeof wmode);
  if (ZrUtf8ToUtf16(path, wpath, 256) == 0) wpath[0] = 0;
  if (ZrUtf8ToUtf16(mode, wmode, 32) == 0) wmode[0] = 0;
  if (wpath[0] && wmode[0]) {
    if (FILE* f = ZrWideOpen(wpath, wmode)) return f;
  }
  return fopen(path, mode);
}

}  // namespace

FILE* OpenNewSegment(const char* path) {
  FILE* f = nullptr;
  int err = ZrFSCreateSegment(path, &f);
  if (err != 0) {
    errno = err;
    return nullptr;
  }
  return f;
}

FILE* OpenLocalFile(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  if (mode[0] == 'w' && !strchr(mode, '+')) return OpenNewSegment(path);
  if (int fault = ZrFSFault(ZRFS_OP_OPEN, path)) {
    errno = fault > 0 ? fault : ENOENT;
    return nullptr;
  }
  // Only regular files (and, for writing, character devices such as
  // /dev/null): a folder or a FIFO is refused at once, never waited on.
  // Growing files: what this process's writers still gather is handed to
  // the system first, so that the reader sees every packet written.
  ZrOutputFlushPending(path);
  if (int kind = ZrFSCheckOpenable(path, mode)) {
    errno = kind;
    return nullptr;
  }
  FILE* f = OpenAny(path, mode);
  if (f) {
    if (int kind = ZrFSCheckOpenedStream(f, mode)) {
      fclose(f);
      errno = kind;
      return nullptr;
    }
  }
  return f;
}
