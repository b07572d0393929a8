// The writing twin of ZrByteReader: puts values in a named byte order into a
// fixed buffer or into storage of its own that grows. A put that does not fit
// (fixed buffer full, memory ran out) writes nothing and makes Ok() false
// from then on, so a caller builds a whole structure and checks once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

class ZrByteWriter {
public:
  // Growing storage of its own, freed with the writer.
  ZrByteWriter() : m_data(nullptr), m_size(0), m_capacity(0), m_owned(true), m_ok(true) {}
  // A fixed buffer of capacity bytes that belongs to the caller.
  ZrByteWriter(uint8_t* data, size_t capacity)
      : m_data(data), m_size(0), m_capacity(data ? capacity : 0), m_owned(false), m_ok(true) {}
  ~ZrByteWriter() {
    if (m_owned) free(m_data);
  }
  ZrByteWriter(const ZrByteWriter&) = delete;
  ZrByteWriter& operator=(const ZrByteWriter&) = delete;

  bool Ok() const { return m_ok; }
  size_t Size() const { return m_size; }
  const uint8_t* Data() const { return m_data; }
  uint8_t* MutableData() { return m_data; }
  // Forgets the bytes (keeps the storage) and the failure.
  void Clear() {
    m_size = 0;
    m_ok = true;
  }
  // Room for n more bytes without a later reallocation.
  bool Reserve(size_t n) { return Room(n); }

  void PutU8(uint8_t v) { PutBytes(&v, 1); }
  void PutU16LE(uint16_t v) { PutLE(v, 2); }
  void PutU32LE(uint32_t v) { PutLE(v, 4); }
  void PutU64LE(uint64_t v) { PutLE(v, 8); }
  void PutU16BE(uint16_t v) { PutBE(v, 2); }
  void PutU24BE(uint32_t v) { PutBE(v, 3); }
  void PutU32BE(uint32_t v) { PutBE(v, 4); }
  void PutU64BE(uint64_t v) { PutBE(v, 8); }
  // Four characters, first character first.
  void PutFourCC(uint32_t v) { PutBE(v, 4); }
  void PutBytes(const void* p, size_t n) {
    if (!Room(n)) return;
    if (n) memcpy(m_data + m_size, p, n);
    m_size += n;
  }
  void PutZeros(size_t n) {
    if (!Room(n)) return;
    memset(m_data + m_size, 0, n);
    m_size += n;
  }

  // Overwrite bytes already put (a size field reserved earlier). False, and
  // nothing changed, when they lie outside what was put.
  bool PatchU16LE(size_t at, uint16_t v) { return Patch(at, v, 2, false); }
  bool PatchU32LE(size_t at, uint32_t v) { return Patch(at, v, 4, false); }
  bool PatchU32BE(size_t at, uint32_t v) { return Patch(at, v, 4, true); }
  bool PatchU64BE(size_t at, uint64_t v) { return Patch(at, v, 8, true); }

private:
  bool Room(size_t n) {
    if (!m_ok) return false;
    if (n <= m_capacity - m_size) return true;
    if (!m_owned) return (m_ok = false);
    size_t want = m_capacity ? m_capacity : 256;
    while (want - m_size < n) {
      if (want > ((size_t)-1) / 2) return (m_ok = false);
      want *= 2;
    }
    void* grown = realloc(m_data, want);
    if (!grown) return (m_ok = false);
    m_data = static_cast<uint8_t*>(grown);
    m_capacity = want;
    return true;
  }
  void PutLE(uint64_t v, size_t n) {
    uint8_t b[8];
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(v >> (8 * i));
    PutBytes(b, n);
  }
  void PutBE(uint64_t v, size_t n) {
    uint8_t b[8];
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(v >> (8 * (n - 1 - i)));
    PutBytes(b, n);
  }
  bool Patch(size_t at, uint64_t v, size_t n, bool bigEndian) {
    if (at > m_size || n > m_size - at) return false;
    for (size_t i = 0; i < n; ++i)
      m_data[at + i] = (uint8_t)(v >> (8 * (bigEndian ? n - 1 - i : i)));
    return true;
  }

  uint8_t* m_data;
  size_t m_size;
  size_t m_capacity;
  bool m_owned;
  bool m_ok;
};

// Unchecked stores for buffers whose size the caller has already checked.
inline void ZrStoreU16LE(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
inline void ZrStoreU32LE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
inline void ZrStoreU32BE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * (3 - i)));
}
