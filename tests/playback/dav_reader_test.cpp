// The DAV reader: the start-code finder, the index scan, the probe, reading
// records (families, damage, cut and growing files) and the frame-end walk.
#include "playback_test_util.h"

using namespace zrtest;

namespace {

class DavReader : public ::testing::Test {
protected:
  void SetUp() override { UseUtc(); }
  TempDir dir;
};

TEST_F(DavReader, FindStartCodeStopsOnlyAtItsTypes) {
  struct Case {
    Bytes bytes;
    int result;
  } cases[] = {
      {{}, -1},
      {{0x00, 0x00, 0x01}, -1},
      {{0x00, 0x00, 0x01, 0xE0}, 0},
      {{0x00, 0x00, 0x00, 0x01, 0xFD}, 1},
      // 0xE7, 0xE9, 0xFA, 0xFB and 0xFE are passed over.
      {{0x00, 0x00, 0x01, 0xE7, 0x00, 0x00, 0x01, 0xE9, 0x00, 0x00, 0x01, 0xFA, 0x00, 0x00, 0x01, 0xFB,
        0x00, 0x00, 0x01, 0xFE, 0x00, 0x00, 0x01, 0xE3},
       20},
      {{0x55, 0x00, 0x00, 0x01, 0xEB}, 1},
      {{0x55, 0x00, 0x00, 0x01, 0xF0}, 1},
      {{0x55, 0x00, 0x00, 0x01, 0xFC}, 1},
      {{0x55, 0x00, 0x00, 0x01, 0xE1}, 1},
      {{0x00, 0x01, 0x00, 0x00, 0x02, 0xE0}, -1},
  };
  Reader r;
  for (const Case& c : cases) {
    EXPECT_EQ(r.FindStartCode(c.bytes.empty() ? nullptr : c.bytes.data(), (uint32_t)c.bytes.size()), c.result);
  }
}

struct IndexCase {
  const char* name;
  std::vector<Bytes> records;
  std::vector<int> indexed;         // which records become index records
  std::vector<int64_t> frames;      // their frame numbers
  int64_t frameCount;
};

TEST_F(DavReader, IndexHoldsKeyRecordsWithTheirFrameNumbers) {
  const Bytes e1 = E(0xE1, T(10, 0, 0)), e0 = E(0xE0, T(10, 0, 0)), e9 = E(0xE9, T(10, 0, 0));
  const Bytes e1b = E(0xE1, T(10, 0, 1));
  const Bytes e3 = E(0xE3, T(10, 0, 0), 160);
  ERec zero;
  zero.type = 0xE1;
  zero.length = 0;
  const Bytes e1zero = MakeE(zero);
  IndexCase cases[] = {
      {"plain", {e1, e0, e0, e9, e0, e1b}, {0, 3, 5}, {0, 3, 5}, 6},
      {"audio between", {e1, e0, e3, e0, e9, e0, e3, e1b}, {0, 4, 7}, {0, 3, 5}, 6},
      // A zero length is damage: the scan moves on by 4 bytes.
      {"zero length", {e1, e0, e1zero, e0, e9, e0, e1b}, {0, 4, 6}, {0, 3, 5}, 6},
      // Frames before the first index record: that record still counts from 0.
      {"leading frames", {e0, e0, e1, e0, e1b}, {2, 4}, {0, 4}, 5},
      {"family F", {FD(500, T(10, 0, 0)), FC(300), F0(160), FC(300), FD(500, T(10, 0, 1)), FC(300)},
       {0, 4}, {0, 3}, 5},
      // 0xFB is neither indexed nor counted.
      {"0xFB", {FD(500, T(10, 0, 0)), FD(300, T(10, 0, 0), 25, 40, 30, 0xFB), FC(300), FD(500, T(10, 0, 1))},
       {0, 3}, {0, 2}, 3},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    DavFile f;
    for (const Bytes& r : c.records) f.Add(r);
    Append(f.bytes, Filler(1100));  // over 1024 bytes whatever the records
    std::string path = dir.File(std::string(c.name) + ".dav");
    WriteFile(path, f.bytes);
    Reader r;
    ASSERT_EQ(r.OpenDirect(path), RESULT_OK);
    ASSERT_EQ(r.IndexDirect(), RESULT_OK);
    std::vector<ZrIndexRecord> idx = r.Index();
    ASSERT_EQ(idx.size(), c.indexed.size() + 1);
    for (size_t i = 0; i < c.indexed.size(); ++i) {
      EXPECT_EQ(idx[i].offset, f.offsets[c.indexed[i]]);
      EXPECT_EQ(idx[i].size, f.records[c.indexed[i]].size());
      EXPECT_EQ(idx[i].frame, c.frames[i]);
      EXPECT_EQ(idx[i].rate, 25u);
      EXPECT_EQ(idx[i].type, f.records[c.indexed[i]][3]);
    }
    const ZrIndexRecord& closing = idx.back();
    EXPECT_EQ(closing.offset, (int64_t)f.bytes.size());
    EXPECT_EQ(closing.size, 0u);
    EXPECT_EQ(closing.frame, c.frameCount);
    EXPECT_EQ(closing.type, 0u);
    int64_t count = -1;
    EXPECT_EQ(r.GetFrameCount(&count), RESULT_OK);
    EXPECT_EQ(count, c.frameCount);
    EXPECT_TRUE(r.IsIndexed());
    r.CloseFile();
  }
}

TEST_F(DavReader, IndexEndTimeCountsFramesBehindTheLastKey) {
  struct Case {
    ZRTIME last;
    uint8_t rateByte;
    int framesBehind;  // frames from the last key record to the end, itself included
    int result;
    ZRTIME end;
  } cases[] = {
      {T(10, 0, 0), 100, 50, 0, T(10, 0, 2)},
      {T(10, 0, 0), 100, 49, 0, T(10, 0, 1)},  // integer division
      {T(10, 0, 59), 100, 75, 0, T(10, 1, 2)},
      {ZrPackTime(2023, 12, 31, 23, 59, 59), 40, 10, 0, ZrPackTime(2024, 1, 1, 0, 0, 0)},
      {T(10, 0, 0), 103, 52, 0, T(10, 0, 2)},  // 26 frames per second
      {T(10, 0, 0), 1, 10, 1, 0},              // rate 0: no end, no index
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framesBehind);
    DavFile f;
    ERec k;
    k.type = 0xE1;
    k.time = T(9, 59, 0);
    k.rateByte = c.rateByte;
    f.Add(MakeE(k));
    k.time = c.last;
    f.Add(MakeE(k));
    for (int i = 1; i < c.framesBehind; ++i) f.Add(E(0xE0, c.last, 20));
    std::string path = dir.File("end.dav");
    WriteFile(path, Cat({f.bytes, Filler(1100)}));
    Reader r;
    ASSERT_EQ(r.OpenDirect(path), RESULT_OK);
    EXPECT_EQ(r.IndexDirect(), c.result);
    if (c.result == 0) {
      EXPECT_EQ(r.EndTime(), c.end);
      EXPECT_EQ(r.StartTime(), T(9, 59, 0));
      EXPECT_EQ(r.Index().back().time, c.end);
    } else {
      EXPECT_TRUE(r.Index().empty());
      EXPECT_FALSE(r.IsIndexed());
    }
    r.CloseFile();
  }
}

TEST_F(DavReader, IndexFailsWithoutKeyRecordsOrFile) {
  std::string path = dir.File("none.dav");
  DavFile f;
  for (int i = 0; i < 20; ++i) f.Add(E(0xE0, T(10, 0, 0)));
  WriteFile(path, f.bytes);
  Reader r;
  ASSERT_EQ(r.OpenDirect(path), RESULT_OK);
  EXPECT_EQ(r.BuildIndex(), 1);
  unlink(path.c_str());
  EXPECT_EQ(r.BuildIndex(), RESULT_OPEN_FAILED);
  r.CloseFile();
}

// A file long enough for the probe's windows: a key record, filler frames
// and a last key record within the last window.
Bytes ProbeFixture(uint8_t firstType, ZRTIME first, uint8_t lastType, ZRTIME last, uint8_t rate = 25) {
  DavFile f;
  if (firstType == 0xFD || firstType == 0xFB)
    f.Add(FD(200, first, rate, 40, 30, firstType));
  else
    f.Add(E(firstType, first, 200));
  for (int i = 0; i < 40; ++i) f.Add(firstType >= 0xF0 ? FC(300) : E(0xE0, first, 300));
  if (lastType == 0xFD || lastType == 0xFB)
    f.Add(FD(100, last, rate, 40, 30, lastType));
  else
    f.Add(E(lastType, last, 100));
  return f.bytes;
}

TEST_F(DavReader, ProbeGivesTimesAndEstimateBeforeTheIndex) {
  struct Case {
    const char* name;
    Bytes file;
    ZRTIME start, end;
    int64_t count;
  } cases[] = {
      {"E", ProbeFixture(0xE1, T(10, 0, 0), 0xE1, T(10, 0, 58)), T(10, 0, 0), T(10, 0, 59), 59 * 25},
      // The second is raised without carry: 10:00:60 counts as 10:01:00.
      {"no carry", ProbeFixture(0xE1, T(10, 0, 0), 0xE1, T(10, 0, 59)), T(10, 0, 0), T(10, 0, 0) + 60,
       60 * 25},
      {"F", ProbeFixture(0xFD, T(10, 0, 0), 0xFD, T(10, 0, 9), 30), T(10, 0, 0), T(10, 0, 10), 300},
      // 0xFB is a key record for the probe only.
      {"FB", ProbeFixture(0xFB, T(10, 0, 0), 0xFB, T(10, 0, 4), 30), T(10, 0, 0), T(10, 0, 5), 150},
      // A start but no key record at the end: the start is given up.
      {"no end", ProbeFixture(0xEB, T(10, 0, 0), 0xE0, T(10, 0, 9)), 0, 0, 0},
      {"short", Filler(4000), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("probe.dav");
    WriteFile(path, c.file);
    Reader r;
    ASSERT_EQ(r.OpenDirect(path), RESULT_OK);
    EXPECT_EQ(r.StartTime(), c.start);
    EXPECT_EQ(r.EndTime(), c.end);
    EXPECT_EQ(r.FrameCountField(), c.count);
    r.CloseFile();
  }
}

TEST_F(DavReader, PackedTimeDiffCountsWholeSecondsForward) {
  struct Case {
    ZRTIME a, b;
    int32_t diff;
  } cases[] = {
      {T(10, 0, 5), T(10, 0, 0), 5},
      {T(10, 0, 0) + 60, T(10, 0, 0), 60},  // a second field of 60 is the next minute
      {T(10, 0, 0) + 60, T(10, 1, 0), 0},
      {T(10, 0, 0), T(10, 0, 5), 0},        // never negative
      {ZrPackTime(2024, 1, 1, 0, 0, 0), ZrPackTime(2023, 12, 31, 23, 59, 0), 60},
  };
  for (const Case& c : cases) EXPECT_EQ(PackedTimeDiff(c.a, c.b), c.diff);
}

TEST_F(DavReader, ReadFrameSkipsGarbageAndDetectsTheFamily) {
  DavFile f;
  Bytes garbage = {'g', 'a', 'r', 'b', 'a', 'g', 'e'};
  Bytes fd = FD(2000, T(10, 0, 0));
  std::string path = dir.File("g.dav");
  WriteFile(path, Cat({garbage, fd, FC(100), FD(10, T(10, 0, 1), 25, 40, 30, 0xFB), F0(160)}));
  Reader r;
  ASSERT_EQ(r.OpenDirect(path), RESULT_OK);
  std::vector<Bytes> got;
  for (CPacket* p; r.ReadNextFrame(&p) == RESULT_OK;) {
    got.push_back(PacketBytes(p));
    p->Release();
  }
  // 0xFB is passed over by ReadFrame.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], fd);
  EXPECT_EQ(got[1], FC(100));
  EXPECT_EQ(got[2], F0(160));
  EXPECT_EQ(r.Family(), (uint32_t)CZrDavFileR::FAMILY_F);
  r.CloseFile();
}

TEST_F(DavReader, ReaderUsedAgainDetectsTheOtherFamily) {
  std::string f = dir.File("f.dav"), e = dir.File("e.dav");
  Bytes fFile = Cat({FD(1500, T(10, 0, 0)), FC(100)});
  // Family-F start codes inside an E file are not records of it.
  Bytes eFile = Cat({E(0xE1, T(11, 0, 0), 1500), FC(100), E(0xE0, T(11, 0, 0))});
  WriteFile(f, fFile);
  WriteFile(e, eFile);
  Reader r;
  for (const std::string& path : {f, e, f}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(r.OpenDirect(path), RESULT_OK);
    std::vector<Bytes> got;
    for (CPacket* p; r.ReadNextFrame(&p) == RESULT_OK;) {
      got.push_back(PacketBytes(p));
      p->Release();
    }
    if (path == e) {
      EXPECT_EQ(got, (std::vector<Bytes>{E(0xE1, T(11, 0, 0), 1500), E(0xE0, T(11, 0, 0))}));
    } else {
      EXPECT_EQ(got, (std::vector<Bytes>{FD(1500, T(10, 0, 0)), FC(100)}));
    }
    r.Close();
  }
}

TEST_F(DavReader, ClaimPastTheEndIsDamageBeforeWholeRecordsAndWaitsAtTheTail) {
  ERec huge;
  huge.type = 0xE0;
  huge.length = (16u << 20) + 1;
  huge.payload = 40;
  ERec beyond;  // beyond the end of the file with nothing behind it
  beyond.type = 0xE0;
  beyond.length = 1u << 20;
  beyond.payload = 40;
  Bytes good = E(0xE1, T(10, 0, 0), 1200);
  std::string path = dir.File("d.dav");
  WriteFile(path, Cat({good, MakeE(huge), good, MakeE(beyond)}));
  Reader r;
  ASSERT_EQ(r.OpenDirect(path), RESULT_OK);
  CPacket* p = nullptr;
  ASSERT_EQ(r.ReadNextFrame(&p), RESULT_OK);
  EXPECT_EQ(PacketBytes(p), good);
  p->Release();
  ASSERT_EQ(r.ReadNextFrame(&p), RESULT_OK);
  EXPECT_EQ(PacketBytes(p), good);
  p->Release();
  // The record that runs past the end is not given; the reader waits at it.
  int64_t at = 2 * (int64_t)good.size() + (int64_t)MakeE(huge).size();
  EXPECT_EQ(r.ReadNextFrame(&p), RESULT_FAIL);
  EXPECT_EQ(r.ReadPos(), at);
  r.CloseFile();
}

// Plays a file on the thread to its first end; the collector outlives the
// reader's thread.
std::vector<Bytes> PlayToEnd(Reader& r, Collector& c, const std::string& path) {
  c.Attach(&r);
  CZrUrl url(Url(path).c_str());
  EXPECT_EQ(r.Open(&url), RESULT_OK);
  EXPECT_TRUE(c.WaitEnd());
  EXPECT_TRUE(r.WaitIndexed());
  std::lock_guard<std::mutex> l(c.mu);
  return c.frames;
}

TEST_F(DavReader, DamagedLengthInAFinishedFileLosesOnlyThatRecord) {
  // One length field of a record in the middle claims more than the file has
  // left; playback and the index go on at the next record.
  struct Case {
    const char* name;
    bool familyF;
    uint32_t flip;  // xor on the damaged record's length field
  } cases[] = {
      {"E within 2 MiB", false, 0x00100000},
      {"E above 16 MiB", false, 0x01000000},
      {"E above the largest payload", false, 0x40000000},
      {"F 24-bit", true, 0x00800000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DavFile f;
    int damaged = 0;
    for (unsigned s = 0; s < 3; ++s) {
      f.Add(c.familyF ? FD(400, T(10, 0, s)) : E(0xE1, T(10, 0, s), 400));
      for (int i = 0; i < 4; ++i) {
        if (s == 1 && i == 1) damaged = (int)f.records.size();
        f.Add(c.familyF ? FC(300) : E(0xE0, T(10, 0, s), 300));
      }
    }
    Bytes bytes = f.bytes;
    const size_t lengthAt = (size_t)f.offsets[damaged] + 4;
    for (int i = 0; i < (c.familyF ? 3 : 4); ++i) bytes[lengthAt + i] ^= (uint8_t)(c.flip >> (8 * i));
    std::string path = dir.File("damaged.dav");
    WriteFile(path, bytes);

    std::vector<Bytes> expect = f.records;
    expect.erase(expect.begin() + damaged);
    Collector col;
    Reader r;
    EXPECT_EQ(PlayToEnd(r, col, path), expect);
    // The index counts every frame but the lost one.
    int64_t count = 0;
    EXPECT_EQ(r.GetFrameCount(&count), RESULT_OK);
    EXPECT_EQ(count, 14);
    EXPECT_EQ(r.Index().size(), 4u);
    EXPECT_EQ(r.DamageBytes(ZR_PASS_READ, ZR_DAMAGE_LENGTH), 4);
    EXPECT_EQ(r.DamageBytes(ZR_PASS_READ, ZR_DAMAGE_UNRECOGNISED), (int64_t)f.records[damaged].size() - 4);
    r.Close();
  }
}

TEST_F(DavReader, FramesAbove2And16MiBPlayIndexAndSeek) {
  for (uint32_t big : {3u << 20, (16u << 20) + 100}) {
    SCOPED_TRACE(big);
    // Two key frames of `big` bytes, each followed by three small frames,
    // then a small key frame: frames 0..8.
    DavFile f;
    f.Add(E(0xE1, T(10, 0, 0), big));
    for (int i = 0; i < 3; ++i) f.Add(E(0xE0, T(10, 0, 0), 200));
    f.Add(E(0xE1, T(10, 0, 1), big));
    for (int i = 0; i < 3; ++i) f.Add(E(0xE0, T(10, 0, 1), 200));
    f.Add(E(0xE1, T(10, 0, 2), 200));
    std::string path = dir.File("big.dav");
    WriteFile(path, f.bytes);

    Collector col;
    Reader r;
    EXPECT_EQ(PlayToEnd(r, col, path), f.records);
    std::vector<ZrIndexRecord> idx = r.Index();
    ASSERT_EQ(idx.size(), 4u);
    EXPECT_EQ(idx[0].frame, 0);
    EXPECT_EQ(idx[1].frame, 4);
    EXPECT_EQ(idx[1].offset, f.offsets[4]);
    EXPECT_EQ(idx[1].size, f.records[4].size());
    EXPECT_EQ(idx[2].frame, 8);
    EXPECT_EQ(idx[3].frame, 9);
    r.Pause();
    int64_t key = -1;
    EXPECT_EQ(r.SeekFrameIndex(6, &key), RESULT_OK);
    EXPECT_EQ(key, 4);
    EXPECT_EQ(r.ReadPos(), f.offsets[4]);
    EXPECT_EQ(r.DamageBytes(ZR_PASS_INDEX, ZR_DAMAGE_LENGTH), 0);
    r.Close();
  }
}

TEST_F(DavReader, LargeClaimThatEndsNowhereIsDamage) {
  // A length above 2 MiB is taken only when the record's end meets the end
  // of the data or another start code.
  ERec liar;
  liar.type = 0xE0;
  liar.length = (2u << 20) + 10;
  liar.payload = 300;
  DavFile f;
  f.Add(E(0xE1, T(10, 0, 0), 300));
  f.Add(MakeE(liar));
  Bytes filler = Filler((2u << 20) + 200);  // no start code where the liar ends
  f.Add(E(0xE1, T(10, 0, 1), 300));
  Bytes bytes = Cat({f.records[0], f.records[1], filler, f.records[2]});
  std::string path = dir.File("liar.dav");
  WriteFile(path, bytes);
  Collector col;
  Reader r;
  std::vector<Bytes> expect = {f.records[0], f.records[2]};
  EXPECT_EQ(PlayToEnd(r, col, path), expect);
  EXPECT_EQ(r.Index().size(), 3u);
  r.Close();
}

TEST_F(DavReader, FileCutAnywherePlaysEveryWholeRecord) {
  DavFile f;
  f.Add(E(0xE1, T(10, 0, 0), 700));
  f.Add(E(0xE3, T(10, 0, 0), 160));
  f.Add(E(0xE0, T(10, 0, 0), 300));
  f.Add(E(0xE0, T(10, 0, 0), 300));
  f.Add(E(0xE1, T(10, 0, 1), 500));
  for (size_t cut = 1025; cut < f.bytes.size(); cut += 37) {
    SCOPED_TRACE(cut);
    std::string path = dir.File("cut.dav");
    WriteFile(path, Bytes(f.bytes.begin(), f.bytes.begin() + cut));
    Reader r;
    ASSERT_EQ(r.OpenDirect(path), RESULT_OK);
    std::vector<Bytes> got;
    for (CPacket* p; r.ReadNextFrame(&p) == RESULT_OK;) {
      got.push_back(PacketBytes(p));
      p->Release();
    }
    size_t expect = 0;
    while (expect < f.records.size() && (size_t)f.offsets[expect] + f.records[expect].size() <= cut) ++expect;
    ASSERT_EQ(got.size(), expect);
    for (size_t i = 0; i < expect; ++i) EXPECT_EQ(got[i], f.records[i]);
    r.CloseFile();
  }
}

TEST_F(DavReader, FileFedAFewBytesAtATimeGivesEveryRecordOnce) {
  DavFile f;
  f.Add(E(0xE1, T(10, 0, 0), 900));
  for (int i = 0; i < 12; ++i) f.Add(E(i % 4 == 3 ? 0xE3 : 0xE0, T(10, 0, 0), 30 + 17 * i));
  f.Add(E(0xE1, T(10, 0, 1), 20));
  std::string path = dir.File("feed.dav");
  size_t written = 1100;  // the reader opens files above 1024 bytes
  WriteFile(path, Bytes(f.bytes.begin(), f.bytes.begin() + written));
  Reader r;
  ASSERT_EQ(r.OpenDirect(path), RESULT_OK);
  std::vector<Bytes> got;
  size_t step = 1;
  while (true) {
    for (CPacket* p; r.ReadNextFrame(&p) == RESULT_OK;) {
      got.push_back(PacketBytes(p));
      p->Release();
    }
    if (written == f.bytes.size()) break;
    size_t n = std::min(step, f.bytes.size() - written);
    AppendFile(path, Bytes(f.bytes.begin() + written, f.bytes.begin() + written + n));
    written += n;
    step = step % 23 + 3;
  }
  EXPECT_EQ(got, f.records);
  r.CloseFile();
}

TEST_F(DavReader, TornTailCutBackAndRewrittenIsReadAnew) {
  // The writer cuts a record that did not fit back off and writes the next
  // one in its place: the reader must not keep the torn bytes.
  DavFile f;
  f.Add(E(0xE1, T(10, 0, 0), 1100));
  f.Add(E(0xE0, T(10, 0, 0), 200));
  Bytes torn = E(0xE0, T(10, 0, 7), 300, 111);
  Bytes next = E(0xE0, T(10, 0, 1), 300, 222);
  std::string path = dir.File("torn.dav");
  WriteFile(path, Cat({f.bytes, Bytes(torn.begin(), torn.begin() + 150)}));
  Reader r;
  ASSERT_EQ(r.OpenDirect(path), RESULT_OK);
  std::vector<Bytes> got;
  for (CPacket* p; r.ReadNextFrame(&p) == RESULT_OK;) {
    got.push_back(PacketBytes(p));
    p->Release();
  }
  EXPECT_EQ(got, f.records);
  ASSERT_EQ(truncate(path.c_str(), (off_t)f.bytes.size()), 0);
  AppendFile(path, next);
  CPacket* p = nullptr;
  ASSERT_EQ(r.ReadNextFrame(&p), RESULT_OK);
  EXPECT_EQ(PacketBytes(p), next);
  p->Release();
  r.CloseFile();
}

TEST_F(DavReader, FindFrameEndSetsTheBoundBehindTheFrame) {
  DavFile f;
  f.Add(E(0xE1, T(10, 0, 0), 300));  // frame 0
  f.Add(E(0xE3, T(10, 0, 0), 160));
  f.Add(E(0xE0, T(10, 0, 0), 300));  // frame 1
  f.Add(E(0xE7, T(10, 0, 0), 50));
  f.Add(E(0xE0, T(10, 0, 0), 300));  // frame 2
  f.Add(E(0xEB, T(10, 0, 1), 300));  // frame 3
  std::string path = dir.File("fe.dav");
  WriteFile(path, f.bytes);
  Reader r;
  ASSERT_EQ(r.OpenDirect(path), RESULT_OK);
  struct Case {
    int64_t frame, offset, first;
    int result;
    int record;  // whose end is the bound
  } cases[] = {
      {0, 0, 0, 0, 0}, {2, 0, 0, 0, 4}, {3, 0, 0, 0, 5}, {4, 0, 0, -1, -1},
      {5, f.offsets[5], 5, 0, 5},  // counting from a later record
      {0, (int64_t)f.bytes.size(), 0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(r.Locked([&] { return r.FindFrameEnd(c.frame, c.offset, c.first); }), c.result);
    if (c.result == 0) {
      EXPECT_EQ(r.ReadBound(), f.offsets[c.record] + (int64_t)f.records[c.record].size());
    }
  }

  // A 0xF1 record right behind a 0xFD record takes its size.
  DavFile g;
  g.Add(FD(200, T(10, 0, 0)));
  Bytes f1 = FD(200, T(10, 0, 0));
  f1[3] = 0xF1;
  g.Add(f1);
  g.Add(FC(900));
  g.Add(FC(100));
  std::string gpath = dir.File("f1.dav");
  WriteFile(gpath, g.bytes);
  Reader rg;
  ASSERT_EQ(rg.OpenDirect(gpath), RESULT_OK);
  EXPECT_EQ(rg.Locked([&] { return rg.FindFrameEnd(2, 0, 0); }), 0);
  EXPECT_EQ(rg.ReadBound(), (int64_t)g.bytes.size());
  rg.CloseFile();
  r.CloseFile();
}

TEST_F(DavReader, FrameEndWalkCountsWhatTheIndexCounts) {
  // 0xE9 frames are counted by the index, so the walk counts them too;
  // damage is stepped over as the index steps over it.
  ERec zero;
  zero.type = 0xE0;
  zero.length = 0;
  DavFile f;
  f.Add(E(0xE1, T(10, 0, 0), 300));  // frame 0
  f.Add(E(0xE0, T(10, 0, 0), 300));  // 1
  f.Add(E(0xE9, T(10, 0, 0), 300));  // 2
  f.Add(MakeE(zero));                // damage: not a frame
  f.Add(E(0xE0, T(10, 0, 0), 300));  // 3
  f.Add(E(0xE9, T(10, 0, 1), 300));  // 4
  f.Add(E(0xE0, T(10, 0, 1), 300));  // 5
  f.Add(E(0xE1, T(10, 0, 2), 300));  // 6
  const int recordOfFrame[] = {0, 1, 2, 4, 5, 6, 7};
  std::string path = dir.File("e9.dav");
  WriteFile(path, f.bytes);
  Reader r;
  ASSERT_EQ(r.OpenDirect(path), RESULT_OK);
  ASSERT_EQ(r.IndexDirect(), RESULT_OK);
  int64_t count = 0;
  r.GetFrameCount(&count);
  ASSERT_EQ(count, 7);
  for (uint32_t frame = 0; frame < 7; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(r.LocateFrame(frame), RESULT_OK);
    std::vector<Bytes> got;
    for (CPacket* p; r.ReadLocatedFrame(&p) == RESULT_OK;) {
      got.push_back(PacketBytes(p));
      p->Release();
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), f.records[recordOfFrame[frame]]);
  }
  r.CloseFile();
}

TEST_F(DavReader, FailedLocateLeavesPositionAndBound) {
  DavFile f;
  f.Add(E(0xE1, T(10, 0, 0), 600));
  for (int i = 0; i < 3; ++i) f.Add(E(0xE0, T(10, 0, 0), 300));
  f.Add(E(0xE1, T(10, 0, 1), 300));
  std::string path = dir.File("loc.dav");
  WriteFile(path, f.bytes);
  Reader r;
  ASSERT_EQ(r.OpenDirect(path), RESULT_OK);
  ASSERT_EQ(r.IndexDirect(), RESULT_OK);
  ASSERT_EQ(r.LocateFrame(2), RESULT_OK);
  const int64_t bound = r.ReadBound();
  r.SetReadPos(f.offsets[2]);
  // At the frame count the index finds the record but the walk does not
  // reach the frame; beyond it the index finds nothing.
  for (uint32_t frame : {5u, 6u, 1000u}) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(r.LocateFrame(frame), RESULT_FAIL);
    EXPECT_EQ(r.ReadPos(), f.offsets[2]);
    EXPECT_EQ(r.ReadBound(), bound);
  }
  r.CloseFile();
}

TEST_F(DavReader, FrameEndWalkEndsOnHugeLengths) {
  // Lengths whose 32-bit sums would wrap end the walk instead of looping.
  for (uint32_t length : {0xFFFFFFECu, 0xFFFFFFFFu, 0x80000000u}) {
    ERec h;
    h.type = 0xE0;
    h.length = length;
    h.payload = 1200;
    std::string path = dir.File("h.dav");
    WriteFile(path, Cat({E(0xE1, T(10, 0, 0)), MakeE(h)}));
    Reader r;
    ASSERT_EQ(r.OpenDirect(path), RESULT_OK);
    EXPECT_EQ(r.Locked([&] { return r.FindFrameEnd(5, 0, 0); }), RESULT_FAIL);
    r.CloseFile();
  }
}

}  // namespace

#if defined(__linux__)
namespace {

// Bytes this process has read through the system so far.
int64_t ProcessBytesRead() {
  FILE* f = fopen("/proc/self/io", "r");
  if (!f) return -1;
  char line[128];
  long long v = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "rchar: %lld", &v) == 1) break;
  fclose(f);
  return v;
}

// Notes the process's bytes read when the first packet arrives.
class FirstPacket : public CZrObject {
public:
  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    if (id != MSG_STREAM_FRAME) return 0;
    std::lock_guard<std::mutex> l(mu);
    if (bytesAtFirst < 0) {
      bytesAtFirst = ProcessBytesRead();
      first = PacketBytes(static_cast<CPacket*>(param1));
      cv.notify_all();
    }
    return 0;
  }
  std::mutex mu;
  std::condition_variable cv;
  int64_t bytesAtFirst = -1;
  Bytes first;
};

}  // namespace

TEST_F(DavReader, EarlySeekInALargeFileReadsLittle) {
  // Ten seconds of records, then a hole up to 1.5 GB: whatever the size,
  // a seek made as playback begins reads a bounded number of bytes before
  // its packet (the old engine indexed the whole file first).
  DavFile f;
  for (unsigned s = 0; s < 10; ++s) {
    f.Add(E(0xE1, T(10, 0, s), 3000));
    for (int i = 0; i < 24; ++i) f.Add(E(0xE0, T(10, 0, s), 1500));
  }
  std::string path = dir.File("sparse.dav");
  WriteFile(path, f.bytes);
  ASSERT_EQ(truncate(path.c_str(), (off_t)1536 << 20), 0);

  Reader r;
  FirstPacket fp;
  ASSERT_EQ(r.Attach(&fp, ZR_HANDLER(FirstPacket::OnSignal)), 0);
  r.Pause();
  const int64_t before = ProcessBytesRead();
  ASSERT_GE(before, 0);
  CZrUrl url(Url(path).c_str());
  ASSERT_EQ(r.Open(&url), RESULT_OK);
  CZrTime t(T(10, 0, 6), 0);
  EXPECT_EQ(r.Seek(&t), 6u);
  r.Resume();
  {
    std::unique_lock<std::mutex> l(fp.mu);
    ASSERT_TRUE(fp.cv.wait_for(l, std::chrono::seconds(60), [&] { return fp.bytesAtFirst >= 0; }));
  }
  r.Close();
  EXPECT_EQ(fp.first, f.records[6 * 25]);
  EXPECT_LT(fp.bytesAtFirst - before, (int64_t)32 << 20);
}
#endif

namespace {

struct BulkRead {
  uintptr_t block, dst;
  size_t size;
};

void WatchRead(void* ctx, const void* block, const void* dst, size_t size) {
  static_cast<std::vector<BulkRead>*>(ctx)->push_back({(uintptr_t)block, (uintptr_t)dst, size});
}

}  // namespace

// Every bulk read of the DAV reader (opening, playback, the index scan, a
// bisection, the frame-end walk, the description) fills a page-aligned
// buffer of its own, unless it goes straight into a packet.
TEST_F(DavReader, BulkReadsLandInPageAlignedBuffers) {
  DavFile f;
  for (unsigned s = 0; s < 12; ++s) {
    f.Add(E(0xE1, T(10, 0, s), s == 5 ? 600000 : 70000));  // one larger than the read buffer
    for (int i = 1; i < 5; ++i) f.Add(E(0xE0, T(10, 0, s), 5000, (uint16_t)(200 * i)));
  }
  const std::string p = dir.File("aligned.dav");
  WriteFile(p, f.bytes);
  std::vector<BulkRead> reads;
  {
    Reader r;
    r.m_readWatch = WatchRead;
    r.m_readWatchCtx = &reads;
    r.m_bisectFrom = 0;
    r.m_bisectSpan = 4096;
    ASSERT_EQ(r.OpenDirect(p), RESULT_OK);
    CZrTime middle(T(10, 0, 7), 300);
    EXPECT_EQ(r.Seek(&middle), 7u);
    EXPECT_EQ(r.m_bisectAnswers, 1);
    CPacket* pk = nullptr;
    r.SetReadPos(0);
    int n = 0;
    for (; r.ReadNextFrame(&pk) == RESULT_OK; ++n) pk->Release();
    EXPECT_EQ(n, 60);
    int64_t count = 0;
    EXPECT_EQ(r.GetFrameCount(&count), RESULT_OK);
    EXPECT_EQ(count, 60);
    EXPECT_EQ(r.LocateFrame(33), RESULT_OK);
    r.CloseFile();
  }
  {
    Reader r;
    r.m_readWatch = WatchRead;
    r.m_readWatchCtx = &reads;
    ASSERT_EQ(r.OpenDirect(p), RESULT_OK);
    EXPECT_EQ(r.IndexDirect(), RESULT_OK);
    CZrFileDesc desc;
    EXPECT_EQ(r.ReadFileDesc(&desc), RESULT_OK);
    EXPECT_EQ(desc.fileSize, f.bytes.size());
    r.CloseFile();
  }
  int bulk = 0;
  for (const BulkRead& b : reads) {
    if (b.size < 4096) continue;
    ++bulk;
    if (b.block != 0) {
      EXPECT_EQ(b.block % 4096, 0u) << b.size;
      EXPECT_GE(b.dst, b.block);
    }
  }
  EXPECT_GT(bulk, 10);
}
