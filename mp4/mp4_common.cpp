// Calls that take either kind of handle.
#include <cstdlib>

#include "mp4_internal.h"
#include "zr_file.h"

namespace zrmp4 {

FILE* OpenFileUtf8(const char* path, const char* mode) {
  if (!path || !path[0]) return nullptr;
  char16_t wmode[8];
  size_t n = strlen(mode);
  if (n >= sizeof wmode / sizeof wmode[0]) return nullptr;
  for (size_t i = 0; i <= n; ++i) wmode[i] = (char16_t)(unsigned char)mode[i];
  size_t len = strlen(path);
  if (len < 2048) {
    char16_t wpath[2048];
    if (ZrUtf8ToUtf16(path, wpath, 2048) > 0) return ZrWideOpen(wpath, wmode);
  }
  // Not UTF-8 (a name in the system's own code page): as it stands.
  return fopen(path, mode);
}

}  // namespace zrmp4

using namespace zrmp4;

int MP4Close(MP4FileHandle hFile, uint32_t flags) {
  switch (KindOf(hFile)) {
    case kWriteHandle:
      return CloseWriter(hFile, flags);
    case kReadHandle:
      CloseReader(hFile);
      return 0;
    default:
      return 0;
  }
}

int MP4GetFileError(MP4FileHandle hFile) {
  return KindOf(hFile) == kWriteHandle ? WriterError(hFile) : 0;
}

void MP4Free(void* p) { free(p); }
