// One Transfer per fragment box, instantiated for reading and for writing.
#include "box_fragment.h"

#include <initializer_list>

namespace zrmp4 {
template <class IO>
bool Transfer(IO& io, MehdBox& b) {
  // Flags read here are dropped, and writing puts zeros.
  uint32_t flags = 0;
  // The version goes first because it sets the width of the duration: 8 bytes for version 1, 4 for
  // any other.
  return io.Full(b.version, flags) && io.Sized(b.version, b.fragmentDuration);
}

template <class IO>
bool Transfer(IO& io, TrexBox& b) {
  // The four version and flag bytes are skipped on reading and written as zeros; b.flags is the
  // last field, the default sample flags.
  return io.Full0() && io.U32(b.trackId) && io.U32(b.descriptionIndex) &&
         io.U32(b.duration) && io.U32(b.size) && io.U32(b.flags);
}

template <class IO>
bool Transfer(IO& io, MfhdBox& b) {
  return io.Full0() && io.U32(b.sequence);
}

template <class IO>
bool Transfer(IO& io, TfhdBox& b) {
  uint8_t version = 0;
  // Flags must be transferred before the optional fields, which test b.flags: reading takes them
  // from the bytes, writing from the box. With 0x000028 only duration and sampleFlags follow the
  // track id, 8 bytes. A field whose flag is clear keeps the value the box already had.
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
    // In has no Position, so this call must be dropped at compile time; reading therefore never
    // touches offsetAt, which ReadTrun passes as null.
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
  // The 32 bits are kept unchanged in either version; code that uses the value must interpret it
  // by the box's version.
  if ((flags & kTrunCompositionOffset) && !io.I32(s.compositionOffset)) return false;
  return true;
}

// A run: its head, then each sample's fields. Every entry must be there
// before room is made for them; entries of no bytes (all defaults) are
// bounded by maxCount.
template <class IO>
bool Transfer(IO& io, TrunBox& b, uint32_t maxCount, size_t* offsetAt) {
  // When writing, this is the count that goes out; when reading, the head overwrites it.
  uint32_t count = (uint32_t)b.samples.Size();
  if (!TransferTrunHead(io, b, count, offsetAt) || count > maxCount) return false;
  // The entry size lets In::Array refuse a count before it reserves: with only the duration and
  // size flags an entry is 8 bytes, so 80 remaining bytes admit at most 10 samples.
  return io.Array(b.samples, count, TrunEntrySize(b.flags),
                  [&](IO& x, TrunSample& s) { return TransferTrunSample(x, b.flags, s); });
}

template <class IO>
bool Transfer(IO& io, ElstBox& b) {
  uint32_t flags = 0, count = (uint32_t)b.entries.Size();
  if (!io.Full(b.version, flags) || !io.U32(count)) return false;
  // An entry is 8+8+2+2 = 20 bytes in version 1 and 4+4+2+2 = 12 otherwise; keep this in step with
  // the fields below, since reading checks the count against it.
  return io.Array(b.entries, count, b.version == 1 ? 20 : 12, [&](IO& x, ElstEntry& e) {
    return x.Sized(b.version, e.segmentDuration) && x.SizedSigned(b.version, e.mediaTime) &&
           x.I16(e.rateInteger) && x.I16(e.rateFraction);
  });
}

size_t TrunEntrySize(uint32_t flags) {
  size_t n = 0;
  // Must name the same flags as TransferTrunSample, each worth one 4-byte field; box-level flags
  // add nothing. For example, 0x000b01 gives duration, size and composition offset, 12 bytes.
  for (uint32_t f : {kTrunDuration, kTrunSize, kTrunFlags, kTrunCompositionOffset})
    if (flags & f) n += 4;
  return n;
}

bool ReadMehd(ZrByteReader& body, MehdBox* box) { return ReadPayload(body, box); }
bool ReadTrex(ZrByteReader& body, TrexBox* box) { return ReadPayload(body, box); }
bool ReadMfhd(ZrByteReader& body, MfhdBox* box) { return ReadPayload(body, box); }
bool ReadTfhd(ZrByteReader& body, TfhdBox* box) { return ReadPayload(body, box); }
bool ReadTfdt(ZrByteReader& body, TfdtBox* box) { return ReadPayload(body, box); }

bool ReadTrun(ZrByteReader& body, TrunBox* box, uint32_t maxCount) {
  if (!box) return false;
  // Array appends, so samples left from an earlier read would otherwise stay in front of the new
  // ones.
  box->samples.Clear();
  In in(body);
  return Transfer(in, *box, maxCount, nullptr);
}

void WriteMehd(ZrByteWriter& out, const MehdBox& box) { WriteBox(out, ZrFourCC("mehd"), box); }
void WriteTrex(ZrByteWriter& out, const TrexBox& box) { WriteBox(out, ZrFourCC("trex"), box); }
void WriteMfhd(ZrByteWriter& out, const MfhdBox& box) { WriteBox(out, ZrFourCC("mfhd"), box); }
void WriteTfhd(ZrByteWriter& out, const TfhdBox& box) { WriteBox(out, ZrFourCC("tfhd"), box); }
void WriteTfdt(ZrByteWriter& out, const TfdtBox& box) { WriteBox(out, ZrFourCC("tfdt"), box); }

size_t WriteTrun(ZrByteWriter& out, const TrunBox& box) {
  BoxNest nest(out);
  nest.Begin(ZrFourCC("trun"));
  Out o(out);
  // Stays npos unless the head transfer meets kTrunDataOffset.
  size_t offsetAt = ZrByteReader::npos;
  (void)Transfer(o, const_cast<TrunBox&>(box), UINT32_MAX, &offsetAt);  // writing only reads it
  nest.End();
  // After a writer failure the noted position is withheld, so no caller patches there.
  return out.Ok() ? offsetAt : ZrByteReader::npos;
}

bool ReadElst(ZrByteReader& body, ElstBox* box) {
  // Tested here because the clear below dereferences box before ReadPayload makes its own null
  // check.
  if (!box) return false;
  box->entries.Clear();
  return ReadPayload(body, box);
}

void WriteElst(ZrByteWriter& out, const ElstBox& box) { WriteBox(out, ZrFourCC("elst"), box); }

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
    // Other types, moof and mdat among them, answer false.
    default:
      return false;
  }
}

}  // namespace zrmp4
