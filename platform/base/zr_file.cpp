#include "zr_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#  include <io.h>
#  include <sys/stat.h>
#  include <sys/types.h>
#  include <wchar.h>
#else
#  include <sys/stat.h>
#  include <unistd.h>
#endif

extern "C" int ZrUtf8ToUtf16(const char* in, char16_t* out, int outUnits) {
  if (!in || !out || outUnits <= 0) return 0;
  int n = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
  while (*p) {
    uint32_t cp;
    int extra;
    if (*p < 0x80) { cp = *p; extra = 0; }
    else if ((*p & 0xE0) == 0xC0) { cp = *p & 0x1F; extra = 1; }
    else if ((*p & 0xF0) == 0xE0) { cp = *p & 0x0F; extra = 2; }
    else if ((*p & 0xF8) == 0xF0) { cp = *p & 0x07; extra = 3; }
    else goto invalid;
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      // A sequence cut short by the end of the text fails here too, since the terminator is no
      // continuation byte, so p never passes it.
      if ((*p & 0xC0) != 0x80) goto invalid;
      cp = (cp << 6) | (*p & 0x3F);
    }
    // Refuses overlong forms (C0 80 would decode to 0), values above the Unicode range and lone
    // surrogates.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      goto invalid;
    if (cp >= 0x10000) {
      // Both halves and the terminator must fit, so a pair is never split.
      if (n + 2 >= outUnits) goto invalid;
      // U+1F600 leaves 0xF600 here, giving the pair D83D DE00.
      cp -= 0x10000;
      out[n++] = (char16_t)(0xD800 + (cp >> 10));
      out[n++] = (char16_t)(0xDC00 + (cp & 0x3FF));
    } else {
      if (n + 1 >= outUnits) goto invalid;
      out[n++] = (char16_t)cp;
    }
  }
  out[n] = 0;
  return n + 1;
invalid:
  out[0] = 0;
  return 0;
}

extern "C" int ZrUtf16ToUtf8(const char16_t* in, char* out, int outBytes) {
  if (!in || !out || outBytes <= 0) return 0;
  int n = 0;
  for (const char16_t* p = in; *p; ++p) {
    uint32_t cp = *p;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // Reading p[1] stays within the text: after a last high surrogate it is the terminator,
      // which is refused.
      if (p[1] < 0xDC00 || p[1] > 0xDFFF) goto invalid;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      goto invalid;
    }
    int len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (n + len >= outBytes) goto invalid;
    if (len == 1) {
      out[n++] = (char)cp;
    } else {
      static const unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
      // Fills the continuation bytes from the last to the first: U+20AC gives AC, then 82, and the
      // lead byte below becomes E2.
      for (int i = len - 1; i > 0; --i) out[n + i] = (char)(0x80 | ((cp >> (6 * (len - 1 - i))) & 0x3F));
      out[n] = (char)(lead[len] | (cp >> (6 * (len - 1))));
      n += len;
    }
  }
  out[n] = 0;
  return n + 1;
invalid:
  out[0] = 0;
  return 0;
}

extern "C" FILE* ZrWideOpen(const char16_t* path, const char16_t* mode) {
  if (!path || !mode || !path[0] || !mode[0]) {
    errno = ENOENT;
    return nullptr;
  }
#if defined(_WIN32)
  return _wfopen(reinterpret_cast<const wchar_t*>(path), reinterpret_cast<const wchar_t*>(mode));
#else
  // On this platform file names are UTF-8: convert back and open.
  char p8[4096], m8[64];
  if (!ZrUtf16ToUtf8(path, p8, sizeof p8) || !ZrUtf16ToUtf8(mode, m8, sizeof m8)) {
    errno = EINVAL;
    return nullptr;
  }
  return fopen(p8, m8);
#endif
}

extern "C" int ZrSeek64(FILE* f, int64_t offset, int whence) {
  if (!f) return -1;
#if defined(_WIN32)
  return _fseeki64(f, offset, whence);
#else
  return fseeko(f, (off_t)offset, whence);
#endif
}

extern "C" int64_t ZrTell64(FILE* f) {
  if (!f) return -1;
#if defined(_WIN32)
  return _ftelli64(f);
#else
  return (int64_t)ftello(f);
#endif
}

extern "C" int ZrFlush(FILE* f) { return f && fflush(f) == 0 ? 0 : -1; }

extern "C" int ZrSyncData(FILE* f) {
  if (!f || fflush(f) != 0) return -1;
#if defined(_WIN32)
  return _commit(_fileno(f)) == 0 ? 0 : -1;
#elif defined(__APPLE__)
  return fsync(fileno(f)) == 0 ? 0 : -1;
#else
  return fdatasync(fileno(f)) == 0 ? 0 : -1;
#endif
}

extern "C" int ZrTruncate(FILE* f, int64_t length) {
  if (!f || length < 0) return -1;
  // The cut works on the descriptor, beneath the stream's buffer; bytes still held there could
  // otherwise be written after it.
  fflush(f);
#if defined(_WIN32)
  return _chsize_s(_fileno(f), length) == 0 ? 0 : -1;
#else
  return ftruncate(fileno(f), (off_t)length) == 0 ? 0 : -1;
#endif
}

extern "C" int64_t ZrFileLength(FILE* f) {
  if (!f) return -1;
#if defined(_WIN32)
  struct _stat64 st;
  if (_fstat64(_fileno(f), &st) != 0) return -1;
#else
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return -1;
#endif
  // Bytes still in the stream's buffer are not counted.
  return (int64_t)st.st_size;
}

namespace {
std::atomic<ZrIoFaultHook> g_ioHook{nullptr};
std::atomic<void*> g_ioHookCtx{nullptr};
}  // namespace

extern "C" void ZrIoSetFaultHook(ZrIoFaultHook hook, void* ctx) {
  // Context first, so a thread that sees the new hook does not pair it with the earlier context.
  g_ioHookCtx.store(ctx);
  g_ioHook.store(hook);
}

extern "C" int ZrIoFault(int op, const char* path) {
  ZrIoFaultHook hook = g_ioHook.load();
  return hook ? hook(g_ioHookCtx.load(), op, path) : 0;
}
