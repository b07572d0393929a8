// The AVI writer: where its segments end and how they are named, the rate
// each closed segment claims, audio through the decoder, what Close leaves,
// and what failing writes and a killed host leave in the files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "avi_file_w.h"
#include "avi_test_util.h"
#include "dav_file_w.h"

using namespace zrtest;

namespace {

constexpr int K = ZR_FRAME_VIDEO_KEY;
constexpr int P = ZR_FRAME_VIDEO;
constexpr int A = ZR_FRAME_AUDIO;
constexpr uint32_t MiB = 1048576;

struct F {
  int type;
  uint64_t ts;
  uint32_t length;
  float fps = 25;
  uint16_t width = 320;
  uint8_t codec = ZR_CODEC_H264;
};

#define ASSERT_TIME_OK(x) \
  if (!(x)) return nullptr

PacketPtr Make(const F& f, uint32_t id) {
  PacketPtr p = MakePacket(Frame{f.type, f.ts, f.length, f.width, 240, f.codec}, id);
  if (f.type != A) p->FrameSetFPS(f.fps);
  // The muxer times video by the record's date-time.
  CZrTime t;
  ASSERT_TIME_OK(t.ParseISO8601("2024-01-01T00:00:00"));
  t.Add((int64_t)f.ts);
  p->FrameSetTime(t);
  if (f.type == A) {
    p->FrameSetChnNum(1);
    p->FrameSetFreq(8000);
  }
  return p;
}

// Exposes what the tests look at.
class TestWriter : public CZrAviFileW {
public:
  CAVIconv& muxer() { return m_muxer; }
  int queued() {
    CZrGuard g(m_queueLock);
    return m_queue ? m_queue->GetCount() : 0;
  }
};

struct Writer {
  TestWriter* w = new TestWriter();
  ClosedLog log;
  Writer() { w->Attach(&log, log.handler()); }
  ~Writer() {
    w->Detach(&log, log.handler());
    w->Release();
  }
  int Write(const F& f, uint32_t id) {
    PacketPtr p = Make(f, id);
    CPacket* raw = p.get();
    return w->WriteFrame(raw);
  }
  std::vector<std::vector<uint32_t>> Segments() const {
    std::vector<std::vector<uint32_t>> out;
    for (const ClosedLog::Entry& e : log.entries) out.push_back(ScanAvi(e.name).ids());
    return out;
  }
};

using Segs = std::vector<std::vector<uint32_t>>;

// Frames at 25 per second from 1000 ms, a key frame every `gop`.
std::vector<F> Stream(int n, int gop, uint32_t length, float fps = 25) {
  std::vector<F> v;
  for (int i = 0; i < n; ++i) v.push_back(F{i % gop ? P : K, 1000 + 40u * i, length, fps});
  return v;
}

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

struct SegmentCase {
  const char* name;
  uint32_t sizeMiB;
  uint32_t timeS;
  std::vector<F> frames;           // frame i carries id i
  Segs expected;                   // video ids per segment
  std::vector<uint32_t> rates;     // header rate (scale 1000) per segment
};
void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.name; }

std::vector<F> With(std::vector<F> v, size_t at, F f) {
  v[at] = f;
  return v;
}

class AviSegments : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(AviSegments, WhereSegmentsEnd) {
  const SegmentCase& c = GetParam();
  TempDir dir;
  Writer w;
  ASSERT_EQ(0, w.w->Open((dir / "a.avi").c_str(), c.sizeMiB, c.timeS, 2));
  for (size_t i = 0; i < c.frames.size(); ++i) ASSERT_EQ(0, w.Write(c.frames[i], (uint32_t)i)) << i;
  ASSERT_EQ(0, w.w->Close());
  EXPECT_EQ(c.expected, w.Segments());
  ASSERT_EQ(c.expected.size(), w.log.entries.size());
  for (size_t s = 0; s < w.log.entries.size(); ++s) {
    const ClosedLog::Entry& e = w.log.entries[s];
    EXPECT_EQ(s + 1 == w.log.entries.size() ? 0u : 2u, e.state) << s;
    EXPECT_EQ(0, e.error);
    EXPECT_EQ(s == 0 ? dir / "a.avi" : dir / ("a_" + std::to_string(s + 1) + ".avi"), e.name);
    AviScan scan = ScanAvi(e.name);
    EXPECT_EQ(scan.chunks.size(), scan.index.size());
    ASSERT_FALSE(scan.index.empty());
    EXPECT_EQ(0x10u, scan.index[0].flags) << "segment " << s << " starts with a key frame";
    if (s < c.rates.size()) {
      EXPECT_EQ(c.rates[s], U32(scan.bytes, 132)) << "rate of segment " << s;
    }
  }
}

// At 25 fps with a key frame every 10: 30,000-byte frames reach 1 MiB after
// 35; the time limit of 2 s counts from the first key frame (1000 ms), and
// each later segment from its second key frame.
INSTANTIATE_TEST_SUITE_P(
    Rotation, AviSegments,
    ::testing::Values(
        SegmentCase{"size_1mib", 1, 0, Stream(60, 10, 30000), {Range(0, 40), Range(40, 60)}, {25000, 25000}},
        SegmentCase{"time_2s", 0, 2, Stream(130, 10, 100),
                    {Range(0, 50), Range(50, 110), Range(110, 130)}, {25000, 25000, 25000}},
        // 25 to 30 fps on a key frame: the short closed segment says 25.
        SegmentCase{"rate_25_to_30_on_key", 0, 0,
                    With(Stream(12, 6, 100), 6, F{K, 1240, 100, 30}),
                    {Range(0, 6), Range(6, 12)}, {25000, 30000}},
        // The change comes on a frame that is not a key: the next key frame
        // ends the segment with the marker 200, and the header keeps 25.
        SegmentCase{"rate_change_before_key", 0, 0,
                    With(Stream(12, 6, 100), 3, F{P, 1120, 100, 30}),
                    {Range(0, 6), Range(6, 12)}, {25000, 25000}},
        SegmentCase{"quarter_frame_change", 0, 0,
                    With(Stream(12, 6, 100), 6, F{K, 1240, 100, 25.25f}),
                    {Range(0, 6), Range(6, 12)}, {25000, 25000}},
        SegmentCase{"width_change", 0, 0,
                    With(Stream(12, 6, 100), 6, F{K, 1240, 100, 25, 640}),
                    {Range(0, 6), Range(6, 12)}, {25000, 25000}},
        SegmentCase{"same_format_no_limits", 0, 0, Stream(30, 6, 100), {Range(0, 30)}, {25000}}),
    [](const ::testing::TestParamInfo<SegmentCase>& i) { return std::string(i.param.name); });

// Split names: the stored path without its last four characters, "_" and the
// split counter, ".avi"; a path shorter than four characters is kept whole,
// as the DAV writer does. The counter runs on across Close and Open.
TEST(AviNames, SplitNamesFollowTheDavWriter) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  for (const char* path : {"a.avi", "ab"}) {
    SCOPED_TRACE(path);
    std::vector<std::string> names[2];
    for (int kind = 0; kind < 2; ++kind) {
      IZrLocalFileW* w = kind ? static_cast<IZrLocalFileW*>(new CZrDavFileW()) : new CZrAviFileW();
      ClosedLog log;
      w->Attach(&log, log.handler());
      w->SetSplit(1);
      for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(0, w->Open(path, 0, 0, 2));
        for (int i = 0; i < 2; ++i) {
          PacketPtr p = Make(F{K, 1000, 10, 25, (uint16_t)(320 + 16 * i)}, 0);  // a new width: a new segment
          CPacket* raw = p.get();
          ASSERT_EQ(0, w->WriteFrame(raw));
        }
        ASSERT_EQ(0, w->Close());
      }
      w->Detach(&log, log.handler());
      w->Release();
      for (std::string n : log.names()) {
        if (kind && n.size() > 4 && n.compare(n.size() - 4, 4, ".dav") == 0) n.replace(n.size() - 4, 4, ".avi");
        names[kind].push_back(n);
      }
    }
    EXPECT_EQ(names[1], names[0]);
    if (std::string(path) == "a.avi") {
      EXPECT_EQ((std::vector<std::string>{"a.avi", "a_1.avi", "a.avi", "a_2.avi"}), names[0]);
    } else {
      EXPECT_EQ((std::vector<std::string>{"ab", "ab_1.avi", "ab", "ab_2.avi"}), names[0]);
    }
  }
  ASSERT_EQ(0, chdir(cwd));
}

// Audio of codecs 12 and 13 goes through the decoder and is written as PCM:
// G.726 at 32 kbit/s gives two samples a byte, at 16 kbit/s four.
TEST(AviAudio, G726ThroughTheDecoder) {
  for (uint8_t codec : {ZR_CODEC_G726_32K, ZR_CODEC_G726_16K}) {
    SCOPED_TRACE((int)codec);
    TempDir dir;
    Writer w;
    ASSERT_EQ(0, w.w->Open((dir / "g.avi").c_str(), 0, 0, 2));
    EXPECT_EQ(0, w.Write(F{A, 900, 80, 0, 0, codec}, 50));  // before the key frame: dropped
    ASSERT_EQ(0, w.Write(F{K, 1000, 100}, 0));
    for (uint32_t i = 0; i < 5; ++i) {
      ASSERT_EQ(0, w.Write(F{A, 1000 + 10 * i, 80, 0, 0, codec}, 100 + i));
      ASSERT_EQ(0, w.Write(F{P, 1040 + 40 * i, 100}, 1 + i));
    }
    ASSERT_EQ(0, w.w->Close());
    AviScan s = ScanAvi(dir / "g.avi");
    const uint32_t pcm = codec == ZR_CODEC_G726_32K ? 320 : 640;
    size_t audio = 0;
    for (const AviChunk& c : s.chunks) {
      if (c.tag != "01wb") continue;
      ++audio;
      EXPECT_EQ(pcm, c.length);
    }
    EXPECT_EQ(5u, audio);
    EXPECT_EQ(Range(0, 6), s.ids());
    EXPECT_EQ(5 * pcm / 2, U32(s.bytes, 264));  // samples written
    EXPECT_EQ(8000u, U32(s.bytes, 300));
  }
}

// Decoded audio still queued when the segment closes is dropped, with the
// queue's references.
TEST(AviAudio, QueueDroppedAtCloseFile) {
  TempDir dir;
  Writer w;
  ASSERT_EQ(0, w.w->Open((dir / "q.avi").c_str(), 0, 0, 2));
  ASSERT_EQ(0, w.Write(F{K, 1000, 100}, 0));
  PacketPtr a = Make(F{A, 1000, 320, 0, 0, ZR_CODEC_PCM16}, 1);
  PacketPtr b = Make(F{A, 1020, 320, 0, 0, ZR_CODEC_PCM16}, 2);
  EXPECT_EQ(0, w.w->OnAudioDecoded(nullptr, MSG_CODEC_OUTPUT, a.get(), nullptr));
  EXPECT_EQ(0, w.w->OnAudioDecoded(nullptr, MSG_CODEC_OUTPUT, b.get(), nullptr));
  EXPECT_EQ(0, w.w->OnAudioDecoded(nullptr, MSG_CODEC_OUTPUT, nullptr, nullptr));
  EXPECT_EQ(2, w.w->queued());
  EXPECT_EQ(3u, a->AddRef());
  a->Release();
  ASSERT_EQ(0, w.w->CloseFile(0, 0));
  EXPECT_EQ(0, w.w->queued());
  EXPECT_EQ(2u, a->AddRef());  // the queue gave its reference back
  a->Release();
  AviScan s = ScanAvi(dir / "q.avi");
  EXPECT_EQ(1u, s.chunks.size());
  EXPECT_EQ(0u, s.ids("01wb").size());
}

// After Close the writer still takes a key frame that rotates: it opens the
// next segment; one that does not rotate is refused with -7.
TEST(AviLifecycle, KeyFramesAfterClose) {
  TempDir dir;
  Writer w;
  ASSERT_EQ(0, w.w->Open((dir / "c.avi").c_str(), 1, 0, 2));
  for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(0, w.Write(F{i % 10 ? P : K, 1000 + 40 * i, 30000}, i));
  ASSERT_EQ(0, w.w->Close());
  ASSERT_EQ(1u, w.log.entries.size());
  EXPECT_EQ(RESULT_NOT_READY, w.Write(F{P, 3000, 100}, 40));
  EXPECT_EQ(0, w.Write(F{K, 3040, 100}, 41));  // 1 MiB reached: a new segment
  EXPECT_EQ(1u, w.log.entries.size());         // nothing was open to announce
  EXPECT_TRUE(Exists(dir / "c_2.avi"));
  ASSERT_EQ(0, w.w->Close());
  ASSERT_EQ(2u, w.log.entries.size());
  EXPECT_EQ(dir / "c_2.avi", w.log.entries[1].name);
  EXPECT_EQ((std::vector<uint32_t>{41}), ScanAvi(dir / "c_2.avi").ids());

  Writer v;
  ASSERT_EQ(0, v.w->Open((dir / "d.avi").c_str(), 0, 0, 2));
  ASSERT_EQ(0, v.Write(F{K, 1000, 100}, 0));
  ASSERT_EQ(0, v.w->Close());
  EXPECT_EQ(RESULT_NOT_READY, v.Write(F{K, 1040, 100}, 1));
  EXPECT_EQ(1u, v.log.entries.size());
}

// OpenFile while a segment is open finishes and announces it first; OpenFile
// whose header area cannot be written fails with the write's code and
// leaves no segment.
TEST(AviLifecycle, OpenFileClosesAndFailsHonestly) {
  TempDir dir;
  Writer w;
  ASSERT_EQ(0, w.w->Open((dir / "a.avi").c_str(), 0, 0, 2));
  ASSERT_EQ(0, w.Write(F{K, 1000, 100}, 0));
  ASSERT_EQ(0, w.w->OpenFile((dir / "b.avi").c_str()));
  ASSERT_EQ(1u, w.log.entries.size());
  EXPECT_EQ(dir / "a.avi", w.log.entries[0].name);
  EXPECT_EQ(0u, w.log.entries[0].state);
  EXPECT_EQ((std::vector<uint32_t>{0}), ScanAvi(dir / "a.avi").ids());
  EXPECT_EQ("RIFF", Tag(ReadAll(dir / "a.avi"), 0));
  ASSERT_EQ(0, w.w->Close());

  for (int err : {ENOSPC, EIO}) {
    Writer v;
    {
      IoFault fault(ZR_IO_OP_WRITE, "h.avi", err);
      EXPECT_EQ(err == ENOSPC ? RESULT_DISK_FULL : RESULT_WRITE_FAILED, v.w->Open((dir / "h.avi").c_str(), 0, 0, 2));
    }
    EXPECT_FALSE(v.w->muxer().IsOpen());
    EXPECT_FALSE(Exists(dir / "h.avi"));
    EXPECT_EQ(RESULT_NOT_READY, v.Write(F{K, 1000, 100}, 0));
    EXPECT_EQ(0, v.w->Close());
    EXPECT_TRUE(v.log.entries.empty());
  }
}

// A failure to finish a segment reaches its MSG_FILE_CLOSED and Close; the
// chunks are kept, and the next segment is recorded as usual.
TEST(AviFailure, FinishFailureIsAnnounced) {
  TempDir dir;
  Writer w;
  ASSERT_EQ(0, w.w->Open((dir / "a.avi").c_str(), 0, 1, 2));
  std::vector<F> frames = Stream(60, 10, 500);
  for (uint32_t i = 0; i < frames.size(); ++i) {
    // The key frame at 2200 ms rotates; a.avi's index cannot be written
    // when the rotation finishes it.
    std::unique_ptr<IoFault> fault;
    if (i == 30) fault.reset(new IoFault(ZR_IO_OP_WRITE, "a.avi", ENOSPC, 0, 1));
    ASSERT_EQ(0, w.Write(frames[i], i)) << i;
  }
  ASSERT_EQ(1u, w.log.entries.size());
  EXPECT_EQ(RESULT_DISK_FULL, w.log.entries[0].error);
  EXPECT_EQ(2u, w.log.entries[0].state);
  AviScan first = ScanAvi(dir / "a.avi");
  EXPECT_FALSE(first.hasIdx1);
  EXPECT_EQ(Range(0, 30), first.ids());
  EXPECT_EQ(0x900u, U32(first.bytes, 44)) << "the header says there is no index";
  EXPECT_EQ(RESULT_DISK_FULL, w.w->Close()) << "Close answers the earlier failure too";
  ASSERT_EQ(2u, w.log.entries.size());
  EXPECT_EQ(0, w.log.entries[1].error);
  EXPECT_EQ(Range(30, 60), ScanAvi(w.log.entries[1].name).ids());
  EXPECT_TRUE(ScanAvi(w.log.entries[1].name).hasIdx1);
}

// Writes that fail (a full disk, an I/O error) keep whole chunks only: the
// packets answered 0 are all in the files, in order, earlier segments stay
// intact, and recording goes on once writes succeed again.
TEST(AviFailure, FailingWritesKeepWholeChunks) {
  TempDir dir;
  Writer w;
  ASSERT_EQ(0, w.w->Open((dir / "a.avi").c_str(), 0, 1, 2));
  std::vector<F> frames = Stream(100, 10, 777);
  std::vector<uint32_t> kept;
  for (uint32_t i = 0; i < frames.size(); ++i) {
    std::unique_ptr<IoFault> fault;
    if (i >= 60 && i < 64) fault.reset(new IoFault(ZR_IO_OP_WRITE, "a_2.avi", i % 2 ? EIO : ENOSPC));
    int r = w.Write(frames[i], i);
    if (i >= 60 && i < 64) {
      EXPECT_EQ(i % 2 ? RESULT_WRITE_FAILED : RESULT_DISK_FULL, r) << i;
    } else {
      ASSERT_EQ(0, r) << i;
      kept.push_back(i);
    }
  }
  ASSERT_EQ(0, w.w->Close());
  std::vector<uint32_t> all;
  for (const ClosedLog::Entry& e : w.log.entries) {
    EXPECT_EQ(0, e.error);
    AviScan s = ScanAvi(e.name);
    EXPECT_TRUE(s.hasIdx1) << e.name;
    EXPECT_EQ(s.chunks.size(), s.index.size()) << e.name;
    std::vector<uint32_t> ids = s.ids();
    all.insert(all.end(), ids.begin(), ids.end());
  }
  EXPECT_GE(w.log.entries.size(), 3u);
  EXPECT_EQ(kept, all);
}

// A real short write: with the file-size limit of the process lowered, the
// system stores part of a chunk and refuses the rest; the part is cut off
// again, and once the limit is lifted the segment goes on and finishes.
TEST(AviFailure, ShortWriteIsCutBack) {
  TempDir dir;
  const std::string path = dir / "s.avi";
  Writer w;
  ASSERT_EQ(0, w.w->Open(path.c_str(), 0, 0, 2));
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit old;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
  struct rlimit lim = old;
  lim.rlim_cur = 2048 + 3 * 508 + 100;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
  int results[5];
  // Key frames: each hands the chunk before it to the system.
  for (uint32_t i = 0; i < 5; ++i) results[i] = w.Write(F{K, 1000 + 40u * i, 500}, i);
  const uint64_t length = std::filesystem::file_size(path);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  // The fourth chunk is gathered and cut off again when the fifth would
  // hand it over; the fifth is refused, the fourth waits for the next.
  EXPECT_EQ(0, results[0]);
  EXPECT_EQ(0, results[3]);
  EXPECT_EQ(RESULT_WRITE_FAILED, results[4]);
  EXPECT_EQ(2048u + 3 * 508, length);
  ASSERT_EQ(0, w.Write(F{P, 1200, 500}, 5));
  ASSERT_EQ(0, w.w->Close());
  AviScan s = ScanAvi(path);
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 5}), s.ids());
  EXPECT_EQ(5u, s.index.size());
}

// Near the bound a key frame starts a new segment whatever the limits say;
// no segment passes it. A stream that sends no key frame for that long has
// its frames refused with -21 once the next one would cross, until a key
// frame starts the next segment.
TEST(AviBound, RotatesNearTheBound) {
  TempDir dir;
  Writer w;
  const uint32_t bound = 256 * 1024;
  w.w->muxer().SetBound(bound);
  ASSERT_EQ(0, w.w->Open((dir / "b.avi").c_str(), 4096, 0, 2));
  std::vector<F> frames = Stream(200, 5, 2000);
  for (uint32_t i = 0; i < frames.size(); ++i) ASSERT_EQ(0, w.Write(frames[i], i)) << i;
  // No key frame for longer than a segment holds.
  uint32_t refused = 0, id = 200;
  for (; id < 400; ++id) {
    int r = w.Write(F{P, 1000 + 40u * id, 2000}, id);
    if (r != 0) {
      EXPECT_EQ(RESULT_WRITE_FAILED, r);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(0, w.Write(F{K, 1000 + 40u * id, 2000}, id));
  ASSERT_EQ(0, w.w->Close());
  ASSERT_GE(w.log.entries.size(), 3u);
  uint32_t chunks = 0;
  for (const ClosedLog::Entry& e : w.log.entries) {
    EXPECT_LE(std::filesystem::file_size(e.name), bound) << e.name;
    chunks += (uint32_t)ScanAvi(e.name).index.size();
  }
  EXPECT_EQ(401u - refused, chunks);
  EXPECT_EQ((std::vector<uint32_t>{id}), ScanAvi(w.log.entries.back().name).ids());
}

// The rate measured from the packets' local times across the spring change
// of daylight-saving time: 20 s of 30 fps from 01:59:50, when 02:00 is 03:00.
TEST(AviTime, RateAcrossDaylightSavingChange) {
  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  TempDir dir;
  {
    Writer w;
    ASSERT_EQ(0, w.w->Open((dir / "t.avi").c_str(), 0, 0, 2));
    CZrTime t;
    ASSERT_TRUE(t.ParseISO8601("2024-03-31T01:59:50"));
    for (uint32_t i = 0; i < 600; ++i) {
      PacketPtr p = MakePacket(Frame{i % 30 ? P : K, 1000 + 33u * i, 100, 320, 240, ZR_CODEC_H264}, i);
      p->FrameSetFPS(25);  // what the records claim: only a measured rate gives 30
      p->FrameSetTime(t);
      CPacket* raw = p.get();
      ASSERT_EQ(0, w.w->WriteFrame(raw));
      t.Add(i % 3 == 2 ? 34 : 33);
    }
    EXPECT_EQ(3, t.hour);
    ASSERT_EQ(0, w.w->Close());
    const std::vector<uint8_t> b = ReadAll(dir / "t.avi");
    EXPECT_EQ(1000u, U32(b, 128));
    EXPECT_EQ(30000u, U32(b, 132));
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Segments cut by the time limit: the last one, two seconds long, claims
// the stream's rate like the others. Its first key frame came 40 ms late (a
// burst of arrival): counted over the span alone, 25 fps would say 26 and
// 29.97 would say 31.
TEST(AviTime, ShortLastSegmentKeepsTheStreamRate) {
  struct Case {
    const char* name;
    float fps;
    double intervalMs;
    uint32_t strhRate;
    uint32_t strhScale;
  } cases[] = {{"25 fps", 25, 40, 25000, 1000}, {"29.97 fps", 29.97f, 1001.0 / 30, 30000, 1001}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    Writer w;
    ASSERT_EQ(0, w.w->Open((dir / "s.avi").c_str(), 0, 5, 2));
    const int frames = (int)(7000 / k.intervalMs);
    bool late = false;
    for (int i = 0; i < frames; ++i) {
      uint64_t ts = 1000 + (uint64_t)(i * k.intervalMs);
      if (i % 25 == 0 && i * k.intervalMs >= 5000 && !late) {
        ts += 40;
        late = true;
      }
      ASSERT_EQ(0, w.Write(F{i % 25 ? P : K, ts, 100, k.fps}, (uint32_t)i));
    }
    ASSERT_EQ(0, w.w->Close());
    ASSERT_EQ(2u, w.log.entries.size());
    for (const ClosedLog::Entry& e : w.log.entries) {
      SCOPED_TRACE(e.name);
      std::vector<uint8_t> b = ReadAll(e.name);
      EXPECT_EQ(k.strhRate, U32(b, 132));
      EXPECT_EQ(k.strhScale, U32(b, 128));
    }
  }
}

// A killed host: the paced kill test of the writers (write_failure_test).

}  // namespace
