#include "avi_muxer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "local_file.h"
#include "record_io.h"
#include "zr_byte_reader.h"
#include "zr_byte_writer.h"
#include "zr_file.h"
#include "zr_fs.h"
#include "zr_g711.h"
#include "zr_result.h"


namespace {

constexpr uint32_t kTagVideo = kAviTagVideo;
constexpr uint32_t kTagAudio = kAviTagAudio;
constexpr uint32_t kKeyFlag = kAviKeyFrameFlag;
// A measured rate this close to the known one is taken for it.
constexpr double kNominalTolerance = 0.05;
// A longer interval between video records is a gap, not a frame's duration.
constexpr int64_t kLongestInterval = 1000;
// Video times spanning this long measure a segment's exact rate by themselves.
constexpr uint64_t kOwnMeasureMs = 3000;
constexpr uint32_t kTrailer = 16;
constexpr size_t kCopyBlock = 51200;
const uint8_t kZeros[kTrailer] = {0};

// Chunk tag and index entry fields are stored little-endian; a four-character
// code is its characters in order, which is its big-endian value.
void StoreFourCC(uint8_t* p, uint32_t v) { ZrStoreU32BE(p, v); }

// Codec numbers not listed here, including 0 when SetCodec was never called, fall through to H264.
uint32_t Handler(uint32_t codec) {
  if (codec == 2 || (codec >= 32 && codec <= 47)) return ZrFourCC("H265");
  if (codec == 14) return ZrFourCC("MJPG");
  return ZrFourCC("H264");
}

// One interval from the latest counted time to t, left out when it is a gap
// (an outage: no frame for more than a second) or a time going back.
void CountTime(int64_t t, uint64_t& sum, uint32_t& n, uint8_t& hasLast, int64_t& last) {
  if (hasLast) {
    const int64_t d = t - last;
    if (d >= 0 && d <= kLongestInterval) {
      sum += (uint64_t)d;
      ++n;
    }
  }
  hasLast = 1;
  last = t;
}

// A video record's time joins the window in order; once the window is full
// its earliest time is counted.
void AddVideoTime(AviMuxState& s, int64_t t) {
  uint32_t i = s.pendingCount;
  if (i == kAviTimeWindow) {
    CountTime(s.pendingMs[0], s.intervalMs, s.intervals, s.hasCounted, s.countedMs);
    memmove(s.pendingMs, s.pendingMs + 1, (kAviTimeWindow - 1) * sizeof s.pendingMs[0]);
    i = --s.pendingCount;
  }
  while (i > 0 && s.pendingMs[i - 1] > t) {
    s.pendingMs[i] = s.pendingMs[i - 1];
    --i;
  }
  s.pendingMs[i] = t;
  ++s.pendingCount;
}

}  // namespace

CAVIconv::CAVIconv()
    : m_state(nullptr), m_bound(kAviDefaultBound), m_tallyMs(0), m_tallyIntervals(0), m_tallyRate(0) {}

// Finish already frees the state, so the Free behind it then finds null and returns. A failure of
// this last Finish goes unreported; a caller that needs it must call Finish itself.
CAVIconv::~CAVIconv() {
  if (m_state) Finish();
  Free();
}

void CAVIconv::Free() {
  if (!m_state) return;
  // The index comes from realloc in WriteChunk, hence free here while the state itself takes
  // delete.
  free(m_state->index);
  delete m_state;
  m_state = nullptr;
}

int CAVIconv::Begin(const char* path) {
  if (m_state) Finish();
  if (!path || !*path) return RESULT_OPEN_FAILED;
  AviMuxState* s = new AviMuxState();
  int r = ZrOpenOutputFile(s->file, path);
  if (r != RESULT_OK) {
    delete s;
    return r;
  }
  r = s->file.Append(s->header, kAviHeaderArea);
  // The header area reaches the disk at once: a file that cannot hold it is
  // no segment.
  if (r == ZR_IO_OK) r = s->file.Flush();
  if (r != ZR_IO_OK) {
    // A file without its header area is no segment: leave none behind.
    s->file.Close();
    ZrFSRemoveOldFile(path);
    delete s;
    return r;
  }
  s->moviOffset = 4;
  s->sideFileName = std::string(path) + ".idx";
  // A side file of an earlier recording under this name would pour its
  // entries into this segment's index. If it cannot be removed, the first
  // move opens it from the start anyway.
  ZrFSRemoveOldFile(s->sideFileName.c_str());
  s->bound = m_bound;
  s->priorMs = m_tallyMs;
  s->priorIntervals = m_tallyIntervals;
  s->priorRate = m_tallyRate;
  m_state = s;
  return RESULT_OK;
}

int CAVIconv::BeforePacket(int64_t mediaMs, bool keyFrame) {
  if (!m_state) return RESULT_NOT_READY;
  return m_state->file.BeforePacket(mediaMs, keyFrame);
}

void CAVIconv::SetFrameRate(int32_t rate) {
  if (!m_state) return;
  m_state->frameRate = rate;
  // Only plain rates are remembered. A value from 200 up is a rotation's marker, which FinalRate
  // resolves, and 0 or less says nothing.
  if (rate > 0 && rate < 200) m_state->knownRate = rate;
}

void CAVIconv::SetCodec(uint32_t codec) {
  if (m_state) m_state->codec = codec;
}

// The length the file would have if Finish ran now: data padded to an even end, 8 bytes of index
// chunk head, the entries in the side file and in memory, and the trailer.
uint64_t CAVIconv::FinishedLength() const {
  if (!m_state) return 0;
  uint64_t end = (uint64_t)m_state->file.End();
  uint64_t entries = (uint64_t)m_state->sideEntries + (uint64_t)m_state->indexCount;
  return end + (end & 1) + 8 + entries * kAviIndexEntrySize + kTrailer;
}

bool CAVIconv::NearBound() const {
  if (!m_state) return false;
  // True from fifteen sixteenths of the bound on. The last sixteenth leaves room for the frames
  // that still arrive before a key frame lets the caller start a new segment.
  return FinishedLength() >= (uint64_t)m_state->bound - m_state->bound / 16;
}

int CAVIconv::MoveIndex() {
  AviMuxState& s = *m_state;
  if (!s.side.IsOpen() && ZrOpenOutputFile(s.side, s.sideFileName.c_str()) != RESULT_OK)
    return RESULT_OPEN_FAILED;
  // The entries leave memory only after the append succeeded; on failure indexCount stays as it
  // was, so the same entries are offered again by the next move.
  int r = s.side.Append(s.index, (size_t)s.indexCount * kAviIndexEntrySize);
  if (r != ZR_IO_OK) return r;
  s.sideEntries += (uint32_t)s.indexCount;
  s.indexCount = 0;
  return RESULT_OK;
}

int CAVIconv::WriteChunk(uint32_t tag, const uint8_t* payload, uint32_t length, bool key) {
  AviMuxState& s = *m_state;
  // The index has no room: the move that failed before is tried again, and
  // nothing is written while it fails.
  if (s.indexCount >= (int32_t)kAviIndexEntries) {
    int r = MoveIndex();
    if (r != RESULT_OK) return r;
  }
  // The index grows with the segment, so that a writer holds memory for the
  // chunks it wrote, not for a whole index from the start.
  if (s.indexCount >= s.indexCapacity) {
    int32_t want = s.indexCapacity ? s.indexCapacity * 2 : 4096;
    if (want > (int32_t)kAviIndexEntries) want = (int32_t)kAviIndexEntries;
    void* grown = realloc(s.index, (size_t)want * kAviIndexEntrySize);
    if (!grown) return RESULT_NO_MEMORY;
    s.index = static_cast<uint8_t*>(grown);
    s.indexCapacity = want;
  }
  uint64_t end = (uint64_t)s.file.End() + 8 + length;
  uint64_t entries = (uint64_t)s.sideEntries + (uint64_t)s.indexCount + 1;
  if (end + (end & 1) + 8 + entries * kAviIndexEntrySize + kTrailer > s.bound) return RESULT_WRITE_FAILED;

  uint8_t head[8];
  StoreFourCC(head, tag);
  ZrStoreU32LE(head + 4, length);
  const void* parts[2] = {head, payload};
  const size_t sizes[2] = {sizeof head, length};
  int r = s.file.AppendParts(parts, sizes, 2);
  if (r != ZR_IO_OK) return r;

  AviIndexEntry e;
  e.tag = tag;
  e.flags = key ? kKeyFlag : 0;
  e.offset = s.moviOffset;
  e.size = length;
  AviStoreIndexEntry(s.index + (size_t)s.indexCount * kAviIndexEntrySize, e);
  s.moviOffset += length + 8;
  ++s.indexCount;
  if (tag == kTagAudio) s.audioBytes += length;
  if (s.indexCount == (int32_t)kAviIndexEntries) return MoveIndex();
  return RESULT_OK;
}

int CAVIconv::AddFrame(const uint8_t* record, int32_t size, uint32_t timeSec, uint16_t timeMs) {
  if (!m_state) return RESULT_NOT_READY;
  if (!record || size < 17) return RESULT_INVALID_ARG;
  AviMuxState& s = *m_state;
  ZrByteReader rd(record, (size_t)size);
  uint32_t code = 0;
  if (!rd.PeekU32BE(0, &code)) return RESULT_INVALID_ARG;

  enum Kind { VIDEO, VIDEO_KEY, AUDIO_E, AUDIO_F } kind;
  uint32_t head;
  switch (code) {
    case 0x1E0: case 0x1E9: case 0x1EA: kind = VIDEO; head = 20; break;
    case 0x1E1: case 0x1EB: kind = VIDEO_KEY; head = 20; break;
    case 0x1FC: kind = VIDEO; head = 8; break;
    case 0x1FD: kind = VIDEO_KEY; head = 16; break;
    case 0x1E3: kind = AUDIO_E; head = 20; break;
    case 0x1F0: kind = AUDIO_F; head = 8; break;
    default: return RESULT_OK;
  }
  if ((uint32_t)size < head) return RESULT_INVALID_ARG;
  const uint8_t* payload = record + head;
  const uint32_t length = (uint32_t)size - head;

  if (kind == VIDEO || kind == VIDEO_KEY) {
    ++s.videoFrameCount;
    if (kind == VIDEO_KEY) {
      uint8_t b = 0;
      uint16_t w = 0, h = 0;
      if (head == 20) {
        if (!rd.PeekU8(15, &b) || !rd.PeekU16LE(16, &w) || !rd.PeekU16LE(18, &h)) return RESULT_INVALID_ARG;
        SetFrameRate((int32_t)(b >> 2) + ((b & 3) > 2 ? 1 : 0));
      } else {
        uint8_t bw = 0, bh = 0;
        if (!rd.PeekU8(5, &b) || !rd.PeekU8(6, &bw) || !rd.PeekU8(7, &bh)) return RESULT_INVALID_ARG;
        SetFrameRate(b & 31);
        w = (uint16_t)(bw * 8);
        h = (uint16_t)(bh * 8);
      }
      s.started = 1;
      s.width = w;
      s.height = h;
    }
    if (timeSec != 0 || timeMs != 0) AddVideoTime(s, (int64_t)timeSec * 1000 + timeMs);
    if (s.firstSec == 0 && s.firstMs == 0) {
      s.firstSec = timeSec;
      s.firstMs = timeMs;
    }
    s.lastSec = timeSec;
    s.lastMs = timeMs;
    if (!s.started) return RESULT_OK;
    // Every chunk before a key frame has been handed to the system.
    if (kind == VIDEO_KEY) UpdateOpenHeader(true);
    const uint32_t before = s.moviOffset;
    const int r = WriteChunk(kTagVideo, payload, length, kind == VIDEO_KEY);
    // Written whenever the data moved on (also when the side file then failed).
    if (s.moviOffset != before) {
      ++s.videoChunks;
      if (!s.hasVideoStart && (timeSec != 0 || timeMs != 0)) {
        s.hasVideoStart = 1;
        s.videoStartMs = (int64_t)timeSec * 1000 + timeMs;
      }
      if (!s.hasRecordedAt && (timeSec != 0 || timeMs != 0)) {
        s.hasRecordedAt = 1;
        s.recordedSec = timeSec;
        s.recordedMs = timeMs < 1000 ? timeMs : 999;
        // The time is in the file from its first frame on, so that a segment
        // whose header is never written (a killed host) still says when it
        // was recorded. Finish writes the whole header area over it; a
        // failure here loses nothing that Finish does not write again.
        uint8_t early[kAviEarlyTimeSize];
        BuildEarlyTime(s, early);
        (void)s.file.WriteAt(kAviEarlyTimeAt, early, sizeof early);
      }
      UpdateOpenHeader(false);
    }
    return r;
  }

  // Audio: always stored as 16-bit PCM.
  uint8_t c = 0;
  uint16_t channels = 1;
  uint32_t rate = 8000;
  if (kind == AUDIO_E) {
    if (!rd.PeekU8(14, &c)) return RESULT_INVALID_ARG;
    if (c != 4 && c != 5 && c != 9) return RESULT_OK;
    if (c == 9) {
      uint8_t ch = 0;
      uint16_t hz = 0;
      if (!rd.PeekU8(15, &ch) || !rd.PeekU16LE(16, &hz)) return RESULT_INVALID_ARG;
      if (ch) channels = ch;
      if (hz) rate = hz;
    }
  } else {
    uint8_t f1 = 0, f2 = 0;
    if (!rd.PeekU8(4, &f1) || !rd.PeekU8(5, &f2)) return RESULT_INVALID_ARG;
    if (f1 != 14 || f2 != 2) return RESULT_NOT_SUPPORTED;
    c = 4;
  }
  if (!s.hasAudio) {
    s.hasAudio = 1;
    s.audioChannels = channels;
    s.audioRate = rate;
  }
  if (!s.started) return RESULT_OK;
  const uint8_t* pcm = payload;
  uint32_t pcmLength = length;
  if (c != 9) {
    // The whole payload, however long, becomes one chunk.
    const size_t expanded = (size_t)length * 2;
    if (s.audio.size() < expanded) s.audio.resize(expanded);
    int16_t* out = reinterpret_cast<int16_t*>(s.audio.data());
    int n = c == 5 ? DecodeAudioPCMU(payload, (int)length, out) : DecodeAudioPCMA(payload, (int)length, out);
    pcm = s.audio.data();
    pcmLength = (uint32_t)n * 2;
  }
  int r = PlaceAudio(timeSec, timeMs);
  if (r == RESULT_OK && s.audioSkipBytes) {
    const uint32_t skip = s.audioSkipBytes < pcmLength ? (uint32_t)s.audioSkipBytes : pcmLength;
    s.audioSkipBytes -= skip;
    pcm += skip;
    pcmLength -= skip;
  }
  if (r == RESULT_OK && pcmLength) r = WriteChunk(kTagAudio, pcm, pcmLength, false);
  UpdateOpenHeader(false);
  return r;
}

namespace {
enum : uint8_t { kOpenWritten = 1, kOpenAudio = 2, kOpenDated = 4 };
// Sound more than a second from the first picture is not of the pictures'
// stretch (sound that joined late, a picture before an outage, a clock that
// jumped): it is stored as it comes.
constexpr int64_t kLongestPlacement = 1000;
}  // namespace

int CAVIconv::PlaceAudio(uint32_t timeSec, uint16_t timeMs) {
  AviMuxState& s = *m_state;
  if (s.audioPlaced) return RESULT_OK;
  s.audioPlaced = 1;
  if (!s.hasVideoStart || (timeSec == 0 && timeMs == 0)) return RESULT_OK;
  // Both streams of an AVI begin at its start, the first picture's time.
  const int64_t delta = (int64_t)timeSec * 1000 + timeMs - s.videoStartMs;
  if (delta == 0 || delta > kLongestPlacement || delta < -kLongestPlacement) return RESULT_OK;
  const uint32_t align = 2u * s.audioChannels;
  const uint64_t bytes = (uint64_t)(delta < 0 ? -delta : delta) * s.audioRate / 1000 * align;
  if (delta < 0) {
    s.audioSkipBytes = bytes;
    return RESULT_OK;
  }
  std::vector<uint8_t> silence((size_t)bytes, 0);
  return WriteChunk(kTagAudio, silence.data(), (uint32_t)bytes, false);
}

void CAVIconv::UpdateOpenHeader(bool counts) {
  AviMuxState& s = *m_state;
  if (s.videoChunks == 0) return;  // nothing a player could start with yet
  const uint8_t want = kOpenWritten | (s.hasAudio ? kOpenAudio : 0) | (s.hasRecordedAt ? kOpenDated : 0);
  if (s.openHeader == want && (!counts || s.openFrames == s.videoChunks)) return;
  uint8_t area[kAviHeaderArea];
  BuildHeader(s, 0, 0, false, area, true);
  // The early time stays where a reader of the bare area finds it too.
  if (s.hasRecordedAt) BuildEarlyTime(s, area + kAviEarlyTimeAt);
  // A failure leaves the header area as it was; the next chunk tries again.
  if (s.file.WriteAt(0, area, kAviHeaderArea) != ZR_IO_OK) return;
  s.openHeader = want;
  s.openFrames = s.videoChunks;
}

namespace {

// The intervals of a segment's video times, those still in the window too.
void Measured(const AviMuxState& s, uint64_t& intervalMs, uint32_t& intervals) {
  intervalMs = s.intervalMs;
  intervals = s.intervals;
  uint8_t hasLast = s.hasCounted;
  int64_t last = s.countedMs;
  for (uint32_t i = 0; i < s.pendingCount; ++i) CountTime(s.pendingMs[i], intervalMs, intervals, hasLast, last);
}

}  // namespace

int32_t CAVIconv::FinalRate(const AviMuxState& s) {
  int32_t rate = s.frameRate;
  uint64_t intervalMs = 0;
  uint32_t intervals = 0;
  Measured(s, intervalMs, intervals);
  if (intervals > 0 && intervalMs > 1000) {
    const double measured = (double)intervals * 1000.0 / (double)intervalMs;
    const int32_t known = s.knownRate;
    if (known > 0 && known < 200 && measured >= known * (1 - kNominalTolerance) &&
        measured <= known * (1 + kNominalTolerance))
      rate = known;
    else
      rate = measured >= 1e6 ? 1000000 : (int32_t)(measured + 0.5);
  }
  // 200 is the marker of a rotation that knew no earlier rate: a rate of its
  // own it is not, so the last rate the records gave stands in for it.
  if (rate == 200) rate = s.knownRate;
  if (rate <= 0) rate = 25;
  if (rate > 200) rate -= 200;
  return rate;
}

AviRate CAVIconv::HeaderRate(const AviMuxState& s) {
  const int32_t whole = FinalRate(s);
  const AviRate plain = {(uint32_t)whole * 1000u, 1000};
  const AviRate ntsc = {(uint32_t)whole * 1000u, 1001};
  uint64_t intervalMs = 0;
  uint32_t intervals = 0;
  Measured(s, intervalMs, intervals);
  // A segment of a few seconds tells them apart by itself; a shorter one
  // with the earlier segments of its rate.
  if (intervalMs < kOwnMeasureMs && s.priorRate == whole) {
    intervalMs += s.priorMs;
    intervals += s.priorIntervals;
  }
  if (intervals > 0 && intervalMs > 1000) {
    // Frame times are whole milliseconds: over more than a second their sum
    // is within a millisecond or two of the truth, and the two rates are a
    // tenth of a per cent apart.
    const double measured = (double)intervals * 1000.0 / (double)intervalMs;
    const double offPlain = std::fabs(measured / whole - 1.0);
    const double offNtsc = std::fabs(measured * 1.001 / whole - 1.0);
    if (offPlain < 0.001 || offNtsc < 0.001) return offNtsc < offPlain ? ntsc : plain;
  }
  return whole == 30 ? ntsc : plain;
}

void CAVIconv::BuildEarlyTime(const AviMuxState& s, uint8_t* out) {
  const int64_t ms = (int64_t)s.recordedSec * 1000 + s.recordedMs;
  char idit[kAviIditSize], icrd[kAviIcrdSize];
  AviFormatIdit(ms, idit);
  AviFormatIcrd(ms, icrd);
  ZrByteWriter w(out, kAviEarlyTimeSize);
  w.PutFourCC(kAviTagIdit);
  w.PutU32LE((uint32_t)kAviIditSize);
  w.PutBytes(idit, kAviIditSize);
  w.PutFourCC(kAviTagIcrd);
  w.PutU32LE((uint32_t)kAviIcrdSize);
  w.PutBytes(icrd, kAviIcrdSize);
  w.PutZeros(1);
}

void CAVIconv::BuildHeader(const AviMuxState& s, uint32_t dataEnd, uint32_t indexBytes, bool hasIndex,
                           uint8_t* out, bool open) {
  const uint32_t frames = s.videoChunks;
  const bool audio = s.hasAudio != 0;
  const AviRate rate = HeaderRate(s);
  const uint32_t handler = Handler(s.codec);
  const bool dated = s.hasRecordedAt != 0;
  const uint32_t iditBytes = dated ? 8 + (uint32_t)kAviIditSize : 0;
  // "LIST" size "INFO", then "ICRD" with its text and the padding byte.
  const uint32_t icrdBytes = 8 + (((uint32_t)kAviIcrdSize + 1) & ~1u);
  const uint32_t infoBytes = dated ? 12 + icrdBytes : 0;
  const uint32_t junkAt = (audio ? 312 : 212) + iditBytes + infoBytes;
  memset(out, 0, kAviHeaderArea);
  ZrByteWriter w(out, kAviHeaderArea);
  w.PutFourCC(ZrFourCC("RIFF"));
  w.PutU32LE(open ? 0 : hasIndex ? dataEnd + indexBytes : dataEnd - 8);
  w.PutFourCC(ZrFourCC("AVI "));
  w.PutFourCC(ZrFourCC("LIST"));
  w.PutU32LE((audio ? 292 : 192) + iditBytes);
  w.PutFourCC(ZrFourCC("hdrl"));

  w.PutFourCC(ZrFourCC("avih"));
  w.PutU32LE(56);
  w.PutU32LE((uint32_t)(1000000ull * rate.scale / rate.rate));
  w.PutU32LE(50000);
  w.PutU32LE(0);
  w.PutU32LE(hasIndex ? 0x910 : 0x900);
  w.PutU32LE(frames);
  w.PutU32LE(0);
  w.PutU32LE(audio ? 2 : 1);
  w.PutU32LE(1048576);
  w.PutU32LE(s.width);
  w.PutU32LE(s.height);
  w.PutZeros(16);

  w.PutFourCC(ZrFourCC("LIST"));
  w.PutU32LE(116);
  w.PutFourCC(ZrFourCC("strl"));
  w.PutFourCC(ZrFourCC("strh"));
  w.PutU32LE(56);
  w.PutFourCC(ZrFourCC("vids"));
  w.PutFourCC(handler);
  w.PutU32LE(0);
  w.PutU16LE(0);
  w.PutU16LE(0);
  w.PutU32LE(0);
  w.PutU32LE(rate.scale);
  w.PutU32LE(rate.rate);
  w.PutU32LE(0);
  w.PutU32LE(frames);
  w.PutU32LE(1048576);
  w.PutU32LE(0xFFFFFFFFu);
  w.PutU32LE(0);
  w.PutU16LE(0);
  w.PutU16LE(0);
  w.PutU16LE((uint16_t)s.width);
  w.PutU16LE((uint16_t)s.height);
  w.PutFourCC(ZrFourCC("strf"));
  w.PutU32LE(40);
  w.PutU32LE(40);
  w.PutU32LE(s.width);
  w.PutU32LE(s.height);
  w.PutU16LE(1);
  w.PutU16LE(24);
  w.PutFourCC(handler);
  w.PutU32LE(s.width * s.height * 3u);
  w.PutZeros(16);

  if (audio) {
    // What is stored: 16-bit PCM of the channels and rate of the first
    // accepted audio record; the length counts the samples written.
    const uint32_t align = 2u * s.audioChannels;
    w.PutFourCC(ZrFourCC("LIST"));
    w.PutU32LE(92);
    w.PutFourCC(ZrFourCC("strl"));
    w.PutFourCC(ZrFourCC("strh"));
    w.PutU32LE(56);
    w.PutFourCC(ZrFourCC("auds"));
    w.PutU32LE(1);
    w.PutU32LE(0);
    w.PutU32LE(0);
    w.PutU32LE(0);
    w.PutU32LE(align);
    w.PutU32LE(s.audioRate * align);
    w.PutU32LE(0);
    w.PutU32LE((uint32_t)(s.audioBytes / align));
    w.PutU32LE(960);
    w.PutU32LE(0xFFFFFFFFu);
    w.PutU32LE(align);
    w.PutZeros(8);
    w.PutFourCC(ZrFourCC("strf"));
    w.PutU32LE(16);
    w.PutU16LE(1);
    w.PutU16LE(s.audioChannels);
    w.PutU32LE(s.audioRate);
    w.PutU32LE(s.audioRate * align);
    w.PutU16LE((uint16_t)align);
    w.PutU16LE(16);
  }
  if (dated) {
    const int64_t ms = (int64_t)s.recordedSec * 1000 + s.recordedMs;
    char idit[kAviIditSize];
    AviFormatIdit(ms, idit);
    w.PutFourCC(kAviTagIdit);
    w.PutU32LE((uint32_t)kAviIditSize);
    w.PutBytes(idit, kAviIditSize);
    char icrd[kAviIcrdSize];
    AviFormatIcrd(ms, icrd);
    w.PutFourCC(kAviTagList);
    w.PutU32LE(4 + icrdBytes);
    w.PutFourCC(kAviTagInfo);
    w.PutFourCC(kAviTagIcrd);
    w.PutU32LE((uint32_t)kAviIcrdSize);
    w.PutBytes(icrd, kAviIcrdSize);
    w.PutZeros(icrdBytes - 8 - kAviIcrdSize);
  }
  w.PutFourCC(ZrFourCC("JUNK"));
  w.PutU32LE(2028 - junkAt);
  w.PutZeros(2028 - junkAt);
  w.PutFourCC(ZrFourCC("LIST"));
  w.PutU32LE(open ? 0 : dataEnd - kAviMoviTagAt);
  w.PutFourCC(ZrFourCC("movi"));
}

int CAVIconv::Finish() {
  if (!m_state) return RESULT_NOT_READY;
  AviMuxState& s = *m_state;
  int first = RESULT_OK;
  auto note = [&first](int r) {
    if (r != RESULT_OK && first == RESULT_OK) first = r;
  };
  // Failures of chunk writes were answered when they happened; Finish
  // reports its own.
  const int earlier = s.file.Error();

  bool indexed = true;
  if (s.file.End() & 1) {
    int r = s.file.Append(kZeros, 1);
    note(r);
    if (r != RESULT_OK) indexed = false;
  }
  const int64_t dataEnd = s.file.End();
  const uint32_t entries = s.sideEntries + (uint32_t)s.indexCount;
  const uint32_t indexBytes = entries * kAviIndexEntrySize;

  if (indexed) {
    int r = RESULT_OK;
    uint8_t head[8];
    StoreFourCC(head, ZrFourCC("idx1"));
    ZrStoreU32LE(head + 4, indexBytes);
    r = s.file.Append(head, sizeof head);
    if (r == RESULT_OK && s.sideEntries) {
      // A move that failed was answered then and tried again; only the
      // close's own failure counts here.
      const int sideEarlier = s.side.Error();
      r = s.side.Close();
      if (sideEarlier != RESULT_OK) r = RESULT_OK;
      FILE* in = r == RESULT_OK ? OpenLocalFile(s.sideFileName.c_str(), "rb") : nullptr;
      if (r == RESULT_OK && !in) r = RESULT_OPEN_FAILED;
      if (in) {
        std::vector<uint8_t> block(kCopyBlock);
        uint64_t left = (uint64_t)s.sideEntries * kAviIndexEntrySize;
        while (r == RESULT_OK && left) {
          size_t want = left < kCopyBlock ? (size_t)left : kCopyBlock;
          size_t got = fread(block.data(), 1, want, in);
          // A side file shorter than what was moved to it cannot give the index.
          if (got == 0) r = RESULT_WRITE_FAILED;
          else r = s.file.Append(block.data(), got);
          left -= got;
        }
        fclose(in);
      }
    }
    if (r == RESULT_OK) {
      const void* parts[2] = {s.index, kZeros};
      const size_t sizes[2] = {(size_t)s.indexCount * kAviIndexEntrySize, kTrailer};
      r = s.file.AppendParts(parts, sizes, 2);
    }
    if (r != RESULT_OK) {
      note(r);
      indexed = false;
      // No part of an index: the file ends after the chunks.
      note(s.file.Truncate(dataEnd));
    }
  }

  BuildHeader(s, (uint32_t)dataEnd, indexBytes, indexed, s.header);
  // The next segments of this rate measure on from this one's intervals.
  uint64_t intervalMs = 0;
  uint32_t intervals = 0;
  Measured(s, intervalMs, intervals);
  const int32_t whole = FinalRate(s);
  if (whole != m_tallyRate) {
    m_tallyRate = whole;
    m_tallyMs = 0;
    m_tallyIntervals = 0;
  }
  m_tallyMs += intervalMs;
  m_tallyIntervals += intervals;
  note(s.file.WriteAt(0, s.header, kAviHeaderArea));
  s.side.Close();
  int closed = s.file.Close();
  if (earlier == RESULT_OK) note(closed);
  Free();
  return first;
}
