// The AVI muxer: the file layout byte for byte, the frame rate it writes,
// the index with its side file, audio of every length, the bound of a
// segment, and what a failing write leaves.
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include <filesystem>

#include "avi_muxer.h"
#include "avi_test_util.h"
#include "zr_g711.h"

using namespace zrtest;

namespace {

struct Rec {
  int type = ZR_FRAME_VIDEO;
  uint32_t length = 40;
  uint8_t codec = ZR_CODEC_H264;
  float fps = 25;
  uint8_t channels = 0;  // audio
  uint16_t freq = 0;
};

PacketPtr Make(const Rec& r, uint32_t id) {
  Frame f{r.type, 0, r.length, 320, 240, r.codec};
  PacketPtr p = MakePacket(f, id);
  if (r.type != ZR_FRAME_AUDIO) p->FrameSetFPS(r.fps);
  if (r.type == ZR_FRAME_AUDIO) {
    p->FrameSetChnNum(r.channels);
    p->FrameSetFreq(r.freq);
  }
  return p;
}

int Add(CAVIconv& m, const Rec& r, uint32_t id, uint32_t sec = 0, uint16_t ms = 0) {
  PacketPtr p = Make(r, id);
  return m.AddFrame(p->FrameGetBuffer(), (int32_t)p->FrameGetSize(), sec, ms);
}

int AddBytes(CAVIconv& m, const std::vector<uint8_t>& rec) {
  return m.AddFrame(rec.data(), (int32_t)rec.size(), 0, 0);
}

Rec Key(uint32_t len = 100, uint8_t codec = ZR_CODEC_H264, float fps = 25) {
  return Rec{ZR_FRAME_VIDEO_KEY, len, codec, fps};
}
Rec Inter(uint32_t len = 40) { return Rec{ZR_FRAME_VIDEO, len}; }
Rec Audio(uint8_t codec, uint32_t len, uint8_t ch = 0, uint16_t hz = 0) {
  return Rec{ZR_FRAME_AUDIO, len, codec, 0, ch, hz};
}

// What the header of a finished file must say.
struct Expect {
  bool audio;
  std::string handler;
  uint32_t rate;          // strh rate over scale
  uint32_t usPerFrame;
  uint32_t frames;
  uint32_t audioSamples;
  uint16_t channels = 1;
  uint32_t sampleRate = 8000;
  uint32_t scale = 1000;
};

// Checks every field of the header area at its offset, the chunks, the
// padding byte, "idx1" and the trailer of the file bytes b.
void ExpectLayout(const AviScan& s, const Expect& e) {
  const std::vector<uint8_t>& b = s.bytes;
  ASSERT_GE(b.size(), 2048u + 8 + 16);
  const uint32_t D = (uint32_t)s.dataEnd;
  const uint32_t I = (uint32_t)s.index.size() * 16;
  EXPECT_EQ(0u, D % 2);
  EXPECT_TRUE(s.hasIdx1);
  EXPECT_EQ(I, s.indexBytes);
  EXPECT_EQ((uint64_t)D + 8 + I + 16, b.size());
  EXPECT_EQ(s.chunks.size(), s.index.size());

  EXPECT_EQ("RIFF", Tag(b, 0));
  EXPECT_EQ(D + I, U32(b, 4));
  EXPECT_EQ("AVI ", Tag(b, 8));
  EXPECT_EQ("LIST", Tag(b, 12));
  EXPECT_EQ(e.audio ? 292u : 192u, U32(b, 16));
  EXPECT_EQ("hdrl", Tag(b, 20));
  EXPECT_EQ("avih", Tag(b, 24));
  EXPECT_EQ(56u, U32(b, 28));
  const uint32_t avih[] = {e.usPerFrame, 50000, 0, 0x910, e.frames, 0, e.audio ? 2u : 1u, 1048576, 320, 240,
                           0, 0, 0, 0};
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(avih[i], U32(b, 32 + 4 * i)) << "avih field " << i;

  EXPECT_EQ("LIST", Tag(b, 88));
  EXPECT_EQ(116u, U32(b, 92));
  EXPECT_EQ("strl", Tag(b, 96));
  EXPECT_EQ("strh", Tag(b, 100));
  EXPECT_EQ(56u, U32(b, 104));
  EXPECT_EQ("vids", Tag(b, 108));
  EXPECT_EQ(e.handler, Tag(b, 112));
  const uint32_t strh[] = {0, 0, 0, e.scale, e.rate, 0, e.frames, 1048576, 0xFFFFFFFF, 0};
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(strh[i], U32(b, 116 + 4 * i)) << "vids strh field " << i;
  EXPECT_EQ(0u, U16(b, 156));
  EXPECT_EQ(0u, U16(b, 158));
  EXPECT_EQ(320u, U16(b, 160));
  EXPECT_EQ(240u, U16(b, 162));
  EXPECT_EQ("strf", Tag(b, 164));
  EXPECT_EQ(40u, U32(b, 168));
  EXPECT_EQ(40u, U32(b, 172));
  EXPECT_EQ(320u, U32(b, 176));
  EXPECT_EQ(240u, U32(b, 180));
  EXPECT_EQ(1u, U16(b, 184));
  EXPECT_EQ(24u, U16(b, 186));
  EXPECT_EQ(e.handler, Tag(b, 188));
  EXPECT_EQ(320u * 240 * 3, U32(b, 192));
  for (size_t at = 196; at < 212; at += 4) EXPECT_EQ(0u, U32(b, at));

  uint32_t j = 212;
  if (e.audio) {
    const uint32_t align = 2u * e.channels;
    EXPECT_EQ("LIST", Tag(b, 212));
    EXPECT_EQ(92u, U32(b, 216));
    EXPECT_EQ("strl", Tag(b, 220));
    EXPECT_EQ("strh", Tag(b, 224));
    EXPECT_EQ(56u, U32(b, 228));
    EXPECT_EQ("auds", Tag(b, 232));
    const uint32_t auds[] = {1, 0, 0, 0, align, e.sampleRate * align, 0, e.audioSamples, 960, 0xFFFFFFFF,
                             align, 0, 0};
    for (size_t i = 0; i < 13; ++i) EXPECT_EQ(auds[i], U32(b, 236 + 4 * i)) << "auds strh field " << i;
    EXPECT_EQ("strf", Tag(b, 288));
    EXPECT_EQ(16u, U32(b, 292));
    EXPECT_EQ(1u, U16(b, 296));
    EXPECT_EQ(e.channels, U16(b, 298));
    EXPECT_EQ(e.sampleRate, U32(b, 300));
    EXPECT_EQ(e.sampleRate * align, U32(b, 304));
    EXPECT_EQ(align, U16(b, 308));
    EXPECT_EQ(16u, U16(b, 310));
    j = 312;
  }
  EXPECT_EQ("JUNK", Tag(b, j));
  EXPECT_EQ(2028 - j, U32(b, j + 4));
  for (size_t at = j + 8; at < 2036; ++at) ASSERT_EQ(0, b[at]) << "JUNK byte at " << at;
  EXPECT_EQ("LIST", Tag(b, 2036));
  EXPECT_EQ(D - 2044, U32(b, 2040));
  EXPECT_EQ("movi", Tag(b, 2044));

  for (size_t i = 0; i < s.chunks.size() && i < s.index.size(); ++i) {
    EXPECT_EQ(s.chunks[i].tag, s.index[i].tag) << i;
    EXPECT_EQ(s.chunks[i].offset - 2044, s.index[i].offset) << i;
    EXPECT_EQ(s.chunks[i].length, s.index[i].length) << i;
  }
  for (size_t at = b.size() - 16; at < b.size(); ++at) EXPECT_EQ(0, b[at]) << "trailer byte at " << at;
}

// Audio before the first key frame is not written but gives the file its
// audio stream; video before it is counted for the rate but not in the
// header's frame count, which counts the chunks; an odd payload puts the next
// chunk at an odd offset and a padding byte before "idx1".
struct LayoutCase {
  const char* name;
  Rec key;
  int audio;  // 0 none, 1 after the key frame, 2 only before it
  uint32_t interLength;
  Expect expect;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class AviLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(AviLayout, HeaderChunksAndIndex) {
  const LayoutCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "a.avi";
  CAVIconv m;
  ASSERT_EQ(0, m.Begin(path.c_str()));
  m.SetCodec(c.key.codec);
  EXPECT_EQ(0, Add(m, Inter(), 90));  // before the key frame: counted, not written
  if (c.audio == 2) {
    EXPECT_EQ(0, Add(m, Audio(ZR_CODEC_G711A, 160), 91));
  }
  EXPECT_EQ(0, Add(m, c.key, 1));
  EXPECT_EQ(0, Add(m, Inter(c.interLength), 2));
  if (c.audio == 1) {
    EXPECT_EQ(0, Add(m, Audio(ZR_CODEC_G711U, 160), 3));
  }
  EXPECT_EQ(0, Add(m, Inter(c.interLength), 4));
  ASSERT_EQ(0, m.Finish());
  EXPECT_FALSE(m.IsOpen());

  AviScan s = ScanAvi(path);
  ExpectLayout(s, c.expect);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 4}), s.ids());
  ASSERT_FALSE(s.index.empty());
  EXPECT_EQ(4u, s.index[0].offset);
  EXPECT_EQ(0x10u, s.index[0].flags);
  for (size_t i = 1; i < s.index.size(); ++i) EXPECT_EQ(0u, s.index[i].flags);
  if (c.key.length % 2) {
    EXPECT_EQ(1u, s.chunks[1].offset % 2);
    EXPECT_EQ(1u, s.index[1].offset % 2);
    EXPECT_EQ(s.chunks.back().offset + 8 + s.chunks.back().length + 1, s.dataEnd);
  }
  if (c.audio == 1) {
    ASSERT_EQ(4u, s.chunks.size());
    EXPECT_EQ("01wb", s.chunks[2].tag);
    EXPECT_EQ(320u, s.chunks[2].length);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Segments, AviLayout,
    ::testing::Values(
        LayoutCase{"video_only_h264_25fps", Key(100, 1, 25), 0, 40, {false, "H264", 25000, 40000, 3, 0}},
        LayoutCase{"audio_h265_30fps", Key(100, 35, 30), 1, 40, {true, "H265", 30000, 33366, 3, 160, 1, 8000, 1001}},
        LayoutCase{"early_audio_mjpg_26fps", Key(100, 14, 25.75f), 2, 40, {true, "MJPG", 26000, 38461, 3, 0}},
        LayoutCase{"odd_payload", Key(101, 1, 25), 0, 41, {false, "H264", 25000, 40000, 3, 0}}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

// The header of a whole rate r: r x 1000 over 1000, 30 taken for 29.97
// (30000 over 1001) where the times cannot tell.
void ExpectWholeRate(const std::vector<uint8_t>& b, uint32_t r) {
  const uint32_t scale = r == 30 ? 1001 : 1000;
  EXPECT_EQ(scale, U32(b, 128));
  EXPECT_EQ(r * 1000, U32(b, 132));
  EXPECT_EQ((uint32_t)(1000000ull * scale / (r * 1000)), U32(b, 32));
}

// The rate in the header: measured from the video times when they span more
// than a second (n frames over n - 1 intervals, rounded), the records' own
// rate where the measurement is within a few per cent of it, else the stored
// rate; a rotation marker 200 + r gives r, and the marker 200 alone the last
// rate the records gave.
struct RateCase {
  const char* name;
  float recordFps;     // of the key-frame records
  int32_t stored;      // set after the records (-1: nothing)
  uint32_t frames;
  uint32_t firstSec;
  uint16_t firstMs;
  uint32_t lastSec;
  uint16_t lastMs;
  uint32_t rate;       // expected in the header
  uint32_t gapAfter = 0;
  int64_t gapMs = 0;   // no frame for this long after frame gapAfter
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class AviRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(AviRate, Header) {
  const RateCase& c = GetParam();
  TempDir dir;
  CAVIconv m;
  ASSERT_EQ(0, m.Begin((dir / "r.avi").c_str()));
  // The frames spread evenly from the first time to the last, with the gap
  // after frame gapAfter.
  const int64_t first = (int64_t)c.firstSec * 1000 + c.firstMs, last = (int64_t)c.lastSec * 1000 + c.lastMs;
  for (uint32_t i = 0; i < c.frames; ++i) {
    int64_t t = c.frames > 1 ? first + (last - first - c.gapMs) * i / (c.frames - 1) : first;
    if (c.gapMs && i > c.gapAfter) t += c.gapMs;
    ASSERT_EQ(0, Add(m, i == 0 ? Key(60, 1, c.recordFps) : Inter(), i, (uint32_t)(t / 1000), (uint16_t)(t % 1000)));
  }
  if (c.stored >= 0) m.SetFrameRate(c.stored);
  ASSERT_EQ(0, m.Finish());
  std::vector<uint8_t> b = ReadAll(dir / "r.avi");
  ExpectWholeRate(b, c.rate);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, AviRate,
    ::testing::Values(
        RateCase{"measured_3960ms", 30, -1, 100, 10, 0, 13, 960, 25},
        RateCase{"marker_225_one_second", 30, 225, 30, 10, 0, 11, 0, 25},
        RateCase{"marker_200_takes_record_rate", 30, 200, 30, 10, 0, 11, 0, 30},
        RateCase{"marker_200_without_rate", 0, 200, 5, 10, 0, 10, 500, 25},
        RateCase{"zero_becomes_25", 0, -1, 5, 10, 0, 10, 500, 25},
        RateCase{"record_rate_quarter_bits", 25.75f, -1, 5, 0, 0, 0, 0, 26},
        RateCase{"measured_replaces_marker", 30, 225, 50, 10, 0, 12, 0, 25},
        // A short last segment: 50 frames of 25 fps span 1.96 s; with 1 ms
        // of jitter 30 frames span 1.121 s (26.8 frames a second counted
        // over the span alone).
        RateCase{"short_segment_25fps", 25, 200, 50, 10, 0, 11, 960, 25},
        RateCase{"short_segment_with_jitter", 25, 200, 30, 10, 0, 11, 121, 25},
        // 29.97: 60 frames over 1.969 s is the nominal 30, written as 29.97.
        RateCase{"short_segment_29_97fps", 29.97f, 200, 60, 10, 0, 11, 969, 30},
        // Far from the records' rate (every other frame lost): measured.
        RateCase{"slow_far_from_nominal", 25, 200, 100, 10, 0, 18, 0, 12},
        // An outage of 5 s inside the segment is no frame's duration: 25,
        // not the 10 frames a second of frames over the whole span.
        RateCase{"outage_inside", 25, 200, 101, 10, 0, 19, 0, 25, 50, 5000},
        // The same with records that claim no rate: measured without the gap.
        RateCase{"outage_inside_no_record_rate", 0, -1, 101, 10, 0, 19, 0, 25, 50, 5000}),
    [](const ::testing::TestParamInfo<RateCase>& i) { return std::string(i.param.name); });

// The exact rate: frames at r frames a second stamped to the millisecond.
// Over a few seconds the times tell r x 1000 / 1001 from r; a segment of
// less than a second says what the earlier segments of its rate measured
// (30 fps taken for 29.97 only where nothing was measured).
struct ExactRateCase {
  const char* name;
  float recordFps;
  double fps;           // of the times
  double earlierS;      // a segment this long first (0: none)
  double seconds;       // the segment whose header is read
  uint32_t rate;
  uint32_t scale;
};
void PrintTo(const ExactRateCase& c, std::ostream* os) { *os << c.name; }

class AviExactRate : public ::testing::TestWithParam<ExactRateCase> {};

TEST_P(AviExactRate, Header) {
  const ExactRateCase& c = GetParam();
  TempDir dir;
  CAVIconv m;
  uint32_t frame = 0;
  auto segment = [&](const std::string& path, double seconds) {
    ASSERT_EQ(0, m.Begin(path.c_str()));
    const uint32_t frames = (uint32_t)(seconds * c.fps);
    for (uint32_t i = 0; i < frames; ++i, ++frame) {
      const int64_t t = 10000 + (int64_t)std::llround(frame * 1000.0 / c.fps);
      ASSERT_EQ(0, Add(m, i == 0 ? Key(60, 1, c.recordFps) : Inter(), frame, (uint32_t)(t / 1000),
                       (uint16_t)(t % 1000)));
    }
    m.SetFrameRate(200);
    ASSERT_EQ(0, m.Finish());
  };
  if (c.earlierS > 0) segment(dir / "a.avi", c.earlierS);
  segment(dir / "b.avi", c.seconds);
  std::vector<uint8_t> b = ReadAll(dir / "b.avi");
  EXPECT_EQ(c.scale, U32(b, 128));
  EXPECT_EQ(c.rate, U32(b, 132));
  EXPECT_EQ((uint32_t)(1000000ull * c.scale / c.rate), U32(b, 32));
}

INSTANTIATE_TEST_SUITE_P(
    Rates, AviExactRate,
    ::testing::Values(ExactRateCase{"fps29_97", 29.97f, 30000.0 / 1001, 0, 3, 30000, 1001},
                      ExactRateCase{"fps30", 30, 30, 0, 3, 30000, 1000},
                      ExactRateCase{"fps23_976", 23.976f, 24000.0 / 1001, 0, 3, 24000, 1001},
                      ExactRateCase{"fps24", 24, 24, 0, 3, 24000, 1000},
                      ExactRateCase{"fps59_94", 59.94f, 60000.0 / 1001, 0, 3, 60000, 1001},
                      ExactRateCase{"fps60", 60, 60, 0, 3, 60000, 1000},
                      ExactRateCase{"fps25", 25, 25, 0, 3, 25000, 1000},
                      ExactRateCase{"fps29_97_short_alone", 29.97f, 30000.0 / 1001, 0, 0.9, 30000, 1001},
                      ExactRateCase{"fps30_short_after_30", 30, 30, 4, 0.9, 30000, 1000},
                      ExactRateCase{"fps23_976_short_after_23_976", 23.976f, 24000.0 / 1001, 4, 0.9, 24000, 1001},
                      ExactRateCase{"fps24_short_after_24", 24, 24, 4, 0.9, 24000, 1000}),
    [](const ::testing::TestParamInfo<ExactRateCase>& i) { return std::string(i.param.name); });

// A stream with B-frames comes in decode order with presentation times: an
// anchor frame before the two frames shown ahead of it (times 0, 3, 1, 2,
// 6, 4, 5 ... frames), so that one interval in three goes back. The rate is
// that of the stream, with and without a rate in the records.
struct ReorderedCase {
  const char* name;
  float recordFps;
  double frameMs;
  uint32_t frames;
  uint32_t rate;
};
void PrintTo(const ReorderedCase& c, std::ostream* os) { *os << c.name; }

class AviRateReordered : public ::testing::TestWithParam<ReorderedCase> {};

TEST_P(AviRateReordered, IsTheStreamsRate) {
  const ReorderedCase& c = GetParam();
  TempDir dir;
  CAVIconv m;
  ASSERT_EQ(0, m.Begin((dir / "r.avi").c_str()));
  for (uint32_t i = 0; i < c.frames; ++i) {
    // Decode position i shows presentation frame n.
    const uint32_t n = i == 0 ? 0 : i % 3 == 1 ? i + 2 : i - 1;
    const int64_t t = 10000 + (int64_t)(n * c.frameMs + 0.5);
    ASSERT_EQ(0, Add(m, i == 0 ? Key(60, 1, c.recordFps) : Inter(), i, (uint32_t)(t / 1000), (uint16_t)(t % 1000)));
  }
  m.SetFrameRate(200);
  ASSERT_EQ(0, m.Finish());
  std::vector<uint8_t> b = ReadAll(dir / "r.avi");
  ExpectWholeRate(b, c.rate);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, AviRateReordered,
    ::testing::Values(ReorderedCase{"fps25", 25, 40, 100, 25},
                      ReorderedCase{"fps29_97", 29.97f, 1001.0 / 30, 91, 30},
                      ReorderedCase{"fps25_no_record_rate", 0, 40, 100, 25},
                      ReorderedCase{"fps29_97_no_record_rate", 0, 1001.0 / 30, 91, 30}),
    [](const ::testing::TestParamInfo<ReorderedCase>& i) { return std::string(i.param.name); });

// Both streams of an AVI begin at its start: the segment's first audio
// record is put at the first picture's time. Sound that begins later gets
// silence in front of it, sound that begins earlier loses what it holds of
// the time before the picture (a whole record and part of the next); sound
// more than a second away is not of the pictures' stretch and stays as it is.
// A-law records of 20 ms (320 bytes of PCM), 16-bit stereo ones of 10 ms.
struct PlacementCase {
  const char* name;
  Rec audio;
  std::vector<int> offsetsMs;         // of the audio records from the first picture
  std::vector<uint32_t> chunks;       // the "01wb" lengths
  uint32_t silence;                   // bytes of the silence chunk in front (0: none)
};
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class AviAudioPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(AviAudioPlacement, SoundBeginsWithThePictures) {
  const PlacementCase& c = GetParam();
  TempDir dir;
  CAVIconv m;
  ASSERT_EQ(0, m.Begin((dir / "p.avi").c_str()));
  const int64_t picture = 10000;
  ASSERT_EQ(0, Add(m, Key(), 0, (uint32_t)(picture / 1000), (uint16_t)(picture % 1000)));
  uint32_t id = 1;
  for (int off : c.offsetsMs) {
    const int64_t t = picture + off;
    ASSERT_EQ(0, Add(m, c.audio, id++, (uint32_t)(t / 1000), (uint16_t)(t % 1000)));
  }
  ASSERT_EQ(0, Add(m, Inter(), id++, 10, 40));
  ASSERT_EQ(0, m.Finish());
  AviScan s = ScanAvi(dir / "p.avi");
  std::vector<uint32_t> lengths;
  std::vector<uint8_t> firstAudio;
  for (const AviChunk& k : s.chunks) {
    if (k.tag != "01wb") continue;
    lengths.push_back(k.length);
    if (firstAudio.empty())
      firstAudio.assign(s.bytes.begin() + (long)k.offset + 8, s.bytes.begin() + (long)k.offset + 8 + k.length);
  }
  EXPECT_EQ(c.chunks, lengths);
  // The silence is a chunk of its own, all zeros; the sound is not.
  const bool allZeros = std::all_of(firstAudio.begin(), firstAudio.end(), [](uint8_t b) { return b == 0; });
  EXPECT_EQ(c.silence > 0, allZeros);
  uint32_t total = 0;
  for (uint32_t n : lengths) total += n;
  // The audio header counts the samples stored.
  EXPECT_EQ(total / (c.audio.codec == ZR_CODEC_PCM16 ? 4u : 2u), U32(s.bytes, 264));
}

const Rec kAlaw = Audio(ZR_CODEC_G711A, 160);
const Rec kStereo = Audio(ZR_CODEC_PCM16, 640, 2, 16000);

INSTANTIATE_TEST_SUITE_P(
    Offsets, AviAudioPlacement,
    ::testing::Values(PlacementCase{"with_the_picture", kAlaw, {0, 20}, {320, 320}, 0},
                      PlacementCase{"15ms_late", kAlaw, {15, 35}, {240, 320, 320}, 240},
                      PlacementCase{"5ms_early", kAlaw, {-5, 15}, {240, 320}, 0},
                      PlacementCase{"30ms_early", kAlaw, {-30, -10, 10}, {160, 320}, 0},
                      PlacementCase{"stereo_pcm_3ms_late", kStereo, {3, 13}, {192, 640, 640}, 192},
                      PlacementCase{"1001ms_late", kAlaw, {1001, 1021}, {320, 320}, 0},
                      PlacementCase{"1000ms_late", kAlaw, {1000, 1020}, {16000, 320, 320}, 16000},
                      PlacementCase{"1001ms_early", kAlaw, {-1001, -981}, {320, 320}, 0}),
    [](const ::testing::TestParamInfo<PlacementCase>& i) { return std::string(i.param.name); });

// 300,001 chunks: the 300,000th moves the index to the side file, one entry
// stays in memory, and "idx1" gets both in order. A side file left by an
// earlier recording of the same name does not leak into the index.
TEST(AviIndex, SideFileOf300001Chunks) {
  TempDir dir;
  const std::string path = dir / "big.avi";
  const std::string side = path + ".idx";
  {
    FILE* f = fopen(side.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::vector<uint8_t> junk(4096, 0xAB);
    fwrite(junk.data(), 1, junk.size(), f);
    fclose(f);
  }
  CAVIconv m;
  ASSERT_EQ(0, m.Begin(path.c_str()));
  EXPECT_FALSE(Exists(side));
  PacketPtr key = Make(Key(1), 0);
  PacketPtr inter = Make(Inter(1), 0);
  const uint32_t n = 300001;
  for (uint32_t i = 0; i < n; ++i) {
    CPacket* p = i % 1000 ? inter.get() : key.get();
    ASSERT_EQ(0, m.AddFrame(p->FrameGetBuffer(), (int32_t)p->FrameGetSize(), 0, 0)) << i;
    if (i + 1 == 300000) {
      EXPECT_EQ(4800000u, std::filesystem::file_size(side));
    }
  }
  ASSERT_EQ(1, m.State()->indexCount);
  ASSERT_EQ(0, m.Finish());
  EXPECT_EQ(4800000u, std::filesystem::file_size(side));

  AviScan s = ScanAvi(path);
  EXPECT_EQ(4800016u, s.indexBytes);
  ASSERT_EQ(n, s.chunks.size());
  ASSERT_EQ(n, s.index.size());
  for (uint32_t i : {0u, 1u, 299999u, 300000u}) {
    EXPECT_EQ(s.chunks[i].offset - 2044, s.index[i].offset) << i;
    EXPECT_EQ(i % 1000 ? 0u : 0x10u, s.index[i].flags) << i;
    EXPECT_EQ("00dc", s.index[i].tag) << i;
  }
  EXPECT_EQ(s.dataEnd + 4800016u, U32(s.bytes, 4));
}

// A name longer than 1024 bytes keeps its whole side-file name: the side
// file of an earlier recording under it is found and emptied.
TEST(AviIndex, SideFileOfALongName) {
  TempDir dir;
  std::string folder = dir.path();
  for (int i = 0; i < 5; ++i) folder += "/" + std::string(220, (char)('a' + i));
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/cam.avi";
  ASSERT_GT(path.size(), 1100u);
  {
    FILE* f = fopen((path + ".idx").c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fputs("an earlier recording's entries", f);
    fclose(f);
  }
  CAVIconv m;
  ASSERT_EQ(0, m.Begin(path.c_str()));
  EXPECT_FALSE(Exists(path + ".idx"));
  EXPECT_EQ(0, Add(m, Key(), 1));
  ASSERT_EQ(0, m.Finish());
  EXPECT_EQ(1u, ScanAvi(path).index.size());
}

// The side file cannot be opened when the index fills: the 300,000th chunk is
// written and answered with -20; the next one has no slot and is refused
// before anything is written; once the side file opens, recording goes on
// and the index is whole.
TEST(AviIndex, FullIndexWithoutSideFileRefusesTheNextChunk) {
  TempDir dir;
  const std::string path = dir / "full.avi";
  CAVIconv m;
  ASSERT_EQ(0, m.Begin(path.c_str()));
  PacketPtr key = Make(Key(1), 0);
  auto add = [&]() { return m.AddFrame(key->FrameGetBuffer(), (int32_t)key->FrameGetSize(), 0, 0); };
  for (uint32_t i = 0; i + 1 < 300000; ++i) ASSERT_EQ(0, add()) << i;
  {
    FaultGuard noOpen(ZRFS_OP_OPEN, ENOENT, ".idx");
    EXPECT_EQ(RESULT_OPEN_FAILED, add());
    const uint64_t length = std::filesystem::file_size(path);
    EXPECT_EQ(RESULT_OPEN_FAILED, add());
    EXPECT_EQ(RESULT_OPEN_FAILED, add());
    EXPECT_EQ(length, std::filesystem::file_size(path));
    EXPECT_EQ(300000, m.State()->indexCount);
  }
  EXPECT_EQ(0, add());
  ASSERT_EQ(0, m.Finish());
  AviScan s = ScanAvi(path);
  ASSERT_EQ(300001u, s.chunks.size());
  ASSERT_EQ(300001u, s.index.size());
  EXPECT_EQ(s.chunks.back().offset - 2044, s.index.back().offset);
}

// Audio is one chunk per record however long: G.711 of both laws expanded,
// 0xF0 A-law expanded, PCM copied. The header tells the samples written and
// the format stored.
TEST(AviAudio, LongPayloadsAreWholeChunks) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;  // the audio record
    uint32_t chunkBytes;
    uint16_t channels;
    uint32_t rate;
  };
  PacketPtr alaw = Make(Audio(ZR_CODEC_G711A, 3000), 7);
  PacketPtr ulaw = Make(Audio(ZR_CODEC_G711U, 1500), 8);
  PacketPtr pcm = Make(Audio(ZR_CODEC_PCM16, 5000, 2, 16000), 9);
  auto bytes = [](const PacketPtr& p) {
    return std::vector<uint8_t>(p->FrameGetBuffer(), p->FrameGetBuffer() + p->FrameGetSize());
  };
  const Case cases[] = {
      {"e3_alaw_3000", bytes(alaw), 6000, 1, 8000},
      {"e3_ulaw_1500", bytes(ulaw), 3000, 1, 8000},
      {"f0_alaw_2000", RecordF(0xF0, 2000, 14, 2), 4000, 1, 8000},
      {"e3_pcm_5000_stereo_16k", bytes(pcm), 5000, 2, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CAVIconv m;
    ASSERT_EQ(0, m.Begin((dir / "a.avi").c_str()));
    ASSERT_EQ(0, Add(m, Key(), 1));
    ASSERT_EQ(0, AddBytes(m, c.record));
    ASSERT_EQ(0, AddBytes(m, c.record));
    ASSERT_EQ(0, m.Finish());
    AviScan s = ScanAvi(dir / "a.avi");
    ASSERT_EQ(3u, s.chunks.size());
    EXPECT_EQ(c.chunkBytes, s.chunks[1].length);
    EXPECT_EQ(c.chunkBytes, s.index[2].length);
    // The samples: the payload expanded with the G.711 tables, or as it came.
    const size_t head = c.record[3] == 0xF0 ? 8 : 20;
    std::vector<int16_t> want(c.record.size() - head);
    const uint8_t* in = c.record.data() + head;
    std::vector<uint8_t> wantBytes;
    if (c.record[3] == 0xE3 && c.record[14] == ZR_CODEC_PCM16) {
      wantBytes.assign(in, in + (c.record.size() - head));
    } else {
      if (c.record[3] == 0xE3 && c.record[14] == ZR_CODEC_G711U) {
        DecodeAudioPCMU(in, (int)want.size(), want.data());
      } else {
        DecodeAudioPCMA(in, (int)want.size(), want.data());
      }
      const uint8_t* w = reinterpret_cast<const uint8_t*>(want.data());
      wantBytes.assign(w, w + want.size() * 2);
    }
    std::vector<uint8_t> got(s.bytes.begin() + (long)s.chunks[1].offset + 8,
                             s.bytes.begin() + (long)s.chunks[1].offset + 8 + s.chunks[1].length);
    EXPECT_EQ(wantBytes, got);
    Expect e{true, "H264", 25000, 40000, 1, 2 * c.chunkBytes / (2u * c.channels), c.channels, c.rate};
    ExpectLayout(s, e);
  }
}

// Records the muxer does not store change nothing in the file; a record
// shorter than its own head is refused.
TEST(AviRecords, KindsThatAreNotStored) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    int result;
  };
  PacketPtr aac = Make(Audio(ZR_CODEC_AAC, 100), 1);
  std::vector<uint8_t> aacBytes(aac->FrameGetBuffer(), aac->FrameGetBuffer() + aac->FrameGetSize());
  std::vector<uint8_t> unknown = aacBytes;
  unknown[3] = 0xE5;
  std::vector<uint8_t> shortKey(aacBytes.begin(), aacBytes.begin() + 18);
  shortKey[3] = 0xE1;
  const Case cases[] = {
      {"e3_codec_8", aacBytes, 0},
      {"start_code_e5", unknown, 0},
      {"f0_other_format", RecordF(0xF0, 100, 14, 3), RESULT_NOT_SUPPORTED},
      {"key_record_shorter_than_head", shortKey, RESULT_INVALID_ARG},
      {"below_17_bytes", std::vector<uint8_t>(aacBytes.begin(), aacBytes.begin() + 16), RESULT_INVALID_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CAVIconv m;
    EXPECT_EQ(RESULT_NOT_READY, AddBytes(m, c.record));
    ASSERT_EQ(0, m.Begin((dir / "a.avi").c_str()));
    ASSERT_EQ(0, Add(m, Key(), 1));
    const uint64_t before = std::filesystem::file_size(dir / "a.avi");
    EXPECT_EQ(c.result, AddBytes(m, c.record));
    EXPECT_EQ(before, std::filesystem::file_size(dir / "a.avi"));
    EXPECT_EQ(0, m.State()->hasAudio);
    EXPECT_EQ(1u, m.State()->videoFrameCount);
    ASSERT_EQ(0, m.Finish());
    EXPECT_EQ(RESULT_NOT_READY, m.Finish());
  }
}

// Family-F video: 0xFD key frames give rate (low five bits of byte 5) and
// size (bytes 6 and 7 times 8), 0xFC frames follow.
TEST(AviRecords, FamilyFVideo) {
  TempDir dir;
  CAVIconv m;
  ASSERT_EQ(0, m.Begin((dir / "f.avi").c_str()));
  ASSERT_EQ(0, AddBytes(m, RecordF(0xFD, 30, 0, 0x20 | 25, 40, 30)));
  ASSERT_EQ(0, AddBytes(m, RecordF(0xFC, 11)));
  ASSERT_EQ(0, m.Finish());
  AviScan s = ScanAvi(dir / "f.avi");
  ExpectLayout(s, Expect{false, "H264", 25000, 40000, 2, 0});
  ASSERT_EQ(2u, s.chunks.size());
  EXPECT_EQ(30u, s.chunks[0].length);
  EXPECT_EQ(11u, s.chunks[1].length);
}

// No chunk carries a file past its bound; NearBound comes first.
TEST(AviBound, ChunkThatWouldCrossIsRefused) {
  TempDir dir;
  const std::string path = dir / "b.avi";
  const uint32_t bound = 64 * 1024;
  CAVIconv m;
  m.SetBound(bound);
  ASSERT_EQ(0, m.Begin(path.c_str()));
  int r = 0;
  uint32_t written = 0;
  bool nearSeen = false;
  for (uint32_t i = 0; i < 100 && r == 0; ++i) {
    nearSeen = nearSeen || m.NearBound();
    r = Add(m, i ? Inter(1001) : Key(1001), i);
    if (r == 0) {
      ++written;
      EXPECT_LE(m.FinishedLength(), bound);
    }
  }
  EXPECT_EQ(RESULT_WRITE_FAILED, r);
  EXPECT_TRUE(nearSeen);
  EXPECT_TRUE(m.NearBound());
  const uint64_t before = std::filesystem::file_size(path);
  EXPECT_EQ(RESULT_WRITE_FAILED, Add(m, Inter(1001), 999));
  EXPECT_EQ(before, std::filesystem::file_size(path));
  EXPECT_EQ(0, Add(m, Inter(1), 1000));  // a smaller one still fits
  ASSERT_EQ(0, m.Finish());
  EXPECT_LE(std::filesystem::file_size(path), bound);
  EXPECT_EQ(written + 1, ScanAvi(path).index.size());
}

// A chunk whose write fails leaves nothing behind and takes no index slot;
// the next one goes on.
TEST(AviFailure, ChunkWriteFailsWhole) {
  for (int err : {ENOSPC, EIO}) {
    TempDir dir;
    const std::string path = dir / "w.avi";
    CAVIconv m;
    ASSERT_EQ(0, m.Begin(path.c_str()));
    ASSERT_EQ(0, Add(m, Key(), 1));
    {
      IoFault fault(ZR_IO_OP_WRITE, "w.avi", err);
      EXPECT_EQ(err == ENOSPC ? RESULT_DISK_FULL : RESULT_WRITE_FAILED, Add(m, Inter(333), 2));
    }
    ASSERT_EQ(0, Add(m, Inter(), 3));
    ASSERT_EQ(0, m.Finish());
    AviScan s = ScanAvi(path);
    EXPECT_EQ((std::vector<uint32_t>{1, 3}), s.ids());
    // The header counts the frames the file holds.
    ExpectLayout(s, Expect{false, "H264", 25000, 40000, 2, 0});
  }
}

// Finish reports a failure to write the index or the header; the chunks stay,
// and a file whose index could not be written says so in its header.
TEST(AviFailure, FinishReportsItsWrites) {
  struct Case {
    const char* name;
    int skip;       // writes of Finish that pass before the failing one
    int result;
    bool indexed;
  };
  const Case cases[] = {
      {"idx1_head", 0, RESULT_DISK_FULL, false},
      {"index_entries", 1, RESULT_DISK_FULL, false},
      {"header", 2, RESULT_DISK_FULL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "f.avi";
    CAVIconv m;
    ASSERT_EQ(0, m.Begin(path.c_str()));
    ASSERT_EQ(0, Add(m, Key(), 1));
    ASSERT_EQ(0, Add(m, Inter(41), 2));  // odd: Finish's first write is the padding byte
    {
      IoFault fault(ZR_IO_OP_WRITE, "f.avi", ENOSPC, c.skip + 1, 1);
      EXPECT_EQ(c.result, m.Finish());
    }
    EXPECT_FALSE(m.IsOpen());
    AviScan s = ScanAvi(path);
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), s.ids());
    EXPECT_EQ(c.indexed, s.hasIdx1);
    if (!c.indexed) {
      EXPECT_EQ(s.dataEnd, s.bytes.size());
      EXPECT_EQ(s.dataEnd - 8, U32(s.bytes, 4));
      EXPECT_EQ(0x900u, U32(s.bytes, 44));
      EXPECT_EQ(s.dataEnd - 2044, U32(s.bytes, 2040));
    } else {
      // The open header stayed: the file reads to its end.
      EXPECT_EQ(ZrFourCC("RIFF"), ZrLoadU32BE(s.bytes.data()));
      EXPECT_EQ(0u, U32(s.bytes, 4));
      EXPECT_EQ(0u, U32(s.bytes, 2040));
    }
  }
}

// While a segment is written its header area holds an open header (a host
// killed now leaves a file players open): the streams written so far, the
// counts of the chunks before the latest key frame, and RIFF and movi of
// size 0. Finish writes the real one over it.
TEST(AviOpenHeader, DeclaresTheStreamsAndCountsAsTheyCome) {
  TempDir dir;
  const std::string path = dir / "open.avi";
  CAVIconv m;
  ASSERT_EQ(0, m.Begin(path.c_str()));
  struct Step {
    const char* name;
    Rec rec;
    uint32_t streams;  // 0: no header yet
    uint32_t frames;
  } steps[] = {
      {"audio before the first key frame is not written", Audio(ZR_CODEC_G711A, 160), 0, 0},
      {"the first key frame", Key(), 2, 1},
      {"a picture", Inter(), 2, 1},
      {"audio", Audio(ZR_CODEC_G711A, 160), 2, 1},
      {"the next key frame counts the chunks before it", Key(), 2, 2},
      {"a picture after it", Inter(), 2, 2},
  };
  uint32_t id = 1;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    ASSERT_EQ(0, Add(m, st.rec, id++, 1700000000, 0));
    const std::vector<uint8_t> b = ReadAll(path);
    ASSERT_GE(b.size(), 2048u);
    if (st.streams == 0) {
      EXPECT_EQ(0u, U32(b, 0));
      continue;
    }
    EXPECT_EQ(ZrFourCC("RIFF"), ZrLoadU32BE(b.data()));
    EXPECT_EQ(0u, U32(b, 4));  // to the end of the file
    EXPECT_EQ(ZrFourCC("AVI "), ZrLoadU32BE(b.data() + 8));
    EXPECT_EQ(0x900u, U32(b, 44));  // no index
    EXPECT_EQ(st.frames, U32(b, 48));
    EXPECT_EQ(st.streams, U32(b, 56));
    EXPECT_EQ(ZrFourCC("LIST"), ZrLoadU32BE(b.data() + 2036));
    EXPECT_EQ(0u, U32(b, 2040));
    EXPECT_EQ(ZrFourCC("movi"), ZrLoadU32BE(b.data() + 2044));
  }
  ASSERT_EQ(0, m.Finish());
  AviScan s = ScanAvi(path);
  EXPECT_TRUE(s.hasIdx1);
  EXPECT_EQ(4u, U32(s.bytes, 48));
  EXPECT_EQ(s.dataEnd - 2044, U32(s.bytes, 2040));
}

// Begin: a file that cannot be created, or whose header area cannot be
// written, leaves no segment open.
TEST(AviFailure, BeginFailures) {
  TempDir dir;
  CAVIconv m;
  EXPECT_EQ(RESULT_OPEN_FAILED, m.Begin((dir / "no/such/folder/a.avi").c_str()));
  EXPECT_FALSE(m.IsOpen());
  {
    IoFault fault(ZR_IO_OP_WRITE, "h.avi", EIO);
    EXPECT_EQ(RESULT_WRITE_FAILED, m.Begin((dir / "h.avi").c_str()));
  }
  EXPECT_FALSE(m.IsOpen());
  EXPECT_FALSE(Exists(dir / "h.avi")) << "a file without its header area is left behind";
  EXPECT_EQ(RESULT_NOT_READY, Add(m, Key(), 1));
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(RESULT_DISK_FULL, m.Begin("/dev/full"));
    EXPECT_FALSE(m.IsOpen());
  }
}

}  // namespace

namespace {

// The first written video chunk's time goes into the header area: "IDIT"
// at the end of the header list and an INFO list with "ICRD" behind it,
// the JUNK shortened so that the movi list stays at 2036.
TEST(AviRecordingTime, InTheHeaderArea) {
  TempDir dir;
  const std::string path = dir / "t.avi";
  CAVIconv m;
  ASSERT_EQ(0, m.Begin(path.c_str()));
  // 2024-05-01T10:00:00.250Z; the record before the key frame is not written.
  EXPECT_EQ(0, Add(m, Inter(), 90, 1714557599, 960));
  EXPECT_EQ(0, Add(m, Key(), 1, 1714557600, 250));
  EXPECT_EQ(0, Add(m, Inter(), 2, 1714557600, 290));
  ASSERT_EQ(0, m.Finish());
  std::vector<uint8_t> b = ReadAll(path);
  ASSERT_GT(b.size(), 2048u);
  EXPECT_EQ(192u + 8 + 26, U32(b, 16));
  EXPECT_EQ("IDIT", Tag(b, 212));
  EXPECT_EQ(26u, U32(b, 216));
  EXPECT_EQ(std::string("Wed May  1 10:00:00 2024\n", 25) + '\0', std::string(b.begin() + 220, b.begin() + 246));
  EXPECT_EQ("LIST", Tag(b, 246));
  EXPECT_EQ(4u + 8 + 26, U32(b, 250));
  EXPECT_EQ("INFO", Tag(b, 254));
  EXPECT_EQ("ICRD", Tag(b, 258));
  EXPECT_EQ(25u, U32(b, 262));
  EXPECT_EQ(std::string("2024-05-01T10:00:00.250Z") + '\0' + '\0', std::string(b.begin() + 266, b.begin() + 292));
  EXPECT_EQ("JUNK", Tag(b, 292));
  EXPECT_EQ(2028u - 292, U32(b, 296));
  // The copy the open segment held in its zeroed header area is gone.
  for (size_t at = 300; at < 2036; ++at) ASSERT_EQ(0, b[at]) << "JUNK byte at " << at;
  EXPECT_EQ("LIST", Tag(b, 2036));
  EXPECT_EQ("movi", Tag(b, 2044));
}

TEST(AviRecordingTime, TextsReadBack) {
  struct Case {
    const char* text;
    bool ok;
    int64_t ms;
  } cases[] = {
      {"2024-05-01T10:00:00.250Z", true, 1714557600250},
      {"2024-05-01 10:00:00", true, 1714557600000},
      {"Wed May  1 10:00:00 2024\n", true, 1714557600000},
      {"wed may 01 10:00:00 2024", true, 1714557600000},
      {"2024-13-01T10:00:00Z", false, 0},
      {"2024-05-01T24:00:00Z", false, 0},
      {"1969-12-31T23:59:59Z", false, 0},
      {"2024-05-01T10:00:00+02:00", false, 0},
      {"Wed Mai  1 10:00:00 2024", false, 0},
      {"", false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    int64_t ms = -1;
    EXPECT_EQ(AviParseRecordedTime(k.text, strlen(k.text), &ms), k.ok);
    if (k.ok) {
      EXPECT_EQ(ms, k.ms);
    }
  }
  // Both texts of a time read back as it, the IDIT to the second.
  for (int64_t t : {(int64_t)0, (int64_t)951782400999, (int64_t)4102444799001}) {
    char idit[kAviIditSize], icrd[kAviIcrdSize];
    AviFormatIdit(t, idit);
    AviFormatIcrd(t, icrd);
    int64_t a = -1, c = -1;
    EXPECT_TRUE(AviParseRecordedTime(idit, sizeof idit, &a)) << idit;
    EXPECT_TRUE(AviParseRecordedTime(icrd, sizeof icrd, &c)) << icrd;
    EXPECT_EQ(a, t / 1000 * 1000);
    EXPECT_EQ(c, t);
  }
}

}  // namespace
