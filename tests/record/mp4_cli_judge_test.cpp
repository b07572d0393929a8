// zrrecord record and convert into MP4 from streams whose access units
// begin with a delimiter (MPEG-TS from x264 and GStreamer, H.265 in
// Matroska): ffmpeg decodes every picture of every segment without an
// error, as many as the source has.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_util.h"

using namespace zrtest;

namespace {

long Frames(const std::string& file) {
  return atol(RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                         "-of csv=p=0 '" + file + "' 2>/dev/null").c_str());
}

// The frames of every MP4 segment in dir whose name begins with stem;
// decoding errors are added to errors.
long SegmentFrames(const std::string& dir, const std::string& stem, std::string* errors) {
  long n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(stem, 0) != 0 || e.path().extension() != ".mp4") continue;
    n += Frames(e.path().string());
    *errors += RunCommand("ffmpeg -v error -i '" + e.path().string() + "' -f null - 2>&1");
  }
  return n;
}

TEST(Mp4CliJudge, RecordAndConvertOfDelimiterStreamsDecodeWhole) {
  struct Case {
    const char* name;
    const char* make;  // makes %s
  };
  const Case cases[] = {
      {"x264 in MPEG-TS", "ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -t 3 -pix_fmt yuv420p -c:v libx264 "
                          "-g 25 -bf 2 -x264-params aud=1 -f mpegts -y '%s'"},
      {"x265 with delimiters", "ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=8000 "
                               "-t 3 -pix_fmt yuv420p -c:v libx265 -x265-params keyint=25:open-gop=0:aud=1:log-level=error "
                               "-c:a pcm_alaw -ar 8000 -f matroska -y '%s'"},
      {"GStreamer x264 in MPEG-TS", "gst-launch-1.0 -q videotestsrc num-buffers=75 ! video/x-raw,width=160,height=120,"
                                    "framerate=25/1 ! x264enc key-int-max=25 ! h264parse ! mpegtsmux ! filesink location='%s'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("zrclij");
    const std::string src = dir / "src.in";
    char cmd[1024];
    snprintf(cmd, sizeof cmd, c.make, src.c_str());
    int st = 0;
    RunCommand(std::string(cmd) + " 2>&1", &st);
    ASSERT_EQ(0, st) << "could not make the source";
    const long source = Frames(src);
    ASSERT_EQ(75, source);
    const std::string z = ZRRECORD_EXE;
    RunCommand(z + " record '" + src + "' '" + (dir / "rec.mp4") + "' --time-s 1 --split 2>&1", &st);
    ASSERT_EQ(0, st);
    RunCommand(z + " record '" + src + "' '" + (dir / "mid.dav") + "' 2>&1", &st);
    ASSERT_EQ(0, st);
    RunCommand(z + " convert '" + (dir / "mid.dav") + "' '" + (dir / "conv.mp4") + "' --time-s 1 --split 2>&1", &st);
    ASSERT_EQ(0, st);
    for (const char* stem : {"rec", "conv"}) {
      SCOPED_TRACE(stem);
      std::string errors;
      EXPECT_EQ(source, SegmentFrames(dir.path(), stem, &errors));
      EXPECT_EQ("", errors);
    }
  }
}

}  // namespace
