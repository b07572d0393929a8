// zrrecord as users run it, whole processes side by side with their peers:
//   record   `zrrecord record IN.mkv OUT.dav` against `ffmpeg -c copy` of the
//            same input into MKV (the cost of reading and storing the packets)
//   start-up `zrrecord play --quiet` and `zrrecord info` of a 10 s recording,
//            wall time and peak memory, beside `ffprobe` of the same input
// Each command runs --rounds times; the median time and the largest peak
// resident size are printed.
//   zrrecord_bench --zrrecord PATH [--rounds N] [--minutes M]
// The input (M minutes, default 10, of 1080p25 H.264 at 4 Mbit/s with G.711
// audio, made once with ffmpeg) is kept in $ZR_BENCH_CACHE, else
// $XDG_CACHE_HOME/zrrecord, else ~/.cache/zrrecord.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

using zrbench::CacheFolder;
using zrbench::Clock;

struct Sample {
  double seconds = -1;  // wall time; negative when the command failed
  long maxRssKiB = 0;
};

// Runs argv with stdout and stderr to /dev/null.
Sample RunOnce(const std::vector<std::string>& argv) {
  Sample s;
  Clock::time_point a = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& x : argv) args.push_back(const_cast<char*>(x.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  memset(&ru, 0, sizeof ru);
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return s;
  Clock::time_point b = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return s;
  s.seconds = std::chrono::duration<double>(b - a).count();
  s.maxRssKiB = ru.ru_maxrss;
  return s;
}

struct Result {
  double median = -1;
  long maxRssKiB = 0;
};

Result Measure(const std::vector<std::string>& argv, int rounds, const std::string& cleanup = "") {
  std::vector<double> times;
  Result r;
  for (int i = 0; i < rounds; ++i) {
    if (!cleanup.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(cleanup, ec);
    }
    Sample s = RunOnce(argv);
    if (s.seconds < 0) return Result();
    times.push_back(s.seconds);
    r.maxRssKiB = std::max(r.maxRssKiB, s.maxRssKiB);
  }
  std::sort(times.begin(), times.end());
  r.median = times[times.size() / 2];
  return r;
}

void Print(const char* name, const Result& r) {
  if (r.median < 0)
    printf("  %-34s failed\n", name);
  else
    printf("  %-34s %8.3f s  peak %7.1f MiB\n", name, r.median, r.maxRssKiB / 1024.0);
  fflush(stdout);
}

std::string Input(int minutes) {
  const std::string folder = CacheFolder();
  const std::string path = folder + "/record_input_1080p25_4M_alaw_" + std::to_string(minutes) + "min.mkv";
  if (std::filesystem::exists(path)) return path;
  std::filesystem::create_directories(folder);
  const std::string tmp = folder + "/record_input.part.mkv";
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi "
      "-i sine=frequency=440:sample_rate=8000 -t " + std::to_string(minutes * 60) +
      " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 4M -g 50 -c:a pcm_alaw '" + tmp + "'";
  fprintf(stderr, "making the input once (%d min): %s\n", minutes, cmd.c_str());
  if (system(cmd.c_str()) != 0) return std::string();
  std::filesystem::rename(tmp, path);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  std::string zr;
  int rounds = 5, minutes = 10;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--zrrecord") && i + 1 < argc)
      zr = argv[++i];
    else if (!strcmp(argv[i], "--rounds") && i + 1 < argc)
      rounds = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--minutes") && i + 1 < argc)
      minutes = atoi(argv[++i]);
    else {
      fprintf(stderr, "usage: zrrecord_bench --zrrecord PATH [--rounds N] [--minutes M]\n");
      return 2;
    }
  }
  if (zr.empty() || rounds < 1 || minutes < 1) {
    fprintf(stderr, "usage: zrrecord_bench --zrrecord PATH [--rounds N] [--minutes M]\n");
    return 2;
  }
  const std::string input = Input(minutes);
  if (input.empty()) return 1;
  char tmpl[] = "/tmp/zrrecord-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;

  printf("record: %d min of 1080p25 H.264 4 Mbit/s with G.711 (%.0f MB), median of %d\n", minutes,
         (double)std::filesystem::file_size(input) / 1e6, rounds);
  Result rec = Measure({zr, "record", input, dir + "/rec/out.dav", "--start", "2024-05-01T10:00:00"}, rounds,
                       dir + "/rec");
  Result copy = Measure({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", input, "-c", "copy", dir + "/copy.mkv"},
                        rounds);
  Print("zrrecord record (DAV)", rec);
  Print("ffmpeg -c copy (MKV)", copy);
  if (rec.median > 0 && copy.median > 0) printf("  zrrecord / ffmpeg: %.2fx the time\n", rec.median / copy.median);

  // A short recording: what a user waits for before the first line.
  const std::string small = dir + "/small.dav";
  if (RunOnce({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", input, "-t", "10", "-c", "copy", dir + "/small.mkv"})
              .seconds < 0 ||
      RunOnce({zr, "record", dir + "/small.mkv", small, "--start", "2024-05-01T10:00:00"}).seconds < 0)
    return 1;
  printf("start-up on a 10 s recording (%.1f MB), median of %d\n",
         (double)std::filesystem::file_size(small) / 1e6, rounds);
  Print("zrrecord play --quiet", Measure({zr, "play", "--quiet", small}, rounds));
  Print("zrrecord info", Measure({zr, "info", small}, rounds));
  Print("zrrecord --version", Measure({zr, "--version"}, rounds));
  Print("ffprobe of the MKV input", Measure({"ffprobe", "-v", "error", input}, rounds));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
