// The two directions of a box definition. A box is defined once, as a
// template Transfer(IO& io, Box& box) that names its fields in order; with
// In it reads them from the bounded reader into the box, with Out it writes
// them from the box onto the growing byte writer. A field that only some
// versions or flags carry is behind the same condition in both directions,
// so reader and writer cannot disagree about a field, its width or when it
// is there.
//
// Every call answers whether the field was transferred: In fails on bytes
// that are not there (and moves nothing), Out always succeeds (a failure of
// the writer shows in its Ok()).
#pragma once

#include <cstddef>
#include <cstdint>

#include "mp4_internal.h"
#include "zr_byte_reader.h"
#include "zr_byte_writer.h"

namespace zrmp4 {

class In {
public:
  static constexpr bool kReading = true;
  explicit In(ZrByteReader& r) : m_r(r) {}

  bool U8(uint8_t& v) { return m_r.ReadU8(&v); }
  bool U16(uint16_t& v) { return m_r.ReadU16BE(&v); }
  bool I16(int16_t& v) {
    uint16_t x;
    if (!m_r.ReadU16BE(&x)) return false;
    v = (int16_t)x;
    return true;
  }
  bool U24(uint32_t& v) { return m_r.ReadU24BE(&v); }
  bool U32(uint32_t& v) { return m_r.ReadU32BE(&v); }
  bool I32(int32_t& v) {
    uint32_t x;
    if (!m_r.ReadU32BE(&x)) return false;
    v = (int32_t)x;
    return true;
  }
  bool U64(uint64_t& v) { return m_r.ReadU64BE(&v); }
  // 64 bits in version 1, 32 bits otherwise (times and durations).
  bool Sized(uint8_t version, uint64_t& v) {
    if (version == 1) return U64(v);
    uint32_t x;
    if (!U32(x)) return false;
    v = x;
    return true;
  }
  // Signed: 64 bits in version 1, 32 bits sign-extended otherwise.
  bool SizedSigned(uint8_t version, int64_t& v) {
    if (version == 1) {
      uint64_t x;
      if (!U64(x)) return false;
      v = (int64_t)x;
      return true;
    }
    int32_t x;
    if (!I32(x)) return false;
    v = x;
    return true;
  }
  // A full box's version and flags.
  bool Full(uint8_t& version, uint32_t& flags) { return U8(version) && U24(flags); }
  // Those of a box whose layout no version or flag changes: passed over
  // (written as zeros).
  bool Full0() { return m_r.Skip(4); }
  // Reserved or unused bytes: passed over (written as zeros).
  bool Zeros(size_t n) { return m_r.Skip(n); }
  bool Bytes(uint8_t* p, size_t n) { return m_r.ReadBytes(p, n); }
  // n bytes left where they are: *p points into the reader's bytes.
  bool View(const uint8_t*& p, size_t n) {
    if (n > m_r.Remaining()) return false;
    p = m_r.Current();
    return m_r.Skip(n);
  }
  // Everything that remains, left where it is.
  bool Rest(const uint8_t*& p, size_t& n) {
    n = m_r.Remaining();
    return View(p, n);
  }
  // count entries of `entryBytes` bytes each, left where they are; refused
  // before anything is taken when the bytes cannot hold them.
  bool Entries(const uint8_t*& p, uint32_t count, size_t entryBytes) {
    if (entryBytes && count > m_r.Remaining() / entryBytes) return false;
    return View(p, (size_t)count * entryBytes);
  }

  // count entries, each transferred by fn(io, entry), appended to a; refused
  // before room is made for them when the bytes cannot hold count entries
  // of entryBytes (entries of no bytes are the caller's to bound).
  template <class T, class F>
  bool Array(PodArray<T>& a, uint32_t count, size_t entryBytes, F fn) {
    if (entryBytes && count > m_r.Remaining() / entryBytes) return false;
    if (!a.Reserve(a.Size() + count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      T v{};
      if (!fn(*this, v)) return false;
      a.PushReserved(v);
    }
    return true;
  }

  // An MPEG-4 descriptor of this tag inside the current bytes (those of
  // other tags before it are passed over); fn(IO&) transfers its payload
  // from a reader bounded by the descriptor's length.
  template <class F>
  bool Descriptor(uint8_t tag, F fn) {
    while (m_r.Remaining() > 0) {
      uint8_t got;
      uint32_t len = 0;
      if (!m_r.ReadU8(&got)) return false;
      for (int i = 0; i < 4; ++i) {
        uint8_t c;
        if (!m_r.ReadU8(&c)) return false;
        len = (len << 7) | (c & 0x7F);
        if (!(c & 0x80)) break;
      }
      ZrByteReader body = m_r.ChildClamped(len);
      if (got != tag) continue;
      In inner(body);
      return fn(inner);
    }
    return false;
  }

  size_t Remaining() const { return m_r.Remaining(); }

private:
  ZrByteReader& m_r;
};

class Out {
public:
  static constexpr bool kReading = false;
  explicit Out(ZrByteWriter& w) : m_w(w) {}

  bool U8(uint8_t& v) { return m_w.PutU8(v), true; }
  bool U16(uint16_t& v) { return m_w.PutU16BE(v), true; }
  bool I16(int16_t& v) { return m_w.PutU16BE((uint16_t)v), true; }
  bool U24(uint32_t& v) { return m_w.PutU24BE(v), true; }
  bool U32(uint32_t& v) { return m_w.PutU32BE(v), true; }
  bool I32(int32_t& v) { return m_w.PutU32BE((uint32_t)v), true; }
  bool U64(uint64_t& v) { return m_w.PutU64BE(v), true; }
  bool Sized(uint8_t version, uint64_t& v) {
    if (version == 1)
      m_w.PutU64BE(v);
    else
      m_w.PutU32BE((uint32_t)v);
    return true;
  }
  bool SizedSigned(uint8_t version, int64_t& v) {
    if (version == 1)
      m_w.PutU64BE((uint64_t)v);
    else
      m_w.PutU32BE((uint32_t)(int32_t)v);
    return true;
  }
  bool Full(uint8_t& version, uint32_t& flags) { return U8(version) && U24(flags); }
  bool Full0() { return m_w.PutU32BE(0), true; }
  bool Zeros(size_t n) { return m_w.PutZeros(n), true; }
  bool Bytes(uint8_t* p, size_t n) { return m_w.PutBytes(p, n), true; }
  bool View(const uint8_t*& p, size_t n) { return m_w.PutBytes(p, n), true; }
  bool Rest(const uint8_t*& p, size_t& n) { return m_w.PutBytes(p, n), true; }
  bool Entries(const uint8_t*& p, uint32_t count, size_t entryBytes) {
    return m_w.PutBytes(p, (size_t)count * entryBytes), true;
  }
  // The first count entries of a.
  template <class T, class F>
  bool Array(PodArray<T>& a, uint32_t count, size_t, F fn) {
    for (uint32_t i = 0; i < count && i < a.Size(); ++i) (void)fn(*this, a[i]);
    return true;
  }
  // The descriptor with its length always in the 4-byte form.
  template <class F>
  bool Descriptor(uint8_t tag, F fn) {
    m_w.PutU8(tag);
    const size_t at = m_w.Size();
    m_w.PutU32BE(0);
    (void)fn(*this);
    const uint32_t len = (uint32_t)(m_w.Size() - at - 4);
    const uint32_t v = (0x80u | ((len >> 21) & 0x7F)) << 24 | (0x80u | ((len >> 14) & 0x7F)) << 16 |
                       (0x80u | ((len >> 7) & 0x7F)) << 8 | (len & 0x7F);
    (void)m_w.PatchU32BE(at, v);
    return true;
  }

  size_t Position() const { return m_w.Size(); }
  ZrByteWriter& Writer() { return m_w; }

private:
  ZrByteWriter& m_w;
};

// Boxes on the byte writer: Begin reserves the size, End patches it.
class BoxNest {
public:
  explicit BoxNest(ZrByteWriter& out) : m_out(out) {}
  void Begin(uint32_t fourcc);
  // A full box: its version and flags follow the header.
  void Full(uint32_t fourcc, uint8_t version, uint32_t flags);
  void End();
  ZrByteWriter& Bytes() { return m_out; }

private:
  static constexpr int kMaxDepth = 16;
  ZrByteWriter& m_out;
  size_t m_starts[kMaxDepth] = {};
  int m_depth = 0;
};

// The whole box: header, then what Transfer writes of box. Transfer is
// found by argument-dependent lookup: define it in this namespace.
template <class Box>
void WriteBox(ZrByteWriter& out, uint32_t fourcc, const Box& box) {
  BoxNest nest(out);
  nest.Begin(fourcc);
  Out o(out);
  (void)Transfer(o, const_cast<Box&>(box));  // writing only reads the box
  nest.End();
}

// A box's payload (what follows its header) into box.
template <class Box>
bool ReadPayload(ZrByteReader& body, Box* box) {
  In in(body);
  return box && Transfer(in, *box);
}

}  // namespace zrmp4
