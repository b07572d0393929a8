// Start-code scanning of DAV bytes, on top of the base library's bounded
// reader: sets of record types, and finding or peeking the start code
// 00 00 01 T at a reader's position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zr_byte_reader.h"
#include "zr_frame_record.h"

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

  // The types of the record table for which pick(layout) holds.
  template <class Pick>
  static constexpr ZrTypeSet Of(Pick pick) {
    ZrTypeSet s;
    for (const ZrRecordLayout& l : kZrRecordLayouts)
      if (pick(l)) s.Add(l.type);
    return s;
  }

private:
  uint64_t m_bits[4];
};

// The record type when the bytes at the reader's position are a start code
// 00 00 01 T; false otherwise (or when fewer than 4 bytes remain).
[[nodiscard]] inline bool ZrPeekStartCode(const ZrByteReader& rd, uint8_t* type) {
  return ZrPeekStartCode(rd.Current(), rd.Remaining(), type);
}

// Offset, from the reader's position, of the first start code whose type is
// in the set and which begins before `limit` bytes from there (its four
// bytes must lie inside the data); npos when there is none.
inline size_t ZrFindStartCode(const ZrByteReader& rd, const ZrTypeSet& types,
                              size_t limit = ZrByteReader::npos) {
  const size_t n = rd.Remaining();
  if (n < 4 || limit == 0) return ZrByteReader::npos;
  const uint8_t* base = rd.Current();
  size_t last = n - 4;  // last offset at which four bytes remain
  if (limit != ZrByteReader::npos && limit - 1 < last) last = limit - 1;
  // Look for the 01 of 00 00 01: at offset i + 2 for a code at i.
  size_t i = 0;
  while (i <= last) {
    const void* hit = memchr(base + i + 2, 0x01, last - i + 1);
    if (!hit) return ZrByteReader::npos;
    size_t j = (size_t)(static_cast<const uint8_t*>(hit) - base);  // j >= i + 2
    size_t at = j - 2;
    if (base[at] == 0 && base[at + 1] == 0 && types.Has(base[j + 1])) return at;
    i = at + 1;
  }
  return ZrByteReader::npos;
}
