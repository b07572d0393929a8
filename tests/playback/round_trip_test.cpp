// Round trips with the DAV writer: a real H.264 stream recorded into
// segments plays back from each segment as the same packets; a file still
// being written is followed; a file cut anywhere plays its whole records.
#include "dav_file_w.h"
#include "packet_util.h"
#include "playback_test_util.h"
#include "zr_msg.h"

using namespace zrtest;

namespace {

// The access units of an Annex-B stream with one slice per picture: the
// parameter sets and SEI go with the picture that follows them.
struct AccessUnit {
  Bytes data;
  bool key;
};

std::vector<AccessUnit> SplitAnnexB(const Bytes& s) {
  std::vector<size_t> starts;  // offsets of the start codes (3 or 4 bytes)
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<AccessUnit> units;
  AccessUnit cur{{}, false};
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k], end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    size_t hdr = begin + (s[begin + 2] == 1 ? 3 : 4);
    int type = s[hdr] & 0x1F;
    cur.data.insert(cur.data.end(), s.begin() + begin, s.begin() + end);
    if (type == 5) cur.key = true;
    if (type == 1 || type == 5) {
      units.push_back(cur);
      cur = {{}, false};
    }
  }
  return units;
}

// Packets of the stream, the first at 10:00:00, 40 ms apart; `repeat`
// times over.
std::vector<CPacket*> MakePackets(int repeat) {
  std::vector<AccessUnit> units = SplitAnnexB(ReadAll(std::string(ZR_TEST_DATA) + "/playback/stream.h264"));
  EXPECT_EQ(units.size(), 50u);
  std::vector<CPacket*> packets;
  CZrTime t(T(10, 0, 0), 0);
  for (int r = 0; r < repeat; ++r) {
    for (const AccessUnit& u : units) {
      PacketFields f;
      f.type = u.key ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO;
      f.time = t;
      f.ts = 1 + (int64_t)packets.size() * 40;
      packets.push_back(NewPacket(f, u.data));
      t.Add(40);
    }
  }
  return packets;
}

// Notes the segments that a writer closes, and which packets went into each.
class SegmentLog : public CZrObject {
public:
  int OnClosed(CZrObject*, uint32_t id, void* param1, void*) {
    if (id != MSG_FILE_CLOSED) return 0;
    CZrMsg* m = static_cast<CZrMsg*>(param1);
    names.push_back(static_cast<const char*>(m->m_param1));
    ends.push_back(written);
    return 0;
  }
  std::vector<std::string> names;
  std::vector<size_t> ends;  // packets written before each segment was closed
  size_t written = 0;
};

// Plays a file through the playback thread until its first end.
std::vector<Bytes> Play(const std::string& path, size_t* framesBeforeEnd = nullptr) {
  Reader r;
  Collector c;
  c.Attach(&r);
  CZrUrl url(Url(path).c_str());
  EXPECT_EQ(r.Open(&url), RESULT_OK);
  EXPECT_TRUE(c.WaitEnd());
  r.Close();
  std::lock_guard<std::mutex> l(c.mu);
  if (framesBeforeEnd) *framesBeforeEnd = c.endAfter.empty() ? 0 : c.endAfter[0];
  return c.frames;
}

class RoundTrip : public ::testing::Test {
protected:
  void SetUp() override { UseUtc(); }
  TempDir dir;
};

TEST_F(RoundTrip, SegmentsPlayBackAsTheRecordedPackets) {
  std::vector<CPacket*> packets = MakePackets(2);
  CZrDavFileW* w = new CZrDavFileW();
  SegmentLog log;
  ASSERT_EQ(w->Attach(&log, ZR_HANDLER(SegmentLog::OnClosed)), 0);
  // Cut by duration: a second of stream per segment, naming by counter.
  ASSERT_EQ(w->Open(dir.File("cam_1.dav").c_str(), 0, 1, 2), RESULT_OK);
  for (CPacket*& p : packets) {
    ASSERT_EQ(w->WriteFrame(p), RESULT_OK);
    ++log.written;
  }
  ASSERT_EQ(w->Close(), RESULT_OK);
  w->Release();
  ASSERT_GE(log.names.size(), 3u);
  ASSERT_EQ(log.ends.back(), packets.size());

  size_t first = 0;
  for (size_t s = 0; s < log.names.size(); ++s) {
    SCOPED_TRACE(log.names[s]);
    size_t before = 0;
    std::vector<Bytes> got = Play(log.names[s], &before);
    ASSERT_EQ(got.size(), log.ends[s] - first);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], PacketBytes(packets[first + i])) << i;
    EXPECT_EQ(before, got.size());  // the end follows the last packet
    first = log.ends[s];
  }
  ReleaseAll(packets);
}

TEST_F(RoundTrip, FileStillBeingWrittenIsFollowed) {
  std::vector<CPacket*> packets = MakePackets(1);
  std::string path = dir.File("live.dav");
  CZrDavFileW* w = new CZrDavFileW();
  ASSERT_EQ(w->Open(path.c_str(), 0, 0, 1), RESULT_OK);
  size_t i = 0;
  for (; i < 3; ++i) ASSERT_EQ(w->WriteFrame(packets[i]), RESULT_OK);  // over 1024 bytes

  Reader r;
  Collector c;
  c.Attach(&r);
  CZrUrl url(Url(path).c_str());
  ASSERT_EQ(r.Open(&url), RESULT_OK);
  for (; i < packets.size(); ++i) {
    // Let the reader catch up now and then and meet the end of the data
    // while the file still grows: it has said so once every written frame
    // came.
    if (i % 7 == 0) {
      ASSERT_TRUE(c.WaitFor([&] { return !c.endAfter.empty() && c.endAfter.back() >= i; }));
    }
    ASSERT_EQ(w->WriteFrame(packets[i]), RESULT_OK);
  }
  ASSERT_TRUE(c.WaitFor([&] { return c.frames.size() >= packets.size(); }));
  r.Close();
  w->Close();
  w->Release();
  ASSERT_EQ(c.frames.size(), packets.size());
  for (size_t k = 0; k < packets.size(); ++k) EXPECT_EQ(c.frames[k], PacketBytes(packets[k])) << k;
  EXPECT_GT(c.ends, 0);
  ReleaseAll(packets);
}

TEST_F(RoundTrip, FileCutAtAnyBytePlaysEveryWholeRecordBeforeTheCut) {
  std::vector<CPacket*> packets = MakePackets(1);
  std::string path = dir.File("whole.dav");
  CZrDavFileW* w = new CZrDavFileW();
  ASSERT_EQ(w->Open(path.c_str(), 0, 0, 1), RESULT_OK);
  for (CPacket*& p : packets) ASSERT_EQ(w->WriteFrame(p), RESULT_OK);
  w->Close();
  w->Release();
  Bytes whole = ReadAll(path);
  std::vector<size_t> ends;  // end offset of each record
  size_t at = 0;
  for (CPacket* p : packets) ends.push_back(at += p->FrameGetSize());
  ASSERT_EQ(at, whole.size());

  uint32_t seed = 12345;
  for (int k = 0; k < 12; ++k) {
    seed = seed * 1103515245u + 12345u;
    size_t cut = 1025 + (seed >> 8) % (whole.size() - 1025);
    SCOPED_TRACE(cut);
    std::string cutPath = dir.File("cut.dav");
    WriteFile(cutPath, Bytes(whole.begin(), whole.begin() + cut));
    size_t before = 0;
    std::vector<Bytes> got = Play(cutPath, &before);
    size_t expect = 0;
    while (expect < ends.size() && ends[expect] <= cut) ++expect;
    ASSERT_EQ(got.size(), expect);
    for (size_t i = 0; i < expect; ++i) ASSERT_EQ(got[i], PacketBytes(packets[i])) << i;
    EXPECT_EQ(before, expect);
  }
  ReleaseAll(packets);
}

}  // namespace
