// Helpers of the MP4 reader tests: small MP4 files written sample by sample
// with the mp4/ layer, real parameter sets, a reader that is driven without
// its thread, and packets taken apart for comparison.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mp4_reader.h"
#include "mp4v2.h"
#include "playback_test_util.h"

namespace zrtest {

// Parameter sets of 160x120 and 320x240 baseline H.264 pictures and of a
// 160x120 H.265 Main picture, without start codes.
inline const Bytes kSps160 = {0x67, 0x42, 0xc0, 0x0b, 0xd9, 0x02, 0x84, 0x7e, 0x5c, 0x04, 0x40, 0x00,
                              0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5, 0x0a, 0x92};
inline const Bytes kSps320 = {0x67, 0x42, 0xc0, 0x0d, 0xd9, 0x01, 0x41, 0xfb, 0x01, 0x10, 0x00, 0x00,
                              0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x42, 0xa4, 0x80};
inline const Bytes kPps264 = {0x68, 0xcb, 0x83, 0xcb, 0x20};
inline const Bytes kVps265 = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00,
                              0x9e, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00, 0x1e, 0x95, 0x98, 0x09};
inline const Bytes kSps265 = {0x42, 0x01, 0x01, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9e, 0x08,
                              0x00, 0x00, 0x03, 0x00, 0x00, 0x1e, 0x90, 0x02, 0x84, 0x0f, 0x2c,
                              0xb2, 0xb3, 0x49, 0x26, 0x57, 0x80, 0xb7, 0x02, 0x02, 0x00, 0x04,
                              0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0x64, 0x20};
inline const Bytes kPps265 = {0x44, 0x01, 0xc1, 0x72, 0x86, 0x0c, 0x46, 0x24};

// A unit of `n` bytes whose first byte is `header` (the rest without zeros).
inline Bytes Nal(uint8_t header, size_t n = 12) {
  Bytes b = Filler(n, header);
  b[0] = header;
  return b;
}
// H.265 units carry their type in bits 1..6 of the first of two header bytes.
inline Bytes Nal265(int type, size_t n = 12) {
  Bytes b = Filler(n, (uint8_t)type);
  b[0] = (uint8_t)(type << 1);
  b[1] = 1;
  return b;
}

struct Mp4Sample {
  std::vector<Bytes> units;  // video: units, each written behind its length
  Bytes raw;                 // audio, or video written as it stands when units is empty
  uint32_t duration = 0;
  bool sync = true;
};

struct Mp4Spec {
  enum Video { NONE, AVC1, HEV1 } video = AVC1;
  uint32_t videoTimeScale = 1000;
  uint32_t videoDuration = 40;  // the track's fixed duration
  uint16_t width = 160, height = 120;
  uint8_t lengthSizeMinusOne = 3;
  std::vector<Bytes> vps, sps = {kSps160}, pps = {kPps264};
  std::vector<Mp4Sample> videoSamples;

  enum Audio { NO_AUDIO, ALAW, ULAW } audio = NO_AUDIO;
  uint32_t audioTimeScale = 8000;
  std::vector<Mp4Sample> audioSamples;
  uint32_t movieTimeScale = 1000;
};

// A sample's bytes as they stand in the file: each unit behind its length.
inline Bytes LengthPrefixed(const std::vector<Bytes>& units, int lengthSize) {
  Bytes out;
  for (const Bytes& u : units) {
    for (int i = lengthSize - 1; i >= 0; --i) out.push_back((uint8_t)(u.size() >> (8 * i)));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

inline bool WriteMp4(const std::string& path, const Mp4Spec& s) {
  MP4FileHandle h = MP4CreateEx(path.c_str(), 3, 1, 1, nullptr, 0, nullptr, 0);
  if (!h) return false;
  MP4SetTimeScale(h, s.movieTimeScale);
  MP4TrackId v = 0, a = 0;
  if (s.video == Mp4Spec::AVC1) {
    const Bytes& first = s.sps.empty() ? kSps160 : s.sps[0];
    v = MP4AddH264VideoTrack(h, s.videoTimeScale, s.videoDuration, s.width, s.height, first[1], first[2],
                             first[3], s.lengthSizeMinusOne);
    for (const Bytes& b : s.sps) MP4AddH264SequenceParameterSet(h, v, b.data(), (uint16_t)b.size());
    for (const Bytes& b : s.pps) MP4AddH264PictureParameterSet(h, v, b.data(), (uint16_t)b.size());
  } else if (s.video == Mp4Spec::HEV1) {
    v = MP4AddH265VideoTrack(h, s.videoTimeScale, s.videoDuration, s.width, s.height, s.lengthSizeMinusOne);
    for (const Bytes& b : s.vps) MP4AddH265VideoParameterSet(h, v, b.data(), (uint16_t)b.size());
    for (const Bytes& b : s.sps) MP4AddH265SequenceParameterSet(h, v, 1, 0, 0, b.data(), (uint16_t)b.size());
    for (const Bytes& b : s.pps) MP4AddH265PictureParameterSet(h, v, b.data(), (uint16_t)b.size());
  }
  if (s.video != Mp4Spec::NONE && v == 0) {
    MP4Close(h, 0);
    return false;
  }
  if (s.audio != Mp4Spec::NO_AUDIO) {
    a = s.audio == Mp4Spec::ALAW ? MP4AddALawAudioTrack(h, s.audioTimeScale)
                                 : MP4AddULawAudioTrack(h, s.audioTimeScale);
    if (!a) {
      MP4Close(h, 0);
      return false;
    }
    MP4SetTrackIntegerProperty(h, a, s.audio == Mp4Spec::ALAW ? "mdia.minf.stbl.stsd.alaw.channels"
                                                               : "mdia.minf.stbl.stsd.ulaw.channels",
                               1);
  }
  bool ok = true;
  for (const Mp4Sample& m : s.videoSamples) {
    Bytes b = m.units.empty() ? m.raw : LengthPrefixed(m.units, s.lengthSizeMinusOne + 1);
    ok = ok && MP4WriteSample(h, v, b.data(), (uint32_t)b.size(), m.duration ? m.duration : MP4_INVALID_DURATION,
                              0, m.sync);
  }
  for (const Mp4Sample& m : s.audioSamples)
    ok = ok && MP4WriteSample(h, a, m.raw.data(), (uint32_t)m.raw.size(),
                              m.duration ? m.duration : MP4_INVALID_DURATION, 0, true);
  return MP4Close(h, 0) == 0 && ok;
}

// Video samples of n frames, a key frame every `gop`, each a slice whose
// bytes name its number; key frames carry the SPS and PPS in band.
inline std::vector<Mp4Sample> Frames(int n, int gop, uint32_t duration, bool inBandSets = true) {
  std::vector<Mp4Sample> out;
  for (int i = 0; i < n; ++i) {
    Mp4Sample m;
    m.sync = i % gop == 0;
    if (m.sync && inBandSets) m.units = {kSps160, kPps264};
    Bytes slice = Nal(m.sync ? 0x65 : 0x41, 10);
    slice[1] = (uint8_t)(0x80 | (i & 0x7F));
    slice[2] = (uint8_t)(0x80 | ((i >> 7) & 0x7F));
    m.units.push_back(slice);
    m.duration = duration;
    out.push_back(m);
  }
  return out;
}
// Audio samples of `bytes` bytes each; the first bytes name the number.
inline std::vector<Mp4Sample> AudioFrames(int n, size_t bytes, uint32_t duration) {
  std::vector<Mp4Sample> out;
  for (int i = 0; i < n; ++i) {
    Mp4Sample m;
    m.raw = Filler(bytes, (uint8_t)i);
    m.raw[0] = (uint8_t)(0x80 | (i & 0x7F));
    m.raw[1] = (uint8_t)(0x80 | ((i >> 7) & 0x7F));
    m.duration = duration;
    out.push_back(m);
  }
  return out;
}

// What a packet says, for comparison.
struct Got {
  int type = -1;
  int codec = -1;
  int width = 0, height = 0, channels = 0, freq = 0;
  float fps = 0;
  int64_t ms = 0;  // from the MP4 time base
  Bytes payload;
};

inline Got Take(CPacket* p) {
  Got g;
  g.type = p->FrameGetType();
  g.codec = p->FrameGetCodec();
  if (p->FrameIsVideo()) {
    g.width = p->FrameGetWidth();
    g.height = p->FrameGetHeight();
    g.fps = p->FrameGetFPS();
  } else {
    g.channels = p->FrameGetChnNum();
    g.freq = p->FrameGetFreq();
  }
  g.ms = CZrTime::GetTimeSpan(p->FrameGetTime(), CZrMP4FileR::TimeBase());
  const uint8_t* d = p->FrameGetData();
  g.payload.assign(d, d + p->FrameGetLength());
  return g;
}

// Annex-B form of units with the given start-code widths.
inline Bytes AnnexB(const std::vector<std::pair<int, Bytes>>& units) {
  Bytes out;
  for (const auto& u : units) {
    if (u.first == 4) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.second.begin(), u.second.end());
  }
  return out;
}

inline std::string Mp4Url(const std::string& file, const std::string& rest = "") {
  return "filer://local?format=mp4&filename=" + file + rest;
}

// The MP4 reader driven directly: open, inspect the tracks (IndexDirect) and
// read without a thread.
class Mp4Reader : public DirectReader<CZrMP4FileR> {
public:
  Mp4Reader() : DirectReader("mp4") {}
  CPacket* Read() {
    CZrGuard g(m_readerLock);
    return ReadFrame();
  }
  // Every packet up to the end (at most `limit`).
  std::vector<Got> ReadAll(size_t limit = 100000) {
    std::vector<Got> out;
    while (out.size() < limit) {
      CPacket* p = Read();
      if (!p) break;
      out.push_back(Take(p));
      p->Release();
    }
    return out;
  }
  void SetBackward(bool b) { SetDirection(b ? -1 : 1); }
  ZRTIME StartTime() const { return m_startTime; }
  ZRTIME EndTime() const { return m_endTime; }
  uint32_t FrameRate() const { return m_frameRate; }
  uint32_t Width() const { return m_videoWidth; }
  uint32_t Height() const { return m_videoHeight; }
  // The reader's own sample buffer (backward play reads into it).
  const void* SampleBuffer() const { return m_sample; }
  const CZrTime& PendingSeek() const { return m_pendingSeek; }
  int CloseDirect() {
    CloseFile();
    Reset();
    return 0;
  }
};

}  // namespace zrtest
