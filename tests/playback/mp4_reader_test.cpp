// The MP4 reader on files written sample by sample: track choice and the
// merge by time, start codes, picture size, seeks and backward play, file
// descriptions, refusals and damage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "formats.h"
#include "mp4_test_util.h"

using namespace zrtest;

namespace {

// GoogleTest builds a new fixture object for each test, so dir is constructed anew as well. Within
// one test a second Write under the same name goes to the same path, which is why loops over cases
// pass a name of their own.
class Mp4ReaderTest : public ::testing::Test {
protected:
  void SetUp() override { UseUtc(); }
  // A failed write is only recorded here and the path is returned all the same, so the test goes
  // on and its ASSERT on the open is what stops it.
  std::string Write(const Mp4Spec& s, const std::string& name = "a.mp4") {
    std::string path = dir.File(name);
    EXPECT_TRUE(WriteMp4(path, s)) << path;
    return path;
  }
  TempDir dir;
};

// 25 fps video with a key frame every 10 and 8 kHz A-law in 20 ms samples.
Mp4Spec VideoAndAudio(int frames, int audioFrames) {
  // The audio durations are in 8 kHz units: 160 of them are 20 ms. Two audio samples thus span one
  // 40 ms frame, and 10 frames with 20 audio samples both last 400 ms. A count of 0 doesn't take
  // the audio track out of the spec; the caller also has to set NO_AUDIO, or NONE for video.
  Mp4Spec s;
  s.videoSamples = Frames(frames, 10, 40);
  s.audio = Mp4Spec::ALAW;
  s.audioSamples = AudioFrames(audioFrames, 160, 160);
  return s;
}

TEST_F(Mp4ReaderTest, VideoAndAudioInterleaveByTimeAudioFirstAtEqualClocks) {
  Mp4Spec s = VideoAndAudio(10, 20);
  Mp4Reader r;
  ASSERT_EQ(r.OpenDirect(Write(s)), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  std::vector<Got> got = r.ReadAll();
  ASSERT_EQ(got.size(), 30u);
  // Each track counts its own packets, and the expected time and payload come from that count, so
  // a dropped or swapped packet shows up in its own track whatever the interleaving is.
  size_t video = 0, audio = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const Got& g = got[i];
    if (g.type == ZR_FRAME_AUDIO) {
      EXPECT_EQ(g.codec, ZR_CODEC_G711A);
      EXPECT_EQ(g.freq, 8000);
      EXPECT_EQ(g.channels, 1);
      EXPECT_EQ(g.ms, (int64_t)audio * 20);
      EXPECT_EQ(g.payload, s.audioSamples[audio].raw);
      ++audio;
    } else {
      EXPECT_EQ(g.codec, ZR_CODEC_H264);
      EXPECT_EQ(g.type, video % 10 == 0 ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO);
      EXPECT_EQ(g.ms, (int64_t)video * 40);
      EXPECT_EQ(g.width, 160);
      EXPECT_EQ(g.fps, 25.0f);
      ++video;
    }
    if (i > 0) {
      EXPECT_GE(g.ms, got[i - 1].ms) << i;
      // At equal times the audio packet is delivered first (but the very
      // first read is video).
      if (i > 1 && g.ms == got[i - 1].ms) {
        // At 40 ms, for example, audio sample 2 has to come before frame 1. The reverse order
        // would put an audio packet behind a packet of equal time and fail here. Index 1 is exempt
        // because the opening key frame and the first audio sample both stand at 0 ms.
        EXPECT_NE(g.type, ZR_FRAME_AUDIO) << i;
      }
    }
  }
  EXPECT_EQ(video, 10u);
  EXPECT_EQ(audio, 20u);
  EXPECT_EQ(got[0].type, ZR_FRAME_VIDEO_KEY);
  EXPECT_EQ(got[1].type, ZR_FRAME_AUDIO);
  // After the end every read answers null.
  EXPECT_EQ(r.Read(), nullptr);
  EXPECT_EQ(r.Read(), nullptr);
}

TEST_F(Mp4ReaderTest, SingleTrackFilesPlayTheirTrackBeforeAndAfterASeek) {
  struct Case {
    const char* name;
    bool video, audio;
  } cases[] = {{"audio only", false, true}, {"video only", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mp4Spec s = VideoAndAudio(c.video ? 10 : 0, c.audio ? 20 : 0);
    // A zero count alone would leave the track declared without samples; this removes the track
    // itself, so the reader has just one to choose.
    if (!c.video) s.video = Mp4Spec::NONE;
    if (!c.audio) s.audio = Mp4Spec::NO_AUDIO;
    Mp4Reader r;
    ASSERT_EQ(r.OpenDirect(Write(s, std::string(c.name) + ".mp4")), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    std::vector<Got> got = r.ReadAll();
    ASSERT_EQ(got.size(), c.video ? 10u : 20u);
    for (const Got& g : got) EXPECT_EQ(g.type == ZR_FRAME_AUDIO, c.audio);
    CZrTime t = CZrMP4FileR::TimeBase();
    // ReadAll has run the reader to its end, so this also shows that a seek to the start revives a
    // reader that had finished.
    EXPECT_EQ(r.Seek(&t), 0u);
    EXPECT_EQ(r.ReadAll().size(), got.size());
  }
}

TEST_F(Mp4ReaderTest, RoundTripOfPayloadsAndTimes) {
  Mp4Spec s = VideoAndAudio(30, 0);
  s.audio = Mp4Spec::NO_AUDIO;
  Mp4Reader r;
  ASSERT_EQ(r.OpenDirect(Write(s)), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  std::vector<Got> got = r.ReadAll();
  ASSERT_EQ(got.size(), 30u);
  for (size_t i = 0; i < got.size(); ++i) {
    std::vector<std::pair<int, Bytes>> expect;
    // The start code length depends on the position in the sample: four bytes for the first three
    // units, three bytes for those behind them.
    for (size_t u = 0; u < s.videoSamples[i].units.size(); ++u)
      expect.push_back({u < 3 ? 4 : 3, s.videoSamples[i].units[u]});
    EXPECT_EQ(got[i].payload, AnnexB(expect)) << i;
  }
}

// Start codes, added parameter sets and the picture size, one sample each.
TEST_F(Mp4ReaderTest, StartCodesOfH264AndH265Samples) {
  // The first byte of an H.264 unit carries its type: 0x06 is SEI, 0x65 an IDR slice, 0x41 a slice
  // of another picture. The H.265 helper takes the type itself: 19 is IDR, 1 a trailing picture,
  // 39 SEI and 32 a VPS.
  const Bytes sei = Nal(0x06), idr = Nal(0x65), p = Nal(0x41);
  const Bytes idr5 = Nal265(19), trail = Nal265(1), sei5 = Nal265(39);
  const Bytes vps = Nal265(32, 20);
  struct Case {
    const char* name;
    Mp4Spec::Video video;
    bool sync;
    std::vector<Bytes> units;
    // Pairs of start code length and unit in output order, including the units the reader adds.
    // AnnexB turns them into the bytes to compare.
    std::vector<std::pair<int, Bytes>> expect;
  } cases[] = {
      {"SPS PPS SEI and three slices", Mp4Spec::AVC1, true, {kSps160, kPps264, sei, idr, idr, idr},
       {{4, kSps160}, {4, kPps264}, {4, sei}, {3, idr}, {3, idr}, {3, idr}}},
      {"five plain slices", Mp4Spec::AVC1, false, {p, p, p, p, p}, {{4, p}, {4, p}, {4, p}, {3, p}, {3, p}}},
      {"a PPS in fifth place", Mp4Spec::AVC1, false, {p, p, p, p, kPps264},
       {{4, p}, {4, p}, {4, p}, {3, p}, {4, kPps264}}},
      {"key frame without parameter sets gets the track's", Mp4Spec::AVC1, true, {sei, idr},
       {{4, sei}, {4, kSps160}, {4, kPps264}, {3, idr}}},
      {"other frame without parameter sets stays as it is", Mp4Spec::AVC1, false, {p}, {{4, p}}},
      {"H.265 SPS PPS IDR gets the header's VPS", Mp4Spec::HEV1, true, {kSps265, kPps265, idr5},
       {{4, kVps265}, {4, kSps265}, {4, kPps265}, {4, idr5}}},
      {"H.265 with its own VPS", Mp4Spec::HEV1, true, {vps, kSps265, kPps265, idr5},
       {{4, vps}, {4, kSps265}, {4, kPps265}, {4, idr5}}},
      {"H.265 key frame without parameter sets gets the track's", Mp4Spec::HEV1, true, {sei5, idr5},
       {{4, sei5}, {4, kVps265}, {4, kSps265}, {4, kPps265}, {3, idr5}}},
      {"H.265 five plain slices", Mp4Spec::HEV1, false, {trail, trail, trail, trail, trail},
       {{4, trail}, {4, trail}, {4, trail}, {4, trail}, {3, trail}}},
      // The most put in front of anything: the track's sets before the slice
      // and the header's VPS again before the late SPS.
      {"H.265 key frame with its SPS behind the slice", Mp4Spec::HEV1, true, {sei5, idr5, kSps265, trail},
       {{4, sei5}, {4, kVps265}, {4, kSps265}, {4, kPps265}, {3, idr5}, {4, kVps265}, {4, kSps265},
        {3, trail}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mp4Spec s;
    s.video = c.video;
    // These are the sets of the track header, and the ones the H.265 cases expect to see added to
    // a key frame that lacks them.
    if (c.video == Mp4Spec::HEV1) {
      s.vps = {kVps265};
      s.sps = {kSps265};
      s.pps = {kPps265};
    }
    Mp4Sample m;
    m.units = c.units;
    m.sync = c.sync;
    m.duration = 40;
    // A first key frame, so that a non-sync sample is a file's second one.
    Mp4Sample key = m;
    key.sync = true;
    key.units = {c.video == Mp4Spec::HEV1 ? idr5 : idr};
    // For a sync case the sample under test is the only one and opens the file; otherwise it
    // follows the lead-in key frame. Looking at got.back() below finds it either way.
    if (!c.sync) s.videoSamples.push_back(key);
    s.videoSamples.push_back(m);
    Mp4Reader r;
    ASSERT_EQ(r.OpenDirect(Write(s, "s" + std::to_string(n++) + ".mp4")), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    std::vector<Got> got = r.ReadAll();
    ASSERT_EQ(got.size(), s.videoSamples.size());
    EXPECT_EQ(got.back().payload, AnnexB(c.expect));
    EXPECT_EQ(got.back().codec, c.video == Mp4Spec::HEV1 ? ZR_CODEC_H265 : ZR_CODEC_H264);
  }
}

TEST_F(Mp4ReaderTest, SequenceParameterSetInASampleChangesThePictureSizeFromThere) {
  Mp4Spec s;
  s.videoSamples = Frames(6, 2, 40);
  // With a key frame every 2 samples, sample 2 is the second key frame and its unit 0 is the SPS.
  // Sample 3 has to keep the new size although it brings no SPS of its own.
  s.videoSamples[2].units[0] = kSps320;
  // An undecodable one changes nothing.
  s.videoSamples[4].units[0] = Bytes{0x67, 0xff};
  Mp4Reader r;
  ASSERT_EQ(r.OpenDirect(Write(s)), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  std::vector<Got> got = r.ReadAll();
  ASSERT_EQ(got.size(), 6u);
  // Samples 4 and 5 stay at 320: the broken SPS in sample 4 must neither clear the size nor bring
  // back the 160 of the track header.
  const int widths[] = {160, 160, 320, 320, 320, 320};
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].width, widths[i]) << i;
  EXPECT_EQ(got[3].height, 240);
}

TEST_F(Mp4ReaderTest, LengthPrefixWidths) {
  const Bytes idr = Nal(0x65, 7);
  struct Case {
    // The header stores the prefix width less one, so 0, 1 and 3 mean prefixes of 1, 2 and 4
    // bytes. With a one-byte prefix no unit may be longer than 255 bytes.
    uint8_t minusOne;
    // In the last case the two-byte prefix 0x0040 announces 64 bytes but only 0x65 0x88 follow, so
    // just the SEI in front of it is expected.
    Bytes raw;       // the sample as it stands (empty: idr behind its length)
    Bytes expect;
  } cases[] = {
      {0, {}, AnnexB({{4, kSps160}, {4, kPps264}, {4, idr}})},
      {1, {}, AnnexB({{4, kSps160}, {4, kPps264}, {4, idr}})},
      {3, {}, AnnexB({{4, kSps160}, {4, kPps264}, {4, idr}})},
      // No more than the prefix: an empty payload.
      {3, {0, 0, 0, 9}, {}},
      // A length beyond the sample ends the walk; units before it stay.
      {1, Cat({LengthPrefixed({Nal(0x06, 5)}, 2), {0x00, 0x40, 0x65, 0x88}}), AnnexB({{4, Nal(0x06, 5)}})},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    Mp4Spec s;
    s.lengthSizeMinusOne = c.minusOne;
    Mp4Sample m;
    m.sync = false;
    m.duration = 40;
    // Raw samples stay non-sync, because a key frame without parameter sets would be given the
    // track's and the payload would no longer show the walk over the prefixes alone.
    if (c.raw.empty()) {
      m.units = {kSps160, kPps264, idr};
      m.sync = true;
    } else {
      m.raw = c.raw;
    }
    s.videoSamples.push_back(m);
    Mp4Reader r;
    ASSERT_EQ(r.OpenDirect(Write(s, "l" + std::to_string(n++) + ".mp4")), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    std::vector<Got> got = r.ReadAll();
    // A sample that yields no unit still counts as one packet, with an empty payload; it is not
    // skipped.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, c.expect);
  }
}

// 10.5 s of video, a key frame each second.
Mp4Spec TenAndAHalfSeconds() {
  Mp4Spec s;
  // The key frames fall on the whole seconds from 0 to 10. The one at 10 s begins the last,
  // half-filled group, which makes a seek to the end answerable.
  s.videoSamples = Frames(105, 10, 100);
  return s;
}

TEST_F(Mp4ReaderTest, SeekTargets) {
  Mp4Reader r;
  ASSERT_EQ(r.OpenDirect(Write(TenAndAHalfSeconds())), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  EXPECT_EQ(r.StartTime(), ZrPackTime(2000, 1, 1, 0, 0, 0));
  // The end is cut to whole seconds: 10.5 s of video gives 00:00:10.
  EXPECT_EQ(r.EndTime(), ZrPackTime(2000, 1, 1, 0, 0, 10));
  auto at = [](int ms) {
    CZrTime t = CZrMP4FileR::TimeBase();
    t.Add(ms);
    return t;
  };
  struct Case {
    const char* name;
    bool given;
    CZrTime target;
    // The result is the target in whole seconds after limiting it to the file: 7500 ms gives 7,
    // and 60 s gives 10. The first packet is the next key frame at or after the target, so 7500 ms
    // leads to 8000 ms.
    uint32_t result;
    int64_t firstMs;  // time of the first packet after it
  } cases[] = {
      {"no target", false, CZrTime(), 0, 0},
      {"empty target", true, CZrTime(), 0, 0},
      {"before the start", true, at(-3600000), 0, 0},
      {"00:00:07.500", true, at(7500), 7, 8000},
      {"a key frame's time", true, at(3000), 3, 3000},
      // The end is 00:00:10, where a key frame begins.
      {"past the end", true, at(60000), 10, 10000},
  };
  // All cases use the same reader, so each seek starts where the one before left off and must not
  // be affected by it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.Seek(c.given ? &c.target : nullptr), c.result);
    CPacket* p = r.Read();
    ASSERT_NE(p, nullptr);
    Got g = Take(p);
    p->Release();
    EXPECT_EQ(g.ms, c.firstMs);
    EXPECT_EQ(g.type, ZR_FRAME_VIDEO_KEY);
  }
}

TEST_F(Mp4ReaderTest, BackwardPlayAfterASeekThenForwardAgain) {
  Mp4Spec s;
  s.videoSamples = Frames(30, 10, 100);
  s.audio = Mp4Spec::ALAW;
  s.audioSamples = AudioFrames(150, 160, 160);
  Mp4Reader r;
  ASSERT_EQ(r.OpenDirect(Write(s)), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  CZrTime t = CZrMP4FileR::TimeBase();
  t.Add(2050);
  r.SetBackward(true);
  EXPECT_EQ(r.Seek(&t), 2u);
  std::vector<Got> got = r.ReadAll();
  // Backward play reads into the reader's own buffer: page-aligned, as
  // every buffer that file data is read into.
  ASSERT_NE(r.SampleBuffer(), nullptr);
  EXPECT_EQ((uintptr_t)r.SampleBuffer() % 4096, 0u);
  ASSERT_EQ(got.size(), 3u);
  const int64_t times[] = {2000, 1000, 0};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].type, ZR_FRAME_VIDEO_KEY) << i;
    EXPECT_EQ(got[i].ms, times[i]) << i;
    EXPECT_EQ(got[i].payload, AnnexB({{4, kSps160}, {4, kPps264}, {4, s.videoSamples[20 - 10 * i].units[2]}}));
  }
  EXPECT_EQ(r.Read(), nullptr);
  // Forward again: from the first sample on, with the audio still to come.
  r.SetBackward(false);
  std::vector<Got> rest = r.ReadAll();
  size_t video = 0;
  for (const Got& g : rest) video += g.type != ZR_FRAME_AUDIO;
  EXPECT_EQ(video, 30u);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest[0].payload, AnnexB({{4, kSps160}, {4, kPps264}, {4, s.videoSamples[0].units[2]}}));
}

// The thread's first turn inspects the tracks; a seek that came before it
// is carried out right after.
class GatedReader : public CZrMP4FileR {
public:
  // Holds the reader's thread until the gate opens, which gives the test a fixed moment at which
  // the file is open but not indexed. The wait has no time limit, so a test that opens this reader
  // has to call OpenGate. The lock is kept during the base call too.
  int BuildIndex() override {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
    return CZrMP4FileR::BuildIndex();
  }
  void OpenGate() {
    // Setting the flag under the mutex keeps the wake-up from being lost between the waiter's
    // check and its sleep. If the gate opens before the thread arrives, the predicate lets it
    // straight through.
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

// Gathers what the reader signals while the test waits in another thread. The mutex guards got and
// ended, which both sides touch.
struct Collector : CZrObject {
  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    std::lock_guard<std::mutex> l(mu);
    // The packet is turned into a Got during the signal, so no pointer to it is kept after the
    // handler returns.
    if (id == MSG_STREAM_FRAME && param1) got.push_back(Take(static_cast<CPacket*>(param1)));
    if (id == MSG_STREAM_END) ended = true;
    cv.notify_all();
    return 0;
  }
  bool WaitEnd() {
    std::unique_lock<std::mutex> l(mu);
    // The limit turns an end signal that doesn't come into a failed test instead of a hang. An end
    // that came before the call is seen at once through the predicate.
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return ended; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> got;
  bool ended = false;
};

TEST_F(Mp4ReaderTest, SeekBeforeTheTracksAreInspectedIsCarriedOutAfterwards) {
  std::string path = Write(TenAndAHalfSeconds());
  GatedReader* r = new GatedReader();
  Collector c;
  // Attached before Open starts the reading, so that no frame or end signal can pass unseen.
  r->Attach(&c, ZR_HANDLER(Collector::OnSignal));
  CZrUrl url(Mp4Url(path).c_str());
  ASSERT_EQ(r->Open(&url), 0);
  CZrTime t = CZrMP4FileR::TimeBase();
  t.Add(7500);
  // With the tracks not inspected yet the seek can't be resolved, so it answers 0, where the same
  // target gives 7 on an indexed reader. The proof that it was kept is the first packet at 8000 ms
  // below.
  EXPECT_EQ(r->Seek(&t), 0u);
  EXPECT_FALSE(r->IsIndexed());
  r->OpenGate();
  ASSERT_TRUE(c.WaitEnd());
  // The thread kept the last key frame and described the media.
  CPacket* key = nullptr;
  EXPECT_EQ(r->GetKeyFrame(&key), 0);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(key->FrameIsKey());
  // GetKeyFrame gives the caller a reference of its own, which has to be released here.
  key->Release();
  CZrMediaDesc* media = nullptr;
  EXPECT_EQ(r->GetMediaDesc(&media), 0);
  CZrMediaDesc::Destroy(media);
  r->Close();
  // The collector lives on the stack, so it is detached after Close and before it goes out of
  // scope.
  r->Detach(&c, ZR_HANDLER(Collector::OnSignal));
  r->Release();
  // Frames 80 to 104, that is 8000 to 10400 ms in steps of 100 ms.
  ASSERT_EQ(c.got.size(), 25u);
  EXPECT_EQ(c.got[0].ms, 8000);
}

TEST_F(Mp4ReaderTest, FileDescription) {
  struct Case {
    const char* name;
    Mp4Spec spec;
    uint8_t videoCodec, audioCodec;
    uint32_t rate;
    ZRTIME end;
  };
  Mp4Spec avc = TenAndAHalfSeconds();
  avc.audio = Mp4Spec::ULAW;
  avc.audioSamples = AudioFrames(525, 160, 160);
  Mp4Spec hevc;
  hevc.video = Mp4Spec::HEV1;
  hevc.vps = {kVps265};
  hevc.sps = {kSps265};
  hevc.pps = {kPps265};
  hevc.videoSamples = Frames(50, 10, 40, false);
  // 29.97 frames per second: the description says 30, not the 29 of the text.
  Mp4Spec ntsc;
  ntsc.videoTimeScale = 30000;
  ntsc.videoSamples = Frames(60, 10, 1001);
  Case cases[] = {
      {"avc1 and ulaw, 10.5 s", avc, ZR_CODEC_H264, ZR_CODEC_G711U, 10, ZrPackTime(2000, 1, 1, 0, 0, 10)},
      {"hev1, 2 s", hevc, ZR_CODEC_H265, 0, 25, ZrPackTime(2000, 1, 1, 0, 0, 2)},
      {"29.97 fps", ntsc, ZR_CODEC_H264, 0, 30, ZrPackTime(2000, 1, 1, 0, 0, 2)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write(c.spec, "d" + std::to_string(n++) + ".mp4");
    CZrFileDescList list;
    CZrFileDesc* d = list.AddTail(new CZrFileDesc(Mp4Url(path).c_str()));
    EXPECT_EQ(ZrDescribeFiles(&list), 0);
    EXPECT_EQ(d->GetTimeS().GetTime(), ZrPackTime(2000, 1, 1, 0, 0, 0));
    EXPECT_EQ(d->GetTimeE().GetTime(), c.end);
    EXPECT_EQ(d->videoCodec, c.videoCodec);
    EXPECT_EQ(d->audioCodec, c.audioCodec);
    EXPECT_EQ(d->width, 160);
    EXPECT_EQ(d->height, 120);
    EXPECT_EQ(d->frameRate, c.rate);
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    fseek(f, 0, SEEK_END);
    EXPECT_EQ(d->fileSize, (uint64_t)ftell(f));
    fclose(f);
    // The reader's own inspection agrees.
    Mp4Reader r;
    ASSERT_EQ(r.OpenDirect(path), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    EXPECT_EQ(r.EndTime(), c.end);
    EXPECT_EQ(r.FrameRate(), c.rate);
  }
}

TEST_F(Mp4ReaderTest, PacketsOfANonWholeRateCarryTheTrueRate) {
  Mp4Spec s;
  s.videoTimeScale = 1000;
  // 80 units of a 1000 per second scale are 80 ms, and 1000 / 80 = 12.5. The packet carries the
  // fraction, unlike the whole number in the file description.
  s.videoSamples = Frames(25, 5, 80);  // 12.5 frames per second
  Mp4Reader r;
  ASSERT_EQ(r.OpenDirect(Write(s)), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  std::vector<Got> got = r.ReadAll();
  ASSERT_EQ(got.size(), 25u);
  EXPECT_EQ(got[0].fps, 12.5f);
}

TEST_F(Mp4ReaderTest, ReopeningOnAnotherFileStartsFromScratch) {
  Mp4Spec hevc;
  hevc.video = Mp4Spec::HEV1;
  hevc.vps = {kVps265};
  hevc.sps = {kSps265};
  hevc.pps = {kPps265};
  hevc.videoSamples = Frames(20, 10, 40, false);
  Mp4Spec audioOnly = VideoAndAudio(0, 30);
  audioOnly.video = Mp4Spec::NONE;
  // The order changes the codec or the set of tracks at each step: H.265 alone, H.264 with audio,
  // audio alone, then both again. Anything kept from the previous file would differ from the fresh
  // reader's packets.
  const std::string files[] = {Write(hevc, "h.mp4"), Write(VideoAndAudio(20, 40), "va.mp4"),
                               Write(audioOnly, "a.mp4"), Write(VideoAndAudio(20, 40), "va2.mp4")};
  Mp4Reader reused;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    Mp4Reader fresh;
    ASSERT_EQ(fresh.OpenDirect(f), 0);
    ASSERT_EQ(fresh.IndexDirect(), 0);
    std::vector<Got> expect = fresh.ReadAll();
    ASSERT_EQ(reused.OpenDirect(f), 0);
    ASSERT_EQ(reused.IndexDirect(), 0);
    std::vector<Got> got = reused.ReadAll();
    ASSERT_EQ(got.size(), expect.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, expect[i].type) << i;
      EXPECT_EQ(got[i].codec, expect[i].codec) << i;
      EXPECT_EQ(got[i].ms, expect[i].ms) << i;
      EXPECT_EQ(got[i].payload, expect[i].payload) << i;
    }
    // Leave the reader in the middle of a backward play after a seek.
    CZrTime t = CZrMP4FileR::TimeBase();
    t.Add(500);
    // Backward is not switched off again in this loop. The next OpenDirect has to return the
    // reader to forward play, or its ReadAll would give only key frames.
    reused.SetBackward(true);
    reused.Seek(&t);
    // The read may answer null here, as in the file without video, so the release depends on it.
    if (CPacket* p = reused.Read()) p->Release();
    reused.CloseDirect();
  }
}

TEST_F(Mp4ReaderTest, FilesThatAreRefused) {
  // A recording that was never closed has no moov: cut ours before it.
  std::string good = Write(VideoAndAudio(10, 20), "good.mp4");
  FILE* f = fopen(good.c_str(), "rb");
  ASSERT_TRUE(f);
  Bytes all;
  uint8_t buf[4096];
  size_t k;
  while ((k = fread(buf, 1, sizeof buf, f)) > 0) all.insert(all.end(), buf, buf + k);
  fclose(f);
  size_t moov = 0;
  for (size_t i = 4; i + 4 <= all.size(); ++i)
    if (memcmp(&all[i], "moov", 4) == 0) moov = i - 4;
  ASSERT_GT(moov, 0u);
  WriteFile(dir.File("nomoov.mp4"), Bytes(all.begin(), all.begin() + moov));
#ifndef _WIN32
  ASSERT_EQ(mkdir(dir.File("folder.mp4").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(dir.File("fifo.mp4").c_str(), 0600), 0);
#endif

  struct Case {
    const char* name;
    std::string path;
    int result;
  } cases[] = {
      {"missing", dir.File("none.mp4"), RESULT_OPEN_FAILED},
      {"no moov", dir.File("nomoov.mp4"), RESULT_OPEN_FAILED},
      // Opened the module's one way: a folder or a FIFO named .mp4 is
      // refused at once, never waited on.
#ifndef _WIN32
      {"a folder", dir.File("folder.mp4"), RESULT_OPEN_FAILED},
      {"a FIFO", dir.File("fifo.mp4"), RESULT_OPEN_FAILED},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mp4Reader r;
    EXPECT_EQ(r.OpenDirect(c.path), c.result);
    EXPECT_EQ(r.IndexDirect(), RESULT_FAIL);
    EXPECT_EQ(r.Read(), nullptr);
    CZrFileDesc d(Mp4Url(c.path).c_str());
    Mp4Reader r2;
    EXPECT_EQ(r2.GetFileDesc(&d), c.result);
  }
}

// The platform's fault hook meets MP4 opens: an open it fails is -20, for
// playback and for the description, and the file opens again once it lets go.
TEST_F(Mp4ReaderTest, FaultHookMeetsTheOpen) {
  const std::string path = Write(VideoAndAudio(10, 20));
  struct Hook {
    static int Fail(void*, int op, const char* p) {
      return op == ZRFS_OP_OPEN && strstr(p, "a.mp4") ? EIO : 0;
    }
  };
  ZrFSSetFaultHook(&Hook::Fail, nullptr);
  Mp4Reader r;
  EXPECT_EQ(r.OpenDirect(path), RESULT_OPEN_FAILED);
  CZrFileDesc d(Mp4Url(path).c_str());
  Mp4Reader r2;
  EXPECT_EQ(r2.GetFileDesc(&d), RESULT_OPEN_FAILED);
  ZrFSSetFaultHook(nullptr, nullptr);
  Mp4Reader r3;
  EXPECT_EQ(r3.OpenDirect(path), 0);
}

// A box of the file, found by its type: the offset of its size field.
size_t FindBox(const Bytes& b, const char* type, size_t from = 0) {
  // A plain search for the four letters, not a walk over the boxes. The type stands 4 bytes behind
  // the start of its box, hence the offsets. 0 means not found, which works because the boxes
  // sought here don't begin the file.
  for (size_t i = from + 4; i + 4 <= b.size(); ++i)
    if (memcmp(&b[i], type, 4) == 0) return i - 4;
  return 0;
}

Bytes ReadAllBytes(const std::string& path) {
  Bytes all;
  FILE* f = fopen(path.c_str(), "rb");
  // A file that can't be opened gives empty bytes; FindBox then answers 0 and the callers' ASSERT
  // on the offsets stops the test.
  if (!f) return all;
  uint8_t buf[4096];
  size_t k;
  while ((k = fread(buf, 1, sizeof buf, f)) > 0) all.insert(all.end(), buf, buf + k);
  fclose(f);
  return all;
}

TEST_F(Mp4ReaderTest, TimeScaleOfZeroIsRefusedWithACode) {
  std::string good = Write(VideoAndAudio(10, 20), "good.mp4");
  const Bytes all = ReadAllBytes(good);
  // mvhd and mdhd of version 1: size, type, version and flags, two 64-bit
  // times, then the 32-bit time scale.
  const size_t mvhd = FindBox(all, "mvhd");
  const size_t mdhd = FindBox(all, "mdhd");
  // Starting 8 bytes on passes the type of the first mdhd, so the search finds the second track's
  // and not the same box again.
  const size_t mdhd2 = FindBox(all, "mdhd", mdhd + 8);
  ASSERT_TRUE(mvhd && mdhd && mdhd2);
  struct Case {
    const char* name;
    size_t box;
  } cases[] = {{"movie", mvhd}, {"video track", mdhd}, {"audio track", mdhd2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = all;
    // The offset 28 holds for version 1 only: 8 bytes of size and type, 4 of version and flags,
    // and two times of 8. With version 0 the times take 4 bytes each and the scale would stand at
    // 20.
    ASSERT_EQ(b[c.box + 8], 1);
    // The fields of the file are big-endian, but zero has the same bytes in either order.
    PutLE(b, c.box + 28, 0, 4);
    std::string path = dir.File(std::string(c.name) + ".mp4");
    WriteFile(path, b);
    Mp4Reader r;
    int open = r.OpenDirect(path);
    if (open != 0) {
      // The layer may refuse such a file itself.
      EXPECT_EQ(open, RESULT_OPEN_FAILED);
      continue;
    }
    EXPECT_EQ(r.IndexDirect(), RESULT_FAIL);
    EXPECT_EQ(r.Read(), nullptr);
    CZrTime t = CZrMP4FileR::TimeBase();
    // The result of the seek isn't looked at: what counts is that it returns on a file with no
    // usable index and that reading still answers null.
    r.Seek(&t);
    EXPECT_EQ(r.Read(), nullptr);
    CZrFileDesc d(Mp4Url(path).c_str());
    Mp4Reader r2;
    EXPECT_EQ(r2.GetFileDesc(&d), RESULT_FAIL);
  }
}

TEST_F(Mp4ReaderTest, OtherVideoCodingsAndOtherTracksAreRefused) {
  std::string mp4v = dir.File("mp4v.mp4"), text = dir.File("text.mp4"), srt = dir.File("a.srt");
  FILE* f = fopen(srt.c_str(), "w");
  ASSERT_TRUE(f);
  fputs("1\n00:00:00,000 --> 00:00:01,000\nhello\n\n", f);
  fclose(f);
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 1 "
                    "-c:v mpeg4 " + mp4v + " && ffmpeg -nostdin -hide_banner -loglevel error -y -i " + srt +
                    " -c:s mov_text " + text;
  ASSERT_EQ(system(cmd.c_str()), 0);
  for (const std::string& path : {mp4v, text}) {
    SCOPED_TRACE(path);
    Mp4Reader r;
    // The container itself is sound, so the open succeeds; it is the inspection of the tracks that
    // finds nothing to play.
    ASSERT_EQ(r.OpenDirect(path), 0);
    EXPECT_EQ(r.IndexDirect(), RESULT_FAIL);
    EXPECT_EQ(r.Read(), nullptr);
    CZrFileDesc d(Mp4Url(path).c_str());
    Mp4Reader r2;
    EXPECT_EQ(r2.GetFileDesc(&d), RESULT_FAIL);
  }
}

// A file whose tail is lost: what is read is a prefix of what the whole
// file gives, never another sample.
TEST_F(Mp4ReaderTest, LostTailGivesAPrefixOfTheSamples) {
  std::string src = dir.File("fast.mp4");
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
                    "-f lavfi -i sine=r=8000 -t 2 -c:v libx264 -g 10 -c:a pcm_alaw -f mov -movflags +faststart " +
                    src;
  ASSERT_EQ(system(cmd.c_str()), 0);
  Mp4Reader whole;
  ASSERT_EQ(whole.OpenDirect(src), 0);
  ASSERT_EQ(whole.IndexDirect(), 0);
  std::vector<Got> all = whole.ReadAll();
  // Two seconds at 25 fps are 50 frames, so more than 50 packets means that audio was read too.
  ASSERT_GT(all.size(), 50u);
  const Bytes bytes = ReadAllBytes(src);
  for (size_t keep : {bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(keep);
    std::string cut = dir.File("cut" + std::to_string(keep) + ".mp4");
    WriteFile(cut, Bytes(bytes.begin(), bytes.begin() + keep));
    Mp4Reader r;
    if (r.OpenDirect(cut) != 0) continue;  // refused whole: also sound
    ASSERT_EQ(r.IndexDirect(), 0);
    std::vector<Got> got = r.ReadAll();
    // Less, not equal, even with a single byte lost: a sample that isn't whole must not be
    // delivered.
    EXPECT_LT(got.size(), all.size());
    // Per track, the packets are the first ones of the whole file's.
    for (int kind : {0, 1}) {
      std::vector<const Got*> a, g;
      // The tracks are compared apart, as the lost data may end one track earlier than the other
      // and so change the interleaving.
      for (const Got& x : all)
        if ((x.type == ZR_FRAME_AUDIO) == (kind == 1)) a.push_back(&x);
      for (const Got& x : got)
        if ((x.type == ZR_FRAME_AUDIO) == (kind == 1)) g.push_back(&x);
      ASSERT_LE(g.size(), a.size());
      for (size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i]->payload, a[i]->payload) << kind << " " << i;
    }
  }
}

// Sample tables that disagree with each other or with the file: the file is
// refused with a code, or what is read is a prefix of each track's samples.
TEST_F(Mp4ReaderTest, InconsistentSampleTablesGiveACodeOrAPrefix) {
  Mp4Spec s = VideoAndAudio(60, 120);
  const std::string good = Write(s, "good.mp4");
  const Bytes all = ReadAllBytes(good);
  Mp4Reader whole;
  ASSERT_EQ(whole.OpenDirect(good), 0);
  ASSERT_EQ(whole.IndexDirect(), 0);
  const std::vector<Got> expect = whole.ReadAll();
  // Offsets of fields in the full boxes (size, type, version and flags):
  // the entry count at 12, then the entries.
  const size_t co64 = FindBox(all, "co64"), stsz = FindBox(all, "stsz"), stsc = FindBox(all, "stsc"),
               stts = FindBox(all, "stts");
  ASSERT_TRUE(co64 && stsz && stsc && stts);
  auto BE32 = [](Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (24 - 8 * i));
  };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"the last chunk past the end of the file",
       [&](Bytes& b) {
         // The entries of co64 are 8 bytes each, so the last one begins at 16 + 8 * (n - 1).
         // Writing its upper half gives an offset far past the end of the file that is still
         // positive as a signed 64-bit number.
         uint32_t n = (uint32_t)b[co64 + 12] << 24 | b[co64 + 13] << 16 | b[co64 + 14] << 8 | b[co64 + 15];
         BE32(b, co64 + 16 + 8 * (n - 1), 0x7FFFFFFF);
       }},
      {"more sample sizes than the box holds", [&](Bytes& b) { BE32(b, stsz + 16, 0x40000000); }},
      {"a chunk run that starts at chunk 0", [&](Bytes& b) { BE32(b, stsc + 16, 0); }},
      {"more time entries than the box holds", [&](Bytes& b) { BE32(b, stts + 12, 0x20000000); }},
      {"one sample more in time than in size", [&](Bytes& b) {
         // The first stts entry has its sample count at 16 and the duration at 20. One more in the
         // count makes the table cover a sample that stsz has no size for.
         uint32_t c = (uint32_t)b[stts + 16] << 24 | b[stts + 17] << 16 | b[stts + 18] << 8 | b[stts + 19];
         BE32(b, stts + 16, c + 1);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the intact bytes, so just one table is wrong at a time.
    Bytes b = all;
    c.damage(b);
    std::string path = dir.File("bad" + std::to_string(n++) + ".mp4");
    WriteFile(path, b);
    Mp4Reader r;
    int open = r.OpenDirect(path);
    if (open != 0) {
      EXPECT_EQ(open, RESULT_OPEN_FAILED);
      continue;
    }
    if (r.IndexDirect() != 0) continue;
    std::vector<Got> got = r.ReadAll();
    for (int kind : {0, 1}) {
      std::vector<const Got*> a, g;
      for (const Got& x : expect)
        if ((x.type == ZR_FRAME_AUDIO) == (kind == 1)) a.push_back(&x);
      for (const Got& x : got)
        if ((x.type == ZR_FRAME_AUDIO) == (kind == 1)) g.push_back(&x);
      // The check comes before the loop because a is indexed up to the size of g; a surplus packet
      // would read past its end.
      ASSERT_LE(g.size(), a.size());
      for (size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i]->payload, a[i]->payload) << kind << " " << i;
    }
  }
}

// One size entry that no sample can have (beyond the file, beyond the 64 MiB
// a packet may hold) is damage to that one sample: it is passed over, and
// every other sample, those behind it in its chunk too, plays with its
// bytes and time.
TEST_F(Mp4ReaderTest, OneImpossibleSampleSizeCostsOneSample) {
  Mp4Spec s = VideoAndAudio(60, 120);
  const std::string good = Write(s, "good.mp4");
  const Bytes all = ReadAllBytes(good);
  Mp4Reader whole;
  ASSERT_EQ(whole.OpenDirect(good), 0);
  ASSERT_EQ(whole.IndexDirect(), 0);
  const std::vector<Got> expect = whole.ReadAll();
  const size_t stsz = FindBox(all, "stsz");  // the video track's comes first
  ASSERT_TRUE(stsz);
  for (uint32_t bad : {0xFFFFFF00u, 0x04000001u, (uint32_t)all.size() + 1}) {
    for (uint32_t sample : {0u, 5u, 24u, 59u}) {  // first, inside, last of a chunk, last
      SCOPED_TRACE(std::to_string(bad) + " at sample " + std::to_string(sample));
      Bytes b = all;
      for (int i = 0; i < 4; ++i) b[stsz + 20 + 4 * sample + i] = (uint8_t)(bad >> (24 - 8 * i));
      std::string path = dir.File("bad.mp4");
      WriteFile(path, b);
      Mp4Reader r;
      ASSERT_EQ(r.OpenDirect(path), 0);
      ASSERT_EQ(r.IndexDirect(), 0);
      std::vector<Got> got = r.ReadAll();
      std::vector<const Got*> want;
      int video = 0;
      for (const Got& x : expect) {
        if (x.type != ZR_FRAME_AUDIO && video++ == (int)sample) continue;
        want.push_back(&x);
      }
      // Per track (the merge may order the tracks otherwise around the gap).
      for (bool audio : {false, true}) {
        std::vector<const Got*> g, w;
        for (const Got& x : got)
          if ((x.type == ZR_FRAME_AUDIO) == audio) g.push_back(&x);
        for (const Got* x : want)
          if ((x->type == ZR_FRAME_AUDIO) == audio) w.push_back(x);
        ASSERT_EQ(g.size(), w.size()) << audio;
        for (size_t i = 0; i < g.size(); ++i) {
          EXPECT_EQ(g[i]->type, w[i]->type) << i;
          EXPECT_EQ(g[i]->ms, w[i]->ms) << i;
          EXPECT_EQ(g[i]->payload, w[i]->payload) << i;
        }
      }
    }
  }
}

// When a file was recorded: the ©day tag's time with its milliseconds (in
// both the QuickTime and the iTunes form), else mvhd's creation time to the
// second; in the description always, and with "&clock=recorded" as the
// time line of packets and seeks.
TEST_F(Mp4ReaderTest, RecordedTimeFromTheFile) {
#if defined(_WIN32)
  GTEST_SKIP() << "the files are made by the ffmpeg program, which the Windows tests lack";
#endif
  struct Case {
    const char* name;
    const char* options;
    int64_t ms;  // UTC ms since 1970
  } cases[] = {
      {"mp4_day", "-metadata creation_time=2026-12-31T14:33:15.250Z -metadata date=2026-12-31T14:33:15.250Z -f mp4",
       1798727595250},
      {"mov_day", "-metadata creation_time=2026-12-31T14:33:15.250Z -metadata date=2026-12-31T14:33:15.250Z -f mov",
       1798727595250},
      {"mvhd_only", "-metadata creation_time=2026-12-31T14:33:15.250Z -f mp4", 1798727595000},
      {"none", "-f mp4", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File(std::string(c.name) + ".mp4");
    ASSERT_EQ(system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
                      "-t 2 -c:v libx264 -g 10 -bf 0 " + std::string(c.options) + " " + path)
                         .c_str()),
              0);
    CZrFileDesc d(Mp4Url(path).c_str());
    Mp4Reader r;
    EXPECT_EQ(r.GetFileDesc(&d), 0);
    EXPECT_EQ(d.recordedAtMs, c.ms);

    Mp4Reader rec;
    ASSERT_EQ(rec.ParseUrl(Mp4Url(path, "&clock=recorded").c_str()), 0);
    ASSERT_EQ(rec.OpenFile(), 0);
    ASSERT_EQ(rec.IndexDirect(), 0);
    CZrTime origin = CZrMP4FileR::TimeBase();
    if (c.ms) origin.SetTime64(c.ms / 1000, (uint16_t)(c.ms % 1000));
    CPacket* p = rec.Read();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->FrameGetTime().GetMilliseconds(), origin.GetMilliseconds());
    p->Release();
    // A seek to 0.8 s after the recording began lands on the key picture there.
    CZrTime at = origin;
    at.Add(800);
    // The answer counts whole seconds from the start time, a whole second.
    EXPECT_EQ(rec.Seek(&at), (uint32_t)((c.ms % 1000 + 800) / 1000));
    p = rec.Read();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->FrameIsKey());
    EXPECT_EQ(CZrTime::GetTimeSpan(p->FrameGetTime(), origin), 800);
    p->Release();
  }
}

TEST_F(Mp4ReaderTest, SampleIdFromTimeOfTheLayer) {
  Mp4Spec s;
  s.videoTimeScale = 90000;
  // 3600 units of a 90000 scale are 40 ms. With a key frame every 25 samples the sync samples are
  // 1 and 26.
  s.videoSamples = Frames(50, 25, 3600);
  Mp4Reader r;
  std::string path = Write(s);
  MP4FileHandle h = MP4Read(path.c_str());
  ASSERT_TRUE(h);
  MP4TrackId t = MP4FindTrackId(h, 0);
  struct Case {
    uint64_t when;
    MP4SampleId plain, sync;
  } cases[] = {{3599, 1, 1}, {3600, 2, 26}, {176400, 50, 0}, {180000, 51, 0}, {180001, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(MP4GetSampleIdFromTime(h, t, c.when, false), c.plain) << c.when;
    EXPECT_EQ(MP4GetSampleIdFromTime(h, t, c.when, true), c.sync) << c.when;
  }
  MP4Close(h, 0);
}

}  // namespace
