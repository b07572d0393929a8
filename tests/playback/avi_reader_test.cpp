// The AVI reader on files of our writer's layout built byte by byte: index,
// clocks, key frames, codecs, the end of the movi data, damaged and
// unfinished files, a growing file, positioning and descriptions.
#include <algorithm>
#include <functional>

#include "avi_test_util.h"
#include "formats.h"

using namespace zrtest;

namespace {

class AviReaderTest : public ::testing::Test {
protected:
  void SetUp() override { UseUtc(); }
  std::string Write(const Bytes& b, const std::string& name = "a.avi") {
    std::string path = dir.File(name);
    WriteFile(path, b);
    return path;
  }
  TempDir dir;
};

TEST_F(AviReaderTest, IndexOfTheTenSecondFile) {
  AviFile f = BuildAvi(Stream(250, 25));
  AviReader r;
  ASSERT_EQ(r.OpenDirect(Write(f.bytes)), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  std::vector<ZrIndexRecord> idx = r.Index();
  ASSERT_EQ(idx.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(idx[i].offset, f.offsets[i * 25]);
    EXPECT_EQ(idx[i].frame, i * 25);
    EXPECT_EQ(idx[i].size, f.bytes[f.offsets[i * 25] + 4]);  // payloads are below 256 bytes
    EXPECT_EQ(idx[i].time, AviT(0, 0, i));
  }
  int64_t count = 0;
  r.GetFrameCount(&count);
  EXPECT_EQ(count, 250);
  EXPECT_EQ(r.StartTime(), AviT(0, 0, 0));
  EXPECT_EQ(r.EndTime(), AviT(0, 0, 9));
  EXPECT_EQ(r.ReadPos(), 2048);
  r.Close();

  CZrFileDescList list;
  CZrFileDesc* d = list.AddTail(new CZrFileDesc(AviUrl(dir.File("a.avi")).c_str()));
  ZrDescribeFiles(&list);
  EXPECT_EQ(d->GetTimeS().GetTime(), AviT(0, 0, 0));
  EXPECT_EQ(d->GetTimeE().GetTime(), AviT(0, 0, 10));
}

// A RIFF structure that cannot be walked: the header area is read as tags
// and the movi list and index are taken from their fixed places.
TEST_F(AviReaderTest, FixedPlacesWhenTheRiffWalkFails) {
  struct Case {
    const char* name;
    size_t at;
    const char* bytes;
  } cases[] = {{"RIFF tag damaged", 0, "RIFX"}, {"header list tag damaged", 12, "L\x01ST"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AviSpec s = Stream(250, 25, true);
    s.usPerFrame = 33333;
    s.sampleRate = 16000;
    AviFile f = BuildAvi(s);
    memcpy(&f.bytes[k.at], k.bytes, 4);
    AviReader r;
    ASSERT_EQ(r.OpenDirect(Write(f.bytes)), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    EXPECT_EQ(r.FrameRate(), 30u);
    std::vector<ZrIndexRecord> idx = r.Index();
    ASSERT_EQ(idx.size(), 10u);
    EXPECT_EQ(idx[9].offset, f.offsets[9 * 25 * 2]);
    std::vector<CPacket*> got = r.ReadAll();
    ASSERT_EQ(got.size(), s.chunks.size());
    EXPECT_EQ(got[1]->FrameGetFreq(), 16000);
    EXPECT_EQ(MsOnLine(got[3]), 10);  // 320 bytes at 32,000 bytes per second
    ReleaseAll(got);
    r.Close();
  }
}

// Every chunk comes back once, in order, with its bytes, and nothing of the
// index behind the movi data is taken for a chunk.
TEST_F(AviReaderTest, DeliversEveryChunkAndStopsAtTheIndex) {
  AviSpec s = Stream(60, 25, true);
  AviFile f = BuildAvi(s);
  std::string path = Write(f.bytes);

  AviReader direct;
  ASSERT_EQ(direct.OpenDirect(path), 0);
  ASSERT_EQ(direct.IndexDirect(), 0);
  std::vector<CPacket*> got = direct.ReadAll();
  ASSERT_EQ(got.size(), s.chunks.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Payload(got[i]), s.chunks[i].payload);
    EXPECT_EQ(got[i]->FrameIsAudio(), !s.chunks[i].video);
    EXPECT_EQ(got[i]->FrameIsKey(), s.chunks[i].key && s.chunks[i].video);
  }
  ReleaseAll(got);
  direct.Close();

  // The same through the playback thread: the end comes after the last
  // chunk, and again on later turns without a packet in between.
  AviReader r;
  Collector c;
  c.Attach(&r);
  CZrUrl url(AviUrl(path).c_str());
  ASSERT_EQ(r.Open(&url), 0);
  ASSERT_TRUE(c.WaitFor([&] { return c.ends >= 3; }));
  r.Close();
  ASSERT_EQ(c.frames.size(), s.chunks.size());
  EXPECT_EQ(c.endAfter[2], s.chunks.size());
}

struct ClockCase {
  const char* name;
  uint32_t usPerFrame;   // of the main header; the stream header says 1000 / (1e9 / us)
  uint32_t rate;         // the whole-number rate the reader takes
  float fps;             // what the packets say
  int64_t ms[6];         // each frame's time, exact and rounded, never stepped
};

// Frame n lies at n x scale / rate of the stream header, rounded to the
// millisecond for each frame: 30 fps gives 33, 67, 100, not steps of 33.
TEST_F(AviReaderTest, VideoClockIsExactPerFrame) {
  const ClockCase cases[] = {
      {"25 fps", 40000, 25, 25.0f, {0, 40, 80, 120, 160, 200}},
      {"30 fps", 33333, 30, 30.0f, {0, 33, 67, 100, 133, 167}},
      // The packet head holds a rate to a quarter frame.
      {"29.97 fps", 33367, 29, 30.0f, {0, 33, 67, 100, 133, 167}},
      {"no rate in the header", 0, 25, 25.0f, {0, 40, 80, 120, 160, 200}},
      // A time-lapse: two seconds a frame.
      {"more than a second per frame", 2000000, 25, 0.5f, {0, 2000, 4000, 6000, 8000, 10000}},
      {"negative as a signed value", 0xFFFFFFF0u, 25, 25.0f, {0, 40, 80, 120, 160, 200}},
  };
  for (const ClockCase& k : cases) {
    SCOPED_TRACE(k.name);
    AviSpec s = Stream(6, 3);
    s.usPerFrame = k.usPerFrame;
    AviReader r;
    ASSERT_EQ(r.OpenDirect(Write(BuildAvi(s).bytes)), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    EXPECT_EQ(r.FrameRate(), k.rate);
    std::vector<CPacket*> got = r.ReadAll();
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(MsOnLine(got[i]), k.ms[i]) << i;
      EXPECT_NEAR(got[i]->FrameGetFPS(), k.fps, 0.01f);
      EXPECT_EQ(got[i]->FrameGetWidth(), 320);
      EXPECT_EQ(got[i]->FrameGetHeight(), 240);
    }
    // Index records carry the times of their frames, milliseconds included.
    std::vector<ZrIndexRecord> idx = r.Index();
    ASSERT_EQ(idx.size(), 2u);
    EXPECT_EQ(CZrTime::GetTimeSpan(idx[1].Time(), CZrTime(kAviOrigin, 0)), k.ms[3]);
    ReleaseAll(got);
    r.Close();
  }
}

struct AudioCase {
  const char* name;
  uint32_t rate;
  uint16_t channels;
  uint32_t chunkBytes;
  uint16_t freq;      // what the packets say
  int64_t stepMs[3];  // clock after each of three chunks
  uint16_t formatTag = 1;
  uint16_t bits = 16;
  uint8_t codec = ZR_CODEC_PCM16;
};

TEST_F(AviReaderTest, AudioClockFollowsTheHeaderFormat) {
  const AudioCase cases[] = {
      {"our 8 kHz mono", 8000, 1, 320, 8000, {20, 40, 60}},
      {"44.1 kHz stereo", 44100, 2, 1764, 44100, {10, 20, 30}},
      // 96 kHz is beyond what a packet head says, not beyond the clock.
      {"96 kHz mono", 96000, 1, 1920, 8000, {10, 20, 30}},
      // 7.5 ms per chunk: each chunk's time from the bytes before it.
      {"halves rounded, never added up", 8000, 1, 120, 8000, {8, 15, 23}},
      // Other writers' formats: a G.711 sample is a byte, an AAC chunk a
      // frame of 1024 samples.
      {"G.711 A-law", 8000, 1, 160, 8000, {20, 40, 60}, 6, 8, ZR_CODEC_G711A},
      {"G.711 mu-law", 8000, 1, 400, 8000, {50, 100, 150}, 7, 8, ZR_CODEC_G711U},
      {"AAC 16 kHz", 16000, 1, 300, 16000, {64, 128, 192}, 0xFF, 16, ZR_CODEC_AAC},
  };
  for (const AudioCase& k : cases) {
    SCOPED_TRACE(k.name);
    AviSpec s;
    s.audio = true;
    s.sampleRate = k.rate;
    s.channels = k.channels;
    s.formatTag = k.formatTag;
    s.bits = k.bits;
    AviChunk v;
    v.key = true;
    v.payload = H264Key();
    s.chunks.push_back(v);
    for (int i = 0; i < 4; ++i) {
      AviChunk a;
      a.video = false;
      a.payload = Filler(k.chunkBytes, (uint8_t)i);
      s.chunks.push_back(a);
    }
    AviReader r;
    ASSERT_EQ(r.OpenDirect(Write(BuildAvi(s).bytes)), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    std::vector<CPacket*> got = r.ReadAll();
    ASSERT_EQ(got.size(), 5u);
    for (int i = 1; i < 5; ++i) {
      CPacket* p = got[i];
      ASSERT_TRUE(p->FrameIsAudio());
      EXPECT_EQ(p->FrameGetFreq(), k.freq);
      EXPECT_EQ(p->FrameGetChnNum(), k.channels);
      EXPECT_EQ(p->FrameGetCodec(), k.codec);
      EXPECT_EQ(MsOnLine(p), i == 1 ? 0 : k.stepMs[i - 2]) << i;
    }
    ReleaseAll(got);
    r.Close();
  }
}

Bytes At(size_t pos, Bytes code, size_t n = 160) {
  Bytes b = Filler(n, 0x66);
  std::copy(code.begin(), code.end(), b.begin() + pos);
  return b;
}

// prefix, then filler bytes that hold no start code, then tail.
Bytes Behind(Bytes prefix, size_t filler, const Bytes& tail) {
  prefix.insert(prefix.end(), filler, 0x5A);
  prefix.insert(prefix.end(), tail.begin(), tail.end());
  return prefix;
}

struct KeyCase {
  const char* name;
  const char* handler;
  Bytes payload;
  int type;
  uint8_t codec;
};

// Key frames are found by their parameter sets within the first 100 bytes,
// or behind the SEI and delimiter units that open the payload;
// the files here carry no key flags in their index.
TEST_F(AviReaderTest, KeyFramesByParameterSets) {
  const KeyCase cases[] = {
      {"H.264 SPS", "H264", {0, 0, 0, 1, 0x67, 0x42, 0x11, 0x22}, 1, ZR_CODEC_H264},
      {"H.264 SPS, other nal_ref_idc", "H264", {0, 0, 1, 0x27, 0x42, 0x11}, 1, ZR_CODEC_H264},
      {"H.264 slice", "H264", {0, 0, 0, 1, 0x41, 0x9A, 0x11}, 0, ZR_CODEC_H264},
      {"H.265 VPS", "H265", {0, 0, 0, 1, 0x40, 0x01, 0x0C}, 1, ZR_CODEC_H265},
      {"H.265 slice", "H265", {0, 0, 0, 1, 0x02, 0x01, 0xD0}, 0, ZR_CODEC_H265},
      {"H.265 VPS read as H.264", "H264", {0, 0, 0, 1, 0x40, 0x01, 0x0C}, 0, ZR_CODEC_H264},
      {"SPS start code at 96", "H264", At(96, {0, 0, 1, 0x67}), 1, ZR_CODEC_H264},
      {"SPS start code at 100", "H264", At(100, {0, 0, 1, 0x67}), 0, ZR_CODEC_H264},
      {"start code ends the payload", "H264", {0x11, 0x22, 0, 0, 1}, 0, ZR_CODEC_H264},
      // Encoders write SEI and delimiters before the parameter sets, often
      // beyond the first 100 bytes (x264's settings).
      {"H.264 SPS behind a long SEI", "H264", Behind({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x06}, 700, {0, 0, 1, 0x67, 0x42}), 1, ZR_CODEC_H264},
      {"H.264 slice behind a long SEI", "H264", Behind({0, 0, 0, 1, 0x06}, 700, {0, 0, 1, 0x41, 0x9A}), 0, ZR_CODEC_H264},
      {"H.265 VPS behind a long SEI", "H265", Behind({0, 0, 0, 1, 0x4E, 0x01}, 300, {0, 0, 1, 0x40, 0x01}), 1, ZR_CODEC_H265},
      {"Motion JPEG", "MJPG", Jpeg(), ZR_FRAME_JPEG, ZR_CODEC_JPEG},
  };
  for (const KeyCase& k : cases) {
    SCOPED_TRACE(k.name);
    AviSpec s;
    s.handler = k.handler;
    AviChunk c;
    c.payload = k.payload;
    s.chunks.push_back(c);
    AviReader r;
    ASSERT_EQ(r.OpenDirect(Write(BuildAvi(s).bytes)), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    std::vector<CPacket*> got = r.ReadAll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->FrameGetType(), k.type);
    EXPECT_EQ(got[0]->FrameGetCodec(), k.codec);
    EXPECT_EQ(Payload(got[0]), k.payload);
    ReleaseAll(got);
    r.Close();
  }
}

// Another writer's key frames may carry their parameter sets out of band:
// the index's key-frame flag tells them, whatever other flags it sets; and
// some writers tag compressed video "db".
TEST_F(AviReaderTest, KeyFramesByIndexFlags) {
  struct Case {
    const char* name;
    uint32_t flags;
    const char* tag;
  } cases[] = {{"key flag alone", 0, "00dc"}, {"two-character-code flag on every entry", 0x02, "00dc"},
               {"video tagged db", 0x02, "00db"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AviSpec s;
    s.entryFlags = k.flags;
    s.videoTag = k.tag;
    for (int i = 0; i < 6; ++i) {
      AviChunk c;
      c.key = i % 3 == 0;
      c.payload = c.key ? Bytes{0, 0, 0, 1, 0x65, 0x88, 0x11} : H264Slice();
      s.chunks.push_back(c);
    }
    AviReader r;
    ASSERT_EQ(r.OpenDirect(Write(BuildAvi(s).bytes)), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    EXPECT_EQ(r.Index().size(), 2u);
    std::vector<CPacket*> got = r.ReadAll();
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(got[i]->FrameIsVideo()) << i;
      EXPECT_EQ(got[i]->FrameGetType(), i % 3 == 0 ? 1 : 0) << i;
    }
    ReleaseAll(got);
    r.Close();
  }
}

TEST_F(AviReaderTest, MotionJpegIndexesEveryFrame) {
  AviSpec s = Stream(30, 25, false, "MJPG");
  AviReader r;
  ASSERT_EQ(r.OpenDirect(Write(BuildAvi(s).bytes)), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  std::vector<ZrIndexRecord> idx = r.Index();
  ASSERT_EQ(idx.size(), 30u);
  EXPECT_EQ(idx[24].time, AviT(0, 0, 0));
  EXPECT_EQ(idx[25].time, AviT(0, 0, 1));
  std::vector<CPacket*> got = r.ReadAll();
  ASSERT_EQ(got.size(), 30u);
  for (CPacket* p : got) {
    EXPECT_EQ(p->FrameGetType(), ZR_FRAME_JPEG);
    EXPECT_EQ(p->FrameGetCodec(), ZR_CODEC_JPEG);
  }
  ReleaseAll(got);
  r.Close();
}

TEST_F(AviReaderTest, StrayBytesBetweenChunks) {
  AviSpec s = Stream(6, 3, true);
  s.chunks[0].stray = true;   // behind a key frame
  s.chunks[3].stray = true;   // behind an audio chunk
  AviFile f = BuildAvi(s);
  AviReader r;
  ASSERT_EQ(r.OpenDirect(Write(f.bytes)), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  std::vector<CPacket*> got = r.ReadAll();
  ASSERT_EQ(got.size(), s.chunks.size());
  int64_t video = 0, audio = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Payload(got[i]), s.chunks[i].payload);
    if (s.chunks[i].video) {
      EXPECT_EQ(MsOnLine(got[i]), 40 * video++);
      EXPECT_EQ(got[i]->FrameIsKey(), s.chunks[i].key);
    } else {
      EXPECT_TRUE(got[i]->FrameIsAudio());
      EXPECT_EQ(MsOnLine(got[i]), 20 * audio++);
    }
  }
  ReleaseAll(got);
  r.Close();
}

// A chunk of another kind in the movi data (a field index of another
// writer) is passed over whole, even when the tags it holds look like
// chunks; one that the file does not hold whole ends what is read.
TEST_F(AviReaderTest, ForeignChunksInTheMoviData) {
  struct Case {
    const char* name;
    bool zeroHeader;
    bool cut;  // the file ends inside the foreign chunk
  } cases[] = {{"whole", false, false}, {"cut inside it", false, true}, {"header zero", true, false},
               {"header zero, cut inside it", true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AviSpec s = Stream(3, 3);
    AviChunk ix;
    ix.tag = "ix00";
    ix.payload = Filler(64, 9);
    const Bytes fake = {'0', '0', 'd', 'c', 16, 0, 0, 0};  // what a chunk head looks like
    std::copy(fake.begin(), fake.end(), ix.payload.begin() + 12);
    s.chunks.insert(s.chunks.begin() + 2, ix);
    AviFile f = k.zeroHeader ? BuildUnfinished(s) : BuildAvi(s);
    // Cut where the look-alike head and its 16 bytes are in the file.
    if (k.cut) f.bytes.resize((size_t)f.offsets[2] + 50);
    AviReader r;
    ASSERT_EQ(r.OpenDirect(Write(f.bytes)), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    std::vector<CPacket*> got = r.ReadAll();
    ASSERT_EQ(got.size(), k.cut ? 2u : 3u);
    EXPECT_EQ(Payload(got[0]), s.chunks[0].payload);
    EXPECT_EQ(Payload(got[1]), s.chunks[1].payload);
    if (!k.cut) {
      EXPECT_EQ(Payload(got[2]), s.chunks[3].payload);
    }
    ReleaseAll(got);
    r.Close();
  }
}

// Every seek gives the packets the times linear play gives them, audio
// included: the audio after a key frame continues from the samples before
// it (20 ms per chunk here, against 33.4 ms of video).
TEST_F(AviReaderTest, SeeksGiveTheTimesOfLinearPlay) {
  AviSpec s = Stream(250, 25, true);
  s.usPerFrame = 33367;  // 29.97 fps: times that no whole step gives
  AviReader r;
  ASSERT_EQ(r.OpenDirect(Write(BuildAvi(s).bytes)), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  std::vector<CPacket*> linear = r.ReadAll();
  ASSERT_EQ(linear.size(), 500u);
  struct Case {
    const char* name;
    std::function<void()> seek;
    size_t chunk;  // of the linear play, read next
  } cases[] = {
      {"time on a key frame", [&] { CZrTime t(AviT(0, 0, 5), 5); r.Seek(&t); }, 150 * 2},
      {"time between key frames", [&] { CZrTime t(AviT(0, 0, 4), 500); r.Seek(&t); }, 150 * 2},
      {"time after the end", [&] { CZrTime t(AviT(0, 1, 0), 0); r.Seek(&t); }, 225 * 2},
      {"frame", [&] { r.SeekFrame(60); }, 50 * 2},
      {"ratio", [&] { r.SeekRatio(0.5f); }, 125 * 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Packets read first, so that the clocks have moved on.
    std::vector<CPacket*> early = r.ReadAll(7);
    ReleaseAll(early);
    k.seek();
    std::vector<CPacket*> got = r.ReadAll(6);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_TRUE(got[0]->FrameIsKey());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      CPacket* want = linear[k.chunk + i];
      EXPECT_EQ(Payload(got[i]), Payload(want));
      EXPECT_EQ(got[i]->FrameGetTime(), want->FrameGetTime());
    }
    ReleaseAll(got);
  }
  // The 29.97 fps key frame of 5.005 s, and the audio behind it at 3 s.
  EXPECT_EQ(MsOnLine(linear[300]), 5005);
  EXPECT_EQ(MsOnLine(linear[301]), 3000);
  ReleaseAll(linear);
  r.Close();
}

TEST_F(AviReaderTest, PositioningOverTheIndex) {
  AviFile f = BuildAvi(Stream(250, 25));
  AviReader r;
  ASSERT_EQ(r.OpenDirect(Write(f.bytes)), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  struct Case {
    int64_t frame;
    int result;
    int64_t key;
  } cases[] = {
      {0, 0, 0}, {24, 0, 0}, {30, 0, 25}, {224, 0, 200},
      // Frames behind the last key frame, the count itself among them.
      {225, 0, 225}, {249, 0, 225}, {250, 0, 225},
      {251, -1, -1}, {-1, -1, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.frame);
    int64_t key = -1;
    int res = r.SeekFrameIndex(k.frame, &key);
    EXPECT_EQ(res, k.result);
    if (res == 0) {
      EXPECT_EQ(key, k.key);
      EXPECT_EQ(r.ReadPos(), f.offsets[k.key]);
    }
  }
  EXPECT_EQ(r.SeekRatio(0.5f), 0);
  EXPECT_EQ(r.ReadPos(), f.offsets[125]);
  EXPECT_EQ(r.SeekRatio(1.0f), 0);
  EXPECT_EQ(r.ReadPos(), f.offsets[225]);
  EXPECT_EQ(r.SeekRatio(1.5f), -1);
  EXPECT_EQ(r.SeekFrame(60), 0);
  EXPECT_EQ(r.ReadPos(), f.offsets[50]);
  // No frame-end walk for AVI: the position moves, the answer is -10.
  EXPECT_EQ(r.LocateFrame(80), RESULT_NOT_SUPPORTED);
  EXPECT_EQ(r.ReadPos(), f.offsets[75]);
  r.Close();
}

// Seeks by time round up to the next key frame; at or after the last one
// (the reader's end time) they move to it, so that the last second can be
// sought and backward play can begin at the end.
TEST_F(AviReaderTest, SeekByTime) {
  struct Case {
    const char* name;
    const char* handler;
    ZRTIME target;
    uint16_t ms;
    uint32_t result;
    int chunk;  // video chunk read next
  } cases[] = {
      {"on a key frame", "H264", AviT(0, 0, 5), 0, 5, 125},
      {"between key frames", "H264", AviT(0, 0, 4), 500, 4, 125},
      {"the last key frame", "H264", AviT(0, 0, 9), 0, 9, 225},
      {"after the end", "H264", AviT(0, 1, 0), 0, 9, 225},
      {"Motion JPEG, last second", "MJPG", AviT(0, 0, 9), 0, 9, 225},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AviSpec s = Stream(250, 25, false, k.handler);
    AviFile f = BuildAvi(s);
    AviReader r;
    ASSERT_EQ(r.OpenDirect(Write(f.bytes)), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    CZrTime target(k.target, k.ms);
    EXPECT_EQ(r.Seek(&target), k.result);
    EXPECT_EQ(r.ReadPos(), f.offsets[k.chunk]);
    CPacket* p = nullptr;
    ASSERT_EQ(r.ReadNextFrame(&p), 0);
    EXPECT_EQ(Payload(p), s.chunks[k.chunk].payload);
    EXPECT_EQ(MsOnLine(p), 40 * k.chunk);
    p->Release();
    r.Close();
  }
}

TEST_F(AviReaderTest, BackwardPlayDownToTheFirstKeyFrame) {
  AviSpec s = Stream(250, 25, true);
  AviFile f = BuildAvi(s);
  AviReader r;
  Collector c;
  c.Attach(&r);
  r.Pause();
  CZrUrl url(AviUrl(Write(f.bytes)).c_str());
  ASSERT_EQ(r.Open(&url), 0);
  ASSERT_EQ(r.SetDirection(-1), 0);
  CZrTime target(AviT(0, 0, 7), 0);
  r.Seek(&target);  // pending until the index exists
  r.Resume();
  ASSERT_TRUE(c.WaitEnd());
  r.Close();
  std::lock_guard<std::mutex> l(c.mu);
  ASSERT_EQ(c.frames.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    Bytes want = s.chunks[(7 - i) * 25 * 2].payload;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), c.frames[i].begin() + 20));
    EXPECT_EQ(c.times[i], AviT(0, 0, 7 - i));
  }
}

TEST_F(AviReaderTest, ReopenedOnAnotherFileStartsClean) {
  std::string mj = Write(BuildAvi(Stream(30, 25, false, "MJPG")).bytes, "m.avi");
  std::string h264 = Write(BuildAvi(Stream(6, 3)).bytes, "h.avi");
  AviReader r;
  ASSERT_EQ(r.OpenDirect(mj), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  std::vector<CPacket*> got = r.ReadAll();
  ReleaseAll(got);
  r.Close();
  ASSERT_EQ(r.OpenDirect(h264), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  got = r.ReadAll();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0]->FrameGetCodec(), ZR_CODEC_H264);
  EXPECT_EQ(got[0]->FrameGetType(), 1);
  EXPECT_EQ(got[1]->FrameGetType(), 0);
  EXPECT_EQ(MsOnLine(got[0]), 0);
  EXPECT_EQ(r.Index().size(), 2u);
  ReleaseAll(got);
  r.Close();
}

// The index size field: capped to the file, and no index when negative.
TEST_F(AviReaderTest, IndexSizeFromTheFileIsBounded) {
  struct Case {
    const char* name;
    uint32_t size;
  } cases[] = {{"beyond the file", 0x7FFFFFF0u}, {"negative", 0x80000010u}, {"all ones", 0xFFFFFFFFu}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AviFile f = BuildAvi(Stream(50, 25));
    PutLE(f.bytes, (size_t)f.dataEnd + 4, k.size, 4);
    AviReader r;
    ASSERT_EQ(r.OpenDirect(Write(f.bytes)), 0);
    // The chunk heads give the same index when idx1 cannot be taken.
    ASSERT_EQ(r.IndexDirect(), 0);
    std::vector<ZrIndexRecord> idx = r.Index();
    ASSERT_EQ(idx.size(), 2u);
    EXPECT_EQ(idx[1].offset, f.offsets[25]);
    int64_t count = 0;
    r.GetFrameCount(&count);
    EXPECT_EQ(count, 50);
    std::vector<CPacket*> got = r.ReadAll();
    EXPECT_EQ(got.size(), 50u);
    ReleaseAll(got);
    r.Close();
  }
}

struct UnfinishedCase {
  const char* name;
  bool zeroHeader;  // else a finished file cut short
  size_t keep;      // bytes kept of the chunk that is cut (0: none cut)
  bool keepIndex;   // the header zero, but the index written behind the data
};

// Files whose writer never finished: the header still zero, or the file
// cut at an odd byte. Whole chunks play and index from their heads; the
// cut one is not delivered.
TEST_F(AviReaderTest, UnfinishedFilesPlayFromTheirChunks) {
  const UnfinishedCase cases[] = {
      {"zero header", true, 0, false},
      {"zero header, last chunk cut", true, 13, false},
      {"finished file cut at an odd byte", false, 21, false},
      {"finished file cut in a chunk head", false, 5, false},
      // The index entries begin with chunk tags; they are not chunks.
      {"zero header, index behind a padding byte", true, 0, true},
  };
  for (const UnfinishedCase& k : cases) {
    SCOPED_TRACE(k.name);
    AviSpec s = Stream(60, 25, true);
    AviFile f = k.zeroHeader ? BuildUnfinished(s) : BuildAvi(s);
    if (k.keepIndex) {
      // An odd data length, so that one padding byte precedes "idx1".
      if ((f.dataEnd - f.offsets.back()) % 2 == 0) s.chunks.back().payload.push_back(0x81);
      f = BuildAvi(s);
      ASSERT_EQ(f.bytes[(size_t)f.dataEnd - 1], 0);
      ASSERT_EQ(f.offsets.back() + 8 + (int64_t)s.chunks.back().payload.size() + 1, f.dataEnd);
      std::fill(f.bytes.begin(), f.bytes.begin() + 2048, 0);
    }
    size_t whole = s.chunks.size();
    if (k.keep) {
      whole = s.chunks.size() - 2;  // cut into the last video chunk
      f.bytes.resize((size_t)f.offsets[whole] + k.keep);
    }
    std::string path = Write(f.bytes);
    AviReader r;
    ASSERT_EQ(r.OpenDirect(path), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    std::vector<ZrIndexRecord> idx = r.Index();
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(idx[2].offset, f.offsets[100]);
    EXPECT_EQ(idx[2].frame, 50);
    EXPECT_EQ(idx[2].time, AviT(0, 0, 2));
    std::vector<CPacket*> got = r.ReadAll();
    ASSERT_EQ(got.size(), whole);
    for (size_t i = 0; i < whole; ++i) EXPECT_EQ(Payload(got[i]), s.chunks[i].payload) << i;
    ReleaseAll(got);
    r.Close();

    CZrFileDescList list;
    CZrFileDesc* d = list.AddTail(new CZrFileDesc(AviUrl(path).c_str()));
    ZrDescribeFiles(&list);
    EXPECT_EQ(d->GetTimeS().GetTime(), AviT(0, 0, 0));
    // 60 video frames, or 59 whole ones, at 25 per second.
    EXPECT_EQ(d->GetTimeE().GetTime(), AviT(0, 0, 2));
    EXPECT_EQ(d->videoCodec, ZR_CODEC_H264);
  }
}

// A recording still being written, fed a few bytes at a time: a chunk is
// delivered once it is whole, with its bytes, and the index that the writer
// finally appends is not taken for chunks.
TEST_F(AviReaderTest, GrowingFile) {
  AviSpec s = Stream(40, 10, true);
  AviFile full = BuildAvi(s);
  AviFile start = BuildUnfinished(s);
  const size_t first = (size_t)full.offsets[20];
  Bytes head(start.bytes.begin(), start.bytes.begin() + first);
  std::string path = Write(head);

  AviReader r;
  ASSERT_EQ(r.OpenDirect(path), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  EXPECT_EQ(r.Index().size(), 1u);
  std::vector<CPacket*> got = r.ReadAll();
  ASSERT_EQ(got.size(), 20u);
  ReleaseAll(got);

  size_t i = 20;
  for (size_t pos = first; pos < (size_t)full.dataEnd;) {
    size_t n = std::min<size_t>(7, (size_t)full.dataEnd - pos);
    AppendFile(path, Bytes(full.bytes.begin() + pos, full.bytes.begin() + pos + n));
    pos += n;
    CPacket* p = nullptr;
    while (r.ReadNextFrame(&p) == 0) {
      ASSERT_LT(i, s.chunks.size());
      const int64_t end = full.offsets[i] + 8 + (int64_t)s.chunks[i].payload.size();
      EXPECT_LE(end, (int64_t)pos) << "delivered before it was whole: " << i;
      EXPECT_EQ(Payload(p), s.chunks[i].payload) << i;
      p->Release();
      ++i;
    }
  }
  EXPECT_EQ(i, s.chunks.size());
  // The writer finishes: header, index and trailer.
  AppendFile(path, Bytes(full.bytes.begin() + full.dataEnd, full.bytes.end()));
  got = r.ReadAll();
  EXPECT_EQ(got.size(), 0u);
  ReleaseAll(got);
  r.Close();
}

// The playback thread on a growing file waits at the end of the data and
// goes on when it grows.
TEST_F(AviReaderTest, PlaybackThreadFollowsGrowth) {
  AviSpec s = Stream(30, 10);
  AviFile full = BuildAvi(s);
  AviFile start = BuildUnfinished(s);
  std::string path = Write(Bytes(start.bytes.begin(), start.bytes.begin() + full.offsets[10]));
  AviReader r;
  Collector c;
  c.Attach(&r);
  CZrUrl url(AviUrl(path).c_str());
  ASSERT_EQ(r.Open(&url), 0);
  ASSERT_TRUE(c.WaitFor([&] { return c.frames.size() == 10 && c.ends > 0; }));
  AppendFile(path, Bytes(full.bytes.begin() + full.offsets[10], full.bytes.begin() + full.dataEnd));
  ASSERT_TRUE(c.WaitFor([&] { return c.frames.size() == 30; }));
  r.Close();
  std::lock_guard<std::mutex> l(c.mu);
  for (size_t i = 0; i < 30; ++i) {
    Bytes want = s.chunks[i].payload;
    ASSERT_EQ(c.frames[i].size(), want.size() + 20) << i;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), c.frames[i].begin() + 20)) << i;
  }
}

struct DescCase {
  const char* name;
  AviSpec spec;
  bool unfinished;
  uint8_t video, audio;
  uint16_t width, height;
  uint32_t rate;
  ZRTIME end;
};

// Packet times without a local-time conversion per packet, as the base
// library counts them (the Linux suite avi_clock_test also counts the C
// runtime's own calls): two minutes of 25 fps with audio, 6,000 packets.
TEST_F(AviReaderTest, AtMostAConversionPerSecondOfEachClock) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  AviReader r;
  ASSERT_EQ(r.OpenDirect(Write(BuildAvi(Stream(3000, 25, true)).bytes)), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  const uint64_t before = ZrLocalTimeConversions();
  size_t packets = 0;
  for (CPacket* p = nullptr; r.ReadNextFrame(&p) == 0; p->Release()) ++packets;
  EXPECT_EQ(packets, 6000u);
  EXPECT_LE(ZrLocalTimeConversions() - before, 2u * 121 + 10);
  r.Close();
}

// The description takes the frame count from the stream header where idx1
// agrees with it, and counts the index where it does not.
TEST_F(AviReaderTest, DescriptionCountsWhereTheHeaderIsWrong) {
  struct Case {
    const char* name;
    int frames;
    uint32_t length;  // written over the video stream header's length
  } cases[] = {
      {"header right", 600, 600},  {"header too long", 600, 700}, {"header too short", 600, 500},
      {"header empty", 600, 0},    {"small file, header wrong", 60, 61},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AviFile f = BuildAvi(Stream(k.frames, 25, true));
    PutLE(f.bytes, 140, k.length, 4);
    const std::string path = Write(f.bytes, "d.avi");
    CZrFileDescList list;
    CZrFileDesc* d = list.AddTail(new CZrFileDesc(AviUrl(path).c_str()));
    ASSERT_EQ(ZrDescribeFiles(&list), 0);
    EXPECT_EQ(CZrTime::GetTimeSpan(d->GetTimeE(), d->GetTimeS()), k.frames * 40);
  }
}

TEST_F(AviReaderTest, FileDescriptions) {
  AviSpec thirty = Stream(90, 30, true);
  thirty.usPerFrame = 33333;
  AviSpec alaw = Stream(50, 25, true);
  alaw.formatTag = 6;
  alaw.bits = 8;
  AviSpec big = Stream(25, 25, false, "H265");
  big.width = 1920;
  big.height = 1080;
  const DescCase cases[] = {
      {"H.264 with audio", Stream(250, 25, true), false, ZR_CODEC_H264, ZR_CODEC_PCM16, 320, 240, 25,
       AviT(0, 0, 10)},
      {"30 fps", thirty, false, ZR_CODEC_H264, ZR_CODEC_PCM16, 320, 240, 30, AviT(0, 0, 3)},
      {"G.711 audio", alaw, false, ZR_CODEC_H264, ZR_CODEC_G711A, 320, 240, 25, AviT(0, 0, 2)},
      {"H.265 1080p", big, false, ZR_CODEC_H265, 0, 1920, 1080, 25, AviT(0, 0, 1)},
      {"Motion JPEG", Stream(75, 25, false, "MJPG"), false, ZR_CODEC_JPEG, 0, 320, 240, 25, AviT(0, 0, 3)},
      {"unfinished H.265", Stream(100, 25, true, "H265"), true, ZR_CODEC_H265, 0, 0, 0, 25, AviT(0, 0, 4)},
  };
  CZrFileDescList list;
  std::vector<CZrFileDesc*> descs;
  int n = 0;
  for (const DescCase& k : cases) {
    AviFile f = k.unfinished ? BuildUnfinished(k.spec) : BuildAvi(k.spec);
    std::string path = Write(f.bytes, "d" + std::to_string(n++) + ".avi");
    descs.push_back(list.AddTail(new CZrFileDesc(AviUrl(path).c_str())));
  }
  // A missing file in between leaves its description as it was, and so
  // does a file that holds neither an AVI header nor a chunk.
  CZrFileDesc* missing = list.AddTail(new CZrFileDesc(AviUrl(dir.File("none.avi")).c_str()));
  CZrFileDesc* other = list.AddTail(new CZrFileDesc(AviUrl(Write(Filler(5000), "other.avi")).c_str()));
  EXPECT_EQ(ZrDescribeFiles(&list), 0);
  EXPECT_TRUE(missing->GetTimeS().IsEmpty());
  EXPECT_TRUE(other->GetTimeS().IsEmpty());
  EXPECT_EQ(other->fileSize, 0u);
  for (size_t i = 0; i < descs.size(); ++i) {
    const DescCase& k = cases[i];
    const CZrFileDesc* d = descs[i];
    SCOPED_TRACE(k.name);
    EXPECT_EQ(d->GetTimeS().GetTime(), kAviOrigin);
    EXPECT_EQ(d->GetTimeE().GetTime(), k.end);
    EXPECT_EQ(d->videoCodec, k.video);
    EXPECT_EQ(d->audioCodec, k.audio);
    EXPECT_EQ(d->width, k.width);
    EXPECT_EQ(d->height, k.height);
    EXPECT_EQ(d->frameRate, k.rate);
    EXPECT_GT(d->fileSize, 2048u);
  }
}

}  // namespace
