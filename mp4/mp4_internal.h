// Pieces shared by the writing and reading halves of the MP4 layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mp4v2.h"

namespace zrmp4 {

// A growable array of plain values that reports running out of memory
// instead of throwing, so that a caller can refuse a sample whole.
template <class T>
class PodArray {
public:
  PodArray() = default;
  ~PodArray() { free(m_data); }
  PodArray(const PodArray&) = delete;
  PodArray& operator=(const PodArray&) = delete;

  size_t Size() const { return m_size; }
  bool Empty() const { return m_size == 0; }
  T* Data() { return m_data; }
  const T* Data() const { return m_data; }
  T& operator[](size_t i) { return m_data[i]; }
  const T& operator[](size_t i) const { return m_data[i]; }
  T& Back() { return m_data[m_size - 1]; }

  // Room for n values in all, without a later reallocation.
  [[nodiscard]] bool Reserve(size_t n) {
    if (n <= m_capacity) return true;
    size_t cap = m_capacity ? m_capacity : 16;
    while (cap < n) {
      if (cap > ((size_t)-1) / 2 / sizeof(T)) return false;
      cap *= 2;
    }
    void* grown = realloc(m_data, cap * sizeof(T));
    if (!grown) return false;
    m_data = static_cast<T*>(grown);
    m_capacity = cap;
    return true;
  }
  [[nodiscard]] bool Push(const T& v) {
    if (m_size == m_capacity && !Reserve(m_size + 1)) return false;
    m_data[m_size++] = v;
    return true;
  }
  // Only after a Reserve that made room.
  void PushReserved(const T& v) { m_data[m_size++] = v; }
  [[nodiscard]] bool Append(const T* v, size_t n) {
    if (n > ((size_t)-1) / sizeof(T) - m_size || !Reserve(m_size + n)) return false;
    if (n) memcpy(m_data + m_size, v, n * sizeof(T));
    m_size += n;
    return true;
  }
  void Shrink(size_t n) {
    if (n < m_size) m_size = n;
  }
  void Clear() { m_size = 0; }

private:
  T* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

// What a handle is; the first member of both handle structures.
enum HandleKind : uint32_t {
  kWriteHandle = 0x4D503457,  // "MP4W"
  kReadHandle = 0x4D503452,   // "MP4R"
};

struct HandleHead {
  uint32_t kind;
};

inline uint32_t KindOf(MP4FileHandle h) {
  return h ? static_cast<const HandleHead*>(h)->kind : 0;
}

// Reads of one file through a few large blocks, each aligned on the block
// size, so that samples read in order cost one read of the file per block
// instead of a seek and a read each. A read of a block or more goes straight
// into the caller's buffer. Nothing at or past the length the file had when
// it was attached is ever answered, from a block or from the file. At most
// `blocks` blocks (up to kMaxBlocks) are held, allocated when first needed.
class BlockFile {
public:
  static constexpr size_t kBlockSize = 1u << 20;
  // Enough for an audio and a video position a second of media apart at
  // high rates, and for a seek that comes back to where it was.
  static constexpr size_t kBlocks = 4;
  static constexpr size_t kMaxBlocks = 8;
  // Alignment of every block (a page).
  static constexpr size_t kBlockAlignment = 4096;

  explicit BlockFile(size_t blockSize = kBlockSize, size_t blocks = kBlocks);
  ~BlockFile();
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;

  // Takes the file (closed with this object) and its length now; false when
  // the length cannot be had. Call it before any other use of the stream.
  [[nodiscard]] bool Attach(FILE* f);
  uint64_t Length() const { return m_length; }
  bool IsOpen() const { return m_file != nullptr; }

  // n bytes at offset, through the blocks. False when any of them lies at
  // or past the length, or the file no longer holds them.
  [[nodiscard]] bool Read(uint64_t offset, void* out, size_t n);
  // The same from the file itself, leaving the blocks alone (headers read
  // once, moov).
  [[nodiscard]] bool ReadDirect(uint64_t offset, void* out, size_t n);
  // Takes the file's length anew (a file still being written); a block
  // that ended at the old length is read again when next needed. False
  // when the length cannot be had.
  [[nodiscard]] bool Refresh();

  // Reads of whole blocks from the file so far.
  uint64_t Loads() const { return m_loads; }
  // The memory of block i (null until it is first needed), for checks.
  const void* BlockMemory(size_t i) const { return i < kMaxBlocks ? m_blocks[i].data : nullptr; }

private:
  struct Block {
    uint8_t* data = nullptr;
    uint64_t start = 0;
    size_t length = 0;  // 0: holds nothing
    uint64_t used = 0;  // for replacing the least recently used
  };
  const Block* Find(uint64_t offset);
  const Block* Load(uint64_t start);

  FILE* m_file = nullptr;
  uint64_t m_length = 0;
  uint64_t m_pos = UINT64_MAX;  // the stream's position; unknown after a failure
  size_t m_blockSize;
  size_t m_count;
  Block m_blocks[kMaxBlocks];
  size_t m_last = 0;  // the block of the latest hit
  uint64_t m_clock = 0;
  uint64_t m_loads = 0;
};

// Opens a file by a UTF-8 name (the wide open where the name converts, so
// that names outside the system code page work on Windows too).
FILE* OpenFileUtf8(const char* path, const char* mode);

// Seconds between 1904-01-01 and 1970-01-01 (box times count from 1904).
constexpr uint64_t kMacEpochOffset = 2082844800u;

// a * b / c without overflow of the product; c must not be 0.
inline uint64_t MulDiv(uint64_t a, uint64_t b, uint64_t c) {
  return (uint64_t)((unsigned __int128)a * b / c);
}

// Closing and freeing, by kind (defined in the two halves).
int CloseWriter(MP4FileHandle h, uint32_t flags);
void CloseReader(MP4FileHandle h);
int WriterError(MP4FileHandle h);

}  // namespace zrmp4
