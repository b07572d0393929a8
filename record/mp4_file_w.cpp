#include "mp4_file_w.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "local_file.h"
#include "record_io.h"
#include "zr_codec.h"
#include "zr_fs.h"
#include "zr_list.h"
#include "zr_msg.h"
#include "zr_print.h"

namespace {

constexpr int kAudioRate = 8000;         // what we encode; audio that tells no rate
constexpr uint32_t kPcmBlock = 2048;     // bytes of PCM per encoder input
constexpr uint32_t kAacFrame = 1024;     // samples per AAC access unit
constexpr uint64_t kMaxInterval = 30000; // ms; a longer gap between samples is an anomaly
constexpr float kDefaultFps = 25.0f;     // for a last picture whose packet tells no rate
// Converted PCM is handled this many input sample frames at a time.
constexpr uint32_t kConvertChunk = 4096;

// The payload as far as the buffer holds it.
uint32_t PayloadSize(const CPacket* p) {
  uint32_t head = p->FrameGetHeadSize();
  uint32_t size = p->FrameGetSize();
  uint32_t avail = size > head ? size - head : 0;
  uint32_t len = p->FrameGetLength();
  return len < avail ? len : avail;
}

// The first start code at or after pos: 00 00 00 01 or 00 00 01, the
// four-byte form taken where both begin at the same byte. False when none.
bool FindStartCode(const uint8_t* d, uint32_t pos, uint32_t n, uint32_t* at, uint32_t* len) {
  uint32_t from = pos + 2;
  while (from < n) {
    const void* hit = memchr(d + from, 1, n - from);
    if (!hit) return false;
    uint32_t k = (uint32_t)((const uint8_t*)hit - d);
    if (d[k - 1] == 0 && d[k - 2] == 0) {
      if (k >= pos + 3 && d[k - 3] == 0) {
        *at = k - 3;
        *len = 4;
      } else {
        *at = k - 2;
        *len = 3;
      }
      return true;
    }
    from = k + 1;
  }
  return false;
}

void PutU32BE(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}


}  // namespace

// The encoder's output: one reference held per packet, dropped when the list
// is emptied or destroyed.
class CZrMP4FileW::PacketQueue : public CZrListT<CPacket> {
public:
  ~PacketQueue() override { RemoveAll(); }
  void DestroyItem(void** slot) override {
    if (*slot) static_cast<CPacket*>(*slot)->Release();
    *slot = nullptr;
  }
};

CZrMP4FileW::CZrMP4FileW()
    : m_mp4(MP4_INVALID_FILE_HANDLE),
      m_videoTrack(0),
      m_audioTrack(0),
      m_timeScale(1000),
      m_audioTimeScale(kAudioRate),
      m_audioSampleDuration(0),
      m_audioByteRate(kAudioRate),
      m_audioCodec(0),
      m_audioPriming(0),
      m_pendingAudio(nullptr),
      m_pics(),
      m_picFirst(0),
      m_picCount(0),
      m_building(false),
      m_stamps(),
      m_stampCount(0),
      m_lastDecodeStamp(0),
      m_haveDecodeStamp(false),
      m_videoStarted(false),
      m_lastVideoDuration(0),
      m_videoStartStamp(0),
      m_audioStartStamp(0),
      m_startMs(0),
      m_haveAudioStart(false),
      m_videoWritten(false),
      m_videoMediaStart(0),
      m_pcm(0, 5),
      m_encoded(nullptr),
      m_queue(nullptr),
      m_held(0, 5),
      m_lastSets(0, 5),
      m_encoder(nullptr),
      m_swr(nullptr),
      m_swrChannels(0),
      m_swrRate(0),
      m_pcmCarrySize(0) {}

CZrMP4FileW::~CZrMP4FileW() {
  CloseAudioDecoder();
  CZrMP4FileW::CloseFile(0, 0);
  ReleasePending();
  delete m_queue;
  m_queue = nullptr;
  ZrCodecResamplerFree(m_swr);
}

// ---- Segments ---------------------------------------------------------------

int CZrMP4FileW::OpenFile(const char* path) {
  if (m_mp4) CZrMP4FileW::CloseFile(0, 0);
  int r = PrepareFile(path);
  if (r != 0) return r;
  char* name = CZrString::Clone(path);
  if (!name) return RESULT_NO_MEMORY;
  // Fragments while recording, so that a crash loses at most the last one.
  const uint32_t flags = MP4_CREATE_64BIT_DATA | MP4_CREATE_64BIT_TIME | MP4_CREATE_FRAGMENTED |
                         (SyncRequested() ? MP4_CREATE_SYNC : 0);
  // The module's one way to a new segment: a file or link of that name is
  // replaced, a FIFO or folder refused at once, the name locked while open.
  FILE* f = OpenNewSegment(path);
  if (!f && errno != EBUSY) {
    CZrString utf8(0, 5);
    CZrString::Multi2UTF8(path, utf8);
    if (strcmp(utf8.c_str(), path) != 0) f = OpenNewSegment(utf8.c_str());
  }
  MP4FileHandle h = f ? MP4CreateFromStream(f, path, flags, 1, 1) : MP4_INVALID_FILE_HANDLE;
  if (!h) {
    // A file whose head found the disk full is no segment: none is left,
    // and the full disk is answered as such (room may be made for another).
    const bool full = f && errno == ENOSPC;
    ZrPrintf("MP4CreateEx failed.\n");
    free(name);
    if (full) ZrFSRemoveOldFile(path);
    return full ? RESULT_DISK_FULL : RESULT_OPEN_FAILED;
  }
  if (!MP4SetTimeScale(h, m_timeScale)) {
    // Durations are divided by the time scale: a file without one is not begun.
    MP4Close(h, 0);
    free(name);
    return RESULT_INVALID_ARG;
  }
  m_mp4 = h;
  free(m_fileName);
  m_fileName = name;
  m_bytesWritten = 0;
  m_firstTimeStamp = 0;
  m_videoTrack = 0;
  m_audioTrack = 0;
  m_audioCodec = 0;
  m_picFirst = m_picCount = m_stampCount = 0;
  m_building = m_haveDecodeStamp = m_videoStarted = false;
  m_lastVideoDuration = 0;
  m_videoStartStamp = m_audioStartStamp = 0;
  m_startMs = 0;
  m_haveAudioStart = false;
  m_videoMediaStart = 0;
  m_audioPriming = 0;
  m_videoWritten = false;
  return RESULT_OK;
}

bool CZrMP4FileW::SyncRequested() const {
  // "sync=1" among the keys of the writer's URL.
  const char* q = m_url.GetQuery();
  for (const char* k = q ? strstr(q, "sync=1") : nullptr; k; k = strstr(k + 1, "sync=1")) {
    const char after = k[6];
    if ((k == q || k[-1] == '&' || k[-1] == '?') && (after == 0 || after == '&')) return true;
  }
  return false;
}

int CZrMP4FileW::CloseFile(uint32_t state, int32_t error) {
  int r = RESULT_OK;
  // PCM still short of a block belongs to this segment: it is encoded and
  // written with the encoder's tail.
  if (m_mp4) FlushPcm();
  CloseAudioEncoder();
  if (m_mp4) {
    r = WriteSegmentTail();
    SetPresentation();
    int c = MP4Close(m_mp4, 0);
    if (r == RESULT_OK) r = c;
    m_mp4 = MP4_INVALID_FILE_HANDLE;
    m_videoTrack = 0;
    m_audioTrack = 0;
    m_audioCodec = 0;
    CZrMsg msg;
    msg.SetState(state);
    // The failure to finish the segment, where the caller gave no error.
    msg.SetError(error != 0 ? error : r);
    msg.m_param1 = m_fileName;
    // When the segment's first picture was recorded; none without one.
    msg.m_param2 = m_videoStarted ? &m_startTime : nullptr;
    m_signal.Commit(this, MSG_FILE_CLOSED, &msg, nullptr);
  }
  ReleasePending();
  ClearQueue();
  if (state != 2) {
    // The recording ends: nothing of it goes into the next one. A rotation
    // keeps what waits for the next picture and the latest parameter sets.
    m_held.Empty();
    m_lastSets.Empty();
  }
  return r;
}

void CZrMP4FileW::ReleasePending() {
  if (m_pendingAudio) m_pendingAudio->Release();
  m_pendingAudio = nullptr;
  // A segment's largest pictures are not kept for the next one.
  for (Picture& pic : m_pics) {
    free(pic.data);
    pic = Picture();
  }
  m_picFirst = m_picCount = m_stampCount = 0;
  m_building = m_haveDecodeStamp = false;
  m_lastVideoDuration = 0;
}

void CZrMP4FileW::ClearQueue() {
  CZrGuard guard(m_queueLock);
  if (m_queue) m_queue->RemoveAll();
}

int CZrMP4FileW::WriteSegmentTail() {
  int r = FlushPictures(false, 0);
  if (m_pendingAudio) {
    CPacket* p = m_pendingAudio;
    m_pendingAudio = nullptr;
    // G.711 lasts as long as its bytes; an AAC unit is one fixed frame.
    uint64_t d = m_audioCodec == ZR_CODEC_AAC
                     ? MP4_INVALID_DURATION
                     : (uint64_t)PayloadSize(p) * (uint64_t)m_audioTimeScale / (uint64_t)m_audioByteRate;
    int a = WriteAudioSample(p, d);
    p->Release();
    if (r == RESULT_OK) r = a;
  }
  return r;
}

int CZrMP4FileW::SampleFailure() const {
  int e = MP4GetFileError(m_mp4);
  return e != 0 ? e : RESULT_NO_MEMORY;
}

// ---- Packets ----------------------------------------------------------------

int CZrMP4FileW::WriteFrame(CPacket*& packet) {
  if (!m_mp4) return RESULT_NOT_READY;
  CPacket* p = packet;
  if (!p) return RESULT_INVALID_ARG;
  int r = ZrCheckPacketBounds(p);
  if (r != RESULT_OK) return r;
  const bool video = p->FrameIsVideo();
  const bool audio = p->FrameIsAudio();
  if (!video && !audio) return RESULT_OK;
  const int type = p->FrameGetType();
  if (m_waitKeyFrame) {
    if (type != ZR_FRAME_VIDEO_KEY) return RESULT_OK;
    m_waitKeyFrame = 0;
    m_codec = p->FrameGetCodec();
  }
  // A gap in the times (an outage, a clock stepped back) ends the segment at
  // the next key frame, so that no picture lasts the outage and no time goes
  // back inside a segment; what comes before that key frame is left out.
  const GapVerdict gap = CheckGap(*p, type == ZR_FRAME_VIDEO_KEY, false);
  if (gap == GAP_DROP) return RESULT_OK;
  if (type == ZR_FRAME_VIDEO_KEY) {
    bool rotate;
    const uint8_t codec = p->FrameGetCodec();
    if (codec != m_codec) {
      m_codec = codec;
      rotate = true;
    } else {
      rotate = gap == GAP_ROTATE || LimitReached(p->FrameGetTimeStamp()) != ROTATE_NONE;
    }
    if (rotate) {
      // The last picture of the segment lasts until this one (at a gap, its
      // own frame interval); a failure to write it is the segment's,
      // answered by Close.
      if (gap == GAP_ROTATE)
        NoteFinishError(FlushPictures(false, 0));
      else
        NoteFinishError(FlushPictures(true, p->FrameGetTimeStamp()));
      r = RotateSegment(".mp4", 0, gap == GAP_ROTATE ? ZR_CLOSED_GAP : ZR_CLOSED_NEXT, p->FrameGetTimeStamp());
      if (r != RESULT_OK) return r;
    }
  }
  r = ZrFSCheckDiskFull(m_fileName);
  if (r != 0) return r;

  if (video) {
    if (p->FrameIsH264() || p->FrameIsH265()) {
      r = ProcessNalUnits(p, p->FrameIsH265());
      if (r == RESULT_OPEN_FAILED) return r;
    }
    m_bytesWritten += PayloadSize(p);
    return r;
  }
  const uint8_t codec = p->FrameGetCodec();
  if (codec == ZR_CODEC_PCM16 || codec == ZR_CODEC_G726_32K || codec == ZR_CODEC_G726_16K)
    return WriteAudioTranscoded(p);
  return WriteAudioDirect(p);
}

// ---- Video ------------------------------------------------------------------

namespace {

// What a NAL unit is to the writer.
enum class Nal { kPicture, kParameterSet, kDelimiter, kOther };

Nal Classify(const uint8_t* nal, bool h265) {
  if (h265) {
    const int t = (nal[0] >> 1) & 63;
    if (t < 32) return Nal::kPicture;  // slice segments of every picture type
    if (t >= 32 && t <= 34) return Nal::kParameterSet;
    if (t == 35) return Nal::kDelimiter;
    return Nal::kOther;  // SEI, end of sequence, filler, ...
  }
  const int t = nal[0] & 31;
  if ((t >= 1 && t <= 5) || t == 19 || t == 20 || t == 21) return Nal::kPicture;
  if (t == 7 || t == 8) return Nal::kParameterSet;
  if (t == 9) return Nal::kDelimiter;
  return Nal::kOther;  // SEI, end of sequence, filler, ...
}

// Calls f(nal, len) for each NAL unit of an Annex-B payload, bytes before
// the first start code skipped.
template <class F>
void ForEachNal(const uint8_t* d, uint32_t n, F f) {
  uint32_t at, scLen;
  if (!FindStartCode(d, 0, n, &at, &scLen)) return;
  uint32_t pos = at + scLen;
  for (;;) {
    uint32_t nextAt = n, nextLen = 0;
    const bool more = FindStartCode(d, pos, n, &nextAt, &nextLen);
    const uint32_t len = (more ? nextAt : n) - pos;
    if (len > 0) f(d + pos, len);
    if (!more) break;
    pos = nextAt + nextLen;
  }
}

// The same over a buffer of 4-byte-length-prefixed NAL units.
template <class F>
void ForEachPrefixedNal(const uint8_t* d, uint32_t n, F f) {
  uint32_t pos = 0;
  while (n - pos >= 4) {
    const uint32_t len = (uint32_t)d[pos] << 24 | (uint32_t)d[pos + 1] << 16 |
                         (uint32_t)d[pos + 2] << 8 | d[pos + 3];
    pos += 4;
    if (len > n - pos) break;
    if (len) f(d + pos, len);
    pos += len;
  }
}

// Held NAL units of packets without a picture are given up past this.
constexpr uint32_t kMaxHeldBytes = 4u << 20;

}  // namespace

// A packet is one access unit. Its access-unit delimiter is left out; its
// parameter sets, SEI and slices stay in the sample in their order. A
// packet without a picture (parameter sets or SEI alone) is held and goes
// before the next picture.
int CZrMP4FileW::ProcessNalUnits(CPacket* p, bool h265) {
  const uint8_t* d = p->FrameGetData();
  const uint32_t n = PayloadSize(p);
  uint64_t need = m_held.Length();
  bool picture = false, params = false;
  // The units are found once; delimiters are left out from here on.
  m_nals.clear();
  ForEachNal(d, n, [&](const uint8_t* nal, uint32_t len) {
    const Nal k = Classify(nal, h265);
    if (k == Nal::kDelimiter) return;
    picture |= k == Nal::kPicture;
    params |= k == Nal::kParameterSet;
    need += 4 + (uint64_t)len;
    m_nals.push_back((uint32_t)(nal - d));
    m_nals.push_back(len);
  });
  if (!picture) {
    if (need > kMaxHeldBytes) {
      m_held.Empty();
      return RESULT_OK;
    }
    for (size_t i = 0; i < m_nals.size(); i += 2) {
      uint8_t size[4];
      PutU32BE(size, m_nals[i + 1]);
      m_held.AppendDAT(size, 4);
      m_held.AppendDAT(d + m_nals[i], (int)m_nals[i + 1]);
    }
    return RESULT_OK;
  }
  int result = RESULT_OK;
  if (Building()) result = CompletePicture();
  Picture* pic = StartVideoSample(p, need);
  if (!pic) return result == RESULT_OK ? RESULT_NO_MEMORY : result;
  uint8_t* w = pic->data;
  if (m_held.Length()) {
    memcpy(w, m_held.m_data, m_held.Length());
    w += m_held.Length();
    params = true;  // may be; the walk below tells
  }
  m_held.Empty();
  for (size_t i = 0; i < m_nals.size(); i += 2) {
    const uint32_t len = m_nals[i + 1];
    PutU32BE(w, len);
    memcpy(w + 4, d + m_nals[i], len);
    w += 4 + len;
  }
  pic->size = (uint32_t)need;
  int r = NoteParameterSets(p, h265, pic->data, pic->size, params);
  return r != RESULT_OK ? r : result;
}

int CZrMP4FileW::NoteParameterSets(CPacket* p, bool h265, const uint8_t* sample, uint32_t size,
                                   bool mayHoldSets) {
  // The latest sets seen, for a segment whose first picture carries none.
  bool found = false;
  if (mayHoldSets) {
    ForEachPrefixedNal(sample, size, [&](const uint8_t* nal, uint32_t len) {
      if (Classify(nal, h265) != Nal::kParameterSet) return;
      if (!found) m_lastSets.Empty();
      found = true;
      uint8_t prefix[4];
      PutU32BE(prefix, len);
      m_lastSets.AppendDAT(prefix, 4);
      m_lastSets.AppendDAT(nal, (int)len);
    });
  }
  if (m_videoTrack) return RESULT_OK;
  // The segment's sample entry: every parameter set of its first picture,
  // whatever their order, or the latest ones seen before.
  const uint8_t* sets = found ? sample : (const uint8_t*)m_lastSets.m_data;
  const uint32_t setsSize = found ? size : (uint32_t)m_lastSets.Length();
  if (!sets || !setsSize) return RESULT_OK;
  bool failed = false;
  // The track comes from the first SPS (H.264) or VPS / SPS (H.265).
  ForEachPrefixedNal(sets, setsSize, [&](const uint8_t* nal, uint32_t len) {
    if (m_videoTrack || failed || Classify(nal, h265) != Nal::kParameterSet) return;
    const int t = h265 ? (nal[0] >> 1) & 63 : nal[0] & 31;
    if (!h265 && t == 7 && len >= 4) {
      m_videoTrack = MP4AddH264VideoTrack(m_mp4, m_timeScale, MP4_INVALID_DURATION,
                                          p->FrameGetWidth(), p->FrameGetHeight(), nal[1], nal[2],
                                          nal[3], 3);
      if (!m_videoTrack) {
        ZrPrintf("MP4AddH264VideoTrack failed.\n");
        failed = true;
      }
    } else if (h265 && (t == 32 || t == 33)) {
      m_videoTrack = MP4AddH265VideoTrack(m_mp4, m_timeScale, MP4_INVALID_DURATION,
                                          p->FrameGetWidth(), p->FrameGetHeight(), 3);
      if (!m_videoTrack) {
        ZrPrintf("MP4AddH265VideoTrack failed.\n");
        failed = true;
      }
    }
  });
  if (failed) return RESULT_OPEN_FAILED;
  if (!m_videoTrack) return RESULT_OK;
  ForEachPrefixedNal(sets, setsSize, [&](const uint8_t* nal, uint32_t len) {
    // The layer takes parameter sets of up to 65535 bytes; a larger one
    // stays in band only.
    if (len > 0xFFFF || Classify(nal, h265) != Nal::kParameterSet) return;
    const uint16_t n16 = (uint16_t)len;
    const int t = h265 ? (nal[0] >> 1) & 63 : nal[0] & 31;
    if (!h265) {
      if (t == 7)
        MP4AddH264SequenceParameterSet(m_mp4, m_videoTrack, nal, n16);
      else
        MP4AddH264PictureParameterSet(m_mp4, m_videoTrack, nal, n16);
    } else if (t == 32) {
      MP4AddH265VideoParameterSet(m_mp4, m_videoTrack, nal, n16);
    } else if (t == 33) {
      // Hints of the call's shape: the layer reads the fields from the SPS.
      uint8_t profile = 0, level = 0;
      uint32_t compat = 0;
      if (len >= 13) {
        profile = (uint8_t)(nal[1] >> 3);
        compat = (uint32_t)nal[2] | (uint32_t)nal[3] << 8 | (uint32_t)nal[4] << 16 |
                 (uint32_t)nal[5] << 24;
        level = nal[12];
      }
      MP4AddH265SequenceParameterSet(m_mp4, m_videoTrack, profile, compat, level, nal, n16);
    } else {
      MP4AddH265PictureParameterSet(m_mp4, m_videoTrack, nal, n16);
    }
  });
  return RESULT_OK;
}

CZrMP4FileW::Picture* CZrMP4FileW::Building() {
  if (!m_building) return nullptr;
  return &m_pics[(m_picFirst + m_picCount - 1) % (kHeldPictures + 1)];
}

namespace {

// Room for need bytes in a picture's buffer, growing it by doubling.
bool Reserve(uint8_t*& data, uint32_t& cap, uint64_t need) {
  if (need > UINT32_MAX) return false;
  if (need <= cap) return true;
  uint64_t grown = cap ? (uint64_t)cap * 2 : 4096;
  while (grown < need) grown *= 2;
  if (grown > UINT32_MAX) grown = need;
  uint8_t* p = static_cast<uint8_t*>(realloc(data, (size_t)grown));
  if (!p) return false;
  data = p;
  cap = (uint32_t)grown;
  return true;
}

}  // namespace

CZrMP4FileW::Picture* CZrMP4FileW::StartVideoSample(CPacket* p, uint64_t size) {
  if (!m_videoStarted) {
    m_videoStartStamp = p->FrameGetTimeStamp();
    // The segment was recorded from this picture on (UTC), to the ms.
    m_startTime = p->FrameGetTime();
    if (m_startTime.IsEmpty())
      m_startTime.SetTime64((int64_t)(m_videoStartStamp / 1000), (uint16_t)(m_videoStartStamp % 1000));
    m_startMs = m_startTime.GetMilliseconds();
    if (m_startMs > 0) MP4SetCreationTime(m_mp4, m_startMs);
  }
  m_videoStarted = true;
  // Every slot is taken only when the oldest could not be written out.
  if (m_picCount == kHeldPictures + 1) return nullptr;
  Picture& pic = m_pics[(m_picFirst + m_picCount) % (kHeldPictures + 1)];
  if (!Reserve(pic.data, pic.cap, size)) return nullptr;
  pic.size = 0;
  pic.sync = p->FrameIsKey() ? 1 : 0;
  pic.timeStamp = p->FrameGetTimeStamp();
  pic.fps = p->FrameGetFPS();
  ++m_picCount;
  m_building = true;
  return &pic;
}

int CZrMP4FileW::CompletePicture() {
  Picture* pic = Building();
  if (!pic) return RESULT_OK;
  m_building = false;
  const uint64_t ts = pic->timeStamp;
  int result = RESULT_OK;
  if (m_haveDecodeStamp && ts < m_lastDecodeStamp) {
    // Further back than a picture sent ahead of its turn can be: the
    // stamps jumped. The pictures before go out in their order, the last of
    // them measured to this stamp (which gives the timestamp warning).
    while (m_stampCount > 0) {
      int r = WriteOldestPicture(true, ts);
      if (result == RESULT_OK) result = r;
    }
    m_haveDecodeStamp = false;
  }
  uint32_t i = m_stampCount;
  while (i > 0 && m_stamps[i - 1] > ts) {
    m_stamps[i] = m_stamps[i - 1];
    --i;
  }
  m_stamps[i] = ts;
  ++m_stampCount;
  if (m_stampCount > kHeldPictures) {
    int r = WriteOldestPicture(false, 0);
    if (result == RESULT_OK) result = r;
  }
  return result;
}

int CZrMP4FileW::WriteOldestPicture(bool haveNext, uint64_t next) {
  if (m_stampCount == 0 || m_picCount == 0) return RESULT_OK;
  Picture& pic = m_pics[m_picFirst];
  const uint64_t decode = m_stamps[0];
  for (uint32_t i = 1; i < m_stampCount; ++i) m_stamps[i - 1] = m_stamps[i];
  --m_stampCount;
  m_picFirst = (m_picFirst + 1) % (kHeldPictures + 1);
  --m_picCount;
  m_lastDecodeStamp = decode;
  m_haveDecodeStamp = true;

  uint64_t duration;
  if (m_stampCount > 0 || haveNext) {
    uint64_t interval = (m_stampCount > 0 ? m_stamps[0] : next) - decode;
    if (interval > kMaxInterval) {
      ZrPrintf("++++++++++++视频时间戳异常,interval = %ld", (long)interval);
      interval = 0;
    }
    duration = (uint64_t)((int64_t)m_timeScale * (int64_t)interval / 1000);
  } else if (m_lastVideoDuration) {
    duration = m_lastVideoDuration;
  } else {
    float fps = pic.fps > 0 ? pic.fps : kDefaultFps;
    duration = (uint64_t)((double)m_timeScale / fps + 0.5);
  }
  // Shown at its own stamp: 0 for pictures that came in order.
  int64_t shown = (int64_t)pic.timeStamp - (int64_t)decode;
  if (shown > (int64_t)kMaxInterval || shown < -(int64_t)kMaxInterval) {
    ZrPrintf("++++++++++++视频时间戳异常,interval = %ld", (long)shown);
    shown = 0;
  }
  const int64_t offset = (int64_t)m_timeScale * shown / 1000;

  if (!m_videoTrack) {
    // Pictures before any parameter set have no track to go to.
    ZrPrintf("MP4WriteSample video failed.\n");
    return RESULT_OK;
  }
  // Presentation starts with the segment's first picture (at a CRA, the
  // leading pictures decoded before it are not shown).
  if (!m_videoWritten && offset > 0) m_videoMediaStart = (uint64_t)offset;
  m_videoWritten = true;
  // Known before the sample that may cut the first fragment, so that a file
  // left fragmented has the edits of the finished one.
  SetPresentation();
  if (!MP4WriteSample(m_mp4, m_videoTrack, pic.data, pic.size, duration, (MP4Duration)offset,
                      pic.sync != 0)) {
    ZrPrintf("MP4WriteSample video failed.\n");
    return SampleFailure();
  }
  m_lastVideoDuration = duration;
  return RESULT_OK;
}

int CZrMP4FileW::FlushPictures(bool haveNext, uint64_t next) {
  int result = CompletePicture();
  while (m_stampCount > 0) {
    int r = WriteOldestPicture(haveNext, next);
    if (result == RESULT_OK) result = r;
  }
  return result;
}

// ---- Audio ------------------------------------------------------------------

namespace {

// Sampling frequencies of the MPEG-4 audio frequency index.
constexpr uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};

// An ADTS header at d: its length (7 or 9) and the frame's whole length;
// false when d does not begin with one.
bool AdtsHeader(const uint8_t* d, uint32_t n, uint32_t* headLen, uint32_t* frameLen) {
  if (n < 7 || d[0] != 0xFF || (d[1] & 0xF6) != 0xF0) return false;
  const uint32_t head = (d[1] & 1) ? 7 : 9;
  const uint32_t frame = ((uint32_t)(d[3] & 3) << 11) | ((uint32_t)d[4] << 3) | (d[5] >> 5);
  if (frame < head || frame > n) return false;
  *headLen = head;
  *frameLen = frame;
  return true;
}

// AudioSpecificConfig of an AAC stream: object type, rate (by its index
// where it has one, else written out) and channel configuration.
uint32_t AacConfig(uint8_t objectType, uint32_t rate, uint8_t channelConfig, uint8_t out[5]) {
  uint32_t index = 15;
  for (uint32_t i = 0; i < 13; ++i)
    if (kAacRates[i] == rate) index = i;
  uint64_t bits = 0;
  uint32_t n = 0;
  auto put = [&](uint32_t v, uint32_t width) {
    bits = (bits << width) | (v & ((1u << width) - 1));
    n += width;
  };
  put(objectType, 5);
  put(index, 4);
  if (index == 15) put(rate, 24);
  put(channelConfig, 4);
  put(0, 3);  // 1024-sample frames, no core coder, no extension
  const uint32_t bytes = (n + 7) / 8;
  bits <<= bytes * 8 - n;
  for (uint32_t i = 0; i < bytes; ++i) out[i] = (uint8_t)(bits >> (8 * (bytes - 1 - i)));
  return bytes;
}

}  // namespace

int CZrMP4FileW::AddAudioTrack(CPacket* p, bool encoded) {
  const uint8_t codec = p->FrameGetCodec();
  uint32_t rate = p->FrameGetFreq() ? p->FrameGetFreq() : kAudioRate;
  uint32_t channels = p->FrameGetChnNum() ? p->FrameGetChnNum() : 1;
  MP4TrackId t = MP4_INVALID_TRACK_ID;
  if (codec == ZR_CODEC_G711A || codec == ZR_CODEC_G711U) {
    const bool alaw = codec == ZR_CODEC_G711A;
    m_audioTimeScale = (int32_t)rate;
    m_audioByteRate = (int32_t)(rate * channels);
    t = alaw ? MP4AddALawAudioTrack(m_mp4, rate) : MP4AddULawAudioTrack(m_mp4, rate);
    if (t) {
      MP4SetTrackIntegerProperty(m_mp4, t,
                                 alaw ? "mdia.minf.stbl.stsd.alaw.channels"
                                      : "mdia.minf.stbl.stsd.ulaw.channels",
                                 channels);
      m_audioSampleDuration = (int64_t)PayloadSize(p) * m_audioTimeScale / m_audioByteRate;
      MP4SetTrackFixedSampleDuration(m_mp4, t, (MP4Duration)m_audioSampleDuration);
    }
  } else if (codec == ZR_CODEC_AAC) {
    // What the stream says of itself: its ADTS header, else the packet's
    // rate and channels (8000 Hz mono when it tells neither).
    uint8_t objectType = 2;  // AAC-LC
    uint8_t channelConfig = (uint8_t)(channels >= 8 ? 7 : channels);
    uint32_t headLen, frameLen;
    const uint8_t* d = p->FrameGetData();
    if (!encoded && AdtsHeader(d, PayloadSize(p), &headLen, &frameLen)) {
      objectType = (uint8_t)((d[2] >> 6) + 1);
      const uint32_t index = (d[2] >> 2) & 15;
      if (index < 13) rate = kAacRates[index];
      channelConfig = (uint8_t)(((d[2] & 1) << 2) | (d[3] >> 6));
      if (channelConfig) channels = channelConfig == 7 ? 8 : channelConfig;
    }
    m_audioTimeScale = (int32_t)rate;
    m_audioByteRate = (int32_t)rate;
    m_audioSampleDuration = kAacFrame;
    t = MP4AddAudioTrack(m_mp4, rate, kAacFrame, MP4_MPEG4_AUDIO_TYPE);
    if (t) {
      MP4SetTrackIntegerProperty(m_mp4, t, "mdia.minf.stbl.stsd.mp4a.channels", channels);
      uint8_t config[5];
      const uint32_t n = AacConfig(objectType, rate, channelConfig, config);
      MP4SetTrackESConfiguration(m_mp4, t, config, n);
    }
  } else {
    return RESULT_OK;
  }
  if (!t) {
    ZrPrintf("MP4AddAudioTrack failed!\n");
    return RESULT_FAIL;
  }
  m_audioTrack = t;
  m_audioCodec = codec;
  // Our encoder's first frame is its priming: not shown.
  m_audioPriming = encoded ? kAacFrame : 0;
  return RESULT_OK;
}

int CZrMP4FileW::WriteAudioSample(CPacket* pending, uint64_t duration) {
  const uint8_t* d = pending->FrameGetData();
  uint32_t n = PayloadSize(pending);
  uint32_t headLen, frameLen;
  SetPresentation();
  if (m_audioCodec == ZR_CODEC_AAC && AdtsHeader(d, n, &headLen, &frameLen)) {
    // ADTS frames: each one a sample without its header, the last taking
    // what the packet's duration leaves.
    uint32_t frames = 0;
    for (uint32_t at = 0, h, f; at < n && AdtsHeader(d + at, n - at, &h, &f); at += f) ++frames;
    uint64_t left = duration == MP4_INVALID_DURATION ? (uint64_t)frames * kAacFrame : duration;
    for (uint32_t at = 0, i = 0; i < frames; ++i) {
      AdtsHeader(d + at, n - at, &headLen, &frameLen);
      uint64_t one = i + 1 < frames ? kAacFrame : left;
      if (one > left) one = left;
      left -= one;
      if (!MP4WriteSample(m_mp4, m_audioTrack, d + at + headLen, frameLen - headLen, one, 0, true)) {
        ZrPrintf("MP4WriteSample audio failed.\n");
        return SampleFailure();
      }
      at += frameLen;
    }
    return RESULT_OK;
  }
  if (!MP4WriteSample(m_mp4, m_audioTrack, d, n, duration, 0, true)) {
    ZrPrintf("MP4WriteSample audio failed.\n");
    return SampleFailure();
  }
  return RESULT_OK;
}

int CZrMP4FileW::WriteAudioDirect(CPacket* p) {
  const uint8_t codec = p->FrameGetCodec();
  if (!m_audioTrack) {
    if (codec != ZR_CODEC_G711A && codec != ZR_CODEC_G711U && codec != ZR_CODEC_AAC)
      return RESULT_OK;
    int r = AddAudioTrack(p, false);
    if (r != RESULT_OK) return r;
  }
  // A track holds one codec: audio of another would play as noise.
  if (codec != m_audioCodec) return RESULT_OK;
  if (!m_pendingAudio) {
    NoteAudioStart(p);
    p->AddRef();
    m_pendingAudio = p;
    return RESULT_OK;
  }
  int64_t interval = CZrTime::GetTimeSpan(p->FrameGetTime(), m_pendingAudio->FrameGetTime());
  if (interval < 0 || interval > (int64_t)kMaxInterval) {
    ZrPrintf("++++++++++++音频时间戳异常,interval = %ld", (long)interval);
    interval = 0;
  }
  m_audioSampleDuration = (int64_t)m_audioTimeScale * interval / 1000;
  uint64_t duration = (uint64_t)m_audioSampleDuration;
  if (m_audioCodec == ZR_CODEC_AAC) {
    // AAC frames last 1024 samples; stamps in milliseconds only tell of a
    // gap, which the frame before it spans.
    uint64_t frames = 1;
    const uint8_t* d = m_pendingAudio->FrameGetData();
    const uint32_t n = PayloadSize(m_pendingAudio);
    uint32_t h, f;
    if (AdtsHeader(d, n, &h, &f)) {
      frames = 0;
      for (uint32_t at = 0; at < n && AdtsHeader(d + at, n - at, &h, &f); at += f) ++frames;
    }
    if (duration < 2 * frames * kAacFrame) duration = frames * kAacFrame;
  }
  int r = WriteAudioSample(m_pendingAudio, duration);
  m_pendingAudio->Release();
  p->AddRef();
  m_pendingAudio = p;
  m_bytesWritten += PayloadSize(p);
  return r;
}

void CZrMP4FileW::NoteAudioStart(CPacket* p) {
  if (m_haveAudioStart) return;
  m_haveAudioStart = true;
  m_audioStartStamp = p->FrameGetTimeStamp();
}

void CZrMP4FileW::SetPresentation() {
  if (!m_mp4) return;
  // The segment's time line begins with whichever track begins first; the
  // other waits in an empty edit, so that audio keeps its place against the
  // pictures and none of it is hidden.
  uint64_t videoEmpty = 0, audioEmpty = 0;
  if (m_audioTrack && m_haveAudioStart && m_videoStarted) {
    const int64_t ms = (int64_t)(m_audioStartStamp - m_videoStartStamp);
    if (ms > 0 && ms <= (int64_t)kMaxInterval)
      audioEmpty = (uint64_t)ms * m_timeScale / 1000;
    else if (ms < 0 && ms >= -(int64_t)kMaxInterval)
      videoEmpty = (uint64_t)(-ms) * m_timeScale / 1000;
    // The recording time the file states is that of its time line's start,
    // so that a reader placing the file there puts each sample at the time
    // it was recorded: the first picture's, or the sound's before it.
    const int64_t start = videoEmpty ? m_startMs + ms : m_startMs;
    if (start > 0) MP4SetCreationTime(m_mp4, start);
  }
  if (m_videoTrack && (videoEmpty || m_videoMediaStart))
    MP4SetTrackPresentation(m_mp4, m_videoTrack, videoEmpty, m_videoMediaStart);
  if (m_audioTrack && (audioEmpty || m_audioPriming))
    MP4SetTrackPresentation(m_mp4, m_audioTrack, audioEmpty, m_audioPriming);
}

int CZrMP4FileW::WriteAudioTranscoded(CPacket* p) {
  const uint8_t codec = p->FrameGetCodec();
  NoteAudioStart(p);
  if (codec == ZR_CODEC_PCM16)
    FeedPcm(p->FrameGetData(), PayloadSize(p), p->FrameGetChnNum(), p->FrameGetFreq());
  else
    DecodeAudio(p);
  return DrainEncoded();
}

int CZrMP4FileW::OnAudioDecoded(CZrObject*, uint32_t, void* param1, void*) {
  CPacket* p = static_cast<CPacket*>(param1);
  if (!p || p->FrameGetCodec() != ZR_CODEC_PCM16) return RESULT_OK;
  FeedPcm(p->FrameGetData(), PayloadSize(p), p->FrameGetChnNum(), p->FrameGetFreq());
  return RESULT_OK;
}

void CZrMP4FileW::FeedPcm(const uint8_t* data, uint32_t size, uint8_t channels, uint16_t freq) {
  if (channels == 0) channels = 1;
  if (freq == 0) freq = kAudioRate;
  const bool native = channels == 1 && freq == kAudioRate;
  // Another input format: the converter gives out what it holds for the old one.
  if ((m_swr || m_pcmCarrySize) && (native || channels != m_swrChannels || freq != m_swrRate)) {
    FlushPcm();
  }
  if (native) {
    m_pcm.AppendDAT(data, (int)size);
    CutPcmBlocks();
    return;
  }
  m_swrChannels = channels;
  m_swrRate = freq;
  if (freq != kAudioRate && !m_swr) {
    // Without a converter (the Windows build has no FFmpeg, and so no AAC
    // encoder either) the audio is not recorded.
    m_swr = ZrCodecResamplerCreate(freq, kAudioRate);
    if (!m_swr) return;
  }
  const uint32_t frameBytes = 2u * channels;
  int16_t mono[kConvertChunk];
  // Output room: the chunk at the highest ratio (8000 / 1 Hz is not a rate
  // anyone records; the converter's own bound is asked each time).
  int16_t out[kConvertChunk * 8 + 64];
  while (size > 0 || m_pcmCarrySize >= frameBytes) {
    uint32_t frames = 0;
    // An incomplete sample frame left by the last packet comes first.
    if (m_pcmCarrySize) {
      uint32_t take = frameBytes - m_pcmCarrySize;
      if (take > size) take = size;
      memcpy(m_pcmCarry + m_pcmCarrySize, data, take);
      m_pcmCarrySize += take;
      data += take;
      size -= take;
      if (m_pcmCarrySize < frameBytes) break;
      int32_t sum = 0;
      for (uint32_t c = 0; c < channels; ++c)
        sum += (int16_t)(m_pcmCarry[2 * c] | (m_pcmCarry[2 * c + 1] << 8));
      mono[frames++] = (int16_t)(sum / (int32_t)channels);
      m_pcmCarrySize = 0;
    }
    while (frames < kConvertChunk && size >= frameBytes) {
      int32_t sum = 0;
      for (uint32_t c = 0; c < channels; ++c) sum += (int16_t)(data[2 * c] | (data[2 * c + 1] << 8));
      mono[frames++] = (int16_t)(sum / (int32_t)channels);
      data += frameBytes;
      size -= frameBytes;
    }
    if (size > 0 && size < frameBytes) {
      memcpy(m_pcmCarry, data, size);
      m_pcmCarrySize = size;
      size = 0;
    }
    if (frames == 0) break;
    if (!m_swr) {
      m_pcm.AppendDAT(mono, (int)(frames * 2));
      continue;
    }
    uint32_t done = 0;
    // The converter's output bound for a chunk may exceed out at very low
    // input rates; feed it in pieces that fit.
    while (done < frames) {
      uint32_t piece = frames - done;
      int room = (int)(sizeof out / sizeof out[0]);
      while (piece > 1 && ZrCodecResamplerOutBound(m_swr, (int)piece) > room) piece /= 2;
      int got = ZrCodecResamplerConvert(m_swr, out, room, mono + done, (int)piece);
      if (got > 0) m_pcm.AppendDAT(out, got * 2);
      done += piece;
    }
  }
  CutPcmBlocks();
}

void CZrMP4FileW::CutPcmBlocks() {
  uint32_t start = 0;
  while (m_pcm.Length() - start >= kPcmBlock) {
    CPacket* block = CPacket::Acquire(ZR_HEAD_SIZE_E + kPcmBlock);
    if (block) {
      memset(block->FrameGetBuffer(), 0, ZR_HEAD_SIZE_E + kPcmBlock);
      block->FrameInit();
      block->FrameSetType(ZR_FRAME_AUDIO);
      block->FrameSetCodec(ZR_CODEC_PCM16);
      block->FrameSetChnNum(1);
      block->FrameSetFreq(kAudioRate);
      block->FrameSetBits(16);
      block->FrameSetLength(kPcmBlock);
      memcpy(block->FrameGetData(), m_pcm.m_data + start, kPcmBlock);
      OpenAudioEncoder();
      if (m_encoder) m_encoder->Input(block);
      block->Release();
    }
    start += kPcmBlock;
  }
  if (start) m_pcm.Flush((int)start);
}

void CZrMP4FileW::FlushPcm() {
  if (m_swr) {
    int16_t out[4096];
    int got;
    const int room = (int)(sizeof out / sizeof out[0]);
    while ((got = ZrCodecResamplerConvert(m_swr, out, room, nullptr, 0)) > 0)
      m_pcm.AppendDAT(out, got * 2);
    ZrCodecResamplerFree(m_swr);
    m_swr = nullptr;
  }
  m_pcmCarrySize = 0;
  CutPcmBlocks();
  // Whole samples short of a block: the encoder takes any even byte count.
  const uint32_t rest = m_pcm.Length() & ~1u;
  if (rest > 0 && m_mp4) {
    CPacket* block = CPacket::Acquire(ZR_HEAD_SIZE_E + rest);
    if (block) {
      block->FrameInit();
      block->FrameSetType(ZR_FRAME_AUDIO);
      block->FrameSetCodec(ZR_CODEC_PCM16);
      block->FrameSetChnNum(1);
      block->FrameSetFreq(kAudioRate);
      block->FrameSetBits(16);
      block->FrameSetLength(rest);
      memcpy(block->FrameGetData(), m_pcm.m_data, rest);
      OpenAudioEncoder();
      if (m_encoder) m_encoder->Input(block);
      block->Release();
    }
  }
  m_pcm.Empty();
}

int CZrMP4FileW::OpenAudioEncoder() {
  if (m_encoder) return RESULT_OK;
  IZrAudioCodec* codec = ZrCodecGetInterface("IZrAudioCodec", 0);
  if (!codec) return RESULT_FAIL;
  int r = codec->Open(ZR_CODEC_MODE_ENCODE);
  if (r != 0) {
    codec->Release();
    return r;
  }
  m_encoder = codec;
  codec->Attach(this, ZR_HANDLER(CZrMP4FileW::OnAudioEncoded));
  return RESULT_OK;
}

int CZrMP4FileW::CloseAudioEncoder() {
  if (!m_encoder) return RESULT_OK;
  IZrAudioCodec* codec = m_encoder;
  // The encoder's last units come out of Close, so the handler stays until then.
  codec->Close();
  codec->Detach(this, ZR_HANDLER(CZrMP4FileW::OnAudioEncoded));
  codec->Release();
  m_encoder = nullptr;
  return m_mp4 ? DrainEncoded() : RESULT_OK;
}

int CZrMP4FileW::OnAudioEncoded(CZrObject*, uint32_t id, void* param1, void*) {
  if (id != MSG_CODEC_OUTPUT || !param1) return RESULT_OK;
  CPacket* p = static_cast<CPacket*>(param1);
  p->AddRef();
  CZrGuard guard(m_queueLock);
  if (!m_queue) m_queue = new (std::nothrow) PacketQueue();
  if (!m_queue || m_queue->AddTail(p) < 0) p->Release();
  return RESULT_OK;
}

int CZrMP4FileW::DrainEncoded() {
  int result = RESULT_OK;
  for (;;) {
    {
      CZrGuard guard(m_queueLock);
      m_encoded = m_queue ? m_queue->RemoveHead() : nullptr;
    }
    if (!m_encoded) break;
    CPacket* p = m_encoded;
    m_encoded = nullptr;
    int r = WriteEncoded(p);
    if (result == RESULT_OK) result = r;
  }
  return result;
}

int CZrMP4FileW::WriteEncoded(CPacket* p) {
  if (!m_mp4) {
    p->Release();
    return RESULT_OK;
  }
  const uint8_t codec = p->FrameGetCodec();
  if (!m_audioTrack) {
    if (codec != ZR_CODEC_AAC) {
      p->Release();
      return RESULT_OK;
    }
    int r = AddAudioTrack(p, true);
    if (r != RESULT_OK) {
      p->Release();
      return r;
    }
  }
  if (m_audioCodec != codec) {
    p->Release();
    return RESULT_OK;
  }
  int r = RESULT_OK;
  if (m_pendingAudio) {
    int64_t interval = CZrTime::GetTimeSpan(p->FrameGetTime(), m_pendingAudio->FrameGetTime());
    if (interval < 0 || interval > (int64_t)kMaxInterval)
      ZrPrintf("++++++++++++音频时间戳异常,interval = %ld", (long)interval);
    // Every unit lasts one AAC frame: the track's fixed duration.
    r = WriteAudioSample(m_pendingAudio, MP4_INVALID_DURATION);
    m_pendingAudio->Release();
  }
  // The queue's reference passes to the pending packet.
  m_pendingAudio = p;
  m_bytesWritten += PayloadSize(p);
  return r;
}
