// Reading half of the MP4 layer. MP4Read walks the top-level boxes by their
// headers alone (mdat is never read), loads moov into memory and parses it
// with one bounds-checked box reader; samples are read from the file when
// asked for. The sample tables stay where they are in the moov bytes, and
// only small indexes over them (per chunk and per table entry) are built.
// A fragmented file's moof boxes are read one by one (their mdat is not)
// and their runs become sample tables of the same form, built in memory.
#include <cinttypes>
#include <cstdarg>
#include <new>

#include "box_defs.h"
#include "box_fragment.h"
#include "mp4_internal.h"
#include "sample_table.h"
#include "zr_byte_reader.h"
#include "zr_civil.h"
#include "zr_file.h"

namespace zrmp4 {
namespace {

constexpr int kMaxDepth = 16;
// moov of a day-long recording is some tens of MB; more is not a moov.
constexpr uint64_t kMaxMoovSize = 512ull << 20;
// No sample of a file we play is larger: a larger size entry is damage.
constexpr uint32_t kMaxSampleBytes = 64u << 20;

constexpr uint32_t FourCC(const char (&s)[5]) { return ZrFourCC(s); }

enum class Config { kNone, kAvcC, kHvcC };

struct RTrack {
  MP4TrackId id = 0;
  bool hasTkhd = false, hasMdhd = false, hasHdlr = false;
  char type[5] = {};
  uint32_t timeScale = 0;
  uint64_t duration = 0;
  uint32_t tkhdWidth = 0, tkhdHeight = 0;  // 16.16

  // First sample entry.
  uint32_t entryCount = 0;
  char name[5] = {};
  bool visual = false, audio = false;
  uint16_t width = 0, height = 0;
  int channels = -1;
  uint16_t sampleBits = 0;  // the audio entry's sample size field
  Config config = Config::kNone;
  uint8_t profile = 0, level = 0, lengthSize = 0;
  PodArray<ParamRef> vps, sps, pps;
  bool hasEsds = false;
  uint8_t objectType = 0;
  uint32_t bufferSize = 0, maxBitrate = 0, avgBitrate = 0;
  ZrByteReader dsi;

  // The edit list: the media time shown first and the empty edits before it.
  bool hasEdits = false;
  int64_t editMediaTime = 0;
  uint64_t editDelay = 0;  // movie ticks

  // Sample tables: the moov's, or views of those built from fragments.
  SampleTable tables;
  uint32_t samples = 0;

  // Indexes built once the tables agree.
  PodArray<uint32_t> chunkFirst;  // first sample (from 0) of each chunk in use
  PodArray<uint32_t> sttsFirst;
  PodArray<uint64_t> sttsStart;
  PodArray<uint32_t> sttsDelta;
  PodArray<uint32_t> cttsFirst;
  uint64_t totalBytes = 0;
  uint32_t maxSize = 0;
  bool damagedSizes = false;  // a size entry larger than the file or the sample bound

  // Where the last sample read ended, so that reading in order costs no walk.
  size_t cursorChunk = (size_t)-1;
  uint32_t cursorSample = 0;
  uint64_t cursorRel = 0;
  // The table entries of the last sample read: the next one is mostly in
  // the same entry or the one after.
  size_t lastStts = 0, lastCtts = 0;
  uint32_t lastStss = 0;  // the first stss entry at or after the last sample

  // A fragmented file's tables, built; null for a plain file.
  SampleTable* built = nullptr;
  TrexBox trex;  // the defaults of its fragments
  uint64_t decodeBase = 0;     // decoding time of the first sample (a first fragment's tfdt)
  uint64_t nextDecode = 0;     // decoding time of a fragment's next sample without a tfdt
  uint32_t takenFromPartial = 0;  // samples of the last, torn fragment already taken
  ~RTrack() { delete built; }

  uint32_t SampleSize(uint32_t i) const { return tables.SampleSize(i); }
  uint64_t ChunkOffset(size_t c) const { return tables.ChunkOffset(c); }
};

struct Reader {
  HandleHead head{kReadHandle};
  BlockFile file;
  const uint8_t* memory = nullptr;
  uint64_t fileSize = 0;
  uint8_t* moov = nullptr;
  size_t moovSize = 0;
  bool quickTime = false;
  bool fragmented = false;
  // Where the mdat boxes lie, in file order (the end of a damaged chunk).
  struct Range {
    uint64_t start, end;
  };
  PodArray<Range> mdats;
  // A fragmented file: where the scan of its top-level boxes stopped (the
  // first box not yet whole), for a file that is still growing.
  uint64_t scanPos = 0;
  uint64_t partialAt = UINT64_MAX;  // a fragment whose data is not all in the file yet
  PodArray<uint8_t> scratch;        // one moof at a time
  uint32_t timeScale = 0;
  uint64_t duration = 0;
  PodArray<RTrack*> tracks;
  PodArray<TrexBox> trex;
  uint64_t fragmentDuration = 0;
  uint64_t createdAt = 0;     // mvhd creation time, seconds since 1904
  int64_t dayMs = INT64_MIN;  // a ©day tag's time, UTC ms since 1970

  ~Reader() {
    for (size_t i = 0; i < tracks.Size(); ++i) delete tracks[i];
    free(moov);
  }
  // Sample bytes: through the file's blocks, as samples are read in order.
  bool ReadAt(uint64_t offset, void* out, size_t n) {
    if (offset > fileSize || n > fileSize - offset) return false;
    if (memory) {
      if (n) memcpy(out, memory + offset, n);
      return true;
    }
    return file.Read(offset, out, n);
  }
  // Box headers and moov, read once each: past the blocks.
  bool ReadOnce(uint64_t offset, void* out, size_t n) {
    if (!memory) return file.ReadDirect(offset, out, n);
    return ReadAt(offset, out, n);
  }
};

Reader* AsReader(MP4FileHandle h) {
  return KindOf(h) == kReadHandle ? static_cast<Reader*>(h) : nullptr;
}

RTrack* FindTrack(MP4FileHandle h, MP4TrackId id) {
  Reader* r = AsReader(h);
  if (!r || id == MP4_INVALID_TRACK_ID) return nullptr;
  for (size_t i = 0; i < r->tracks.Size(); ++i)
    if (r->tracks[i]->id == id) return r->tracks[i];
  return nullptr;
}

void FourCCText(uint32_t v, char out[5]) {
  out[0] = (char)(v >> 24);
  out[1] = (char)(v >> 16);
  out[2] = (char)(v >> 8);
  out[3] = (char)v;
  out[4] = 0;
}

// ---- box reader ----

// One box header from parent: 32-bit size and type, size 1 = a 64-bit size
// follows, size 0 = to the end of the parent. *body is the payload, clamped
// to the parent, and parent moves past it. False for a size smaller than its
// header or a header that does not fit.
bool ReadBox(ZrByteReader& parent, uint32_t* type, ZrByteReader* body) {
  size_t start = parent.Pos();
  uint32_t size32;
  if (!parent.ReadU32BE(&size32) || !parent.ReadFourCC(type)) return false;
  uint64_t size = size32;
  uint64_t header = 8;
  if (size32 == 1) {
    if (!parent.ReadU64BE(&size)) return false;
    header = 16;
  } else if (size32 == 0) {
    size = parent.Size() - start;
  }
  if (size < header) return false;
  uint64_t payload = size - header;
  *body = parent.ChildClamped(payload > (uint64_t)SIZE_MAX ? SIZE_MAX : (size_t)payload);
  return true;
}

struct Parser {
  Reader* reader;
  RTrack* track = nullptr;
  bool inEntry = false;  // inside the first sample entry of track
  int depth = 0;
};

bool ParseChildren(Parser& p, ZrByteReader& parent);

bool ParseContainer(Parser& p, ZrByteReader& body) { return ParseChildren(p, body); }

bool ParseMvhd(Parser& p, ZrByteReader& b) {
  MvhdBox mvhd;
  if (!ReadMvhd(b, &mvhd)) return false;
  p.reader->createdAt = mvhd.created;
  p.reader->timeScale = mvhd.timeScale;
  p.reader->duration = mvhd.duration;
  return true;
}

bool ParseMvex(Parser& p, ZrByteReader& body) {
  p.reader->fragmented = true;
  return ParseChildren(p, body);
}

// Track defaults of the fragments, kept until the tracks are known.
bool ParseTrex(Parser& p, ZrByteReader& b) {
  TrexBox trex;
  if (!ReadTrex(b, &trex)) return true;
  return p.reader->trex.Push(trex);
}

bool ParseMehd(Parser& p, ZrByteReader& b) {
  MehdBox mehd;
  if (ReadMehd(b, &mehd)) p.reader->fragmentDuration = mehd.fragmentDuration;
  return true;
}

bool ParseTrak(Parser& p, ZrByteReader& body) {
  RTrack* t = new (std::nothrow) RTrack;
  if (!t) return false;
  if (!p.reader->tracks.Push(t)) {
    delete t;
    return false;
  }
  RTrack* outer = p.track;
  p.track = t;
  bool ok = ParseChildren(p, body);
  p.track = outer;
  return ok;
}

bool ParseTkhd(Parser& p, ZrByteReader& b) {
  RTrack* t = p.track;
  if (!t) return true;
  TkhdBox tkhd;
  if (!ReadTkhd(b, &tkhd)) return false;
  t->id = tkhd.trackId;
  t->hasTkhd = true;
  t->tkhdWidth = tkhd.width;
  t->tkhdHeight = tkhd.height;
  return true;
}

bool ParseMdhd(Parser& p, ZrByteReader& b) {
  RTrack* t = p.track;
  if (!t) return true;
  MdhdBox mdhd;
  if (!ReadMdhd(b, &mdhd)) return false;
  t->timeScale = mdhd.timeScale;
  t->duration = mdhd.duration;
  t->hasMdhd = true;
  return true;
}

bool ParseHdlr(Parser& p, ZrByteReader& b) {
  RTrack* t = p.track;
  if (!t || t->hasHdlr) return true;  // a later hdlr (minf's, in QuickTime files) is the data handler
  HdlrBox hdlr;
  if (!ReadHdlr(b, &hdlr)) return false;
  FourCCText(hdlr.handler, t->type);
  t->hasHdlr = true;
  return true;
}

bool ParseVisualEntry(Parser& p, ZrByteReader& b) {
  RTrack* t = p.track;
  VisualEntry e;
  if (!ReadVisualEntry(b, &e)) return true;  // a short entry: no size and no children
  t->width = e.width;
  t->height = e.height;
  t->visual = true;
  return ParseChildren(p, b);
}

bool ParseAudioEntry(Parser& p, ZrByteReader& b) {
  RTrack* t = p.track;
  AudioEntry e;
  e.quickTime = p.reader->quickTime;
  bool complete = false;
  if (!ReadAudioEntry(b, &e, &complete)) return true;
  t->audio = true;
  t->channels = e.channels;
  t->sampleBits = e.sampleSize;
  if (!complete) return true;
  if (e.version == 2) {
    t->channels = e.channels32 > 0xFFFF ? -1 : (int)e.channels32;
    if (e.bitsPerChannel <= 0xFFFF) t->sampleBits = (uint16_t)e.bitsPerChannel;
  }
  return ParseChildren(p, b);
}

bool ParseStsd(Parser& p, ZrByteReader& b) {
  RTrack* t = p.track;
  if (!t) return true;
  StsdBox stsd;
  if (!ReadStsd(b, &stsd)) return false;
  const uint32_t count = stsd.entries;
  if (count > b.Remaining() / 8) return false;
  t->entryCount = count;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type;
    ZrByteReader entry;
    if (!ReadBox(b, &type, &entry)) return false;
    if (i != 0) continue;
    FourCCText(type, t->name);
    bool ok = true;
    p.inEntry = true;
    if (memcmp(t->type, "vide", 4) == 0)
      ok = ParseVisualEntry(p, entry);
    else if (memcmp(t->type, "soun", 4) == 0)
      ok = ParseAudioEntry(p, entry);
    p.inEntry = false;
    if (!ok) return false;
  }
  return true;
}

// A short or broken configuration keeps what was read before the damage.
bool ParseAvcC(Parser& p, ZrByteReader& b) {
  RTrack* t = p.track;
  if (!t || !p.inEntry || t->config != Config::kNone) return true;
  AvcCBox c;
  if (!ReadAvcC(b, &c)) return true;
  t->config = Config::kAvcC;
  t->profile = c.profile;
  t->level = c.level;
  t->lengthSize = (uint8_t)(c.lengthSizeMinusOne + 1);
  return t->sps.Append(c.sps.Data(), c.sps.Size()) && t->pps.Append(c.pps.Data(), c.pps.Size());
}

bool ParseHvcC(Parser& p, ZrByteReader& b) {
  RTrack* t = p.track;
  if (!t || !p.inEntry || t->config != Config::kNone) return true;
  HvcCBox c;
  if (!ReadHvcC(b, &c)) return true;
  t->config = Config::kHvcC;
  t->profile = c.profileByte;
  t->level = c.level;
  t->lengthSize = (uint8_t)(c.lengthSizeMinusOne + 1);
  return t->vps.Append(c.vps.Data(), c.vps.Size()) && t->sps.Append(c.sps.Data(), c.sps.Size()) &&
         t->pps.Append(c.pps.Data(), c.pps.Size());
}

bool ParseEsds(Parser& p, ZrByteReader& b) {
  RTrack* t = p.track;
  if (!t || !p.inEntry || t->hasEsds) return true;
  EsdsBox esds;
  if (!ReadEsds(b, &esds)) return true;
  t->objectType = esds.objectType;
  t->bufferSize = esds.bufferSize;
  t->maxBitrate = esds.maxBitrate;
  t->avgBitrate = esds.avgBitrate;
  t->dsi = ZrByteReader(esds.dsi, esds.dsiSize);
  t->hasEsds = true;
  return true;
}

bool ParseStts(Parser& p, ZrByteReader& b) { return !p.track || ReadStts(b, &p.track->tables); }
bool ParseCtts(Parser& p, ZrByteReader& b) { return !p.track || ReadCtts(b, &p.track->tables); }
bool ParseStss(Parser& p, ZrByteReader& b) { return !p.track || ReadStss(b, &p.track->tables); }
bool ParseStsc(Parser& p, ZrByteReader& b) { return !p.track || ReadStsc(b, &p.track->tables); }
bool ParseStco(Parser& p, ZrByteReader& b) { return !p.track || ReadChunkOffsets(b, false, &p.track->tables); }
bool ParseCo64(Parser& p, ZrByteReader& b) { return !p.track || ReadChunkOffsets(b, true, &p.track->tables); }
bool ParseStsz(Parser& p, ZrByteReader& b) {
  RTrack* t = p.track;
  if (!t) return true;
  if (!ReadStsz(b, &t->tables)) return false;
  t->samples = t->tables.samples;
  return true;
}

// The presentation start of the edit list: the empty edits in front and
// the media time of the first edit that shows media.
bool ParseElst(Parser& p, ZrByteReader& b) {
  RTrack* t = p.track;
  if (!t || t->hasEdits) return true;
  ElstBox elst;
  if (!ReadElst(b, &elst)) return true;  // a broken edit list is no edit list
  uint64_t delay = 0;
  for (size_t i = 0; i < elst.entries.Size(); ++i) {
    const ElstEntry& e = elst.entries[i];
    if (e.mediaTime == -1) {
      if (delay + e.segmentDuration >= delay) delay += e.segmentDuration;
      continue;
    }
    if (e.mediaTime < 0) break;
    t->hasEdits = true;
    t->editMediaTime = e.mediaTime;
    t->editDelay = delay;
    break;
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fff][Z|+HH:MM|-HH:MM]" as UTC ms since 1970; a
// time without a zone is taken as UTC. False for any other text.
bool ParseIsoTime(const char* text, size_t n, int64_t* ms) {
  char buf[64];
  if (n >= sizeof buf) n = sizeof buf - 1;
  memcpy(buf, text, n);
  buf[n] = 0;
  int y, mo, d, h, mi, sec, used = 0;
  if (sscanf(buf, "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  const char* rest = buf + used;
  int frac = 0;
  if (*rest == '.') {
    int digits = 0;
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest)
      if (digits++ < 3) frac = frac * 10 + (*rest - '0');
    for (; digits < 3; ++digits) frac *= 10;
  }
  int64_t zone = 0;
  if (*rest == '+' || *rest == '-') {
    int zh = 0, zm = 0;
    if (sscanf(rest + 1, "%2d:%2d", &zh, &zm) < 1) return false;
    zone = (int64_t)(zh * 60 + zm) * 60 * (*rest == '+' ? 1 : -1);
  }
  int64_t secs = ZrDaysFromCivil(y, (unsigned)mo, (unsigned)d) * 86400 + h * 3600 + mi * 60 + sec - zone;
  *ms = secs * 1000 + frac;
  return true;
}

// A ©day tag: in udta as QuickTime text (16-bit length, language, text)
// or in an ilst item as a data box (type, locale, text).
bool ParseDay(Parser& p, ZrByteReader& b) {
  if (p.track || p.reader->dayMs != INT64_MIN) return true;
  uint32_t size = 0, type = 0;
  int64_t ms = 0;
  if (b.PeekU32BE(0, &size) && b.PeekU32BE(4, &type) && type == FourCC("data")) {
    ZrByteReader data;
    if (ReadBox(b, &type, &data) && data.Skip(8) &&
        ParseIsoTime(reinterpret_cast<const char*>(data.Current()), data.Remaining(), &ms))
      p.reader->dayMs = ms;
    return true;
  }
  uint16_t len, lang;
  if (b.ReadU16BE(&len) && b.ReadU16BE(&lang) && len <= b.Remaining() &&
      ParseIsoTime(reinterpret_cast<const char*>(b.Current()), len, &ms))
    p.reader->dayMs = ms;
  return true;
}

// The movie's user data (a track's is passed over: its boxes must not be
// taken for the track's own).
bool ParseUdta(Parser& p, ZrByteReader& b) { return p.track ? true : ParseChildren(p, b); }

// meta is a full box in ISO files and a plain one in QuickTime's.
bool ParseMeta(Parser& p, ZrByteReader& b) {
  if (p.track) return true;
  uint32_t first = 0;
  if (b.PeekU32BE(0, &first) && first == 0 && !b.Skip(4)) return true;
  return ParseChildren(p, b);
}

struct BoxHandler {
  uint32_t type;
  bool (*parse)(Parser&, ZrByteReader&);
};

// Every box the reader looks into; anything else is skipped.
constexpr BoxHandler kBoxHandlers[] = {
    {FourCC("mvhd"), ParseMvhd}, {FourCC("mvex"), ParseMvex},
    {FourCC("trak"), ParseTrak}, {FourCC("tkhd"), ParseTkhd},
    {FourCC("mdia"), ParseContainer}, {FourCC("mdhd"), ParseMdhd},
    {FourCC("hdlr"), ParseHdlr}, {FourCC("minf"), ParseContainer},
    {FourCC("stbl"), ParseContainer}, {FourCC("stsd"), ParseStsd},
    {FourCC("avcC"), ParseAvcC}, {FourCC("hvcC"), ParseHvcC},
    {FourCC("esds"), ParseEsds}, {FourCC("wave"), ParseContainer},
    {FourCC("stts"), ParseStts}, {FourCC("ctts"), ParseCtts},
    {FourCC("stss"), ParseStss}, {FourCC("stsz"), ParseStsz},
    {FourCC("stsc"), ParseStsc}, {FourCC("stco"), ParseStco},
    {FourCC("co64"), ParseCo64}, {FourCC("edts"), ParseContainer},
    {FourCC("elst"), ParseElst}, {FourCC("trex"), ParseTrex},
    {FourCC("mehd"), ParseMehd}, {FourCC("udta"), ParseUdta},
    {FourCC("meta"), ParseMeta}, {FourCC("ilst"), ParseContainer},
    {0xA9646179u /* ©day */, ParseDay},
};

bool ParseChildren(Parser& p, ZrByteReader& parent) {
  if (p.depth >= kMaxDepth) return false;
  ++p.depth;
  bool ok = true;
  while (ok && parent.Remaining() >= 8) {
    uint32_t type;
    ZrByteReader body;
    if (!ReadBox(parent, &type, &body)) {
      ok = false;
      break;
    }
    for (const BoxHandler& h : kBoxHandlers) {
      if (h.type == type) {
        ok = h.parse(p, body);
        break;
      }
    }
  }
  --p.depth;
  return ok;
}

// ---- checks and indexes once moov is read ----

size_t LastAtOrBelow(const PodArray<uint32_t>& firsts, uint32_t v) {
  size_t lo = 0, hi = firsts.Size();  // firsts[0] is 0
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (firsts[mid] <= v)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

// A size entry no sample of this file can have.
bool ImpossibleSize(uint32_t size, uint64_t fileSize) { return size > kMaxSampleBytes || size > fileSize; }

bool IndexTrack(RTrack* t, uint64_t fileSize) {
  if (!t->hasTkhd || t->id == 0 || !t->hasMdhd || !t->hasHdlr) return false;
  if (t->samples == 0) return true;
  if (!t->tables.stts.Present() || !t->tables.stsc.Present() || !t->tables.chunks.Present()) return false;

  // stts must account for every sample, no more and no fewer.
  if (!t->sttsFirst.Reserve(t->tables.stts.Count()) || !t->sttsStart.Reserve(t->tables.stts.Count()) ||
      !t->sttsDelta.Reserve(t->tables.stts.Count()))
    return false;
  uint64_t n = 0, time = 0;
  for (uint32_t e = 0; e < t->tables.stts.Count(); ++e) {
    uint32_t count = t->tables.stts.Get(e, 0), delta = t->tables.stts.Get(e, 1);
    if (count == 0) continue;
    t->sttsFirst.PushReserved((uint32_t)n);
    t->sttsStart.PushReserved(time);
    t->sttsDelta.PushReserved(delta);
    n += count;
    time += (uint64_t)count * delta;
    if (n > t->samples) return false;
  }
  if (n != t->samples) return false;

  // Chunks from stsc: first chunks from 1, increasing; enough chunks for
  // every sample.
  uint64_t sample = 0;
  uint32_t chunkCount = t->tables.chunks.Count();
  uint32_t prevFirst = 0;
  for (uint32_t e = 0; e < t->tables.stsc.Count() && sample < t->samples; ++e) {
    uint32_t first = t->tables.stsc.Get(e, 0), perChunk = t->tables.stsc.Get(e, 1);
    if (first == 0 || first <= prevFirst || (e == 0 && first != 1)) return false;
    prevFirst = first;
    uint32_t next = e + 1 < t->tables.stsc.Count() ? t->tables.stsc.Get(e + 1, 0) : chunkCount + 1;
    if (next > chunkCount + 1) next = chunkCount + 1;
    // One slot per chunk: chunkFirst[c] is the first sample of chunk c + 1
    // (an empty chunk shares it with the next one).
    for (uint32_t c = first; c < next && sample < t->samples; ++c) {
      if (!t->chunkFirst.Push((uint32_t)sample)) return false;
      sample += perChunk;
    }
  }
  if (sample < t->samples) return false;
  // chunkFirst[c] is the first sample of chunk c (chunks that hold nothing
  // share the first sample of the next one); the search takes the last
  // chunk whose first sample is at or below a sample, which is the chunk
  // that holds it.

  if (t->tables.ctts.Present()) {
    if (!t->cttsFirst.Reserve(t->tables.ctts.Count())) return false;
    uint64_t m = 0;
    for (uint32_t e = 0; e < t->tables.ctts.Count() && m < t->samples; ++e) {
      t->cttsFirst.PushReserved((uint32_t)m);
      m += t->tables.ctts.Get(e, 0);
    }
  }
  if (t->tables.stss.Present()) {
    uint32_t prev = 0;
    for (uint32_t i = 0; i < t->tables.stss.Count(); ++i) {
      uint32_t s = t->tables.stss.Get(i);
      if (s <= prev) return false;
      prev = s;
    }
  }
  if (t->tables.fixedSize) {
    // No table: the count need not be backed by bytes, so no walk over it.
    t->totalBytes = (uint64_t)t->tables.fixedSize * t->samples;
    t->maxSize = t->tables.fixedSize;
    return true;
  }
  for (uint32_t i = 0; i < t->samples; ++i) {
    uint32_t s = t->SampleSize(i);
    if (ImpossibleSize(s, fileSize)) {
      t->damagedSizes = true;
      continue;
    }
    t->totalBytes += s;
    if (s > t->maxSize) t->maxSize = s;
  }
  return true;
}

// LastAtOrBelow, trying `hint` and the slot after it first.
size_t LastAtOrBelowFrom(const PodArray<uint32_t>& firsts, uint32_t v, size_t hint) {
  size_t n = firsts.Size();
  for (size_t k = hint; k < n && k <= hint + 1; ++k)
    if (firsts[k] <= v && (k + 1 == n || firsts[k + 1] > v)) return k;
  return LastAtOrBelow(firsts, v);
}

// The chunk that holds sample i (from 0): the last chunk whose first sample
// is at or below i (an empty chunk shares its first sample with the next).
size_t ChunkOf(const RTrack* t, uint32_t i) {
  return LastAtOrBelowFrom(t->chunkFirst, i, t->cursorChunk == (size_t)-1 ? 0 : t->cursorChunk);
}

// Whether sample id (from 1) is a sync sample: true without stss.
bool IsSync(RTrack* t, uint32_t id) {
  if (!t->tables.stss.Present()) return true;
  uint32_t n = t->tables.stss.Count();
  // In order, the first entry at or after id is the last one or the next.
  uint32_t k = t->lastStss;
  for (uint32_t j = k; j < n && j <= k + 1; ++j) {
    if ((j == 0 || t->tables.stss.Get((j - 1)) < id) && t->tables.stss.Get(j) >= id) {
      t->lastStss = j;
      return t->tables.stss.Get(j) == id;
    }
  }
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (t->tables.stss.Get(mid) < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  t->lastStss = lo;
  return lo < n && t->tables.stss.Get(lo) == id;
}

// Where a damaged chunk ends: at the next chunk of any track or the end of
// its mdat, whichever comes first; the file's end when neither is known.
uint64_t ChunkEnd(const Reader* r, uint64_t chunkAt) {
  uint64_t end = r->fileSize;
  for (size_t m = 0; m < r->mdats.Size(); ++m)
    if (chunkAt >= r->mdats[m].start && chunkAt < r->mdats[m].end && r->mdats[m].end < end) end = r->mdats[m].end;
  for (size_t k = 0; k < r->tracks.Size(); ++k) {
    const RTrack* o = r->tracks[k];
    for (uint32_t c = 0; c < o->tables.chunks.Count(); ++c) {
      uint64_t off = o->ChunkOffset(c);
      if (off > chunkAt && off < end) end = off;
    }
  }
  return end;
}

// The file offset and size of sample i (from 0). A sample whose size entry
// is impossible is damage: it is not read, and the samples behind it in its
// chunk are placed back from the chunk's end, so that one bad entry costs
// one sample.
bool Locate(Reader* r, RTrack* t, uint32_t i, uint64_t* at, uint32_t* sizeOut) {
  size_t c = ChunkOf(t, i);
  uint64_t chunkAt = t->ChunkOffset(c);
  if (chunkAt > r->fileSize) return false;
  uint64_t room = r->fileSize - chunkAt;
  uint32_t size = t->SampleSize(i);
  if (ImpossibleSize(size, r->fileSize)) {
    t->cursorChunk = (size_t)-1;
    return false;
  }
  uint64_t rel = 0;
  uint32_t first = t->chunkFirst[c];
  if (t->tables.fixedSize) {
    rel = (uint64_t)(i - first) * t->tables.fixedSize;
  } else if (t->cursorChunk == c && t->cursorSample == i) {
    rel = t->cursorRel;
  } else {
    bool damaged = false;
    for (uint32_t k = first; k < i && rel <= room; ++k) {
      uint32_t s = t->SampleSize(k);
      if (ImpossibleSize(s, r->fileSize)) {
        damaged = true;
        break;
      }
      rel += s;
    }
    if (damaged) {
      uint32_t last = c + 1 < t->chunkFirst.Size() ? t->chunkFirst[c + 1] : t->samples;
      uint64_t behind = 0;
      for (uint32_t k = i; k < last; ++k) {
        uint32_t s = t->SampleSize(k);
        if (ImpossibleSize(s, r->fileSize)) return false;
        behind += s;
      }
      uint64_t end = ChunkEnd(r, chunkAt);
      if (end < chunkAt || behind > end - chunkAt) return false;
      rel = end - chunkAt - behind;
    }
  }
  if (rel > room || size > room - rel) return false;
  t->cursorChunk = c;
  t->cursorSample = i + 1;
  t->cursorRel = rel + size;
  *at = chunkAt + rel;
  *sizeOut = size;
  return true;
}

// The decoding time of sample i (from 0; i == samples gives the end).
uint64_t DecodeTime(RTrack* t, uint32_t i) {
  if (t->sttsFirst.Empty()) return 0;
  if (i >= t->samples) {
    size_t e = t->sttsFirst.Size() - 1;
    return t->sttsStart[e] + (uint64_t)(t->samples - t->sttsFirst[e]) * t->sttsDelta[e];
  }
  size_t e = LastAtOrBelowFrom(t->sttsFirst, i, t->lastStts);
  t->lastStts = e;
  return t->sttsStart[e] + (uint64_t)(i - t->sttsFirst[e]) * t->sttsDelta[e];
}

void ResetIndex(RTrack* t) {
  t->sttsFirst.Clear();
  t->sttsStart.Clear();
  t->sttsDelta.Clear();
  t->chunkFirst.Clear();
  t->cttsFirst.Clear();
  t->totalBytes = 0;
  t->maxSize = 0;
  t->damagedSizes = false;
  t->cursorChunk = (size_t)-1;
  t->cursorSample = 0;
  t->cursorRel = 0;
  t->lastStts = t->lastCtts = 0;
  t->lastStss = 0;
}

// The built tables as the track's tables, then its indexes anew.
bool UseBuilt(Reader* r, RTrack* t) {
  SampleTable* b = t->built;
  if (!b->FinishStsc()) return false;
  t->tables.ViewOf(*b);
  t->samples = b->samples;
  if (t->decodeBase + b->duration > t->duration) t->duration = t->decodeBase + b->duration;
  ResetIndex(t);
  if (!IndexTrack(t, r->fileSize)) return false;
  if (t->timeScale && r->timeScale) {
    uint64_t movie = MulDiv(t->duration, r->timeScale, t->timeScale);
    if (movie > r->duration) r->duration = movie;
  }
  return true;
}

// The samples that moov itself holds (fragmented files may begin so) go
// first into the built tables.
bool BuildFromMoov(Reader* r, RTrack* t) {
  if (!t->built) t->built = new (std::nothrow) SampleTable;
  if (!t->built) return false;
  for (size_t i = 0; i < r->trex.Size(); ++i)
    if (r->trex[i].trackId == t->id) t->trex = r->trex[i];
  if (t->samples == 0) return true;
  if (!IndexTrack(t, r->fileSize)) return false;
  SampleTable* b = t->built;
  t->nextDecode = DecodeTime(t, t->samples);
  for (size_t c = 0; c < t->chunkFirst.Size(); ++c) {
    uint32_t first = t->chunkFirst[c];
    uint32_t last = c + 1 < t->chunkFirst.Size() ? t->chunkFirst[c + 1] : t->samples;
    if (last <= first) continue;
    if (!b->BeginChunkRoom(t->ChunkOffset(c))) return false;
    for (uint32_t i = first; i < last; ++i) {
      MP4Timestamp start = DecodeTime(t, i);
      uint32_t d = (uint32_t)(DecodeTime(t, i + 1) - start);
      int64_t offset = 0;
      if (t->tables.ctts.Present() && !t->cttsFirst.Empty()) {
        size_t k = LastAtOrBelow(t->cttsFirst, i);
        uint32_t count = t->tables.ctts.Get(k, 0), value = t->tables.ctts.Get(k, 1);
        if (i - t->cttsFirst[k] < count) offset = t->tables.cttsVersion == 1 ? (int64_t)(int32_t)value : (int64_t)value;
      }
      if (!b->AddSampleRoom(d, t->SampleSize(i), IsSync(t, i + 1), offset)) return false;
    }
  }
  return true;
}

RTrack* TrackById(Reader* r, uint32_t id) {
  for (size_t i = 0; i < r->tracks.Size(); ++i)
    if (r->tracks[i]->id == id) return r->tracks[i];
  return nullptr;
}

// One fragment: each track fragment's runs become chunks of its track.
// Samples whose bytes are not (yet) all in the file are left: *whole
// says whether every sample was taken. A fragment taken in part before
// (the file grew since) skips what it gave then.
bool TakeMoof(Reader* r, uint64_t pos, uint64_t size, uint64_t header, bool* whole) {
  *whole = true;
  uint64_t payload = size - header;
  if (payload > kMaxMoovSize) return false;
  r->scratch.Clear();
  if (!r->scratch.Reserve((size_t)payload)) return false;
  if (!r->ReadOnce(pos + header, r->scratch.Data(), (size_t)payload)) return false;
  bool again = r->partialAt == pos;
  ZrByteReader moof(r->scratch.Data(), (size_t)payload);
  uint64_t trafDataEnd = pos;
  bool firstTraf = true;
  while (moof.Remaining() >= 8) {
    uint32_t type;
    ZrByteReader traf;
    if (!ReadBox(moof, &type, &traf)) break;
    if (type != FourCC("traf")) continue;
    TfhdBox tfhd;
    bool haveTfhd = false, haveTfdt = false;
    TfdtBox tfdt;
    RTrack* t = nullptr;
    uint64_t base = 0, runEnd = 0;
    bool firstRun = true;
    uint32_t skip = 0, index = 0;
    while (traf.Remaining() >= 8) {
      ZrByteReader body;
      if (!ReadBox(traf, &type, &body)) break;
      if (type == FourCC("tfhd")) {
        if (!ReadTfhd(body, &tfhd)) break;
        haveTfhd = true;
        t = TrackById(r, tfhd.trackId);
        if (t && !t->built) t = nullptr;
        if (tfhd.flags & kTfhdBaseDataOffset)
          base = tfhd.baseDataOffset;
        else if ((tfhd.flags & kTfhdDefaultBaseIsMoof) || firstTraf)
          base = pos;
        else
          base = trafDataEnd;
        runEnd = base;
        skip = again && t ? t->takenFromPartial : 0;
        if (t && again) t->takenFromPartial = 0;
      } else if (type == FourCC("tfdt")) {
        haveTfdt = ReadTfdt(body, &tfdt);
      } else if (type == FourCC("trun") && haveTfhd && t) {
        SampleTable* b = t->built;
        const TrexBox& x = t->trex;
        // A run of more samples than the file has bytes is damage, refused
        // before room is made for them.
        uint64_t bound = r->fileSize + 1;
        TrunBox trun;
        if (!ReadTrun(body, &trun, bound < UINT32_MAX ? (uint32_t)bound : UINT32_MAX)) break;
        uint64_t at = (trun.flags & kTrunDataOffset) ? base + (uint64_t)(int64_t)trun.dataOffset
                                                     : (firstRun ? base : runEnd);
        firstRun = false;
        uint32_t take = 0;
        uint64_t runStart = at;
        // Samples of this run that lie whole in the file.
        for (size_t i = 0; i < trun.samples.Size(); ++i) {
          const TrunSample& ts = trun.samples[i];
          uint32_t sz = (trun.flags & kTrunSize) ? ts.size : (tfhd.flags & kTfhdDefaultSize) ? tfhd.size : x.size;
          if (at > r->fileSize || sz > r->fileSize - at) break;
          at += sz;
          ++take;
        }
        if (take < trun.samples.Size()) *whole = false;
        uint32_t startIndex = index;
        index += (uint32_t)trun.samples.Size();
        at = runStart;
        uint32_t first = 0;
        // Already taken from this fragment before it was whole.
        while (first < take && startIndex + first < skip) {
          const TrunSample& ts = trun.samples[first];
          at += (trun.flags & kTrunSize) ? ts.size : (tfhd.flags & kTfhdDefaultSize) ? tfhd.size : x.size;
          ++first;
        }
        // Each sample at its decoding time: the fragment's tfdt for its
        // first, then one after the other. The first sample of a track
        // sets its start; a sample later than the one before lengthens
        // that one (a gap); one not later than it is passed over, as
        // players pass it.
        bool open = false;
        for (uint32_t i = first; i < take; ++i) {
          const TrunSample& ts = trun.samples[i];
          uint32_t d = (trun.flags & kTrunDuration) ? ts.duration
                       : (tfhd.flags & kTfhdDefaultDuration) ? tfhd.duration : x.duration;
          uint32_t sz = (trun.flags & kTrunSize) ? ts.size : (tfhd.flags & kTfhdDefaultSize) ? tfhd.size : x.size;
          uint32_t fl = (i == 0 && (trun.flags & kTrunFirstSampleFlags)) ? trun.firstSampleFlags
                        : (trun.flags & kTrunFlags) ? ts.flags
                        : (tfhd.flags & kTfhdDefaultFlags) ? tfhd.sampleFlags : x.flags;
          int64_t off = 0;
          if (trun.flags & kTrunCompositionOffset)
            off = trun.version == 1 ? (int64_t)ts.compositionOffset : (int64_t)(uint32_t)ts.compositionOffset;
          uint64_t dts = (haveTfdt && startIndex + i == 0) ? tfdt.baseMediaDecodeTime : t->nextDecode;
          t->nextDecode = dts + d;
          if (b->samples == 0) {
            t->decodeBase = dts;
          } else {
            uint64_t last = t->decodeBase + b->lastStart;
            if (dts <= last) {
              at += sz;
              open = false;
              continue;
            }
            if (dts != t->decodeBase + b->duration && dts - last <= UINT32_MAX &&
                !b->SetLastDuration((uint32_t)(dts - last)))
              return false;
          }
          if (!open && !b->BeginChunkRoom(at)) return false;
          open = true;
          if (!b->AddSampleRoom(d, sz, SampleFlagsSync(fl), off)) return false;
          at += sz;
        }
        if (take < trun.samples.Size()) t->takenFromPartial = startIndex + take;
        runEnd = at;
        if (runEnd > trafDataEnd) trafDataEnd = runEnd;
      }
    }
    firstTraf = false;
  }
  return true;
}

// The header of the top-level box at pos, read from the file: its type, its
// size (size 0 taken as "to the end of the file", toEnd set) and the
// header's own length. kUnread: its first 8 bytes cannot be read; kBroken:
// a 64-bit size that is not there, or a size smaller than the header.
struct TopBox {
  uint32_t type = 0;
  uint64_t size = 0, header = 8;
  bool toEnd = false;
};
enum class TopRead { kOk, kUnread, kBroken };

TopRead ReadTopBox(Reader* r, uint64_t pos, TopBox* b) {
  uint8_t h[16];
  if (!r->ReadOnce(pos, h, 8)) return TopRead::kUnread;
  ZrByteReader hr(h, 8);
  uint32_t size32 = 0;
  (void)hr.ReadU32BE(&size32);
  (void)hr.ReadFourCC(&b->type);
  b->size = size32;
  b->header = 8;
  b->toEnd = size32 == 0;
  if (size32 == 1) {
    if (r->fileSize - pos < 16 || !r->ReadOnce(pos + 8, h + 8, 8)) return TopRead::kBroken;
    ZrByteReader lr(h + 8, 8);
    (void)lr.ReadU64BE(&b->size);
    b->header = 16;
  } else if (b->toEnd) {
    b->size = r->fileSize - pos;
  }
  return b->size < b->header ? TopRead::kBroken : TopRead::kOk;
}

// Top-level boxes from r->scanPos on: fragments are taken as they come;
// the scan stops at the first box that is not whole (a file being written,
// or cut) and goes on from there when the file has grown.
int ScanFragments(Reader* r, bool* any) {
  uint64_t pos = r->scanPos;
  while (r->fileSize - pos >= 8) {
    TopBox b;
    if (ReadTopBox(r, pos, &b) != TopRead::kOk) break;
    // To the end: only an mdat that is still being written says so.
    if (b.toEnd && b.type != FourCC("mdat")) break;
    if (b.size > r->fileSize - pos) break;  // not whole yet
    if (b.type == FourCC("moof")) {
      bool whole = true;
      if (!TakeMoof(r, pos, b.size, b.header, &whole)) return MP4_READ_DAMAGED;
      *any = true;
      if (!whole) {
        r->partialAt = pos;
        break;
      }
      r->partialAt = UINT64_MAX;
    }
    if (b.toEnd) break;
    pos += b.size;
  }
  r->scanPos = pos;
  return MP4_READ_OK;
}

bool ParseMoov(Reader* r) {
  ZrByteReader moov(r->moov, r->moovSize);
  Parser p{r};
  if (!ParseChildren(p, moov)) return false;
  for (size_t i = 0; i < r->tracks.Size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (r->tracks[j]->id == r->tracks[i]->id) return false;
  for (size_t i = 0; i < r->tracks.Size(); ++i) {
    RTrack* t = r->tracks[i];
    if (r->fragmented) {
      if (!t->hasTkhd || t->id == 0 || !t->hasMdhd || !t->hasHdlr) return false;
      if (!BuildFromMoov(r, t)) return false;
    } else if (!IndexTrack(t, r->fileSize)) {
      return false;
    }
  }
  return true;
}

// Top-level boxes by their headers; moov is loaded, mdat is passed over.
int Load(Reader* r) {
  uint64_t pos = 0;
  bool haveMoov = false, broken = false, sawFtyp = false;
  uint64_t firstMoof = UINT64_MAX;
  while (r->fileSize - pos >= 8) {
    TopBox b;
    const TopRead got = ReadTopBox(r, pos, &b);
    if (got == TopRead::kUnread) return MP4_READ_OPEN_FAILED;
    if (got == TopRead::kBroken) {
      broken = true;
      break;
    }
    const uint32_t type = b.type;
    const uint64_t size = b.size, header = b.header;
    bool whole = size <= r->fileSize - pos;
    if (type == FourCC("mdat")) {
      uint64_t end = whole ? pos + size : r->fileSize;
      if (!r->mdats.Push({pos + header, end})) return MP4_READ_DAMAGED;
    }
    if (type == FourCC("moof")) {
      r->fragmented = true;
      if (firstMoof == UINT64_MAX) firstMoof = pos;
      // The fragments are taken once moov is known; the rest of the boxes
      // are walked by that scan.
      if (haveMoov) break;
    } else if (type == FourCC("ftyp") && !sawFtyp && whole) {
      // The major brand says QuickTime; the first brands are enough.
      uint8_t head[64];
      const size_t n = size - header < sizeof head ? (size_t)(size - header) : sizeof head;
      FtypBox ftyp;
      ZrByteReader body(head, n);
      sawFtyp = true;
      if (r->ReadOnce(pos + header, head, n) && ReadFtyp(body, &ftyp))
        r->quickTime = ftyp.major == FourCC("qt  ");
    } else if (type == FourCC("moov") && !haveMoov) {
      if (!whole || size - header > kMaxMoovSize) return MP4_READ_DAMAGED;
      r->moovSize = (size_t)(size - header);
      r->moov = static_cast<uint8_t*>(malloc(r->moovSize ? r->moovSize : 1));
      if (!r->moov || !r->ReadOnce(pos + header, r->moov, r->moovSize)) return MP4_READ_DAMAGED;
      haveMoov = true;
      if (firstMoof != UINT64_MAX) break;
    }
    if (!whole) break;  // a cut tail (a recording still being written)
    pos += size;
  }
  if (!haveMoov) return broken ? MP4_READ_DAMAGED : MP4_READ_NO_MOOV;
  // Files without ftyp are QuickTime's older form.
  if (!sawFtyp) r->quickTime = true;
  if (!ParseMoov(r)) return MP4_READ_DAMAGED;
  if (!r->fragmented) return MP4_READ_OK;
  r->scanPos = firstMoof != UINT64_MAX ? firstMoof : pos;
  bool any = false;
  int rc = ScanFragments(r, &any);
  if (rc != MP4_READ_OK) return rc;
  for (size_t i = 0; i < r->tracks.Size(); ++i)
    if (!UseBuilt(r, r->tracks[i])) return MP4_READ_DAMAGED;
  return MP4_READ_OK;
}

MP4FileHandle Open(Reader* r, int* result) {
  int rc = r ? Load(r) : MP4_READ_DAMAGED;
  if (result) *result = rc;
  if (rc != MP4_READ_OK) {
    delete r;
    return MP4_INVALID_FILE_HANDLE;
  }
  return r;
}

// ---- MP4Info ----

const char* H264ProfileName(uint8_t profile) {
  switch (profile) {
    case 66: return "Baseline";
    case 77: return "Main";
    case 88: return "Extended";
    case 100: return "High";
    case 110: return "High 10";
    case 122: return "High 4:2:2";
    case 144: return "High 4:4:4";
    case 244: return "High 4:4:4";
  }
  return "Unknown Profile";
}

const char* H265ProfileName(uint8_t profile) {
  switch (profile & 0x1F) {
    case 1: return "Main";
    case 2: return "Main 10";
    case 3: return "Main Still Picture";
    case 4: return "RExt";
  }
  return "Unknown Profile";
}

const char* AacName(uint8_t type) {
  switch (type) {
    case 1: return "MPEG-4 AAC Main";
    case 2: return "MPEG-4 AAC LC";
    case 3: return "MPEG-4 AAC SSR";
    case 4: return "MPEG-4 AAC LTP";
    case 5: return "MPEG-4 AAC HE";
    case 29: return "MPEG-4 AAC HEv2";
  }
  return "MPEG-4 Audio";
}

// Text that grows; an allocation failure leaves it null.
struct Text {
  char* data = nullptr;
  size_t size = 0;
  bool failed = false;
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (failed) return;
    va_list ap;
    va_start(ap, fmt);
    char piece[512];
    int n = vsnprintf(piece, sizeof piece, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = (size_t)n < sizeof piece ? (size_t)n : sizeof piece - 1;
    char* grown = static_cast<char*>(realloc(data, size + len + 1));
    if (!grown) {
      free(data);
      data = nullptr;
      failed = true;
      return;
    }
    data = grown;
    memcpy(data + size, piece, len);
    size += len;
    data[size] = 0;
  }
};

void Describe(MP4FileHandle h, const RTrack* t, Text& out) {
  uint64_t ms = t->timeScale ? MulDiv(t->duration, 1000, t->timeScale) : 0;
  double secs = (double)ms / 1000.0;
  unsigned kbps = (unsigned)(((uint64_t)MP4GetTrackBitRate(h, t->id) + 500) / 1000);
  if (memcmp(t->type, "vide", 4) == 0) {
    char name[64];
    if (t->config == Config::kAvcC && (!memcmp(t->name, "avc1", 4) || !memcmp(t->name, "avc3", 4))) {
      if (t->level % 10)
        snprintf(name, sizeof name, "H264 %s@%u.%u", H264ProfileName(t->profile), t->level / 10,
                 t->level % 10);
      else
        snprintf(name, sizeof name, "H264 %s@%u", H264ProfileName(t->profile), t->level / 10);
    } else if (t->config == Config::kHvcC) {
      unsigned major = t->level / 30, minor = (t->level % 30) / 3;
      if (minor)
        snprintf(name, sizeof name, "H265 %s@%u.%u", H265ProfileName(t->profile), major, minor);
      else
        snprintf(name, sizeof name, "H265 %s@%u", H265ProfileName(t->profile), major);
    } else {
      snprintf(name, sizeof name, "%s", t->name[0] ? t->name : "unknown");
    }
    double fps = ms ? (double)t->samples / (double)ms * 1000.0 : 0.0;
    out.Printf("%u\tvideo\t%s, %.3f secs, %u kbps, %ux%u @ %f fps\n", t->id, name, secs, kbps,
               (unsigned)MP4GetTrackVideoWidth(h, t->id), (unsigned)MP4GetTrackVideoHeight(h, t->id),
               fps);
  } else if (memcmp(t->type, "soun", 4) == 0) {
    const char* name = t->name[0] ? t->name : "unknown";
    if (!memcmp(t->name, "mp4a", 4) && t->hasEsds && t->objectType == MP4_MPEG4_AUDIO_TYPE)
      name = AacName(MP4GetTrackAudioMpeg4Type(h, t->id));
    out.Printf("%u\taudio\t%s, %.3f secs, %u kbps, %u Hz\n", t->id, name, secs, kbps, t->timeScale);
  } else {
    out.Printf("%u\t%s\n", t->id, t->type);
  }
}

// Copies of parameter sets in arrays of count + 1, ended by null and 0.
bool CopySets(const PodArray<ParamRef>& sets, uint8_t*** pHeaders, uint32_t** pSizes) {
  size_t n = sets.Size();
  uint8_t** headers = static_cast<uint8_t**>(calloc(n + 1, sizeof(uint8_t*)));
  uint32_t* sizes = static_cast<uint32_t*>(calloc(n + 1, sizeof(uint32_t)));
  bool ok = headers && sizes;
  for (size_t i = 0; ok && i < n; ++i) {
    headers[i] = static_cast<uint8_t*>(malloc(sets[i].size ? sets[i].size : 1));
    if (!headers[i]) {
      ok = false;
      break;
    }
    memcpy(headers[i], sets[i].data, sets[i].size);
    sizes[i] = sets[i].size;
  }
  if (!ok) {
    for (size_t i = 0; headers && i < n; ++i) free(headers[i]);
    free(headers);
    free(sizes);
    return false;
  }
  *pHeaders = headers;
  *pSizes = sizes;
  return true;
}

void FreeSets(uint8_t** headers, uint32_t* sizes) {
  for (size_t i = 0; headers && headers[i]; ++i) free(headers[i]);
  free(headers);
  free(sizes);
}

bool IsAvc(const RTrack* t) { return !memcmp(t->name, "avc1", 4) || !memcmp(t->name, "avc3", 4); }
bool IsHevc(const RTrack* t) { return !memcmp(t->name, "hvc1", 4) || !memcmp(t->name, "hev1", 4); }

bool SameType(const char* a, const char* b) {
  for (int i = 0; i < 4; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
    if (x != y) return false;
    if (!x) return true;
  }
  return true;
}

}  // namespace

void CloseReader(MP4FileHandle h) { delete AsReader(h); }

}  // namespace zrmp4

using namespace zrmp4;

MP4FileHandle MP4Read(const char* fileName) { return MP4ReadWithResult(fileName, nullptr); }

MP4FileHandle MP4ReadWithResult(const char* fileName, int* result) {
  FILE* f = OpenFileUtf8(fileName, "rb");
  if (!f) {
    if (result) *result = MP4_READ_OPEN_FAILED;
    return MP4_INVALID_FILE_HANDLE;
  }
  return MP4ReadStream(f, result);
}

MP4FileHandle MP4ReadStream(FILE* file, int* result) {
  if (!file) {
    if (result) *result = MP4_READ_OPEN_FAILED;
    return MP4_INVALID_FILE_HANDLE;
  }
  Reader* r = new (std::nothrow) Reader;
  if (!r) {
    fclose(file);
    if (result) *result = MP4_READ_OPEN_FAILED;
    return MP4_INVALID_FILE_HANDLE;
  }
  if (!r->file.Attach(file)) {
    // Attach keeps the stream once it has taken it; a stream it refused
    // at once is still the caller's to close.
    if (!r->file.IsOpen()) fclose(file);
    delete r;
    if (result) *result = MP4_READ_OPEN_FAILED;
    return MP4_INVALID_FILE_HANDLE;
  }
  r->fileSize = r->file.Length();
  return Open(r, result);
}

MP4FileHandle MP4ReadMemory(const uint8_t* data, size_t size, int* result) {
  Reader* r = new (std::nothrow) Reader;
  if (!r) {
    if (result) *result = MP4_READ_DAMAGED;
    return MP4_INVALID_FILE_HANDLE;
  }
  r->memory = data;
  r->fileSize = data ? size : 0;
  return Open(r, result);
}

uint32_t MP4GetNumberOfTracks(MP4FileHandle hFile, const char* type, uint8_t) {
  Reader* r = AsReader(hFile);
  if (!r) return 0;
  uint32_t n = 0;
  for (size_t i = 0; i < r->tracks.Size(); ++i)
    if (!type || SameType(r->tracks[i]->type, type)) ++n;
  return n;
}

MP4TrackId MP4FindTrackId(MP4FileHandle hFile, uint16_t index, const char* type, uint8_t) {
  Reader* r = AsReader(hFile);
  if (!r) return MP4_INVALID_TRACK_ID;
  uint32_t n = 0;
  for (size_t i = 0; i < r->tracks.Size(); ++i) {
    if (type && !SameType(r->tracks[i]->type, type)) continue;
    if (n++ == index) return r->tracks[i]->id;
  }
  return MP4_INVALID_TRACK_ID;
}

const char* MP4GetTrackType(MP4FileHandle hFile, MP4TrackId trackId) {
  RTrack* t = FindTrack(hFile, trackId);
  return t ? t->type : nullptr;
}

uint32_t MP4GetTrackTimeScale(MP4FileHandle hFile, MP4TrackId trackId) {
  RTrack* t = FindTrack(hFile, trackId);
  return t ? t->timeScale : 0;
}

const char* MP4GetTrackMediaDataName(MP4FileHandle hFile, MP4TrackId trackId) {
  RTrack* t = FindTrack(hFile, trackId);
  return t && t->entryCount == 1 ? t->name : nullptr;
}

bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle hFile, MP4TrackId trackId,
                                   uint8_t*** pSeqHeaders, uint32_t** pSeqHeaderSize,
                                   uint8_t*** pPictHeader, uint32_t** pPictHeaderSize) {
  RTrack* t = FindTrack(hFile, trackId);
  if (!t || !pSeqHeaders || !pSeqHeaderSize || !pPictHeader || !pPictHeaderSize) return false;
  *pSeqHeaders = nullptr;
  *pSeqHeaderSize = nullptr;
  *pPictHeader = nullptr;
  *pPictHeaderSize = nullptr;
  if (!IsAvc(t) || t->config != Config::kAvcC) return true;
  if (!CopySets(t->sps, pSeqHeaders, pSeqHeaderSize)) return false;
  if (!CopySets(t->pps, pPictHeader, pPictHeaderSize)) {
    FreeSets(*pSeqHeaders, *pSeqHeaderSize);
    *pSeqHeaders = nullptr;
    *pSeqHeaderSize = nullptr;
    return false;
  }
  return true;
}

bool MP4GetTrackH264LengthSize(MP4FileHandle hFile, MP4TrackId trackId, uint32_t* pLength) {
  RTrack* t = FindTrack(hFile, trackId);
  if (!t || !pLength || t->config != Config::kAvcC) return false;
  *pLength = t->lengthSize;
  return true;
}

bool MP4GetTrackH265SeqPictHeaders(MP4FileHandle hFile, MP4TrackId trackId,
                                   uint8_t*** pVideoHeaders, uint32_t** pVideoHeaderSize,
                                   uint8_t*** pSeqHeaders, uint32_t** pSeqHeaderSize,
                                   uint8_t*** pPictHeader, uint32_t** pPictHeaderSize) {
  RTrack* t = FindTrack(hFile, trackId);
  if (!t || !pVideoHeaders || !pVideoHeaderSize || !pSeqHeaders || !pSeqHeaderSize ||
      !pPictHeader || !pPictHeaderSize)
    return false;
  *pVideoHeaders = nullptr;
  *pVideoHeaderSize = nullptr;
  *pSeqHeaders = nullptr;
  *pSeqHeaderSize = nullptr;
  *pPictHeader = nullptr;
  *pPictHeaderSize = nullptr;
  if (!IsHevc(t) || t->config != Config::kHvcC) return true;
  bool ok = CopySets(t->vps, pVideoHeaders, pVideoHeaderSize);
  if (ok && !CopySets(t->sps, pSeqHeaders, pSeqHeaderSize)) ok = false;
  if (ok && !CopySets(t->pps, pPictHeader, pPictHeaderSize)) ok = false;
  if (!ok) {
    FreeSets(*pVideoHeaders, *pVideoHeaderSize);
    FreeSets(*pSeqHeaders, *pSeqHeaderSize);
    *pVideoHeaders = nullptr;
    *pVideoHeaderSize = nullptr;
    *pSeqHeaders = nullptr;
    *pSeqHeaderSize = nullptr;
  }
  return ok;
}

bool MP4GetTrackH265LengthSize(MP4FileHandle hFile, MP4TrackId trackId, uint32_t* pLength) {
  RTrack* t = FindTrack(hFile, trackId);
  if (!t || !pLength || t->config != Config::kHvcC) return false;
  *pLength = t->lengthSize;
  return true;
}

uint8_t MP4GetTrackAudioMpeg4Type(MP4FileHandle hFile, MP4TrackId trackId) {
  RTrack* t = FindTrack(hFile, trackId);
  if (!t || !t->hasEsds || t->objectType != MP4_MPEG4_AUDIO_TYPE) return 0;
  uint8_t b0, b1;
  if (!t->dsi.PeekU8(0, &b0)) return 0;
  uint8_t type = b0 >> 3;
  if (type == 31) {
    if (!t->dsi.PeekU8(1, &b1)) return 0;
    type = (uint8_t)(32 + (((b0 & 7) << 3) | (b1 >> 5)));
  }
  return type;
}

// The channelConfiguration of an AudioSpecificConfig; 0 when it has none.
static int AscChannels(const ZrByteReader& asc) {
  uint64_t bits = 0;
  size_t have = 0;
  for (size_t i = 0; i < 8; ++i) {
    uint8_t b = 0;
    if (asc.PeekU8(i, &b)) have = i + 1;
    bits = bits << 8 | b;
  }
  int pos = 0;  // bits used from the top of the 64
  auto take = [&](int n) {
    uint32_t v = (uint32_t)(bits << pos >> (64 - n));
    pos += n;
    return v;
  };
  if (take(5) == 31) take(6);      // audioObjectType
  if (take(4) == 15) take(24);     // samplingFrequencyIndex, explicit rate
  if ((size_t)(pos + 4) > have * 8) return 0;
  uint32_t config = take(4);
  return config == 7 ? 8 : (int)config;
}

int MP4GetTrackAudioChannels(MP4FileHandle hFile, MP4TrackId trackId) {
  RTrack* t = FindTrack(hFile, trackId);
  if (!t || !t->audio) return -1;
  if (t->hasEsds && t->objectType == MP4_MPEG4_AUDIO_TYPE) {
    // ISO files keep 2 in the sample entry whatever the stream holds.
    int n = AscChannels(t->dsi);
    if (n > 0) return n;
  }
  return t->channels;
}

bool MP4GetTrackESConfiguration(MP4FileHandle hFile, MP4TrackId trackId, uint8_t** ppConfig,
                                uint32_t* pConfigSize) {
  if (ppConfig) *ppConfig = nullptr;
  if (pConfigSize) *pConfigSize = 0;
  RTrack* t = FindTrack(hFile, trackId);
  if (!t || !ppConfig || !pConfigSize || !t->hasEsds || t->dsi.Size() == 0) return false;
  uint8_t* copy = static_cast<uint8_t*>(malloc(t->dsi.Size()));
  if (!copy) return false;
  memcpy(copy, t->dsi.Data(), t->dsi.Size());
  *ppConfig = copy;
  *pConfigSize = (uint32_t)t->dsi.Size();
  return true;
}

uint32_t MP4GetTrackBitRate(MP4FileHandle hFile, MP4TrackId trackId) {
  RTrack* t = FindTrack(hFile, trackId);
  if (!t) return 0;
  if (t->hasEsds && t->avgBitrate) return t->avgBitrate;
  if (!t->timeScale) return 0;
  uint64_t ms = MulDiv(t->duration, 1000, t->timeScale);
  if (!ms) return 0;
  uint64_t rate = MulDiv(t->totalBytes, 8000, ms);
  return rate > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)rate;
}

MP4Duration MP4GetTrackFixedSampleDuration(MP4FileHandle hFile, MP4TrackId trackId) {
  RTrack* t = FindTrack(hFile, trackId);
  if (!t || t->tables.stts.Count() == 0) return 0;
  if (t->tables.stts.Count() > 1) return MP4_INVALID_DURATION;
  return t->tables.stts.Get(0, 1);
}

MP4SampleId MP4GetTrackNumberOfSamples(MP4FileHandle hFile, MP4TrackId trackId) {
  RTrack* t = FindTrack(hFile, trackId);
  return t ? t->samples : 0;
}

MP4Duration MP4GetTrackDuration(MP4FileHandle hFile, MP4TrackId trackId) {
  RTrack* t = FindTrack(hFile, trackId);
  return t ? t->duration : 0;
}

uint32_t MP4GetTrackMaxSampleSize(MP4FileHandle hFile, MP4TrackId trackId) {
  RTrack* t = FindTrack(hFile, trackId);
  return t ? t->maxSize : 0;
}

uint32_t MP4GetSampleSize(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId) {
  RTrack* t = FindTrack(hFile, trackId);
  if (!t || sampleId == 0 || sampleId > t->samples) return 0;
  return t->SampleSize(sampleId - 1);
}

uint16_t MP4GetTrackVideoWidth(MP4FileHandle hFile, MP4TrackId trackId) {
  RTrack* t = FindTrack(hFile, trackId);
  if (!t || !t->visual) return 0;
  return t->width ? t->width : (uint16_t)(t->tkhdWidth >> 16);
}

uint16_t MP4GetTrackVideoHeight(MP4FileHandle hFile, MP4TrackId trackId) {
  RTrack* t = FindTrack(hFile, trackId);
  if (!t || !t->visual) return 0;
  return t->height ? t->height : (uint16_t)(t->tkhdHeight >> 16);
}

double MP4GetTrackVideoFrameRate(MP4FileHandle hFile, MP4TrackId trackId) {
  RTrack* t = FindTrack(hFile, trackId);
  if (!t || !t->duration || !t->timeScale) return 0.0;
  return (double)t->samples * (double)t->timeScale / (double)t->duration;
}

uint32_t MP4GetTimeScale(MP4FileHandle hFile) {
  Reader* r = AsReader(hFile);
  return r ? r->timeScale : 0;
}

MP4Duration MP4GetDuration(MP4FileHandle hFile) {
  Reader* r = AsReader(hFile);
  return r ? r->duration : 0;
}

bool MP4ReadSample(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId,
                   uint8_t** ppBytes, uint32_t* pNumBytes, MP4Timestamp* pStartTime,
                   MP4Duration* pDuration, MP4Duration* pRenderingOffset, bool* pIsSyncSample) {
  Reader* r = AsReader(hFile);
  RTrack* t = FindTrack(hFile, trackId);
  if (!r || !t || !ppBytes || !pNumBytes || sampleId == 0 || sampleId > t->samples) return false;
  uint32_t i = sampleId - 1;

  uint64_t at;
  uint32_t size;
  if (!Locate(r, t, i, &at, &size)) return false;

  bool allocated = false;
  if (*ppBytes) {
    if (*pNumBytes < size) return false;
  } else {
    *ppBytes = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (!*ppBytes) return false;
    allocated = true;
  }
  if (!r->ReadAt(at, *ppBytes, size)) {
    if (allocated) {
      free(*ppBytes);
      *ppBytes = nullptr;
    }
    return false;
  }
  *pNumBytes = size;

  size_t e = LastAtOrBelowFrom(t->sttsFirst, i, t->lastStts);
  t->lastStts = e;
  uint32_t delta = t->sttsDelta[e];
  if (pStartTime) *pStartTime = t->decodeBase + t->sttsStart[e] + (uint64_t)(i - t->sttsFirst[e]) * delta;
  if (pDuration) *pDuration = delta;

  if (pRenderingOffset) {
    MP4Duration offset = 0;
    if (t->tables.ctts.Present() && !t->cttsFirst.Empty()) {
      size_t k = LastAtOrBelowFrom(t->cttsFirst, i, t->lastCtts);
      t->lastCtts = k;
      uint32_t count = t->tables.ctts.Get(k, 0), value = t->tables.ctts.Get(k, 1);
      if (i - t->cttsFirst[k] < count)
        offset = t->tables.cttsVersion == 1 ? (MP4Duration)(int64_t)(int32_t)value : value;
    }
    *pRenderingOffset = offset;
  }
  if (pIsSyncSample) *pIsSyncSample = IsSync(t, sampleId);
  return true;
}

namespace {

// The index of the first sync-table entry that names sample id or a later one
// (the table's count when none does).
uint32_t FirstSyncEntryFrom(const RTrack* t, uint64_t id) {
  uint32_t lo = 0, hi = t->tables.stss.Count();
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (t->tables.stss.Get(mid) < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace

MP4SampleId MP4GetSampleIdFromTime(MP4FileHandle hFile, MP4TrackId trackId, MP4Timestamp when,
                                   bool wantSyncSample) {
  RTrack* t = FindTrack(hFile, trackId);
  if (!t || t->samples == 0) return MP4_INVALID_SAMPLE_ID;
  when = when > t->decodeBase ? when - t->decodeBase : 0;
  uint64_t elapsed = 0;
  uint64_t firstId = 1;
  uint64_t found = 0;
  for (uint32_t e = 0; e < t->tables.stts.Count(); ++e) {
    uint32_t count = t->tables.stts.Get(e, 0), delta = t->tables.stts.Get(e, 1);
    uint64_t span = (uint64_t)count * delta;
    if (when >= elapsed && when - elapsed <= span) {
      found = firstId + (delta ? (when - elapsed) / delta : 0);
      break;
    }
    elapsed += span;
    firstId += count;
  }
  if (!found || found > 0xFFFFFFFFu) return MP4_INVALID_SAMPLE_ID;
  if (!wantSyncSample || !t->tables.stss.Present()) return (MP4SampleId)found;
  // The first sync sample at or after it.
  const uint32_t lo = FirstSyncEntryFrom(t, found);
  if (lo == t->tables.stss.Count()) return MP4_INVALID_SAMPLE_ID;
  uint32_t sync = t->tables.stss.Get(lo);
  return sync <= t->samples ? sync : MP4_INVALID_SAMPLE_ID;
}

MP4SampleId MP4GetSyncSampleBefore(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId) {
  RTrack* t = FindTrack(hFile, trackId);
  if (!t || t->samples == 0 || sampleId <= 1) return MP4_INVALID_SAMPLE_ID;
  const uint64_t before = sampleId > t->samples ? (uint64_t)t->samples + 1 : sampleId;
  if (!t->tables.stss.Present()) return (MP4SampleId)(before - 1);
  // The first entry at or after `before`; the one ahead of it is the answer.
  const uint32_t lo = FirstSyncEntryFrom(t, before);
  if (lo == 0) return MP4_INVALID_SAMPLE_ID;
  uint32_t sync = t->tables.stss.Get(lo - 1);
  return sync >= 1 && sync <= t->samples ? sync : MP4_INVALID_SAMPLE_ID;
}

char* MP4Info(MP4FileHandle hFile, MP4TrackId trackId) {
  Reader* r = AsReader(hFile);
  if (!r) return nullptr;
  Text out;
  if (trackId == MP4_INVALID_TRACK_ID) {
    out.Printf("Track\tType\tInfo\n");
    for (size_t i = 0; i < r->tracks.Size(); ++i) Describe(hFile, r->tracks[i], out);
  } else {
    RTrack* t = FindTrack(hFile, trackId);
    if (!t) return nullptr;
    Describe(hFile, t, out);
  }
  return out.data;
}

bool MP4GetTrackEditStart(MP4FileHandle hFile, MP4TrackId trackId, MP4Timestamp* mediaTime,
                          MP4Duration* delay) {
  Reader* r = AsReader(hFile);
  RTrack* t = FindTrack(hFile, trackId);
  if (!r || !t) return false;
  if (mediaTime) *mediaTime = t->hasEdits ? (MP4Timestamp)t->editMediaTime : 0;
  if (delay) {
    // Movie ticks to the track's, to the nearest (as other players take
    // them: 476 ms of a 1000 Hz movie are 20992 ticks of 44.1 kHz audio).
    *delay = t->hasEdits && r->timeScale && t->timeScale
                 ? (MulDiv(t->editDelay, 2 * (uint64_t)t->timeScale, r->timeScale) + 1) / 2
                 : 0;
  }
  return true;
}

uint8_t MP4GetTrackEsdsObjectTypeId(MP4FileHandle hFile, MP4TrackId trackId) {
  RTrack* t = FindTrack(hFile, trackId);
  return t && t->hasEsds ? t->objectType : 0;
}

uint16_t MP4GetTrackAudioSampleBits(MP4FileHandle hFile, MP4TrackId trackId) {
  RTrack* t = FindTrack(hFile, trackId);
  return t && t->audio ? t->sampleBits : 0;
}

bool MP4GetSampleRun(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId, uint32_t maxSamples,
                     MP4Duration maxDuration, uint32_t* pNumSamples, uint32_t* pNumBytes) {
  RTrack* t = FindTrack(hFile, trackId);
  Reader* r = AsReader(hFile);
  if (!r || !t || sampleId == 0 || sampleId > t->samples || maxSamples == 0) return false;
  uint32_t i = sampleId - 1;
  size_t c = ChunkOf(t, i);
  uint32_t last = c + 1 < t->chunkFirst.Size() ? t->chunkFirst[c + 1] : t->samples;
  if (last > t->samples) last = t->samples;
  uint32_t n = last - i < maxSamples ? last - i : maxSamples;
  uint64_t bytes = 0;
  uint32_t k = 0;
  uint64_t start = DecodeTime(t, i);
  for (; k < n; ++k) {
    uint32_t s = t->SampleSize(i + k);
    if (ImpossibleSize(s, r->fileSize) || bytes + s > kMaxSampleBytes) break;
    if (k > 0 && DecodeTime(t, i + k + 1) - start > maxDuration) break;
    bytes += s;
  }
  if (k == 0) return false;
  if (pNumSamples) *pNumSamples = k;
  if (pNumBytes) *pNumBytes = (uint32_t)bytes;
  return true;
}

bool MP4ReadSampleRun(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId, uint32_t numSamples,
                      uint8_t* pBytes, uint32_t capacity, uint32_t* pNumBytes, MP4Timestamp* pStartTime,
                      MP4Duration* pDuration) {
  Reader* r = AsReader(hFile);
  RTrack* t = FindTrack(hFile, trackId);
  uint32_t n = 0, bytes = 0;
  if (!r || !t || !pBytes || !MP4GetSampleRun(hFile, trackId, sampleId, numSamples, MP4_INVALID_DURATION, &n, &bytes) ||
      n != numSamples || bytes > capacity)
    return false;
  uint32_t i = sampleId - 1;
  uint64_t at;
  uint32_t size;
  if (!Locate(r, t, i, &at, &size)) return false;
  // The run lies in one chunk, one sample after the other.
  if (at > r->fileSize || bytes > r->fileSize - at || !r->ReadAt(at, pBytes, bytes)) return false;
  t->cursorSample = i + n;
  t->cursorRel += bytes - size;
  if (pNumBytes) *pNumBytes = bytes;
  uint64_t start = DecodeTime(t, i);
  if (pStartTime) *pStartTime = t->decodeBase + start;
  if (pDuration) *pDuration = DecodeTime(t, i + n) - start;
  return true;
}

bool MP4GetSampleTime(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId, MP4Timestamp* pStartTime,
                      MP4Duration* pDuration, MP4Duration* pRenderingOffset) {
  RTrack* t = FindTrack(hFile, trackId);
  if (!t || sampleId == 0 || sampleId > t->samples) return false;
  uint32_t i = sampleId - 1;
  uint64_t start = DecodeTime(t, i);
  if (pStartTime) *pStartTime = t->decodeBase + start;
  if (pDuration) *pDuration = DecodeTime(t, i + 1) - start;
  if (pRenderingOffset) {
    MP4Duration offset = 0;
    if (t->tables.ctts.Present() && !t->cttsFirst.Empty()) {
      size_t k = LastAtOrBelowFrom(t->cttsFirst, i, t->lastCtts);
      uint32_t count = t->tables.ctts.Get(k, 0), value = t->tables.ctts.Get(k, 1);
      if (i - t->cttsFirst[k] < count)
        offset = t->tables.cttsVersion == 1 ? (MP4Duration)(int64_t)(int32_t)value : value;
    }
    *pRenderingOffset = offset;
  }
  return true;
}

int MP4RefreshFragments(MP4FileHandle hFile) {
  Reader* r = AsReader(hFile);
  if (!r || !r->fragmented || r->memory) return 0;
  if (!r->file.Refresh()) return -1;
  uint64_t length = r->file.Length();
  if (length <= r->fileSize && r->partialAt == UINT64_MAX) return 0;
  r->fileSize = length;
  uint64_t before = 0, after = 0;
  for (size_t i = 0; i < r->tracks.Size(); ++i) before += r->tracks[i]->samples;
  bool any = false;
  if (ScanFragments(r, &any) != MP4_READ_OK) return -1;
  if (!any) return 0;
  for (size_t i = 0; i < r->tracks.Size(); ++i) {
    if (!UseBuilt(r, r->tracks[i])) return -1;
    after += r->tracks[i]->samples;
  }
  return after > before ? (int)(after - before > INT32_MAX ? INT32_MAX : after - before) : 0;
}

bool MP4IsFragmented(MP4FileHandle hFile) {
  Reader* r = AsReader(hFile);
  return r && r->fragmented;
}

int64_t MP4GetRecordedTimeMs(MP4FileHandle hFile) {
  Reader* r = AsReader(hFile);
  if (!r) return 0;
  // The tag keeps the milliseconds; mvhd the whole second (since 1904).
  int64_t mvhdMs = r->createdAt > kMacEpochOffset ? (int64_t)(r->createdAt - kMacEpochOffset) * 1000 : 0;
  if (r->dayMs != INT64_MIN && r->dayMs > 0 && (mvhdMs == 0 || (r->dayMs / 1000 - mvhdMs / 1000 <= 1 &&
                                                               mvhdMs / 1000 - r->dayMs / 1000 <= 1)))
    return r->dayMs;
  return mvhdMs;
}
