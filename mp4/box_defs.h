// The boxes of a plain file's moov that both halves use, each defined once
// (box_defs.cpp): the writer writes them from these structures, the reader
// reads them into the same structures. The sample tables go to and from a
// SampleTable, the entries left where they lie when read.
//
// Read* take the payload of a box (what follows its header) and answer
// false when the fields it must have are not there; fields a damaged or
// short box lacks at its end keep their defaults where a reader can do
// without them (said at each). Write* append the whole box, header
// included, except for the sample entries, whose children the caller
// writes before it ends the box; a failure of the writer shows in its Ok().
#pragma once

#include <cstddef>
#include <cstdint>

#include "mp4_internal.h"
#include "sample_table.h"
#include "zr_byte_reader.h"
#include "zr_byte_writer.h"

namespace zrmp4 {

// ftyp: the brands, each four characters.
struct FtypBox {
  uint32_t major = 0;
  uint32_t minor = 0;
  PodArray<uint32_t> compatible;
};

// The identity matrix of mvhd and tkhd.
struct Matrix {
  uint32_t v[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
};

// mvhd. Needed: up to the duration.
struct MvhdBox {
  uint8_t version = 0;
  uint64_t created = 0, modified = 0;  // seconds since 1904
  uint32_t timeScale = 1000;
  uint64_t duration = 0;
  uint32_t rate = 0x00010000;
  uint16_t volume = 0x0100;
  Matrix matrix;
  uint32_t nextTrackId = 1;
};

// tkhd. Needed: up to the duration.
struct TkhdBox {
  uint8_t version = 0;
  uint32_t flags = 1;  // enabled
  uint64_t created = 0, modified = 0;
  uint32_t trackId = 0;
  uint64_t duration = 0;  // movie ticks
  uint16_t layer = 0, group = 0, volume = 0;
  Matrix matrix;
  uint32_t width = 0, height = 0;  // 16.16
};

// mdhd. Needed: up to the duration.
struct MdhdBox {
  uint8_t version = 0;
  uint64_t created = 0, modified = 0;
  uint32_t timeScale = 0;
  uint64_t duration = 0;  // track ticks
  uint16_t language = 0x55C4;  // "und"
};

// hdlr. Needed: up to the handler type.
struct HdlrBox {
  uint32_t handler = 0;
  const uint8_t* name = nullptr;  // as it is stored (a NUL-ended string)
  size_t nameSize = 0;
};

// stsd's head; its entries are boxes that follow.
struct StsdBox {
  uint32_t entries = 0;
};

// The fields of a visual sample entry (avc1, hev1 ...) before its children.
struct VisualEntry {
  uint16_t dataReference = 1;
  uint16_t width = 0, height = 0;
  uint32_t horizontalDpi = 0x00480000, verticalDpi = 0x00480000;
  uint16_t frameCount = 1;
  uint8_t compressor[32] = {};  // a counted name
  uint16_t depth = 0x18;
  int16_t colorTable = -1;
};

// The fields of an audio sample entry (mp4a, alaw, sowt ...) before its
// children. QuickTime's sound descriptions 1 (in a QuickTime file) and 2
// carry more fields behind them; set quickTime before reading.
struct AudioEntry {
  uint16_t dataReference = 1;
  uint16_t version = 0, revision = 0;
  uint32_t vendor = 0;
  uint16_t channels = 2;
  uint16_t sampleSize = 16;
  uint16_t compressionId = 0, packetSize = 0;
  uint32_t rate = 0;  // 16.16
  bool quickTime = false;
  // Version 1.
  uint32_t samplesPerPacket = 0, bytesPerPacket = 0, bytesPerFrame = 0, bytesPerSample = 0;
  // Version 2.
  uint32_t structSize = 72;
  uint64_t rate64 = 0;  // the bits of a double
  uint32_t channels32 = 0, always7F = 0x7F000000, bitsPerChannel = 0, formatFlags = 0;
  uint32_t constBytesPerPacket = 0, framesPerPacket = 0;
};

// A parameter set where it lies (in moov when read, in the writer's store
// when written).
struct ParamRef {
  const uint8_t* data;
  uint16_t size;
};

// avcC. Needed: up to the length size; parameter sets after damage are
// left out, those before it kept.
struct AvcCBox {
  uint8_t version = 1;
  uint8_t profile = 0, compat = 0, level = 0;
  uint8_t lengthSizeMinusOne = 3;
  PodArray<ParamRef> sps, pps;
};

// hvcC. Needed: up to the length size; arrays as in avcC. Arrays of other
// NAL unit types are passed over when read.
struct HvcCBox {
  uint8_t version = 1;
  uint8_t profileByte = 0;  // profile space, tier, profile
  uint8_t compat[4] = {};
  uint8_t constraint[6] = {};
  uint8_t level = 0;
  uint16_t minSpatialSegmentation = 0;
  uint8_t parallelism = 0, chroma = 1, bitDepthLumaMinus8 = 0, bitDepthChromaMinus8 = 0;
  uint16_t avgFrameRate = 0;
  uint8_t constantFrameRate = 0, temporalLayers = 1, temporalIdNested = 0;
  uint8_t lengthSizeMinusOne = 3;
  PodArray<ParamRef> vps, sps, pps;
};

// esds: the ES descriptor with its decoder configuration. Needed: the
// configuration's fixed fields; the decoder-specific info is there when
// dsiSize is not 0.
struct EsdsBox {
  uint16_t esId = 0;
  uint8_t objectType = 0;
  uint8_t streamType = 0x15;  // audio, upstream 0, reserved 1
  uint32_t bufferSize = 0, maxBitrate = 0, avgBitrate = 0;
  const uint8_t* dsi = nullptr;
  size_t dsiSize = 0;
};

[[nodiscard]] bool ReadFtyp(ZrByteReader& body, FtypBox* box);
[[nodiscard]] bool ReadMvhd(ZrByteReader& body, MvhdBox* box);
[[nodiscard]] bool ReadTkhd(ZrByteReader& body, TkhdBox* box);
[[nodiscard]] bool ReadMdhd(ZrByteReader& body, MdhdBox* box);
[[nodiscard]] bool ReadHdlr(ZrByteReader& body, HdlrBox* box);
// The entries' boxes follow in body.
[[nodiscard]] bool ReadStsd(ZrByteReader& body, StsdBox* box);
// The children follow in body. ReadAudioEntry is false without the fields
// of version 0; *complete says whether the fields of a later version were
// all there too (without them the children cannot be found).
[[nodiscard]] bool ReadVisualEntry(ZrByteReader& body, VisualEntry* e);
[[nodiscard]] bool ReadAudioEntry(ZrByteReader& body, AudioEntry* e, bool* complete);
[[nodiscard]] bool ReadAvcC(ZrByteReader& body, AvcCBox* box);
[[nodiscard]] bool ReadHvcC(ZrByteReader& body, HvcCBox* box);
[[nodiscard]] bool ReadEsds(ZrByteReader& body, EsdsBox* box);

void WriteFtyp(ZrByteWriter& out, const FtypBox& box);
void WriteMvhd(ZrByteWriter& out, const MvhdBox& box);
void WriteTkhd(ZrByteWriter& out, const TkhdBox& box);
void WriteMdhd(ZrByteWriter& out, const MdhdBox& box);
void WriteHdlr(ZrByteWriter& out, const HdlrBox& box);
// The fields only: the caller has begun the box and writes its children.
void WriteStsdFields(ZrByteWriter& out, const StsdBox& box);
void WriteVisualEntryFields(ZrByteWriter& out, const VisualEntry& e);
void WriteAudioEntryFields(ZrByteWriter& out, const AudioEntry& e);
void WriteAvcC(ZrByteWriter& out, const AvcCBox& box);
void WriteHvcC(ZrByteWriter& out, const HvcCBox& box);
void WriteEsds(ZrByteWriter& out, const EsdsBox& box);

// The sample table boxes, to and from one SampleTable. Reading leaves the
// entries where they lie in body (which must outlive the table) and
// refuses a count the bytes cannot hold.
[[nodiscard]] bool ReadStts(ZrByteReader& body, SampleTable* t);
[[nodiscard]] bool ReadCtts(ZrByteReader& body, SampleTable* t);
[[nodiscard]] bool ReadStss(ZrByteReader& body, SampleTable* t);
[[nodiscard]] bool ReadStsz(ZrByteReader& body, SampleTable* t);
[[nodiscard]] bool ReadStsc(ZrByteReader& body, SampleTable* t);
// stco (co64 false) or co64.
[[nodiscard]] bool ReadChunkOffsets(ZrByteReader& body, bool co64, SampleTable* t);

void WriteStts(ZrByteWriter& out, const SampleTable& t);
// ctts and stss only where the table has them.
void WriteCtts(ZrByteWriter& out, const SampleTable& t);
void WriteStss(ZrByteWriter& out, const SampleTable& t);
void WriteStsz(ZrByteWriter& out, const SampleTable& t);
// stsc as the table holds it (see SampleTable::FinishStsc).
void WriteStsc(ZrByteWriter& out, const SampleTable& t);
// stco or co64, as wide as the table's offsets.
void WriteChunkOffsets(ZrByteWriter& out, const SampleTable& t);

}  // namespace zrmp4
