#include "zr_output_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zr_aligned_memory.h"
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

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The system copies page-aligned memory fastest.
constexpr size_t kBufferAlignment = 4096;

}  // namespace

// The open output files of the process, for readers that ask for their data.
// Lock order: the registry's lock, then a file's; never the other way.
struct ZrOutputRegistry {
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<ZrOutputFile*>& Files() {
    static std::vector<ZrOutputFile*> v;
    return v;
  }
  static void Add(ZrOutputFile* f) {
    std::lock_guard<std::mutex> g(Lock());
    Files().push_back(f);
  }
  static void Remove(ZrOutputFile* f) {
    std::lock_guard<std::mutex> g(Lock());
    std::vector<ZrOutputFile*>& v = Files();
    v.erase(std::remove(v.begin(), v.end(), f), v.end());
  }
  static void FlushPath(const char* path) {
    std::lock_guard<std::mutex> g(Lock());
    for (ZrOutputFile* f : Files()) {
      std::lock_guard<std::mutex> fg(f->m_lock);
      if (f->m_file && f->m_path && strcmp(f->m_path, path) == 0) f->HandOver();
    }
  }
};

extern "C" void ZrOutputFlushPending(const char* path) {
  if (path && *path) ZrOutputRegistry::FlushPath(path);
}

ZrOutputFile::ZrOutputFile()
    : m_file(nullptr),
      m_path(nullptr),
      m_end(0),
      m_pos(-1),
      m_torn(false),
      m_error(ZR_IO_OK),
      m_closeError(ZR_IO_OK),
      m_buf(nullptr),
      m_bufCap(kDefaultBuffer),
      m_bufAlloc(0),
      m_bufLen(0),
      m_bufAt(0),
      m_pieces(nullptr),
      m_pieceCount(0),
      m_pieceAlloc(0),
      m_pendingSince(0),
      m_handedMedia(0),
      m_mediaKnown(false),
      m_firstHanded(false) {}

ZrOutputFile::~ZrOutputFile() {
  Close();
  ZrAlignedFree(m_buf);
  free(m_pieces);
}

int ZrOutputFile::Adopt(FILE* f, const char* path) {
  Close();
  // The registry is joined after the file's lock is let go: its lock comes
  // first wherever both are held (FlushPath).
  if (AdoptLocked(f, path) != ZR_IO_OK) return ZR_IO_OPEN_FAILED;
  ZrOutputRegistry::Add(this);
  return ZR_IO_OK;
}

int ZrOutputFile::AdoptLocked(FILE* f, const char* path) {
  std::lock_guard<std::mutex> g(m_lock);
  m_error = ZR_IO_OK;
  m_end = 0;
  m_pos = -1;
  m_torn = false;
  m_bufLen = 0;
  m_pieceCount = 0;
  m_mediaKnown = false;
  m_firstHanded = false;
  if (!f) return ZR_IO_OPEN_FAILED;
  // Unbuffered stream: the gathering is ours, and what is handed over
  // reaches the system inside the call.
  if (setvbuf(f, nullptr, _IONBF, 0) != 0) {
    fclose(f);
    return ZR_IO_OPEN_FAILED;
  }
  m_file = f;
  m_path = CopyText(path);
  int64_t at = ZrTell64(f);
  m_end = at > 0 ? at : 0;
  m_pos = m_end;
  m_bufAt = m_end;
  return ZR_IO_OK;
}

void ZrOutputFile::SetBuffer(size_t bytes) {
  std::lock_guard<std::mutex> g(m_lock);
  HandOver();
  m_bufCap = bytes;
}

int64_t ZrOutputFile::Handed() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_bufAt;
}

int ZrOutputFile::Error() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_error;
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

// Drops whatever the file holds behind what was handed over whole.
bool ZrOutputFile::CutBack() {
  if (ZrIoFault(ZR_IO_OP_TRUNCATE, m_path) != 0) return false;
  clearerr(m_file);
  m_pos = -1;
  // A device (/dev/full) cannot be truncated and holds nothing to cut.
  int64_t length = ZrFileLength(m_file);
  if ((length < 0 || length > m_bufAt) && ZrTruncate(m_file, m_bufAt) != 0) return false;
  return Position(m_bufAt) == ZR_IO_OK;
}

void ZrOutputFile::DropPiecesFrom(int64_t offset) {
  while (m_pieceCount > 0 && m_pieces[m_pieceCount - 1] >= offset) --m_pieceCount;
}

// Hands the gathered bytes to the system. What the system takes is the
// file's; the rest stays gathered for the next hand-over.
int ZrOutputFile::HandOver() {
  if (!m_file || m_bufLen == 0) return ZR_IO_OK;
  if (m_torn) {
    if (!CutBack()) return Fail(ZR_IO_WRITE_FAILED);
    m_torn = false;
  }
  if (int code = Position(m_bufAt)) return Fail(code);
  if (int err = ZrIoFault(ZR_IO_OP_HAND_OVER, m_path)) return Fail(CodeOf(err));
  size_t done = 0;
  int err = 0;
  while (done < m_bufLen) {
#if defined(_WIN32)
    errno = 0;
    size_t n = fwrite(m_buf + done, 1, m_bufLen - done, m_file);
    done += n;
    if (n == 0) {
      err = errno ? errno : EIO;
      break;
    }
#else
    ssize_t w = write(fileno(m_file), m_buf + done, m_bufLen - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : EIO;
      break;
    }
    done += (size_t)w;
#endif
  }
  int64_t reached = m_bufAt + (int64_t)done;
  if (err && done < m_bufLen) {
    // The file is to end on a whole piece: the part of the piece the system
    // took is cut off again and stays gathered with the rest of it.
    int64_t whole = m_bufAt;
    for (size_t i = 0; i < m_pieceCount && m_pieces[i] <= reached; ++i) whole = m_pieces[i];
    if (whole < m_bufAt) whole = m_bufAt;
    if (whole < reached) {
      m_pos = -1;
      if (ZrIoFault(ZR_IO_OP_TRUNCATE, m_path) != 0 || ZrTruncate(m_file, whole) != 0) m_torn = true;
    }
    done = (size_t)(whole - m_bufAt);
    reached = whole;
  }
  m_bufAt = reached;
  m_pos = err ? -1 : m_bufAt;
  if (done > 0 && done < m_bufLen) memmove(m_buf, m_buf + done, m_bufLen - done);
  m_bufLen -= done;
  // Pieces now wholly in the file are no longer needed.
  size_t whole = 0;
  while (whole < m_pieceCount && (m_bufLen == 0 || (whole + 1 < m_pieceCount && m_pieces[whole + 1] <= m_bufAt)))
    ++whole;
  if (whole) {
    memmove(m_pieces, m_pieces + whole, (m_pieceCount - whole) * sizeof *m_pieces);
    m_pieceCount -= whole;
  }
  if (err) return Fail(CodeOf(err));
  m_pendingSince = SteadyMs();
  return ZR_IO_OK;
}

int ZrOutputFile::Append(const void* data, size_t size) {
  return AppendParts(&data, &size, 1);
}

// A piece written at once, for an unbuffered file or a piece larger than
// the buffer (nothing is gathered then).
int ZrOutputFile::WriteDirect(const void* const* parts, const size_t* sizes, int count, size_t total) {
  if (int code = Position(m_end)) return Fail(code);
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
    m_bufAt = m_end;
    m_pos = m_end;
    return ZR_IO_OK;
  }
  m_pos = -1;
  if (!CutBack()) m_torn = true;
  return Fail(CodeOf(err));
}

int ZrOutputFile::AppendParts(const void* const* parts, const size_t* sizes, int count) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_file) return ZR_IO_WRITE_FAILED;
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (!parts[i] && sizes[i]) return ZR_IO_WRITE_FAILED;
    total += sizes[i];
  }
  if (total == 0) return ZR_IO_OK;
  if (int err = ZrIoFault(ZR_IO_OP_WRITE, m_path)) return Fail(CodeOf(err));
  // What waits too long, or leaves no room for this piece, goes first; this
  // piece is refused while it cannot.
  if (m_bufLen > 0 &&
      (total > m_bufCap - std::min(m_bufCap, m_bufLen) || SteadyMs() - m_pendingSince >= kHandOverMs)) {
    if (int code = HandOver()) return code;
  }
  if (m_bufLen == 0 && m_torn) {
    // Never append behind the remains of a piece that did not fit.
    if (!CutBack()) return Fail(ZR_IO_WRITE_FAILED);
    m_torn = false;
  }
  if (total >= m_bufCap) {
    m_firstHanded = true;
    return WriteDirect(parts, sizes, count, total);
  }
  if (m_bufAlloc < m_bufCap) {
    void* b = ZrAlignedAlloc(kBufferAlignment, m_bufCap);
    if (!b) return WriteDirect(parts, sizes, count, total);
    if (m_bufLen) memcpy(b, m_buf, m_bufLen);
    ZrAlignedFree(m_buf);
    m_buf = static_cast<uint8_t*>(b);
    m_bufAlloc = m_bufCap;
  }
  if (m_pieceCount == m_pieceAlloc) {
    size_t want = m_pieceAlloc ? m_pieceAlloc * 2 : 256;
    void* p = realloc(m_pieces, want * sizeof *m_pieces);
    if (!p) return WriteDirect(parts, sizes, count, total);
    m_pieces = static_cast<int64_t*>(p);
    m_pieceAlloc = want;
  }
  if (m_bufLen == 0) m_pendingSince = SteadyMs();
  m_pieces[m_pieceCount++] = m_end;
  for (int i = 0; i < count; ++i) {
    if (!sizes[i]) continue;
    memcpy(m_buf + m_bufLen, parts[i], sizes[i]);
    m_bufLen += sizes[i];
  }
  m_end += (int64_t)total;
  if (!m_firstHanded) {
    if (int code = HandOver()) {
      // Nothing of it stays (the hand-over cut the file back to its start).
      m_bufLen -= total;
      m_end -= (int64_t)total;
      --m_pieceCount;
      return code;
    }
    m_firstHanded = true;
  }
  return ZR_IO_OK;
}

int ZrOutputFile::BeforePacket(int64_t mediaMs, bool keyFrame) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_file) return ZR_IO_WRITE_FAILED;
  if (m_bufLen == 0) {
    if (!m_mediaKnown) {
      m_handedMedia = mediaMs;
      m_mediaKnown = true;
    }
    return ZR_IO_OK;
  }
  // Audio and video interleave with stamps a little apart; only a time
  // stepped back further than the bound restarts it.
  const bool due = keyFrame || !m_mediaKnown || mediaMs < m_handedMedia - kHandOverMs ||
                   mediaMs - m_handedMedia >= kHandOverMs || SteadyMs() - m_pendingSince >= kHandOverMs;
  if (!due) return ZR_IO_OK;
  int r = HandOver();
  if (r != ZR_IO_OK) return r;
  m_handedMedia = mediaMs;
  m_mediaKnown = true;
  return ZR_IO_OK;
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
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_file || !data || offset < 0 || offset > m_end || (int64_t)size > m_end - offset)
    return ZR_IO_WRITE_FAILED;
  if (size == 0) return ZR_IO_OK;
  if (int err = ZrIoFault(ZR_IO_OP_WRITE, m_path)) return Fail(CodeOf(err));
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The part that lies in the gathered bytes is changed there.
  if (offset + (int64_t)size > m_bufAt) {
    int64_t from = std::max(offset, m_bufAt);
    memcpy(m_buf + (from - m_bufAt), p + (from - offset), (size_t)(offset + (int64_t)size - from));
    if (offset >= m_bufAt) return ZR_IO_OK;
    size = (size_t)(m_bufAt - offset);
  }
#if defined(_WIN32)
  if (int code = Position(offset)) return Fail(code);
  errno = 0;
  size_t n = fwrite(p, 1, size, m_file);
  m_pos = -1;
  if (n != size) return Fail(CodeOf(errno ? errno : EIO));
#else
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
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_file || length < 0 || length > m_end) return ZR_IO_WRITE_FAILED;
  if (int err = ZrIoFault(ZR_IO_OP_TRUNCATE, m_path)) return Fail(CodeOf(err));
  DropPiecesFrom(length);
  if (length >= m_bufAt) {
    // Only gathered bytes go.
    m_bufLen = (size_t)(length - m_bufAt);
    m_end = length;
    return ZR_IO_OK;
  }
  m_bufLen = 0;
  m_pieceCount = 0;
  m_pos = -1;
  m_bufAt = length;
  m_end = length;
  if (ZrTruncate(m_file, length) != 0) {
    m_torn = true;
    return Fail(ZR_IO_WRITE_FAILED);
  }
  m_torn = false;
  return ZR_IO_OK;
}

int ZrOutputFile::Flush() {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_file) return ZR_IO_WRITE_FAILED;
  if (int err = ZrIoFault(ZR_IO_OP_FLUSH, m_path)) return Fail(CodeOf(err));
  if (int code = HandOver()) return code;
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
  ZrOutputRegistry::Remove(this);
  std::lock_guard<std::mutex> g(m_lock);
  return CloseLocked();
}

int ZrOutputFile::CloseLocked() {
  m_closeError = ZR_IO_OK;
  if (!m_file) {
    free(m_path);
    m_path = nullptr;
    return m_error;
  }
  if (int code = HandOver()) {
    // What did not reach the file is lost: the file ends on the last whole
    // piece it holds.
    m_closeError = code;
    int64_t whole = m_pieceCount ? m_pieces[0] : m_bufAt;
    if (whole < m_bufAt) {
      m_bufAt = whole;
      m_torn = true;
    }
    m_bufLen = 0;
    m_pieceCount = 0;
  }
  if (m_torn && CutBack()) m_torn = false;
  int fault = ZrIoFault(ZR_IO_OP_CLOSE, m_path);
  if (fclose(m_file) != 0 || fault) {
    int code = CodeOf(fault ? fault : errno);
    Fail(code);
    if (m_closeError == ZR_IO_OK) m_closeError = code;
  }
  m_file = nullptr;
  m_bufLen = 0;
  m_pieceCount = 0;
  free(m_path);
  m_path = nullptr;
  return m_error;
}
