// Bounds-checked reading of outside bytes. Every parser of file data in the
// readers goes through this class: a read that would pass the end fails and
// moves nothing, and sizes are checked as n <= size - pos so that no sum can
// wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// A set of record types (the byte T of a start code 00 00 01 T).
class ZrTypeSet {
public:
  constexpr ZrTypeSet() : m_bits{0, 0, 0, 0} {}
  template <class... T>
  constexpr explicit ZrTypeSet(T... types) : m_bits{0, 0, 0, 0} {
    (Add((uint8_t)types), ...);
  }
  constexpr void Add(uint8_t t) { m_bits[t >> 6] |= (uint64_t)1 << (t & 63); }
  constexpr bool Has(uint8_t t) const { return (m_bits[t >> 6] >> (t & 63)) & 1; }

private:
  uint64_t m_bits[4];
};

class ZrByteReader {
public:
  static constexpr size_t npos = (size_t)-1;

  ZrByteReader(const uint8_t* data, size_t size) : m_data(data), m_size(data ? size : 0), m_pos(0) {}

  size_t Size() const { return m_size; }
  size_t Pos() const { return m_pos; }
  size_t Remaining() const { return m_size - m_pos; }

  [[nodiscard]] bool Seek(size_t pos) {
    if (pos > m_size) return false;
    m_pos = pos;
    return true;
  }
  [[nodiscard]] bool Skip(size_t n) {
    if (n > m_size - m_pos) return false;
    m_pos += n;
    return true;
  }
  [[nodiscard]] bool ReadU8(uint8_t* v) {
    if (1 > m_size - m_pos) return false;
    *v = m_data[m_pos++];
    return true;
  }
  [[nodiscard]] bool ReadU16LE(uint16_t* v) {
    if (2 > m_size - m_pos) return false;
    const uint8_t* p = m_data + m_pos;
    *v = (uint16_t)(p[0] | (p[1] << 8));
    m_pos += 2;
    return true;
  }
  [[nodiscard]] bool ReadU24LE(uint32_t* v) {
    if (3 > m_size - m_pos) return false;
    const uint8_t* p = m_data + m_pos;
    *v = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16);
    m_pos += 3;
    return true;
  }
  [[nodiscard]] bool ReadU32LE(uint32_t* v) {
    if (4 > m_size - m_pos) return false;
    const uint8_t* p = m_data + m_pos;
    *v = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    m_pos += 4;
    return true;
  }
  [[nodiscard]] bool ReadU32BE(uint32_t* v) {
    if (4 > m_size - m_pos) return false;
    const uint8_t* p = m_data + m_pos;
    *v = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
    m_pos += 4;
    return true;
  }
  [[nodiscard]] bool ReadBytes(void* out, size_t n) {
    if (n > m_size - m_pos) return false;
    if (n) memcpy(out, m_data + m_pos, n);
    m_pos += n;
    return true;
  }

  // Reads at an offset from the current position without moving it.
  [[nodiscard]] bool PeekU8(size_t at, uint8_t* v) const {
    if (at >= m_size - m_pos) return false;
    *v = m_data[m_pos + at];
    return true;
  }
  [[nodiscard]] bool PeekU16LE(size_t at, uint16_t* v) const {
    ZrByteReader r(*this);
    return r.Skip(at) && r.ReadU16LE(v);
  }
  [[nodiscard]] bool PeekU24LE(size_t at, uint32_t* v) const {
    ZrByteReader r(*this);
    return r.Skip(at) && r.ReadU24LE(v);
  }
  [[nodiscard]] bool PeekU32LE(size_t at, uint32_t* v) const {
    ZrByteReader r(*this);
    return r.Skip(at) && r.ReadU32LE(v);
  }

  // The record type when the bytes at the current position are a start code
  // 00 00 01 T; false otherwise (or when fewer than 4 bytes remain).
  [[nodiscard]] bool PeekStartCode(uint8_t* type) const {
    if (4 > m_size - m_pos) return false;
    const uint8_t* p = m_data + m_pos;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
    *type = p[3];
    return true;
  }

  // Offset, from the current position, of the first start code whose type is
  // in the set and which begins before `limit` bytes from here (its four
  // bytes must lie inside the data); npos when there is none.
  size_t FindStartCode(const ZrTypeSet& types, size_t limit = npos) const {
    size_t n = m_size - m_pos;
    if (n < 4) return npos;
    const uint8_t* base = m_data + m_pos;
    size_t last = n - 4;  // last offset at which four bytes remain
    if (limit != npos && limit == 0) return npos;
    if (limit != npos && limit - 1 < last) last = limit - 1;
    // Look for the 01 of 00 00 01: at offset i + 2 for a code at i.
    size_t i = 0;
    while (i <= last) {
      const void* hit = memchr(base + i + 2, 0x01, last - i + 1);
      if (!hit) return npos;
      size_t j = (size_t)(static_cast<const uint8_t*>(hit) - base);  // j >= i + 2
      size_t at = j - 2;
      if (base[at] == 0 && base[at + 1] == 0 && types.Has(base[j + 1])) return at;
      i = at + 1;
    }
    return npos;
  }

private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos;
};
