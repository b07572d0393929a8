/*
 * Makes and cuts the H.264 test input, then times and measures work done on it. LoadRecordStream
 * ties the input side together: it takes the cached stream or has ffmpeg encode it, reads it whole
 * and cuts it into access units, which VideoPacket can wrap as packets. AlternateWriters runs
 * TimedWriters for two write functions in turn, and Median reduces such lists of seconds to one
 * figure. ChildPeakKiB forks, so that the memory of the work is measured in a process of its own.
 */
#include "bench_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace zrbench {

// Takes a copy, so the caller's list keeps its order. {4, 1, 3, 2} sorts to 1 2 3 4, and index 4 /
// 2 gives 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string CacheFolder() {
  if (const char* c = getenv("ZR_BENCH_CACHE"); c && *c) return c;
  if (const char* x = getenv("XDG_CACHE_HOME"); x && *x) return std::string(x) + "/zrrecord";
  if (const char* h = getenv("HOME"); h && *h) return std::string(h) + "/.cache/zrrecord";
  return "/tmp/zrrecord-cache";
}

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? -1 : (int64_t)n;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  // A read error drops what was read so far, so that a part of a file is not taken for the whole.
  if (ferror(f)) out.clear();
  fclose(f);
  return out;
}

bool EncodeTestStream(const std::string& path, int width, int height, const std::string& rate,
                      const std::string& bufsize, const std::string& x264Params, bool announce) {
  const std::string part = path + ".part";
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                          std::to_string(height) +
                          ":rate=25 -t 20 -vf noise=alls=12:allf=t -pix_fmt yuv420p -c:v libx264 -preset veryfast "
                          "-b:v " + rate + " -minrate " + rate + " -maxrate " + rate + " -bufsize " + bufsize +
                          " -g 50 -keyint_min 50 -sc_threshold 0 -x264-params " + x264Params + " -f h264 '" + part +
                          "'";
  if (announce) fprintf(stderr, "making the test stream: %s\n", cmd.c_str());
  if (system(cmd.c_str()) != 0) return false;
  std::error_code ec;
  // The final name appears only after ffmpeg succeeded; RecordStream relies on this when it takes
  // an existing file as finished.
  std::filesystem::rename(part, path, ec);
  return !ec;
}

std::string RecordStream() {
  const std::string folder = CacheFolder();
  const std::string path = folder + "/testsrc2_1080p25_4M_g50_aud.h264";
  if (std::filesystem::exists(path)) return path;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Constant 4 Mbit/s: pictures of about 20 KB.
  return EncodeTestStream(path, 1920, 1080, "4M", "2M", "aud=1:nal-hrd=cbr", true) ? path : std::string();
}

// Walks the start codes 00 00 01. A unit is opened with size 0 at a delimiter and gets its size
// when the next delimiter, or the end of the stream, is found, so the units follow each other
// without gaps.
std::vector<AccessUnit> CutAccessUnits(const std::vector<uint8_t>& b) {
  std::vector<AccessUnit> units;
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    // A zero ahead of the start code makes it the four-byte form and goes to the new unit: for 00
    // 00 00 01 at offset 100 the match is at i = 101 and start is 100.
    const size_t start = i > 0 && b[i - 1] == 0 ? i - 1 : i;
    const int type = b[i + 3] & 0x1F;
    if (type == 9) {
      if (!units.empty()) units.back().size = start - units.back().offset;
      units.push_back(AccessUnit{start, 0, false});
    } else if (type == 5 && !units.empty()) {
      units.back().key = true;
    }
    // With the loop's own ++i this moves on to the NAL header byte, past the start code.
    i += 2;
  }
  if (!units.empty()) units.back().size = b.size() - units.back().offset;
  return units;
}

bool LoadRecordStream(std::string* path, std::vector<uint8_t>* bytes, std::vector<AccessUnit>* units) {
  *path = RecordStream();
  if (path->empty()) {
    fprintf(stderr, "cannot make the test stream (is ffmpeg with libx264 installed?)\n");
    return false;
  }
  *bytes = ReadAll(*path);
  *units = CutAccessUnits(*bytes);
  if (units->empty()) {
    fprintf(stderr, "no access units in %s\n", path->c_str());
    return false;
  }
  return true;
}

std::string TempBase() {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

WriteOptions ParseWriteOptions(int argc, char** argv, int rounds) {
  WriteOptions o;
  o.rounds = rounds;
  // Options come in pairs, so i moves by two; an unknown name is passed over with its value, and a
  // last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--dir")) o.dir = argv[i + 1];
    else if (!strcmp(argv[i], "--rounds")) o.rounds = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--threads")) o.threads = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--mb")) o.mb = atof(argv[i + 1]);
    else if (!strcmp(argv[i], "--passes")) o.passes = atoi(argv[i + 1]);
  }
  if (o.rounds < 1) o.rounds = 1;
  if (o.passes < 1) o.passes = 1;
  return o;
}

std::string MakeRunDir(const std::string& base, const char* prefix) {
  std::string dir = base + "/" + prefix + "XXXXXX";
  if (!mkdtemp(dir.data())) {
    fprintf(stderr, "cannot make a folder in %s\n", base.c_str());
    return std::string();
  }
  return dir;
}

CPacket* VideoPacket(const uint8_t* data, size_t size, bool key, uint16_t width, uint16_t height, uint64_t ts) {
  CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + (uint32_t)size);
  p->FrameSetType(key ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO);
  p->FrameSetCodec(ZR_CODEC_H264);
  p->FrameSetWidth(width);
  p->FrameSetHeight(height);
  p->FrameSetFPS(25.0f);
  p->FrameSetLength((uint32_t)size);
  p->FrameSetTimeStamp(ts);
  memcpy(p->FrameGetData(), data, size);
  return p;
}

double TimedCommand(const std::string& cmd) {
  Clock::time_point start = Clock::now();
  int r = system(cmd.c_str());
  double s = Since(start);
  return r == 0 ? s : -1;
}

// The field needs its colon, as the number is parsed right behind it: atol skips the blanks in
// "VmRSS:   5120 kB" and stops at the unit, giving 5120.
long StatusKiB(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  const size_t n = strlen(field);
  while (fgets(line, sizeof line, f))
    if (!strncmp(line, field, n)) kib = atol(line + n);
  fclose(f);
  return kib;
}

bool ChildPeakKiB(const std::function<bool(long* extra)>& work, long* before, long* peak, long* extra) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    // The peak so far is the parent's; start it again from what is resident now.
    if (FILE* c = fopen("/proc/self/clear_refs", "w")) {
      fputs("5", c);
      fclose(c);
    }
    // The -1 marks failure: it stays when work returns false, and the parent then returns false as
    // well. VmRSS is read before work runs, VmHWM after it.
    long out[3] = {StatusKiB("VmRSS:"), -1, 0};
    if (work(&out[2])) out[1] = StatusKiB("VmHWM:");
    if (write(fds[1], out, sizeof out) != (ssize_t)sizeof out) _exit(1);
    // _exit leaves out the exit handlers and the stdio buffers copied from the parent, which could
    // otherwise be run and flushed twice.
    _exit(0);
  }
  // Without this the parent would hold a write end itself, and read would wait forever for a child
  // that died before writing.
  close(fds[1]);
  long in[3] = {-1, -1, 0};
  if (read(fds[0], in, sizeof in) != (ssize_t)sizeof in) in[1] = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  *before = in[0];
  *peak = in[1];
  *extra = in[2];
  return in[1] >= 0;
}

double TimedWriters(WriteFn fn, const std::string& dir, const char* tag, const char* ext, int threads,
                    const std::vector<CPacket*>& packets, int passes, bool* ok, bool keep) {
  auto path = [&](int t) { return dir + "/" + tag + std::to_string(t) + ext; };
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  int ready = 0;
  std::atomic<bool> allOk{true};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string p = path(t);
      {
        // Each thread reports ready and then waits for go under the same mutex, which keeps thread
        // start-up out of the timing.
        std::unique_lock<std::mutex> g(m);
        ++ready;
        cv.notify_all();
        cv.wait(g, [&] { return go; });
      }
      if (!fn(p, packets, passes)) allOk = false;
    });
  }
  Clock::time_point start;
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return ready == threads; });
    // Taken while m is held and before go is set, so no writer can begin ahead of the clock.
    start = Clock::now();
    go = true;
    cv.notify_all();
  }
  for (std::thread& th : pool) th.join();
  const double s = Since(start);
  if (!keep) {
    for (int t = 0; t < threads; ++t) {
      const std::string p = path(t);
      unlink(p.c_str());
      unlink((p + ".idx").c_str());
    }
  }
  *ok = allOk;
  return s;
}

bool AlternateWriters(WriteFn plainFn, WriteFn oursFn, const std::string& dir, const char* oursTag, const char* ext,
                      int threads, const std::vector<CPacket*>& packets, int passes, int rounds,
                      std::vector<double>* plain, std::vector<double>* ours) {
  bool ok = true;
  TimedWriters(plainFn, dir, "plain", ext, threads, packets, passes, &ok);
  TimedWriters(oursFn, dir, oursTag, ext, threads, packets, passes, &ok);
  for (int r = 0; r < rounds && ok; ++r) {
    bool a = true, b = true;
    // Even rounds run plain first, odd rounds ours, so that neither always gains from its place:
    // three rounds run plain ours, ours plain, plain ours. Both lists gain one entry a round, even
    // in a round that fails.
    if (r % 2 == 0) {
      plain->push_back(TimedWriters(plainFn, dir, "plain", ext, threads, packets, passes, &a));
      ours->push_back(TimedWriters(oursFn, dir, oursTag, ext, threads, packets, passes, &b));
    } else {
      ours->push_back(TimedWriters(oursFn, dir, oursTag, ext, threads, packets, passes, &b));
      plain->push_back(TimedWriters(plainFn, dir, "plain", ext, threads, packets, passes, &a));
    }
    ok = a && b;
  }
  return ok;
}

}  // namespace zrbench
