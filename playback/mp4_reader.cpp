#include "mp4_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "local_file.h"
#include "zr_aligned_memory.h"
#include "zr_byte_reader.h"
#include "zr_file.h"
#include "zr_frame_record.h"
#include "zr_print.h"
#include "zr_sps.h"

namespace {

constexpr ZRTIME kTimeBase = ZrPackTime(2000, 1, 1, 0, 0, 0);
// Longer than the packed time line reaches (2000 to 2063): a duration
// beyond it ends the file at the line's last second.
constexpr uint64_t kTimeLineMs = 64ull * 366 * 24 * 3600 * 1000;
// Sample buffer to begin with; it grows up to the largest sample of the
// chosen tracks when one does not fit.
constexpr uint32_t kFirstSampleBuffer = 256 * 1024;
// Parameter sets of a track that a sample read into its packet leaves room
// for; a track with more goes through the sample buffer.
constexpr uint64_t kMaxInsertRoom = 1 << 20;

// ticks * 1000 / scale, truncated, without overflowing. scale is not 0.
uint64_t MsOf(uint64_t ticks, uint32_t scale) {
  return ticks / scale * 1000 + ticks % scale * 1000 / scale;
}

// MsOf as a step on the time line: never beyond the line's length.
int64_t StepMs(uint64_t ticks, uint32_t scale) {
  uint64_t ms = MsOf(ticks, scale);
  return (int64_t)(ms < kTimeLineMs ? ms : kTimeLineMs);
}

// The milliseconds a file lasts: the movie's duration, or where the video
// track's pictures end when that is later. A track without an edit list
// is shown from its decoding times plus their rendering offsets, so that
// its last picture may end behind the movie's duration (GStreamer's
// fragmented files), as ffprobe's duration says.
uint64_t PresentedMs(MP4FileHandle f, MP4TrackId video, uint64_t movieMs) {
  if (!video) return movieMs;
  MP4Timestamp media = 0;
  MP4Duration delay = 0;
  const uint32_t scale = MP4GetTrackTimeScale(f, video);
  const MP4SampleId count = MP4GetTrackNumberOfSamples(f, video);
  if (scale == 0 || count == 0 || !MP4GetTrackEditStart(f, video, &media, &delay) || media != 0 || delay != 0)
    return movieMs;
  uint64_t end = 0;
  // The last picture shown lies among the last ones decoded.
  for (MP4SampleId i = count, n = 0; i >= 1 && n < 64; --i, ++n) {
    MP4Timestamp dts = 0;
    MP4Duration dur = 0, cto = 0;
    if (!MP4GetSampleTime(f, video, i, &dts, &dur, &cto)) break;
    const int64_t shown = (int64_t)dts + (int64_t)cto + (int64_t)dur;
    if (shown > 0 && (uint64_t)shown > end) end = (uint64_t)shown;
  }
  const uint64_t ms = MsOf(end, scale);
  return ms > movieMs ? ms : movieMs;
}

// ms * scale / 1000, truncated, for ms of the time line.
uint64_t TicksOf(uint64_t ms, uint32_t scale) { return ms / 1000 * scale + ms % 1000 * scale / 1000; }

// The sampling-frequency index of MPEG-4 audio for the rates it names; 0
// for any other rate (only printed).
unsigned FrequencyIndex(uint32_t rate) {
  switch (rate) {
    case 48000: return 3;
    case 44100: return 4;
    case 32000: return 5;
    case 24000: return 6;
    case 22050: return 7;
    case 16000: return 8;
    case 12000: return 9;
    case 11025: return 10;
    case 8000: return 11;
    default: return 0;
  }
}

bool Same(const char* a, const char* b) { return a && strcmp(a, b) == 0; }

// Video codec number of a sample entry name; 0 when it is not one we play.
uint8_t VideoCodecOf(const char* name) {
  // avc3 keeps its parameter sets in the samples as well.
  if (Same(name, "avc1") || Same(name, "avc3")) return ZR_CODEC_H264;
  if (Same(name, "hev1") || Same(name, "hvc1")) return ZR_CODEC_H265;
  return 0;
}

// The video codec of a track: its sample entry, and for "mp4v" the object
// type of its esds (0x6C: JPEG pictures, as ffmpeg's MP4 muxer stores
// Motion JPEG; MOV names them "jpeg").
uint8_t TrackVideoCodec(MP4FileHandle h, MP4TrackId track) {
  const char* name = MP4GetTrackMediaDataName(h, track);
  if (Same(name, "jpeg") || (Same(name, "mp4v") && MP4GetTrackEsdsObjectTypeId(h, track) == 0x6C))
    return ZR_CODEC_JPEG;
  return VideoCodecOf(name);
}

uint32_t AudioCodecOf(const char* name, uint32_t otherwise) {
  if (Same(name, "alaw")) return ZR_CODEC_G711A;
  if (Same(name, "ulaw")) return ZR_CODEC_G711U;
  if (Same(name, "mp4a")) return ZR_CODEC_AAC;
  return otherwise;
}

// Picture size and rate of a video track's MP4Info text: "... kbps, WxH @ R
// fps". False when "kbps" is missing (*found false) or fewer than three
// numbers follow it.
bool ParseVideoInfo(const char* info, bool* found, int* width, int* height, double* rate) {
  *found = false;
  const char* kbps = info ? strstr(info, "kbps") : nullptr;
  if (!kbps) return false;
  *found = true;
  // The word and the two characters behind it; the text is shorter only
  // when damaged, and then the terminator ends the scan.
  const char* p = kbps;
  for (int i = 0; i < 6 && *p; ++i) ++p;
  return sscanf(p, "%dx%d @ %lf", width, height, rate) >= 3;
}

// The video track's MP4Info text, printed, then parsed as ParseVideoInfo
// does; the text is freed here.
bool VideoTrackInfo(MP4FileHandle h, MP4TrackId track, bool* found, int* width, int* height,
                    double* rate) {
  char* info = MP4Info(h, track);
  ZrPrintf("视频信息：%s \n", info ? info : "");
  bool parsed = ParseVideoInfo(info, found, width, height, rate);
  MP4Free(info);
  return parsed;
}

// Prints the audio track's MP4Info text, object type and channel count;
// answers the channel count (-1 when the track has none).
int PrintAudioTrackInfo(MP4FileHandle h, MP4TrackId track) {
  char* info = MP4Info(h, track);
  ZrPrintf("音频信息：%s \n", info ? info : "");
  MP4Free(info);
  ZrPrintf("=== 音频格式类型：%d ===\n", (int)MP4GetTrackAudioMpeg4Type(h, track));
  int ch = MP4GetTrackAudioChannels(h, track);
  ZrPrintf("=== 音频声道数：%d ===\n", ch);
  return ch;
}

// The rate that packets carry. The text's rate is samples per whole
// millisecond; when it is not whole (29.97) the samples and the track's
// duration give the true one.
double TrackRate(MP4FileHandle h, MP4TrackId track, uint32_t scale, double textRate) {
  if (textRate == std::floor(textRate)) return textRate;
  uint64_t samples = MP4GetTrackNumberOfSamples(h, track);
  uint64_t duration = MP4GetTrackDuration(h, track);
  if (samples == 0 || duration == 0 || scale == 0) return textRate;
  return (double)samples * (double)scale / (double)duration;
}

uint32_t WholeRate(double rate) {
  if (!(rate > 0)) return 0;
  if (rate >= 4294967295.0) return UINT32_MAX;
  return (uint32_t)std::lround(rate);
}

// Keeps the parameter sets of a list (ended by a null pointer) and frees
// the list; prints each as "found header n" when label is set.
void TakeSets(uint8_t** sets, uint32_t* sizes, const char* label,
              std::vector<std::vector<uint8_t>>* keep) {
  if (sets) {
    for (int i = 0; sets[i]; ++i) {
      uint32_t size = sizes ? sizes[i] : 0;
      if (keep && size) keep->emplace_back(sets[i], sets[i] + size);
      MP4Free(sets[i]);
      if (label) ZrPrintf("=== 找到第 %d 个%s格式头，长度：%lu ===\n", i + 1, label, (unsigned long)size);
    }
  }
  MP4Free(sets);
  MP4Free(sizes);
}

}  // namespace

CZrTime CZrMP4FileR::TimeBase() { return CZrTime(kTimeBase, 0); }

CZrTime CZrMP4FileR::LineOrigin() const {
  if (!m_recordedClock || m_recordedAtMs <= 0) return TimeBase();
  CZrTime t;
  t.SetTime64(m_recordedAtMs / 1000, (uint16_t)(m_recordedAtMs % 1000));
  return t;
}

int CZrMP4FileR::ParseUrl(const char* text) {
  // The framework takes a file name up to the next key it knows: the clock
  // key is taken out first.
  bool recorded = false;
  std::string s = text ? text : "";
  for (size_t at; (at = s.find("&clock=")) != std::string::npos;) {
    size_t end = s.find('&', at + 1);
    if (end == std::string::npos) end = s.size();
    recorded = s.compare(at + 7, end - (at + 7), "recorded") == 0;
    s.erase(at, end - at);
  }
  int r = IZrLocalFileR::ParseUrl(text ? s.c_str() : nullptr);
  m_recordedClock = recorded;
  return r;
}

CZrMP4FileR::CZrMP4FileR()
    : isH265(0),
      isMJPG(0),
      mp4File(MP4_INVALID_FILE_HANDLE),
      videoTrack(0),
      audioTrack(0),
      nextVideoSample(1),
      nextAudioSample(1),
      videoEnded(0),
      audioEnded(0),
      readVideoNext(1),
      audioCodec(0),
      channels(1),
      audioResync(0),
      audioTimeScale(8000),
      videoTimeScale(1000),
      lengthSize(4),
      m_inspected(0),
      m_videoFps(25.0f),
      m_videoPos(0),
      m_audioPos(0),
      m_baseSeconds(0),
      m_videoEditStart(0),
      m_audioEditStart(0),
      m_prerollFrom(1),
      m_videoShift(0),
      m_audioShift(0),
      m_audioRun(1),
      m_swapPcm(false),
      m_damaged(0),
      m_recordedClock(false),
      m_recordedAtMs(0),
      m_sample(nullptr),
      m_sampleCapacity(0),
      m_sampleLimit(0) {
  ResetMembers();
}

CZrMP4FileR::~CZrMP4FileR() {
  if (mp4File) MP4Close(mp4File, 0);
  mp4File = MP4_INVALID_FILE_HANDLE;
  ZrAlignedFree(m_sample);
}

void CZrMP4FileR::ResetMembers() {
  isH265 = 0;
  isMJPG = 0;
  videoClock = TimeBase();
  audioClock = TimeBase();
  videoTrack = 0;
  audioTrack = 0;
  nextVideoSample = 1;
  nextAudioSample = 1;
  videoEnded = 0;
  audioEnded = 0;
  readVideoNext = 1;
  audioCodec = 0;
  channels = 1;
  trackVps.Empty();
  audioResync = 0;
  audioTimeScale = 8000;
  videoTimeScale = 1000;
  lengthSize = 4;
  m_inspected = 0;
  m_videoFps = 25.0f;
  m_videoPos = 0;
  m_audioPos = 0;
  m_baseSeconds = TimeBase().GetTime64();
  m_videoEditStart = m_audioEditStart = 0;
  m_prerollFrom = 1;
  m_videoShift = m_audioShift = 0;
  m_audioRun = 1;
  m_swapPcm = false;
  m_damaged = 0;
  m_recordedAtMs = 0;
  m_origin = TimeBase();
  m_timeLine.SetOrigin(m_origin);
  m_trackVpsList.clear();
  m_trackSps.clear();
  m_trackPps.clear();
  m_sampleLimit = 0;
  m_units.clear();
}

// ---- file

int CZrMP4FileR::OpenFile() {
  CZrGuard g(m_readerLock);
  if (mp4File) CloseFile();
  // Nothing of an earlier file carries over to this one.
  ResetMembers();
  int why = MP4_READ_OK;
  // Through the module's one way of opening files: a FIFO, a folder or a
  // socket is refused at once, and the platform's checks and fault hook
  // meet the open.
  FILE* f = OpenLocalFile(m_fileName.c_str(), "rb");
  int openError = f ? 0 : errno;
  if (!f) {
    CZrString utf8;
    CZrString::Multi2UTF8(m_fileName.c_str(), utf8);
    if (strcmp(utf8.c_str(), m_fileName.c_str()) != 0) f = OpenLocalFile(utf8.c_str(), "rb");
  }
  if (!f) {
    ZrPrintf("mp4: %s cannot be opened: %s\n", m_fileName.c_str(), strerror(openError ? openError : ENOENT));
    return RESULT_OPEN_FAILED;
  }
  mp4File = MP4ReadStream(f, &why);
  if (mp4File) {
    m_recordedAtMs = MP4GetRecordedTimeMs(mp4File);
    m_origin = LineOrigin();
    m_timeLine.SetOrigin(m_origin);
    return RESULT_OK;
  }
  switch (why) {
    case MP4_READ_NO_MOOV:
      ZrPrintf("mp4: %s has no movie box (a recording that was not closed)\n", m_fileName.c_str());
      return RESULT_OPEN_FAILED;
    case MP4_READ_DAMAGED:
      ZrPrintf("mp4: %s is damaged\n", m_fileName.c_str());
      return RESULT_OPEN_FAILED;
    default:
      return RESULT_OPEN_FAILED;
  }
}

int CZrMP4FileR::CloseFile() {
  CZrGuard g(m_readerLock);
  if (mp4File) MP4Close(mp4File, 0);
  mp4File = MP4_INVALID_FILE_HANDLE;
  m_inspected = 0;
  // The sample buffer is as large as the file's largest sample: it goes
  // with the file.
  ZrAlignedFree(m_sample);
  m_sample = nullptr;
  m_sampleCapacity = 0;
  return RESULT_OK;
}

// ---- track inspection

int CZrMP4FileR::BuildIndex() {
  // Short (moov is already parsed); the lock keeps a direct read on a host
  // thread from meeting a half-inspected reader.
  CZrGuard g(m_readerLock);
  if (!mp4File) return RESULT_FAIL;
  m_inspected = 0;
  uint32_t n = MP4GetNumberOfTracks(mp4File, nullptr, 0);
  ZrPrintf("=== 发现轨道数：%lu ===\n", (unsigned long)n);
  for (uint32_t i = 0; i < n && i <= 0xFFFF; ++i) {
    MP4TrackId id = MP4FindTrackId(mp4File, (uint16_t)i, nullptr, 0);
    const char* type = MP4GetTrackType(mp4File, id);
    if (!type) continue;
    if (CZrString::EqualNoCase(type, MP4_VIDEO_TRACK_TYPE) && videoTrack == 0) {
      // Video of another coding (Motion JPEG, MPEG-4 Part 2) is not played;
      // the file's sound is, and a later H.264 or H.265 track would be.
      const char* entry = MP4GetTrackMediaDataName(mp4File, id);
      if (!TrackVideoCodec(mp4File, id)) {
        ZrPrintf("mp4: %s: video track %u is \"%s\", not H.264, H.265 or Motion JPEG: not played\n",
                 m_fileName.c_str(), (unsigned)id, entry ? entry : "");
        continue;
      }
      videoTrack = id;
      ZrPrintf("=== 视频轨道号：%d，标识：%s ===\n", (int)id, type);
      bool found;
      int width = 0, height = 0;
      double rate = 0;
      bool parsed = VideoTrackInfo(mp4File, id, &found, &width, &height, &rate);
      if (!parsed) return RESULT_FAIL;
      m_videoWidth = (uint32_t)width;
      m_videoHeight = (uint32_t)height;
      videoTimeScale = MP4GetTrackTimeScale(mp4File, id);
      ZrPrintf("=== 视频每秒刻度数：%lu ===\n", (unsigned long)videoTimeScale);
      if (videoTimeScale == 0) {
        ZrPrintf("mp4: video track %u has a time scale of 0\n", (unsigned)id);
        return RESULT_FAIL;
      }
      rate = TrackRate(mp4File, id, videoTimeScale, rate);
      m_frameRate = WholeRate(rate);
      m_videoFps = (float)rate;
      const char* name = MP4GetTrackMediaDataName(mp4File, id);
      ZrPrintf("=== 视频编码：%s ===\n", name ? name : "");
      uint8_t codec = TrackVideoCodec(mp4File, id);
      uint8_t** sps = nullptr;
      uint32_t* spsSize = nullptr;
      uint8_t** pps = nullptr;
      uint32_t* ppsSize = nullptr;
      if (codec == ZR_CODEC_H264) {
        MP4GetTrackH264SeqPictHeaders(mp4File, id, &sps, &spsSize, &pps, &ppsSize);
        MP4GetTrackH264LengthSize(mp4File, id, &lengthSize);
      } else if (codec == ZR_CODEC_H265) {
        isH265 = 1;
        MP4GetTrackH265LengthSize(mp4File, id, &lengthSize);
        uint8_t** vps = nullptr;
        uint32_t* vpsSize = nullptr;
        MP4GetTrackH265SeqPictHeaders(mp4File, id, &vps, &vpsSize, &sps, &spsSize, &pps, &ppsSize);
        TakeSets(vps, vpsSize, "VPS", &m_trackVpsList);
        if (trackVps.Length() == 0 && !m_trackVpsList.empty()) {
          static const char kLong[4] = {0, 0, 0, 1};
          trackVps.AppendDAT(kLong, 4);
          trackVps.AppendDAT(m_trackVpsList[0].data(), (int)m_trackVpsList[0].size());
        }
      } else if (codec == ZR_CODEC_JPEG) {
        isMJPG = 1;  // each sample is one picture, delivered as it is
      } else {
        return RESULT_FAIL;
      }
      if (lengthSize == 0) lengthSize = 4;
      TakeSets(sps, spsSize, "SPS", &m_trackSps);
      TakeSets(pps, ppsSize, "PPS", &m_trackPps);
      // The avcC and hvcC fields hold 1 to 4.
      if (lengthSize > 4) return RESULT_FAIL;
    } else if (CZrString::EqualNoCase(type, MP4_AUDIO_TRACK_TYPE) && audioTrack == 0) {
      uint32_t codec = 0;
      bool bigEndian = false;
      // Audio that would arrive as something it is not is not played; a
      // later track of the file may be.
      if (!PlayableAudio(id, &codec, &bigEndian, true)) continue;
      audioTrack = id;
      ZrPrintf("=== 音频轨道号：%d，标识：%s ===\n", (int)id, type);
      int ch = PrintAudioTrackInfo(mp4File, id);
      // A track without a channel count keeps the default of one.
      channels = ch > 0 ? (uint32_t)ch : 1;
      const char* name = MP4GetTrackMediaDataName(mp4File, id);
      ZrPrintf("=== 音频编码：%s ===\n", name ? name : "");
      audioCodec = codec;
      m_swapPcm = bigEndian;
      audioTimeScale = MP4GetTrackTimeScale(mp4File, id);
      m_audioSampleRate = audioTimeScale;
      ZrPrintf("=== 音频每秒刻度数(采样率)：%lu ===\n", (unsigned long)audioTimeScale);
      ZrPrintf("=== 音频采样率编号：%lu ===\n", (unsigned long)FrequencyIndex(audioTimeScale));
      uint8_t* config = nullptr;
      uint32_t configSize = 0;
      MP4GetTrackESConfiguration(mp4File, id, &config, &configSize);
      ZrPrintf("=== 音频扩展信息长度：%lu ===\n", (unsigned long)configSize);
      MP4Free(config);
      if (audioTimeScale == 0) {
        ZrPrintf("mp4: audio track %u has a time scale of 0\n", (unsigned)id);
        return RESULT_FAIL;
      }
    }
  }
  if (videoTrack == 0 && audioTrack == 0) return RESULT_FAIL;
  if (videoTrack == 0) {
    videoEnded = 1;
    readVideoNext = 0;
  }
  if (audioTrack == 0) audioEnded = 1;

  // Where each track's presentation starts (edit lists), and audio stored
  // one tiny sample per entry taken in runs of up to 128 ms.
  auto edits = [this](MP4TrackId id, int64_t* editStart, int64_t* shift, bool audio) {
    MP4Timestamp media = 0;
    MP4Duration delay = 0;
    if (!id || !MP4GetTrackEditStart(mp4File, id, &media, &delay)) return;
    if (media > (uint64_t)INT64_MAX / 2 || delay > (uint64_t)INT64_MAX / 2) return;
    *editStart = (int64_t)media;
    *shift = (int64_t)delay - (int64_t)media;
    if (media == 0) return;
    // An edit that starts inside a picture hides that picture; the first
    // one shown then starts the presentation (as players place it). The
    // earliest one shown lies among the first samples behind the start.
    int64_t first = INT64_MAX;
    for (MP4SampleId i = 1; i <= 512; ++i) {
      MP4Timestamp dts = 0;
      MP4Duration dur = 0, cto = 0;
      if (!MP4GetSampleTime(mp4File, id, i, &dts, &dur, &cto)) break;
      int64_t pts = (int64_t)dts + (int64_t)cto;
      if ((int64_t)dts > first) break;
      bool shown = audio ? pts + (int64_t)dur > (int64_t)media : pts >= (int64_t)media;
      if (shown && pts < first) first = pts;
    }
    if (first != INT64_MAX && first > (int64_t)media) *shift -= first - (int64_t)media;
  };
  edits(videoTrack, &m_videoEditStart, &m_videoShift, false);
  edits(audioTrack, &m_audioEditStart, &m_audioShift, true);
  // The pictures hidden before the edit's start that the first one shown
  // is decoded from (a cut file's pre-roll, from its key frame on) are
  // delivered, at the start: without them the first group of pictures
  // could not be decoded.
  m_prerollFrom = 1;
  if (videoTrack && m_videoEditStart > 0) {
    for (MP4SampleId i = 1; i <= 512; ++i) {
      MP4Timestamp dts = 0;
      MP4Duration dur = 0, cto = 0;
      if (!MP4GetSampleTime(mp4File, videoTrack, i, &dts, &dur, &cto)) break;
      if ((int64_t)dts + (int64_t)cto >= m_videoEditStart) {
        MP4SampleId key = MP4GetSyncSampleBefore(mp4File, videoTrack, i + 1);
        m_prerollFrom = key != MP4_INVALID_SAMPLE_ID ? key : i;
        break;
      }
    }
  }
  m_videoPos = m_videoShift;
  m_audioPos = m_audioShift;
  m_audioRun = 1;
  if (audioTrack && (audioCodec == ZR_CODEC_G711A || audioCodec == ZR_CODEC_G711U || audioCodec == ZR_CODEC_PCM16)) {
    // By the first sample: fragments may vary the durations further on.
    MP4Timestamp dts = 0;
    MP4Duration each = 0, cto = 0;
    (void)MP4GetSampleTime(mp4File, audioTrack, 1, &dts, &each, &cto);
    if (each != 0 && each * 1000 < (uint64_t)audioTimeScale * 10 && MP4GetSampleSize(mp4File, audioTrack, 1) <= 16) {
      uint64_t run = (uint64_t)audioTimeScale * 128 / 1000 / each;
      m_audioRun = run < 1 ? 1 : run > 65536 ? 65536 : (uint32_t)run;
    }
  }

  uint32_t ts = MP4GetTimeScale(mp4File);
  uint64_t d = MP4GetDuration(mp4File);
  ZrPrintf("=== 文件每秒刻度数：%lu ===\n", (unsigned long)ts);
  ZrPrintf("=== 文件总刻度数：%lu ===\n", (unsigned long)d);
  if (ts == 0) {
    ZrPrintf("mp4: the movie has a time scale of 0\n");
    return RESULT_FAIL;
  }
  uint64_t ms = PresentedMs(mp4File, videoTrack, MsOf(d, ts));
  ZrPrintf("=== 总毫秒数 = 文件总刻度数*1000/文件每秒刻度数 => %lu ===\n", (unsigned long)ms);
  m_startTime = m_origin.GetTime();
  m_baseSeconds = m_origin.GetTime64();
  CZrTime end = m_origin;
  end.Add((int64_t)(ms < kTimeLineMs ? ms : kTimeLineMs));
  m_endTime = end.GetTime();

  uint64_t largest = 0;
  if (videoTrack) largest = MP4GetTrackMaxSampleSize(mp4File, videoTrack);
  if (audioTrack) {
    uint64_t a = MP4GetTrackMaxSampleSize(mp4File, audioTrack);
    if (a > largest) largest = a;
  }
  m_sampleLimit = (uint32_t)(largest < ZR_MAX_RECORD_PAYLOAD ? largest : ZR_MAX_RECORD_PAYLOAD);
  m_inspected = 1;
  return RESULT_OK;
}

// ---- reading

void CZrMP4FileR::SetClock(CZrTime* clock, uint64_t ticks, uint32_t scale) const {
  uint64_t ms = (uint64_t)StepMs(ticks, scale);
  clock->SetTime64(m_baseSeconds + (int64_t)(ms / 1000), (uint16_t)(ms % 1000));
}

bool CZrMP4FileR::ReadSampleInto(MP4TrackId track, uint64_t id, uint32_t* size, MP4Timestamp* start,
                                 MP4Duration* duration, MP4Duration* offsetOut, bool* sync) {
  // Sample numbers are 32 bits wide in the file; a larger one is no sample.
  if (id == 0 || id > UINT32_MAX || track == 0) return false;
  for (;;) {
    if (!m_sample) {
      // At least one byte, so that an empty sample is read as well.
      uint32_t want = m_sampleLimit < kFirstSampleBuffer ? m_sampleLimit : kFirstSampleBuffer;
      if (want == 0) want = 1;
      // Page-aligned: a sample of a block or more is read straight into it.
      m_sample = static_cast<uint8_t*>(ZrAlignedAlloc(4096, want));
      if (!m_sample) return false;
      m_sampleCapacity = want;
    }
    uint8_t* bytes = m_sample;
    uint32_t n = m_sampleCapacity;
    *start = 0;
    *duration = 0;
    *sync = false;
    MP4Duration offset = 0;
    if (MP4ReadSample(mp4File, track, (MP4SampleId)id, &bytes, &n, start, duration, &offset, sync)) {
      *size = n;
      *offsetOut = offset;
      return true;
    }
    // It may not have fitted: once more with room for the largest sample.
    if (m_sampleCapacity >= m_sampleLimit) return false;
    // Nothing in it is kept between reads: a new block, not a copy.
    uint8_t* grown = static_cast<uint8_t*>(ZrAlignedAlloc(4096, m_sampleLimit));
    if (!grown) return false;
    ZrAlignedFree(m_sample);
    m_sample = grown;
    m_sampleCapacity = m_sampleLimit;
  }
}

uint64_t CZrMP4FileR::SplitVideoSample(const uint8_t* sample, uint32_t size, bool sync) {
  m_units.clear();
  uint64_t payload = 0;
  bool hadVps = false, hadSps = false, hadPps = false, inserted = false;
  auto add = [&](const uint8_t* bytes, uint32_t length, uint8_t code) {
    m_units.push_back(Unit{bytes, length, code});
    payload += (uint64_t)code + length;
  };
  // A sync sample of a track whose samples carry no parameter sets (they are
  // kept in the sample entry only) gets the track's sets in front of its
  // first slice, so that the packets decode as a stream.
  auto insertTrackSets = [&]() {
    inserted = true;
    if (hadSps || m_trackSps.empty()) return;
    if (isH265 && !hadVps) {
      for (const auto& v : m_trackVpsList) add(v.data(), (uint32_t)v.size(), 4);
    }
    for (const auto& s : m_trackSps) add(s.data(), (uint32_t)s.size(), 4);
    if (!hadPps) {
      for (const auto& p : m_trackPps) add(p.data(), (uint32_t)p.size(), 4);
    }
  };

  ZrByteReader r(sample, size);
  while (r.Remaining() > lengthSize) {
    uint32_t n = 0;
    if (!r.ReadUBE(lengthSize, &n)) break;
    if (n > r.Remaining()) break;
    const uint8_t* unit = r.Current();
    if (!r.Skip(n)) break;
    // A unit without even its header byte is no unit.
    if (n == 0) continue;
    uint8_t h = unit[0];
    if (!isH265) {
      uint8_t type = h & 0x1F;
      if (type == 7) {
        int w = 0, ht = 0;
        if (n > 1 && H264DecodeSPS(unit + 1, (int)(n - 1), &w, &ht, nullptr) != 0) {
          m_videoWidth = (uint32_t)w;
          m_videoHeight = (uint32_t)ht;
        }
        hadSps = true;
        add(unit, n, 4);
      } else if (type == 8) {
        hadPps = true;
        add(unit, n, 4);
      } else {
        if (sync && !inserted && type >= 1 && type <= 5) insertTrackSets();
        add(unit, n, m_units.size() < 3 ? 4 : 3);
      }
    } else {
      uint8_t kind = h & 0x7E;
      if (kind == 0x40) {
        hadVps = true;
        add(unit, n, 4);
      } else if (kind == 0x42) {
        int w = 0, ht = 0;
        if (H265DecodeSPS(unit, (int)n, &w, &ht, nullptr) != 0) {
          m_videoWidth = (uint32_t)w;
          m_videoHeight = (uint32_t)ht;
        }
        if (!hadVps && trackVps.Length() > 4) {
          add(reinterpret_cast<const uint8_t*>(trackVps.c_str()) + 4, trackVps.Length() - 4, 4);
          hadVps = true;
        }
        hadSps = true;
        add(unit, n, 4);
      } else if (kind == 0x44) {
        hadPps = true;
        add(unit, n, 4);
      } else {
        if (sync && !inserted && (h >> 1) < 32) insertTrackSets();
        add(unit, n, m_units.size() < 4 ? 4 : 3);
      }
    }
  }
  return payload;
}

// Presentation ticks to milliseconds of the time line (floor; 0 and below
// stay at the line's start when clamped by the caller).
static int64_t FloorMs(int64_t ticks, uint32_t scale) {
  if (ticks >= 0) return (int64_t)MsOf((uint64_t)ticks, scale);
  uint64_t neg = (uint64_t)(-(ticks + 1)) + 1;  // |ticks| without overflow
  uint64_t ms = MsOf(neg, scale);
  if (MsOf(neg, scale) * scale != neg * 1000) ++ms;  // round down past the negative
  return -(int64_t)ms;
}

void CZrMP4FileR::StampPacket(CPacket* packet, CZrTime* clock, int64_t presentationTicks, uint32_t scale) {
  int64_t ms = FloorMs(presentationTicks, scale);
  if (ms < 0) ms = 0;
  if ((uint64_t)ms > kTimeLineMs) ms = (int64_t)kTimeLineMs;
  *clock = m_timeLine.At(ms);
  packet->FrameSetTime(*clock);
}

void CZrMP4FileR::NoteDamage(MP4TrackId track, uint64_t id) {
  if (m_damaged++ == 0)
    ZrPrintf("mp4: %s: sample %llu of track %u cannot be read (its size entry or bytes are damaged); passed over\n",
             m_fileName.c_str(), (unsigned long long)id, (unsigned)track);
}

bool CZrMP4FileR::NextMerge() {
  // Audio minus video in milliseconds, by where each track goes on.
  int64_t d = FloorMs(m_audioPos, audioTimeScale) - FloorMs(m_videoPos, videoTimeScale);
  if (d > 0 && !videoEnded) return true;
  if (!audioEnded) return false;
  return readVideoNext != 0;
}

CZrMP4FileR::Step CZrMP4FileR::ReadVideo(CPacket** out) {
  uint64_t id = nextVideoSample;
  // At the end the cursor stays, so that a file that grows goes on there.
  if (id == 0 || id > UINT32_MAX) return Step::kEnded;
  uint64_t count = MP4GetTrackNumberOfSamples(mp4File, videoTrack);
  if (id > count) return Step::kEnded;
  nextVideoSample = m_backward ? id - 1 : id + 1;
  if (m_backward && nextVideoSample == 0) videoEnded = 1;
  uint32_t want = MP4GetSampleSize(mp4File, videoTrack, (MP4SampleId)id);

  // Room for what insertion may put in front of the slices.
  uint64_t room = trackVps.Length();
  for (const auto* sets : {&m_trackVpsList, &m_trackSps, &m_trackPps})
    for (const auto& v : *sets) room += 4 + v.size();

  MP4Timestamp start = 0;
  MP4Duration duration = 0, offset = 0;
  bool sync = false;
  uint32_t size = 0;
  CPacket* packet = nullptr;
  const uint8_t* sample = nullptr;
  if (want > m_sampleLimit) {
    NoteDamage(videoTrack, id);
    return Step::kSkip;
  }
  // Forward play reads each sample straight into its packet, where its
  // 4-byte lengths are turned into start codes in place; a sync sample that
  // gets parameter sets in front is first moved behind room for them (the
  // packet has it). Backward play, which passes over most samples, and
  // other length widths read into m_sample.
  const bool inPacket = !m_backward && lengthSize == 4 && room <= kMaxInsertRoom;
  if (inPacket) {
    packet = CPacket::Acquire((uint32_t)room + want + 52, 0);
    if (!packet) return Step::kNoMemory;
    uint8_t* at = packet->FrameGetData();
    uint32_t n = want;
    if (!MP4ReadSample(mp4File, videoTrack, (MP4SampleId)id, &at, &n, &start, &duration, &offset, &sync)) {
      packet->Release();
      NoteDamage(videoTrack, id);
      return Step::kSkip;
    }
    size = n;
    sample = packet->FrameGetData();
  } else {
    if (!ReadSampleInto(videoTrack, id, &size, &start, &duration, &offset, &sync)) {
      NoteDamage(videoTrack, id);
      return Step::kSkip;
    }
    sample = m_sample;
  }
  int64_t dts = (int64_t)start + m_videoShift;
  int64_t pts = dts + (int64_t)offset;
  if (!m_backward) m_videoPos = dts + (int64_t)duration;
  // Not shown: a sample that is no sync sample in backward play, and the
  // pictures before the edit list's start (the pre-roll of a cut file).
  if ((m_backward && !sync) || ((int64_t)start + (int64_t)offset < m_videoEditStart && id < m_prerollFrom)) {
    if (packet) packet->Release();
    if (m_backward) m_videoPos = dts;
    return Step::kSkip;
  }
  if (isMJPG) {
    // A picture as it is stored.
    if (!packet) {
      packet = CPacket::Acquire(size + 52, 0);
      if (!packet) return Step::kNoMemory;
      memcpy(packet->FrameGetData(), sample, size);
    }
    packet->FrameInit();
    packet->FrameSetType(ZR_FRAME_JPEG);
    packet->FrameSetFPS(m_videoFps);
    packet->FrameSetWidth((uint16_t)m_videoWidth);
    packet->FrameSetHeight((uint16_t)m_videoHeight);
    packet->FrameSetCodec(ZR_CODEC_JPEG);
    StampPacket(packet, &videoClock, pts, videoTimeScale);
    if (m_backward) m_videoPos = dts;
    packet->FrameSetLength(size);
    memset(packet->FrameGetData() + size, 0, 32);
    *out = packet;
    return Step::kPacket;
  }
  uint64_t payload = SplitVideoSample(sample, size, sync);
  if (inPacket) {
    // Units from the sample entry go in front: the sample moves behind the
    // room, and its units with it.
    bool inserted = false;
    for (const Unit& u : m_units)
      if (u.bytes < sample || u.bytes >= sample + size) inserted = true;
    if (inserted) {
      uint8_t* moved = packet->FrameGetData() + room;
      memmove(moved, sample, size);
      for (Unit& u : m_units)
        if (u.bytes >= sample && u.bytes < sample + size) u.bytes = moved + (u.bytes - sample);
      sample = moved;
    }
  }
  if (payload > ZR_MAX_RECORD_PAYLOAD) {
    if (packet) packet->Release();
    NoteDamage(videoTrack, id);
    return Step::kSkip;
  }
  if (!packet) packet = CPacket::Acquire((uint32_t)payload + 52, 0);
  if (!packet) return Step::kNoMemory;
  packet->FrameInit();
  packet->FrameSetType(sync ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO);
  packet->FrameSetFPS(m_videoFps);
  packet->FrameSetWidth((uint16_t)m_videoWidth);
  packet->FrameSetHeight((uint16_t)m_videoHeight);
  packet->FrameSetCodec(isH265 ? ZR_CODEC_H265 : ZR_CODEC_H264);
  StampPacket(packet, &videoClock, pts, videoTimeScale);
  if (m_backward) m_videoPos = dts;
  packet->FrameSetLength((uint32_t)payload);
  // In the packet each unit lies at or behind where it goes, and its start
  // code ends before its first byte: each move leaves the units still to
  // come untouched.
  uint8_t* to = packet->FrameGetData();
  for (const Unit& u : m_units) {
    if (u.startCode == 4) *to++ = 0;
    *to++ = 0;
    *to++ = 0;
    *to++ = 1;
    if (to != u.bytes) memmove(to, u.bytes, u.length);
    to += u.length;
  }
  memset(to, 0, 32);
  *out = packet;
  return Step::kPacket;
}

CZrMP4FileR::Step CZrMP4FileR::ReadAudio(CPacket** out) {
  uint64_t id = nextAudioSample;
  if (id == 0 || id > UINT32_MAX) return Step::kEnded;
  if (id > MP4GetTrackNumberOfSamples(mp4File, audioTrack)) return Step::kEnded;
  uint32_t n = 1, want = 0;
  if (m_audioRun > 1) {
    // At most 128 ms a packet.
    if (!MP4GetSampleRun(mp4File, audioTrack, (MP4SampleId)id, m_audioRun, (uint64_t)audioTimeScale * 128 / 1000,
                         &n, &want)) {
      nextAudioSample = id + 1;
      NoteDamage(audioTrack, id);
      return Step::kSkip;
    }
  } else {
    want = MP4GetSampleSize(mp4File, audioTrack, (MP4SampleId)id);
  }
  nextAudioSample = id + n;
  if (want > m_sampleLimit && m_audioRun <= 1) {
    NoteDamage(audioTrack, id);
    return Step::kSkip;
  }
  CPacket* packet = CPacket::Acquire(want + 52, 0);
  if (!packet) return Step::kNoMemory;
  uint8_t* at = packet->FrameGetData();
  uint32_t got = want;
  MP4Timestamp start = 0;
  MP4Duration duration = 0, offset = 0;
  bool sync = false;
  bool ok = m_audioRun > 1
                ? MP4ReadSampleRun(mp4File, audioTrack, (MP4SampleId)id, n, at, want, &got, &start, &duration)
                : MP4ReadSample(mp4File, audioTrack, (MP4SampleId)id, &at, &got, &start, &duration, &offset, &sync);
  if (!ok) {
    packet->Release();
    NoteDamage(audioTrack, id);
    return Step::kSkip;
  }
  int64_t pts = (int64_t)start + (int64_t)offset + m_audioShift;
  m_audioPos = (int64_t)start + m_audioShift + (int64_t)duration;
  // Sound wholly before the edit list's start (the encoder's priming) is
  // not delivered.
  if ((int64_t)start + (int64_t)offset + (int64_t)duration <= m_audioEditStart) {
    packet->Release();
    return Step::kSkip;
  }
  if (m_swapPcm) {
    for (uint32_t i = 0; i + 1 < got; i += 2) {
      uint8_t b = at[i];
      at[i] = at[i + 1];
      at[i + 1] = b;
    }
  }
  packet->FrameInit();
  packet->FrameSetType(ZR_FRAME_AUDIO);
  packet->FrameSetFreq((uint16_t)m_audioSampleRate);
  packet->FrameSetChannum((uint8_t)channels);
  packet->FrameSetCodec((uint8_t)audioCodec);
  if (audioCodec == ZR_CODEC_PCM16) packet->FrameSetBits(16);
  audioResync = 0;
  StampPacket(packet, &audioClock, pts, audioTimeScale);
  packet->FrameSetLength(got);
  memset(at + got, 0, 32);
  *out = packet;
  return Step::kPacket;
}

CPacket* CZrMP4FileR::ReadFrame() {
  if (!m_inspected || !mp4File) return nullptr;
  for (;;) {
    if (videoEnded && audioEnded && !m_backward && MP4IsFragmented(mp4File) && FollowFragments()) continue;
    if ((videoEnded && audioEnded) || (m_backward && videoEnded)) return nullptr;
    bool video = readVideoNext != 0;
    CPacket* packet = nullptr;
    Step step = video ? ReadVideo(&packet) : ReadAudio(&packet);
    if (step == Step::kNoMemory) return nullptr;
    if (step == Step::kEnded) {
      if (video) {
        videoEnded = 1;
        readVideoNext = 0;
      } else {
        audioEnded = 1;
        readVideoNext = 1;
      }
      continue;
    }
    if (step == Step::kSkip) {
      // A sample passed over: the merge chooses again, except right after
      // a seek, where one packet of each track comes first.
      if (!m_backward && !m_afterSeek) readVideoNext = NextMerge() ? 1 : 0;
      continue;
    }
    if (m_backward) {
      readVideoNext = 1;
      m_afterSeek = 0;
    } else if (m_afterSeek) {
      // After a seek one packet of each track re-bases its position before
      // the merge compares them.
      m_afterSeek = 0;
      readVideoNext = video ? 0 : readVideoNext;
      if (audioEnded) readVideoNext = 1;
    } else {
      readVideoNext = NextMerge() ? 1 : 0;
    }
    return packet;
  }
}

int CZrMP4FileR::FillFrameHead(const uint8_t*, CPacket*) { return RESULT_OK; }

bool CZrMP4FileR::FollowFragments() {
  // A fragmented file still being written: the fragments that came since.
  if (MP4RefreshFragments(mp4File) <= 0) return false;
  bool more = false;
  if (videoTrack && nextVideoSample >= 1 && nextVideoSample <= MP4GetTrackNumberOfSamples(mp4File, videoTrack)) {
    videoEnded = 0;
    readVideoNext = 1;
    more = true;
  }
  if (audioTrack && nextAudioSample >= 1 && nextAudioSample <= MP4GetTrackNumberOfSamples(mp4File, audioTrack)) {
    audioEnded = 0;
    if (!more) readVideoNext = 0;
    more = true;
  }
  if (more && !videoEnded && !audioEnded) readVideoNext = NextMerge() ? 1 : 0;
  uint32_t ts = MP4GetTimeScale(mp4File);
  if (ts) {
    uint64_t ms = PresentedMs(mp4File, videoTrack, MsOf(MP4GetDuration(mp4File), ts));
    CZrTime end = m_origin;
    end.Add((int64_t)(ms < kTimeLineMs ? ms : kTimeLineMs));
    m_endTime = end.GetTime();
  }
  return more;
}

bool CZrMP4FileR::PlayableAudio(MP4TrackId track, uint32_t* codec, bool* bigEndian, bool print) {
  const char* name = MP4GetTrackMediaDataName(mp4File, track);
  *bigEndian = false;
  *codec = AudioCodecOf(name, audioCodec);
  if (Same(name, "mp4a")) {
    // AAC is MPEG-4 audio (0x40) or one of MPEG-2's AAC profiles; a track
    // without an esds keeps the sample entry's word.
    uint8_t type = MP4GetTrackEsdsObjectTypeId(mp4File, track);
    if (type == 0 || type == 0x40 || type == 0x66 || type == 0x67 || type == 0x68) return true;
    if (print)
      ZrPrintf("mp4: %s: audio track %u is %s (object type 0x%02X), not AAC: not played\n", m_fileName.c_str(),
               (unsigned)track, type == 0x6B || type == 0x69 ? "MPEG audio (MP3)" : "of another coding", type);
    return false;
  }
  if (Same(name, "sowt") || Same(name, "twos")) {
    uint16_t bits = MP4GetTrackAudioSampleBits(mp4File, track);
    if (bits == 16) {
      *codec = ZR_CODEC_PCM16;
      *bigEndian = Same(name, "twos");
      return true;
    }
    if (print)
      ZrPrintf("mp4: %s: audio track %u is %u-bit PCM: not played\n", m_fileName.c_str(), (unsigned)track,
               (unsigned)bits);
    return false;
  }
  return true;
}

// ---- positioning

uint32_t CZrMP4FileR::Seek(const CZrTime* time) {
  CZrGuard g(m_readerLock);
  if (!m_indexed || !m_inspected) {
    // Carried out by the playback thread once the tracks are inspected.
    if (time) m_pendingSeek = *time;
    return 0;
  }
  const CZrTime start(m_startTime, 0);
  CZrTime t = start;
  if (time && !time->IsEmpty() && !(*time < m_startTime)) t = *time > m_endTime ? CZrTime(m_endTime, 0) : *time;

  audioEnded = 0;
  videoEnded = 0;
  readVideoNext = 1;
  m_afterSeek = 1;
  audioResync = 1;
  int64_t s = CZrTime::GetTimeSpan(t, m_origin);
  uint64_t ms = s > 0 ? (uint64_t)s : 0;
  // The target on each track's media time line (edit lists move it); at or
  // before a track's start, its first sample.
  auto sampleAt = [this, ms](MP4TrackId track, uint32_t scale, int64_t shift, bool sync) -> uint64_t {
    if (!track) return MP4_INVALID_SAMPLE_ID;
    int64_t media = (int64_t)TicksOf(ms, scale) - shift;
    int64_t first = track == videoTrack ? m_videoEditStart : m_audioEditStart;
    if (media <= first) return 1;
    return MP4GetSampleIdFromTime(mp4File, track, (MP4Timestamp)media, sync);
  };
  nextVideoSample = sampleAt(videoTrack, videoTimeScale, m_videoShift, true);
  if (videoTrack && nextVideoSample != 1) {
    // That sync sample is the first decoded at or after the target; a
    // picture is shown later than it is decoded (by its rendering offset),
    // so sync samples before it may still be shown at or after the target:
    // the earliest of those is where the target lies.
    const int64_t media = (int64_t)TicksOf(ms, videoTimeScale) - m_videoShift;
    MP4SampleId id = nextVideoSample;
    for (int steps = 0; steps < 64; ++steps) {
      const MP4SampleId prev = MP4GetSyncSampleBefore(mp4File, videoTrack, id == MP4_INVALID_SAMPLE_ID ? UINT32_MAX : id);
      MP4Timestamp dts = 0;
      MP4Duration dur = 0, cto = 0;
      if (prev == MP4_INVALID_SAMPLE_ID || !MP4GetSampleTime(mp4File, videoTrack, prev, &dts, &dur, &cto) ||
          (int64_t)dts + (int64_t)cto < media)
        break;
      id = prev;
    }
    nextVideoSample = id;
  }
  if (videoTrack && nextVideoSample != MP4_INVALID_SAMPLE_ID) {
    // The sample found holds the target (every sample of a track without
    // stss is a sync sample, Motion JPEG's): where it is shown before the
    // target, the next sync sample is the one at or after it.
    const int64_t media = (int64_t)TicksOf(ms, videoTimeScale) - m_videoShift;
    MP4Timestamp dts = 0, nextDts = 0;
    MP4Duration dur = 0, cto = 0, nextDur = 0, nextCto = 0;
    if (media > m_videoEditStart && MP4GetSampleTime(mp4File, videoTrack, nextVideoSample, &dts, &dur, &cto) &&
        (int64_t)dts + (int64_t)cto < media) {
      nextVideoSample = MP4GetSampleTime(mp4File, videoTrack, nextVideoSample + 1, &nextDts, &nextDur, &nextCto)
                            ? MP4GetSampleIdFromTime(mp4File, videoTrack, nextDts, true)
                            : MP4_INVALID_SAMPLE_ID;
    }
  }
  nextAudioSample = sampleAt(audioTrack, audioTimeScale, m_audioShift, false);
  // Backward play from behind the last sync sample (or the samples' end,
  // where the header claims more) begins at the last sample and steps back
  // to the last sync sample there is.
  if (m_backward && videoTrack && nextVideoSample == MP4_INVALID_SAMPLE_ID)
    nextVideoSample = MP4GetTrackNumberOfSamples(mp4File, videoTrack);
  WakePlayback();

  int64_t fromStart = CZrTime::GetTimeSpan(t, start);
  return fromStart >= 0 ? (uint32_t)(fromStart / 1000) : 0;
}

int CZrMP4FileR::OnForwardPlay() {
  CZrGuard g(m_readerLock);
  videoEnded = 0;
  audioEnded = 0;
  readVideoNext = 1;
  // Backward play that reached the first sample leaves the cursor at 0,
  // which names no sample: forward play goes on from the first one.
  if (nextVideoSample == 0 && videoTrack) nextVideoSample = 1;
  return RESULT_OK;
}

// ---- description

int CZrMP4FileR::ReadFileDesc(CZrFileDesc* desc) {
  if (!desc) return RESULT_INVALID_ARG;
  CZrGuard g(m_readerLock);
  if (!mp4File) return RESULT_FAIL;
  desc->audioCodec = 0;
  uint32_t n = MP4GetNumberOfTracks(mp4File, nullptr, 0);
  ZrPrintf("=== 发现轨道数：%lu ===\n", (unsigned long)n);
  if (n == 0) return RESULT_FAIL;
  MP4TrackId video = 0, audio = 0;
  for (uint32_t i = 0; i < n && i <= 0xFFFF; ++i) {
    MP4TrackId id = MP4FindTrackId(mp4File, (uint16_t)i, nullptr, 0);
    const char* type = MP4GetTrackType(mp4File, id);
    if (!type) continue;
    if (CZrString::EqualNoCase(type, MP4_VIDEO_TRACK_TYPE) && video == 0) {
      if (!TrackVideoCodec(mp4File, id)) continue;  // not played
      video = id;
      ZrPrintf("=== 视频轨道号：%d，标识：%s ===\n", (int)id, type);
      bool found;
      int width = 0, height = 0;
      double rate = 0;
      bool parsed = VideoTrackInfo(mp4File, id, &found, &width, &height, &rate);
      if (!found) return RESULT_FAIL;
      if (!parsed) return RESULT_NOT_READY;
      desc->width = (uint16_t)width;
      desc->height = (uint16_t)height;
      uint32_t scale = MP4GetTrackTimeScale(mp4File, id);
      if (scale == 0) return RESULT_FAIL;
      desc->frameRate = WholeRate(TrackRate(mp4File, id, scale, rate));
      const char* name = MP4GetTrackMediaDataName(mp4File, id);
      ZrPrintf("=== 视频编码：%s ===\n", name ? name : "");
      uint8_t codec = TrackVideoCodec(mp4File, id);
      if (!codec) return RESULT_FAIL;
      desc->videoCodec = codec;
    } else if (CZrString::EqualNoCase(type, MP4_AUDIO_TRACK_TYPE) && audio == 0) {
      uint32_t codec = 0;
      bool bigEndian = false;
      if (!PlayableAudio(id, &codec, &bigEndian, false)) continue;
      audio = id;
      ZrPrintf("=== 音频轨道号：%d，标识：%s ===\n", (int)id, type);
      PrintAudioTrackInfo(mp4File, id);
      const char* name = MP4GetTrackMediaDataName(mp4File, id);
      ZrPrintf("=== 音频编码：%s ===\n", name ? name : "");
      desc->audioCodec = (uint8_t)(Same(name, "sowt") || Same(name, "twos") ? codec : AudioCodecOf(name, 0));
      uint32_t scale = MP4GetTrackTimeScale(mp4File, id);
      ZrPrintf("=== 音频每秒刻度数(采样率)：%lu ===\n", (unsigned long)scale);
      ZrPrintf("=== 音频采样率编号：%lu ===\n", (unsigned long)FrequencyIndex(scale));
      ZrPrintf("=== 音频bps：%lu ===\n", (unsigned long)MP4GetTrackBitRate(mp4File, id));
      ZrPrintf("=== 音频sampleduration：%lu ===\n",
               (unsigned long)MP4GetTrackFixedSampleDuration(mp4File, id));
      if (scale == 0) return RESULT_FAIL;
    }
  }
  if (video == 0 && audio == 0) return RESULT_FAIL;

  FILE* f = OpenLocalFile(m_fileName.c_str(), "rb");
  if (f) {
    int64_t length = ZrFileLength(f);
    if (length >= 0) desc->fileSize = (uint64_t)length;
    fclose(f);
  }
  desc->recordedAtMs = m_recordedAtMs;
  const CZrTime origin = LineOrigin();
  desc->SetTimeS(&origin);
  uint32_t ts = MP4GetTimeScale(mp4File);
  uint64_t d = MP4GetDuration(mp4File);
  ZrPrintf("=== 文件每秒刻度数：%lu ===\n", (unsigned long)ts);
  ZrPrintf("=== 文件总刻度数：%lu ===\n", (unsigned long)d);
  if (ts == 0) return RESULT_FAIL;
  uint64_t ms = PresentedMs(mp4File, video, MsOf(d, ts));
  ZrPrintf("=== 总毫秒数 = 文件总刻度数*1000/文件每秒刻度数 => %lu ===\n", (unsigned long)ms);
  // On the local calendar from the line's origin, to the millisecond.
  CZrTime end = origin;
  end.Add((int64_t)(ms < kTimeLineMs ? ms : kTimeLineMs));
  desc->SetTimeE(&end);
  return RESULT_OK;
}
