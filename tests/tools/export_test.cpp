// Clips across catalogued segments: export into one file of each format and
// play from a time inside a later segment, with ffmpeg as the judge of the
// MP4 and AVI files.
#include <gtest/gtest.h>

#include "catalog_test.h"

using namespace zrtest;

namespace {

const std::string kSample = ZRRECORD_SAMPLE_FILE;

// One camera recorded three times back to back in 2-second segments (DAV
// from 10:00:00, MP4 from 10:00:06, AVI from 10:00:12: nine segments), and
// once more after a gap, from 10:01:00. The sample has a key frame every
// second, on the second.
class ExportTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_dir = new TempDir;
    s_root = *s_dir / "root";
    std::filesystem::create_directories(s_root);
    struct Part {
      const char* file;
      const char* start;
    } parts[] = {{"cam/a.dav", "2024-05-01T10:00:00"},
                 {"cam/b.mp4", "2024-05-01T10:00:06"},
                 {"cam/c.avi", "2024-05-01T10:00:12"},
                 {"cam/d.dav", "2024-05-01T10:01:00"}};
    for (const Part& p : parts) {
      RunResult r = Zr({"record", kSample, s_root + "/" + p.file, "--root", s_root, "--camera", "cam", "--start",
                        p.start, "--time-s", "2"});
      ASSERT_EQ(r.status, 0) << Show(r);
    }
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  static TempDir* s_dir;
  static std::string s_root;
};
TempDir* ExportTest::s_dir = nullptr;
std::string ExportTest::s_root;

double Duration(const std::string& file) {
  RunResult r = Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file});
  return r.status == 0 ? atof(r.out.c_str()) : -1;
}

long long VideoFrames(const std::string& file) {
  RunResult r = Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                     "stream=nb_read_frames", "-of", "csv=p=0", file});
  return r.status == 0 ? atoll(r.out.c_str()) : -1;
}

TEST_F(ExportTest, AClipAcrossSegmentsOfEveryFormatIsOneFileOfTheSpan) {
  struct Case {
    const char* from;
    const char* len;
    double seconds;
    const char* out;
  } cases[] = {
      // 10:00:03 to 10:00:15: DAV, MP4 and AVI segments, seven of them.
      {"2024-05-01T10:00:03", "12", 12, "clip.mp4"},
      {"2024-05-01T10:00:03", "12", 12, "clip.avi"},
      {"2024-05-01T10:00:03", "12", 12, "clip.dav"},
      // Begins between key frames: from the one before, within a GOP.
      {"2024-05-01T10:00:07.500", "4", 4.5, "mid.mp4"},
      // 3 s of the AVI, the gap closed, 3 s of the last DAV.
      {"2024-05-01T10:00:15", "6", 6, "gap.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string out = *s_dir / c.out;
    RunResult r = Zr({"export", s_root, "--camera", "cam", "--from", c.from, "--len", c.len, out});
    ASSERT_EQ(r.status, 0) << Show(r);
    const long long frames = (long long)(c.seconds * 25 + 0.5);
    if (std::string(c.out).find(".dav") != std::string::npos) {
      r = Zr({"play", out, "--quiet"});
      ASSERT_EQ(r.status, 0) << Show(r);
      EXPECT_NE(r.out.find("played " + std::to_string(frames) + " video"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_NEAR(Duration(out), c.seconds, 0.1);
    EXPECT_EQ(VideoFrames(out), frames);
    RunResult dec = zrtest::Run({"ffmpeg", "-v", "error", "-xerror", "-i", out, "-f", "null", "-"});
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.err, "");
  }
}

TEST_F(ExportTest, PlayFromATimeInsideTheSecondSegmentBeginsThere) {
  RunResult r = Zr({"play", s_root, "--camera", "cam", "--from", "2024-05-01T10:00:03.500", "--len", "5"});
  ASSERT_EQ(r.status, 0) << Show(r);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "segment cam/a_2.dav");
  EXPECT_EQ(lines[1], "first packet video-key 2024-05-01T10:00:03.000");
  // 10:00:03 to 10:00:08.5 (the frame at 08.480 the last): into the MP4 segments.
  EXPECT_NE(r.out.find("segment cam/b.mp4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("played 138 video"), std::string::npos) << r.out;
}

TEST_F(ExportTest, ASpanWithNothingRecordedIsAnError) {
  RunResult r = Zr({"export", s_root, "--camera", "cam", "--from", "2024-05-01T10:00:30", "--len", "10",
                    *s_dir / "none.mp4"});
  EXPECT_EQ(r.status, 1) << Show(r);
  EXPECT_NE(r.err.find("nothing of camera cam is recorded"), std::string::npos) << r.err;
  r = Zr({"play", s_root, "--camera", "other", "--from", "2024-05-01T10:00:00"});
  EXPECT_EQ(r.status, 1) << Show(r);
}

}  // namespace
