// Throughput of the AVI writer in one run, side by side with its peers on
// the same stream: a plain loop that writes the same bytes (chunk heads and
// payloads, then the index) with one system call per packet, 1 writer and
// 64 writers on 64 threads, each into a file of its own; `ffmpeg -c copy -f
// avi` and GStreamer's avimux (when gst-launch-1.0 is installed) remuxing
// the stream file; and the peak memory that 64 writers add to a process.
// The stream is the DAV benchmark's: 20 s of 1080p25 H.264 (libx264,
// testsrc2, 4 Mbit/s, a key frame every 50 frames), made once with ffmpeg
// into the cache folder ($ZR_BENCH_CACHE, else $XDG_CACHE_HOME/zrrecord,
// else ~/.cache/zrrecord) and cut into access units.
//   avi_write_bench [--dir D] [--rounds N] [--threads T] [--mb M]
//   --dir: where the files are written (default $TMPDIR or /tmp)
//   --mb: megabytes that all writers together write in one timed run (default 640)
#include <fcntl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avi_file_w.h"
#include "zr_fs.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string CacheFolder() {
  if (const char* c = getenv("ZR_BENCH_CACHE"); c && *c) return c;
  if (const char* x = getenv("XDG_CACHE_HOME"); x && *x) return std::string(x) + "/zrrecord";
  if (const char* h = getenv("HOME"); h && *h) return std::string(h) + "/.cache/zrrecord";
  return "/tmp/zrrecord-cache";
}

std::string Stream() {
  const std::string folder = CacheFolder();
  const std::string path = folder + "/testsrc2_1080p25_4M_g50_aud.h264";
  if (std::filesystem::exists(path)) return path;
  std::filesystem::create_directories(folder);
  const std::string tmp = path + ".part";
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 20 "
      "-vf noise=alls=12:allf=t -pix_fmt yuv420p -c:v libx264 -preset veryfast "
      "-b:v 4M -minrate 4M -maxrate 4M -bufsize 2M -g 50 -keyint_min 50 -sc_threshold 0 "
      "-x264-params aud=1:nal-hrd=cbr -f h264 '" + tmp + "'";
  fprintf(stderr, "making the test stream: %s\n", cmd.c_str());
  if (system(cmd.c_str()) != 0) return std::string();
  std::filesystem::rename(tmp, path);
  return path;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  out.resize(n > 0 ? (size_t)n : 0);
  if (fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
  fclose(f);
  return out;
}

// Access units: cut at each access unit delimiter (NAL type 9); a unit with
// an IDR slice (type 5) is a key frame.
struct AccessUnit {
  size_t offset, size;
  bool key;
};

std::vector<AccessUnit> Cut(const std::vector<uint8_t>& b) {
  std::vector<size_t> starts;  // of each start code
  std::vector<uint8_t> types;
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      starts.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
      types.push_back(b[i + 3] & 0x1F);
      i += 2;
    }
  }
  std::vector<AccessUnit> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    if (types[k] == 9 || units.empty()) units.push_back(AccessUnit{starts[k], 0, false});
    if (types[k] == 5) units.back().key = true;
  }
  for (size_t u = 0; u < units.size(); ++u)
    units[u].size = (u + 1 < units.size() ? units[u + 1].offset : b.size()) - units[u].offset;
  return units;
}

std::vector<CPacket*> Packets(const std::vector<uint8_t>& b, const std::vector<AccessUnit>& units) {
  std::vector<CPacket*> out;
  CZrTime t;
  t.ParseISO8601("2024-05-01T10:00:00");
  uint64_t ts = (uint64_t)t.GetMilliseconds();
  for (const AccessUnit& u : units) {
    CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + (uint32_t)u.size);
    p->FrameSetType(u.key ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO);
    p->FrameSetCodec(ZR_CODEC_H264);
    p->FrameSetWidth(1920);
    p->FrameSetHeight(1080);
    p->FrameSetFPS(25.0f);
    p->FrameSetLength((uint32_t)u.size);
    p->FrameSetTime(t);
    p->FrameSetTimeStamp(ts);
    memcpy(p->FrameGetData(), b.data() + u.offset, u.size);
    out.push_back(p);
    t.Add(40);
    ts += 40;
  }
  return out;
}

// The plain loop: the bytes the AVI writer stores (header area, a chunk head
// and the payload per packet in one writev, the index at the end) to a file
// opened the same way.
bool PlainWrite(const std::string& path, const std::vector<CPacket*>& packets, int passes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  static const uint8_t header[2048] = {0};
  bool ok = write(fd, header, sizeof header) == (ssize_t)sizeof header;
  std::vector<uint8_t> index;
  index.reserve((size_t)packets.size() * passes * 16);
  uint32_t offset = 4;
  for (int k = 0; k < passes && ok; ++k) {
    for (CPacket* p : packets) {
      uint8_t head[8] = {'0', '0', 'd', 'c'};
      const uint32_t n = p->FrameGetLength();
      memcpy(head + 4, &n, 4);
      struct iovec iov[2] = {{head, 8}, {p->FrameGetData(), n}};
      if (writev(fd, iov, 2) != (ssize_t)(8 + n)) ok = false;
      uint8_t e[16] = {'0', '0', 'd', 'c'};
      memcpy(e + 8, &offset, 4);
      memcpy(e + 12, &n, 4);
      index.insert(index.end(), e, e + 16);
      offset += 8 + n;
    }
  }
  if (ok && write(fd, index.data(), index.size()) != (ssize_t)index.size()) ok = false;
  return close(fd) == 0 && ok;
}

bool AviWrite(const std::string& path, const std::vector<CPacket*>& packets, int passes) {
  CZrAviFileW* w = new CZrAviFileW();
  bool ok = w->Open(path.c_str(), 0, 0, 2) == 0;
  for (int k = 0; k < passes && ok; ++k)
    for (CPacket* p : packets) {
      CPacket* raw = p;
      if (w->WriteFrame(raw) != 0) ok = false;
    }
  ok = w->Close() == 0 && ok;
  w->Release();
  return ok;
}

using WriteFn = bool (*)(const std::string&, const std::vector<CPacket*>&, int);

void RemoveOutputs(const std::string& dir, const char* tag, int threads) {
  for (int t = 0; t < threads; ++t) {
    std::string p = dir + "/" + tag + std::to_string(t) + ".avi";
    unlink(p.c_str());
    unlink((p + ".idx").c_str());
  }
}

// Seconds for `threads` writers to each write their own file, started together.
double Timed(WriteFn fn, const std::string& dir, const char* tag, int threads,
             const std::vector<CPacket*>& packets, int passes, bool* ok, bool keep = false) {
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  int ready = 0;
  std::atomic<bool> allOk{true};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::string path = dir + "/" + tag + std::to_string(t) + ".avi";
      {
        std::unique_lock<std::mutex> g(m);
        ++ready;
        cv.notify_all();
        cv.wait(g, [&] { return go; });
      }
      if (!fn(path, packets, passes)) allOk = false;
    });
  }
  Clock::time_point start;
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return ready == threads; });
    start = Clock::now();
    go = true;
    cv.notify_all();
  }
  for (std::thread& th : pool) th.join();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!keep) RemoveOutputs(dir, tag, threads);
  *ok = allOk;
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds of a shell command, or a negative number when it failed.
double TimedCommand(const std::string& cmd) {
  Clock::time_point start = Clock::now();
  int r = system(cmd.c_str());
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  return r == 0 ? s : -1;
}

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
long PeakKiB() { return StatusKiB("VmHWM:"); }
long ResidentKiB() { return StatusKiB("VmRSS:"); }

}  // namespace

int main(int argc, char** argv) {
  std::string base = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  int rounds = 7, maxThreads = 64;
  double totalMb = 640;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--dir")) base = argv[i + 1];
    else if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--threads")) maxThreads = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--mb")) totalMb = atof(argv[i + 1]);
  }
  if (rounds < 1) rounds = 1;
  const std::string stream = Stream();
  if (stream.empty()) {
    fprintf(stderr, "cannot make the test stream (is ffmpeg with libx264 installed?)\n");
    return 1;
  }
  std::vector<uint8_t> bytes = ReadAll(stream);
  std::vector<AccessUnit> units = Cut(bytes);
  std::vector<CPacket*> packets = Packets(bytes, units);
  if (packets.empty()) {
    fprintf(stderr, "no access units in %s\n", stream.c_str());
    return 1;
  }
  uint64_t payload = 0;
  for (CPacket* p : packets) payload += p->FrameGetLength();
  std::string dir = base + "/zravibenchXXXXXX";
  if (!mkdtemp(dir.data())) {
    fprintf(stderr, "cannot make a folder in %s\n", base.c_str());
    return 1;
  }
  ZrFSSetDiskReserve(0);
  printf("stream: %zu pictures, %.1f KB a picture on average, %.1f MB\n", packets.size(),
         payload / 1024.0 / packets.size(), payload / 1e6);
  printf("files in %s, %d rounds; packets per second of the median round\n", dir.c_str(), rounds);
  printf("%-8s %8s %14s %14s %7s %7s\n", "writers", "MB each", "plain pkt/s", "AVI pkt/s", "ratio", "best");
  int status = 0;
  double aviOne = 0;
  std::vector<int> counts = {1};
  if (maxThreads > 1) counts.push_back(maxThreads);
  for (int threads : counts) {
    const int p = std::max(1, (int)(totalMb * 1e6 / ((double)payload * threads) + 0.5));
    std::vector<double> plain, avi;
    bool ok = true;
    Timed(PlainWrite, dir, "plain", threads, packets, p, &ok);
    Timed(AviWrite, dir, "avi", threads, packets, p, &ok);
    for (int r = 0; r < rounds && ok; ++r) {
      bool a = true, b = true;
      if (r % 2 == 0) {
        plain.push_back(Timed(PlainWrite, dir, "plain", threads, packets, p, &a));
        avi.push_back(Timed(AviWrite, dir, "avi", threads, packets, p, &b));
      } else {
        avi.push_back(Timed(AviWrite, dir, "avi", threads, packets, p, &b));
        plain.push_back(Timed(PlainWrite, dir, "plain", threads, packets, p, &a));
      }
      ok = a && b;
    }
    if (!ok) {
      fprintf(stderr, "a write failed with %d writers\n", threads);
      status = 1;
      break;
    }
    const double n = (double)packets.size() * p * threads;
    const double plainRate = n / Median(plain);
    const double aviRate = n / Median(avi);
    if (threads == 1) aviOne = aviRate;
    const double best = *std::min_element(plain.begin(), plain.end()) / *std::min_element(avi.begin(), avi.end());
    printf("%-8d %8.1f %14.0f %14.0f %7.3f %7.3f\n", threads, payload * p / 1e6, plainRate, aviRate,
           aviRate / plainRate, best);
  }

  // The peers remux the stream file once per run (their start-up included).
  const std::string out = dir + "/peer.avi";
  struct Peer {
    const char* name;
    std::string cmd;
  };
  std::vector<Peer> peers = {
      {"ffmpeg -c copy -f avi", "ffmpeg -nostdin -v error -y -f h264 -framerate 25 -i '" + stream +
                                    "' -c copy -f avi '" + out + "'"},
  };
  if (system("command -v gst-launch-1.0 > /dev/null 2>&1") == 0)
    peers.push_back({"gst-launch avimux", "gst-launch-1.0 -q filesrc location='" + stream +
                                              "' ! h264parse ! avimux ! filesink location='" + out + "'"});
  else
    printf("gst-launch-1.0 is not installed: no GStreamer peer\n");
  printf("%-24s %14s %14s %8s\n", "peer (1 file)", "peer pkt/s", "AVI pkt/s", "AVI/peer");
  for (const Peer& peer : peers) {
    std::vector<double> s;
    for (int r = 0; r < std::max(3, rounds / 2); ++r) {
      double t = TimedCommand(peer.cmd);
      if (t < 0) break;
      s.push_back(t);
    }
    unlink(out.c_str());
    if (s.empty()) {
      printf("%-24s failed: %s\n", peer.name, peer.cmd.c_str());
      continue;
    }
    const double rate = packets.size() / Median(s);
    printf("%-24s %14.0f %14.0f %8.2f\n", peer.name, rate, aviOne, aviOne / rate);
  }

  // Peak memory of 64 writers, in a child of its own: the peak resident size
  // the writers add to the process while each writes the stream once.
  if (status == 0 && maxThreads > 1) {
    int fds[2];
    if (pipe(fds) == 0) {
      pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        // The peak so far is the parent's; start it again from what is resident now.
        if (FILE* c = fopen("/proc/self/clear_refs", "w")) {
          fputs("5", c);
          fclose(c);
        }
        long before = ResidentKiB();
        bool ok = true;
        Timed(AviWrite, dir, "mem", maxThreads, packets, 1, &ok);
        long peak[2] = {before, ok ? PeakKiB() : -1};
        if (write(fds[1], peak, sizeof peak) != (ssize_t)sizeof peak) _exit(1);
        _exit(0);
      }
      close(fds[1]);
      long peak[2] = {-1, -1};
      if (read(fds[0], peak, sizeof peak) != (ssize_t)sizeof peak) peak[1] = -1;
      close(fds[0]);
      waitpid(pid, nullptr, 0);
      if (peak[1] >= 0)
        printf("peak memory of %d writers: %.1f MiB over the %.1f MiB of the loaded stream (%.2f MiB a writer); "
               "a full in-memory index is %.1f MiB a writer\n",
               maxThreads, (peak[1] - peak[0]) / 1024.0, peak[0] / 1024.0, (peak[1] - peak[0]) / 1024.0 / maxThreads,
               kAviIndexEntries * kAviIndexEntrySize / 1048576.0);
    }
  }
  // The same with every writer's in-memory index full: 300,000 chunks each
  // (of one byte, so that the files stay small).
  if (status == 0 && maxThreads > 1) {
    int fds[2];
    if (pipe(fds) == 0) {
      pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        std::vector<CPacket*> tiny;
        for (int i = 0; i < 300; ++i) {
          CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + 1);
          p->FrameSetType(i ? ZR_FRAME_VIDEO : ZR_FRAME_VIDEO_KEY);
          p->FrameSetCodec(ZR_CODEC_H264);
          p->FrameSetFPS(25.0f);
          p->FrameSetLength(1);
          tiny.push_back(p);
        }
        if (FILE* c = fopen("/proc/self/clear_refs", "w")) {
          fputs("5", c);
          fclose(c);
        }
        long before = ResidentKiB();
        bool ok = true;
        double s = Timed(AviWrite, dir, "full", maxThreads, tiny, (int)kAviIndexEntries / 300 - 1, &ok);
        long peak[3] = {before, ok ? PeakKiB() : -1, (long)(s * 1000)};
        if (write(fds[1], peak, sizeof peak) != (ssize_t)sizeof peak) _exit(1);
        _exit(0);
      }
      close(fds[1]);
      long peak[3] = {-1, -1, 0};
      if (read(fds[0], peak, sizeof peak) != (ssize_t)sizeof peak) peak[1] = -1;
      close(fds[0]);
      waitpid(pid, nullptr, 0);
      if (peak[1] >= 0)
        printf("peak memory of %d writers with %u chunks each in memory: %.1f MiB (%.2f MiB a writer), %.1f s\n",
               maxThreads, kAviIndexEntries - 300, (peak[1] - peak[0]) / 1024.0,
               (peak[1] - peak[0]) / 1024.0 / maxThreads, peak[2] / 1000.0);
    }
  }
  std::filesystem::remove_all(dir);
  for (CPacket* pk : packets) pk->Release();
  return status;
}
