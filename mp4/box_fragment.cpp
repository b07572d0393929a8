// One Transfer per fragment box, instantiated for reading and for writing.
#include "box_fragment.h"

#include <initializer_list>

namespace zrmp4 {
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

size_t TrunEntrySize(uint32_t flags) {
  size_t n = 0;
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

void WriteMehd(ZrByteWriter& out, const MehdBox& box) { WriteBox(out, ZrFourCC("mehd"), box); }
void WriteTrex(ZrByteWriter& out, const TrexBox& box) { WriteBox(out, ZrFourCC("trex"), box); }
void WriteMfhd(ZrByteWriter& out, const MfhdBox& box) { WriteBox(out, ZrFourCC("mfhd"), box); }
void WriteTfhd(ZrByteWriter& out, const TfhdBox& box) { WriteBox(out, ZrFourCC("tfhd"), box); }
void WriteTfdt(ZrByteWriter& out, const TfdtBox& box) { WriteBox(out, ZrFourCC("tfdt"), box); }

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
