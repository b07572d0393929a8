// The frame records of DAV files and packet buffers, in one table: for every
// record type its family, head size, where its payload length lies, how the
// readers take it (counted video frame, index point, key frame) and the
// payload bounds. Every reader and writer of records asks this table, so
// that the packet accessors, the DAV reader, its index scan, the frame-end
// walk, the positioning and the muxers agree on every type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zr_byte_reader.h"

// The largest payload any reader takes and any writer accepts: a 4K key
// frame with ample room. Larger claims are damage for every reader.
#ifndef ZR_MAX_RECORD_PAYLOAD
#define ZR_MAX_RECORD_PAYLOAD 0x4000000u  // 64 MiB
#endif

// Payloads up to this size are taken on the length field alone by the index
// scan; a larger claim (up to ZR_MAX_RECORD_PAYLOAD) is taken only when the
// record's claimed end meets another start code or the end of the data.
constexpr uint32_t ZR_PLAIN_RECORD_PAYLOAD = 0x200000u;  // 2 MiB

// Record families. The numbers are those of the readers' record-family field.
constexpr uint8_t ZR_RECORD_FAMILY_NONE = 0;  // not yet detected
constexpr uint8_t ZR_RECORD_FAMILY_F = 1;     // 0xF0..0xFE, 16- or 8-byte heads
constexpr uint8_t ZR_RECORD_FAMILY_E = 2;     // 0xE0..0xEB, 20-byte head

// What the readers take a record for.
enum ZrRecordKind : uint8_t {
  ZR_RECORD_OTHER = 0,      // delivered, but neither video nor audio
  ZR_RECORD_VIDEO = 1,
  ZR_RECORD_VIDEO_KEY = 2,
  ZR_RECORD_AUDIO = 3,
};

struct ZrRecordLayout {
  uint8_t type;          // T of the start code 00 00 01 T
  uint8_t family;        // ZR_RECORD_FAMILY_E or _F
  uint8_t headSize;      // 20, 16 or 8
  uint8_t lengthAt;      // offset of the little-endian payload length
  uint8_t lengthBytes;   // 4, 3 or 2
  bool lengthSigned;     // a length with the top bit set is damage
  ZrRecordKind kind;
  bool counted;          // a video frame of the frame index (frame numbers count these)
  bool indexPoint;       // the frame index makes an index record for it
  bool scanned;          // the index scan and the frame-end walk step over it by its length
  bool found;            // the start-code finder stops at it
  bool dated;            // carries a ZRTIME at offset 8
  bool milliseconds;     // carries milliseconds at offset 12 (family E)
  uint32_t minPayload;   // smallest payload the index scan takes
  uint32_t maxPayload;   // largest payload taken on the length field alone
};

namespace zr_record_detail {

constexpr ZrRecordLayout E(uint8_t t, ZrRecordKind kind, bool counted, bool indexPoint, bool scanned,
                           bool found, uint32_t maxPayload) {
  return ZrRecordLayout{t,       ZR_RECORD_FAMILY_E, 20, 4, 4, t == 0xE3, kind, counted, indexPoint, scanned,
                        found,   true,               true, 1, maxPayload};
}
constexpr ZrRecordLayout F(uint8_t t, uint8_t head, uint8_t lengthAt, uint8_t lengthBytes, ZrRecordKind kind,
                           bool counted, bool indexPoint, bool scanned, bool found, bool dated,
                           uint32_t maxPayload) {
  return ZrRecordLayout{t,     ZR_RECORD_FAMILY_F, head,  lengthAt, lengthBytes, t == 0xF0, kind, counted,
                        indexPoint, scanned,       found, dated,    false,       1,         maxPayload};
}

constexpr uint32_t kPlain = ZR_PLAIN_RECORD_PAYLOAD;
constexpr uint32_t kAny = ZR_MAX_RECORD_PAYLOAD;

}  // namespace zr_record_detail

// Every record type of both families, in type order.
inline constexpr ZrRecordLayout kZrRecordLayouts[] = {
    //                  type  kind                 counted index  scanned found  max payload
    zr_record_detail::E(0xE0, ZR_RECORD_VIDEO,     true,  false, true,  true,  zr_record_detail::kPlain),
    zr_record_detail::E(0xE1, ZR_RECORD_VIDEO_KEY, true,  true,  true,  true,  zr_record_detail::kPlain),
    zr_record_detail::E(0xE2, ZR_RECORD_OTHER,     false, false, false, false, zr_record_detail::kPlain),
    zr_record_detail::E(0xE3, ZR_RECORD_AUDIO,     false, false, true,  true,  zr_record_detail::kAny),
    zr_record_detail::E(0xE4, ZR_RECORD_OTHER,     false, false, false, false, zr_record_detail::kPlain),
    zr_record_detail::E(0xE5, ZR_RECORD_OTHER,     false, false, false, false, zr_record_detail::kPlain),
    zr_record_detail::E(0xE6, ZR_RECORD_OTHER,     false, false, false, false, zr_record_detail::kPlain),
    zr_record_detail::E(0xE7, ZR_RECORD_OTHER,     false, false, true,  false, zr_record_detail::kPlain),
    zr_record_detail::E(0xE8, ZR_RECORD_OTHER,     false, false, false, false, zr_record_detail::kPlain),
    // Played only after the key frame before it.
    zr_record_detail::E(0xE9, ZR_RECORD_VIDEO,     true,  true,  true,  false, zr_record_detail::kPlain),
    // Video to the AVI muxer; the frame index does not know it.
    zr_record_detail::E(0xEA, ZR_RECORD_VIDEO,     false, false, false, false, zr_record_detail::kPlain),
    zr_record_detail::E(0xEB, ZR_RECORD_VIDEO_KEY, true,  true,  true,  true,  zr_record_detail::kPlain),
    //                  type  head at len kind                 counted index  scanned found  dated  max
    zr_record_detail::F(0xF0, 8,  6, 2, ZR_RECORD_AUDIO,     false, false, true,  true,  false, 0x7FFF),
    zr_record_detail::F(0xFA, 8,  4, 3, ZR_RECORD_OTHER,     false, false, false, false, false, zr_record_detail::kPlain),
    // Only the probe takes it (as a key frame with the 0xFD fields it reads).
    zr_record_detail::F(0xFB, 16, 12, 3, ZR_RECORD_OTHER,    false, false, false, false, true,  zr_record_detail::kPlain),
    zr_record_detail::F(0xFC, 8,  4, 3, ZR_RECORD_VIDEO,     true,  false, true,  true,  false, zr_record_detail::kPlain),
    zr_record_detail::F(0xFD, 16, 12, 3, ZR_RECORD_VIDEO_KEY, true, true,  true,  true,  true,  zr_record_detail::kPlain),
    zr_record_detail::F(0xFE, 16, 12, 3, ZR_RECORD_OTHER,    false, false, false, false, false, zr_record_detail::kPlain),
};

// The layout of a record type; null for a type outside both families.
constexpr const ZrRecordLayout* ZrRecordLayoutOf(uint8_t type) {
  for (const ZrRecordLayout& l : kZrRecordLayouts)
    if (l.type == type) return &l;
  return nullptr;
}

// The type's family; ZR_RECORD_FAMILY_NONE for an unknown type.
constexpr uint8_t ZrRecordFamilyOf(uint8_t type) {
  const ZrRecordLayout* l = ZrRecordLayoutOf(type);
  return l ? l->family : ZR_RECORD_FAMILY_NONE;
}

// A parsed record head.
struct ZrRecordHead {
  const ZrRecordLayout* layout;  // never null after a successful parse
  uint8_t type;
  uint32_t length;               // payload length as its field holds it
  uint64_t total;                // head plus payload

  // The payload length lies within what every reader takes: not negative
  // where the field is signed and not above ZR_MAX_RECORD_PAYLOAD.
  bool Takeable() const {
    if (layout->lengthSigned && (length >> (8 * layout->lengthBytes - 1)) != 0) return false;
    return length <= ZR_MAX_RECORD_PAYLOAD;
  }
  // Taken by the index scan on the length field alone.
  bool PlainLength() const {
    return Takeable() && length >= layout->minPayload && length <= layout->maxPayload;
  }
  // A length that the index scan takes only when the record's claimed end
  // meets another start code or the end of the data.
  bool NeedsEndCheck() const {
    return Takeable() && length > layout->maxPayload && length >= layout->minPayload;
  }
};

// The start code type at p, when p[0..3] are 00 00 01 T; false otherwise or
// when fewer than four bytes are given.
inline bool ZrPeekStartCode(const uint8_t* p, size_t n, uint8_t* type) {
  if (!p || n < 4 || p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
  *type = p[3];
  return true;
}

// Parses the head of the record at p (n bytes available): false when there
// is no start code of a known type or fewer than its head's bytes are there.
inline bool ZrParseRecordHead(const uint8_t* p, size_t n, ZrRecordHead* out) {
  uint8_t type = 0;
  if (!ZrPeekStartCode(p, n, &type)) return false;
  const ZrRecordLayout* l = ZrRecordLayoutOf(type);
  if (!l || n < l->headSize) return false;
  ZrByteReader rd(p, l->headSize);
  uint32_t length = 0;
  bool ok;
  if (l->lengthBytes == 4) {
    ok = rd.PeekU32LE(l->lengthAt, &length);
  } else if (l->lengthBytes == 3) {
    ok = rd.PeekU24LE(l->lengthAt, &length);
  } else {
    uint16_t v = 0;
    ok = rd.PeekU16LE(l->lengthAt, &v);
    length = v;
  }
  if (!ok) return false;
  out->layout = l;
  out->type = type;
  out->length = length;
  out->total = (uint64_t)l->headSize + length;
  return true;
}

// Frame rate of a family-E record from its byte 15: whole frames are the
// upper six bits, and three quarters or more count as one more.
constexpr uint32_t ZrRecordRateE(uint8_t b15) { return (uint32_t)(b15 >> 2) + ((b15 & 3) == 3 ? 1u : 0u); }

// The frame rate a record gives the index (byte 15 rule for family E, byte 5
// of 0xFD and 0xFB); 0 for records without one. head holds the whole head.
inline uint32_t ZrRecordRate(const ZrRecordHead& h, const uint8_t* head) {
  if (h.layout->family == ZR_RECORD_FAMILY_E) return ZrRecordRateE(head[15]);
  if (h.layout->headSize == 16) return head[5];
  return 0;
}

// The record's date-time; 0 for records without one. head holds the whole head.
inline uint32_t ZrRecordTime(const ZrRecordHead& h, const uint8_t* head) {
  return h.layout->dated ? ZrLoadU32LE(head + 8) : 0;
}
