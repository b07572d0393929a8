// Recordings of the AVI writer read back by the AVI reader: every chunk
// comes back as a packet, in order, with its bytes; a segment copied before
// the writer finished it plays from its chunk heads.
#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "zr_output_file.h"
#include "avi_file_w.h"
#include "avi_test_util.h"
#include "formats.h"
#include "packet_util.h"

using namespace zrtest;

namespace {

struct Written {
  bool video;
  bool key;
  Bytes payload;
};

struct RecordingCase {
  const char* name;
  uint8_t codec;
  bool audio;
  int frames, gop;
};

CPacket* VideoPacket(const Bytes& payload, bool key, uint8_t codec, const CZrTime& t) {
  PacketFields f;
  f.type = key ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO;
  f.codec = codec;
  f.time = t;
  return NewPacket(f, payload);
}

CPacket* AudioPacket(const Bytes& payload, const CZrTime& t) {
  PacketFields f;
  f.type = ZR_FRAME_AUDIO;
  f.codec = ZR_CODEC_PCM16;
  f.bits = 16;
  f.time = t;
  return NewPacket(f, payload);
}

// Records the case into path; what went into the file, in order. With
// copyAt > 0, the file as it is after that many packets is copied to copy.
std::vector<Written> Record(const RecordingCase& k, const std::string& path, size_t copyAt = 0,
                            const std::string& copy = "", uint16_t firstMs = 0) {
  std::vector<Written> out;
  CZrAviFileW w;
  EXPECT_EQ(w.Open(path.c_str(), 0, 0, 1), 0);
  CZrTime t(ZrPackTime(2024, 5, 1, 10, 0, 0), firstMs);
  const bool h265 = k.codec == ZR_CODEC_H265;
  for (int i = 0; i < k.frames; ++i) {
    Written v{true, i % k.gop == 0, {}};
    v.payload = v.key ? (h265 ? H265Key(80 + i % 9) : H264Key(80 + i % 9)) : (h265 ? H265Slice(30 + i % 7) : H264Slice(30 + i % 7));
    CPacket* p = VideoPacket(v.payload, v.key, k.codec, t);
    EXPECT_EQ(w.WriteFrame(p), 0) << i;
    p->Release();
    out.push_back(v);
    if (k.audio) {
      Written a{false, false, Filler(320, (uint8_t)i)};
      CPacket* q = AudioPacket(a.payload, t);
      EXPECT_EQ(w.WriteFrame(q), 0) << i;
      q->Release();
      out.push_back(a);
    }
    t.Add(40);
    if (copyAt && out.size() == copyAt) {
      // What a reader of this process would have the writer hand over.
      ZrOutputFlushPending(path.c_str());
      std::string cmd = "cp '" + path + "' '" + copy + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
    }
  }
  EXPECT_EQ(w.Close(), 0);
  return out;
}

class AviRoundTripTest : public ::testing::Test {
protected:
  void SetUp() override { UseUtc(); }
  TempDir dir;
};

TEST_F(AviRoundTripTest, EveryChunkComesBack) {
  const RecordingCase cases[] = {
      {"H.264 with audio", ZR_CODEC_H264, true, 100, 25},
      {"H.265 alone", ZR_CODEC_H265, false, 60, 20},
  };
  for (const RecordingCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::string path = dir.File(std::string("rt") + (k.audio ? "a" : "v") + ".avi");
    std::vector<Written> in = Record(k, path);
    AviReader r;
    ASSERT_EQ(r.OpenDirect(path), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    EXPECT_EQ(r.Index().size(), (size_t)(k.frames / k.gop));
    int64_t count = 0;
    r.GetFrameCount(&count);
    EXPECT_EQ(count, k.frames);
    std::vector<CPacket*> got = r.ReadAll();
    ASSERT_EQ(got.size(), in.size());
    int64_t video = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      SCOPED_TRACE(i);
      CPacket* p = got[i];
      EXPECT_EQ(Payload(p), in[i].payload);
      if (in[i].video) {
        EXPECT_EQ(p->FrameIsKey(), in[i].key);
        EXPECT_EQ(p->FrameGetCodec(), k.codec);
        EXPECT_EQ(p->FrameGetWidth(), 320);
        EXPECT_EQ(MsOnLine(p), 40 * video++);
      } else {
        EXPECT_TRUE(p->FrameIsAudio());
        EXPECT_EQ(p->FrameGetFreq(), 8000);
        // 320 bytes of 8 kHz 16-bit mono last 20 ms.
        EXPECT_EQ(MsOnLine(p), 20 * (video - 1));
      }
    }
    ReleaseAll(got);
    r.Close();

    CZrFileDescList list;
    CZrFileDesc* d = list.AddTail(new CZrFileDesc(AviUrl(path).c_str()));
    ZrDescribeFiles(&list);
    EXPECT_EQ(d->GetTimeE().GetTime(), AviT(0, 0, k.frames / 25));
    EXPECT_EQ(d->videoCodec, k.codec);
    EXPECT_EQ(d->audioCodec, k.audio ? ZR_CODEC_PCM16 : 0);
    EXPECT_EQ(d->frameRate, 25u);
    EXPECT_EQ(d->width, 320);
  }
}

// The writer states the first packet's time (UTC, to the millisecond) in
// the header; the description gives it, ffprobe shows it, and with
// "&clock=recorded" packets, seeks and descriptions lie on that time line,
// in every zone; without it, on the 2000-01-01 line as before.
TEST_F(AviRoundTripTest, RecordingTimeAndTheRecordedClock) {
  const char* zones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0"};
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    const std::string path = dir.File("dated.avi");
    Record({"H.264 with audio", ZR_CODEC_H264, true, 100, 25}, path, 0, "", 250);
    const CZrTime first(ZrPackTime(2024, 5, 1, 10, 0, 0), 250);  // local time of the first packet
    const int64_t firstUtcMs = first.GetMilliseconds();

    CZrFileDescList list;
    CZrFileDesc* plain = list.AddTail(new CZrFileDesc(AviUrl(path).c_str()));
    CZrFileDesc* dated = list.AddTail(new CZrFileDesc(AviUrl(path, "&clock=recorded").c_str()));
    ZrDescribeFiles(&list);
    EXPECT_EQ(plain->recordedAtMs, firstUtcMs);
    EXPECT_EQ(plain->GetTimeS().GetTime(), kAviOrigin);
    EXPECT_EQ(dated->recordedAtMs, firstUtcMs);
    EXPECT_EQ(dated->GetTimeS(), first);
    EXPECT_EQ(CZrTime::GetTimeSpan(dated->GetTimeE(), first), 4000);

    AviReader r;
    ASSERT_EQ(r.OpenDirect(path + "&clock=recorded"), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    std::vector<CPacket*> got = r.ReadAll(62);
    ASSERT_EQ(got.size(), 62u);
    EXPECT_EQ(got[0]->FrameGetTime(), first);
    EXPECT_EQ(CZrTime::GetTimeSpan(got[60]->FrameGetTime(), first), 30 * 40);
    EXPECT_EQ(CZrTime::GetTimeSpan(got[61]->FrameGetTime(), first), 30 * 20);  // audio
    ReleaseAll(got);
    // A time seek on that line: 10:00:02.000 rounds up to the key frame of
    // 10:00:02.250.
    CZrTime target(ZrPackTime(2024, 5, 1, 10, 0, 2), 0);
    r.Seek(&target);
    CPacket* p = nullptr;
    ASSERT_EQ(r.ReadNextFrame(&p), 0);
    EXPECT_TRUE(p->FrameIsKey());
    EXPECT_EQ(CZrTime::GetTimeSpan(p->FrameGetTime(), first), 2000);
    p->Release();
    r.Close();
  }
  UseUtc();
#if !defined(_WIN32)
  // Other players read the header: ffprobe shows the time it states.
  std::string tags = RunCommand("ffprobe -v error -show_entries format_tags -of default=nw=1 " +
                                dir.File("dated.avi") + " 2>&1");
  EXPECT_NE(tags.find("creation_time=2024-05-01"), std::string::npos) << tags;
  EXPECT_NE(tags.find("14:00:00"), std::string::npos) << tags;  // 10:00 of New York in UTC
  EXPECT_NE(tags.find("2024-05-01T14:00:00.250Z"), std::string::npos) << tags;
#endif
}

// A window of the reader's URL lies on the line the clock names: on the
// recorded line the stream ends behind from + len + 1 s; on the 2000-01-01
// line every packet lies before that window's end.
TEST_F(AviRoundTripTest, WindowOnTheRecordedLine) {
  const std::string path = dir.File("window.avi");
  Record({"H.264 alone", ZR_CODEC_H264, false, 100, 25}, path);
  struct Case {
    const char* clock;
    size_t frames;  // delivered before the end
  } cases[] = {{"&clock=recorded", 51}, {"", 100}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.clock);
    AviReader r;
    Collector c;
    c.Attach(&r);
    // 10:00:00 + 1 s + 1 s: frames up to 10:00:02.000 (51 of them).
    CZrUrl url(AviUrl(path, "&from=2024-05-01T10:00:00&len=1" + std::string(k.clock)).c_str());
    ASSERT_EQ(r.Open(&url), 0);
    ASSERT_TRUE(c.WaitEnd());
    r.Close();
    std::lock_guard<std::mutex> l(c.mu);
    EXPECT_EQ(c.endAfter[0], k.frames);
  }
}

// The segment as a power loss would leave it: the header area still zero
// but for the recording time, no index. It plays every chunk written so far
// and is described from them.
TEST_F(AviRoundTripTest, SegmentCopiedBeforeTheWriterFinished) {
  RecordingCase k{"H.264 with audio", ZR_CODEC_H264, true, 80, 25};
  std::string path = dir.File("live.avi"), copy = dir.File("copy.avi");
  std::vector<Written> in = Record(k, path, 120, copy);
  in.resize(120);
  AviReader r;
  ASSERT_EQ(r.OpenDirect(copy), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  std::vector<ZrIndexRecord> idx = r.Index();
  ASSERT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx[2].frame, 50);
  std::vector<CPacket*> got = r.ReadAll();
  ASSERT_EQ(got.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(Payload(got[i]), in[i].payload) << i;
  ReleaseAll(got);
  r.Close();

  CZrFileDescList list;
  CZrFileDesc* d = list.AddTail(new CZrFileDesc(AviUrl(copy).c_str()));
  ZrDescribeFiles(&list);
  EXPECT_EQ(d->GetTimeS().GetTime(), kAviOrigin);
  EXPECT_EQ(d->GetTimeE().GetTime(), AviT(0, 0, 2));  // 60 frames
  // The recording time is in the file from its first frame on.
  EXPECT_EQ(d->recordedAtMs, CZrTime(ZrPackTime(2024, 5, 1, 10, 0, 0), 0).GetMilliseconds());
}

}  // namespace
