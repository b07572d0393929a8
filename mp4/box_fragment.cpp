// One Transfer per fragment box, instantiated for reading and for writing.
#include "box_fragment.h"

#include <initializer_list>

namespace zrmp4 {
namespace {

// Reading side of a Transfer: each call reads one field into its argument.
class In {
public:
  static constexpr bool kReading = true;
  explicit In(ZrByteReader& r) : m_r(r) {}
  bool U8(uint8_t& v) { return m_r.ReadU8(&v); }
  bool U24(uint32_t& v) { return m_r.ReadU24BE(&v); }
  bool U32(uint32_t& v) { return m_r.ReadU32BE(&v); }
  bool I32(int32_t& v) {
    uint32_t x;
    if (!m_r.ReadU32BE(&x)) return false;
    v = (int32_t)x;
    return true;
  }
  bool U64(uint64_t& v) { return m_r.ReadU64BE(&v); }
  bool I16(int16_t& v) {
    uint16_t x;
    if (!m_r.ReadU16BE(&x)) return false;
    v = (int16_t)x;
    return true;
  }
  // Signed, 64 bits in version 1, 32 bits (sign-extended) otherwise.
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
  // 64 bits in version 1, 32 bits otherwise.
  bool Sized(uint8_t version, uint64_t& v) {
    if (version == 1) return U64(v);
    uint32_t x;
    if (!U32(x)) return false;
    v = x;
    return true;
  }
  bool Full(uint8_t& version, uint32_t& flags) { return U8(version) && U24(flags); }
  size_t Remaining() const { return m_r.Remaining(); }

private:
  ZrByteReader& m_r;
};

// Writing side: each call puts its argument; failures show in the writer.
class Out {
public:
  static constexpr bool kReading = false;
  explicit Out(ZrByteWriter& w) : m_w(w) {}
  bool U8(uint8_t& v) { return m_w.PutU8(v), true; }
  bool U24(uint32_t& v) { return m_w.PutU24BE(v), true; }
  bool U32(uint32_t& v) { return m_w.PutU32BE(v), true; }
  bool I32(int32_t& v) { return m_w.PutU32BE((uint32_t)v), true; }
  bool U64(uint64_t& v) { return m_w.PutU64BE(v), true; }
  bool I16(int16_t& v) { return m_w.PutU16BE((uint16_t)v), true; }
  bool SizedSigned(uint8_t version, int64_t& v) {
    if (version == 1) {
      m_w.PutU64BE((uint64_t)v);
    } else {
      m_w.PutU32BE((uint32_t)(int32_t)v);
    }
    return true;
  }
  bool Sized(uint8_t version, uint64_t& v) {
    if (version == 1) return U64(v);
    m_w.PutU32BE((uint32_t)v);
    return true;
  }
  bool Full(uint8_t& version, uint32_t& flags) { return U8(version) && U24(flags); }
  size_t Position() const { return m_w.Size(); }

private:
  ZrByteWriter& m_w;
};

template <class IO>
bool Transfer(IO& io, MehdBox& b) {
  uint32_t flags = 0;
  return io.Full(b.version, flags) && io.Sized(b.version, b.fragmentDuration);
}

template <class IO>
bool Transfer(IO& io, TrexBox& b) {
  uint8_t version = 0;
  uint32_t flags = 0;
  return io.Full(version, flags) && io.U32(b.trackId) && io.U32(b.descriptionIndex) &&
         io.U32(b.duration) && io.U32(b.size) && io.U32(b.flags);
}

template <class IO>
bool Transfer(IO& io, MfhdBox& b) {
  uint8_t version = 0;
  uint32_t flags = 0;
  return io.Full(version, flags) && io.U32(b.sequence);
}

template <class IO>
bool Transfer(IO& io, TfhdBox& b) {
  uint8_t version = 0;
  if (!io.Full(version, b.flags) || !io.U32(b.trackId)) return false;
  if ((b.flags & kTfhdBaseDataOffset) && !io.U64(b.baseDataOffset)) return false;
  if ((b.flags & kTfhdDescriptionIndex) && !io.U32(b.descriptionIndex)) return false;
  if ((b.flags & kTfhdDefaultDuration) && !io.U32(b.duration)) return false;
  if ((b.flags & kTfhdDefaultSize) && !io.U32(b.size)) return false;
  if ((b.flags & kTfhdDefaultFlags) && !io.U32(b.sampleFlags)) return false;
  return true;
}

template <class IO>
bool Transfer(IO& io, TfdtBox& b) {
  uint32_t flags = 0;
  return io.Full(b.version, flags) && io.Sized(b.version, b.baseMediaDecodeTime);
}

// The head of a trun up to its samples; *offsetAt where the data offset is.
template <class IO>
bool TransferTrunHead(IO& io, TrunBox& b, uint32_t& count, size_t* offsetAt) {
  if (!io.Full(b.version, b.flags) || !io.U32(count)) return false;
  if (b.flags & kTrunDataOffset) {
    if constexpr (!IO::kReading) *offsetAt = io.Position();
    if (!io.I32(b.dataOffset)) return false;
  }
  if ((b.flags & kTrunFirstSampleFlags) && !io.U32(b.firstSampleFlags)) return false;
  return true;
}

template <class IO>
bool TransferTrunSample(IO& io, uint32_t flags, TrunSample& s) {
  if ((flags & kTrunDuration) && !io.U32(s.duration)) return false;
  if ((flags & kTrunSize) && !io.U32(s.size)) return false;
  if ((flags & kTrunFlags) && !io.U32(s.flags)) return false;
  if ((flags & kTrunCompositionOffset) && !io.I32(s.compositionOffset)) return false;
  return true;
}

template <class IO>
bool TransferElstEntry(IO& io, uint8_t version, ElstEntry& e) {
  return io.Sized(version, e.segmentDuration) && io.SizedSigned(version, e.mediaTime) &&
         io.I16(e.rateInteger) && io.I16(e.rateFraction);
}

template <class Box>
bool ReadWith(ZrByteReader& body, Box* box) {
  In in(body);
  return box && Transfer(in, *box);
}

template <class Box>
void WriteWith(ZrByteWriter& out, uint32_t fourcc, const Box& box) {
  BoxNest nest(out);
  nest.Begin(fourcc);
  Out o(out);
  Box copy = box;
  (void)Transfer(o, copy);
  nest.End();
}

}  // namespace

size_t TrunEntrySize(uint32_t flags) {
  size_t n = 0;
  for (uint32_t f : {kTrunDuration, kTrunSize, kTrunFlags, kTrunCompositionOffset})
    if (flags & f) n += 4;
  return n;
}

bool ReadMehd(ZrByteReader& body, MehdBox* box) { return ReadWith(body, box); }
bool ReadTrex(ZrByteReader& body, TrexBox* box) { return ReadWith(body, box); }
bool ReadMfhd(ZrByteReader& body, MfhdBox* box) { return ReadWith(body, box); }
bool ReadTfhd(ZrByteReader& body, TfhdBox* box) { return ReadWith(body, box); }
bool ReadTfdt(ZrByteReader& body, TfdtBox* box) { return ReadWith(body, box); }

bool ReadTrun(ZrByteReader& body, TrunBox* box, uint32_t maxCount) {
  if (!box) return false;
  box->samples.Clear();
  In in(body);
  uint32_t count = 0;
  if (!TransferTrunHead(in, *box, count, nullptr)) return false;
  size_t entry = TrunEntrySize(box->flags);
  // Every entry must be there before room is made for them; entries of no
  // bytes (all defaults) are bounded by the 32-bit count alone.
  if (entry && count > in.Remaining() / entry) return false;
  if (count > maxCount) return false;
  if (!box->samples.Reserve(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    TrunSample s;
    if (!TransferTrunSample(in, box->flags, s)) return false;
    box->samples.PushReserved(s);
  }
  return true;
}

void WriteMehd(ZrByteWriter& out, const MehdBox& box) { WriteWith(out, ZrFourCC("mehd"), box); }
void WriteTrex(ZrByteWriter& out, const TrexBox& box) { WriteWith(out, ZrFourCC("trex"), box); }
void WriteMfhd(ZrByteWriter& out, const MfhdBox& box) { WriteWith(out, ZrFourCC("mfhd"), box); }
void WriteTfhd(ZrByteWriter& out, const TfhdBox& box) { WriteWith(out, ZrFourCC("tfhd"), box); }
void WriteTfdt(ZrByteWriter& out, const TfdtBox& box) { WriteWith(out, ZrFourCC("tfdt"), box); }

size_t WriteTrun(ZrByteWriter& out, const TrunBox& box) {
  BoxNest nest(out);
  nest.Begin(ZrFourCC("trun"));
  Out o(out);
  TrunBox& b = const_cast<TrunBox&>(box);  // Transfer only reads it when writing
  uint32_t count = (uint32_t)b.samples.Size();
  size_t offsetAt = ZrByteReader::npos;
  (void)TransferTrunHead(o, b, count, &offsetAt);
  for (size_t i = 0; i < b.samples.Size(); ++i) (void)TransferTrunSample(o, b.flags, b.samples[i]);
  nest.End();
  return out.Ok() ? offsetAt : ZrByteReader::npos;
}

bool ReadElst(ZrByteReader& body, ElstBox* box) {
  if (!box) return false;
  box->entries.Clear();
  In in(body);
  uint32_t flags = 0, count = 0;
  if (!in.Full(box->version, flags) || !in.U32(count)) return false;
  size_t entry = box->version == 1 ? 20 : 12;
  if (count > in.Remaining() / entry || !box->entries.Reserve(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    ElstEntry e;
    if (!TransferElstEntry(in, box->version, e)) return false;
    box->entries.PushReserved(e);
  }
  return true;
}

void WriteElst(ZrByteWriter& out, const ElstBox& box) {
  BoxNest nest(out);
  nest.Begin(ZrFourCC("elst"));
  Out o(out);
  uint8_t version = box.version;
  uint32_t flags = 0, count = (uint32_t)box.entries.Size();
  (void)o.Full(version, flags);
  (void)o.U32(count);
  ElstBox& b = const_cast<ElstBox&>(box);  // only read when writing
  for (size_t i = 0; i < b.entries.Size(); ++i) (void)TransferElstEntry(o, version, b.entries[i]);
  nest.End();
}

void BoxNest::Begin(uint32_t fourcc) {
  if (m_depth < kMaxDepth) m_starts[m_depth] = m_out.Size();
  ++m_depth;
  m_out.PutU32BE(0);
  m_out.PutFourCC(fourcc);
}

void BoxNest::End() {
  if (m_depth == 0) return;
  --m_depth;
  if (m_depth < kMaxDepth) {
    size_t at = m_starts[m_depth];
    (void)m_out.PatchU32BE(at, (uint32_t)(m_out.Size() - at));
  }
}

bool IsFragmentIndexBox(uint32_t type) {
  switch (type) {
    case ZrFourCC("sidx"):
    case ZrFourCC("ssix"):
    case ZrFourCC("mfra"):
    case ZrFourCC("tfra"):
    case ZrFourCC("mfro"):
    case ZrFourCC("styp"):
    case ZrFourCC("prft"):
    case ZrFourCC("emsg"):
      return true;
    default:
      return false;
  }
}

}  // namespace zrmp4
