// Bounds-checked reading of outside bytes. Every parser of file data goes
// through this class: a read that would pass the end fails and moves
// nothing, and sizes are checked as n <= size - pos so that no sum can wrap.
// Byte order is in every name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Four characters as a big-endian 32-bit value: ZrFourCC("moov").
inline constexpr uint32_t ZrFourCC(const char (&s)[5]) {
  return ((uint32_t)(uint8_t)s[0] << 24) | ((uint32_t)(uint8_t)s[1] << 16) |
         ((uint32_t)(uint8_t)s[2] << 8) | (uint32_t)(uint8_t)s[3];
}

class ZrByteReader {
public:
  static constexpr size_t npos = (size_t)-1;

  ZrByteReader() : m_data(nullptr), m_size(0), m_pos(0) {}
  ZrByteReader(const uint8_t* data, size_t size) : m_data(data), m_size(data ? size : 0), m_pos(0) {}

  size_t Size() const { return m_size; }
  size_t Pos() const { return m_pos; }
  size_t Remaining() const { return m_size - m_pos; }
  // The bytes from the current position on (Remaining() of them).
  const uint8_t* Current() const { return m_data + m_pos; }
  const uint8_t* Data() const { return m_data; }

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
  // Moves to the end (what a clamped child does to its parent's view).
  void SkipToEnd() { m_pos = m_size; }

  [[nodiscard]] bool ReadU8(uint8_t* v) {
    if (1 > m_size - m_pos) return false;
    *v = m_data[m_pos++];
    return true;
  }
  [[nodiscard]] bool ReadU16LE(uint16_t* v) { return ReadLE(2, v); }
  [[nodiscard]] bool ReadU24LE(uint32_t* v) { return ReadLE(3, v); }
  [[nodiscard]] bool ReadU32LE(uint32_t* v) { return ReadLE(4, v); }
  [[nodiscard]] bool ReadU64LE(uint64_t* v) { return ReadLE(8, v); }
  [[nodiscard]] bool ReadU16BE(uint16_t* v) { return ReadBE(2, v); }
  [[nodiscard]] bool ReadU24BE(uint32_t* v) { return ReadBE(3, v); }
  [[nodiscard]] bool ReadU32BE(uint32_t* v) { return ReadBE(4, v); }
  [[nodiscard]] bool ReadU64BE(uint64_t* v) { return ReadBE(8, v); }
  // A big-endian number n bytes wide, 1 to 4 (a length prefix of that width).
  [[nodiscard]] bool ReadUBE(size_t n, uint32_t* v) { return n >= 1 && n <= 4 && ReadBE(n, v); }
  // Four characters, first character in the high byte (see ZrFourCC).
  [[nodiscard]] bool ReadFourCC(uint32_t* v) { return ReadBE(4, v); }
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
  [[nodiscard]] bool PeekU16LE(size_t at, uint16_t* v) const { return Peek(at).ReadU16LE(v); }
  [[nodiscard]] bool PeekU24LE(size_t at, uint32_t* v) const { return Peek(at).ReadU24LE(v); }
  [[nodiscard]] bool PeekU32LE(size_t at, uint32_t* v) const { return Peek(at).ReadU32LE(v); }
  [[nodiscard]] bool PeekU16BE(size_t at, uint16_t* v) const { return Peek(at).ReadU16BE(v); }
  [[nodiscard]] bool PeekU32BE(size_t at, uint32_t* v) const { return Peek(at).ReadU32BE(v); }

  // The next n bytes as a reader of their own, and this reader past them.
  // False, with nothing moved, when fewer than n bytes remain.
  [[nodiscard]] bool ReadChild(size_t n, ZrByteReader* child) {
    if (n > m_size - m_pos) return false;
    *child = ZrByteReader(m_data + m_pos, n);
    m_pos += n;
    return true;
  }
  // The next n bytes, or all that remain when fewer do, as a reader of their
  // own; this reader moves past them whatever the child goes on to read.
  ZrByteReader ChildClamped(size_t n) {
    size_t left = m_size - m_pos;
    if (n > left) n = left;
    ZrByteReader child(m_data + m_pos, n);
    m_pos += n;
    return child;
  }

private:
  // A copy positioned at offset at from here; empty when at lies beyond.
  ZrByteReader Peek(size_t at) const {
    ZrByteReader r(*this);
    if (!r.Skip(at)) r.m_pos = r.m_size;
    return r;
  }
  template <class T>
  bool ReadLE(size_t n, T* v) {
    if (n > m_size - m_pos) return false;
    const uint8_t* p = m_data + m_pos;
    T x = 0;
    for (size_t i = n; i-- > 0;) x = (T)((x << 8) | p[i]);
    *v = x;
    m_pos += n;
    return true;
  }
  template <class T>
  bool ReadBE(size_t n, T* v) {
    if (n > m_size - m_pos) return false;
    const uint8_t* p = m_data + m_pos;
    T x = 0;
    for (size_t i = 0; i < n; ++i) x = (T)((x << 8) | p[i]);
    *v = x;
    m_pos += n;
    return true;
  }

  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos;
};

// Unchecked little-endian access for buffers whose size the caller has
// already checked (a packet's own head).
inline uint16_t ZrLoadU16LE(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t ZrLoadU32LE(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint32_t ZrLoadU32BE(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
