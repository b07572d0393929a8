// The input library: outside media read with libavformat and turned into
// the module's packets: H.264/H.265 video as Annex-B access units (parameter
// sets in band on key frames), JPEG pictures, and G.711, 16-bit PCM or AAC
// audio (AAC as the source frames it: raw access units from MP4 and MKV,
// ADTS frames from MPEG-TS).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include "media_input_api.h"
#include "zr_civil.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <cstring>

namespace zrtool {

namespace {

// av_strerror fills the buffer with a generic text even for a code it does not know, so the result
// is a terminated string either way.
std::string AvError(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// Zero means the codec cannot be recorded, and Open refuses the whole input on it.
uint8_t VideoCodecOf(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264: return ZR_CODEC_H264;
    case AV_CODEC_ID_HEVC: return ZR_CODEC_H265;
    case AV_CODEC_ID_MJPEG: return ZR_CODEC_JPEG;
    default: return 0;
  }
}

uint8_t AudioCodecOf(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_PCM_ALAW: return ZR_CODEC_G711A;
    case AV_CODEC_ID_PCM_MULAW: return ZR_CODEC_G711U;
    case AV_CODEC_ID_PCM_S16LE: return ZR_CODEC_PCM16;
    case AV_CODEC_ID_AAC: return ZR_CODEC_AAC;
    default: return 0;
  }
}

// Frames of 1024 samples in an AAC packet: the raw data blocks of each ADTS
// frame in it, or one for a raw access unit.
int64_t AacFrames(const uint8_t* d, int size) {
  int64_t frames = 0;
  int at = 0;
  while (size - at >= 7 && d[at] == 0xFF && (d[at + 1] & 0xF6) == 0xF0) {
    const int len = ((d[at + 3] & 3) << 11) | (d[at + 4] << 3) | (d[at + 5] >> 5);
    if (len < 7 || len > size - at) break;
    frames += (d[at + 6] & 3) + 1;
    at += len;
  }
  return frames ? frames : 1;
}

// Why the raw access units of an AAC stream cannot be stored, or "" when
// they can, with the rate and channel count its configuration states. The
// writers take raw units as AAC-LC at the packet's rate and channel count
// (the MP4 writer's AudioSpecificConfig is made from those), so the stream's
// own configuration must be plain AAC-LC; its rate is the core coder's (a
// decoder finds spectral band replication in the data, as it does in ADTS).
// A stream without a configuration is framed in ADTS (MPEG-TS), whose
// headers tell it themselves.
std::string AacRefusal(const AVCodecParameters* ap, int& rate, int& channels) {
  if (ap->extradata_size < 2) return "";
  const uint8_t* e = ap->extradata;
  const int objectType = e[0] >> 3;
  const int index = ((e[0] & 7) << 1) | (e[1] >> 7);
  const int channelConfig = (e[1] >> 3) & 15;
  static const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
  if (objectType != 2) {
    const char* profile = avcodec_profile_name(AV_CODEC_ID_AAC, ap->profile);
    return std::string("aac (") + (profile ? profile : "not AAC-LC") + ")";
  }
  if (index >= 13 || channelConfig == 0 || channelConfig > 7)
    return "aac (a configuration other than a rate and a channel count)";
  rate = kRates[index];
  channels = channelConfig == 7 ? 8 : channelConfig;
  return "";
}

// One open input file.
class AvInput {
public:
  AvInput(int (*stop)(void*), void* ctx) : m_stop(stop), m_stopCtx(ctx) {}
  ~AvInput();
  AvInput(const AvInput&) = delete;
  AvInput& operator=(const AvInput&) = delete;

  bool Open(const std::string& path, const MediaInputOptions* options, std::string& error);
  enum Status { PACKET, END, FAILED };
  Status Next(const CZrTime& start, CPacket*& out, int64_t& mediaMs, std::string& error);
  double Fraction() const;

  // Filled by Open and read afterwards by StartFilter, PacketMs and MakePacket, so none of them
  // may run before Open has set it.
  MediaInputInfo info{};

private:
  bool StartFilter(std::string& error);
  // Makes the module's packet from an input packet of stream index and
  // queues it; false when out of memory.
  bool MakePacket(const AVPacket* pkt, int index, const CZrTime& start);
  // A G.711 or PCM packet of n bytes of the input's audio at media time ms.
  CPacket* SamplePacket(const uint8_t* data, uint32_t n, int64_t ms, const CZrTime& start);
  int64_t PacketMs(const AVPacket* pkt, int index);
  // The queued packet to hand out next, or -1 while more must be read.
  int Pick() const;
  // The wall-clock time start + ms and its timestamp, with one local-time
  // conversion per second of media instead of per packet.
  void Stamp(const CZrTime& start, int64_t ms, CZrTime& time, uint64_t& stamp);

  int (*m_stop)(void*);
  void* m_stopCtx;
  AVFormatContext* m_fmt = nullptr;
  AVBSFContext* m_bsf = nullptr;  // AVCC/hvcC to Annex-B; null for JPEG
  AVPacket* m_pkt = nullptr;
  int m_video = -1, m_audio = -1;
  int64_t m_startUs = 0;          // presentation time of the file's start, microseconds
  int64_t m_videoCount = 0;       // video packets so far, for streams without times
  int64_t m_audioSamples = 0;     // audio samples so far, likewise
  bool m_eof = false;
  bool m_live = false;
  struct Ready {
    CPacket* p;
    int64_t mediaMs;
    bool timed;  // false: a live picture that came without a time before any other
    int64_t endMs = kNoMediaTime;  // audio: the end of its sound, where known
  };
  std::deque<Ready> m_ready;      // made but not yet handed out
  // The queued audio packet at, handed out before the key frame key, split
  // at the key frame's time when its sound runs on past it.
  bool SplitAtKey(size_t at, const Ready& key, const CZrTime& start);
  // The bytes of one sample of every channel of G.711 or PCM audio; 0 for
  // other audio (AAC) or without a rate.
  uint32_t SampleFrameBytes() const;
  // The end of a queued G.711 or PCM packet's sound; kNoMediaTime for
  // other packets.
  int64_t SampleEndMs(const Ready& r) const;
  bool m_videoOut = false;        // a picture was handed out
  // Parameter sets that came as a packet of their own, without a time, and
  // go in front of the next picture.
  std::string m_paramSets;
  int64_t m_lastVideoMs = kNoMediaTime;  // for pictures without a time
  int64_t m_audioEndMs = kNoMediaTime;   // end of the last audio packet
  bool m_clockSet = false;
  int64_t m_startEpochMs = 0;     // start in milliseconds since the epoch
  int64_t m_second = 0;           // the second m_secondTime holds
  CZrTime m_secondTime;           // local time of m_second, millisecond 0
};

}  // namespace

AvInput::~AvInput() {
  for (Ready& r : m_ready) r.p->Release();
  av_bsf_free(&m_bsf);
  av_packet_free(&m_pkt);
  avformat_close_input(&m_fmt);
}

namespace {

// The user part of a URL's authority, with what cannot stand there as %XX.
std::string UrlEscaped(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += (char)c;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// url with user and password in place of any user part it has.
std::string WithCredentials(const std::string& url, const char* user, const char* password) {
  const size_t scheme = url.find("://");
  if (!user || scheme == std::string::npos) return url;
  const size_t hostStart = scheme + 3;
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  size_t at = hostEnd > hostStart ? url.rfind('@', hostEnd - 1) : std::string::npos;
  const size_t rest = at != std::string::npos && at >= hostStart ? at + 1 : hostStart;
  std::string userInfo = UrlEscaped(user);
  if (password) userInfo += ":" + UrlEscaped(password);
  return url.substr(0, hostStart) + userInfo + "@" + url.substr(rest);
}

}  // namespace

bool AvInput::Open(const std::string& path, const MediaInputOptions* opts, std::string& error) {
  const std::string shown = ShownUrl(path);
  uint8_t& videoCodec = info.videoCodec;
  uint16_t& width = info.width;
  uint16_t& height = info.height;
  float& fps = info.fps;
  m_fmt = avformat_alloc_context();
  if (!m_fmt) {
    error = "out of memory";
    return false;
  }
  if (m_stop) {
    m_fmt->interrupt_callback.callback = m_stop;
    m_fmt->interrupt_callback.opaque = m_stopCtx;
  }
  AVDictionary* options = nullptr;
  m_live = IsLiveInput(path);
  if (m_live) {
    // The packets read while a live stream is recognised are kept and come
    // out first: they carry the source's own times.
    // Joining a stream between key frames makes the decoder of the probe
    // complain about every picture before the first one.
    const char* debug = getenv("ZRRECORD_DEBUG");
    if (!debug || !*debug || strcmp(debug, "0") == 0) av_log_set_level(AV_LOG_FATAL);
  }
  // An SDP file names the RTP streams it describes.
  if (path.find("://") == std::string::npos && IsLiveInput(path))
    av_dict_set(&options, "protocol_whitelist", "file,udp,rtp,crypto,data", 0);
  if (opts && opts->rtspTransport) av_dict_set(&options, "rtsp_transport", opts->rtspTransport, 0);
  for (size_t i = 0; opts && i < opts->optionCount; ++i) {
    const std::string kv = opts->options[i];
    const size_t eq = kv.find('=');
    av_dict_set(&options, kv.substr(0, eq).c_str(), eq == std::string::npos ? "" : kv.c_str() + eq + 1, 0);
  }
  const std::string url = opts ? WithCredentials(path, opts->user, opts->password) : path;
  int r = avformat_open_input(&m_fmt, url.c_str(), nullptr, &options);
  // What no part of libavformat took is a misspelt option or one that this
  // input does not have.
  std::string unused;
  for (const AVDictionaryEntry* e = nullptr; (e = av_dict_get(options, "", e, AV_DICT_IGNORE_SUFFIX));)
    unused += std::string(unused.empty() ? "" : ", ") + e->key;
  av_dict_free(&options);
  if (r < 0) {
    error = "cannot open input " + shown + ": " + AvError(r);
    return false;
  }
  if (!unused.empty()) {
    error = "the input " + shown + " has no option " + unused;
    return false;
  }
  r = avformat_find_stream_info(m_fmt, nullptr);
  if (r < 0) {
    error = "cannot read the streams of " + shown + ": " + AvError(r);
    return false;
  }
  m_video = av_find_best_stream(m_fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (m_video < 0) {
    error = shown + " has no video stream (recordings begin at a video key frame)";
    return false;
  }
  AVStream* vs = m_fmt->streams[m_video];
  videoCodec = VideoCodecOf(vs->codecpar->codec_id);
  if (!videoCodec) {
    error = shown + ": video codec " + avcodec_get_name(vs->codecpar->codec_id) +
            " cannot be recorded (H.264, H.265 or JPEG only)";
    return false;
  }
  width = (uint16_t)vs->codecpar->width;
  height = (uint16_t)vs->codecpar->height;
  AVRational rate = vs->avg_frame_rate.num > 0 ? vs->avg_frame_rate : vs->r_frame_rate;
  fps = rate.num > 0 && rate.den > 0 ? (float)av_q2d(rate) : 25.0f;

  int a = av_find_best_stream(m_fmt, AVMEDIA_TYPE_AUDIO, -1, m_video, nullptr, 0);
  if (a >= 0) {
    AVCodecParameters* ap = m_fmt->streams[a]->codecpar;
    uint8_t c = AudioCodecOf(ap->codec_id);
    int rate = ap->sample_rate, channels = ap->ch_layout.nb_channels;
    const std::string refusal = c == ZR_CODEC_AAC ? AacRefusal(ap, rate, channels) : "";
    if (c && refusal.empty() && rate > 0 && rate <= 65535 && channels > 0 && channels <= 255) {
      m_audio = a;
      info.audioCodec = c;
      info.channels = (uint8_t)channels;
      info.sampleRate = (uint16_t)rate;
    } else {
      snprintf(info.skippedAudio, sizeof info.skippedAudio, "%s",
               refusal.empty() ? avcodec_get_name(ap->codec_id) : refusal.c_str());
    }
  }
  m_startUs = m_fmt->start_time != AV_NOPTS_VALUE ? m_fmt->start_time : 0;
  if (m_fmt->duration != AV_NOPTS_VALUE && m_fmt->duration > 0)
    info.durationS = (double)m_fmt->duration / AV_TIME_BASE;
  m_pkt = av_packet_alloc();
  if (!m_pkt) {
    error = "out of memory";
    return false;
  }
  return StartFilter(error);
}

bool AvInput::StartFilter(std::string& error) {
  const uint8_t videoCodec = info.videoCodec;
  const char* name = videoCodec == ZR_CODEC_H264   ? "h264_mp4toannexb"
                     : videoCodec == ZR_CODEC_H265 ? "hevc_mp4toannexb"
                                                   : nullptr;
  // JPEG needs no filter. m_bsf stays null, which is how Next knows to build the packets directly.
  if (!name) return true;
  // The filter passes streams that are Annex-B already through unchanged.
  const AVBitStreamFilter* f = av_bsf_get_by_name(name);
  int r = f ? av_bsf_alloc(f, &m_bsf) : AVERROR_BSF_NOT_FOUND;
  if (r >= 0) {
    AVStream* vs = m_fmt->streams[m_video];
    r = avcodec_parameters_copy(m_bsf->par_in, vs->codecpar);
    // Must be set before av_bsf_init. It is the stream's own time base because PacketMs converts
    // the filtered packets with that one.
    m_bsf->time_base_in = vs->time_base;
    if (r >= 0) r = av_bsf_init(m_bsf);
  }
  if (r < 0) {
    error = std::string("cannot start the ") + name + " filter: " + AvError(r);
    return false;
  }
  return true;
}

int64_t AvInput::PacketMs(const AVPacket* pkt, int index) {
  const float fps = info.fps;
  const uint16_t sampleRate = info.sampleRate;
  AVStream* s = m_fmt->streams[index];
  int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  int64_t ms;
  if (t != AV_NOPTS_VALUE) {
    // From the file's start, rounded once to the nearest millisecond.
    ms = ZrFloorDiv(av_rescale_q(t, s->time_base, AVRational{1, 1000000}) - m_startUs + 500, 1000);
  } else if (m_live && index == m_video && m_lastVideoMs != kNoMediaTime) {
    // A live picture without a time follows the one before at the rate.
    ms = m_lastVideoMs + (int64_t)(1000.0 / (fps > 0 ? fps : 25.0f));
  } else if (m_live && index != m_video && m_audioEndMs != kNoMediaTime) {
    ms = m_audioEndMs;
  } else if (index == m_video) {
    // Elementary streams may carry no times: count frames at the stream's rate.
    ms = (int64_t)(m_videoCount * 1000.0 / (fps > 0 ? fps : 25.0f));
  } else {
    ms = sampleRate ? m_audioSamples * 1000 / sampleRate : 0;
  }
  return ms;
}

namespace {

// Whether an Annex-B access unit holds a picture, not only parameter sets
// and other units that go with one.
bool HasPicture(const uint8_t* d, int size, uint8_t codec) {
  for (int i = 0; i + 3 < size; ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
    const uint8_t h = d[i + 3];
    if (codec == ZR_CODEC_H264 && (h & 0x1f) >= 1 && (h & 0x1f) <= 5) return true;
    if (codec == ZR_CODEC_H265 && ((h >> 1) & 0x3f) < 32) return true;
    i += 2;
  }
  return false;
}

}  // namespace

void AvInput::Stamp(const CZrTime& start, int64_t ms, CZrTime& time, uint64_t& stamp) {
  if (!m_clockSet) {
    m_startEpochMs = start.GetMilliseconds();
    m_second = ZrFloorDiv(m_startEpochMs, 1000) - 1;  // none yet
    m_clockSet = true;
  }
  const int64_t at = m_startEpochMs + ms;
  const int64_t second = ZrFloorDiv(at, 1000);
  if (second != m_second) {
    m_secondTime = start;
    m_secondTime.Add(second * 1000 - m_startEpochMs);
    m_second = second;
  }
  time = m_secondTime;
  time.millisecond = (uint16_t)(at - second * 1000);
  stamp = at > 0 ? (uint64_t)at : 0;
}

CPacket* AvInput::SamplePacket(const uint8_t* data, uint32_t n, int64_t ms, const CZrTime& start) {
  const uint8_t codec = info.audioCodec;
  CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + n, 0);
  if (!p) return nullptr;
  p->FrameInit();
  p->FrameSetType(ZR_FRAME_AUDIO);
  p->FrameSetCodec(codec);
  p->FrameSetChnNum(info.channels);
  p->FrameSetFreq(info.sampleRate);
  p->FrameSetBits(codec == ZR_CODEC_PCM16 ? 16 : 8);
  p->FrameSetLength(n);
  memcpy(p->FrameGetData(), data, n);
  CZrTime when;
  uint64_t stamp = 0;
  Stamp(start, ms < 0 ? 0 : ms, when, stamp);
  p->FrameSetTime(when);
  p->FrameSetTimeStamp(stamp);
  return p;
}

uint32_t AvInput::SampleFrameBytes() const {
  if (info.audioCodec == ZR_CODEC_AAC || !info.sampleRate || !info.channels) return 0;
  return (info.audioCodec == ZR_CODEC_PCM16 ? 2u : 1u) * info.channels;
}

int64_t AvInput::SampleEndMs(const Ready& r) const {
  const uint32_t frameBytes = SampleFrameBytes();
  if (!frameBytes || r.p->FrameIsVideo()) return kNoMediaTime;
  return r.mediaMs + (int64_t)(r.p->FrameGetLength() / frameBytes) * 1000 / info.sampleRate;
}

bool AvInput::SplitAtKey(size_t at, const Ready& key, const CZrTime& start) {
  const uint32_t frameBytes = SampleFrameBytes();
  const uint32_t rate = info.sampleRate;
  if (!frameBytes || !key.p->FrameIsKey()) return true;
  const Ready a = m_ready[at];
  const uint32_t frames = a.p->FrameGetLength() / frameBytes;
  const int64_t head = ((key.mediaMs - a.mediaMs) * rate + 500) / 1000;
  if (head <= 0 || head >= (int64_t)frames) return true;
  const uint8_t* d = a.p->FrameGetData();
  const uint32_t cut = (uint32_t)head * frameBytes;
  CPacket* first = SamplePacket(d, cut, a.mediaMs, start);
  CPacket* second = first ? SamplePacket(d + cut, a.p->FrameGetLength() - cut, key.mediaMs, start) : nullptr;
  if (!second) {
    if (first) first->Release();
    return false;
  }
  a.p->Release();
  m_ready[at].p = first;
  m_ready[at].endMs = key.mediaMs;
  m_ready.insert(m_ready.begin() + (long)at + 1, Ready{second, key.mediaMs, true, a.endMs});
  return true;
}

bool AvInput::MakePacket(const AVPacket* pkt, int index, const CZrTime& start) {
  const uint8_t videoCodec = info.videoCodec;
  const uint8_t audioCodec = info.audioCodec;
  const uint8_t channels = info.channels;
  if (pkt->size <= 0) return true;
  const bool video = index == m_video;
  // A live source's parameter sets may come alone and without a time
  // (RTP): they go in front of the picture that follows.
  if (video && m_live && videoCodec != ZR_CODEC_JPEG && pkt->pts == AV_NOPTS_VALUE &&
      pkt->dts == AV_NOPTS_VALUE && !HasPicture(pkt->data, pkt->size, videoCodec) &&
      m_paramSets.size() < (1u << 20)) {
    m_paramSets.append((const char*)pkt->data, (size_t)pkt->size);
    return true;
  }
  const size_t prefix = video ? m_paramSets.size() : 0;
  const uint32_t length = (uint32_t)(prefix + (size_t)pkt->size);
  CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + length, 0);
  if (!p) return false;
  p->FrameInit();
  int64_t ms = PacketMs(pkt, index);
  // The first pictures of a live stream may come without a time (RTP before
  // its first timed packet): they precede the next timed one at the rate.
  const bool timed = !(video && m_live && pkt->pts == AV_NOPTS_VALUE && pkt->dts == AV_NOPTS_VALUE &&
                       m_lastVideoMs == kNoMediaTime);
  if (video) {
    if (timed) m_lastVideoMs = ms;
    if (videoCodec == ZR_CODEC_JPEG) {
      p->FrameSetType(ZR_FRAME_JPEG);
    } else {
      p->FrameSetType((pkt->flags & AV_PKT_FLAG_KEY) ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO);
      p->FrameSetCodec(videoCodec);
    }
    p->FrameSetWidth(info.width);
    p->FrameSetHeight(info.height);
    p->FrameSetFPS(info.fps);
    ++m_videoCount;
  } else {
    p->FrameSetType(ZR_FRAME_AUDIO);
    p->FrameSetCodec(audioCodec);
    p->FrameSetChnNum(channels);
    p->FrameSetFreq(info.sampleRate);
    p->FrameSetBits(audioCodec == ZR_CODEC_G711A || audioCodec == ZR_CODEC_G711U ? 8 : 16);
    const int64_t samples = audioCodec == ZR_CODEC_AAC
                                ? AacFrames(pkt->data, pkt->size) * 1024
                                : pkt->size / ((audioCodec == ZR_CODEC_PCM16 ? 2 : 1) * channels);
    m_audioSamples += samples;
    if (info.sampleRate) m_audioEndMs = ms + samples * 1000 / info.sampleRate;
  }
  p->FrameSetLength(length);
  CZrTime t;
  uint64_t stamp = 0;
  Stamp(start, ms < 0 ? 0 : ms, t, stamp);
  p->FrameSetTime(t);
  p->FrameSetTimeStamp(stamp);
  if (prefix) memcpy(p->FrameGetData(), m_paramSets.data(), prefix);
  memcpy(p->FrameGetData() + prefix, pkt->data, (size_t)pkt->size);
  if (video) m_paramSets.clear();
  if (video && timed) {
    const int64_t step = (int64_t)(1000.0 / (info.fps > 0 ? info.fps : 25.0f));
    int64_t back = ms;
    for (auto it = m_ready.rbegin(); it != m_ready.rend(); ++it) {
      if (it->timed || !it->p->FrameIsVideo()) continue;
      back -= step;
      it->mediaMs = back;
      it->timed = true;
      Stamp(start, back < 0 ? 0 : back, t, stamp);
      it->p->FrameSetTime(t);
      it->p->FrameSetTimeStamp(stamp);
    }
  }
  m_ready.push_back(Ready{p, ms, timed, video ? kNoMediaTime : m_audioEndMs});
  return true;
}

// Containers carry audio a little behind the pictures of its time (MPEG-TS
// by up to a few hundred milliseconds), and a writer cuts its segments at the
// key frame where it comes: audio of the time before a key frame must come
// ahead of it, or the next segment begins with sound before its first
// picture. So after the first picture the two streams are handed out merged
// by their times, each in its own order: the first audio packet before the
// first picture still queued when it is earlier than that picture's time.
// A picture waits for audio of its time at most a second of media (a
// stream whose sound stopped), audio for a picture likewise. Until the first
// picture is out, packets go in the file's order.
int AvInput::Pick() const {
  constexpr int64_t kWaitMs = 1000;
  constexpr size_t kMostQueued = 1024;
  if (m_ready.empty() || !m_ready.front().timed) return -1;
  if (m_audio < 0 || !m_videoOut) return 0;
  int video = -1, audio = -1;
  int64_t newest = kNoMediaTime;
  for (size_t i = 0; i < m_ready.size(); ++i) {
    const Ready& r = m_ready[i];
    if (!r.timed) break;
    const bool isVideo = r.p->FrameIsVideo();
    if (isVideo && video < 0) video = (int)i;
    if (!isVideo && audio < 0) audio = (int)i;
    if (r.mediaMs > newest) newest = r.mediaMs;
  }
  if (video >= 0 && audio >= 0) {
    // An AAC frame, which cannot be cut, goes to the side of a picture's
    // time that holds the more of its sound: the sound of a segment that
    // begins at a key frame then begins within half a frame of it.
    const Ready& a = m_ready[audio];
    const int64_t at = info.audioCodec == ZR_CODEC_AAC && a.endMs != kNoMediaTime ? (a.mediaMs + a.endMs) / 2
                                                                                 : a.mediaMs;
    if (at >= m_ready[video].mediaMs) return video;
    // G.711 or PCM is cut at a key frame of its time: the pictures up to
    // its end are read first, so that such a key frame is known.
    const int64_t end = SampleEndMs(m_ready[audio]);
    if (end == kNoMediaTime || m_eof || m_ready.size() >= kMostQueued || newest - m_ready[audio].mediaMs > kWaitMs)
      return audio;
    for (size_t i = (size_t)video; i < m_ready.size(); ++i)
      if (m_ready[i].timed && m_ready[i].p->FrameIsVideo() && m_ready[i].mediaMs >= end) return audio;
    return -1;
  }
  const int only = video >= 0 ? video : audio;
  if (m_eof || m_ready.size() >= kMostQueued || newest - m_ready[only].mediaMs > kWaitMs) return only;
  return -1;
}

AvInput::Status AvInput::Next(const CZrTime& start, CPacket*& out, int64_t& mediaMs, std::string& error) {
  out = nullptr;
  mediaMs = kNoMediaTime;
  int pick;
  while ((pick = Pick()) < 0) {
    if (m_eof) {
      if (m_ready.empty()) return END;
      for (Ready& r : m_ready) r.timed = true;
      continue;
    }
    int r = av_read_frame(m_fmt, m_pkt);
    if (r == AVERROR_EOF) {
      m_eof = true;
      if (!m_bsf) return END;
      r = av_bsf_send_packet(m_bsf, nullptr);  // drain
    } else if (r < 0) {
      error = "cannot read the input: " + AvError(r);
      return FAILED;
    } else if (m_pkt->stream_index == m_video && m_bsf) {
      r = av_bsf_send_packet(m_bsf, m_pkt);  // takes the packet's data
    } else {
      if (m_pkt->stream_index == m_video || m_pkt->stream_index == m_audio) {
        if (!MakePacket(m_pkt, m_pkt->stream_index, start)) {
          av_packet_unref(m_pkt);
          error = "out of memory";
          return FAILED;
        }
      }
      av_packet_unref(m_pkt);
      continue;
    }
    if (r < 0) {
      av_packet_unref(m_pkt);
      error = "the Annex-B filter refused a packet: " + AvError(r);
      return FAILED;
    }
    while ((r = av_bsf_receive_packet(m_bsf, m_pkt)) >= 0) {
      bool made = MakePacket(m_pkt, m_video, start);
      av_packet_unref(m_pkt);
      if (!made) {
        error = "out of memory";
        return FAILED;
      }
    }
    if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
      error = "the Annex-B filter failed: " + AvError(r);
      return FAILED;
    }
  }
  // Sound that runs on past the time of the key frame it comes before is
  // cut there: the key frame may start a segment, whose sound then begins
  // with its first picture.
  if (!m_ready[pick].p->FrameIsVideo()) {
    const int64_t from = m_ready[pick].mediaMs, end = SampleEndMs(m_ready[pick]);
    for (size_t i = 0; end != kNoMediaTime && i < m_ready.size(); ++i) {
      const Ready& r = m_ready[i];
      if (!r.timed || !r.p->FrameIsVideo() || !r.p->FrameIsKey() || r.mediaMs <= from || r.mediaMs >= end) continue;
      if (!SplitAtKey((size_t)pick, r, start)) {
        error = "out of memory";
        return FAILED;
      }
      break;
    }
  }
  const auto at = m_ready.begin() + pick;
  out = at->p;
  mediaMs = at->mediaMs;
  if (out->FrameIsVideo()) m_videoOut = true;
  m_ready.erase(at);
  return PACKET;
}

// Progress by bytes read, not by time. It is 0 when the size is unknown, as with a live stream, or
// when the format does its own input without an I/O context.
double AvInput::Fraction() const {
  if (!m_fmt || !m_fmt->pb) return 0;
  int64_t size = avio_size(m_fmt->pb);
  if (size <= 0) return 0;
  double f = (double)avio_tell(m_fmt->pb) / (double)size;
  return f > 1 ? 1 : f;
}

namespace {

void* InputOpen(const char* path, const MediaInputOptions* options, int (*stop)(void*), void* ctx,
                MediaInputInfo* info, char* error, size_t errorSize) {
  AvInput* in = new AvInput(stop, ctx);
  std::string why;
  if (!in->Open(path ? path : "", options, why)) {
    snprintf(error, errorSize, "%s", why.c_str());
    delete in;
    return nullptr;
  }
  *info = in->info;
  return in;
}

int InputNext(void* input, const CZrTime* start, CPacket** out, int64_t* mediaMs, char* error,
              size_t errorSize) {
  std::string why;
  int64_t ms = kNoMediaTime;
  AvInput::Status st = static_cast<AvInput*>(input)->Next(*start, *out, ms, why);
  if (mediaMs) *mediaMs = ms;
  if (st == AvInput::FAILED) snprintf(error, errorSize, "%s", why.c_str());
  return st == AvInput::PACKET ? 0 : st == AvInput::END ? 1 : 2;
}

double InputFraction(void* input) { return static_cast<AvInput*>(input)->Fraction(); }

void InputClose(void* input) { delete static_cast<AvInput*>(input); }

// The initialisers are positional, so their order must match the fields of MediaInputApi.
const MediaInputApi kApi = {ZR_MEDIA_INPUT_API_VERSION, &InputOpen, &InputNext, &InputFraction, &InputClose};

}  // namespace

}  // namespace zrtool

// C linkage and default visibility keep the symbol findable by its plain name when the library is
// loaded at run time. The table is static, so the pointer stays valid as long as the library is
// loaded.
extern "C" __attribute__((visibility("default"))) const zrtool::MediaInputApi* ZrToolMediaInputApi() {
  return &zrtool::kApi;
}
