// Calls that take either kind of handle.
#include <cstdlib>

#include "mp4_internal.h"
#include "zr_aligned_memory.h"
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

BlockFile::BlockFile(size_t blockSize, size_t blocks)
    : m_blockSize(blockSize ? blockSize : 1),
      m_count(blocks == 0 ? 1 : blocks > kMaxBlocks ? kMaxBlocks : blocks) {}

BlockFile::~BlockFile() {
  for (Block& b : m_blocks) ZrAlignedFree(b.data);
  if (m_file) fclose(m_file);
}

bool BlockFile::Attach(FILE* f) {
  if (!f || m_file) return false;
  // Every read here is either a block or more, or read once: the stream's
  // own buffer would only copy the bytes once more.
  setvbuf(f, nullptr, _IONBF, 0);
  m_file = f;
  int64_t len = ZrFileLength(f);
  if (len < 0) return false;
  m_length = (uint64_t)len;
  m_pos = UINT64_MAX;
  return true;
}

bool BlockFile::Refresh() {
  if (!m_file) return false;
  int64_t len = ZrFileLength(m_file);
  if (len < 0) return false;
  if ((uint64_t)len != m_length) {
    // A block cut short by the old length holds less than the file now has.
    for (Block& b : m_blocks)
      if (b.length && (b.length < m_blockSize || (uint64_t)len < m_length)) b.length = 0;
    m_length = (uint64_t)len;
    m_pos = UINT64_MAX;
  }
  return true;
}

bool BlockFile::ReadDirect(uint64_t offset, void* out, size_t n) {
  if (!m_file || offset > m_length || n > m_length - offset) return false;
  if (n == 0) return true;
  if (m_pos != offset) {
    if (offset > (uint64_t)INT64_MAX || ZrSeek64(m_file, (int64_t)offset, SEEK_SET) != 0) {
      m_pos = UINT64_MAX;
      return false;
    }
    m_pos = offset;
  }
  size_t got = fread(out, 1, n, m_file);
  if (got != n) {
    clearerr(m_file);
    m_pos = UINT64_MAX;
    return false;
  }
  m_pos = offset + n;
  return true;
}

const BlockFile::Block* BlockFile::Find(uint64_t offset) {
  const Block& last = m_blocks[m_last];
  if (last.length && offset >= last.start && offset - last.start < last.length) return &last;
  for (size_t i = 0; i < m_count; ++i) {
    Block& b = m_blocks[i];
    if (b.length && offset >= b.start && offset - b.start < b.length) {
      b.used = ++m_clock;
      m_last = i;
      return &b;
    }
  }
  return nullptr;
}

const BlockFile::Block* BlockFile::Load(uint64_t start) {
  size_t pick = 0;
  for (size_t i = 0; i < m_count; ++i) {
    if (!m_blocks[i].length) {
      pick = i;
      break;
    }
    if (m_blocks[i].used < m_blocks[pick].used) pick = i;
  }
  Block& b = m_blocks[pick];
  b.length = 0;
  if (!b.data) {
    // Page-aligned: the system copies file data into such memory several
    // times faster than into memory a few bytes past a page boundary.
    b.data = static_cast<uint8_t*>(ZrAlignedAlloc(kBlockAlignment, m_blockSize));
    if (!b.data) return nullptr;
  }
  // The last block ends with the file's length at attaching.
  uint64_t left = m_length - start;
  size_t want = left < m_blockSize ? (size_t)left : m_blockSize;
  if (!ReadDirect(start, b.data, want)) return nullptr;
  ++m_loads;
  b.start = start;
  b.length = want;
  b.used = ++m_clock;
  m_last = pick;
  return &b;
}

bool BlockFile::Read(uint64_t offset, void* out, size_t n) {
  if (!m_file || offset > m_length || n > m_length - offset) return false;
  if (n >= m_blockSize) return ReadDirect(offset, out, n);
  uint8_t* to = static_cast<uint8_t*>(out);
  while (n) {
    const Block* b = Find(offset);
    if (!b) b = Load(offset - offset % m_blockSize);
    // No room for a block, or the file gave fewer bytes than it had (it
    // shrank): whatever of it is still there, from the file.
    if (!b) return ReadDirect(offset, to, n);
    size_t at = (size_t)(offset - b->start);
    size_t take = b->length - at < n ? b->length - at : n;
    memcpy(to, b->data + at, take);
    to += take;
    offset += take;
    n -= take;
  }
  return true;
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
