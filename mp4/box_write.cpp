// Writing half of the MP4 layer: ftyp, free and a 64-bit mdat at creation,
// samples gathered per track into chunks of about one second and appended to
// mdat, moov built in memory at close and appended behind mdat.
//
// Sample tables grow only when a chunk has reached the file, so that what
// moov describes is always what the file holds; room in the tables is made
// when a sample is taken, so that a chunk that was written can always be
// entered.
#include <cerrno>
#include <ctime>
#include <new>

#include "box_defs.h"
#include "box_fragment.h"
#include "mp4_internal.h"
#include "sample_table.h"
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

struct PendingSample {
  uint32_t size;
  uint32_t duration;
  int64_t offset;  // rendering offset: from INT32_MIN to UINT32_MAX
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

  // The samples that reached the file; its duration is mdhd's (track ticks).
  SampleTable table;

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
  bool initEditsStale = false; // a track's presentation changed since it was written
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
  if (w->flags & MP4_CREATE_64BIT_DATA) t->table.chunks.Widen();
  return t;
}

// ---- chunks ----

void ResetChunk(WTrack* t) {
  t->chunk.Clear();
  t->pending.Clear();
  t->chunkDuration = 0;
  t->pendingOffset = t->pendingNonSync = t->pendingSizeDiffers = false;
}

// The gathered samples as a chunk at this offset of the file, in the room
// MP4WriteSample made for them.
void EnterChunk(WTrack* t, uint64_t at) {
  t->table.BeginChunk(at);
  for (size_t i = 0; i < t->pending.Size(); ++i) {
    const PendingSample& p = t->pending[i];
    t->table.AddSample(p.duration, p.size, p.sync, p.offset);
  }
}

// Appends the gathered chunk to mdat and enters its samples. On a failed
// write the chunk's samples are given up and no further samples are taken.
bool FlushChunk(Writer* w, WTrack* t) {
  if (t->pending.Empty()) return true;
  int64_t at = w->out.End();
  int rc = w->out.Append(t->chunk.Data(), t->chunk.Size());
  if (rc == ZR_IO_OK) {
    EnterChunk(t, (uint64_t)at);
  } else {
    w->failed = true;
  }
  ResetChunk(t);
  return rc == ZR_IO_OK;
}

// ---- moov ----

uint64_t MovieDuration(const Writer* w, const WTrack* t) {
  return MulDiv(t->table.duration, w->timeScale, t->timeScale);
}

bool HasEdit(const WTrack* t) { return t->emptyEdit != 0 || t->mediaStart != 0; }

// The media the edit list shows, in movie ticks.
uint64_t ShownDuration(const Writer* w, const WTrack* t) {
  const uint64_t d = t->table.duration;
  uint64_t media = d > t->mediaStart ? d - t->mediaStart : 0;
  return MulDiv(media, w->timeScale, t->timeScale);
}

// The track's length on the movie's time line: its edits, or its media.
uint64_t PresentedDuration(const Writer* w, const WTrack* t) {
  return HasEdit(t) ? t->emptyEdit + ShownDuration(w, t) : MovieDuration(w, t);
}

// initial: in the moov of a fragmented file, whose media goes on in the
// fragments: the edit that shows it has the duration 0 (to the end).
bool PutEdits(BoxNest& x, const Writer* w, const WTrack* t, bool v1, bool initial) {
  ElstBox elst;
  elst.version = v1 ? 1 : 0;
  ElstEntry e;
  if (t->emptyEdit) {
    e.segmentDuration = t->emptyEdit;
    e.mediaTime = -1;
    if (!elst.entries.Push(e)) return false;
  }
  e.segmentDuration = initial ? 0 : ShownDuration(w, t);
  e.mediaTime = (int64_t)t->mediaStart;
  if (!elst.entries.Push(e)) return false;
  x.Begin(FourCC("edts"));
  WriteElst(x.Bytes(), elst);
  x.End();
  return true;
}

// hvcC general fields from the first SPS: the profile_tier_level bytes sit
// at fixed places once the emulation prevention bytes are taken out.
void FillHevcGeneral(const WTrack* t, HvcCBox* c) {
  if (t->sps.Count() == 0) return;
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
  if (n < sizeof rbsp) return;
  c->temporalLayers = (uint8_t)(((rbsp[2] >> 1) & 7) + 1);
  c->temporalIdNested = rbsp[2] & 1;
  c->profileByte = rbsp[3];
  memcpy(c->compat, rbsp + 4, 4);
  memcpy(c->constraint, rbsp + 8, 6);
  c->level = rbsp[14];
  ZrSpsInfo info;
  memset(&info, 0, sizeof info);
  int width = 0, height = 0;
  if (H265DecodeSPS(sps, len, &width, &height, &info)) {
    if (info.chromaFormat >= 0 && info.chromaFormat <= 3) c->chroma = (uint8_t)info.chromaFormat;
    if (info.bitDepthLuma >= 8 && info.bitDepthLuma <= 15)
      c->bitDepthLumaMinus8 = (uint8_t)(info.bitDepthLuma - 8);
    if (info.bitDepthChroma >= 8 && info.bitDepthChroma <= 15)
      c->bitDepthChromaMinus8 = (uint8_t)(info.bitDepthChroma - 8);
  }
}

// The parameter sets where the track keeps them; false without memory.
bool RefsOf(const ParamSets& s, PodArray<ParamRef>& out) {
  if (!out.Reserve(s.Count())) return false;
  for (size_t i = 0; i < s.Count(); ++i) {
    ParamRef r;
    r.data = s.At(i, &r.size);
    out.PushReserved(r);
  }
  return true;
}

bool PutVisualEntry(BoxNest& x, const WTrack* t) {
  ZrByteWriter& b = x.Bytes();
  x.Begin(t->EntryFourCC());
  VisualEntry e;
  e.width = t->width;
  e.height = t->height;
  const char* name = t->entry == Entry::kAvc1 ? "JVT/AVC Coding" : "HEVC Coding";
  const size_t n = strlen(name);
  e.compressor[0] = (uint8_t)n;
  memcpy(e.compressor + 1, name, n);
  WriteVisualEntryFields(b, e);
  if (t->entry == Entry::kAvc1) {
    AvcCBox c;
    c.profile = t->profile;
    c.compat = t->compat;
    c.level = t->level;
    c.lengthSizeMinusOne = t->lengthSizeMinusOne;
    if (!RefsOf(t->sps, c.sps) || !RefsOf(t->pps, c.pps)) return false;
    WriteAvcC(b, c);
  } else {
    HvcCBox c;
    FillHevcGeneral(t, &c);
    c.lengthSizeMinusOne = t->lengthSizeMinusOne;
    if (!RefsOf(t->vps, c.vps) || !RefsOf(t->sps, c.sps) || !RefsOf(t->pps, c.pps)) return false;
    WriteHvcC(b, c);
  }
  x.End();
  return true;
}

void PutAudioEntry(BoxNest& x, const WTrack* t) {
  ZrByteWriter& b = x.Bytes();
  x.Begin(t->EntryFourCC());
  AudioEntry e;
  e.channels = t->channels;
  e.rate = t->timeScale << 16;
  WriteAudioEntryFields(b, e);
  if (t->entry == Entry::kMp4a) {
    EsdsBox esds;
    esds.objectType = t->objectType;
    esds.bufferSize = t->bufferSize;
    esds.maxBitrate = t->maxBitrate;
    esds.avgBitrate = t->avgBitrate;
    esds.dsi = t->dsi.Data();
    esds.dsiSize = t->dsi.Size();
    WriteEsds(b, esds);
  }
  x.End();
}

// Bit rates of an mp4a track from what it holds.
void ComputeBitrates(WTrack* t) {
  const SampleTable& st = t->table;
  uint64_t bytes = 0;
  uint32_t largest = 0;
  for (uint32_t i = 0; i < st.samples; ++i) {
    uint32_t s = st.SampleSize(i);
    bytes += s;
    if (s > largest) largest = s;
  }
  t->bufferSize = largest > 0xFFFFFF ? 0xFFFFFF : largest;
  uint64_t avg = 0;
  if (st.duration) {
    unsigned __int128 bits = (unsigned __int128)bytes * 8 * t->timeScale;
    avg = (uint64_t)((bits + st.duration - 1) / st.duration);
  }
  t->avgBitrate = avg > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)avg;
  // The busiest window of one second, starting at each sample.
  struct Cursor {
    const EntryTable& stts;
    size_t entry = 0;
    uint32_t within = 0;
    uint64_t time = 0;
    void Next() {
      time += stts.Get(entry, 1);
      if (++within == stts.Get(entry, 0)) {
        ++entry;
        within = 0;
      }
    }
  };
  Cursor head{st.stts}, tail{st.stts};
  uint64_t window = 0, busiest = 0;
  uint32_t j = 0;
  for (uint32_t i = 0; i < st.samples; ++i) {
    while (j < st.samples && tail.time < head.time + t->timeScale) {
      window += st.SampleSize(j++);
      tail.Next();
    }
    if (window > busiest) busiest = window;
    window -= st.SampleSize(i);
    head.Next();
  }
  busiest *= 8;
  t->maxBitrate = busiest > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)busiest;
}

// What the moov of a fragmented file shows of every track: no samples.
const SampleTable& NoSamples() {
  static const SampleTable empty;
  return empty;
}

// initial: the track as the moov of a fragmented file shows it: its sample
// entry, no samples (they are in the fragments) and no duration.
bool PutTrack(BoxNest& x, const Writer* w, WTrack* t, bool v1, bool initial) {
  ZrByteWriter& b = x.Bytes();
  bool video = t->IsVideo();
  x.Begin(FourCC("trak"));

  TkhdBox tkhd;
  tkhd.version = v1 ? 1 : 0;
  tkhd.created = tkhd.modified = w->createdAt;
  tkhd.trackId = t->id;
  tkhd.duration = initial ? 0 : PresentedDuration(w, t);
  tkhd.volume = video ? 0 : 0x0100;
  tkhd.width = video ? (uint32_t)t->width << 16 : 0;
  tkhd.height = video ? (uint32_t)t->height << 16 : 0;
  WriteTkhd(b, tkhd);

  // The fragmented file has its edits too, so that a file whose writer
  // was killed keeps its tracks' places against each other.
  if (HasEdit(t) && !PutEdits(x, w, t, v1, initial)) return false;

  x.Begin(FourCC("mdia"));
  MdhdBox mdhd;
  mdhd.version = v1 ? 1 : 0;
  mdhd.created = mdhd.modified = w->createdAt;
  mdhd.timeScale = t->timeScale;
  mdhd.duration = initial ? 0 : t->table.duration;
  WriteMdhd(b, mdhd);

  HdlrBox hdlr;
  static const uint8_t kNoName[1] = {0};
  hdlr.handler = video ? FourCC("vide") : FourCC("soun");
  hdlr.name = kNoName;
  hdlr.nameSize = sizeof kNoName;
  WriteHdlr(b, hdlr);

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
  x.Begin(FourCC("stsd"));
  StsdBox stsd;
  stsd.entries = 1;
  WriteStsdFields(b, stsd);
  if (video) {
    if (!PutVisualEntry(x, t)) return false;
  } else {
    PutAudioEntry(x, t);
  }
  x.End();

  if (!initial && !t->table.FinishStsc()) return false;
  const SampleTable& st = initial ? NoSamples() : t->table;
  WriteStts(b, st);
  WriteCtts(b, st);
  WriteStss(b, st);
  WriteStsz(b, st);
  WriteStsc(b, st);
  WriteChunkOffsets(b, st);

  x.End();  // stbl
  x.End();  // minf
  x.End();  // mdia
  x.End();  // trak
  return true;
}

// udta with a ©day tag in QuickTime's text form: the recording's start
// with its milliseconds, UTC.
void PutRecordedDay(BoxNest& x, int64_t ms) {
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
  ZrByteWriter& b = x.Bytes();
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
  size_t estimate = 1024;
  for (size_t i = 0; i < w->tracks.Size(); ++i) {
    WTrack* t = w->tracks[i];
    const SampleTable& st = t->table;
    if (computeBitrates && t->entry == Entry::kMp4a) ComputeBitrates(t);
    uint64_t d = PresentedDuration(w, t);
    if (d > movieDuration) movieDuration = d;
    if (st.duration > 0xFFFFFFFFu || d > 0xFFFFFFFFu || t->mediaStart > 0x7FFFFFFFu) needV1 = true;
    estimate += 1024 + st.stts.Count() * 8 + st.ctts.Count() * 8 + st.stss.Count() * 4 +
                st.sizes.Count() * 4 + st.chunkCounts.Size() * 12 + st.chunks.Count() * 8 +
                t->sps.bytes.Size() + t->pps.bytes.Size() + t->vps.bytes.Size();
  }
  b.Reserve(estimate);
  BoxNest x(b);
  x.Begin(FourCC("moov"));
  MvhdBox mvhd;
  mvhd.version = needV1 ? 1 : 0;
  mvhd.created = mvhd.modified = w->createdAt;
  mvhd.timeScale = w->timeScale;
  mvhd.duration = initial ? 0 : movieDuration;
  mvhd.nextTrackId = (uint32_t)w->tracks.Size() + 1;
  WriteMvhd(b, mvhd);
  if (w->addIods) {
    x.Full(FourCC("iods"), 0, 0);
    static const uint8_t iod[] = {0x10, 0x80, 0x80, 0x80, 0x07, 0x00, 0x4F,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    b.PutBytes(iod, sizeof iod);
    x.End();
  }
  for (size_t i = 0; i < w->tracks.Size(); ++i)
    if (!PutTrack(x, w, w->tracks[i], needV1, initial)) return false;
  if (w->recordedMs >= 0) PutRecordedDay(x, w->recordedMs);
  if (initial) {
    x.Begin(FourCC("mvex"));
    for (size_t i = 0; i < w->tracks.Size(); ++i) {
      TrexBox trex;
      trex.trackId = w->tracks[i]->id;
      WriteTrex(b, trex);
    }
    x.End();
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
  uint64_t lastAt = 0;
  for (size_t i = 0; i < w->tracks.Size(); ++i) {
    const SampleTable& st = w->tracks[i]->table;
    const uint32_t n = st.chunks.Count();
    if (n == 0) continue;
    if (!last || st.ChunkOffset(n - 1) > lastAt) {
      last = w->tracks[i];
      lastAt = st.ChunkOffset(n - 1);
    }
  }
  if (!last) return -1;
  last->table.DropLastChunk();
  return (int64_t)lastAt;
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
// its room when tracks were added or their presentation changed since
// (where it still fits).
int WriteInitialMoov(Writer* w) {
  if (w->initMoovAt >= 0 && w->initTracks == w->tracks.Size() && !w->initEditsStale) return ZR_IO_OK;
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
      w->initEditsStale = false;
      return ZR_IO_OK;
    }
    if (left) PutFreeBox(m, left);
    if (!m.Ok()) return ZR_IO_WRITE_FAILED;
    int rc = w->out.WriteAt(w->initMoovAt, m.Data(), m.Size());
    if (rc != ZR_IO_OK) return rc;
  }
  w->initTracks = w->tracks.Size();
  w->initEditsStale = false;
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
  d.baseMediaDecodeTime = t->table.duration;  // of the samples before
  WriteTfdt(b, d);
  if (!r.samples.Reserve(n)) return ZrByteReader::npos;  // no room for this fragment's table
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
  bool broken = false;
  for (size_t i = 0; i < w->tracks.Size(); ++i) {
    WTrack* t = w->tracks[i];
    if (t->pending.Empty()) continue;
    if (offsetAt[k] == ZrByteReader::npos ||
        !m.PatchU32BE(offsetAt[k], (uint32_t)(moofSize + 8 + before)))
      broken = true;
    before += t->chunk.Size();
    ++k;
  }
  if (broken || !m.Ok() || 8 + data > 0xFFFFFFFFu) {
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
    EnterChunk(t, pos);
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
    FtypBox ftyp;
    bool ok = true;
    if (majorBrand) {
      ftyp.major = brand(majorBrand);
      ftyp.minor = minorVersion;
      for (uint32_t i = 0; ok && compatibleBrands && i < compatibleBrandsCount; ++i)
        ok = ftyp.compatible.Push(brand(compatibleBrands[i]));
    } else {
      ftyp.major = FourCC("mp42");
      ok = ftyp.compatible.Push(FourCC("mp42")) && ftyp.compatible.Push(FourCC("isom"));
    }
    if (!ok) {
      w->out.Close();
      delete w;
      return MP4_INVALID_FILE_HANDLE;
    }
    WriteFtyp(b, ftyp);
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
  const int appended = b.Ok() ? w->out.Append(b.Data(), b.Size()) : ZR_IO_WRITE_FAILED;
  if (appended != ZR_IO_OK) {
    w->out.Close();
    delete w;
    // A full disk is told apart from other failures (errno), so that a
    // writer can answer it as such and room be made.
    errno = appended == ZR_IO_DISK_FULL ? ENOSPC : EIO;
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
  if (t->emptyEdit == emptyDuration && t->mediaStart == mediaStart) return true;
  t->emptyEdit = emptyDuration;
  t->mediaStart = mediaStart;
  // A fragmented file shows the new edits from its next fragment on.
  Writer* w = AsWriter(hFile);
  if (w->fragmented && w->initMoovAt >= 0) w->initEditsStale = true;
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
  SampleTable& st = t->table;
  if ((uint64_t)st.samples + after >= 0xFFFFFFFFu) return false;

  uint32_t reference = st.samples ? st.fixedSize : t->pending.Empty() ? numBytes : t->pending[0].size;
  bool needCtts = st.ctts.Present() || t->pendingOffset || offset != 0;
  bool needStss = st.stss.Present() || t->pendingNonSync || !isSyncSample;
  bool needSizes = st.sizes.Present() || t->pendingSizeDiffers || numBytes != reference || numBytes == 0;
  // Room for everything this sample can add to the tables, before it is taken.
  if (!st.Reserve((uint32_t)after, 1, needCtts, needStss, needSizes) || !t->pending.Reserve(after) ||
      !t->chunk.Append(pBytes, numBytes))
    return false;
  t->pending.PushReserved({numBytes, (uint32_t)duration, offset, isSyncSample});
  t->pendingOffset |= offset != 0;
  t->pendingNonSync |= !isSyncSample;
  t->pendingSizeDiffers |= numBytes != reference || numBytes == 0;
  t->chunkDuration += duration;
  if (t->chunkDuration >= t->timeScale || t->pending.Size() >= kMaxChunkSamples ||
      t->chunk.Size() >= kMaxChunkBytes)
    return w->fragmented ? CutFragment(w) : FlushChunk(w, t);
  return true;
}
