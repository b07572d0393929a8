#include "zr_output_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zr_file.h"

#if defined(_WIN32)
#  include <io.h>
#else
#  include <sys/uio.h>
#  include <unistd.h>
#endif

namespace {

int CodeOf(int err) { return err == ENOSPC ? ZR_IO_DISK_FULL : ZR_IO_WRITE_FAILED; }

char* CopyText(const char* s) {
  if (!s) s = "";
  size_t n = strlen(s) + 1;
  char* c = static_cast<char*>(malloc(n));
  if (c) memcpy(c, s, n);
  return c;
}

}  // namespace

ZrOutputFile::ZrOutputFile()
    : m_file(nullptr), m_path(nullptr), m_end(0), m_pos(-1), m_torn(false), m_error(ZR_IO_OK) {}

ZrOutputFile::~ZrOutputFile() { Close(); }

int ZrOutputFile::Adopt(FILE* f, const char* path) {
  Close();
  m_error = ZR_IO_OK;
  m_end = 0;
  m_pos = -1;
  m_torn = false;
  if (!f) return ZR_IO_OPEN_FAILED;
  // Unbuffered: every append reaches the system inside its call, so a piece
  // counted as written is not lost with the process.
  if (setvbuf(f, nullptr, _IONBF, 0) != 0) {
    fclose(f);
    return ZR_IO_OPEN_FAILED;
  }
  m_file = f;
  m_path = CopyText(path);
  int64_t at = ZrTell64(f);
  m_end = at > 0 ? at : 0;
  m_pos = m_end;
  return ZR_IO_OK;
}

int ZrOutputFile::Fail(int code) {
  if (m_error == ZR_IO_OK) m_error = code;
  return code;
}

// The stream's position moved to offset.
int ZrOutputFile::Position(int64_t offset) {
  if (m_pos == offset) return ZR_IO_OK;
  if (int err = ZrIoFault(ZR_IO_OP_SEEK, m_path)) {
    m_pos = -1;
    return CodeOf(err);
  }
#if defined(_WIN32)
  if (ZrSeek64(m_file, offset, SEEK_SET) != 0) {
#else
  if (lseek(fileno(m_file), (off_t)offset, SEEK_SET) < 0) {
#endif
    m_pos = -1;
    return ZR_IO_WRITE_FAILED;
  }
  m_pos = offset;
  return ZR_IO_OK;
}

// Drops whatever lies behind the end of the whole data.
bool ZrOutputFile::CutBack() {
  if (ZrIoFault(ZR_IO_OP_TRUNCATE, m_path) != 0) return false;
  clearerr(m_file);
  m_pos = -1;
  // A device (/dev/full) cannot be truncated and holds nothing to cut.
  int64_t length = ZrFileLength(m_file);
  if ((length < 0 || length > m_end) && ZrTruncate(m_file, m_end) != 0) return false;
  return Position(m_end) == ZR_IO_OK;
}

int ZrOutputFile::Append(const void* data, size_t size) {
  return AppendParts(&data, &size, 1);
}

int ZrOutputFile::AppendParts(const void* const* parts, const size_t* sizes, int count) {
  if (!m_file) return ZR_IO_WRITE_FAILED;
  if (m_torn) {
    // Never append behind the remains of a piece that did not fit.
    if (!CutBack()) return Fail(ZR_IO_WRITE_FAILED);
    m_torn = false;
  }
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (!parts[i] && sizes[i]) return ZR_IO_WRITE_FAILED;
    total += sizes[i];
  }
  if (total == 0) return ZR_IO_OK;
  if (int code = Position(m_end)) return Fail(code);
  if (int err = ZrIoFault(ZR_IO_OP_WRITE, m_path)) return Fail(CodeOf(err));

  int err = 0;
  size_t stored = 0;
#if defined(_WIN32)
  for (int i = 0; i < count && !err; ++i) {
    if (!sizes[i]) continue;
    errno = 0;
    size_t n = fwrite(parts[i], 1, sizes[i], m_file);
    stored += n;
    if (n != sizes[i]) err = errno ? errno : EIO;
  }
#else
  // One system call for the whole piece where the system takes it at once.
  enum { kMaxParts = 16 };
  int fd = fileno(m_file);
  int first = 0;
  size_t skip = 0;  // bytes of parts[first] already stored
  while (first < count && !err) {
    struct iovec iov[kMaxParts];
    int n = 0;
    for (int i = first; i < count && n < kMaxParts; ++i) {
      size_t off = i == first ? skip : 0;
      if (sizes[i] - off == 0) continue;
      iov[n].iov_base = const_cast<uint8_t*>(static_cast<const uint8_t*>(parts[i]) + off);
      iov[n].iov_len = sizes[i] - off;
      ++n;
    }
    if (n == 0) break;
    ssize_t w = writev(fd, iov, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (w == 0) {
      err = EIO;
      break;
    }
    stored += (size_t)w;
    size_t left = (size_t)w;
    while (first < count && left >= sizes[first] - skip) {
      left -= sizes[first] - skip;
      skip = 0;
      ++first;
    }
    skip += left;
  }
#endif
  if (!err && stored == total) {
    m_end += (int64_t)total;
    m_pos = m_end;
    return ZR_IO_OK;
  }
  m_pos = -1;
  if (!CutBack()) m_torn = true;
  return Fail(CodeOf(err));
}

int ZrOutputFile::Reserve(size_t width, int64_t* at) {
  static const uint8_t zeros[16] = {0};
  if (width > sizeof zeros) return ZR_IO_WRITE_FAILED;
  int64_t where = m_end;
  int code = Append(zeros, width);
  if (code == ZR_IO_OK && at) *at = where;
  return code;
}

int ZrOutputFile::WriteAt(int64_t offset, const void* data, size_t size) {
  if (!m_file || !data || offset < 0 || offset > m_end || (int64_t)size > m_end - offset)
    return ZR_IO_WRITE_FAILED;
  if (size == 0) return ZR_IO_OK;
  if (int err = ZrIoFault(ZR_IO_OP_WRITE, m_path)) return Fail(CodeOf(err));
#if defined(_WIN32)
  if (int code = Position(offset)) return Fail(code);
  errno = 0;
  size_t n = fwrite(data, 1, size, m_file);
  m_pos = -1;
  if (n != size) return Fail(CodeOf(errno ? errno : EIO));
#else
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t w = pwrite(fileno(m_file), p + done, size - done, (off_t)(offset + (int64_t)done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Fail(CodeOf(w < 0 ? errno : EIO));
    done += (size_t)w;
  }
#endif
  return ZR_IO_OK;
}

int ZrOutputFile::PatchU32LE(int64_t offset, uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = (uint8_t)(v >> (8 * i));
  return WriteAt(offset, b, 4);
}

int ZrOutputFile::PatchU64LE(int64_t offset, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = (uint8_t)(v >> (8 * i));
  return WriteAt(offset, b, 8);
}

int ZrOutputFile::PatchU32BE(int64_t offset, uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = (uint8_t)(v >> (8 * (3 - i)));
  return WriteAt(offset, b, 4);
}

int ZrOutputFile::PatchU64BE(int64_t offset, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = (uint8_t)(v >> (8 * (7 - i)));
  return WriteAt(offset, b, 8);
}

int ZrOutputFile::Truncate(int64_t length) {
  if (!m_file || length < 0 || length > m_end) return ZR_IO_WRITE_FAILED;
  if (int err = ZrIoFault(ZR_IO_OP_TRUNCATE, m_path)) return Fail(CodeOf(err));
  m_pos = -1;
  if (ZrTruncate(m_file, length) != 0) return Fail(ZR_IO_WRITE_FAILED);
  m_end = length;
  m_torn = false;
  return ZR_IO_OK;
}

int ZrOutputFile::Flush() {
  if (!m_file) return ZR_IO_WRITE_FAILED;
  if (int err = ZrIoFault(ZR_IO_OP_FLUSH, m_path)) return Fail(CodeOf(err));
  // Appends are unbuffered; this only has the stream give up what it holds.
  if (ZrFlush(m_file) != 0) return Fail(CodeOf(errno));
  return ZR_IO_OK;
}

int ZrOutputFile::Sync() {
  if (!m_file) return ZR_IO_WRITE_FAILED;
  if (int err = ZrIoFault(ZR_IO_OP_FLUSH, m_path)) return Fail(CodeOf(err));
  if (ZrSyncData(m_file) != 0) return Fail(CodeOf(errno ? errno : EIO));
  return ZR_IO_OK;
}

int ZrOutputFile::Close() {
  if (!m_file) {
    free(m_path);
    m_path = nullptr;
    return m_error;
  }
  if (m_torn && CutBack()) m_torn = false;
  int fault = ZrIoFault(ZR_IO_OP_CLOSE, m_path);
  if (fclose(m_file) != 0 || fault) Fail(CodeOf(fault ? fault : errno));
  m_file = nullptr;
  free(m_path);
  m_path = nullptr;
  return m_error;
}
