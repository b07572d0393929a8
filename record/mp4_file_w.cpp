#include "mp4_file_w.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "record_io.h"
#include "zr_codec.h"
#include "zr_fs.h"
#include "zr_list.h"
#include "zr_msg.h"
#include "zr_print.h"

namespace {

constexpr int kAudioRate = 8000;         // every audio track: 8000 Hz, one channel
constexpr uint32_t kPcmBlock = 2048;     // bytes of PCM per encoder input
constexpr uint32_t kAacFrame = 1024;     // samples per AAC access unit
constexpr uint64_t kMaxInterval = 30000; // ms; a longer gap between samples is an anomaly
constexpr float kDefaultFps = 25.0f;     // for a last picture whose packet tells no rate
// AudioSpecificConfig: AAC-LC, 8000 Hz, one channel.
constexpr uint8_t kAacConfig[2] = {0x15, 0x88};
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

// A parameter set as it goes into a sample: 4-byte big-endian length, NAL.
void StoreParameterSet(CZrString& out, const uint8_t* nal, uint32_t len) {
  uint8_t size[4];
  PutU32BE(size, len);
  out.Empty();
  out.AppendDAT(size, 4);
  out.AppendDAT(nal, (int)len);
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
      m_pcm(0, 5),
      m_encoded(nullptr),
      m_queue(nullptr),
      m_vps(0, 5),
      m_sps(0, 5),
      m_pps(0, 5),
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
  MP4FileHandle h = MP4CreateEx(path, MP4_CREATE_64BIT_DATA | MP4_CREATE_64BIT_TIME, 1, 1,
                                nullptr, 0, nullptr, 0);
  if (!h) {
    CZrString utf8(0, 5);
    CZrString::Multi2UTF8(path, utf8);
    h = MP4CreateEx(utf8.c_str(), MP4_CREATE_64BIT_DATA | MP4_CREATE_64BIT_TIME, 1, 1, nullptr,
                    0, nullptr, 0);
  }
  if (!h) {
    ZrPrintf("MP4CreateEx failed.\n");
    free(name);
    return RESULT_OPEN_FAILED;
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
  m_vps.Empty();
  m_sps.Empty();
  m_pps.Empty();
  m_picFirst = m_picCount = m_stampCount = 0;
  m_building = m_haveDecodeStamp = m_videoStarted = false;
  m_lastVideoDuration = 0;
  return RESULT_OK;
}

int CZrMP4FileW::CloseFile(uint32_t state, int32_t error) {
  int r = RESULT_OK;
  // PCM still short of a block belongs to this segment: it is encoded and
  // written with the encoder's tail.
  if (m_mp4) FlushPcm();
  CloseAudioEncoder();
  if (m_mp4) {
    r = WriteSegmentTail();
    int c = MP4Close(m_mp4, 0);
    if (r == RESULT_OK) r = c;
    m_mp4 = MP4_INVALID_FILE_HANDLE;
    m_videoTrack = 0;
    m_audioTrack = 0;
    m_audioCodec = 0;
    CZrMsg msg;
    msg.SetState(state);
    msg.SetError(error);
    msg.m_param1 = m_fileName;
    msg.m_param2 = nullptr;
    m_signal.Commit(this, MSG_FILE_CLOSED, &msg, nullptr);
  }
  ReleasePending();
  ClearQueue();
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
  if (type == ZR_FRAME_VIDEO_KEY) {
    bool rotate;
    const uint8_t codec = p->FrameGetCodec();
    if (codec != m_codec) {
      m_codec = codec;
      rotate = true;
    } else {
      rotate = LimitReached(p->FrameGetTimeStamp()) != ROTATE_NONE;
    }
    if (rotate) {
      // The last picture of the segment lasts until this one; a failure to
      // write it is the segment's, answered by Close.
      NoteFinishError(FlushPictures(true, p->FrameGetTimeStamp()));
      r = RotateSegment(".mp4", 0);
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

int CZrMP4FileW::ProcessNalUnits(CPacket* p, bool h265) {
  const uint8_t* d = p->FrameGetData();
  const uint32_t n = PayloadSize(p);
  uint32_t at, scLen;
  if (!FindStartCode(d, 0, n, &at, &scLen)) return RESULT_OK;
  uint32_t pos = at + scLen;
  bool contributed = false;  // this packet has begun or extended the pending sample
  bool lost = false;         // a picture of this packet could not be kept whole
  int result = RESULT_OK;
  for (;;) {
    uint32_t nextAt = n, nextLen = 0;
    const bool more = FindStartCode(d, pos, n, &nextAt, &nextLen);
    const uint8_t* nal = d + pos;
    const uint32_t len = (more ? nextAt : n) - pos;
    if (len > 0) {
      const int t = h265 ? (nal[0] >> 1) & 63 : nal[0] & 31;
      const bool param = h265 ? (t == 32 || t == 33 || t == 34) : (t == 7 || t == 8);
      const bool sei = h265 ? t == 39 : t == 6;
      if (param) {
        int r = OnParameterSet(p, h265, t, nal, len);
        if (r != RESULT_OK) return r;
      } else if (!sei && !lost) {
        if (!Building() || !contributed) {
          if (Building()) {
            int r = CompletePicture();
            if (result == RESULT_OK) result = r;
          }
          if (!StartVideoSample(p, nal, len)) {
            lost = true;
            if (result == RESULT_OK) result = RESULT_NO_MEMORY;
          }
          contributed = true;
        } else if (!AppendToVideoSample(nal, len)) {
          // Half a picture would be written as a whole one: the sample goes.
          m_building = false;
          --m_picCount;
          lost = true;
          if (result == RESULT_OK) result = RESULT_NO_MEMORY;
        }
      }
    }
    if (!more) break;
    pos = nextAt + nextLen;
  }
  return result;
}

int CZrMP4FileW::OnParameterSet(CPacket* p, bool h265, int type, const uint8_t* nal,
                                uint32_t len) {
  // The layer takes parameter sets of up to 65535 bytes; a larger one still
  // goes in band.
  const bool fits = len <= 0xFFFF;
  if (!h265) {
    if (type == 7) {
      if (!m_videoTrack && len >= 4) {
        m_videoTrack = MP4AddH264VideoTrack(m_mp4, m_timeScale, MP4_INVALID_DURATION,
                                            p->FrameGetWidth(), p->FrameGetHeight(), nal[1],
                                            nal[2], nal[3], 3);
        if (!m_videoTrack) {
          ZrPrintf("MP4AddH264VideoTrack failed.\n");
          return RESULT_OPEN_FAILED;
        }
        if (fits) MP4AddH264SequenceParameterSet(m_mp4, m_videoTrack, nal, (uint16_t)len);
      }
      StoreParameterSet(m_sps, nal, len);
    } else {
      if (!m_videoStarted && m_videoTrack && fits)
        MP4AddH264PictureParameterSet(m_mp4, m_videoTrack, nal, (uint16_t)len);
      StoreParameterSet(m_pps, nal, len);
    }
    return RESULT_OK;
  }
  if (type == 32) {
    if (!m_videoTrack) {
      m_videoTrack = MP4AddH265VideoTrack(m_mp4, m_timeScale, MP4_INVALID_DURATION,
                                          p->FrameGetWidth(), p->FrameGetHeight(), 3);
      if (!m_videoTrack) {
        ZrPrintf("MP4AddH265VideoTrack failed.\n");
        return RESULT_OPEN_FAILED;
      }
      if (fits) MP4AddH265VideoParameterSet(m_mp4, m_videoTrack, nal, (uint16_t)len);
    }
    StoreParameterSet(m_vps, nal, len);
  } else if (type == 33) {
    if (!m_videoStarted && m_videoTrack && fits) {
      // Hints of the call's shape: the layer reads the fields from the SPS.
      uint8_t profile = 0, level = 0;
      uint32_t compat = 0;
      if (len >= 13) {
        profile = (uint8_t)(nal[1] >> 3);
        compat = (uint32_t)nal[2] | (uint32_t)nal[3] << 8 | (uint32_t)nal[4] << 16 |
                 (uint32_t)nal[5] << 24;
        level = nal[12];
      }
      MP4AddH265SequenceParameterSet(m_mp4, m_videoTrack, profile, compat, level, nal,
                                     (uint16_t)len);
    }
    StoreParameterSet(m_sps, nal, len);
  } else {
    if (!m_videoStarted && m_videoTrack && fits)
      MP4AddH265PictureParameterSet(m_mp4, m_videoTrack, nal, (uint16_t)len);
    StoreParameterSet(m_pps, nal, len);
  }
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

bool CZrMP4FileW::StartVideoSample(CPacket* p, const uint8_t* nal, uint32_t len) {
  m_videoStarted = true;
  // Every slot is taken only when the oldest could not be written out.
  if (m_picCount == kHeldPictures + 1) return false;
  Picture& pic = m_pics[(m_picFirst + m_picCount) % (kHeldPictures + 1)];
  const uint64_t need = (uint64_t)m_vps.Length() + m_sps.Length() + m_pps.Length() + 4 + len;
  if (!Reserve(pic.data, pic.cap, need)) return false;
  uint8_t* w = pic.data;
  for (CZrString* ps : {&m_vps, &m_sps, &m_pps}) {
    if (ps->Length()) memcpy(w, ps->m_data, ps->Length());
    w += ps->Length();
    ps->Empty();
  }
  PutU32BE(w, len);
  memcpy(w + 4, nal, len);
  pic.size = (uint32_t)need;
  pic.sync = p->FrameIsKey() ? 1 : 0;
  pic.timeStamp = p->FrameGetTimeStamp();
  pic.fps = p->FrameGetFPS();
  ++m_picCount;
  m_building = true;
  return true;
}

bool CZrMP4FileW::AppendToVideoSample(const uint8_t* nal, uint32_t len) {
  Picture* pic = Building();
  if (!pic || !Reserve(pic->data, pic->cap, (uint64_t)pic->size + 4 + len)) return false;
  PutU32BE(pic->data + pic->size, len);
  memcpy(pic->data + pic->size + 4, nal, len);
  pic->size += 4 + len;
  return true;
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

int CZrMP4FileW::AddAudioTrack(uint8_t codec, uint32_t payloadLength) {
  m_audioTimeScale = kAudioRate;
  m_audioByteRate = kAudioRate;
  MP4TrackId t = MP4_INVALID_TRACK_ID;
  if (codec == ZR_CODEC_G711A || codec == ZR_CODEC_G711U) {
    const bool alaw = codec == ZR_CODEC_G711A;
    t = alaw ? MP4AddALawAudioTrack(m_mp4, (uint32_t)m_audioTimeScale)
             : MP4AddULawAudioTrack(m_mp4, (uint32_t)m_audioTimeScale);
    if (t) {
      MP4SetTrackIntegerProperty(m_mp4, t,
                                 alaw ? "mdia.minf.stbl.stsd.alaw.channels"
                                      : "mdia.minf.stbl.stsd.ulaw.channels",
                                 1);
      m_audioSampleDuration =
          (int64_t)payloadLength * m_audioTimeScale / (m_audioByteRate ? m_audioByteRate : 1);
      MP4SetTrackFixedSampleDuration(m_mp4, t, (MP4Duration)m_audioSampleDuration);
    }
  } else if (codec == ZR_CODEC_AAC) {
    m_audioSampleDuration = kAacFrame;
    t = MP4AddAudioTrack(m_mp4, (uint32_t)m_audioTimeScale, kAacFrame, MP4_MPEG4_AUDIO_TYPE);
    if (t) {
      MP4SetTrackIntegerProperty(m_mp4, t, "mdia.minf.stbl.stsd.mp4a.channels", 1);
      MP4SetTrackESConfiguration(m_mp4, t, kAacConfig, sizeof kAacConfig);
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
  return RESULT_OK;
}

int CZrMP4FileW::WriteAudioSample(CPacket* pending, uint64_t duration) {
  if (!MP4WriteSample(m_mp4, m_audioTrack, pending->FrameGetData(), PayloadSize(pending), duration,
                      0, true)) {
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
    int r = AddAudioTrack(codec, PayloadSize(p));
    if (r != RESULT_OK) return r;
  }
  // A track holds one codec: audio of another would play as noise.
  if (codec != m_audioCodec) return RESULT_OK;
  if (!m_pendingAudio) {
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
  int r = WriteAudioSample(m_pendingAudio, (uint64_t)m_audioSampleDuration);
  m_pendingAudio->Release();
  p->AddRef();
  m_pendingAudio = p;
  m_bytesWritten += PayloadSize(p);
  return r;
}

int CZrMP4FileW::WriteAudioTranscoded(CPacket* p) {
  const uint8_t codec = p->FrameGetCodec();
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
    int r = AddAudioTrack(ZR_CODEC_AAC, PayloadSize(p));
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
