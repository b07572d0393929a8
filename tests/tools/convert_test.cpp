// End-to-end tests of zrrecord convert and repair: recordings change
// container through the module's readers and writers, and ffmpeg judges that
// the video frames are those of the source.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "zrrecord_test_util.h"

using namespace zrtest;

namespace {

const std::string kExe = ZRRECORD_EXE;
const std::string kSample = ZRRECORD_SAMPLE_FILE;
const std::vector<std::string> kEnv = {"TZ=UTC"};
const std::string kStart = "2024-05-01T10:00:00";
const std::string kMjpeg = std::string(ZR_TEST_DATA) + "/tools/mjpeg.avi";

RunResult Zr(std::vector<std::string> args) {
  args.insert(args.begin(), kExe);
  return Run(args, kEnv);
}

// The frame checksums of a recording's video: ffmpeg reads AVI and MP4
// itself; DAV goes through `zrrecord play --dump-video`.
std::vector<std::string> VideoMd5(const TempDir& dir, const std::string& file, std::string* error) {
  if (file.size() > 4 && file.substr(file.size() - 4) == ".dav") {
    std::string es = dir / "dump.h264";
    RunResult r = Zr({"play", file, "--quiet", "--dump-video", es});
    if (r.status != 0) {
      *error = Show(r);
      return {};
    }
    return FrameMd5({"-f", "h264", "-i", es}, error);
  }
  return FrameMd5({"-i", file}, error);
}

class ConvertTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::string err;
    s_sourceMd5 = new std::vector<std::string>(FrameMd5({"-i", kSample}, &err));
    ASSERT_FALSE(s_sourceMd5->empty()) << err;
  }
  static void TearDownTestSuite() {
    delete s_sourceMd5;
    s_sourceMd5 = nullptr;
  }
  // The sample recorded into one DAV file.
  std::string Recorded() {
    std::string dav = dir / "cam.dav";
    RunResult r = Zr({"record", kSample, dav, "--start", kStart});
    EXPECT_EQ(r.status, 0) << Show(r);
    return dav;
  }

  TempDir dir;
  static std::vector<std::string>* s_sourceMd5;
};

std::vector<std::string>* ConvertTest::s_sourceMd5 = nullptr;

// Each step converts the output of an earlier one (or the DAV recording), so
// every pair of formats the users ask for is crossed.
TEST_F(ConvertTest, EveryFrameSurvivesEachChangeOfContainer) {
  struct Step {
    const char* from;  // file name in the scratch folder
    const char* to;
  } steps[] = {
      {"cam.dav", "a.mp4"},  // DAV to MP4
      {"cam.dav", "b.avi"},  // DAV to AVI
      {"a.mp4", "c.dav"},    // MP4 to DAV
      {"b.avi", "d.mp4"},    // AVI to MP4
      {"a.mp4", "e.avi"},    // MP4 to AVI
  };
  Recorded();
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.from) + " -> " + s.to);
    RunResult r = Zr({"convert", dir / s.from, dir / s.to});
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_NE(r.out.find("converted "), std::string::npos) << Show(r);
    EXPECT_EQ(r.out.find("refused"), std::string::npos) << Show(r);
    std::string err;
    std::vector<std::string> got = VideoMd5(dir, dir / s.to, &err);
    EXPECT_EQ(got, *s_sourceMd5) << err;
  }
}

TEST_F(ConvertTest, WindowClipStartsAtAKeyFrameAndLastsItsLength) {
  std::string dav = Recorded();
  std::string clip = dir / "clip.mp4";
  // Key frames every second: 10:00:02.500 lies in the GOP of 10:00:02.
  RunResult r = Zr({"convert", dav, clip, "--from", "2024-05-01T10:00:02.500", "--len", "2"});
  ASSERT_EQ(r.status, 0) << Show(r);
  RunResult probe = zrtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                         "packet=flags", "-of", "csv=p=0", clip});
  ASSERT_EQ(probe.status, 0) << probe.err;
  std::vector<std::string> flags = Lines(probe.out);
  ASSERT_FALSE(flags.empty());
  EXPECT_EQ(flags[0].substr(0, 1), "K");
  // From the key frame of 10:00:02 to the end of the window, one second
  // after from + len: at least the two seconds asked for, at most four.
  EXPECT_GE(flags.size(), 50u);
  EXPECT_LE(flags.size(), 100u);
  std::string err;
  std::vector<std::string> got = FrameMd5({"-i", clip}, &err);
  ASSERT_FALSE(got.empty()) << err;
  // Frames 50 on of the source (the key frame of second 2).
  ASSERT_LE(50 + got.size(), s_sourceMd5->size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), s_sourceMd5->begin() + 50));

  // Behind the last key frame (10:00:05) a seek finds none after the target:
  // the clip still begins at the one before it and holds the last second.
  std::string tail = dir / "tail.mp4";
  r = Zr({"convert", dav, tail, "--from", "2024-05-01T10:00:05.500"});
  ASSERT_EQ(r.status, 0) << Show(r);
  got = FrameMd5({"-i", tail}, &err);
  ASSERT_EQ(got.size(), 25u) << err;
  EXPECT_TRUE(std::equal(got.begin(), got.end(), s_sourceMd5->end() - 25));
}

TEST_F(ConvertTest, RefusesItsInputAsOutputAndUnknownInputs) {
  std::string dav = Recorded();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  } cases[] = {
      {{"convert", dav, dav}, 2, "is the input"},
      {{"convert", dav, dir.path() + "/../" + dir.path().substr(dir.path().rfind('/') + 1) + "/cam.dav"},
       2, "is the input"},
      {{"convert", dir / "none.dav", dir / "x.mp4"}, 1, "cannot open"},
      {{"convert", dir / "x.mkv", dir / "x.mp4"}, 1, "cannot tell the format"},
      {{"convert", dav, dir / "x.jpg"}, 2, "does not end in .dav, .avi or .mp4"},
      {{"convert", dav}, 2, "needs IN and OUT"},
      {{"convert", dav, dir / "x.mp4", "--format", "mkv"}, 2, "--format"},
      {{"convert", dav, dir / "x.mp4", "--from", "yesterday"}, 2, "--from"},
      {{"convert", dav, dir / "x.mp4", "--from", "2030-01-01T00:00:00"}, 1, "after the end"},
      {{"repair", dir / "x.mkv"}, 2, "takes an .avi or .mp4"},
      {{"repair", dir / "none.mp4"}, 1, "cannot be repaired"},
      // Motion JPEG has no place in MP4: refused before a file without a track is made.
      {{"record", kMjpeg, dir / "pictures.mp4"}, 1, "stores H.264 and H.265"},
      {{"record", kMjpeg, dir / "pictures.avi"}, 0, ""},
      {{"convert", dir / "pictures.avi", dir / "pictures.mp4"}, 1, "stores H.264 and H.265"},
  };
  for (const Case& c : cases) {
    RunResult r = Zr(c.args);
    EXPECT_EQ(r.status, c.status) << Show(r);
    EXPECT_NE(r.err.find(c.text), std::string::npos) << Show(r);
  }
  struct stat st;
  EXPECT_EQ(stat(dav.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 100000);  // the refused runs left the input whole
  EXPECT_NE(stat((dir / "pictures.mp4").c_str(), &st), 0);
}

// A recorder killed in the middle of a segment leaves an AVI without header
// or index, or an MP4 in fragments; repair writes every whole frame it holds
// into a complete file of its format beside it and leaves the original as it
// was.
TEST_F(ConvertTest, RepairOfAKilledRecording) {
  for (const std::string format : {"avi", "mp4"}) {
    SCOPED_TRACE(format);
    std::string fifo = dir / ("live-" + format + ".mkv");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string killed = dir / ("killed." + format);
    // The sample sent at its own pace, so that the recorder is still writing
    // when it is killed.
    pid_t feeder = fork();
    if (feeder == 0) {
      execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-re", "-i", kSample.c_str(), "-c", "copy",
             "-f", "matroska", "-y", fifo.c_str(), (char*)nullptr);
      _exit(127);
    }
    pid_t recorder = fork();
    if (recorder == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      setenv("TZ", "UTC", 1);
      execl(kExe.c_str(), kExe.c_str(), "record", fifo.c_str(), killed.c_str(), "--start", kStart.c_str(),
            (char*)nullptr);
      _exit(127);
    }
    // Wait until a few seconds of media are in the file, then kill.
    struct stat st {};
    for (int i = 0; i < 200 && (stat(killed.c_str(), &st) != 0 || st.st_size < 60000); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(recorder, SIGKILL);
    kill(feeder, SIGKILL);
    waitpid(recorder, nullptr, 0);
    waitpid(feeder, nullptr, 0);
    ASSERT_EQ(stat(killed.c_str(), &st), 0);
    ASSERT_GE(st.st_size, 60000);
    std::string before = ReadText(killed);

    RunResult r = Zr({"repair", killed});
    ASSERT_EQ(r.status, 0) << Show(r);
    std::string repaired = dir / ("killed.repaired." + format);
    EXPECT_EQ(ReadText(killed), before);  // the original is not touched
    std::string err;
    std::vector<std::string> got = FrameMd5({"-i", repaired}, &err);
    ASSERT_FALSE(got.empty()) << err;
    // Every frame is the source's, from its first on; the one being written at
    // the kill (for MP4, the fragment being gathered) may be lost, no more than
    // that goes missing from what the file held.
    ASSERT_LE(got.size(), s_sourceMd5->size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), s_sourceMd5->begin()));
    RunResult probe = zrtest::Run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                           "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", repaired});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(std::to_string(got.size()), Words(probe.out).at(0));
    // What our reader played of the killed file is all in the repaired one.
    RunResult played = Zr({"play", killed, "--quiet"});
    ASSERT_EQ(played.status, 0) << Show(played);
    EXPECT_NE(played.out.find("played " + std::to_string(got.size()) + " video"), std::string::npos)
        << played.out;
  }
}

}  // namespace
