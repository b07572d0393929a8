// The reader framework: URL parsing, opening, following a growing file, the
// playback thread's delivery, pause, direction and the time window.
#include "avi_test_util.h"
#include "mp4_test_util.h"
#include "playback_test_util.h"

using namespace zrtest;

namespace {

// The tests open readers on small recordings, with a Collector attached beforehand to gather what
// the playback thread delivers. They wait for an end, a frame count or the thread's stop, and
// compare the frames after Close. While the thread may still deliver, the collector's fields are
// read under its mutex or inside WaitFor.
class LocalFileR : public ::testing::Test {
protected:
  void SetUp() override { UseUtc(); }
  TempDir dir;
};

// A file of one record per second from 10:00:00, each an E1, n records.
DavFile Seconds(int n, uint32_t payload = 600) {
  // The index is also the seconds value, so n has to stay within one minute. The result offers the
  // whole file as bytes and each record singly as records, the form in which the collector's
  // frames are compared.
  DavFile f;
  for (int i = 0; i < n; ++i) f.Add(E(0xE1, T(10, 0, i), payload));
  return f;
}

// The window end is start + len + 1 second: len=60 from 10:00:00 gives 10:01:01. When parsing
// fails, the name and both times of a fresh reader stay empty.
TEST_F(LocalFileR, ParseUrlTakesNameAndWindow) {
  struct Case {
    const char* url;
    int result;
    const char* name;
    const char* windowStart;  // "" = empty
    const char* windowEnd;
  } cases[] = {
      {"filer://local?format=dav&filename=C:\\rec\\a.dav&from=2023-05-01T10:00:00&len=60", 0,
       "C:\\rec\\a.dav", "2023-05-01T10:00:00.000", "2023-05-01T10:01:01.000"},
      // Without "&from=" the whole rest is the name, "&len=" included.
      {"filer://local?format=dav&filename=/r/b.dav&len=60", 0, "/r/b.dav&len=60", "", ""},
      // "&from=" without "&len=": a start and no end.
      {"filer://local?format=dav&filename=c.dav&from=2023-05-01T10:00:00", 0, "c.dav",
       "2023-05-01T10:00:00.000", ""},
      // "&len=" that reads as nothing counts 0: the end is one second on.
      {"filer://local?format=dav&filename=d.dav&from=2023-05-01T10:00:00&len=x", 0, "d.dav",
       "2023-05-01T10:00:00.000", "2023-05-01T10:00:01.000"},
      {"filer://local?format=dav&from=2023-05-01T10:00:00", RESULT_INVALID_ARG, "", "", ""},
      {"filer://local?format=dav&filename=", RESULT_INVALID_ARG, "", "", ""},
      {nullptr, RESULT_INVALID_ARG, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url ? c.url : "(null)");
    Reader r;
    EXPECT_EQ(r.ParseUrl(c.url), c.result);
    EXPECT_EQ(r.FileName(), c.name);
    char buf[32];
    EXPECT_EQ(r.WindowStart().IsEmpty() ? std::string() : r.WindowStart().FormatISO8601(buf, sizeof buf),
              c.windowStart);
    EXPECT_EQ(r.WindowEnd().IsEmpty() ? std::string() : r.WindowEnd().FormatISO8601(buf, sizeof buf),
              c.windowEnd);
  }
}

// The two sizes sit on either side of the limit: 1024 bytes are refused, 1025 accepted. The filler
// shows that Open succeeds on size alone, without a record from the test.
TEST_F(LocalFileR, OpenNeedsAFileNameAndMoreThan1024Bytes) {
  WriteFile(dir.File("1024.dav"), Filler(1024));
  WriteFile(dir.File("1025.dav"), Filler(1025));
  struct Case {
    std::string url;
    int result;
  } cases[] = {
      {"filer://local?format=dav&from=2023-05-01T10:00:00", RESULT_INVALID_ARG},
      {Url(dir.File("missing.dav")), RESULT_OPEN_FAILED},
      {Url(dir.File("1024.dav")), RESULT_OPEN_FAILED},
      {Url(dir.File("1025.dav")), RESULT_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Reader r;
    CZrUrl url(c.url.c_str());
    EXPECT_EQ(r.Open(&url), c.result);
    EXPECT_EQ(r.DataEnd(), c.result == RESULT_OK ? 1025 : 0);
    // Close succeeds after a failed Open too.
    EXPECT_EQ(r.Close(), RESULT_OK);
  }
}

TEST_F(LocalFileR, OpenOnAnOpenReaderFailsAndChangesNothing) {
  std::string a = dir.File("a.dav"), b = dir.File("b.dav");
  WriteFile(a, Seconds(5).bytes);
  WriteFile(b, Seconds(9).bytes);
  Reader r;
  // Paused before Open, so playback does not run on while the state is compared.
  r.Pause();
  // The second URL differs from the first in name, window and file length (9 records against 5),
  // so whatever the refused Open took over would show in one of the checks below.
  CZrUrl ua(Url(a).c_str()), ub(Url(b, "&from=2023-05-01T11:00:00&len=5").c_str());
  ASSERT_EQ(r.Open(&ua), RESULT_OK);
  EXPECT_EQ(r.Open(&ub), RESULT_FAIL);
  EXPECT_EQ(r.FileName(), a);
  EXPECT_TRUE(r.WindowStart().IsEmpty());
  EXPECT_EQ(r.DataEnd(), (int64_t)Seconds(5).bytes.size());
  r.Close();
  // Closed, it opens again.
  EXPECT_EQ(r.Open(&ub), RESULT_OK);
  r.Close();
}

TEST_F(LocalFileR, ReadDataFollowsGrowthOfMoreThan16Bytes) {
  std::string path = dir.File("grow.dav");
  WriteFile(path, Filler(2000));
  Reader r;
  ASSERT_EQ(r.OpenDirect(path), RESULT_OK);
  // Reading starts exactly at the end of the 2000 bytes, so data can only come from growth.
  r.SetReadPos(2000);
  uint8_t buf[64];
  EXPECT_EQ(r.Locked([&] { return r.ReadData(buf, sizeof buf); }), 0);
  AppendFile(path, Filler(16, 1));
  EXPECT_EQ(r.Locked([&] { return r.ReadData(buf, sizeof buf); }), 0);
  AppendFile(path, Filler(1, 2));
  // Growth counts from the last known end: 16 bytes were not enough, 16 + 1 = 17 are, and all 17
  // arrive in one read.
  EXPECT_EQ(r.Locked([&] { return r.ReadData(buf, sizeof buf); }), 17);
  EXPECT_EQ(r.ReadPos(), 2017);
  EXPECT_EQ(Bytes(buf, buf + 16), Filler(16, 1));
  // A short read gives what there is and never passes the data end.
  r.SetReadPos(2010);
  // 2017 - 2010 = 7 bytes are left of the 64 asked for.
  EXPECT_EQ(r.Locked([&] { return r.ReadData(buf, sizeof buf); }), 7);
  r.CloseFile();
}

TEST_F(LocalFileR, PlaysEveryRecordThenEndsOnEveryTurn) {
  DavFile f = Seconds(6);
  std::string path = dir.File("a.dav");
  WriteFile(path, f.bytes);
  Reader r;
  Collector c;
  c.Attach(&r);
  CZrUrl url(Url(path).c_str());
  ASSERT_EQ(r.Open(&url), RESULT_OK);
  // Three ends are awaited to show that the thread goes on turning after the first one.
  ASSERT_TRUE(c.WaitFor([&] { return c.ends >= 3; }));
  r.Close();
  EXPECT_EQ(c.frames, f.records);
  // The end comes again on each turn, with nothing delivered between.
  for (size_t after : c.endAfter) EXPECT_EQ(after, f.records.size());

  // What the thread read: the last key frame and the media description.
  CPacket* key = nullptr;
  EXPECT_EQ(r.GetKeyFrame(&key), RESULT_NOT_READY);  // reset by Close
  EXPECT_EQ(key, nullptr);
}

TEST_F(LocalFileR, KeyFrameAndMediaDescriptionAfterPlay) {
  DavFile f;
  f.Add(E(0xE1, T(10, 0, 0)));
  f.Add(E(0xE0, T(10, 0, 0)));
  f.Add(E(0xE3, T(10, 0, 0), 160));
  f.Add(E(0xE1, T(10, 0, 1)));
  f.Add(E(0xE0, T(10, 0, 1)));
  std::string path = dir.File("k.dav");
  WriteFile(path, Cat({f.bytes, Filler(1000)}));
  Reader r;
  Collector c;
  c.Attach(&r);
  CPacket* key = nullptr;
  CZrMediaDesc* desc = nullptr;
  EXPECT_EQ(r.GetKeyFrame(&key), RESULT_NOT_READY);
  EXPECT_EQ(r.GetMediaDesc(&desc), RESULT_NOT_READY);
  EXPECT_EQ(desc, nullptr);
  CZrUrl url(Url(path).c_str());
  ASSERT_EQ(r.Open(&url), RESULT_OK);
  ASSERT_TRUE(c.WaitEnd());
  // Asked before Close, which resets the key frame.
  ASSERT_EQ(r.GetKeyFrame(&key), RESULT_OK);
  ASSERT_NE(key, nullptr);
  // Record 3 is the second 0xE1. Neither the first key frame (0) nor the last video frame (4) will
  // do.
  EXPECT_EQ(PacketBytes(key), f.records[3]);
  // One reference is the caller's, one the reader's.
  EXPECT_EQ(key->AddRef(), 3u);
  key->Release();
  key->Release();

  CZrMediaDesc* d1 = nullptr;
  CZrMediaDesc* d2 = nullptr;
  ASSERT_EQ(r.GetMediaDesc(&d1), RESULT_OK);
  ASSERT_EQ(r.GetMediaDesc(&d2), RESULT_OK);
  EXPECT_NE(d1, d2);  // a new copy each time
  EXPECT_TRUE(d1->HasVideo());
  EXPECT_TRUE(d1->HasAudio());
  EXPECT_EQ(d1->video.width, 320);
  // Each copy belongs to the caller and is destroyed separately.
  CZrMediaDesc::Destroy(d1);
  CZrMediaDesc::Destroy(d2);
  r.Close();
}

TEST_F(LocalFileR, TimeWindowEndEndsTheThread) {
  // Frames at 10:00:00 .. 10:00:05; the window 10:00:00 + 2 s ends at 10:00:03.
  DavFile f = Seconds(6);
  std::string path = dir.File("w.dav");
  WriteFile(path, f.bytes);
  Reader r;
  Collector c;
  c.Attach(&r);
  CZrUrl url(Url(path, "&from=2023-05-01T10:00:00&len=2").c_str());
  ASSERT_EQ(r.Open(&url), RESULT_OK);
  // The thread's own stop is awaited, since at a window end it does not keep turning as it does at
  // the end of the file.
  ASSERT_TRUE(r.WaitThreadStopped());
  r.Close();
  // The frame at the window end is delivered; the next one ends the thread.
  ASSERT_EQ(c.frames.size(), 4u);
  EXPECT_EQ(c.times.back(), T(10, 0, 3));
  EXPECT_EQ(c.ends, 1);
}

TEST_F(LocalFileR, WindowDoesNotOutliveClose) {
  DavFile f = Seconds(6);
  std::string path = dir.File("w.dav");
  WriteFile(path, f.bytes);
  Reader r;
  Collector c;
  c.Attach(&r);
  CZrUrl windowed(Url(path, "&from=2023-05-01T10:00:00&len=1").c_str());
  ASSERT_EQ(r.Open(&windowed), RESULT_OK);
  ASSERT_TRUE(r.WaitThreadStopped());
  r.Close();
  EXPECT_TRUE(r.WindowStart().IsEmpty());
  EXPECT_TRUE(r.WindowEnd().IsEmpty());
  {
    // The collector stays attached for the second run. Without this reset the windowed run's
    // frames and end would be counted with those of the plain one.
    std::lock_guard<std::mutex> l(c.mu);
    c.frames.clear();
    c.ends = 0;
  }
  CZrUrl plain(Url(path).c_str());
  ASSERT_EQ(r.Open(&plain), RESULT_OK);
  ASSERT_TRUE(c.WaitEnd());
  r.Close();
  EXPECT_EQ(c.frames, f.records);
}

TEST_F(LocalFileR, LastReleaseOfAPlayingReaderStopsItFirst) {
  // The host drops the reader while its thread is busy, without Close.
  DavFile f = Seconds(40, 3000);
  std::string path = dir.File("r.dav");
  WriteFile(path, f.bytes);
  Collector c;
  // Repeated because the point at which the release meets the busy thread varies from round to
  // round.
  for (int round = 0; round < 20; ++round) {
    Reader* r = new Reader();
    c.Attach(r);
    CZrUrl url(Url(path).c_str());
    // Counted before Open: the thread may deliver the whole file before
    // this thread runs again.
    const size_t before = [&] {
      std::lock_guard<std::mutex> l(c.mu);
      return c.frames.size();
    }();
    ASSERT_EQ(r->Open(&url), RESULT_OK);
    ASSERT_TRUE(c.WaitFor([&] { return c.frames.size() > before; }));
    // A new reader holds one reference, so this release is the last and has to end the thread
    // before the object goes.
    EXPECT_EQ(r->Release(), 0u);
  }
}

TEST_F(LocalFileR, WindowStartAloneDoesNotMoveOrStop) {
  DavFile f = Seconds(4);
  std::string path = dir.File("s.dav");
  WriteFile(path, f.bytes);
  Reader r;
  Collector c;
  c.Attach(&r);
  CZrUrl url(Url(path, "&from=2023-05-01T10:00:02").c_str());
  ASSERT_EQ(r.Open(&url), RESULT_OK);
  ASSERT_TRUE(c.WaitEnd());
  r.Close();
  // The frames at 10:00:00 and 10:00:01 come too, although the window starts at 10:00:02.
  EXPECT_EQ(c.frames, f.records);
}

// Zero and every positive value count as forward, the state a reader starts in. Only a step from
// negative to forward calls the hook: in {-1, 5, -1, 1, 1} those are -1 to 5 and -1 to 1, which
// makes 2.
TEST_F(LocalFileR, SetDirectionCallsForwardHookOnlyOnAChange) {
  struct Case {
    std::vector<int32_t> directions;
    int calls;
  } cases[] = {
      {{-1, -1}, 0}, {{-1, 1}, 1}, {{0}, 0}, {{1, 7}, 0}, {{-1, 0}, 1}, {{-1, 5, -1, 1, 1}, 2},
  };
  for (const Case& c : cases) {
    Reader r;
    for (int32_t d : c.directions) EXPECT_EQ(r.SetDirection(d), RESULT_OK);
    EXPECT_EQ(r.forwardCalls, c.calls);
  }
}

TEST_F(LocalFileR, PausedReaderDeliversNothingUntilResumed) {
  DavFile f = Seconds(3);
  std::string path = dir.File("p.dav");
  WriteFile(path, f.bytes);
  Reader r;
  Collector c;
  c.Attach(&r);
  EXPECT_EQ(r.Pause(), RESULT_OK);
  EXPECT_TRUE(r.IsPaused());
  CZrUrl url(Url(path).c_str());
  ASSERT_EQ(r.Open(&url), RESULT_OK);
  // The index is built while paused; nothing is read.
  ASSERT_TRUE(r.WaitIndexed());
  CPacket* first = nullptr;
  // A direct read works while paused and moves the position on. The packet is the caller's to
  // release.
  ASSERT_EQ(r.ReadNextFrame(&first), RESULT_OK);
  EXPECT_EQ(PacketBytes(first), f.records[0]);
  first->Release();
  {
    // The reader is still open, so the collector is read under its lock.
    std::lock_guard<std::mutex> l(c.mu);
    EXPECT_TRUE(c.frames.empty());
    EXPECT_EQ(c.ends, 0);
  }

  // Closed while paused, it stays paused across a new Open.
  r.Close();
  EXPECT_TRUE(r.IsPaused());
  ASSERT_EQ(r.Open(&url), RESULT_OK);
  ASSERT_TRUE(r.WaitIndexed());
  ASSERT_EQ(r.ReadNextFrame(&first), RESULT_OK);
  // Record 0 again: Close and Open put the position back to the start but kept the pause.
  EXPECT_EQ(PacketBytes(first), f.records[0]);
  first->Release();
  EXPECT_EQ(r.Resume(), RESULT_OK);
  EXPECT_FALSE(r.IsPaused());
  ASSERT_TRUE(c.WaitEnd());
  r.Close();
  // The test took record 0 itself, so after Resume the thread delivers from record 1 on.
  std::vector<Bytes> rest(f.records.begin() + 1, f.records.end());
  EXPECT_EQ(c.frames, rest);
}

TEST_F(LocalFileR, SubscribersStayAcrossCloseAndOpen) {
  DavFile f = Seconds(2);
  std::string path = dir.File("s.dav");
  WriteFile(path, f.bytes);
  Reader* r = new Reader();
  Collector c;
  c.Attach(r);
  CZrUrl url(Url(path).c_str());
  for (size_t round = 1; round <= 2; ++round) {
    ASSERT_EQ(r->Open(&url), RESULT_OK);
    // The frame count runs on over both rounds: 2 after the first, 4 after the second. Waiting for
    // an end alone would be met in round two by an end left from round one.
    ASSERT_TRUE(c.WaitFor([&] { return !c.endAfter.empty() && c.endAfter.back() == round * f.records.size(); }));
    r->Close();
  }
  EXPECT_EQ(c.frames.size(), 2 * f.records.size());
  // The destroying release.
  EXPECT_EQ(r->AddRef(), 2u);
  EXPECT_EQ(r->Release(), 1u);
  EXPECT_EQ(r->Release(), 0u);
}

}  // namespace

namespace {

// Holds the playback thread in its handler from the first frame on until
// released, so that playback cannot reach the end meanwhile.
class Gate : public CZrObject {
public:
  int OnSignal(CZrObject*, uint32_t id, void*, void*) {
    std::unique_lock<std::mutex> l(mu);
    if (id == MSG_STREAM_FRAME) ++frames;
    cv.notify_all();
    if (id == MSG_STREAM_FRAME && !open) cv.wait_for(l, std::chrono::seconds(20), [&] { return open; });
    return 0;
  }
  bool WaitFrames(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return frames >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  int Frames() {
    std::lock_guard<std::mutex> l(mu);
    return frames;
  }
  std::mutex mu;
  std::condition_variable cv;
  int frames = 0;
  bool open = false;
};

bool WaitIndexed(IZrStream* r) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!r->IsIndexed()) {
    if (std::chrono::steady_clock::now() > until) return false;
    usleep(1000);
  }
  return true;
}

}  // namespace

// IsIndexed answers true once the thread's first turn is over, for a reader
// paused before Open and for one whose playback is still far from the end,
// in every format; a frame seek then works.
TEST_F(LocalFileR, IsIndexedOnceTheFirstTurnIsOverInEveryFormat) {
  const std::string dav = dir.File("i.dav"), avi = dir.File("i.avi"), mp4 = dir.File("i.mp4");
  {
    DavFile f;
    for (unsigned s = 0; s < 8; ++s) {
      f.Add(E(0xE1, T(10, 0, s), 300));
      for (int i = 1; i < 5; ++i) f.Add(E(0xE0, T(10, 0, s), 200, (uint16_t)(200 * i)));
    }
    WriteFile(dav, f.bytes);
    WriteFile(avi, BuildAvi(Stream(40, 5)).bytes);
    Mp4Spec m;
    m.videoSamples = zrtest::Frames(40, 5, 40);
    ASSERT_TRUE(WriteMp4(mp4, m));
  }
  struct Case {
    const char* format;
    std::string path;
    bool frameSeeks;  // the format has index records
  } cases[] = {{"dav", dav, true}, {"avi", avi, true}, {"mp4", mp4, false}};
  for (const Case& c : cases) {
    for (bool paused : {true, false}) {
      SCOPED_TRACE(std::string(c.format) + (paused ? " paused" : " playing"));
      IZrStream* r = std::string(c.format) == "dav"   ? static_cast<IZrStream*>(new CZrDavFileR())
                     : std::string(c.format) == "avi" ? static_cast<IZrStream*>(new CZrAVIFileR())
                                                      : static_cast<IZrStream*>(new CZrMP4FileR());
      Gate gate;
      ASSERT_EQ(r->Attach(&gate, ZR_HANDLER(Gate::OnSignal)), 0);
      EXPECT_FALSE(r->IsIndexed());
      if (paused) r->Pause();
      CZrUrl url(("filer://local?format=" + std::string(c.format) + "&filename=" + c.path).c_str());
      ASSERT_EQ(r->Open(&url), RESULT_OK);
      if (!paused) {
        ASSERT_TRUE(gate.WaitFrames(1));
      }
      EXPECT_TRUE(WaitIndexed(r));
      // Nothing delivered while paused; held at the first frame while playing.
      EXPECT_EQ(gate.Frames(), paused ? 0 : 1);
      if (c.frameSeeks) {
        EXPECT_EQ(r->SeekFrame(17), RESULT_OK);
      }
      gate.Open();
      r->Close();
      r->Release();
    }
  }
}

namespace {

// Keeps the time and kind of every delivered video packet, and counts the ends.
class VideoLog : public CZrObject {
public:
  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    std::lock_guard<std::mutex> l(mu);
    if (id == MSG_STREAM_FRAME) {
      CPacket* p = static_cast<CPacket*>(param1);
      if (p->FrameIsVideo()) {
        times.push_back(p->FrameGetTime());
        keys.push_back(p->FrameIsKey());
      }
    } else if (id == MSG_STREAM_END) {
      ++ends;
    }
    cv.notify_all();
    return 0;
  }
  bool WaitEnd() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return ends > 0; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CZrTime> times;
  std::vector<bool> keys;
  int ends = 0;
};

std::string Text(const CZrTime& t) {
  char buf[32];
  return t.FormatISO8601(buf, sizeof buf);
}

// The 64-bit or 32-bit movie duration of an MP4 file's mvhd, set to ticks.
void SetMovieDuration(Bytes& b, uint64_t ticks) {
  for (size_t p = 4; p + 40 < b.size(); ++p) {
    if (memcmp(&b[p], "mvhd", 4) != 0) continue;
    if (b[p + 4] == 1) {
      for (int i = 0; i < 8; ++i) b[p + 28 + i] = (uint8_t)(ticks >> (56 - 8 * i));
    } else {
      for (int i = 0; i < 4; ++i) b[p + 20 + i] = (uint8_t)(ticks >> (24 - 8 * i));
    }
    return;
  }
  ADD_FAILURE() << "no mvhd";
}

}  // namespace

// Backward play asked to begin behind the data (the last record's date an
// hour late or out of range, a header that claims 500 s for 4 s of
// samples) begins at the last key frame there is and plays the key frames
// back to the first, at once: no frame of another kind, nothing forward.
TEST_F(LocalFileR, BackwardFromBehindTheDataBeginsAtTheLastKeyFrame) {
  const CZrTime aviLine(ZrPackTime(2000, 1, 1, 0, 0, 0), 0);
  auto onLine = [&](int64_t ms) {
    CZrTime t = aviLine;
    t.Add(ms);
    return t;
  };
  struct Case {
    const char* name;
    const char* format;
    Bytes bytes;
    CZrTime target;                // a second before the end the file claims
    std::vector<CZrTime> keys;     // key frames expected, last first
    int64_t dateDamage;            // bytes the index scan skips for their date
  };
  std::vector<Case> cases;
  {
    // Key frames at 10:00:00..07 at 25 fps, 24 frames behind each; the very
    // last frame's hour one later (one bit), or its hour 26.
    for (int variant = 0; variant < 3; ++variant) {
      DavFile f;
      std::vector<CZrTime> keys;
      for (unsigned s = 0; s < 8; ++s) {
        f.Add(E(0xE1, T(10, 0, s), 300));
        keys.insert(keys.begin(), CZrTime(T(10, 0, s), 0));
        for (int i = 1; i < 25; ++i) {
          ERec r;
          r.type = 0xE0;
          r.length = 200;
          r.time = T(10, 0, s);
          r.ms = (uint16_t)(40 * i);
          const bool last = s == 7 && i == 24;
          if (last && variant == 0) r.time = T(11, 0, s);
          if (last && variant >= 1) r.time = ZrPackTime(2023, 5, 1, 26, 0, 3);
          f.Add(MakeE(r));
        }
      }
      CZrTime target = variant == 0 ? CZrTime(T(11, 0, 6), 960) : variant == 1 ? CZrTime(T(10, 0, 6), 920)
                                                                                : CZrTime(T(10, 0, 30), 0);
      cases.push_back({variant == 0 ? "dav an hour late" : variant == 1 ? "dav hour 26" : "dav hour 26, far",
                       "dav", f.bytes, target, keys, variant >= 1 ? 220 : 0});
    }
  }
  {
    // 100 frames at 25 fps, a key frame every 25; avih and strh claim 12,500.
    AviFile a = BuildAvi(Stream(100, 25));
    PutLE(a.bytes, 48, 12500, 4);
    PutLE(a.bytes, 140, 12500, 4);
    cases.push_back({"avi claiming 500 s", "avi", a.bytes, onLine(499000),
                     {onLine(3000), onLine(2000), onLine(1000), onLine(0)}, 0});
  }
  {
    Mp4Spec m;
    m.videoSamples = zrtest::Frames(100, 25, 40);
    const std::string p = dir.File("claim.mp4");
    ASSERT_TRUE(WriteMp4(p, m));
    FILE* f = fopen(p.c_str(), "rb");
    ASSERT_TRUE(f);
    Bytes b;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    SetMovieDuration(b, 500000);
    cases.push_back({"mp4 claiming 500 s", "mp4", b, onLine(499000),
                     {onLine(3000), onLine(2000), onLine(1000), onLine(0)}, 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string("back.") + c.format);
    WriteFile(path, c.bytes);
    const std::string f = c.format;
    Reader* dav = f == "dav" ? new Reader() : nullptr;
    IZrStream* r = dav                ? static_cast<IZrStream*>(dav)
                   : f == "avi"       ? static_cast<IZrStream*>(new CZrAVIFileR())
                                      : static_cast<IZrStream*>(new CZrMP4FileR());
    VideoLog log;
    ASSERT_EQ(r->Attach(&log, ZR_HANDLER(VideoLog::OnSignal)), 0);
    // As a host does: paused until the seek is given.
    r->Pause();
    CZrUrl url(("filer://local?format=" + f + "&filename=" + path).c_str());
    ASSERT_EQ(r->Open(&url), RESULT_OK);
    r->SetDirection(-1);
    r->Seek(&c.target);
    r->Resume();
    ASSERT_TRUE(log.WaitEnd());
    if (dav) {
      EXPECT_EQ(dav->DamageBytes(ZR_PASS_INDEX, ZR_DAMAGE_DATE), c.dateDamage);
    }
    r->Close();
    std::vector<std::string> got, want;
    for (const CZrTime& t : log.times) got.push_back(Text(t));
    for (const CZrTime& t : c.keys) want.push_back(Text(t));
    EXPECT_EQ(got, want);
    for (bool k : log.keys) EXPECT_TRUE(k);
    r->Release();
  }
}

namespace {

// Counts the packets of one play to its end.
class PacketCount : public CZrObject {
public:
  int OnSignal(CZrObject*, uint32_t id, void*, void*) {
    std::lock_guard<std::mutex> l(mu);
    if (id == MSG_STREAM_FRAME) ++packets;
    if (id == MSG_STREAM_END) ++ends;
    cv.notify_all();
    return 0;
  }
  bool WaitEnd() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return ends > 0; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int packets = 0, ends = 0;
};

}  // namespace

// Packet times are stepped, not converted: playing 40 s of video and audio
// through each reader asks the C runtime's local-time conversion a few
// times per second of media at most, never once per packet.
TEST_F(LocalFileR, NoLocalTimeConversionPerPacket) {
  enum { kSeconds = 40, kFps = 25 };
  const std::string dav = dir.File("c.dav"), avi = dir.File("c.avi"), mp4 = dir.File("c.mp4");
  {
    DavFile f;
    for (unsigned s = 0; s < kSeconds; ++s) {
      for (int i = 0; i < kFps; ++i) {
        f.Add(E(i == 0 ? 0xE1 : 0xE0, T(10, 0, s), 60, (uint16_t)(40 * i)));
        if (i % 3 == 0) f.Add(E(0xE3, T(10, 0, s), 160, (uint16_t)(40 * i)));
      }
    }
    WriteFile(dav, f.bytes);
    WriteFile(avi, BuildAvi(Stream(kSeconds * kFps, kFps, true)).bytes);
    Mp4Spec m;
    m.videoSamples = zrtest::Frames(kSeconds * kFps, kFps, 40);
    m.audio = Mp4Spec::ALAW;
    m.audioSamples = AudioFrames(kSeconds * 8, 1000, 1000);
    ASSERT_TRUE(WriteMp4(mp4, m));
  }
  for (const char* format : {"dav", "avi", "mp4"}) {
    SCOPED_TRACE(format);
    const std::string f = format;
    IZrStream* r = f == "dav"   ? static_cast<IZrStream*>(new CZrDavFileR())
                   : f == "avi" ? static_cast<IZrStream*>(new CZrAVIFileR())
                                : static_cast<IZrStream*>(new CZrMP4FileR());
    PacketCount count;
    ASSERT_EQ(r->Attach(&count, ZR_HANDLER(PacketCount::OnSignal)), 0);
    CZrUrl url(("filer://local?format=" + f + "&filename=" + (f == "dav" ? dav : f == "avi" ? avi : mp4)).c_str());
    const uint64_t before = ZrLocalTimeConversions();
    ASSERT_EQ(r->Open(&url), RESULT_OK);
    ASSERT_TRUE(count.WaitEnd());
    const uint64_t conversions = ZrLocalTimeConversions() - before;
    r->Close();
    r->Release();
    EXPECT_GE(count.packets, kSeconds * kFps);
    EXPECT_LE(conversions, (uint64_t)(8 * kSeconds + 40)) << count.packets << " packets";
  }
}
