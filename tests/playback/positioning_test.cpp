// Positioning over the frame index: seeks by time, frame and ratio, located
// reads, and the playback thread's use of them (pending seeks, the 0xE9
// rule, backward play).
#include <atomic>
#include <cmath>
#include <thread>

#include "playback_test_util.h"

using namespace zrtest;

namespace {

// Six seconds at 25 frames per second: a key record at each whole second
// from 10:00:00, then 24 frames. Index records 0..5, the closing record 6 at
// 10:00:06; 150 frames.
struct SixSeconds {
  DavFile f;
  std::vector<int> keys;  // record numbers of the key records
  SixSeconds() {
    for (unsigned s = 0; s < 6; ++s) {
      keys.push_back((int)f.records.size());
      f.Add(E(0xE1, T(10, 0, s), 60));
      for (int i = 0; i < 24; ++i) f.Add(E(0xE0, T(10, 0, s), 20));
    }
  }
  int64_t KeyOffset(int k) const { return f.offsets[keys[k]]; }
};

class Positioning : public ::testing::Test {
protected:
  void SetUp() override {
    UseUtc();
    path = dir.File("six.dav");
    WriteFile(path, six.f.bytes);
  }
  // A file without key records, which cannot be indexed.
  std::string KeylessFile() {
    std::string p = dir.File("keyless.dav");
    DavFile f;
    for (int i = 0; i < 20; ++i) f.Add(E(0xE0, T(10, 0, 0), 300));
    WriteFile(p, f.bytes);
    return p;
  }
  // A reader with the index built, no thread.
  void OpenIndexed(Reader& r) {
    ASSERT_EQ(r.OpenDirect(path), RESULT_OK);
    ASSERT_EQ(r.IndexDirect(), RESULT_OK);
  }
  TempDir dir;
  SixSeconds six;
  std::string path;
};

CZrTime At(unsigned h, unsigned m, unsigned s, uint16_t ms = 0) { return CZrTime(T(h, m, s), ms); }

TEST_F(Positioning, SeekRoundsUpToTheNextIndexedFrame) {
  const int64_t fileEnd = (int64_t)six.f.bytes.size();
  const int64_t untouched = 12345;
  struct Case {
    const char* name;
    CZrTime target;
    bool null;
    uint32_t result;
    int chosen;       // index record, -1: nothing moves
    int64_t readPos;
  } cases[] = {
      {"before the start", At(9, 0, 0), false, 0, 0, six.KeyOffset(0)},
      {"no target", CZrTime(), true, 0, 0, six.KeyOffset(0)},
      {"on record 3", At(10, 0, 3), false, 3, 3, six.KeyOffset(3)},
      {"between 3 and 4", At(10, 0, 3, 500), false, 3, 4, six.KeyOffset(4)},
      // After the last indexed frame: the closing record, at the end of the file.
      {"after the last key", At(10, 0, 5, 500), false, 5, 6, fileEnd},
      {"at the end", At(10, 0, 6), false, 0, -1, untouched},
      {"after the end", At(11, 0, 0), false, 0, -1, untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    OpenIndexed(r);
    r.SetReadPos(untouched);
    EXPECT_EQ(r.Seek(c.null ? nullptr : &c.target), c.result);
    EXPECT_EQ(r.ReadPos(), c.readPos);
    EXPECT_EQ(r.PendingPos(), 0);
    EXPECT_EQ(r.IndexPos(), c.chosen);
    EXPECT_EQ(r.AfterSeek(), c.chosen >= 0 ? 1 : 0);
    if (c.chosen >= 0) {
      EXPECT_EQ(r.SeekTime(), r.Index()[c.chosen].time);
    }
    r.CloseFile();
  }
}

TEST_F(Positioning, SeekToAFrameAfterAKeyPlaysTheKeyFirst) {
  // Index records E1 E9 E9 E1 E9, one second apart.
  DavFile f;
  const uint8_t types[] = {0xE1, 0xE9, 0xE9, 0xE1, 0xE9};
  for (unsigned i = 0; i < 5; ++i) {
    f.Add(E(types[i], T(10, 0, i), 300));
    f.Add(E(0xE0, T(10, 0, i), 40));
  }
  std::string p = dir.File("e9.dav");
  WriteFile(p, f.bytes);

  Reader r;
  Collector c;
  c.Attach(&r);
  r.Pause();
  CZrUrl url(Url(p).c_str());
  ASSERT_EQ(r.Open(&url), RESULT_OK);
  ASSERT_TRUE(r.WaitIndexed());
  CZrTime t = At(10, 0, 4);
  EXPECT_EQ(r.Seek(&t), 4u);
  EXPECT_EQ(r.ReadPos(), f.offsets[6]);     // the fourth record, a key
  EXPECT_EQ(r.PendingPos(), f.offsets[8]);  // then the fifth
  EXPECT_EQ(r.IndexPos(), 4);
  r.Resume();
  ASSERT_TRUE(c.WaitEnd());
  r.Close();
  std::vector<Bytes> expect = {f.records[6], f.records[8], f.records[9]};
  EXPECT_EQ(c.frames, expect);
}

TEST_F(Positioning, SeekBeforeTheIndexIsCarriedOutAfterIt) {
  Reader r;
  Collector c;
  c.Attach(&r);
  CZrTime t = At(10, 0, 3);
  EXPECT_EQ(r.Seek(&t), 0u);
  EXPECT_EQ(r.Seek(nullptr), 0u);  // stores nothing: the earlier target stays
  CZrUrl url(Url(path).c_str());
  ASSERT_EQ(r.Open(&url), RESULT_OK);
  ASSERT_TRUE(c.WaitEnd());
  r.Close();
  std::vector<Bytes> expect(six.f.records.begin() + six.keys[3], six.f.records.end());
  EXPECT_EQ(c.frames, expect);
}

TEST_F(Positioning, NewestSeekWinsOverAHeldBackOne) {
  // A host Seek that arrives just as the thread carries out a held-back one
  // must not be overwritten by it.
  class Racing : public Reader {
  public:
    uint32_t Seek(const CZrTime* time) override {
      if (std::this_thread::get_id() != host && !raced.exchange(true)) {
        // The thread's held-back seek: the host's newer one comes now. It
        // must come after the held-back one, whatever the wait here.
        other = std::thread([this] {
          Reader::Seek(&newer);
          std::lock_guard<std::mutex> l(mu);
          done = true;
          cv.notify_all();
        });
        started = true;
        std::unique_lock<std::mutex> l(mu);
        cv.wait_for(l, std::chrono::milliseconds(200), [&] { return done; });
      }
      return Reader::Seek(time);
    }
    const std::thread::id host = std::this_thread::get_id();
    std::atomic<bool> raced{false};
    std::atomic<bool> started{false};  // `other` exists
    std::thread other;
    CZrTime newer = At(10, 0, 4);
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  Racing r;
  r.Pause();
  CZrTime held = At(10, 0, 2);
  EXPECT_EQ(r.Seek(&held), 0u);
  CZrUrl url(Url(path).c_str());
  ASSERT_EQ(r.Open(&url), RESULT_OK);
  // The thread carries the held-back seek out on its first turn.
  for (int i = 0; i < 20000 && !r.started.load(); ++i) usleep(1000);
  ASSERT_TRUE(r.started.load());
  r.other.join();
  EXPECT_EQ(r.SeekTime(), T(10, 0, 4));
  EXPECT_EQ(r.IndexPos(), 4);
  r.Close();
}

TEST_F(Positioning, SeekRatioOutsideZeroToOneStaysInsideTheData) {
  Reader r;
  ASSERT_EQ(r.OpenDirect(KeylessFile()), RESULT_OK);  // cannot be indexed
  const int64_t end = r.DataEnd();
  struct Case {
    float ratio;
    int64_t readPos;
  } cases[] = {{1e30f, end}, {3.0f, end}, {-1e30f, 0}, {-0.5f, 0}, {NAN, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    EXPECT_EQ(r.SeekRatio(c.ratio), RESULT_OK);
    EXPECT_EQ(r.ReadPos(), c.readPos);
    CPacket* p = nullptr;
    if (r.ReadNextFrame(&p) == RESULT_OK) p->Release();
  }
  r.CloseFile();
}

TEST_F(Positioning, SeekFrameIndexFindsTheRecordHoldingTheFrame) {
  struct Case {
    int64_t frame;
    int result;
    int key;  // key record, whose frame number comes out
  } cases[] = {
      {0, 0, 0}, {24, 0, 0}, {25, 0, 1}, {75, 0, 3}, {149, 0, 5},
      {150, 0, 5},  // the count names the last frame
      {151, -1, -1}, {-1, -1, -1},
  };
  Reader r;
  OpenIndexed(r);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    r.SetReadPos(7);
    int64_t key = -99;
    EXPECT_EQ(r.SeekFrameIndex(c.frame, &key), c.result);
    EXPECT_EQ(r.ReadPos(), c.result == 0 ? six.KeyOffset(c.key) : 7);
    EXPECT_EQ(key, c.result == 0 ? 25 * c.key : -99);
  }
  // SeekFrame is the same on an indexed file.
  EXPECT_EQ(r.SeekFrame(30), 0);
  EXPECT_EQ(r.ReadPos(), six.KeyOffset(1));
  EXPECT_EQ(r.SeekFrame(1000), -1);
  r.CloseFile();

  // Not indexed: SeekFrameIndex fails, SeekFrame answers 0 and moves nothing.
  Reader u;
  ASSERT_EQ(u.OpenDirect(KeylessFile()), RESULT_OK);
  u.SetReadPos(7);
  int64_t key = 0;
  EXPECT_EQ(u.SeekFrameIndex(0, &key), -1);
  EXPECT_EQ(u.SeekFrame(30), 0);
  EXPECT_EQ(u.ReadPos(), 7);
  u.CloseFile();
}

TEST_F(Positioning, SeekRatio) {
  struct Case {
    float ratio;
    int result;
    int key;
  } cases[] = {
      {0.0f, 0, 0}, {0.5f, 0, 3}, {1.0f, 0, 5}, {1.5f, -1, -1}, {-0.1f, -1, -1}, {NAN, -1, -1},
  };
  Reader r;
  OpenIndexed(r);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    r.SetReadPos(7);
    EXPECT_EQ(r.SeekRatio(c.ratio), c.result);
    EXPECT_EQ(r.ReadPos(), c.result == 0 ? six.KeyOffset(c.key) : 7);
  }
  r.CloseFile();

  // Not indexed: a byte position between the start offset and the data end,
  // from which ReadFrame finds the next record.
  std::string p = dir.File("10000.dav");
  DavFile f;  // no key record: the index cannot be built
  f.Add(E(0xE0, T(10, 0, 0), 4980));
  f.Add(E(0xE0, T(10, 0, 0), 4980));
  ASSERT_EQ(f.bytes.size(), 10000u);
  WriteFile(p, f.bytes);
  Reader u;
  ASSERT_EQ(u.OpenDirect(p), RESULT_OK);
  EXPECT_EQ(u.SeekRatio(0.5f), 0);
  EXPECT_EQ(u.ReadPos(), 5000);
  CPacket* pk = nullptr;
  ASSERT_EQ(u.ReadNextFrame(&pk), RESULT_OK);
  EXPECT_EQ(PacketBytes(pk), f.records[1]);
  pk->Release();
  EXPECT_EQ(u.SeekRatio(0.25f), 0);
  EXPECT_EQ(u.ReadPos(), 2500);
  u.CloseFile();
}

TEST_F(Positioning, LocatedFramesRunFromTheKeyToTheFrame) {
  Reader r;
  OpenIndexed(r);
  r.Pause();
  for (uint32_t frame : {25u, 27u, 49u, 149u}) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(r.LocateFrame(frame), RESULT_OK);
    int first = six.keys[frame / 25];
    std::vector<Bytes> got;
    for (CPacket* p; r.ReadLocatedFrame(&p) == RESULT_OK;) {
      got.push_back(PacketBytes(p));
      p->Release();
    }
    std::vector<Bytes> expect(six.f.records.begin() + first, six.f.records.begin() + first + frame % 25 + 1);
    EXPECT_EQ(got, expect);
    CPacket* p = nullptr;
    EXPECT_EQ(r.ReadLocatedFrame(&p), RESULT_FAIL);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(r.LocateFrame(151), RESULT_FAIL);
  r.CloseFile();
}

TEST_F(Positioning, BackwardPlayStepsDownToTheFirstRecordThenEnds) {
  Reader r;
  Collector c;
  c.Attach(&r);
  r.Pause();
  CZrUrl url(Url(path).c_str());
  ASSERT_EQ(r.Open(&url), RESULT_OK);
  ASSERT_TRUE(r.WaitIndexed());
  CZrTime t = At(10, 0, 3);
  EXPECT_EQ(r.Seek(&t), 3u);
  EXPECT_EQ(r.SetDirection(-1), RESULT_OK);
  r.Resume();
  ASSERT_TRUE(c.WaitFor([&] { return c.ends >= 2; }));
  r.Close();
  std::vector<Bytes> expect;
  for (int k = 3; k >= 0; --k) expect.push_back(six.f.records[six.keys[k]]);
  EXPECT_EQ(c.frames, expect);
  for (size_t after : c.endAfter) EXPECT_EQ(after, 4u);
}

TEST_F(Positioning, BackwardFromBehindTheLastKeyStartsAtIt) {
  Reader r;
  Collector c;
  c.Attach(&r);
  r.Pause();
  CZrUrl url(Url(path).c_str());
  ASSERT_EQ(r.Open(&url), RESULT_OK);
  ASSERT_TRUE(r.WaitIndexed());
  CZrTime t = At(10, 0, 5, 500);  // after the last key frame, before the end
  EXPECT_EQ(r.Seek(&t), 5u);
  EXPECT_EQ(r.SetDirection(-1), RESULT_OK);
  r.Resume();
  ASSERT_TRUE(c.WaitFor([&] { return c.ends >= 2; }));
  r.Close();
  std::vector<Bytes> expect;
  for (int k = 5; k >= 0; --k) expect.push_back(six.f.records[six.keys[k]]);
  EXPECT_EQ(c.frames, expect);
}

TEST_F(Positioning, TimeSeeksReachKeyFramesWithinASecond) {
  // Key frames at 01.000, 01.500 and 02.000, five frames behind each.
  DavFile f;
  std::vector<int> keys;
  for (int k = 0; k < 3; ++k) {
    keys.push_back((int)f.records.size());
    f.Add(E(0xE1, T(10, 0, 1 + k / 2), 80, k == 1 ? 500 : 0));
    for (int i = 0; i < 5; ++i) f.Add(E(0xE0, T(10, 0, 1 + k / 2), 40, (uint16_t)(k == 1 ? 540 + 40 * i : 40 + 40 * i)));
  }
  std::string ms = dir.File("ms.dav");
  WriteFile(ms, f.bytes);
  struct Case {
    CZrTime target;
    int key;  // key record played from
  } cases[] = {
      {At(10, 0, 1, 0), 0}, {At(10, 0, 1, 200), 1}, {At(10, 0, 1, 500), 1}, {At(10, 0, 1, 501), 2},
  };
  Reader r;
  ASSERT_EQ(r.OpenDirect(ms), RESULT_OK);
  ASSERT_EQ(r.IndexDirect(), RESULT_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.millisecond);
    r.Seek(&c.target);
    EXPECT_EQ(r.ReadPos(), f.offsets[keys[c.key]]);
  }
  r.CloseFile();

  // Backward play from the end shows the key at 01.500 too.
  Reader b;
  Collector col;
  col.Attach(&b);
  b.Pause();
  CZrUrl url(Url(ms).c_str());
  ASSERT_EQ(b.Open(&url), RESULT_OK);
  ASSERT_TRUE(b.WaitIndexed());
  CZrTime t = At(10, 0, 2, 100);
  b.Seek(&t);
  EXPECT_EQ(b.SetDirection(-1), RESULT_OK);
  b.Resume();
  ASSERT_TRUE(col.WaitFor([&] { return col.ends >= 2; }));
  b.Close();
  std::vector<Bytes> expect = {f.records[keys[2]], f.records[keys[1]], f.records[keys[0]]};
  EXPECT_EQ(col.frames, expect);
}

TEST_F(Positioning, BackwardWithoutASeekPlaysForward) {
  Reader r;
  Collector c;
  c.Attach(&r);
  EXPECT_EQ(r.SetDirection(-1), RESULT_OK);
  CZrUrl url(Url(path).c_str());
  ASSERT_EQ(r.Open(&url), RESULT_OK);
  ASSERT_TRUE(c.WaitEnd());
  r.Close();
  EXPECT_EQ(c.frames, six.f.records);
}

}  // namespace

namespace {

// Files on which the index that playback builds as it goes, completed when
// an operation needs it, must give what a whole index built first gives.
std::vector<std::pair<const char*, DavFile>> OnePassFixtures() {
  std::vector<std::pair<const char*, DavFile>> out;
  {
    DavFile f;  // a gap of five minutes, and milliseconds
    for (unsigned s = 0; s < 3; ++s) {
      f.Add(E(0xE1, T(10, 0, s), 90, 0));
      for (int i = 1; i < 5; ++i) f.Add(E(0xE0, T(10, 0, s), 40, (uint16_t)(200 * i)));
    }
    for (unsigned s = 0; s < 2; ++s) {
      f.Add(E(0xE1, T(10, 5, s), 90, 100));
      for (int i = 0; i < 4; ++i) f.Add(E(0xE0, T(10, 5, s), 40));
    }
    out.push_back({"gap", f});
  }
  {
    DavFile f;  // 0xE9 records and audio
    for (unsigned s = 0; s < 4; ++s) {
      f.Add(E(0xE1, T(10, 0, s), 90));
      f.Add(E(0xE0, T(10, 0, s), 40, 250));
      f.Add(E(0xE9, T(10, 0, s), 40, 500));
      f.Add(E(0xE3, T(10, 0, s), 160, 500));
      f.Add(E(0xE0, T(10, 0, s), 40, 750));
    }
    out.push_back({"0xE9", f});
  }
  {
    DavFile f;  // damage: a zero length and a length past the end of the file
    ERec zero;
    zero.type = 0xE1;
    zero.length = 0;
    ERec past;
    past.type = 0xE0;
    past.length = 0x700000;
    past.payload = 40;
    for (unsigned s = 0; s < 4; ++s) {
      f.Add(E(0xE1, T(10, 0, s), 90));
      f.Add(s == 1 ? MakeE(zero) : E(0xE0, T(10, 0, s), 40));
      f.Add(s == 2 ? MakeE(past) : E(0xE0, T(10, 0, s), 40));
      f.Add(E(0xE0, T(10, 0, s), 40));
    }
    out.push_back({"damage", f});
  }
  {
    DavFile f;  // family F
    for (unsigned s = 0; s < 4; ++s) {
      f.Add(FD(90, T(10, 0, s)));
      f.Add(FC(40));
      f.Add(F0(160));
      f.Add(FC(40));
    }
    out.push_back({"family F", f});
  }
  return out;
}

struct Outcome {
  int64_t result, readPos, pendingPos, key, frameCount;
  int64_t chosen;  // offset of the index record a seek chose; -1 none
  ZRTIME seekTime;
  bool operator==(const Outcome& o) const {
    return result == o.result && readPos == o.readPos && pendingPos == o.pendingPos && key == o.key &&
           frameCount == o.frameCount && chosen == o.chosen && seekTime == o.seekTime;
  }
};

// Runs the positioning operations of the table on a reader; each starts
// from the same read position.
std::vector<Outcome> RunSeeks(Reader& r, bool timesOnly = false) {
  std::vector<Outcome> out;
  const CZrTime times[] = {CZrTime(T(9, 0, 0), 0),   CZrTime(T(10, 0, 1), 0),   CZrTime(T(10, 0, 1), 300),
                           CZrTime(T(10, 0, 2), 600), CZrTime(T(10, 3, 0), 0),   CZrTime(T(10, 5, 0), 100),
                           CZrTime(T(10, 5, 1), 500), CZrTime(T(10, 0, 3), 900), CZrTime(T(11, 0, 0), 0)};
  for (int op = 0; op < (timesOnly ? 9 : 9 + 8 + 5); ++op) {
    r.SetReadPos(7);
    Outcome o{};
    o.key = -1;
    if (op < 9) {
      o.result = r.Seek(&times[op]);
    } else if (op < 17) {
      const int64_t frames[] = {0, 1, 4, 5, 9, 12, 16, 100};
      o.result = r.SeekFrameIndex(frames[op - 9], &o.key);
    } else {
      const float ratios[] = {0.0f, 0.3f, 0.5f, 0.99f, 1.0f};
      o.result = r.SeekRatio(ratios[op - 17]);
    }
    o.readPos = r.ReadPos();
    o.pendingPos = r.PendingPos();
    const int32_t at = r.IndexPos();
    if (at == IZrLocalFileR::INDEX_POS_BY_OFFSET)
      o.chosen = r.SeekOffset();
    else
      o.chosen = at >= 0 ? r.Index()[(size_t)at].offset : -1;
    o.seekTime = r.SeekTime();
    // The frame count would complete the index.
    if (!timesOnly) r.GetFrameCount(&o.frameCount);
    out.push_back(o);
  }
  return out;
}

}  // namespace

TEST_F(Positioning, OnePassGivesWhatTheWholeIndexGives) {
  for (auto& [name, f] : OnePassFixtures()) {
    SCOPED_TRACE(name);
    Append(f.bytes, Filler(1100));  // over 1024 bytes whatever the records
    std::string p = dir.File("onepass.dav");
    WriteFile(p, f.bytes);
    Reader whole;
    ASSERT_EQ(whole.OpenDirect(p), RESULT_OK);
    ASSERT_EQ(whole.IndexDirect(), RESULT_OK);
    const std::vector<ZrIndexRecord> index = whole.Index();
    const std::vector<Outcome> expect = RunSeeks(whole);
    whole.CloseFile();
    // Playback has delivered none, some or all of the records first.
    for (int played : {0, 3, 1000}) {
      SCOPED_TRACE(played);
      Reader r;
      ASSERT_EQ(r.OpenDirect(p), RESULT_OK);
      CPacket* pk = nullptr;
      for (int i = 0; i < played && r.ReadNextFrame(&pk) == RESULT_OK; ++i) pk->Release();
      EXPECT_TRUE(RunSeeks(r) == expect);
      std::vector<ZrIndexRecord> got = r.Index();
      ASSERT_EQ(got.size(), index.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].offset, index[i].offset) << i;
        EXPECT_EQ(got[i].frame, index[i].frame) << i;
        EXPECT_EQ(got[i].time, index[i].time) << i;
        EXPECT_EQ(got[i].millisecond, index[i].millisecond) << i;
        EXPECT_EQ(got[i].type, index[i].type) << i;
      }
      r.CloseFile();
    }
  }
}

TEST_F(Positioning, BisectionGivesWhatTheWholeIndexGives) {
  for (auto& [name, f] : OnePassFixtures()) {
    SCOPED_TRACE(name);
    Append(f.bytes, Filler(1100));
    std::string p = dir.File("bisect.dav");
    WriteFile(p, f.bytes);
    Reader whole;
    ASSERT_EQ(whole.OpenDirect(p), RESULT_OK);
    ASSERT_EQ(whole.IndexDirect(), RESULT_OK);
    const std::vector<Outcome> expect = RunSeeks(whole, true);
    whole.CloseFile();
    for (int played : {1, 3}) {
      for (int64_t span : {64, 300, 2000}) {
        SCOPED_TRACE(::testing::Message() << played << " played, span " << span);
        // Each seek on a reader of its own, so that no seek finds the
        // index that another one completed.
        for (size_t op = 0; op < expect.size(); ++op) {
          Reader r;
          r.m_bisectFrom = 0;
          r.m_bisectSpan = span;
          ASSERT_EQ(r.OpenDirect(p), RESULT_OK);
          CPacket* pk = nullptr;
          for (int i = 0; i < played && r.ReadNextFrame(&pk) == RESULT_OK; ++i) pk->Release();
          std::vector<Outcome> got = RunSeeks(r, true);
          EXPECT_TRUE(got[op] == expect[op]) << "seek " << op << ": result " << got[op].result << "/"
                                             << expect[op].result << " readPos " << got[op].readPos << "/"
                                             << expect[op].readPos << " pending " << got[op].pendingPos << "/"
                                             << expect[op].pendingPos << " chosen " << got[op].chosen << "/"
                                             << expect[op].chosen << " time " << got[op].seekTime << "/"
                                             << expect[op].seekTime;
          r.CloseFile();
        }
      }
    }
  }
}

TEST_F(Positioning, GrowingFileSeeksAndCountsWhatWasWrittenLater) {
  DavFile f;
  for (unsigned s = 0; s < 6; ++s) {
    f.Add(E(0xE1, T(10, 0, s), 300));
    for (int i = 0; i < 4; ++i) f.Add(E(0xE0, T(10, 0, s), 200));
  }
  const size_t firstPart = (size_t)f.offsets[15];  // three seconds
  std::string p = dir.File("growing.dav");
  WriteFile(p, Bytes(f.bytes.begin(), f.bytes.begin() + (long)firstPart));
  Reader r;
  ASSERT_EQ(r.OpenDirect(p), RESULT_OK);
  int64_t count = 0;
  EXPECT_EQ(r.GetFrameCount(&count), RESULT_OK);
  EXPECT_EQ(count, 15);
  AppendFile(p, Bytes(f.bytes.begin() + (long)firstPart, f.bytes.end()));
  EXPECT_EQ(r.GetFrameCount(&count), RESULT_OK);
  EXPECT_EQ(count, 30);
  CZrTime t(T(10, 0, 4), 500);
  EXPECT_EQ(r.Seek(&t), 4u);
  EXPECT_EQ(r.ReadPos(), f.offsets[25]);
  int64_t key = 0;
  EXPECT_EQ(r.SeekFrameIndex(22, &key), RESULT_OK);
  EXPECT_EQ(key, 20);
  EXPECT_EQ(r.ReadPos(), f.offsets[20]);
  r.CloseFile();

  // Played as it grows: what playback delivers joins the whole index.
  WriteFile(p, Bytes(f.bytes.begin(), f.bytes.begin() + (long)firstPart));
  Reader live;
  ASSERT_EQ(live.OpenDirect(p), RESULT_OK);
  CPacket* pk = nullptr;
  int played = 0;
  for (; live.ReadNextFrame(&pk) == RESULT_OK; ++played) pk->Release();
  EXPECT_EQ(played, 15);
  EXPECT_TRUE(live.IsIndexed());
  AppendFile(p, Bytes(f.bytes.begin() + (long)firstPart, f.bytes.end()));
  for (; live.ReadNextFrame(&pk) == RESULT_OK; ++played) pk->Release();
  EXPECT_EQ(played, 30);
  EXPECT_EQ(live.GetFrameCount(&count), RESULT_OK);
  EXPECT_EQ(count, 30);
  EXPECT_EQ(live.Index().size(), 7u);
  EXPECT_EQ(live.EndTime(), T(10, 0, 5));
  live.CloseFile();
}

namespace {

// Files for time seeks with key records larger than the window the reader
// looks at the file through (so that a record's head and end lie in
// different reads), and the targets to seek on each: every key frame's
// time, just before and between records, the first and last second, a gap,
// before the start and after the end.
struct SeekFile {
  const char* name;
  DavFile f;
  std::vector<CZrTime> targets;
};

constexpr uint32_t kLargeKey = 70000;

std::vector<CZrTime> TargetsOf(const DavFile& f) {
  std::vector<CZrTime> out;
  CZrTime first, last;
  for (const Bytes& r : f.records) {
    ZrRecordHead h;
    if (!ZrParseRecordHead(r.data(), r.size(), &h) || !h.layout->dated) continue;
    CZrTime t(ZrLoadU32LE(r.data() + 8), h.layout->milliseconds ? ZrLoadU16LE(r.data() + 12) : 0);
    if (!t.IsValid()) continue;
    if (first.IsEmpty()) first = t;
    last = t;
    if (h.layout->indexPoint) {
      out.push_back(t);
      CZrTime before = t, between = t;
      before.Sub(1);
      between.Add(300);
      out.push_back(before);
      out.push_back(between);
    }
  }
  CZrTime earlier = first, later = last, lastSecond = last, endish = last;
  earlier.Sub(5000);
  later.Add(5000);
  lastSecond.Add(500);
  endish.Add(999);
  out.insert(out.end(), {earlier, first, last, lastSecond, endish, later});
  return out;
}

std::vector<SeekFile> SeekFiles() {
  std::vector<SeekFile> out;
  auto add = [&](const char* name, DavFile f) { out.push_back({name, f, TargetsOf(f)}); };
  {
    DavFile f;  // family E at 5 frames per second, a gap of 40 seconds
    for (unsigned s = 0; s < 10; ++s) {
      const unsigned at = s < 5 ? s : s + 40;
      f.Add(E(0xE1, T(10, 0, at), kLargeKey));
      for (int i = 1; i < 5; ++i) f.Add(E(0xE0, T(10, 0, at), 3000, (uint16_t)(200 * i)));
    }
    add("gap", f);
  }
  {
    DavFile f;  // 0xE9 records between the key records, and audio
    for (unsigned s = 0; s < 8; ++s) {
      f.Add(E(0xE1, T(10, 0, s), kLargeKey));
      f.Add(E(0xE0, T(10, 0, s), 3000, 200));
      f.Add(E(0xE9, T(10, 0, s), 3000, 400));
      f.Add(E(0xE3, T(10, 0, s), 320, 380));
      f.Add(E(0xE0, T(10, 0, s), 3000, 600));
      f.Add(E(0xE0, T(10, 0, s), 3000, 800));
    }
    add("0xE9", f);
  }
  {
    DavFile f;  // family F: whole seconds, several key frames in one
    for (unsigned s = 0; s < 8; ++s) {
      for (int k = 0; k < 2; ++k) {
        f.Add(FD(kLargeKey, T(10, 0, s)));
        f.Add(FC(3000));
        f.Add(F0(320));
        f.Add(FC(3000));
      }
    }
    add("family F", f);
  }
  {
    DavFile f;  // damage: bytes without a record, a zero length, a date out of range
    ERec zero;
    zero.type = 0xE1;
    zero.length = 0;
    ERec badDate;
    badDate.type = 0xE1;
    badDate.time = ZrPackTime(2023, 5, 1, 26, 0, 3);
    badDate.length = kLargeKey;
    for (unsigned s = 0; s < 8; ++s) {
      f.Add(E(0xE1, T(10, 0, s), kLargeKey));
      if (s == 2) f.Add(Filler(100000));
      if (s == 4) f.Add(MakeE(zero));
      if (s == 5) f.Add(MakeE(badDate));
      for (int i = 1; i < 5; ++i) f.Add(E(0xE0, T(10, 0, s), 3000, (uint16_t)(200 * i)));
    }
    add("damage", f);
  }
  {
    DavFile f;  // the clock steps back by five seconds half way
    for (unsigned s = 0; s < 16; ++s) {
      const unsigned at = s < 8 ? s : s - 5;
      f.Add(E(0xE1, T(10, 0, at), kLargeKey));
      for (int i = 1; i < 5; ++i) f.Add(E(0xE0, T(10, 0, at), 3000, (uint16_t)(200 * i)));
    }
    add("step back", f);
  }
  return out;
}

std::string Text(const CZrTime& t) {
  char buf[32];
  return t.FormatISO8601(buf, sizeof buf);
}

struct TimeSeek {
  uint32_t result;
  int64_t readPos, pendingPos, chosen;
  ZRTIME seekTime;
  bool operator==(const TimeSeek& o) const {
    return result == o.result && readPos == o.readPos && pendingPos == o.pendingPos && chosen == o.chosen &&
           seekTime == o.seekTime;
  }
};

TimeSeek SeekOnce(Reader& r, const CZrTime& t) {
  r.SetReadPos(7);
  TimeSeek o{};
  o.result = r.Seek(&t);
  o.readPos = r.ReadPos();
  o.pendingPos = r.PendingPos();
  const int32_t at = r.IndexPos();
  if (at == IZrLocalFileR::INDEX_POS_BY_OFFSET)
    o.chosen = r.SeekOffset();
  else
    o.chosen = at >= 0 ? r.Index()[(size_t)at].offset : -1;
  o.seekTime = r.SeekTime();
  return o;
}

}  // namespace

// A time seek on a reader that has built no index yet (played nothing, or a
// little) lands where the same seek lands over the whole index, whether it
// looks through the file by bisection (threshold lowered) or indexes up to
// its target (threshold as shipped), however far it bisects.
TEST_F(Positioning, TimeSeeksLandWhereTheWholeIndexSays) {
  for (const SeekFile& sf : SeekFiles()) {
    SCOPED_TRACE(sf.name);
    const std::string p = dir.File("seek.dav");
    WriteFile(p, sf.f.bytes);
    Reader whole;
    ASSERT_EQ(whole.OpenDirect(p), RESULT_OK);
    ASSERT_EQ(whole.IndexDirect(), RESULT_OK);
    std::vector<TimeSeek> expect;
    for (const CZrTime& t : sf.targets) expect.push_back(SeekOnce(whole, t));
    whole.CloseFile();

    struct Way {
      int64_t from, span;
      int played;
    } ways[] = {{0, 4096, 0}, {0, 100000, 0}, {0, 2 << 20, 0}, {0, 4096, 3}, {64 << 20, 2 << 20, 0}};
    for (const Way& w : ways) {
      int64_t bisected = 0;
      for (size_t i = 0; i < sf.targets.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "bisect from " << w.from << ", span " << w.span << ", "
                                          << w.played << " played, target " << Text(sf.targets[i]));
        Reader r;
        r.m_bisectFrom = w.from;
        r.m_bisectSpan = w.span;
        ASSERT_EQ(r.OpenDirect(p), RESULT_OK);
        CPacket* pk = nullptr;
        for (int k = 0; k < w.played && r.ReadNextFrame(&pk) == RESULT_OK; ++k) pk->Release();
        const TimeSeek got = SeekOnce(r, sf.targets[i]);
        EXPECT_TRUE(got == expect[i]) << "result " << got.result << "/" << expect[i].result << " readPos "
                                      << got.readPos << "/" << expect[i].readPos << " pending " << got.pendingPos
                                      << "/" << expect[i].pendingPos << " chosen " << got.chosen << "/"
                                      << expect[i].chosen;
        bisected += r.m_bisectAnswers;
        r.CloseFile();
      }
      // On the files whose times grow and which hold no damage, the
      // bisection answers all but the targets at the file's start.
      if (w.from == 0) {
        const std::string name = sf.name;
        if (name != "step back" && name != "damage") {
          EXPECT_GE(bisected, (int64_t)sf.targets.size() * 3 / 4) << w.span;
        }
      } else {
        EXPECT_EQ(bisected, 0);
      }
    }
  }
}
