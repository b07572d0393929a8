// A bounded view of file bytes at any offset, served from a window of its
// own: walks and look-ups near one another (records near the start or the
// end of a file, an index at its end, a box after the media data) cost one
// read per window instead of one per step. The window reads through a
// function the owner gives it, so that the owner's file position stays its
// own business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "zr_aligned_memory.h"
#include "zr_byte_reader.h"

class ZrFileWindow {
public:
  // Reads up to size bytes of the file at offset into buf; the bytes read.
  using ReadAt = size_t (*)(void* ctx, int64_t offset, void* buf, size_t size);

  ZrFileWindow(size_t capacity, ReadAt read, void* ctx) : m_capacity(capacity), m_read(read), m_ctx(ctx) {}

  // A reader over the `need` bytes at pos, or false when the file holds fewer
  // there (or memory ran out). Walking backward, the window is refilled so
  // that pos + need lies at its end, and views of earlier bytes come from it.
  [[nodiscard]] bool View(int64_t pos, size_t need, ZrByteReader* out, bool backward = false) {
    if (pos < 0 || need > m_capacity || !m_read) return false;
    if (!Holds(pos, need)) {
      if (!m_data) {
        // Page-aligned, as every bulk read buffer: the system copies file
        // data fastest into aligned memory.
        m_data.reset(static_cast<uint8_t*>(ZrAlignedAlloc(4096, m_capacity)));
        if (!m_data) return false;
      }
      int64_t start = pos;
      if (backward) {
        start = pos + (int64_t)need - (int64_t)m_capacity;
        if (start < 0) start = 0;
      }
      m_start = start;
      m_length = m_read(m_ctx, start, m_data.get(), m_capacity);
      m_bytesRead += (int64_t)m_length;
      if (!Holds(pos, need)) return false;
    }
    *out = ZrByteReader(m_data.get() + (pos - m_start), need);
    return true;
  }
  // As View, with every byte the window holds from pos on (at least need).
  [[nodiscard]] bool ViewRest(int64_t pos, size_t need, ZrByteReader* out) {
    if (!View(pos, need, out)) return false;
    *out = ZrByteReader(m_data.get() + (pos - m_start), m_length - (size_t)(pos - m_start));
    return true;
  }
  // Forgets the bytes held (the file changed under them).
  void Forget() { m_length = 0; }
  // Bytes read from the file so far.
  int64_t BytesRead() const { return m_bytesRead; }

private:
  bool Holds(int64_t pos, size_t need) const {
    return m_length > 0 && pos >= m_start && (uint64_t)(pos - m_start) <= m_length &&
           need <= m_length - (size_t)(pos - m_start);
  }

  size_t m_capacity;
  ReadAt m_read;
  void* m_ctx;
  struct Free {
    void operator()(uint8_t* p) const { ZrAlignedFree(p); }
  };
  std::unique_ptr<uint8_t, Free> m_data;
  int64_t m_start = 0;
  size_t m_length = 0;
  int64_t m_bytesRead = 0;
};
