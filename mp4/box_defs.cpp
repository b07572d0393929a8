// One Transfer per box, instantiated for reading and for writing. A box
// whose end a reader can do without is transferred in two steps (what it
// must have, then the rest); both directions take both.
#include "box_defs.h"

#include "box_io.h"

namespace zrmp4 {

// A byte whose bits are fixed ones (`fixed`) around a field (`mask`).
template <class IO>
bool Masked(IO& io, uint8_t& field, uint8_t mask, uint8_t fixed) {
  // The fixed bits go out around the field and are dropped again on the way in, without being
  // checked. A length size field of 3 with mask 0x03 and fixed 0xFC is written as 0xFF and read
  // back as 3.
  uint8_t byte = (uint8_t)(fixed | (field & mask));
  if (!io.U8(byte)) return false;
  if constexpr (IO::kReading) field = byte & mask;
  return true;
}

template <class IO>
bool Transfer(IO& io, Matrix& m) {
  for (uint32_t& v : m.v)
    if (!io.U32(v)) return false;
  return true;
}

template <class IO>
bool Transfer(IO& io, FtypBox& b) {
  if (!io.U32(b.major) || !io.U32(b.minor)) return false;
  if constexpr (IO::kReading) {
    // Clearing first keeps a reused box from collecting the brands of two reads. The list has no
    // count of its own, so it runs while a whole brand is left: 10 remaining bytes give two brands
    // and leave 2 bytes over.
    b.compatible.Clear();
    while (io.Remaining() >= 4) {
      uint32_t brand;
      if (!io.U32(brand) || !b.compatible.Push(brand)) return false;
    }
  } else {
    for (size_t i = 0; i < b.compatible.Size(); ++i) (void)io.U32(b.compatible[i]);
  }
  return true;
}

// The clock of mvhd and mdhd: version and flags, creation and modification
// times, time scale and duration, the times 64 bits wide in version 1.
template <class IO>
bool TransferClock(IO& io, uint8_t& version, uint64_t& created, uint64_t& modified,
                   uint32_t& timeScale, uint64_t& duration) {
  uint32_t flags = 0;
  // The version must be transferred first, since it sets the width of the three Sized fields. This
  // part takes 4+4+4+4+4 = 20 bytes in version 0 and 4+8+8+4+8 = 32 in version 1; the time scale
  // stays 32 bits wide in both. The flags are written as 0 and not kept when read.
  return io.Full(version, flags) && io.Sized(version, created) && io.Sized(version, modified) &&
         io.U32(timeScale) && io.Sized(version, duration);
}

template <class IO>
bool TransferHead(IO& io, MvhdBox& b) {
  return TransferClock(io, b.version, b.created, b.modified, b.timeScale, b.duration);
}
template <class IO>
bool TransferTail(IO& io, MvhdBox& b) {
  // These are 80 bytes: 4+2+10, the matrix of 36, then 24+4. The chain stops at the first field
  // that fails, so a short box keeps what came before that point.
  return io.U32(b.rate) && io.U16(b.volume) && io.Zeros(10) && Transfer(io, b.matrix) &&
         io.Zeros(24) && io.U32(b.nextTrackId);
}

template <class IO>
bool TransferHead(IO& io, TkhdBox& b) {
  // Unlike mvhd and mdhd, this box has a track id and four reserved bytes between the times and
  // the duration, and its flags are kept, so it cannot share TransferClock.
  return io.Full(b.version, b.flags) && io.Sized(b.version, b.created) &&
         io.Sized(b.version, b.modified) && io.U32(b.trackId) && io.Zeros(4) &&
         io.Sized(b.version, b.duration);
}
template <class IO>
bool TransferTail(IO& io, TkhdBox& b) {
  return io.Zeros(8) && io.U16(b.layer) && io.U16(b.group) && io.U16(b.volume) && io.Zeros(2) &&
         Transfer(io, b.matrix) && io.U32(b.width) && io.U32(b.height);
}

template <class IO>
bool TransferHead(IO& io, MdhdBox& b) {
  return TransferClock(io, b.version, b.created, b.modified, b.timeScale, b.duration);
}
template <class IO>
bool TransferTail(IO& io, MdhdBox& b) {
  // The language is three letters of 5 bits each, counted from a = 1: "und" is 21, 14, 4, and
  // 21<<10 | 14<<5 | 4 = 0x55C4.
  return io.U16(b.language) && io.Zeros(2);
}

template <class IO>
bool TransferHead(IO& io, HdlrBox& b) {
  return io.Full0() && io.Zeros(4) && io.U32(b.handler);
}
template <class IO>
bool TransferTail(IO& io, HdlrBox& b) {
  // The name has no length field that is looked at here: it is whatever remains of the payload,
  // with any terminator included in nameSize.
  return io.Zeros(12) && io.Rest(b.name, b.nameSize);
}

template <class IO>
bool Transfer(IO& io, StsdBox& b) {
  return io.Full0() && io.U32(b.entries);
}

template <class IO>
bool Transfer(IO& io, VisualEntry& e) {
  // The fields add up to 78 bytes, and the entry's child boxes start right behind them. A width
  // changed here would shift every child.
  return io.Zeros(6) && io.U16(e.dataReference) && io.Zeros(16) && io.U16(e.width) &&
         io.U16(e.height) && io.U32(e.horizontalDpi) && io.U32(e.verticalDpi) && io.Zeros(4) &&
         io.U16(e.frameCount) && io.Bytes(e.compressor, sizeof e.compressor) && io.U16(e.depth) &&
         io.I16(e.colorTable);
}

template <class IO>
bool TransferHead(IO& io, AudioEntry& e) {
  return io.Zeros(6) && io.U16(e.dataReference) && io.U16(e.version) && io.U16(e.revision) &&
         io.U32(e.vendor) && io.U16(e.channels) && io.U16(e.sampleSize) &&
         io.U16(e.compressionId) && io.U16(e.packetSize) && io.U32(e.rate);
}
template <class IO>
bool TransferTail(IO& io, AudioEntry& e) {
  // Version 1 has its 16 extra bytes in QuickTime files alone. In another file the children follow
  // the common 28 bytes directly, and reading on here would swallow the start of the first child.
  if (e.version == 1 && e.quickTime)
    return io.U32(e.samplesPerPacket) && io.U32(e.bytesPerPacket) && io.U32(e.bytesPerFrame) &&
           io.U32(e.bytesPerSample);
  // Version 2 adds 36 bytes. With the 28 common ones and the 8-byte box header that makes 72, the
  // default of structSize.
  if (e.version == 2)
    return io.U32(e.structSize) && io.U64(e.rate64) && io.U32(e.channels32) &&
           io.U32(e.always7F) && io.U32(e.bitsPerChannel) && io.U32(e.formatFlags) &&
           io.U32(e.constBytesPerPacket) && io.U32(e.framesPerPacket);
  return true;
}

// n parameter sets, each with a 16-bit length (read: appended to sets).
template <class IO>
bool TransferSets(IO& io, PodArray<ParamRef>& sets, size_t n) {
  // The length has to come before the data, because View takes its size from it. The sets point at
  // the bytes instead of owning a copy, so those bytes must outlive the box.
  return io.Array(sets, (uint32_t)n, 2,
                  [](IO& x, ParamRef& r) { return x.U16(r.size) && x.View(r.data, r.size); });
}

template <class IO>
bool TransferHead(IO& io, AvcCBox& b) {
  return io.U8(b.version) && io.U8(b.profile) && io.U8(b.compat) && io.U8(b.level) &&
         Masked(io, b.lengthSizeMinusOne, 0x03, 0xFC);
}
template <class IO>
bool TransferTail(IO& io, AvcCBox& b) {
  // When writing, the counts come from the arrays; when reading, the stored bytes replace them
  // before they are used. One SPS gives the count byte 0xE1, which reads back as 1. The SPS come
  // before the PPS count, so damage among the PPS leaves the SPS in place.
  uint8_t nsps = (uint8_t)b.sps.Size(), npps = (uint8_t)b.pps.Size();
  return Masked(io, nsps, 0x1F, 0xE0) && TransferSets(io, b.sps, nsps) && io.U8(npps) &&
         TransferSets(io, b.pps, npps);
}

template <class IO>
bool TransferHead(IO& io, HvcCBox& b) {
  // Four fields share this byte, from the top: 2, 3, 1 and 2 bits. The defaults 0, 1, 0 and 3 give
  // 0x0B. The packing here and the unpacking below must change together.
  uint8_t last = (uint8_t)(b.constantFrameRate << 6 | (b.temporalLayers & 7) << 3 |
                           (b.temporalIdNested & 1) << 2 | (b.lengthSizeMinusOne & 3));
  // The upper four bits are reserved and set to ones; the value itself has 12 bits, which is why
  // reading masks with 0x0FFF.
  uint16_t spatial = (uint16_t)(0xF000 | b.minSpatialSegmentation);
  if (!io.U8(b.version) || !io.U8(b.profileByte) || !io.Bytes(b.compat, 4) ||
      !io.Bytes(b.constraint, 6) || !io.U8(b.level) || !io.U16(spatial) ||
      !Masked(io, b.parallelism, 0x03, 0xFC) || !Masked(io, b.chroma, 0x03, 0xFC) ||
      !Masked(io, b.bitDepthLumaMinus8, 0x07, 0xF8) ||
      !Masked(io, b.bitDepthChromaMinus8, 0x07, 0xF8) || !io.U16(b.avgFrameRate) || !io.U8(last))
    return false;
  if constexpr (IO::kReading) {
    b.minSpatialSegmentation = spatial & 0x0FFF;
    b.constantFrameRate = last >> 6;
    b.temporalLayers = (last >> 3) & 7;
    b.temporalIdNested = (last >> 2) & 1;
    b.lengthSizeMinusOne = last & 3;
  }
  return true;
}
template <class IO>
bool TransferTail(IO& io, HvcCBox& b) {
  // The order matters: VPS, SPS and PPS are NAL unit types 32, 33 and 34, so type - 32 is the
  // index into this list.
  PodArray<ParamRef>* arrays[3] = {&b.vps, &b.sps, &b.pps};
  uint8_t count = 0;
  // When writing, this counts the arrays that hold something, and the loop below must skip the
  // same empty ones. When reading, the stored count replaces it.
  for (PodArray<ParamRef>* a : arrays) count += a->Empty() ? 0 : 1;
  if (!io.U8(count)) return false;
  if constexpr (IO::kReading) {
    for (uint8_t i = 0; i < count; ++i) {
      uint8_t kind;
      uint16_t n;
      if (!io.U8(kind) || !io.U16(n)) return false;
      // The low six bits are the NAL unit type; the top bit is array_completeness. A kind of 0xA1
      // gives 33, so its sets go to arrays[1], the SPS.
      const int type = kind & 0x3F;
      // Sets of other types still have to be walked, since their lengths are the one way to find
      // the next array. They land in this temporary list and vanish with it.
      PodArray<ParamRef> others;
      PodArray<ParamRef>* into = type >= 32 && type <= 34 ? arrays[type - 32] : &others;
      if (!TransferSets(io, *into, n)) return false;
    }
  } else {
    for (int type = 32; type <= 34; ++type) {
      PodArray<ParamRef>& a = *arrays[type - 32];
      if (a.Empty()) continue;
      // array_completeness 0: the sets may come in band as well.
      uint8_t kind = (uint8_t)type;
      uint16_t n = (uint16_t)a.Size();
      (void)io.U8(kind);
      (void)io.U16(n);
      (void)TransferSets(io, a, n);
    }
  }
  return true;
}

// The decoder configuration inside the ES descriptor; the decoder-specific
// info and the SL descriptor are not needed when read.
template <class IO>
bool Transfer(IO& io, EsdsBox& b) {
  if (!io.Full0()) return false;
  return io.Descriptor(3, [&](IO& es) {
    // Written as 0, so the three optional fields below are left out of a written descriptor. When
    // read, they have to be consumed in this order to reach the decoder configuration behind them.
    uint8_t esFlags = 0;
    if (!es.U16(b.esId) || !es.U8(esFlags)) return false;
    if ((esFlags & 0x80) && !es.Zeros(2)) return false;  // depends on
    if (esFlags & 0x40) {                                // URL
      uint8_t n = 0;
      const uint8_t* url = nullptr;
      if (!es.U8(n) || !es.View(url, n)) return false;
    }
    if ((esFlags & 0x20) && !es.Zeros(2)) return false;  // OCR stream
    const bool config = es.Descriptor(4, [&](IO& dc) {
      if (!dc.U8(b.objectType) || !dc.U8(b.streamType) || !dc.U24(b.bufferSize) ||
          !dc.U32(b.maxBitrate) || !dc.U32(b.avgBitrate))
        return false;
      // A written descriptor appears only when there is info to put in it. When reading, the
      // attempt is made regardless and its result ignored, so a configuration without this part is
      // still accepted.
      if (IO::kReading || b.dsiSize)
        (void)dc.Descriptor(5, [&](IO& info) { return info.Rest(b.dsi, b.dsiSize); });
      return true;
    });
    if (!config) return false;
    uint8_t predefined = 2;  // SL: MP4 files
    (void)es.Descriptor(6, [&](IO& sl) { return sl.U8(predefined); });
    return true;
  });
}

template <class IO>
bool TransferEntries(IO& io, EntryTable& t, uint8_t words) {
  uint32_t count = t.Count();
  const uint8_t* p = t.Data();
  // An entry is words * 4 bytes: ten stts entries of two words take 80. The table is pointed at
  // the entries only after Entries accepts them, so a refused count leaves the old view in place.
  if (!io.U32(count) || !io.Entries(p, count, (size_t)words * 4)) return false;
  if constexpr (IO::kReading) t.View(p, count, words);
  return true;
}

template <class IO>
bool TransferTable(IO& io, EntryTable& t, uint8_t words, uint8_t* version = nullptr) {
  // Tables that pass no version are written as version 0, and the version read from them is
  // dropped. For ctts it must be kept, because it decides whether the offsets are signed.
  uint8_t v = version ? *version : 0;
  uint32_t flags = 0;
  if (!io.Full(v, flags)) return false;
  if (version) *version = v;
  return TransferEntries(io, t, words);
}

template <class IO>
bool TransferStsz(IO& io, SampleTable& t) {
  // A table without samples is written with a fixed size of 0 and a count of 0, whatever fixedSize
  // holds.
  uint32_t fixed = t.samples ? t.fixedSize : 0;
  uint32_t count = t.samples;
  if constexpr (!IO::kReading) {
    if (fixed == 0 && t.sizes.Count() < count) return false;  // never written past the table
  }
  if (!io.Full0() || !io.U32(fixed) || !io.U32(count)) return false;
  // When reading, this tests the value just taken from the file. A size other than 0 holds for all
  // samples and no entries follow; with 0 and three samples, 12 bytes of sizes come next.
  if (fixed == 0) {
    const uint8_t* p = t.sizes.Data();
    if (!io.Entries(p, count, 4)) return false;
    if constexpr (IO::kReading) t.sizes.View(p, count, 1);
  }
  // Set last, so that a box refused above does not change these three fields.
  if constexpr (IO::kReading) {
    t.fixedSize = fixed;
    t.samples = count;
    t.hasStsz = true;
  }
  return true;
}

namespace {

// Both steps of a box that has them.
template <class Box>
bool ReadSteps(ZrByteReader& body, Box* box) {
  In in(body);
  // The head alone decides the answer. A tail cut short is tolerated, and the fields it did not
  // reach keep the values the box came with.
  if (!box || !TransferHead(in, *box)) return false;
  (void)TransferTail(in, *box);
  return true;
}

template <class Box>
void WriteSteps(ZrByteWriter& out, uint32_t fourcc, const Box& box) {
  BoxNest nest(out);
  nest.Begin(fourcc);
  Out o(out);
  Box& b = const_cast<Box&>(box);  // writing only reads it
  (void)TransferHead(o, b);
  (void)TransferTail(o, b);
  nest.End();
}

template <class Box>
void WriteFields(ZrByteWriter& out, const Box& box) {
  Out o(out);
  (void)Transfer(o, const_cast<Box&>(box));
}

// The version is taken by value because TransferTable stores through the pointer it gets; this way
// it writes to the local copy and not to the caller's table.
void WriteTable(ZrByteWriter& out, uint32_t fourcc, const EntryTable& t, uint8_t version = 0) {
  BoxNest nest(out);
  nest.Begin(fourcc);
  Out o(out);
  (void)TransferTable(o, const_cast<EntryTable&>(t), t.Words(), &version);
  nest.End();
}

}  // namespace

bool ReadFtyp(ZrByteReader& body, FtypBox* box) { return ReadPayload(body, box); }
bool ReadMvhd(ZrByteReader& body, MvhdBox* box) { return ReadSteps(body, box); }
bool ReadTkhd(ZrByteReader& body, TkhdBox* box) { return ReadSteps(body, box); }
bool ReadMdhd(ZrByteReader& body, MdhdBox* box) { return ReadSteps(body, box); }
bool ReadHdlr(ZrByteReader& body, HdlrBox* box) { return ReadSteps(body, box); }
bool ReadStsd(ZrByteReader& body, StsdBox* box) { return ReadPayload(body, box); }
bool ReadVisualEntry(ZrByteReader& body, VisualEntry* e) { return ReadPayload(body, e); }

bool ReadAudioEntry(ZrByteReader& body, AudioEntry* e, bool* complete) {
  In in(body);
  if (!e || !TransferHead(in, *e)) return false;
  // ReadSteps would drop this result, but here the caller needs it to know whether the children
  // can be found. Version 0 has no tail, so it counts as complete.
  const bool tail = TransferTail(in, *e);
  if (complete) *complete = tail;
  return true;
}

bool ReadAvcC(ZrByteReader& body, AvcCBox* box) { return ReadSteps(body, box); }
bool ReadHvcC(ZrByteReader& body, HvcCBox* box) { return ReadSteps(body, box); }
bool ReadEsds(ZrByteReader& body, EsdsBox* box) { return ReadPayload(body, box); }

void WriteFtyp(ZrByteWriter& out, const FtypBox& box) { WriteBox(out, ZrFourCC("ftyp"), box); }
void WriteMvhd(ZrByteWriter& out, const MvhdBox& box) { WriteSteps(out, ZrFourCC("mvhd"), box); }
void WriteTkhd(ZrByteWriter& out, const TkhdBox& box) { WriteSteps(out, ZrFourCC("tkhd"), box); }
void WriteMdhd(ZrByteWriter& out, const MdhdBox& box) { WriteSteps(out, ZrFourCC("mdhd"), box); }
void WriteHdlr(ZrByteWriter& out, const HdlrBox& box) { WriteSteps(out, ZrFourCC("hdlr"), box); }
void WriteStsdFields(ZrByteWriter& out, const StsdBox& box) { WriteFields(out, box); }
void WriteVisualEntryFields(ZrByteWriter& out, const VisualEntry& e) { WriteFields(out, e); }

void WriteAudioEntryFields(ZrByteWriter& out, const AudioEntry& e) {
  // Both steps run without a BoxNest of their own, which leaves the caller's box open for the
  // children.
  Out o(out);
  AudioEntry& b = const_cast<AudioEntry&>(e);
  (void)TransferHead(o, b);
  (void)TransferTail(o, b);
}

void WriteAvcC(ZrByteWriter& out, const AvcCBox& box) { WriteSteps(out, ZrFourCC("avcC"), box); }
void WriteHvcC(ZrByteWriter& out, const HvcCBox& box) { WriteSteps(out, ZrFourCC("hvcC"), box); }
void WriteEsds(ZrByteWriter& out, const EsdsBox& box) { WriteBox(out, ZrFourCC("esds"), box); }

bool ReadStts(ZrByteReader& body, SampleTable* t) {
  In in(body);
  return t && TransferTable(in, t->stts, 2);
}
bool ReadCtts(ZrByteReader& body, SampleTable* t) {
  In in(body);
  return t && TransferTable(in, t->ctts, 2, &t->cttsVersion);
}
bool ReadStss(ZrByteReader& body, SampleTable* t) {
  In in(body);
  return t && TransferTable(in, t->stss, 1);
}
bool ReadStsz(ZrByteReader& body, SampleTable* t) {
  In in(body);
  return t && TransferStsz(in, *t);
}
bool ReadStsc(ZrByteReader& body, SampleTable* t) {
  In in(body);
  // Three words an entry: first chunk, samples per chunk and sample description index.
  return t && TransferTable(in, t->stsc, 3);
}
bool ReadChunkOffsets(ZrByteReader& body, bool co64, SampleTable* t) {
  In in(body);
  // The entry width is the one difference between the two boxes: 8 bytes in co64, 4 in stco.
  return t && TransferTable(in, t->chunks, co64 ? 2 : 1);
}

void WriteStts(ZrByteWriter& out, const SampleTable& t) { WriteTable(out, ZrFourCC("stts"), t.stts); }
void WriteCtts(ZrByteWriter& out, const SampleTable& t) {
  if (t.ctts.Present()) WriteTable(out, ZrFourCC("ctts"), t.ctts, t.cttsVersion);
}
void WriteStss(ZrByteWriter& out, const SampleTable& t) {
  // An absent stss means that every sample is a sync sample, while an empty one means that none
  // is, so an absent table must not be written as an empty box.
  if (t.stss.Present()) WriteTable(out, ZrFourCC("stss"), t.stss);
}
void WriteStsz(ZrByteWriter& out, const SampleTable& t) {
  // WriteTable does not fit here: stsz has the fixed size between its version and its count, and
  // may have no entries at all.
  BoxNest nest(out);
  nest.Begin(ZrFourCC("stsz"));
  Out o(out);
  (void)TransferStsz(o, const_cast<SampleTable&>(t));
  nest.End();
}
void WriteStsc(ZrByteWriter& out, const SampleTable& t) { WriteTable(out, ZrFourCC("stsc"), t.stsc); }
void WriteChunkOffsets(ZrByteWriter& out, const SampleTable& t) {
  // The box type and the entry width both have to follow the table, since a reader derives the
  // width from the type.
  WriteTable(out, t.Co64() ? ZrFourCC("co64") : ZrFourCC("stco"), t.chunks);
}

}  // namespace zrmp4
