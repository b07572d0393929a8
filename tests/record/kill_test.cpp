// A recorder killed while it writes MP4 or AVI: zrrecord records a file at
// its own pace (as a camera sends it) and is killed with SIGKILL. The
// segment it leaves opens in ffprobe with its video and its audio, decodes
// in ffmpeg without an error to its end, holds the source's pictures up to
// what the format may lose (MP4: one fragment, at most a second; AVI: what
// was not yet handed to the system, at most 250 ms) before the kill, and
// plays in our reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

using namespace zrtest;

namespace {

struct Format {
  const char* name;
  int lossMs;  // media the format may lose at a kill
};

void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

// Starts zrrecord on src into out.
pid_t StartRecorder(const std::string& src, const std::string& out, const char* format) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl(ZRRECORD_EXE, ZRRECORD_EXE, "record", src.c_str(), out.c_str(), "--format", format, "--realtime",
          (char*)nullptr);
    _exit(127);
  }
  return pid;
}

std::vector<std::string> Md5(const std::string& file) {
  return FrameMd5Sums(RunCommand("ffmpeg -v error -i '" + file + "' -map 0:v:0 -f framemd5 - 2>/dev/null"));
}

double StartMs(const std::string& file, const char* stream) {
  return 1000 * atof(RunCommand(std::string("ffprobe -v error -select_streams ") + stream +
                                " -show_entries stream=start_time -of csv=p=0 '" + file + "' 2>/dev/null")
                         .c_str());
}

// Where a player puts the first loud sound of the file's audio: its first
// packet's presentation time and the samples before the sound as ffmpeg
// decodes them. -1 without a loud sample.
double LoudAtMs(const std::string& file) {
  const std::string pcm = RunCommand("ffmpeg -v error -i '" + file +
                                     "' -map 0:a:0 -f s16le -ac 1 -ar 8000 - 2>/dev/null");
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const int16_t v = (int16_t)((uint8_t)pcm[i] | (uint8_t)pcm[i + 1] << 8);
    if (v > 3000 || v < -3000) return StartMs(file, "a:0") + (double)(i / 2) / 8.0;
  }
  return -1;
}

class KilledRecorder : public ::testing::TestWithParam<Format> {};

TEST_P(KilledRecorder, SegmentOpensEverywhereWithWhatWasSent) {
  const Format& f = GetParam();
  const std::string ext = std::string(".") + f.name;
  ScratchDir dir("zrkill");
  std::string src = dir / "src.mkv";
  int st = 0;
  RunCommand("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
             "sine=frequency=440:sample_rate=8000 -t 4 -pix_fmt yuv420p -c:v libx264 -g 25 -bf 2 "
             "-x264-params aud=1 -c:a pcm_s16le -ar 8000 -ac 1 -y '" + src + "' 2>&1", &st);
  ASSERT_EQ(0, st);
  const std::vector<std::string> source = Md5(src);
  ASSERT_EQ(100u, source.size());
  // Recorders started together, killed inside the second fragment's
  // second and later.
  const int kills[] = {1300, 2100, 3300};
  std::vector<pid_t> pids;
  for (int ms : kills) pids.push_back(StartRecorder(src, dir / ("killed" + std::to_string(ms) + ext), f.name));
  // Each is killed ms after its segment appeared (the recorder has its
  // input open and sends from then on).
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> opened(pids.size());
  std::vector<bool> seen(pids.size(), false), done(pids.size(), false);
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
  for (size_t left = pids.size(); left > 0 && Clock::now() < limit;) {
    for (size_t i = 0; i < pids.size(); ++i) {
      if (done[i]) continue;
      if (!seen[i] && access((dir / ("killed" + std::to_string(kills[i]) + ext)).c_str(), F_OK) == 0) {
        seen[i] = true;
        opened[i] = Clock::now();
      }
      if (seen[i] && Clock::now() >= opened[i] + std::chrono::milliseconds(kills[i])) {
        kill(pids[i], SIGKILL);
        int status = 0;
        waitpid(pids[i], &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the recorder ended before it was killed";
        done[i] = true;
        --left;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (size_t i = 0; i < pids.size(); ++i) {
    if (!done[i]) {
      kill(pids[i], SIGKILL);
      waitpid(pids[i], nullptr, 0);
      ADD_FAILURE() << "no segment appeared for the kill at " << kills[i] << " ms";
    }
  }
  for (int ms : kills) {
    SCOPED_TRACE(ms);
    std::string out = dir / ("killed" + std::to_string(ms) + ext);
    std::string errors = RunCommand("ffmpeg -v error -i '" + out + "' -f null - 2>&1", &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ("", errors);
    std::vector<std::string> got = Md5(out);
    // What it sent before what the format may lose is there (less a few
    // pictures for the moment between the segment's creation and its first
    // packet), every picture as the source has it.
    const int atLeast = (ms - f.lossMs - 200) * 25 / 1000;
    EXPECT_GE((int)got.size(), atLeast);
    ASSERT_LE(got.size(), source.size());
    EXPECT_EQ(std::vector<std::string>(source.begin(), source.begin() + (long)got.size()), got);
    // Our reader plays it too, every picture of it.
    std::string played = RunCommand(std::string(ZRRECORD_EXE) + " play '" + out + "' --quiet 2>&1", &st);
    EXPECT_EQ(0, st) << played;
    long pictures = -1;
    const size_t at = played.find("played ");
    if (at != std::string::npos) pictures = atol(played.c_str() + at + 7);
    EXPECT_EQ((long)got.size(), pictures) << played;
    std::string audio = RunCommand("ffprobe -v error -select_streams a:0 -count_packets -show_entries "
                                   "stream=nb_read_packets -of csv=p=0 '" + out + "' 2>/dev/null");
    EXPECT_GT(atoi(audio.c_str()), 0);
    // The sound starts with the pictures, as in the source (MP4: the AAC
    // encoder's priming stays hidden in a file left fragmented too). The
    // pictures of a B-frame stream may begin a frame late in ffmpeg.
    // So it is in the file `repair` makes of it.
    const std::string repaired = out.substr(0, out.size() - ext.size()) + ".repaired" + ext;
    std::string said = RunCommand(std::string(ZRRECORD_EXE) + " repair '" + out + "' 2>&1", &st);
    ASSERT_EQ(0, st) << said;
    for (const std::string& file : {out, repaired}) {
      SCOPED_TRACE(file);
      const double loud = LoudAtMs(file), video = StartMs(file, "v:0");
      EXPECT_GE(loud, 0);
      EXPECT_LE(std::abs(loud - video), 45.0) << "sound at " << loud << " ms, pictures at " << video << " ms";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Record, KilledRecorder, ::testing::Values(Format{"mp4", 1000}, Format{"avi", 250}),
                         [](const ::testing::TestParamInfo<Format>& i) { return std::string(i.param.name); });

}  // namespace
