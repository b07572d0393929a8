// The boxes of fragmented files, each defined once: mvex's mehd and trex,
// and a fragment's moof with mfhd, traf, tfhd, tfdt and trun; and the edit
// list, which both halves use. Every box has
// one Transfer that both reads it (over the bounded reader) and writes it
// (over the growing byte writer), so that the two directions cannot
// disagree about a field, its width or the flag that makes it present.
//
// Read* take the payload of a box (what follows its 8- or 16-byte header)
// and answer false for a box too short for the fields its flags announce or
// a count the bytes cannot hold. Write* append the whole box, header
// included; a failure of the writer shows in its Ok().
#pragma once

#include <cstddef>
#include <cstdint>

#include "box_io.h"
#include "mp4_internal.h"
#include "zr_byte_reader.h"
#include "zr_byte_writer.h"

namespace zrmp4 {

// Sample flags (trex, tfhd, trun): bits of sample_depends_on and
// sample_is_non_sync_sample.
constexpr uint32_t kSampleDependsOnOthers = 0x01000000u;  // not a key frame
constexpr uint32_t kSampleDependsOnNothing = 0x02000000u; // a key frame
constexpr uint32_t kSampleNonSync = 0x00010000u;
inline bool SampleFlagsSync(uint32_t flags) { return (flags & kSampleNonSync) == 0; }

// tfhd flags: which optional fields follow the track id.
enum : uint32_t {
  kTfhdBaseDataOffset = 0x000001u,
  kTfhdDescriptionIndex = 0x000002u,
  kTfhdDefaultDuration = 0x000008u,
  kTfhdDefaultSize = 0x000010u,
  kTfhdDefaultFlags = 0x000020u,
  kTfhdDurationIsEmpty = 0x010000u,
  kTfhdDefaultBaseIsMoof = 0x020000u,
};

// trun flags: the optional fields of the box and of each sample.
enum : uint32_t {
  kTrunDataOffset = 0x000001u,
  kTrunFirstSampleFlags = 0x000004u,
  kTrunDuration = 0x000100u,
  kTrunSize = 0x000200u,
  kTrunFlags = 0x000400u,
  kTrunCompositionOffset = 0x000800u,
};

// mvex.mehd: the duration of the whole fragmented movie (movie ticks).
struct MehdBox {
  uint8_t version = 0;
  uint64_t fragmentDuration = 0;
};

// mvex.trex: per-track defaults of the fragments' samples.
struct TrexBox {
  uint32_t trackId = 0;
  uint32_t descriptionIndex = 1;
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

// moof.mfhd: the fragment's sequence number (from 1, increasing).
struct MfhdBox {
  uint32_t sequence = 0;
};

// traf.tfhd: the track of a track fragment and the defaults that override
// trex's; the optional fields are present when their flag is set.
struct TfhdBox {
  uint32_t flags = 0;
  uint32_t trackId = 0;
  uint64_t baseDataOffset = 0;
  uint32_t descriptionIndex = 0;
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t sampleFlags = 0;
};

// traf.tfdt: the decoding time of the fragment's first sample (track ticks);
// version 1 has 64 bits.
struct TfdtBox {
  uint8_t version = 1;
  uint64_t baseMediaDecodeTime = 0;
};

// One sample of a trun; a field absent from the box takes the defaults.
struct TrunSample {
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
  int32_t compositionOffset = 0;  // version 1: signed; version 0: read as unsigned 32 bits
};

// traf.trun: a run of samples stored one after another from the data offset.
struct TrunBox {
  uint8_t version = 0;
  uint32_t flags = 0;
  int32_t dataOffset = 0;
  uint32_t firstSampleFlags = 0;
  PodArray<TrunSample> samples;
};

// Bytes of one sample entry of a trun with these flags.
size_t TrunEntrySize(uint32_t flags);

[[nodiscard]] bool ReadMehd(ZrByteReader& body, MehdBox* box);
[[nodiscard]] bool ReadTrex(ZrByteReader& body, TrexBox* box);
[[nodiscard]] bool ReadMfhd(ZrByteReader& body, MfhdBox* box);
[[nodiscard]] bool ReadTfhd(ZrByteReader& body, TfhdBox* box);
[[nodiscard]] bool ReadTfdt(ZrByteReader& body, TfdtBox* box);
// The samples are appended to box->samples (cleared first); false too when
// there is no memory for them, or when the count exceeds maxCount (the
// caller's bound: a run whose samples have no fields of their own is
// bounded by its 32-bit count alone).
[[nodiscard]] bool ReadTrun(ZrByteReader& body, TrunBox* box, uint32_t maxCount = UINT32_MAX);

void WriteMehd(ZrByteWriter& out, const MehdBox& box);
void WriteTrex(ZrByteWriter& out, const TrexBox& box);
void WriteMfhd(ZrByteWriter& out, const MfhdBox& box);
void WriteTfhd(ZrByteWriter& out, const TfhdBox& box);
void WriteTfdt(ZrByteWriter& out, const TfdtBox& box);
// Answers where the data offset field lies in out (for a patch once the
// moof's size is known), or ZrByteReader::npos when the flags have none.
size_t WriteTrun(ZrByteWriter& out, const TrunBox& box);

// edts.elst: the edit list, which maps the track's media onto the movie's
// presentation. An entry with a media time of -1 is an empty edit (the
// track starts later by its duration, in movie ticks).
struct ElstEntry {
  uint64_t segmentDuration = 0;  // movie ticks
  int64_t mediaTime = 0;         // track ticks; -1: empty
  int16_t rateInteger = 1;
  int16_t rateFraction = 0;
};
struct ElstBox {
  uint8_t version = 0;
  PodArray<ElstEntry> entries;
};
// The entries are appended to box->entries (cleared first).
[[nodiscard]] bool ReadElst(ZrByteReader& body, ElstBox* box);
void WriteElst(ZrByteWriter& out, const ElstBox& box);

// Top-level boxes of fragmented and streamed files that carry no samples
// and are passed over: segment and fragment indexes (sidx, ssix, mfra and
// its tfra, mfro), segment types (styp), producer times (prft), events.
bool IsFragmentIndexBox(uint32_t type);

}  // namespace zrmp4
