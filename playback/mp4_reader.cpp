#include "mp4_reader.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "local_file.h"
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
  if (Same(name, "avc1")) return ZR_CODEC_H264;
  if (Same(name, "hev1") || Same(name, "hvc1")) return ZR_CODEC_H265;
  return 0;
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

// The unit's length prefix, big-endian, lengthSize (1..4) bytes wide.
bool ReadUnitLength(ZrByteReader& r, uint32_t lengthSize, uint32_t* n) {
  switch (lengthSize) {
    case 1: {
      uint8_t v;
      if (!r.ReadU8(&v)) return false;
      *n = v;
      return true;
    }
    case 2: {
      uint16_t v;
      if (!r.ReadU16BE(&v)) return false;
      *n = v;
      return true;
    }
    case 3: return r.ReadU24BE(n);
    default: return r.ReadU32BE(n);
  }
}

}  // namespace

CZrTime CZrMP4FileR::TimeBase() { return CZrTime(kTimeBase, 0); }

CZrMP4FileR::CZrMP4FileR()
    : isH265(0),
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
      m_sample(nullptr),
      m_sampleCapacity(0),
      m_sampleLimit(0) {
  ResetMembers();
}

CZrMP4FileR::~CZrMP4FileR() {
  if (mp4File) MP4Close(mp4File, 0);
  mp4File = MP4_INVALID_FILE_HANDLE;
  free(m_sample);
}

void CZrMP4FileR::ResetMembers() {
  isH265 = 0;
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
  mp4File = MP4ReadWithResult(m_fileName.c_str(), &why);
  if (!mp4File && why == MP4_READ_OPEN_FAILED) {
    CZrString utf8;
    CZrString::Multi2UTF8(m_fileName.c_str(), utf8);
    if (strcmp(utf8.c_str(), m_fileName.c_str()) != 0) mp4File = MP4ReadWithResult(utf8.c_str(), &why);
  }
  if (mp4File) return RESULT_OK;
  switch (why) {
    case MP4_READ_FRAGMENTED:
      ZrPrintf("mp4: %s is fragmented; only whole-movie files are read\n", m_fileName.c_str());
      return RESULT_NOT_SUPPORTED;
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
  free(m_sample);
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
      uint8_t codec = VideoCodecOf(name);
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
      } else {
        return RESULT_FAIL;
      }
      if (lengthSize == 0) lengthSize = 4;
      TakeSets(sps, spsSize, "SPS", &m_trackSps);
      TakeSets(pps, ppsSize, "PPS", &m_trackPps);
      // The avcC and hvcC fields hold 1 to 4.
      if (lengthSize > 4) return RESULT_FAIL;
    } else if (CZrString::EqualNoCase(type, MP4_AUDIO_TRACK_TYPE) && audioTrack == 0) {
      audioTrack = id;
      ZrPrintf("=== 音频轨道号：%d，标识：%s ===\n", (int)id, type);
      int ch = PrintAudioTrackInfo(mp4File, id);
      // A track without a channel count keeps the default of one.
      channels = ch > 0 ? (uint32_t)ch : 1;
      const char* name = MP4GetTrackMediaDataName(mp4File, id);
      ZrPrintf("=== 音频编码：%s ===\n", name ? name : "");
      audioCodec = AudioCodecOf(name, audioCodec);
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

  uint32_t ts = MP4GetTimeScale(mp4File);
  uint64_t d = MP4GetDuration(mp4File);
  ZrPrintf("=== 文件每秒刻度数：%lu ===\n", (unsigned long)ts);
  ZrPrintf("=== 文件总刻度数：%lu ===\n", (unsigned long)d);
  if (ts == 0) {
    ZrPrintf("mp4: the movie has a time scale of 0\n");
    return RESULT_FAIL;
  }
  uint64_t ms = MsOf(d, ts);
  ZrPrintf("=== 总毫秒数 = 文件总刻度数*1000/文件每秒刻度数 => %lu ===\n", (unsigned long)ms);
  m_startTime = kTimeBase;
  m_baseSeconds = TimeBase().GetTime64();
  CZrTime end = TimeBase();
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
                                 MP4Duration* duration, bool* sync) {
  // Sample numbers are 32 bits wide in the file; a larger one is no sample.
  if (id == 0 || id > UINT32_MAX || track == 0) return false;
  for (;;) {
    if (!m_sample) {
      // At least one byte, so that an empty sample is read as well.
      uint32_t want = m_sampleLimit < kFirstSampleBuffer ? m_sampleLimit : kFirstSampleBuffer;
      if (want == 0) want = 1;
      m_sample = static_cast<uint8_t*>(malloc(want));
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
      return true;
    }
    // It may not have fitted: once more with room for the largest sample.
    if (m_sampleCapacity >= m_sampleLimit) return false;
    uint8_t* grown = static_cast<uint8_t*>(realloc(m_sample, m_sampleLimit));
    if (!grown) return false;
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
    if (!ReadUnitLength(r, lengthSize, &n)) break;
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

CPacket* CZrMP4FileR::ReadFrame() {
  if (!m_inspected || !mp4File) return nullptr;
  bool video = false;
  uint32_t size = 0;
  MP4Timestamp start = 0;
  MP4Duration duration = 0;
  bool sync = false;
  uint64_t payload = 0;
  // Forward play reads each sample straight into its packet: audio as it
  // is, and video (4-byte lengths) turned into start-code form where it lies,
  // behind room for the parameter sets that a sync sample may get in front.
  // Backward play, which passes over most samples, and other length widths
  // read into m_sample and copy from there.
  CPacket* packet = nullptr;
  enum class Got { kSample, kNone, kNoMemory };
  auto readIntoPacket = [&](MP4TrackId track, uint64_t id, uint32_t room) -> Got {
    if (id == 0 || id > UINT32_MAX || track == 0) return Got::kNone;
    if (id > MP4GetTrackNumberOfSamples(mp4File, track)) return Got::kNone;
    uint32_t want = MP4GetSampleSize(mp4File, track, (MP4SampleId)id);
    if (want > m_sampleLimit) return Got::kNone;
    CPacket* p = CPacket::Acquire(room + want + 52, 0);
    if (!p) return Got::kNoMemory;
    uint8_t* at = p->FrameGetData() + room;
    uint32_t n = want;
    MP4Duration offset = 0;
    start = 0;
    duration = 0;
    sync = false;
    if (!MP4ReadSample(mp4File, track, (MP4SampleId)id, &at, &n, &start, &duration, &offset, &sync)) {
      p->Release();
      return Got::kNone;
    }
    size = n;
    packet = p;
    return Got::kSample;
  };
  for (;;) {
    if ((videoEnded && audioEnded) || (m_backward && videoEnded)) return nullptr;
    if (readVideoNext) {
      uint64_t id = nextVideoSample;
      nextVideoSample = m_backward ? (id ? id - 1 : 0) : id + 1;
      // Room for what insertion may put in front of the slices.
      uint64_t room = trackVps.Length();
      for (const auto* sets : {&m_trackVpsList, &m_trackSps, &m_trackPps})
        for (const auto& v : *sets) room += 4 + v.size();
      const uint8_t* sample = nullptr;
      if (!m_backward && lengthSize == 4 && room <= kMaxInsertRoom) {
        Got got = readIntoPacket(videoTrack, id, (uint32_t)room);
        if (got == Got::kNoMemory) return nullptr;
        if (got == Got::kNone) {
          videoEnded = 1;
          readVideoNext = 0;
          continue;
        }
        sample = packet->FrameGetData() + room;
      } else {
        if (!ReadSampleInto(videoTrack, id, &size, &start, &duration, &sync)) {
          videoEnded = 1;
          readVideoNext = 0;
          continue;
        }
        if (m_backward) {
          if (nextVideoSample == 0) videoEnded = 1;
          if (!sync) {
            m_videoPos = m_videoPos > duration ? m_videoPos - duration : 0;
            SetClock(&videoClock, m_videoPos, videoTimeScale);
            continue;
          }
        }
        sample = m_sample;
      }
      payload = SplitVideoSample(sample, size, sync);
      if (payload > ZR_MAX_RECORD_PAYLOAD) {
        if (packet) packet->Release();
        packet = nullptr;
        videoEnded = 1;
        readVideoNext = 0;
        continue;
      }
      video = true;
    } else {
      uint64_t id = nextAudioSample;
      nextAudioSample = id + 1;
      Got got = readIntoPacket(audioTrack, id, 0);
      if (got == Got::kNoMemory) return nullptr;
      if (got == Got::kNone) {
        audioEnded = 1;
        readVideoNext = 1;
        continue;
      }
      payload = size;
      video = false;
    }
    break;
  }

  if (!packet) packet = CPacket::Acquire((uint32_t)payload + 52, 0);
  if (!packet) return nullptr;
  // A clock that shows `from` moved to `to`: within the same second of the
  // time line only its milliseconds change, which spares most packets the
  // local-time conversion.
  auto moveClock = [this](CZrTime* clock, uint64_t from, uint64_t to, uint32_t scale) {
    uint64_t a = (uint64_t)StepMs(from, scale), b = (uint64_t)StepMs(to, scale);
    if (clock->year != 0 && a / 1000 == b / 1000)
      clock->millisecond = (uint16_t)(b % 1000);
    else
      SetClock(clock, to, scale);
  };
  packet->FrameInit();
  if (video) {
    packet->FrameSetType(sync ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO);
    packet->FrameSetFPS(m_videoFps);
    packet->FrameSetWidth((uint16_t)m_videoWidth);
    packet->FrameSetHeight((uint16_t)m_videoHeight);
    packet->FrameSetCodec(isH265 ? ZR_CODEC_H265 : ZR_CODEC_H264);
    if (m_afterSeek) {
      m_videoPos = start;
      SetClock(&videoClock, m_videoPos, videoTimeScale);
    }
    packet->FrameSetTime(videoClock);
    uint64_t from = m_videoPos;
    if (m_backward)
      m_videoPos = m_videoPos > duration ? m_videoPos - duration : 0;
    else
      m_videoPos = m_videoPos + duration < m_videoPos ? UINT64_MAX : m_videoPos + duration;
    moveClock(&videoClock, from, m_videoPos, videoTimeScale);
  } else {
    packet->FrameSetType(ZR_FRAME_AUDIO);
    packet->FrameSetFreq((uint16_t)m_audioSampleRate);
    packet->FrameSetChannum((uint8_t)channels);
    packet->FrameSetCodec((uint8_t)audioCodec);
    if (audioResync) {
      m_audioPos = start;
      SetClock(&audioClock, m_audioPos, audioTimeScale);
      audioResync = 0;
    }
    packet->FrameSetTime(audioClock);
    uint64_t from = m_audioPos;
    m_audioPos = m_audioPos + duration < m_audioPos ? UINT64_MAX : m_audioPos + duration;
    moveClock(&audioClock, from, m_audioPos, audioTimeScale);
  }
  packet->FrameSetLength((uint32_t)payload);

  if (m_backward) {
    readVideoNext = 1;
    m_afterSeek = 0;
  } else if (m_afterSeek) {
    // After a seek one packet of each track re-bases its clock before the
    // merge compares them.
    m_afterSeek = 0;
    readVideoNext = 0;
  } else {
    // Audio minus video in milliseconds, as the two clocks show them.
    int64_t d = StepMs(m_audioPos, audioTimeScale) - StepMs(m_videoPos, videoTimeScale);
    if (d > 0 && !videoEnded)
      readVideoNext = 1;
    else if (!audioEnded)
      readVideoNext = 0;
  }

  uint8_t* out = packet->FrameGetData();
  if (video) {
    // In the packet each unit lies at or behind where it goes, and its start
    // code ends before its first byte: each move leaves the units still to
    // come untouched.
    for (const Unit& u : m_units) {
      if (u.startCode == 4) *out++ = 0;
      *out++ = 0;
      *out++ = 0;
      *out++ = 1;
      if (out != u.bytes) memmove(out, u.bytes, u.length);
      out += u.length;
    }
  } else {
    out += payload;  // read into the packet
  }
  memset(out, 0, 32);
  return packet;
}

int CZrMP4FileR::FillFrameHead(const uint8_t*, CPacket*) { return RESULT_OK; }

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
  int64_t s = CZrTime::GetTimeSpan(t, TimeBase());
  uint64_t ms = s > 0 ? (uint64_t)s : 0;
  nextVideoSample = MP4GetSampleIdFromTime(mp4File, videoTrack, TicksOf(ms, videoTimeScale), true);
  nextAudioSample = MP4GetSampleIdFromTime(mp4File, audioTrack, TicksOf(ms, audioTimeScale), false);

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
      uint8_t codec = VideoCodecOf(name);
      if (!codec) return RESULT_FAIL;
      desc->videoCodec = codec;
    } else if (CZrString::EqualNoCase(type, MP4_AUDIO_TRACK_TYPE) && audio == 0) {
      audio = id;
      ZrPrintf("=== 音频轨道号：%d，标识：%s ===\n", (int)id, type);
      PrintAudioTrackInfo(mp4File, id);
      const char* name = MP4GetTrackMediaDataName(mp4File, id);
      ZrPrintf("=== 音频编码：%s ===\n", name ? name : "");
      desc->audioCodec = (uint8_t)AudioCodecOf(name, 0);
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
  desc->SetTimeS(&kTimeBase, 0);
  uint32_t ts = MP4GetTimeScale(mp4File);
  uint64_t d = MP4GetDuration(mp4File);
  ZrPrintf("=== 文件每秒刻度数：%lu ===\n", (unsigned long)ts);
  ZrPrintf("=== 文件总刻度数：%lu ===\n", (unsigned long)d);
  if (ts == 0) return RESULT_FAIL;
  uint64_t ms = MsOf(d, ts);
  ZrPrintf("=== 总毫秒数 = 文件总刻度数*1000/文件每秒刻度数 => %lu ===\n", (unsigned long)ms);
  // Whole seconds on the local calendar from the time base.
  CZrTime end = TimeBase();
  uint64_t whole = ms / 1000 * 1000;
  end.Add((int64_t)(whole < kTimeLineMs ? whole : kTimeLineMs));
  ZRTIME e = end.GetTime();
  desc->SetTimeE(&e, 0);
  return RESULT_OK;
}
