// The local segment writer through the DAV writer: where segments end, how
// they are named, what is announced, and the result codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "dav_file_w.h"
#include "local_file.h"
#include "record_test_util.h"

using namespace zrtest;

namespace {

constexpr int K = ZR_FRAME_VIDEO_KEY;
constexpr int P = ZR_FRAME_VIDEO;
constexpr int A = ZR_FRAME_AUDIO;
constexpr int J = ZR_FRAME_JPEG;
constexpr uint32_t MiB = 1048576;

struct Writer {
  CZrDavFileW* w = new CZrDavFileW();
  ClosedLog log;
  Writer() { w->Attach(&log, log.handler()); }
  ~Writer() {
    if (w) {
      w->Detach(&log, log.handler());
      w->Release();
    }
  }
  int Write(const Frame& f, uint32_t id) {
    PacketPtr p = MakePacket(f, id);
    CPacket* raw = p.get();
    return w->WriteFrame(raw);
  }
  // The frame ids of every announced segment, in order.
  std::vector<std::vector<uint32_t>> Segments() const {
    std::vector<std::vector<uint32_t>> out;
    for (const ClosedLog::Entry& e : log.entries) out.push_back(ScanFile(e.name).ids());
    return out;
  }
};

using Segs = std::vector<std::vector<uint32_t>>;

struct SegmentCase {
  const char* name;
  uint32_t sizeMiB;
  uint32_t timeS;
  uint32_t namingMode;
  std::vector<Frame> frames;  // frame i carries id i
  Segs expected;              // ids per segment, in order
};
void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.name; }

Frame Video(int type, uint64_t ts, uint32_t len, uint16_t w = 1920, uint16_t h = 1080,
            uint8_t codec = ZR_CODEC_H264) {
  return Frame{type, ts, len, w, h, codec};
}

std::vector<Frame> KeysEvery2sFrom2000(int count) {
  std::vector<Frame> v;
  for (int i = 0; i < count; ++i) v.push_back(Video(K, 2000 + 2000u * i, 8));
  return v;
}

const SegmentCase kSegmentCases[] = {
    {"SizeLimitReachedExactly", 1, 0, 2,
     {Video(K, 0, MiB / 2), Video(P, 40, MiB / 2), Video(K, 80, 8)},
     {{0, 1}, {2}}},
    // The record heads would pass 1 MiB; only payload bytes count.
    {"SizeLimitOneByteShort", 1, 0, 2,
     {Video(K, 0, MiB / 2), Video(P, 40, MiB / 2 - 1), Video(K, 80, 8)},
     {{0, 1, 2}}},
    {"OnlyKeyFramesEndASegment", 1, 0, 2,
     {Video(K, 0, MiB), Video(P, 40, 8), Video(P, 80, 8), Video(K, 120, 8)},
     {{0, 1, 2}, {3}}},
    {"SizeAndTimeLimitOnlySizeCounts", 1, 1, 2,
     {Video(K, 2000, 8), Video(K, 5000, 8), Video(K, 9000, 8), Video(P, 9040, MiB),
      Video(K, 9080, 8)},
     {{0, 1, 2, 3}, {4}}},
    // Reference 2000: rotates at 12000; the next reference is 14000, so 24000.
    {"TenSecondsKeyFramesEvery2s", 0, 10, 2, KeysEvery2sFrom2000(13),
     {{0, 1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}, {11, 12}}},
    {"KeyFrameStampedZeroIsNoReference", 0, 10, 2,
     {Video(K, 0, 8), Video(K, 2000, 8), Video(K, 10000, 8), Video(K, 12000, 8)},
     {{0, 1, 2}, {3}}},
    // Half a second back (less than a gap): 4500 becomes the reference, so
    // 14500 ends the segment (5000 would not).
    {"TimestampBackwardsReplacesReference", 0, 10, 2,
     {Video(K, 5000, 8), Video(K, 4500, 8), Video(K, 6500, 8), Video(K, 8500, 8), Video(K, 10500, 8),
      Video(K, 12500, 8), Video(K, 14500, 8)},
     {{0, 1, 2, 3, 4, 5}, {6}}},
    {"NoLimitsOneSegment", 0, 0, 2,
     {Video(K, 1, 8), Video(K, 2001, MiB), Video(K, 4001, 8), Video(K, 6001, 8)},
     {{0, 1, 2, 3}}},
    {"DropsUntilKeyFrameAndCountsNothing", 1, 0, 2,
     {Video(P, 0, MiB), Frame{A, 10, 160, 0, 0, ZR_CODEC_G711A}, Video(P, 40, 8), Video(K, 80, 8),
      Video(P, 120, 8), Video(K, 160, 8)},
     {{3, 4, 5}}},
    {"JpegPictureStartsRecording", 0, 0, 2,
     {Frame{A, 0, 160, 0, 0, ZR_CODEC_G711A}, Video(J, 40, 8, 640, 480), Video(P, 80, 8, 640, 480)},
     {{1, 2}}},
    {"JpegPictureEndsASegment", 1, 0, 2, {Video(J, 0, MiB, 640, 480), Video(J, 40, 8, 640, 480)},
     {{0}, {1}}},
    // A new width two packets before a key frame: that key frame starts a segment.
    {"WidthChangeNamingMode0", 0, 0, 0,
     {Video(K, 0, 8), Video(P, 40, 8), Video(P, 80, 8, 1280, 720), Video(P, 120, 8, 1280, 720),
      Video(K, 160, 8, 1280, 720), Video(P, 200, 8, 1280, 720)},
     {{0, 1, 2, 3}, {4, 5}}},
    {"WidthChangeNamingMode2", 0, 0, 2,
     {Video(K, 0, 8), Video(P, 40, 8), Video(P, 80, 8, 1280, 720), Video(P, 120, 8, 1280, 720),
      Video(K, 160, 8, 1280, 720), Video(P, 200, 8, 1280, 720)},
     {{0, 1, 2, 3}, {4, 5}}},
    {"WidthChangeIgnoredInNamingMode1", 0, 0, 1,
     {Video(K, 0, 8), Video(P, 40, 8), Video(P, 80, 8, 1280, 720), Video(P, 120, 8, 1280, 720),
      Video(K, 160, 8, 1280, 720), Video(P, 200, 8, 1280, 720)},
     {{0, 1, 2, 3, 4, 5}}},
    {"CodecAndHeightChangeOnKeyFrames", 0, 0, 2,
     {Video(K, 0, 8), Video(K, 40, 8, 1920, 1080, ZR_CODEC_H265), Video(K, 80, 8, 1920, 1088, ZR_CODEC_H265),
      Video(K, 120, 8, 1920, 1088, ZR_CODEC_H265)},
     {{0}, {1}, {2, 3}}},
    // Audio carries no picture size: it is no format change.
    {"AudioIsNoFormatChange", 0, 0, 2,
     {Video(K, 0, 8), Frame{A, 20, 160, 0, 0, ZR_CODEC_G711A}, Video(K, 40, 8)},
     {{0, 1, 2}}},
};

class SegmentTest : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentTest, SegmentsHoldTheExpectedFrames) {
  const SegmentCase& c = GetParam();
  TempDir dir;
  Writer wr;
  ASSERT_EQ(0, wr.w->Open((dir / "cam_1.dav").c_str(), c.sizeMiB, c.timeS, c.namingMode));
  for (size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(0, wr.Write(c.frames[i], (uint32_t)i)) << "frame " << i;
  ASSERT_EQ(0, wr.w->Close());
  EXPECT_EQ(c.expected, wr.Segments());
  ASSERT_EQ(c.expected.size(), wr.log.entries.size());
  EXPECT_EQ(dir / "cam_1.dav", wr.log.entries[0].name);
  for (size_t i = 0; i < wr.log.entries.size(); ++i) {
    const ClosedLog::Entry& e = wr.log.entries[i];
    EXPECT_EQ(i + 1 < wr.log.entries.size() ? 2u : 0u, e.state) << e.name;
    EXPECT_EQ(0, e.error);
    EXPECT_TRUE(ScanFile(e.name).whole) << e.name;
    if (c.namingMode == 2 && i > 0) {
      EXPECT_EQ(dir / ("cam_" + std::to_string(i + 1) + ".dav"), e.name);
    }
    if (c.namingMode == 0 && i > 0) {
      EXPECT_NE(wr.log.entries[i - 1].name, e.name);
      EXPECT_EQ(dir.path(), std::filesystem::path(e.name).parent_path().string());
      EXPECT_EQ(".dav", std::filesystem::path(e.name).extension().string());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Writer, SegmentTest, ::testing::ValuesIn(kSegmentCases),
                         [](const ::testing::TestParamInfo<SegmentCase>& i) { return i.param.name; });

TEST(LocalFileW, RecordsAreThePacketsBuffersByteForByte) {
  TempDir dir;
  Writer wr;
  ASSERT_EQ(0, wr.w->Open((dir / "a.dav").c_str(), 0, 0, 2));
  std::vector<uint8_t> expected;
  const Frame frames[] = {Video(K, 0, 100), Frame{A, 10, 160, 0, 0, ZR_CODEC_G726_32K}, Video(P, 40, 3)};
  uint32_t id = 0;
  for (const Frame& f : frames) {
    PacketPtr p = MakePacket(f, id++);
    expected.insert(expected.end(), p->FrameGetBuffer(), p->FrameGetBuffer() + p->FrameGetSize());
    CPacket* raw = p.get();
    ASSERT_EQ(0, wr.w->WriteFrame(raw));
    EXPECT_EQ(p.get(), raw);
    // A reader of this process sees it at once while the segment is open.
    FILE* in = OpenLocalFile((dir / "a.dav").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::vector<uint8_t> seen(expected.size() + 1);
    seen.resize(fread(seen.data(), 1, seen.size(), in));
    fclose(in);
    EXPECT_EQ(expected, seen);
  }
  ASSERT_EQ(0, wr.w->Close());
  EXPECT_EQ(expected, ReadAll(dir / "a.dav"));
}

struct NameCase {
  const char* current;
  const char* first;
  const char* second;  // NextName of first
};

const NameCase kNameCases[] = {
    {"D:\\rec\\cam_1.dav", "D:\\rec\\cam_2.dav", "D:\\rec\\cam_3.dav"},
    {"D:\\rec\\20240101T080000Z.dav", "D:\\rec\\20240101T080000Z_2.dav", "D:\\rec\\20240101T080000Z_3.dav"},
    {"D:\\rec\\cam.dav", "D:\\rec\\cam_2.dav", "D:\\rec\\cam_3.dav"},
    // The "_" and the extension are the file name's, never a folder's.
    {"D:\\my_rec\\cam.dav", "D:\\my_rec\\cam_2.dav", "D:\\my_rec\\cam_3.dav"},
    {"/my_rec/cam.dav", "/my_rec/cam_2.dav", "/my_rec/cam_3.dav"},
    {"dir.v1/out", "", ""},
    {"dir.v1/out.dav", "dir.v1/out_2.dav", "dir.v1/out_3.dav"},
    {"D:\\rec.v1\\cam", "", ""},
    {"D:\\my_rec\\x_20240101T080000Z.dav", "D:\\my_rec\\x_20240101T080000Z_2.dav",
     "D:\\my_rec\\x_20240101T080000Z_3.dav"},
    {"/rec/cam_17.avi", "/rec/cam_2.avi", "/rec/cam_3.avi"},
    {"D:\\rec\\cam", "", ""},
};

TEST(LocalFileW, NextNameRule) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.current);
    CZrDavFileW* w = new CZrDavFileW();
    CZrString next("junk");
    EXPECT_EQ(0, w->NextName(c.current, next));
    EXPECT_STREQ(c.first, next.c_str());
    CZrString after("junk");
    EXPECT_EQ(0, w->NextName(next.c_str(), after));
    if (*c.first) {
      EXPECT_STREQ(c.second, after.c_str());
    }
    w->Release();
  }
  CZrDavFileW* w = new CZrDavFileW();
  CZrString next("junk");
  EXPECT_EQ(RESULT_FAIL, w->NextName(nullptr, next));
  EXPECT_STREQ("", next.c_str());
  w->Release();
}

// Forces a rotation at every key frame: each brings a new width.
int WriteKeyWithNewWidth(Writer& wr, uint32_t id);

// A chain never derives the name of a segment it already wrote: a first
// name that carries a number of the counter is stepped over.
TEST(LocalFileW, NamingMode2NeverRepeatsTheFirstSegment) {
  struct Case {
    const char* first;
    std::vector<const char*> names;
  };
  const Case cases[] = {
      {"cam_2.dav", {"cam_2.dav", "cam_3.dav", "cam_4.dav"}},
      {"cam_4.dav", {"cam_4.dav", "cam_2.dav", "cam_3.dav", "cam_5.dav"}},
      {"cam_1.dav", {"cam_1.dav", "cam_2.dav", "cam_3.dav"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    TempDir dir;
    Writer wr;
    ASSERT_EQ(0, wr.w->Open((dir / c.first).c_str(), 0, 0, 2));
    for (uint32_t id = 0; id < c.names.size(); ++id) ASSERT_EQ(0, WriteKeyWithNewWidth(wr, id));
    ASSERT_EQ(0, wr.w->Close());
    std::vector<std::string> want;
    Segs frames;
    for (uint32_t id = 0; id < c.names.size(); ++id) {
      want.push_back(dir / c.names[id]);
      frames.push_back({id});
    }
    EXPECT_EQ(want, wr.log.names());
    // Every frame is still in its own segment: nothing was written over.
    EXPECT_EQ(frames, wr.Segments());
  }
}

// A rule that makes no name answers -4, a file that cannot be created -20;
// -22 is only for a full disk.
TEST(LocalFileW, NamingAndPathErrorsAnswerWhatFailed) {
  TempDir dir;
  ASSERT_EQ(0, mkdir((dir / "dir.v1").c_str(), 0777));
  struct Case {
    const char* name;
    std::string path;
    uint32_t namingMode;
    int open;    // what Open answers
    int rotate;  // what the rotating key frame answers (when Open succeeded)
  };
  const Case cases[] = {
      {"Mode1WithoutSplit", dir / "a.dav", 1, 0, RESULT_INVALID_ARG},
      {"Mode2WithoutExtension", dir / "dir.v1/out", 2, 0, RESULT_INVALID_ARG},
      {"UnderProcNewFolder", "/proc/zr_no_such_folder/a.dav", 2, RESULT_OPEN_FAILED, 0},
      {"UnderProc", "/proc/zr_no_such_file.dav", 2, RESULT_OPEN_FAILED, 0},
      {"AFolder", dir / "dir.v1", 2, RESULT_OPEN_FAILED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer wr;
    // A 1 s limit: the second key frame, 2 s later, rotates.
    ASSERT_EQ(c.open, wr.w->Open(c.path.c_str(), 0, 1, c.namingMode));
    if (c.open != 0) continue;
    ASSERT_EQ(0, wr.Write(Video(K, 1000, 8), 0));
    EXPECT_EQ(c.rotate, wr.Write(Video(K, 3000, 8), 1));
    // The first segment was closed and announced; nothing else was made.
    EXPECT_EQ(std::vector<std::string>{c.path}, wr.log.names());
  }
}

// Family-F streams: 0xFD key frames carry a picture size, 0xFC frames none.
// A frame without a size is no change of format.
TEST(LocalFileW, RecordWithoutSizeIsNoFormatChange) {
  auto familyF = [](uint8_t type, uint32_t len) {
    const uint32_t head = type == 0xFD ? 16 : 8;
    CPacket* p = CPacket::Acquire(head + len);
    uint8_t* b = p->FrameGetBuffer();
    memset(b, 0, head + len);
    b[2] = 1;
    b[3] = type;
    uint8_t* l = b + (type == 0xFD ? 12 : 4);
    l[0] = (uint8_t)len;
    l[1] = (uint8_t)(len >> 8);
    l[2] = (uint8_t)(len >> 16);
    if (type == 0xFD) {
      b[5] = 25;
      b[6] = 240;  // 1920 / 8
      b[7] = 135;  // 1080 / 8
    }
    return PacketPtr(p);
  };
  TempDir dir;
  Writer wr;
  ASSERT_EQ(0, wr.w->Open((dir / "f.dav").c_str(), 0, 0, 2));
  for (int gop = 0; gop < 3; ++gop) {
    for (uint8_t type : {0xFD, 0xFC, 0xFC}) {
      PacketPtr p = familyF(type, 32);
      CPacket* raw = p.get();
      ASSERT_EQ(0, wr.w->WriteFrame(raw));
    }
  }
  ASSERT_EQ(0, wr.w->Close());
  EXPECT_EQ(std::vector<std::string>{dir / "f.dav"}, wr.log.names());
}


int WriteKeyWithNewWidth(Writer& wr, uint32_t id) {
  return wr.Write(Video(K, id * 40, 8, (uint16_t)(640 + 16 * id), 480), id);
}

TEST(LocalFileW, NamingMode2CounterRestartsWithOpen) {
  TempDir dir;
  Writer wr;
  const std::string first = dir / "cam_1.dav";
  ASSERT_EQ(0, wr.w->Open(first.c_str(), 0, 0, 2));
  for (uint32_t id = 0; id < 3; ++id) ASSERT_EQ(0, WriteKeyWithNewWidth(wr, id));
  ASSERT_EQ(0, wr.w->Close());
  EXPECT_EQ((Segs{{0}, {1}, {2}}), wr.Segments());
  ASSERT_EQ(0, wr.w->Open(first.c_str(), 0, 0, 2));
  for (uint32_t id = 3; id < 5; ++id) ASSERT_EQ(0, WriteKeyWithNewWidth(wr, id));
  ASSERT_EQ(0, wr.w->Close());
  EXPECT_EQ((std::vector<std::string>{first, dir / "cam_2.dav", dir / "cam_3.dav", first, dir / "cam_2.dav"}),
            wr.log.names());
  // The second chain wrote over the first one's files of the same names.
  EXPECT_EQ((std::vector<uint32_t>{3}), ScanFile(first).ids());
  EXPECT_EQ((std::vector<uint32_t>{4}), ScanFile(dir / "cam_2.dav").ids());
  EXPECT_EQ((std::vector<uint32_t>{2}), ScanFile(dir / "cam_3.dav").ids());
}

// A width change seen just before Close belongs to the old chain: the new
// chain's first key frame sets the format and starts no second segment.
TEST(LocalFileW, FormatChangeOfAClosedChainIsForgotten) {
  TempDir dir;
  Writer wr;
  ASSERT_EQ(0, wr.w->Open((dir / "a.dav").c_str(), 0, 0, 2));
  ASSERT_EQ(0, wr.Write(Video(K, 0, 8), 0));
  ASSERT_EQ(0, wr.Write(Video(P, 40, 8, 1280, 720), 1));
  ASSERT_EQ(0, wr.w->Close());
  ASSERT_EQ(0, wr.w->Open((dir / "b.dav").c_str(), 0, 0, 2));
  ASSERT_EQ(0, wr.Write(Video(K, 80, 8, 1280, 720), 2));
  ASSERT_EQ(0, wr.Write(Video(K, 120, 8, 1280, 720), 3));
  ASSERT_EQ(0, wr.w->Close());
  EXPECT_EQ((std::vector<std::string>{dir / "a.dav", dir / "b.dav"}), wr.log.names());
  EXPECT_EQ((Segs{{0, 1}, {2, 3}}), wr.Segments());
}

struct SplitCase {
  const char* name;
  uint32_t namingMode;
  const char* path;  // relative to the scratch folder
  std::vector<const char*> before;  // segments of the first chain
  std::vector<const char*> after;   // segments after Close and Open of the same path
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

const SplitCase kSplitCases[] = {
    {"Mode2", 2, "a.dav", {"a.dav", "a_1.dav", "a_2.dav"}, {"a.dav", "a_3.dav"}},
    {"Mode0", 0, "a.dav", {"a.dav", "a_1.dav", "a_2.dav"}, {"a.dav", "a_3.dav"}},
    // Mode 1 has no name of its own; the split rule gives one.
    {"Mode1", 1, "a.dav", {"a.dav", "a_1.dav", "a_2.dav"}, {"a.dav", "a_3.dav"}},
    {"ExtensionNotDav", 2, "clip.mp4", {"clip.mp4", "clip_1.dav"}, {"clip.mp4", "clip_2.dav"}},
    // Too short to have an extension: the whole path stays.
    {"PathOfThreeCharacters", 2, "abc", {"abc", "abc_1.dav"}, {"abc", "abc_2.dav"}},
    {"PathOfFourCharacters", 2, "a.dv", {"a.dv", "_1.dav"}, {"a.dv", "_2.dav"}},
};

// Makes a folder the working folder for its scope.
struct WorkingFolder {
  explicit WorkingFolder(const std::string& path) {
    ok = getcwd(saved, sizeof saved) != nullptr && chdir(path.c_str()) == 0;
  }
  ~WorkingFolder() {
    if (ok && chdir(saved) != 0) ADD_FAILURE() << "cannot return to " << saved;
  }
  char saved[4096];
  bool ok;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// The split counter runs on across Close and Open. Relative paths are
// written inside the scratch folder, which becomes the working folder. Every
// key frame after the first ends a segment by the size limit, whatever the
// naming mode.
TEST_P(SplitTest, SplitNames) {
  const SplitCase& c = GetParam();
  TempDir dir;
  WorkingFolder inside(dir.path());
  ASSERT_TRUE(inside.ok);
  {
    Writer wr;
    ASSERT_EQ(0, wr.w->SetSplit(1));
    std::vector<std::string> expected;
    uint32_t id = 0;
    for (const auto* chain : {&c.before, &c.after}) {
      ASSERT_EQ(0, wr.w->Open(c.path, 1, 0, c.namingMode));
      for (size_t i = 0; i < chain->size(); ++i, ++id) ASSERT_EQ(0, wr.Write(Video(K, id * 40, MiB), id)) << id;
      ASSERT_EQ(0, wr.w->Close());
      for (const char* n : *chain) expected.push_back(n);
    }
    EXPECT_EQ(expected, wr.log.names());
    for (const std::string& n : expected) EXPECT_TRUE(Exists(n)) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Writer, SplitTest, ::testing::ValuesIn(kSplitCases),
                         [](const ::testing::TestParamInfo<SplitCase>& i) { return i.param.name; });

// Times in this test are compared as calendar seconds of local time.
struct UtcZone {
  UtcZone() {
    const char* tz = getenv("TZ");
    if (tz) saved = tz, had = true;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (had)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved;
  bool had = false;
};

TEST(LocalFileW, FileClosedCarriesStateNameAndStartTime) {
  UtcZone utc;
  TempDir dir;
  Writer wr;
  ASSERT_EQ(0, wr.w->SetSplit(1));
  // The writer's clock: time() may read a coarser clock that lags it at a
  // second boundary.
  auto now = [] {
    return (int64_t)std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t t0 = now();
  ASSERT_EQ(0, wr.w->Open((dir / "a.dav").c_str(), 1, 0, 2));
  ASSERT_EQ(0, wr.Write(Video(K, 0, MiB), 0));
  ASSERT_EQ(0, wr.Write(Video(K, 40, 8), 1));  // ends a.dav: state 2
  const int64_t t1 = now();
  ASSERT_EQ(0, wr.w->Close());                 // ends a_1.dav: state 0
  EXPECT_EQ(0, wr.w->Close());                 // nothing open: nothing announced
  ASSERT_EQ(2u, wr.log.entries.size());
  const uint32_t states[] = {2, 0};
  const std::string names[] = {dir / "a.dav", dir / "a_1.dav"};
  for (int i = 0; i < 2; ++i) {
    const ClosedLog::Entry& e = wr.log.entries[i];
    EXPECT_EQ(static_cast<CZrObject*>(wr.w), e.sender);
    EXPECT_EQ((uint32_t)MSG_FILE_CLOSED, e.id);
    EXPECT_EQ(states[i], e.state);
    EXPECT_EQ(0, e.error);
    EXPECT_EQ(names[i], e.name);
    EXPECT_EQ(nullptr, e.param2);
    ASSERT_TRUE(e.hasTime);
    EXPECT_FALSE(e.start.IsEmpty());
    EXPECT_GE(e.start.GetTime64(), t0);
    EXPECT_LE(e.start.GetTime64(), t1);
  }
}

TEST(LocalFileW, DestructionAnnouncesTheOpenSegment) {
  TempDir dir;
  ClosedLog log;
  CZrDavFileW* w = new CZrDavFileW();
  w->Attach(&log, log.handler());
  ASSERT_EQ(0, w->Open((dir / "a.dav").c_str(), 0, 0, 2));
  PacketPtr p = MakePacket(Video(K, 0, 8), 7);
  CPacket* raw = p.get();
  ASSERT_EQ(0, w->WriteFrame(raw));
  EXPECT_EQ(2u, w->AddRef());
  EXPECT_EQ(1u, w->Release());
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(0u, w->Release());  // destroyed here
  ASSERT_EQ(1u, log.entries.size());
  EXPECT_EQ(0u, log.entries[0].state);
  EXPECT_EQ(dir / "a.dav", log.entries[0].name);
  EXPECT_EQ((std::vector<uint32_t>{7}), ScanFile(dir / "a.dav").ids());
}

int OpenFileCount() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

TEST(LocalFileW, OpenWhileOpenClosesAndAnnouncesFirst) {
  TempDir dir;
  Writer wr;
  ASSERT_EQ(0, wr.w->Open((dir / "a.dav").c_str(), 0, 0, 2));
  ASSERT_EQ(0, wr.Write(Video(K, 0, 8), 0));
  const int files = OpenFileCount();
  ASSERT_EQ(0, wr.w->Open((dir / "b.dav").c_str(), 0, 0, 2));
  EXPECT_EQ(files, OpenFileCount());
  ASSERT_EQ(1u, wr.log.entries.size());
  EXPECT_EQ(0u, wr.log.entries[0].state);
  EXPECT_EQ(dir / "a.dav", wr.log.entries[0].name);
  // The new chain waits for its own key frame.
  EXPECT_EQ(0, wr.Write(Video(P, 40, 8), 1));
  EXPECT_EQ(0, wr.Write(Video(K, 80, 8), 2));
  // A direct OpenFile on an open segment does the same.
  ASSERT_EQ(0, wr.w->OpenFile((dir / "c.dav").c_str()));
  EXPECT_EQ(files, OpenFileCount());
  ASSERT_EQ(0, wr.w->Close());
  EXPECT_EQ((std::vector<std::string>{dir / "a.dav", dir / "b.dav", dir / "c.dav"}), wr.log.names());
  EXPECT_EQ((Segs{{0}, {2}, {}}), wr.Segments());
}

TEST(LocalFileW, ResultCodesAroundTheOpenSegment) {
  TempDir dir;
  Writer wr;
  PacketPtr key = MakePacket(Video(K, 0, 8), 0);
  CPacket* raw = key.get();
  CPacket* none = nullptr;
  EXPECT_EQ(RESULT_NOT_READY, wr.w->WriteFrame(raw));
  EXPECT_EQ(RESULT_NOT_READY, wr.w->WriteFrame(none));
  for (const char* blank : {(const char*)nullptr, "", "   ", " \t\r\n"}) {
    EXPECT_EQ(RESULT_INVALID_ARG, wr.w->Open(blank, 0, 0, 2));
  }
  EXPECT_EQ(RESULT_NOT_READY, wr.w->WriteFrame(raw));
  // Leading blanks are not part of the name.
  ASSERT_EQ(0, wr.w->Open(("  " + (dir / "a.dav")).c_str(), 0, 0, 2));
  EXPECT_EQ(RESULT_INVALID_ARG, wr.w->WriteFrame(none));
  EXPECT_EQ(0, wr.w->WriteFrame(raw));
  EXPECT_EQ(0, wr.w->Close());
  EXPECT_EQ(RESULT_NOT_READY, wr.w->WriteFrame(raw));
  EXPECT_EQ((std::vector<std::string>{dir / "a.dav"}), wr.log.names());
  EXPECT_STREQ("IZrStreamFileW", wr.w->GetName());
  EXPECT_STREQ("dav", wr.w->GetFormat());
}

struct OpenFault {
  const char* name;
  int op;
  int code;      // what the hook answers
  int expected;  // what Open answers
};
void PrintTo(const OpenFault& c, std::ostream* os) { *os << c.name; }

const OpenFault kOpenFaults[] = {
    {"DiskCheck", ZRFS_OP_DISK_CHECK, -1234, -1234},
    {"DiskFull", ZRFS_OP_DISK_CHECK, ZRFS_DISK_FULL, ZRFS_DISK_FULL},
    {"FolderCreation", ZRFS_OP_CREATE_FOLDER, -5678, -5678},
    {"FileOpen", ZRFS_OP_OPEN, EACCES, RESULT_OPEN_FAILED},
};

class OpenFaultTest : public ::testing::TestWithParam<OpenFault> {};

TEST_P(OpenFaultTest, CodeReachesTheHostAndNoFileIsCreated) {
  const OpenFault& c = GetParam();
  TempDir dir;
  const std::string path = dir / "sub/a.dav";
  Writer wr;
  {
    FaultGuard fault(c.op, c.code);
    EXPECT_EQ(c.expected, wr.w->Open(path.c_str(), 1, 10, 2));
    EXPECT_EQ(1, fault.calls);
  }
  EXPECT_FALSE(Exists(path));
  if (c.op != ZRFS_OP_OPEN) {
    EXPECT_FALSE(Exists(dir / "sub"));
  }
  PacketPtr key = MakePacket(Video(K, 0, 8), 0);
  CPacket* raw = key.get();
  EXPECT_EQ(RESULT_NOT_READY, wr.w->WriteFrame(raw));
  EXPECT_TRUE(wr.log.entries.empty());
}

INSTANTIATE_TEST_SUITE_P(Writer, OpenFaultTest, ::testing::ValuesIn(kOpenFaults),
                         [](const ::testing::TestParamInfo<OpenFault>& i) { return i.param.name; });

// A rotation whose next segment cannot be opened: the old segment is closed
// and announced, the key frame is not written, and the writer has no file.
TEST_P(OpenFaultTest, FailedRotation) {
  const OpenFault& c = GetParam();
  TempDir dir;
  Writer wr;
  ASSERT_EQ(0, wr.w->SetSplit(1));
  ASSERT_EQ(0, wr.w->Open((dir / "a.dav").c_str(), 1, 0, 2));
  ASSERT_EQ(0, wr.Write(Video(K, 0, MiB), 0));
  {
    FaultGuard fault(c.op, c.code, "a_1.dav");
    EXPECT_EQ(c.expected, wr.Write(Video(K, 40, 8), 1));
  }
  EXPECT_EQ(RESULT_NOT_READY, wr.Write(Video(K, 80, 8), 2));
  EXPECT_FALSE(Exists(dir / "a_1.dav"));
  ASSERT_EQ(1u, wr.log.entries.size());
  EXPECT_EQ(2u, wr.log.entries[0].state);
  EXPECT_EQ((Segs{{0}}), wr.Segments());
  EXPECT_EQ(0, wr.w->Close());
  EXPECT_EQ(1u, wr.log.entries.size());
}

// Naming mode 1 gives no name without the split rule: the rotation fails.
TEST(LocalFileW, NamingMode1WithoutSplitFailsTheRotation) {
  TempDir dir;
  Writer wr;
  ASSERT_EQ(0, wr.w->Open((dir / "a.dav").c_str(), 1, 0, 1));
  ASSERT_EQ(0, wr.Write(Video(K, 0, MiB), 0));
  EXPECT_NE(0, wr.Write(Video(K, 40, 8), 1));
  EXPECT_EQ(RESULT_NOT_READY, wr.Write(Video(K, 80, 8), 2));
  ASSERT_EQ(1u, wr.log.entries.size());
  EXPECT_EQ(2u, wr.log.entries[0].state);
  EXPECT_EQ((Segs{{0}}), wr.Segments());
  EXPECT_EQ(1, (int)std::distance(std::filesystem::directory_iterator(dir.path()),
                                  std::filesystem::directory_iterator()));
}

// Recording into a name that exists makes a new file: a reader that still
// holds the old one keeps its bytes. A link is written through, not removed.
TEST(LocalFileW, ExistingSegmentNameIsReplacedByANewFile) {
  TempDir dir;
  const std::string path = dir / "a.dav";
  const std::string target = dir / "target.dav";
  const std::string link = dir / "link.dav";
  for (const std::string& p : {path, target}) {
    FILE* f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("old bytes", f);
    fclose(f);
  }
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  FILE* old = fopen(path.c_str(), "rb");
  ASSERT_NE(old, nullptr);
  for (const std::string& p : {path, link}) {
    Writer wr;
    ASSERT_EQ(0, wr.w->Open(p.c_str(), 0, 0, 2));
    ASSERT_EQ(0, wr.Write(Video(K, 0, 8), 5));
    ASSERT_EQ(0, wr.w->Close());
    EXPECT_EQ(std::vector<uint32_t>{5}, ScanFile(p).ids());
  }
  char buf[16] = {0};
  EXPECT_EQ(9u, fread(buf, 1, sizeof buf, old));
  EXPECT_STREQ("old bytes", buf);
  fclose(old);
  // The link itself was replaced; what it named is untouched.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  const std::vector<uint8_t> kept = ReadAll(target);
  EXPECT_EQ("old bytes", std::string(kept.begin(), kept.end()));
}

// Two writers of one process on one name: the second is refused while the
// first records (their segments would mix), and gets the name once it closed.
TEST(LocalFileW, NameOpenInAnotherWriterIsRefused) {
  TempDir dir;
  const std::string path = dir / "cam.dav";
  Writer a, b;
  ASSERT_EQ(0, a.w->Open(path.c_str(), 0, 0, 2));
  ASSERT_EQ(0, a.Write(Video(K, 0, 8), 1));
  errno = 0;
  EXPECT_EQ(RESULT_OPEN_FAILED, b.w->Open(path.c_str(), 0, 0, 2));
  EXPECT_EQ(EBUSY, errno);
  EXPECT_EQ(RESULT_NOT_READY, b.Write(Video(K, 40, 8), 2));
  ASSERT_EQ(0, a.Write(Video(P, 40, 8), 3));
  ASSERT_EQ(0, a.w->Close());
  EXPECT_EQ((std::vector<uint32_t>{1, 3}), ScanFile(path).ids());
  ASSERT_EQ(0, b.w->Open(path.c_str(), 0, 0, 2));
  ASSERT_EQ(0, b.Write(Video(K, 80, 8), 4));
  ASSERT_EQ(0, b.w->Close());
  EXPECT_EQ(std::vector<uint32_t>{4}, ScanFile(path).ids());
}

// A writer whose finishing of chosen segments fails, as an AVI or MP4 writer
// whose index or header could not be written.
class FailingFinishWriter : public CZrDavFileW {
public:
  int CloseFile(uint32_t state, int32_t error) override {
    if (!m_file) return CZrDavFileW::CloseFile(state, error);
    int r = CZrDavFileW::CloseFile(state, error);
    return ++closes == failAt ? failWith : r;
  }
  int closes = 0;
  int failAt = 0;
  int failWith = RESULT_WRITE_FAILED;
};

TEST(LocalFileW, FirstFinishErrorOfARotationIsAnsweredByClose) {
  struct Case {
    const char* name;
    int failAt;         // which CloseFile fails (1 = the first rotation)
    int failWith;
    int closeAnswers;
  };
  const Case cases[] = {
      {"FirstRotation", 1, RESULT_WRITE_FAILED, RESULT_WRITE_FAILED},
      {"SecondRotation", 2, RESULT_DISK_FULL, RESULT_DISK_FULL},
      {"LastSegmentOwnFailure", 3, RESULT_DISK_FULL, RESULT_DISK_FULL},
      {"NoFailure", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FailingFinishWriter* w = new FailingFinishWriter();
    w->failAt = c.failAt;
    w->failWith = c.failWith;
    ASSERT_EQ(0, w->Open((dir / "a.dav").c_str(), 0, 1, 2));
    // Keys 2 s apart with a 1 s limit: rotations at the 2nd and 4th key (a
    // rotated segment takes its reference from its second key), Close third.
    for (uint32_t i = 0; i < 5; ++i) {
      PacketPtr key = MakePacket(Video(K, 1000 + 2000 * i, 8), i);
      CPacket* raw = key.get();
      // The packet reaches the next segment whatever happened to the last one.
      ASSERT_EQ(0, w->WriteFrame(raw));
    }
    EXPECT_EQ(c.closeAnswers, w->Close());
    // The error belongs to that chain only.
    ASSERT_EQ(0, w->Open((dir / "b.dav").c_str(), 0, 0, 2));
    EXPECT_EQ(0, w->Close());
    w->Release();
  }
}

// A writer that keeps what the audio decoder hands back.
class DecodingWriter : public CZrDavFileW {
public:
  int OnAudioDecoded(CZrObject*, uint32_t, void* param1, void*) override {
    CPacket* p = static_cast<CPacket*>(param1);
    if (p) {
      ++decoded;
      codec = p->FrameGetCodec();
      bytes += p->FrameGetLength();
    }
    return 0;
  }
  IZrAudioCodec* held() const { return m_audioCodec; }
  int decoded = 0;
  int codec = 0;
  uint32_t bytes = 0;
};

TEST(LocalFileW, AudioDecoderHookup) {
  DecodingWriter* w = new DecodingWriter();
  ASSERT_EQ(0, w->OpenAudioDecoder());
  IZrAudioCodec* first = w->held();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(0, w->OpenAudioDecoder());
  EXPECT_EQ(first, w->held());
  PacketPtr alaw = MakePacket(Frame{A, 0, 160, 0, 0, ZR_CODEC_G711A}, 0);
  EXPECT_EQ(0, w->DecodeAudio(alaw.get()));
  EXPECT_GE(w->decoded, 1);
  EXPECT_EQ(ZR_CODEC_PCM16, w->codec);
  EXPECT_EQ(320u, w->bytes);
  EXPECT_EQ(0, w->CloseAudioDecoder());
  EXPECT_EQ(nullptr, w->held());
  EXPECT_EQ(0, w->CloseAudioDecoder());
  // DecodeAudio opens the decoder itself.
  w->decoded = 0;
  EXPECT_EQ(0, w->DecodeAudio(alaw.get()));
  EXPECT_GE(w->decoded, 1);
  EXPECT_NE(nullptr, w->held());
  w->Release();  // closes the decoder
}

// The DAV writer stores audio of every codec as it comes, undecoded.
TEST(LocalFileW, DavWriterNeverDecodes) {
  TempDir dir;
  DecodingWriter* w = new DecodingWriter();
  ASSERT_EQ(0, w->Open((dir / "a.dav").c_str(), 0, 0, 2));
  PacketPtr key = MakePacket(Video(K, 0, 8), 0);
  PacketPtr g726 = MakePacket(Frame{A, 20, 80, 0, 0, ZR_CODEC_G726_32K}, 1);
  CPacket* raw = key.get();
  ASSERT_EQ(0, w->WriteFrame(raw));
  raw = g726.get();
  ASSERT_EQ(0, w->WriteFrame(raw));
  EXPECT_EQ(0, w->decoded);
  EXPECT_EQ(nullptr, w->held());
  EXPECT_EQ(RESULT_NOT_SUPPORTED, w->IZrLocalFileW::OnAudioDecoded(nullptr, 0, nullptr, nullptr));
  w->Release();
  EXPECT_EQ((std::vector<uint32_t>{0, 1}), ScanFile(dir / "a.dav").ids());
}

// Gaps: a packet much later than its stream's last one, or earlier than
// its latest by more than a second, ends the segment (announced as closed
// for a gap); the next key frame starts the next one, and what comes before
// it is dropped.
struct GapCase {
  const char* name;
  std::vector<Frame> frames;  // frame i carries id i
  Segs expected;
};
void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

Frame Audio(uint64_t ts) { return Frame{A, ts, 160, 0, 0, ZR_CODEC_G711A}; }

const GapCase kGapCases[] = {
    {"OutageThenInterFrameWaitsForTheKeyFrame",
     {Video(K, 1000, 8), Video(P, 1040, 8), Video(P, 1080, 8), Video(P, 6080, 8), Audio(6090),
      Video(K, 6120, 8), Video(P, 6160, 8)},
     {{0, 1, 2}, {5, 6}}},
    {"OutageEndingOnAKeyFrame",
     {Video(K, 1000, 8), Video(P, 1040, 8), Video(K, 9040, 8), Video(P, 9080, 8)},
     {{0, 1}, {2, 3}}},
    {"ClockSteppedBack60s",
     {Video(K, 100000, 8), Video(P, 100040, 8), Video(P, 40080, 8), Video(K, 40120, 8), Video(P, 40160, 8)},
     {{0, 1}, {3, 4}}},
    {"AudioSteppedBack",
     {Video(K, 100000, 8), Audio(100000), Audio(100020), Audio(50000), Video(P, 100040, 8), Video(K, 100080, 8)},
     {{0, 1, 2}, {5}}},
    // Pictures in decoding order carry presentation times that go back a
    // little; audio a little behind the video is no gap either.
    {"ReorderedPicturesAreNoGap",
     {Video(K, 1000, 8), Video(P, 1120, 8), Video(P, 1040, 8), Video(P, 1080, 8), Audio(990),
      Video(P, 1240, 8)},
     {{0, 1, 2, 3, 4, 5}}},
    // One picture every five seconds: five seconds is its interval, no gap.
    {"SlowStreamIsNoGap",
     {Video(K, 1000, 8), Video(P, 6000, 8), Video(P, 11000, 8), Video(K, 16000, 8), Video(P, 21000, 8)},
     {{0, 1, 2, 3, 4}}},
};

class GapTest : public ::testing::TestWithParam<GapCase> {};

TEST_P(GapTest, GapEndsTheSegment) {
  const GapCase& c = GetParam();
  TempDir dir;
  Writer wr;
  ASSERT_EQ(0, wr.w->Open((dir / "cam.dav").c_str(), 0, 0, 2));
  for (size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(0, wr.Write(c.frames[i], (uint32_t)i)) << "frame " << i;
  ASSERT_EQ(0, wr.w->Close());
  EXPECT_EQ(c.expected, wr.Segments());
  ASSERT_EQ(c.expected.size(), wr.log.entries.size());
  for (size_t i = 0; i < wr.log.entries.size(); ++i)
    EXPECT_EQ(i + 1 < wr.log.entries.size() ? (uint32_t)ZR_CLOSED_GAP : (uint32_t)ZR_CLOSED_WRITER,
              wr.log.entries[i].state);
}

INSTANTIATE_TEST_SUITE_P(Writer, GapTest, ::testing::ValuesIn(kGapCases),
                         [](const ::testing::TestParamInfo<GapCase>& i) { return i.param.name; });

// The records' local date-times go back an hour at the end of daylight
// saving time while the stamps go on: the DAV writer, whose records carry
// those date-times, starts a new segment at the next key frame.
TEST(LocalFileW, LocalDateTimeGoingBackStartsASegment) {
  TempDir dir;
  Writer wr;
  ASSERT_EQ(0, wr.w->Open((dir / "cam.dav").c_str(), 0, 0, 2));
  struct Step {
    int type;
    uint64_t ts;
    const char* local;
  } steps[] = {
      {K, 1000, "2026-10-25T02:59:59.920"}, {P, 1040, "2026-10-25T02:59:59.960"},
      {P, 1080, "2026-10-25T02:00:00.000"}, {K, 1120, "2026-10-25T02:00:00.040"},
      {P, 1160, "2026-10-25T02:00:00.080"},
  };
  uint32_t id = 0;
  for (const Step& s : steps) {
    PacketPtr p = MakePacket(Video(s.type, s.ts, 8), id++);
    CZrTime t;
    ASSERT_TRUE(t.ParseISO8601(s.local));
    p->FrameSetTime(t);
    CPacket* raw = p.get();
    ASSERT_EQ(0, wr.w->WriteFrame(raw));
  }
  ASSERT_EQ(0, wr.w->Close());
  EXPECT_EQ((Segs{{0, 1}, {3, 4}}), wr.Segments());
  ASSERT_EQ(2u, wr.log.entries.size());
  EXPECT_EQ((uint32_t)ZR_CLOSED_GAP, wr.log.entries[0].state);
}

}  // namespace
