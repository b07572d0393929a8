// Writing half of the MP4 layer: ftyp, free and a 64-bit mdat at creation,
// samples gathered per track into chunks of about one second and appended to
// mdat, moov built in memory at close and appended behind mdat.
//
// Sample tables grow only when a chunk has reached the file, so that what
// moov describes is always what the file holds; room in the tables is made
// when a sample is taken, so that a chunk that was written can always be
// entered.
#include <ctime>
#include <new>

#include "box_fragment.h"
#include "mp4_internal.h"
#include "zr_byte_reader.h"
#include "zr_byte_writer.h"
#include "zr_output_file.h"
#include "zr_sps.h"

namespace zrmp4 {
namespace {

constexpr size_t kFreeBoxSize = 136;
constexpr size_t kMdatHeaderSize = 16;
// A chunk is written when it holds a second of media, or earlier when it
// grows this large (durations of 0 would otherwise never end it).
constexpr size_t kMaxChunkBytes = 4u << 20;
constexpr size_t kMaxChunkSamples = 1024;
constexpr size_t kMaxSps264 = 31;  // 5 bits in the avcC
constexpr size_t kMaxParamSets = 255;

struct SttsEntry {
  uint32_t count;
  uint32_t delta;
};
struct CttsEntry {
  uint32_t count;
  uint32_t offset;
};
struct PendingSample {
  uint32_t size;
  uint32_t duration;
  uint32_t offset;
  bool sync;
};

// Parameter sets of one kind, in the order added, without duplicates.
struct ParamSets {
  PodArray<uint8_t> bytes;
  PodArray<uint32_t> ends;

  size_t Count() const { return ends.Size(); }
  const uint8_t* At(size_t i, uint16_t* len) const {
    uint32_t start = i ? ends[i - 1] : 0;
    *len = (uint16_t)(ends[i] - start);
    return bytes.Data() + start;
  }
  void Add(const uint8_t* p, uint16_t n, size_t max) {
    if (!p || !n) return;
    for (size_t i = 0; i < Count(); ++i) {
      uint16_t len;
      const uint8_t* s = At(i, &len);
      if (len == n && memcmp(s, p, n) == 0) return;
    }
    if (Count() >= max || !ends.Reserve(Count() + 1) || !bytes.Append(p, n)) return;
    ends.PushReserved((uint32_t)bytes.Size());
  }
};

enum class Entry { kAvc1, kHev1, kAlaw, kUlaw, kMp4a };

struct WTrack {
  MP4TrackId id = 0;
  Entry entry = Entry::kAvc1;
  uint32_t timeScale = 0;
  MP4Duration fixedDuration = MP4_INVALID_DURATION;
  uint16_t width = 0, height = 0;
  uint16_t channels = 2;
  // avcC and hvcC
  uint8_t profile = 0, compat = 0, level = 0, lengthSizeMinusOne = 3;
  ParamSets vps, sps, pps;
  // esds
  uint8_t objectType = 0;
  PodArray<uint8_t> dsi;
  uint32_t bufferSize = 0, maxBitrate = 0, avgBitrate = 0;

  // Tables of the samples that reached the file.
  uint32_t sampleCount = 0;
  uint64_t duration = 0;  // mdhd, track ticks
  PodArray<SttsEntry> stts;
  bool hasCtts = false;
  bool cttsSigned = false;
  PodArray<CttsEntry> ctts;
  bool hasStss = false;
  PodArray<uint32_t> stss;
  uint32_t fixedSize = 0;
  bool sizeTable = false;
  PodArray<uint32_t> sizes;
  PodArray<uint64_t> chunkOffsets;
  PodArray<uint32_t> chunkSamples;

  // Where presentation begins: emptyEdit movie ticks of nothing, then the
  // media from mediaStart (track ticks). Both 0: no edit list.
  uint64_t emptyEdit = 0;
  uint64_t mediaStart = 0;

  // The chunk being gathered.
  PodArray<uint8_t> chunk;
  PodArray<PendingSample> pending;
  uint64_t chunkDuration = 0;
  bool pendingOffset = false, pendingNonSync = false, pendingSizeDiffers = false;

  bool IsVideo() const { return entry == Entry::kAvc1 || entry == Entry::kHev1; }
  uint32_t SampleSize(uint32_t i) const { return sizeTable ? sizes[i] : fixedSize; }
  uint32_t EntryFourCC() const {
    switch (entry) {
      case Entry::kAvc1: return ZrFourCC("avc1");
      case Entry::kHev1: return ZrFourCC("hev1");
      case Entry::kAlaw: return ZrFourCC("alaw");
      case Entry::kUlaw: return ZrFourCC("ulaw");
      case Entry::kMp4a: return ZrFourCC("mp4a");
    }
    return 0;
  }
};

struct Writer {
  HandleHead head{kWriteHandle};
  ZrOutputFile out;
  uint32_t flags = 0;
  bool addIods = true;
  uint32_t timeScale = 1000;
  uint64_t createdAt = 0;
  int64_t recordedMs = -1;  // UTC ms of the recording's start; -1: no ©day tag
  int64_t mdatStart = -1;
  PodArray<WTrack*> tracks;
  bool failed = false;  // a write failed: no further samples are taken
  int ownError = 0;     // a failure of ours at close (no memory for moov)

  // Hybrid fragmented writing (MP4_CREATE_FRAGMENTED): the file is a
  // fragmented MP4 while it is written, finished into a plain one.
  bool fragmented = false;
  bool syncFragments = false;  // each fragment on the disk before the next
  int64_t placeholderAt = -1;  // the 16-byte free box that becomes the mdat header
  int64_t initMoovAt = -1;     // the initial moov; -1 until the first fragment
  size_t initMoovRoom = 0;     // its bytes and those of the free box padding it
  size_t initTracks = 0;       // tracks it describes
  uint32_t sequence = 0;       // of the last fragment

  ~Writer() {
    for (size_t i = 0; i < tracks.Size(); ++i) delete tracks[i];
  }
};

constexpr uint32_t FourCC(const char (&s)[5]) { return ZrFourCC(s); }

Writer* AsWriter(MP4FileHandle h) {
  return KindOf(h) == kWriteHandle ? static_cast<Writer*>(h) : nullptr;
}

WTrack* FindTrack(MP4FileHandle h, MP4TrackId id) {
  Writer* w = AsWriter(h);
  if (!w || id == 0 || id > w->tracks.Size()) return nullptr;
  return w->tracks[id - 1];
}

WTrack* NewTrack(MP4FileHandle h, Entry entry, uint32_t timeScale) {
  Writer* w = AsWriter(h);
  if (!w || timeScale == 0 || w->tracks.Size() >= 0xFFFF) return nullptr;
  WTrack* t = new (std::nothrow) WTrack;
  if (!t) return nullptr;
  if (!w->tracks.Push(t)) {
    delete t;
    return nullptr;
  }
  t->id = (MP4TrackId)w->tracks.Size();
  t->entry = entry;
  t->timeScale = timeScale;
  return t;
}

// ---- sample tables ----

void Commit(WTrack* t, const PendingSample& s) {
  uint32_t id = t->sampleCount + 1;
  if (!t->stts.Empty() && t->stts.Back().delta == s.duration)
    t->stts.Back().count++;
  else
    t->stts.PushReserved({1, s.duration});
  if (!t->hasCtts && s.offset != 0) {
    t->hasCtts = true;
    if (t->sampleCount) t->ctts.PushReserved({t->sampleCount, 0});
  }
  if (t->hasCtts) {
    if (!t->ctts.Empty() && t->ctts.Back().offset == s.offset)
      t->ctts.Back().count++;
    else
      t->ctts.PushReserved({1, s.offset});
  }
  if (!t->hasStss && !s.sync) {
    // Every sample before was a sync sample.
    t->hasStss = true;
    for (uint32_t i = 1; i <= t->sampleCount; ++i) t->stss.PushReserved(i);
  }
  if (t->hasStss && s.sync) t->stss.PushReserved(id);
  if (!t->sizeTable) {
    if (t->sampleCount == 0) {
      t->fixedSize = s.size;
    } else if (s.size != t->fixedSize) {
      t->sizeTable = true;
      for (uint32_t i = 0; i < t->sampleCount; ++i) t->sizes.PushReserved(t->fixedSize);
    }
  }
  if (t->sizeTable) t->sizes.PushReserved(s.size);
  t->sampleCount = id;
  t->duration += s.duration;
}

// Forgets the last n samples (a chunk given up to make room for moov).
void DropLastSamples(WTrack* t, uint32_t n) {
  if (n > t->sampleCount) n = t->sampleCount;
  uint32_t keep = t->sampleCount - n;
  for (uint32_t left = n; left && !t->stts.Empty();) {
    SttsEntry& e = t->stts.Back();
    uint32_t k = e.count < left ? e.count : left;
    e.count -= k;
    left -= k;
    t->duration -= (uint64_t)k * e.delta;
    if (!e.count) t->stts.Shrink(t->stts.Size() - 1);
  }
  if (t->hasCtts) {
    for (uint32_t left = n; left && !t->ctts.Empty();) {
      CttsEntry& e = t->ctts.Back();
      uint32_t k = e.count < left ? e.count : left;
      e.count -= k;
      left -= k;
      if (!e.count) t->ctts.Shrink(t->ctts.Size() - 1);
    }
  }
  if (t->hasStss)
    while (!t->stss.Empty() && t->stss.Back() > keep) t->stss.Shrink(t->stss.Size() - 1);
  if (t->sizeTable) t->sizes.Shrink(keep);
  t->sampleCount = keep;
}

void ResetChunk(WTrack* t) {
  t->chunk.Clear();
  t->pending.Clear();
  t->chunkDuration = 0;
  t->pendingOffset = t->pendingNonSync = t->pendingSizeDiffers = false;
}

// Appends the gathered chunk to mdat and enters its samples. On a failed
// write the chunk's samples are given up and no further samples are taken.
bool FlushChunk(Writer* w, WTrack* t) {
  if (t->pending.Empty()) return true;
  int64_t at = w->out.End();
  int rc = w->out.Append(t->chunk.Data(), t->chunk.Size());
  if (rc == ZR_IO_OK) {
    t->chunkOffsets.PushReserved((uint64_t)at);
    t->chunkSamples.PushReserved((uint32_t)t->pending.Size());
    for (size_t i = 0; i < t->pending.Size(); ++i) Commit(t, t->pending[i]);
  } else {
    w->failed = true;
  }
  ResetChunk(t);
  return rc == ZR_IO_OK;
}

// ---- moov ----

class Boxes {
public:
  explicit Boxes(ZrByteWriter& b) : m_b(b) {}
  void Begin(uint32_t fourcc) {
    if (m_depth < kMaxDepth) m_starts[m_depth] = m_b.Size();
    ++m_depth;
    m_b.PutU32BE(0);
    m_b.PutFourCC(fourcc);
  }
  void Full(uint32_t fourcc, uint8_t version, uint32_t flags) {
    Begin(fourcc);
    m_b.PutU8(version);
    m_b.PutU24BE(flags);
  }
  void End() {
    --m_depth;
    if (m_depth < kMaxDepth) {
      size_t at = m_starts[m_depth];
      (void)m_b.PatchU32BE(at, (uint32_t)(m_b.Size() - at));
    }
  }
  // An MPEG-4 descriptor, its length always in the 4-byte form.
  void BeginDescriptor(uint8_t tag) {
    m_b.PutU8(tag);
    if (m_depth < kMaxDepth) m_starts[m_depth] = m_b.Size();
    ++m_depth;
    m_b.PutU32BE(0);
  }
  void EndDescriptor() {
    --m_depth;
    if (m_depth < kMaxDepth) {
      size_t at = m_starts[m_depth];
      uint32_t len = (uint32_t)(m_b.Size() - at - 4);
      uint32_t v = (0x80u | ((len >> 21) & 0x7F)) << 24 | (0x80u | ((len >> 14) & 0x7F)) << 16 |
                   (0x80u | ((len >> 7) & 0x7F)) << 8 | (len & 0x7F);
      (void)m_b.PatchU32BE(at, v);
    }
  }
  ZrByteWriter& b() { return m_b; }

private:
  static constexpr int kMaxDepth = 16;
  ZrByteWriter& m_b;
  size_t m_starts[kMaxDepth] = {};
  int m_depth = 0;
};

// n table entries of `words` 32-bit big-endian values each, filled in place
// by fill(p, i) (a table of a million samples costs one growth, not one per
// value).
template <class F>
void PutTable(ZrByteWriter& b, size_t n, size_t words, F fill) {
  const size_t at = b.Size();
  b.PutZeros(n * words * 4);
  if (!b.Ok()) return;
  uint8_t* p = b.MutableData() + at;
  for (size_t i = 0; i < n; ++i, p += words * 4) fill(p, i);
}

void PutMatrix(ZrByteWriter& b) {
  static const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) b.PutU32BE(v);
}

void PutTimes(ZrByteWriter& b, bool v1, uint64_t created) {
  if (v1) {
    b.PutU64BE(created);
    b.PutU64BE(created);
  } else {
    b.PutU32BE((uint32_t)created);
    b.PutU32BE((uint32_t)created);
  }
}

void PutDuration(ZrByteWriter& b, bool v1, uint64_t d) {
  if (v1)
    b.PutU64BE(d);
  else
    b.PutU32BE((uint32_t)d);
}

uint64_t MovieDuration(const Writer* w, const WTrack* t) {
  return MulDiv(t->duration, w->timeScale, t->timeScale);
}

bool HasEdit(const WTrack* t) { return t->emptyEdit != 0 || t->mediaStart != 0; }

// The media the edit list shows, in movie ticks.
uint64_t ShownDuration(const Writer* w, const WTrack* t) {
  uint64_t media = t->duration > t->mediaStart ? t->duration - t->mediaStart : 0;
  return MulDiv(media, w->timeScale, t->timeScale);
}

// The track's length on the movie's time line: its edits, or its media.
uint64_t PresentedDuration(const Writer* w, const WTrack* t) {
  return HasEdit(t) ? t->emptyEdit + ShownDuration(w, t) : MovieDuration(w, t);
}

void PutEdits(Boxes& x, const Writer* w, const WTrack* t, bool v1) {
  ZrByteWriter& b = x.b();
  x.Begin(FourCC("edts"));
  x.Full(FourCC("elst"), v1 ? 1 : 0, 0);
  b.PutU32BE(t->emptyEdit ? 2 : 1);
  auto entry = [&](uint64_t duration, int64_t mediaTime) {
    if (v1) {
      b.PutU64BE(duration);
      b.PutU64BE((uint64_t)mediaTime);
    } else {
      b.PutU32BE((uint32_t)duration);
      b.PutU32BE((uint32_t)(int32_t)mediaTime);
    }
    b.PutU32BE(0x00010000);  // rate 1.0
  };
  if (t->emptyEdit) entry(t->emptyEdit, -1);
  entry(ShownDuration(w, t), (int64_t)t->mediaStart);
  x.End();
  x.End();
}

// hvcC general fields from the first SPS: the profile_tier_level bytes sit
// at fixed places once the emulation prevention bytes are taken out.
struct HevcGeneral {
  uint8_t profileByte = 0;  // profile space, tier, profile
  uint8_t compat[4] = {};
  uint8_t constraint[6] = {};
  uint8_t level = 0;
  uint8_t temporalLayers = 1;
  uint8_t temporalIdNested = 0;
  uint8_t chroma = 1;
  uint8_t bitDepthLuma = 8, bitDepthChroma = 8;
};

HevcGeneral ReadHevcGeneral(const WTrack* t) {
  HevcGeneral g;
  if (t->sps.Count() == 0) return g;
  uint16_t len;
  const uint8_t* sps = t->sps.At(0, &len);
  uint8_t rbsp[15];
  size_t n = 0;
  int zeros = 0;
  for (size_t i = 0; i < len && n < sizeof rbsp; ++i) {
    uint8_t b = sps[i];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    rbsp[n++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (n < sizeof rbsp) return g;
  g.temporalLayers = (uint8_t)(((rbsp[2] >> 1) & 7) + 1);
  g.temporalIdNested = rbsp[2] & 1;
  g.profileByte = rbsp[3];
  memcpy(g.compat, rbsp + 4, 4);
  memcpy(g.constraint, rbsp + 8, 6);
  g.level = rbsp[14];
  ZrSpsInfo info;
  memset(&info, 0, sizeof info);
  int width = 0, height = 0;
  if (H265DecodeSPS(sps, len, &width, &height, &info)) {
    if (info.chromaFormat >= 0 && info.chromaFormat <= 3) g.chroma = (uint8_t)info.chromaFormat;
    if (info.bitDepthLuma >= 8 && info.bitDepthLuma <= 15) g.bitDepthLuma = (uint8_t)info.bitDepthLuma;
    if (info.bitDepthChroma >= 8 && info.bitDepthChroma <= 15)
      g.bitDepthChroma = (uint8_t)info.bitDepthChroma;
  }
  return g;
}

void PutParamSets(ZrByteWriter& b, const ParamSets& s) {
  for (size_t i = 0; i < s.Count(); ++i) {
    uint16_t len;
    const uint8_t* p = s.At(i, &len);
    b.PutU16BE(len);
    b.PutBytes(p, len);
  }
}

void PutVisualEntry(Boxes& x, const WTrack* t) {
  ZrByteWriter& b = x.b();
  x.Begin(t->EntryFourCC());
  b.PutZeros(6);
  b.PutU16BE(1);  // data reference index
  b.PutZeros(16);
  b.PutU16BE(t->width);
  b.PutU16BE(t->height);
  b.PutU32BE(0x00480000);  // 72 dpi
  b.PutU32BE(0x00480000);
  b.PutU32BE(0);
  b.PutU16BE(1);  // frame count
  const char* name = t->entry == Entry::kAvc1 ? "JVT/AVC Coding" : "HEVC Coding";
  uint8_t compressor[32] = {};
  size_t n = strlen(name);
  compressor[0] = (uint8_t)n;
  memcpy(compressor + 1, name, n);
  b.PutBytes(compressor, sizeof compressor);
  b.PutU16BE(0x18);
  b.PutU16BE(0xFFFF);
  if (t->entry == Entry::kAvc1) {
    x.Begin(FourCC("avcC"));
    b.PutU8(1);
    b.PutU8(t->profile);
    b.PutU8(t->compat);
    b.PutU8(t->level);
    b.PutU8(0xFC | t->lengthSizeMinusOne);
    b.PutU8((uint8_t)(0xE0 | t->sps.Count()));
    PutParamSets(b, t->sps);
    b.PutU8((uint8_t)t->pps.Count());
    PutParamSets(b, t->pps);
    x.End();
  } else {
    HevcGeneral g = ReadHevcGeneral(t);
    x.Begin(FourCC("hvcC"));
    b.PutU8(1);
    b.PutU8(g.profileByte);
    b.PutBytes(g.compat, 4);
    b.PutBytes(g.constraint, 6);
    b.PutU8(g.level);
    b.PutU16BE(0xF000);  // min_spatial_segmentation_idc 0
    b.PutU8(0xFC);       // parallelismType 0
    b.PutU8(0xFC | g.chroma);
    b.PutU8((uint8_t)(0xF8 | (g.bitDepthLuma - 8)));
    b.PutU8((uint8_t)(0xF8 | (g.bitDepthChroma - 8)));
    b.PutU16BE(0);  // avgFrameRate
    b.PutU8((uint8_t)((g.temporalLayers << 3) | (g.temporalIdNested << 2) | t->lengthSizeMinusOne));
    const ParamSets* sets[3] = {&t->vps, &t->sps, &t->pps};
    static const uint8_t types[3] = {32, 33, 34};
    uint8_t arrays = 0;
    for (const ParamSets* s : sets) arrays += s->Count() ? 1 : 0;
    b.PutU8(arrays);
    for (int i = 0; i < 3; ++i) {
      if (!sets[i]->Count()) continue;
      // array_completeness 0: "hev1" keeps parameter sets in band as well.
      b.PutU8(types[i]);
      b.PutU16BE((uint16_t)sets[i]->Count());
      PutParamSets(b, *sets[i]);
    }
    x.End();
  }
  x.End();
}

void PutAudioEntry(Boxes& x, const WTrack* t) {
  ZrByteWriter& b = x.b();
  x.Begin(t->EntryFourCC());
  b.PutZeros(6);
  b.PutU16BE(1);  // data reference index
  b.PutU16BE(0);  // version
  b.PutU16BE(0);  // revision
  b.PutU32BE(0);  // vendor
  b.PutU16BE(t->channels);
  b.PutU16BE(16);
  b.PutU16BE(0);
  b.PutU16BE(0);
  b.PutU32BE(t->timeScale << 16);
  if (t->entry == Entry::kMp4a) {
    x.Full(FourCC("esds"), 0, 0);
    x.BeginDescriptor(3);  // ES_Descriptor
    b.PutU16BE(0);         // ES_ID
    b.PutU8(0);
    x.BeginDescriptor(4);  // DecoderConfigDescriptor
    b.PutU8(t->objectType);
    b.PutU8(0x15);  // audio stream
    b.PutU24BE(t->bufferSize);
    b.PutU32BE(t->maxBitrate);
    b.PutU32BE(t->avgBitrate);
    if (!t->dsi.Empty()) {
      x.BeginDescriptor(5);
      b.PutBytes(t->dsi.Data(), t->dsi.Size());
      x.EndDescriptor();
    }
    x.EndDescriptor();
    x.BeginDescriptor(6);  // SLConfigDescriptor
    b.PutU8(2);
    x.EndDescriptor();
    x.EndDescriptor();
    x.End();
  }
  x.End();
}

// Bit rates of an mp4a track from what it holds.
void ComputeBitrates(WTrack* t) {
  uint64_t bytes = 0;
  uint32_t largest = 0;
  for (uint32_t i = 0; i < t->sampleCount; ++i) {
    uint32_t s = t->SampleSize(i);
    bytes += s;
    if (s > largest) largest = s;
  }
  t->bufferSize = largest > 0xFFFFFF ? 0xFFFFFF : largest;
  uint64_t avg = 0;
  if (t->duration) {
    unsigned __int128 bits = (unsigned __int128)bytes * 8 * t->timeScale;
    avg = (uint64_t)((bits + t->duration - 1) / t->duration);
  }
  t->avgBitrate = avg > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)avg;
  // The busiest window of one second, starting at each sample.
  struct Cursor {
    const WTrack* t;
    size_t entry = 0;
    uint32_t within = 0;
    uint64_t time = 0;
    void Next() {
      time += t->stts[entry].delta;
      if (++within == t->stts[entry].count) {
        ++entry;
        within = 0;
      }
    }
  };
  Cursor head{t}, tail{t};
  uint64_t window = 0, busiest = 0;
  uint32_t j = 0;
  for (uint32_t i = 0; i < t->sampleCount; ++i) {
    while (j < t->sampleCount && tail.time < head.time + t->timeScale) {
      window += t->SampleSize(j++);
      tail.Next();
    }
    if (window > busiest) busiest = window;
    window -= t->SampleSize(i);
    head.Next();
  }
  busiest *= 8;
  t->maxBitrate = busiest > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)busiest;
}

// initial: the track as the moov of a fragmented file shows it: its sample
// entry, no samples (they are in the fragments) and no duration.
void PutTrack(Boxes& x, const Writer* w, const WTrack* t, bool v1, bool co64, bool initial) {
  ZrByteWriter& b = x.b();
  bool video = t->IsVideo();
  const uint32_t samples = initial ? 0 : t->sampleCount;
  x.Begin(FourCC("trak"));

  x.Full(FourCC("tkhd"), v1 ? 1 : 0, 1);
  PutTimes(b, v1, w->createdAt);
  b.PutU32BE(t->id);
  b.PutU32BE(0);
  PutDuration(b, v1, initial ? 0 : PresentedDuration(w, t));
  b.PutZeros(8);
  b.PutU16BE(0);  // layer
  b.PutU16BE(0);  // alternate group
  b.PutU16BE(video ? 0 : 0x0100);
  b.PutU16BE(0);
  PutMatrix(b);
  b.PutU32BE(video ? (uint32_t)t->width << 16 : 0);
  b.PutU32BE(video ? (uint32_t)t->height << 16 : 0);
  x.End();

  if (HasEdit(t) && !initial) PutEdits(x, w, t, v1);

  x.Begin(FourCC("mdia"));
  x.Full(FourCC("mdhd"), v1 ? 1 : 0, 0);
  PutTimes(b, v1, w->createdAt);
  b.PutU32BE(t->timeScale);
  PutDuration(b, v1, initial ? 0 : t->duration);
  b.PutU16BE(0x55C4);  // "und"
  b.PutU16BE(0);
  x.End();

  x.Full(FourCC("hdlr"), 0, 0);
  b.PutU32BE(0);
  b.PutFourCC(video ? FourCC("vide") : FourCC("soun"));
  b.PutZeros(12);
  b.PutU8(0);  // empty name
  x.End();

  x.Begin(FourCC("minf"));
  if (video) {
    x.Full(FourCC("vmhd"), 0, 1);
    b.PutZeros(8);
  } else {
    x.Full(FourCC("smhd"), 0, 0);
    b.PutZeros(4);
  }
  x.End();
  x.Begin(FourCC("dinf"));
  x.Full(FourCC("dref"), 0, 0);
  b.PutU32BE(1);
  x.Full(FourCC("url "), 0, 1);
  x.End();
  x.End();
  x.End();

  x.Begin(FourCC("stbl"));
  x.Full(FourCC("stsd"), 0, 0);
  b.PutU32BE(1);
  if (video)
    PutVisualEntry(x, t);
  else
    PutAudioEntry(x, t);
  x.End();

  const size_t sttsCount = initial ? 0 : t->stts.Size();
  x.Full(FourCC("stts"), 0, 0);
  b.PutU32BE((uint32_t)sttsCount);
  PutTable(b, sttsCount, 2, [&](uint8_t* p, size_t i) {
    ZrStoreU32BE(p, t->stts[i].count);
    ZrStoreU32BE(p + 4, t->stts[i].delta);
  });
  x.End();

  if (t->hasCtts && !initial) {
    x.Full(FourCC("ctts"), t->cttsSigned ? 1 : 0, 0);
    b.PutU32BE((uint32_t)t->ctts.Size());
    PutTable(b, t->ctts.Size(), 2, [&](uint8_t* p, size_t i) {
      ZrStoreU32BE(p, t->ctts[i].count);
      ZrStoreU32BE(p + 4, t->ctts[i].offset);
    });
    x.End();
  }

  if (t->hasStss && !initial) {
    x.Full(FourCC("stss"), 0, 0);
    b.PutU32BE((uint32_t)t->stss.Size());
    PutTable(b, t->stss.Size(), 1, [&](uint8_t* p, size_t i) { ZrStoreU32BE(p, t->stss[i]); });
    x.End();
  }

  x.Full(FourCC("stsz"), 0, 0);
  if (!t->sizeTable) {
    b.PutU32BE(samples ? t->fixedSize : 0);
    b.PutU32BE(samples);
  } else {
    b.PutU32BE(0);
    b.PutU32BE(samples);
    PutTable(b, samples, 1, [&](uint8_t* p, size_t i) { ZrStoreU32BE(p, t->sizes[i]); });
  }
  x.End();

  // One stsc entry each time the samples-per-chunk count changes.
  x.Full(FourCC("stsc"), 0, 0);
  size_t countAt = b.Size();
  b.PutU32BE(0);
  uint32_t entries = 0;
  const size_t chunks = initial ? 0 : t->chunkSamples.Size();
  for (size_t c = 0; c < chunks; ++c) {
    if (c && t->chunkSamples[c] == t->chunkSamples[c - 1]) continue;
    b.PutU32BE((uint32_t)c + 1);
    b.PutU32BE(t->chunkSamples[c]);
    b.PutU32BE(1);
    ++entries;
  }
  (void)b.PatchU32BE(countAt, entries);
  x.End();

  x.Full(co64 ? FourCC("co64") : FourCC("stco"), 0, 0);
  b.PutU32BE((uint32_t)chunks);
  PutTable(b, chunks, co64 ? 2 : 1, [&](uint8_t* p, size_t c) {
    const uint64_t v = t->chunkOffsets[c];
    if (co64) {
      ZrStoreU32BE(p, (uint32_t)(v >> 32));
      ZrStoreU32BE(p + 4, (uint32_t)v);
    } else {
      ZrStoreU32BE(p, (uint32_t)v);
    }
  });
  x.End();

  x.End();  // stbl
  x.End();  // minf
  x.End();  // mdia
  x.End();  // trak
}

// udta with a ©day tag in QuickTime's text form: the recording's start
// with its milliseconds, UTC.
void PutRecordedDay(Boxes& x, int64_t ms) {
  const time_t secs = (time_t)(ms / 1000);
  struct tm t;
#if defined(_WIN32)
  if (gmtime_s(&t, &secs) != 0) return;
#else
  if (!gmtime_r(&secs, &t)) return;
#endif
  char text[96];
  const int n = snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                         t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, (int)(ms % 1000));
  if (n <= 0 || (size_t)n >= sizeof text) return;
  ZrByteWriter& b = x.b();
  x.Begin(FourCC("udta"));
  x.Begin(0xA9646179u);  // ©day
  b.PutU16BE((uint16_t)n);
  b.PutU16BE(0x55C4);  // "und"
  b.PutBytes(text, (size_t)n);
  x.End();
  x.End();
}

// moov followed by the closing free box; initial: the moov of the
// fragmented file (no samples, mvex), without the free box.
bool BuildMoov(Writer* w, ZrByteWriter& b, bool computeBitrates, bool initial = false) {
  uint64_t movieDuration = 0;
  bool needV1 = (w->flags & MP4_CREATE_64BIT_TIME) || w->createdAt > 0xFFFFFFFFu;
  bool co64 = (w->flags & MP4_CREATE_64BIT_DATA) != 0;
  size_t estimate = 1024;
  for (size_t i = 0; i < w->tracks.Size(); ++i) {
    WTrack* t = w->tracks[i];
    if (computeBitrates && t->entry == Entry::kMp4a) ComputeBitrates(t);
    uint64_t d = PresentedDuration(w, t);
    if (d > movieDuration) movieDuration = d;
    if (t->duration > 0xFFFFFFFFu || d > 0xFFFFFFFFu || t->mediaStart > 0x7FFFFFFFu)
      needV1 = true;
    if (!t->chunkOffsets.Empty() && t->chunkOffsets.Back() > 0xFFFFFFFFu) co64 = true;
    estimate += 1024 + t->stts.Size() * 8 + t->ctts.Size() * 8 + t->stss.Size() * 4 +
                t->sizes.Size() * 4 + t->chunkSamples.Size() * 20 + t->sps.bytes.Size() +
                t->pps.bytes.Size() + t->vps.bytes.Size();
  }
  b.Reserve(estimate);
  Boxes x(b);
  x.Begin(FourCC("moov"));
  x.Full(FourCC("mvhd"), needV1 ? 1 : 0, 0);
  PutTimes(b, needV1, w->createdAt);
  b.PutU32BE(w->timeScale);
  PutDuration(b, needV1, initial ? 0 : movieDuration);
  b.PutU32BE(0x00010000);  // rate
  b.PutU16BE(0x0100);      // volume
  b.PutZeros(10);
  PutMatrix(b);
  b.PutZeros(24);
  b.PutU32BE((uint32_t)w->tracks.Size() + 1);  // next track id
  x.End();
  if (w->addIods) {
    x.Full(FourCC("iods"), 0, 0);
    static const uint8_t iod[] = {0x10, 0x80, 0x80, 0x80, 0x07, 0x00, 0x4F,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    b.PutBytes(iod, sizeof iod);
    x.End();
  }
  for (size_t i = 0; i < w->tracks.Size(); ++i)
    PutTrack(x, w, w->tracks[i], needV1, co64, initial);
  if (w->recordedMs >= 0) PutRecordedDay(x, w->recordedMs);
  if (initial) {
    BoxNest mvex(b);
    mvex.Begin(FourCC("mvex"));
    for (size_t i = 0; i < w->tracks.Size(); ++i) {
      TrexBox trex;
      trex.trackId = w->tracks[i]->id;
      WriteTrex(b, trex);
    }
    mvex.End();
    x.End();
    return b.Ok();
  }
  x.End();
  x.Begin(FourCC("free"));
  b.PutZeros(kFreeBoxSize - 8);
  x.End();
  return b.Ok();
}

// Gives up the last chunk of the file (the latest chunk of some track).
// Answers the offset where it began, or -1 when there is none.
int64_t DropLastChunk(Writer* w) {
  WTrack* last = nullptr;
  for (size_t i = 0; i < w->tracks.Size(); ++i) {
    WTrack* t = w->tracks[i];
    if (t->chunkOffsets.Empty()) continue;
    if (!last || t->chunkOffsets.Back() > last->chunkOffsets.Back()) last = t;
  }
  if (!last) return -1;
  int64_t at = (int64_t)last->chunkOffsets.Back();
  DropLastSamples(last, last->chunkSamples.Back());
  last->chunkOffsets.Shrink(last->chunkOffsets.Size() - 1);
  last->chunkSamples.Shrink(last->chunkSamples.Size() - 1);
  return at;
}

// Finishes the file: mdat size, moov and the closing free box. On a full
// disk the last chunks are given up, and the file cut back to make room
// for a moov that describes what remains.
void Finish(Writer* w, bool computeBitrates) {
  ZrOutputFile& out = w->out;
  for (int round = 0; round < 64; ++round) {
    ZrByteWriter moov;
    if (!BuildMoov(w, moov, computeBitrates)) {
      w->ownError = ZR_IO_WRITE_FAILED;
      return;
    }
    int64_t end = out.End();
    if (w->mdatStart >= 0) {
      if (end <= w->mdatStart + (int64_t)kMdatHeaderSize) {
        // No sample reached the file: the mdat goes.
        if (out.Truncate(w->mdatStart) != ZR_IO_OK) return;
        w->mdatStart = -1;
      } else if (out.PatchU64BE(w->mdatStart + 8, (uint64_t)(end - w->mdatStart)) != ZR_IO_OK) {
        return;
      }
    }
    int rc = out.Append(moov.Data(), moov.Size());
    if (rc == ZR_IO_DISK_FULL)  // without the closing free box
      rc = out.Append(moov.Data(), moov.Size() - kFreeBoxSize);
    if (rc != ZR_IO_DISK_FULL) return;
    // Make room: give up chunks from the end until their bytes would hold moov.
    int64_t cut = -1;
    int64_t need = (int64_t)moov.Size();
    int64_t fileEnd = out.End();
    while (cut < 0 || fileEnd - cut < need) {
      int64_t at = DropLastChunk(w);
      if (at < 0) break;
      cut = at;
    }
    if (cut < 0) return;  // nothing left to give up
    if (out.Truncate(cut) != ZR_IO_OK) return;
  }
}

// ---- fragments ----

// Room left after the initial moov for a track that comes after the first
// fragment (audio that begins late) and for parameter sets.
constexpr size_t kInitialMoovSlack = 2048;

void PutFreeBox(ZrByteWriter& b, size_t size) {
  b.PutU32BE((uint32_t)size);
  b.PutFourCC(FourCC("free"));
  b.PutZeros(size - 8);
}

// Writes the initial moov before the first fragment, or writes it again in
// its room when tracks were added since (where it still fits).
int WriteInitialMoov(Writer* w) {
  if (w->initMoovAt >= 0 && w->initTracks == w->tracks.Size()) return ZR_IO_OK;
  ZrByteWriter m;
  if (!BuildMoov(w, m, false, true)) return ZR_IO_WRITE_FAILED;
  if (w->initMoovAt < 0) {
    const size_t room = m.Size() + kInitialMoovSlack;
    PutFreeBox(m, kInitialMoovSlack);
    if (!m.Ok()) return ZR_IO_WRITE_FAILED;
    const int64_t at = w->out.End();
    int rc = w->out.Append(m.Data(), m.Size());
    if (rc != ZR_IO_OK) return rc;
    w->initMoovAt = at;
    w->initMoovRoom = room;
  } else {
    const size_t left = m.Size() <= w->initMoovRoom ? w->initMoovRoom - m.Size() : 0;
    // Too large for its room: the new track is in the finished file only.
    if (m.Size() > w->initMoovRoom || (left != 0 && left < 8)) {
      w->initTracks = w->tracks.Size();
      return ZR_IO_OK;
    }
    if (left) PutFreeBox(m, left);
    if (!m.Ok()) return ZR_IO_WRITE_FAILED;
    int rc = w->out.WriteAt(w->initMoovAt, m.Data(), m.Size());
    if (rc != ZR_IO_OK) return rc;
  }
  w->initTracks = w->tracks.Size();
  return ZR_IO_OK;
}

uint32_t SampleFlags(const WTrack* t, const PendingSample& s) {
  if (!t->IsVideo() || s.sync) return kSampleDependsOnNothing;
  return kSampleDependsOnOthers | kSampleNonSync;
}

// The track fragment of t's gathered samples: tfhd with the defaults they
// share, tfdt, and a trun with what differs. Answers where the trun's data
// offset lies in b.
size_t PutTrackFragment(ZrByteWriter& b, const WTrack* t) {
  const PodArray<PendingSample>& p = t->pending;
  const size_t n = p.Size();
  bool sameDuration = true, sameSize = true, sameFlags = true, restSame = true, offsets = false,
       negative = false;
  const uint32_t firstFlags = SampleFlags(t, p[0]);
  const uint32_t restFlags = n > 1 ? SampleFlags(t, p[1]) : firstFlags;
  for (size_t i = 0; i < n; ++i) {
    sameDuration &= p[i].duration == p[0].duration;
    sameSize &= p[i].size == p[0].size;
    const uint32_t f = SampleFlags(t, p[i]);
    sameFlags &= f == firstFlags;
    if (i > 0) restSame &= f == restFlags;
    offsets |= p[i].offset != 0;
    negative |= (int32_t)p[i].offset < 0;
  }
  BoxNest traf(b);
  traf.Begin(FourCC("traf"));
  TfhdBox h;
  h.flags = kTfhdDefaultBaseIsMoof;
  h.trackId = t->id;
  if (sameDuration) {
    h.flags |= kTfhdDefaultDuration;
    h.duration = p[0].duration;
  }
  if (sameSize) {
    h.flags |= kTfhdDefaultSize;
    h.size = p[0].size;
  }
  TrunBox r;
  r.flags = kTrunDataOffset;
  if (sameFlags || restSame) {
    h.flags |= kTfhdDefaultFlags;
    h.sampleFlags = restFlags;
    if (!sameFlags) {
      r.flags |= kTrunFirstSampleFlags;
      r.firstSampleFlags = firstFlags;
    }
  } else {
    r.flags |= kTrunFlags;
  }
  if (!sameDuration) r.flags |= kTrunDuration;
  if (!sameSize) r.flags |= kTrunSize;
  if (offsets) r.flags |= kTrunCompositionOffset;
  r.version = negative ? 1 : 0;
  WriteTfhd(b, h);
  TfdtBox d;
  d.baseMediaDecodeTime = t->duration;  // of the samples before
  WriteTfdt(b, d);
  if (!r.samples.Reserve(n)) {
    b.PutU32BE(0);  // fails the writer: no room for this fragment's table
    return ZrByteReader::npos;
  }
  for (size_t i = 0; i < n; ++i) {
    TrunSample s;
    s.duration = p[i].duration;
    s.size = p[i].size;
    s.flags = SampleFlags(t, p[i]);
    s.compositionOffset = (int32_t)p[i].offset;
    r.samples.PushReserved(s);
  }
  size_t at = WriteTrun(b, r);
  traf.End();
  return at;
}

// Writes the samples gathered in every track as one fragment (moof and
// mdat) in one append and enters them in the tables. On a failed write the
// fragment's samples are given up and no further samples are taken.
bool CutFragment(Writer* w) {
  size_t with = 0;
  for (size_t i = 0; i < w->tracks.Size(); ++i) with += w->tracks[i]->pending.Empty() ? 0 : 1;
  if (with == 0) return true;
  auto drop = [&]() {
    w->failed = true;
    for (size_t i = 0; i < w->tracks.Size(); ++i) ResetChunk(w->tracks[i]);
    return false;
  };
  if (w->failed) return drop();
  if (WriteInitialMoov(w) != ZR_IO_OK) return drop();
  PodArray<size_t> offsetAt;
  PodArray<const void*> parts;
  PodArray<size_t> sizes;
  if (!offsetAt.Reserve(with) || !parts.Reserve(with + 1) || !sizes.Reserve(with + 1)) {
    w->ownError = ZR_IO_WRITE_FAILED;
    return drop();
  }
  ZrByteWriter m;
  BoxNest moof(m);
  moof.Begin(FourCC("moof"));
  MfhdBox mfhd;
  mfhd.sequence = w->sequence + 1;
  WriteMfhd(m, mfhd);
  uint64_t data = 0;
  for (size_t i = 0; i < w->tracks.Size(); ++i) {
    WTrack* t = w->tracks[i];
    if (t->pending.Empty()) continue;
    offsetAt.PushReserved(PutTrackFragment(m, t));
    data += t->chunk.Size();
  }
  moof.End();
  const size_t moofSize = m.Size();
  m.PutU32BE((uint32_t)(8 + data));
  m.PutFourCC(FourCC("mdat"));
  uint64_t before = 0;
  size_t k = 0;
  for (size_t i = 0; i < w->tracks.Size(); ++i) {
    WTrack* t = w->tracks[i];
    if (t->pending.Empty()) continue;
    if (offsetAt[k] == ZrByteReader::npos ||
        !m.PatchU32BE(offsetAt[k], (uint32_t)(moofSize + 8 + before)))
      m.PutU32BE(0);  // a failed box: the writer is no longer Ok
    before += t->chunk.Size();
    ++k;
  }
  if (!m.Ok() || 8 + data > 0xFFFFFFFFu) {
    w->ownError = ZR_IO_WRITE_FAILED;
    return drop();
  }
  parts.PushReserved(m.Data());
  sizes.PushReserved(m.Size());
  for (size_t i = 0; i < w->tracks.Size(); ++i) {
    WTrack* t = w->tracks[i];
    if (t->pending.Empty()) continue;
    parts.PushReserved(t->chunk.Data());
    sizes.PushReserved(t->chunk.Size());
  }
  const int64_t at = w->out.End();
  if (w->out.AppendParts(parts.Data(), sizes.Data(), (int)parts.Size()) != ZR_IO_OK) return drop();
  w->sequence = mfhd.sequence;
  uint64_t pos = (uint64_t)at + moofSize + 8;
  for (size_t i = 0; i < w->tracks.Size(); ++i) {
    WTrack* t = w->tracks[i];
    if (t->pending.Empty()) continue;
    t->chunkOffsets.PushReserved(pos);
    t->chunkSamples.PushReserved((uint32_t)t->pending.Size());
    for (size_t j = 0; j < t->pending.Size(); ++j) Commit(t, t->pending[j]);
    pos += t->chunk.Size();
    ResetChunk(t);
  }
  if (w->syncFragments && w->out.Sync() != ZR_IO_OK) {
    w->failed = true;
    return false;
  }
  return true;
}

// Whether a fragment holds half a second of some track's media.
bool FragmentHalfFull(const Writer* w) {
  for (size_t i = 0; i < w->tracks.Size(); ++i) {
    const WTrack* t = w->tracks[i];
    if (!t->pending.Empty() && t->chunkDuration * 2 >= t->timeScale) return true;
  }
  return false;
}

// Finishes a fragmented file into a plain one: its last fragment, the full
// moov at the end, then the placeholder before the initial moov becomes the
// header of one mdat that spans the initial moov and every fragment (one
// 16-byte write: before it the file is the fragmented one, after it the
// plain one), and the initial moov is renamed free. A step that fails
// leaves the fragmented file.
void FinishFragmented(Writer* w, bool computeBitrates) {
  ZrOutputFile& out = w->out;
  CutFragment(w);
  if (w->initMoovAt < 0) {
    // No sample reached the file: a plain file without media.
    if (out.Truncate(w->placeholderAt) != ZR_IO_OK) return;
    ZrByteWriter moov;
    if (!BuildMoov(w, moov, computeBitrates)) {
      w->ownError = ZR_IO_WRITE_FAILED;
      return;
    }
    if (out.Append(moov.Data(), moov.Size()) == ZR_IO_DISK_FULL)
      (void)out.Append(moov.Data(), moov.Size() - kFreeBoxSize);
    return;
  }
  const int64_t end = out.End();
  ZrByteWriter moov;
  if (!BuildMoov(w, moov, computeBitrates)) {
    w->ownError = ZR_IO_WRITE_FAILED;
    return;
  }
  int rc = out.Append(moov.Data(), moov.Size());
  if (rc == ZR_IO_DISK_FULL) rc = out.Append(moov.Data(), moov.Size() - kFreeBoxSize);
  if (rc != ZR_IO_OK) return;
  uint8_t head[kMdatHeaderSize];
  ZrByteWriter hb;
  hb.PutU32BE(1);
  hb.PutFourCC(FourCC("mdat"));
  hb.PutU64BE((uint64_t)(end - w->placeholderAt));
  memcpy(head, hb.Data(), sizeof head);
  if (out.WriteAt(w->placeholderAt, head, sizeof head) != ZR_IO_OK) {
    // The fragmented file without the moov behind it.
    (void)out.Truncate(end);
    return;
  }
  static const uint8_t kFree[4] = {'f', 'r', 'e', 'e'};
  (void)out.WriteAt(w->initMoovAt + 4, kFree, 4);
  if (w->syncFragments) (void)out.Sync();
}

}  // namespace

int CloseWriter(MP4FileHandle h, uint32_t flags) {
  Writer* w = AsWriter(h);
  if (!w) return 0;
  if (w->fragmented) {
    FinishFragmented(w, !(flags & MP4_CLOSE_DO_NOT_COMPUTE_BITRATE));
  } else {
    for (size_t i = 0; i < w->tracks.Size(); ++i) FlushChunk(w, w->tracks[i]);
    Finish(w, !(flags & MP4_CLOSE_DO_NOT_COMPUTE_BITRATE));
  }
  int rc = w->out.Close();
  if (rc == ZR_IO_OK) rc = w->ownError;
  delete w;
  return rc;
}

int WriterError(MP4FileHandle h) {
  Writer* w = AsWriter(h);
  if (!w) return 0;
  return w->out.Error() ? w->out.Error() : w->ownError;
}

}  // namespace zrmp4

using namespace zrmp4;

namespace {

// The writer of a stream opened for writing, which it takes over.
MP4FileHandle CreateOn(FILE* f, const char* fileName, uint32_t flags, int add_ftyp, int add_iods,
                       char* majorBrand, uint32_t minorVersion, char** compatibleBrands,
                       uint32_t compatibleBrandsCount) {
  if (!f) return MP4_INVALID_FILE_HANDLE;
  Writer* w = new (std::nothrow) Writer;
  if (!w) {
    fclose(f);
    return MP4_INVALID_FILE_HANDLE;
  }
  // Each append reaches the system in its call: the close's room-making on
  // a full disk relies on a refused append.
  w->out.SetBuffer(0);
  if (w->out.Adopt(f, fileName) != ZR_IO_OK) {
    delete w;
    return MP4_INVALID_FILE_HANDLE;
  }
  w->flags = flags;
  w->addIods = add_iods != 0;
  w->createdAt = (uint64_t)time(nullptr) + kMacEpochOffset;

  auto brand = [](const char* s) {
    uint32_t v = 0;
    bool ended = false;
    for (int i = 0; i < 4; ++i) {
      if (!s || !s[i]) ended = true;
      v = (v << 8) | (ended ? (uint8_t)' ' : (uint8_t)s[i]);
    }
    return v;
  };
  ZrByteWriter b;
  if (add_ftyp) {
    size_t start = b.Size();
    b.PutU32BE(0);
    b.PutFourCC(FourCC("ftyp"));
    if (majorBrand) {
      b.PutFourCC(brand(majorBrand));
      b.PutU32BE(minorVersion);
      for (uint32_t i = 0; compatibleBrands && i < compatibleBrandsCount; ++i)
        b.PutFourCC(brand(compatibleBrands[i]));
    } else {
      b.PutFourCC(FourCC("mp42"));
      b.PutU32BE(0);
      b.PutFourCC(FourCC("mp42"));
      b.PutFourCC(FourCC("isom"));
    }
    (void)b.PatchU32BE(start, (uint32_t)(b.Size() - start));
  }
  if (flags & MP4_CREATE_FRAGMENTED) {
    // The box that becomes the header of the finished file's mdat.
    w->fragmented = true;
    w->syncFragments = (flags & MP4_CREATE_SYNC) != 0;
    w->placeholderAt = (int64_t)b.Size();
    PutFreeBox(b, kMdatHeaderSize);
  } else {
    b.PutU32BE((uint32_t)kFreeBoxSize);
    b.PutFourCC(FourCC("free"));
    b.PutZeros(kFreeBoxSize - 8);
    w->mdatStart = (int64_t)b.Size();
    b.PutU32BE(1);  // the size follows in 64 bits
    b.PutFourCC(FourCC("mdat"));
    b.PutU64BE(kMdatHeaderSize);
  }
  if (!b.Ok() || w->out.Append(b.Data(), b.Size()) != ZR_IO_OK) {
    w->out.Close();
    delete w;
    return MP4_INVALID_FILE_HANDLE;
  }
  return w;
}

}  // namespace

MP4FileHandle MP4CreateEx(const char* fileName, uint32_t flags, int add_ftyp, int add_iods,
                          char* majorBrand, uint32_t minorVersion, char** compatibleBrands,
                          uint32_t compatibleBrandsCount) {
  if (!fileName || !fileName[0]) return MP4_INVALID_FILE_HANDLE;
  FILE* f = OpenFileUtf8(fileName, "wb");
  if (!f) return MP4_INVALID_FILE_HANDLE;
  return CreateOn(f, fileName, flags, add_ftyp, add_iods, majorBrand, minorVersion, compatibleBrands,
                  compatibleBrandsCount);
}

MP4FileHandle MP4CreateFromStream(FILE* stream, const char* name, uint32_t flags, int add_ftyp,
                                  int add_iods) {
  if (!stream) return MP4_INVALID_FILE_HANDLE;
  return CreateOn(stream, name ? name : "", flags, add_ftyp, add_iods, nullptr, 0, nullptr, 0);
}

bool MP4SetCreationTime(MP4FileHandle hFile, int64_t utcMs) {
  Writer* w = AsWriter(hFile);
  if (!w || utcMs < 0) return false;
  w->createdAt = (uint64_t)(utcMs / 1000) + kMacEpochOffset;
  w->recordedMs = utcMs;
  return true;
}

bool MP4SetTimeScale(MP4FileHandle hFile, uint32_t value) {
  Writer* w = AsWriter(hFile);
  if (!w || value == 0) return false;
  w->timeScale = value;
  return true;
}

MP4TrackId MP4AddH264VideoTrack(MP4FileHandle hFile, uint32_t timeScale,
                                MP4Duration sampleDuration, uint16_t width, uint16_t height,
                                uint8_t AVCProfileIndication, uint8_t profile_compat,
                                uint8_t AVCLevelIndication, uint8_t sampleLenFieldSizeMinusOne) {
  WTrack* t = NewTrack(hFile, Entry::kAvc1, timeScale);
  if (!t) return MP4_INVALID_TRACK_ID;
  t->fixedDuration = sampleDuration;
  t->width = width;
  t->height = height;
  t->profile = AVCProfileIndication;
  t->compat = profile_compat;
  t->level = AVCLevelIndication;
  t->lengthSizeMinusOne = sampleLenFieldSizeMinusOne & 3;
  return t->id;
}

void MP4AddH264SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId,
                                    const uint8_t* pSequence, uint16_t sequenceLen) {
  WTrack* t = FindTrack(hFile, trackId);
  if (t && t->entry == Entry::kAvc1) t->sps.Add(pSequence, sequenceLen, kMaxSps264);
}

void MP4AddH264PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pPict,
                                   uint16_t pictLen) {
  WTrack* t = FindTrack(hFile, trackId);
  if (t && t->entry == Entry::kAvc1) t->pps.Add(pPict, pictLen, kMaxParamSets);
}

MP4TrackId MP4AddH265VideoTrack(MP4FileHandle hFile, uint32_t timeScale,
                                MP4Duration sampleDuration, uint16_t width, uint16_t height,
                                uint8_t sampleLenFieldSizeMinusOne) {
  WTrack* t = NewTrack(hFile, Entry::kHev1, timeScale);
  if (!t) return MP4_INVALID_TRACK_ID;
  t->fixedDuration = sampleDuration;
  t->width = width;
  t->height = height;
  t->lengthSizeMinusOne = sampleLenFieldSizeMinusOne & 3;
  return t->id;
}

void MP4AddH265VideoParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pVps,
                                 uint16_t vpsLen) {
  WTrack* t = FindTrack(hFile, trackId);
  if (t && t->entry == Entry::kHev1) t->vps.Add(pVps, vpsLen, kMaxParamSets);
}

void MP4AddH265SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, uint8_t, uint32_t,
                                    uint8_t, const uint8_t* pSequence, uint16_t sequenceLen) {
  WTrack* t = FindTrack(hFile, trackId);
  if (t && t->entry == Entry::kHev1) t->sps.Add(pSequence, sequenceLen, kMaxParamSets);
}

void MP4AddH265PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pPict,
                                   uint16_t pictLen) {
  WTrack* t = FindTrack(hFile, trackId);
  if (t && t->entry == Entry::kHev1) t->pps.Add(pPict, pictLen, kMaxParamSets);
}

static MP4TrackId AddG711Track(MP4FileHandle hFile, Entry entry, uint32_t timeScale) {
  WTrack* t = NewTrack(hFile, entry, timeScale);
  if (!t) return MP4_INVALID_TRACK_ID;
  t->fixedDuration = (MP4Duration)timeScale * 20 / 1000;
  return t->id;
}

MP4TrackId MP4AddALawAudioTrack(MP4FileHandle hFile, uint32_t timeScale) {
  return AddG711Track(hFile, Entry::kAlaw, timeScale);
}

MP4TrackId MP4AddULawAudioTrack(MP4FileHandle hFile, uint32_t timeScale) {
  return AddG711Track(hFile, Entry::kUlaw, timeScale);
}

MP4TrackId MP4AddAudioTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                            uint8_t audioType) {
  WTrack* t = NewTrack(hFile, Entry::kMp4a, timeScale);
  if (!t) return MP4_INVALID_TRACK_ID;
  t->fixedDuration = sampleDuration;
  t->objectType = audioType;
  return t->id;
}

bool MP4SetTrackESConfiguration(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pConfig,
                                uint32_t configSize) {
  WTrack* t = FindTrack(hFile, trackId);
  if (!t || t->entry != Entry::kMp4a || (configSize && !pConfig) || configSize > 0xFFFF)
    return false;
  t->dsi.Clear();
  return t->dsi.Append(pConfig, configSize);
}

bool MP4SetTrackIntegerProperty(MP4FileHandle hFile, MP4TrackId trackId, const char* propName,
                                int64_t value) {
  WTrack* t = FindTrack(hFile, trackId);
  if (!t || !propName || t->IsVideo()) return false;
  static const char kPrefix[] = "mdia.minf.stbl.stsd.";
  static const char kSuffix[] = ".channels";
  size_t n = strlen(propName);
  size_t p = sizeof kPrefix - 1, s = sizeof kSuffix - 1;
  if (n != p + 4 + s || memcmp(propName, kPrefix, p) != 0 ||
      memcmp(propName + p + 4, kSuffix, s) != 0)
    return false;
  uint32_t entry = t->EntryFourCC();
  char name[4] = {(char)(entry >> 24), (char)(entry >> 16), (char)(entry >> 8), (char)entry};
  if (memcmp(propName + p, name, 4) != 0 || value < 1 || value > 0xFFFF) return false;
  t->channels = (uint16_t)value;
  return true;
}

bool MP4SetTrackFixedSampleDuration(MP4FileHandle hFile, MP4TrackId trackId,
                                    MP4Duration duration) {
  WTrack* t = FindTrack(hFile, trackId);
  if (!t) return false;
  t->fixedDuration = duration;
  return true;
}

bool MP4SetTrackPresentation(MP4FileHandle hFile, MP4TrackId trackId, MP4Duration emptyDuration,
                             MP4Duration mediaStart) {
  WTrack* t = FindTrack(hFile, trackId);
  if (!t || emptyDuration > (uint64_t)INT64_MAX || mediaStart > (uint64_t)INT64_MAX) return false;
  t->emptyEdit = emptyDuration;
  t->mediaStart = mediaStart;
  return true;
}

bool MP4WriteSample(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pBytes,
                    uint32_t numBytes, MP4Duration duration, MP4Duration renderingOffset,
                    bool isSyncSample) {
  Writer* w = AsWriter(hFile);
  WTrack* t = FindTrack(hFile, trackId);
  if (!w || !t || w->failed || (numBytes && !pBytes)) return false;
  // A fragment ends before a key frame that comes half a second or more
  // after the last cut.
  if (w->fragmented && isSyncSample && t->IsVideo() && FragmentHalfFull(w) && !CutFragment(w))
    return false;
  if (duration == MP4_INVALID_DURATION)
    duration = t->fixedDuration == MP4_INVALID_DURATION ? 0 : t->fixedDuration;
  if (duration > 0xFFFFFFFFu) return false;
  int64_t offset = (int64_t)renderingOffset;  // a negative offset comes as its two's complement
  if (offset > (int64_t)0xFFFFFFFFu || offset < INT32_MIN) return false;
  size_t after = t->pending.Size() + 1;
  if ((uint64_t)t->sampleCount + after >= 0xFFFFFFFFu) return false;

  uint32_t reference = t->sampleCount ? t->fixedSize : t->pending.Empty() ? numBytes : t->pending[0].size;
  bool needCtts = t->hasCtts || t->pendingOffset || offset != 0;
  bool needStss = t->hasStss || t->pendingNonSync || !isSyncSample;
  bool needSizes = t->sizeTable || t->pendingSizeDiffers || numBytes != reference;
  // Room for everything this sample can add to the tables, before it is taken.
  if (!t->stts.Reserve(t->stts.Size() + after) ||
      (needCtts && !t->ctts.Reserve(t->ctts.Size() + after + 1)) ||
      (needStss && !t->stss.Reserve(t->sampleCount + after)) ||
      (needSizes && !t->sizes.Reserve(t->sampleCount + after)) ||
      !t->chunkOffsets.Reserve(t->chunkOffsets.Size() + 1) ||
      !t->chunkSamples.Reserve(t->chunkSamples.Size() + 1) || !t->pending.Reserve(after) ||
      !t->chunk.Append(pBytes, numBytes))
    return false;
  t->pending.PushReserved({numBytes, (uint32_t)duration, (uint32_t)offset, isSyncSample});
  if (offset < 0) t->cttsSigned = true;
  t->pendingOffset |= offset != 0;
  t->pendingNonSync |= !isSyncSample;
  t->pendingSizeDiffers |= numBytes != reference;
  t->chunkDuration += duration;
  if (t->chunkDuration >= t->timeScale || t->pending.Size() >= kMaxChunkSamples ||
      t->chunk.Size() >= kMaxChunkBytes)
    return w->fragmented ? CutFragment(w) : FlushChunk(w, t);
  return true;
}
