// Throughput of the DAV writer against a plain loop that writes the same
// records with write() to the same kind of file, in one run: one writer, and
// 64 writers on 64 threads, each into a file of its own. The stream is a real
// 1080p H.264 recording (libx264, testsrc2, 4 Mbit/s, a key frame every 50
// frames) made once with ffmpeg into a cache folder and cut into access units.
//   dav_write_bench [--dir D] [--rounds N] [--threads T] [--mb M]
//   --dir: where the files are written (default $TMPDIR or /tmp)
//   --mb: megabytes that all writers together write in one timed run
//         (default 640; each writer writes the whole stream at least once)
// The cache folder is $ZR_BENCH_CACHE, else $XDG_CACHE_HOME/zrrecord, else
// ~/.cache/zrrecord.
#include <fcntl.h>
#include <sys/stat.h>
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

#include "dav_file_w.h"
#include "zr_fs.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string CacheFolder() {
  if (const char* c = getenv("ZR_BENCH_CACHE"); c && *c) return c;
  if (const char* x = getenv("XDG_CACHE_HOME"); x && *x) return std::string(x) + "/zrrecord";
  if (const char* h = getenv("HOME"); h && *h) return std::string(h) + "/.cache/zrrecord";
  return "/tmp/zrrecord-cache";
}

// 20 s of 1080p25 H.264 in Annex-B form with an access unit delimiter ahead
// of every picture; constant 4 Mbit/s, so pictures of about 20 KB.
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

// Offset of the start code (3 or 4 bytes) of the next NAL unit at or after
// pos, its header byte at *nal; size when there is none.
size_t NextNal(const std::vector<uint8_t>& b, size_t pos, size_t* nal) {
  for (size_t i = pos; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      size_t start = (i > pos && b[i - 1] == 0) ? i - 1 : i;
      *nal = i + 3;
      return start;
    }
  }
  *nal = b.size();
  return b.size();
}

struct AccessUnit {
  size_t offset, size;
  bool key;
};

// Cuts at every access unit delimiter (NAL type 9); a unit holding an IDR
// slice (type 5) is a key frame.
std::vector<AccessUnit> Cut(const std::vector<uint8_t>& b) {
  std::vector<AccessUnit> units;
  size_t nal = 0;
  size_t at = NextNal(b, 0, &nal);
  while (at < b.size()) {
    AccessUnit u{at, 0, false};
    size_t next = at;
    size_t n = nal;
    do {
      if (n < b.size() && (b[n] & 0x1F) == 5) u.key = true;
      next = NextNal(b, n, &n);
    } while (next < b.size() && n < b.size() && (b[n] & 0x1F) != 9);
    u.size = next - at;
    units.push_back(u);
    at = next;
    nal = n;
  }
  return units;
}

std::vector<CPacket*> Packets(const std::vector<uint8_t>& b, const std::vector<AccessUnit>& units) {
  std::vector<CPacket*> out;
  uint64_t ts = 0;
  for (const AccessUnit& u : units) {
    CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + (uint32_t)u.size);
    p->FrameSetType(u.key ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO);
    p->FrameSetCodec(ZR_CODEC_H264);
    p->FrameSetWidth(1920);
    p->FrameSetHeight(1080);
    p->FrameSetFPS(25.0f);
    p->FrameSetLength((uint32_t)u.size);
    p->FrameSetTimeStamp(ts += 40);
    memcpy(p->FrameGetData(), b.data() + u.offset, u.size);
    out.push_back(p);
  }
  return out;
}

// The plain loop: the same records, one write() each, to a file opened the
// same way.
bool PlainWrite(const std::string& path, const std::vector<CPacket*>& packets, int passes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (int k = 0; k < passes && ok; ++k)
    for (CPacket* p : packets)
      if (write(fd, p->FrameGetBuffer(), p->FrameGetSize()) != (ssize_t)p->FrameGetSize()) ok = false;
  return close(fd) == 0 && ok;
}

bool DavWrite(const std::string& path, const std::vector<CPacket*>& packets, int passes) {
  CZrDavFileW* w = new CZrDavFileW();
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

// Seconds for `threads` writers to each write their own file, started together.
double Timed(WriteFn fn, const std::string& dir, const char* tag, int threads,
             const std::vector<CPacket*>& packets, int passes, bool* ok) {
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  int ready = 0;
  std::atomic<bool> allOk{true};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::string path = dir + "/" + tag + std::to_string(t) + ".dav";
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
  for (int t = 0; t < threads; ++t) unlink((dir + "/" + tag + std::to_string(t) + ".dav").c_str());
  *ok = allOk;
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  int rounds = 11, maxThreads = 64;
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
  uint64_t recordBytes = 0;
  int keys = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    recordBytes += packets[i]->FrameGetSize();
    keys += units[i].key;
  }
  if (packets.empty()) {
    fprintf(stderr, "no access units in %s\n", stream.c_str());
    return 1;
  }
  std::string dir = base + "/zrdavbenchXXXXXX";
  if (!mkdtemp(dir.data())) {
    fprintf(stderr, "cannot make a folder in %s\n", base.c_str());
    return 1;
  }
  ZrFSSetDiskReserve(0);
  printf("stream: %zu pictures, %d key frames, %.1f KB a picture on average, %.1f MB\n", packets.size(), keys,
         recordBytes / 1024.0 / packets.size(), recordBytes / 1e6);
  printf("files in %s, %d rounds; throughput of the median round, ratio of the median and of the best rounds\n",
         dir.c_str(), rounds);
  printf("%-8s %8s %12s %12s %7s %7s\n", "writers", "MB each", "plain MB/s", "DAV MB/s", "ratio", "best");
  int status = 0;
  std::vector<int> counts = {1};
  if (maxThreads > 1) counts.push_back(maxThreads);
  for (int threads : counts) {
    // Every run writes about the same amount in all, so runs are long enough to time.
    const int p = std::max(1, (int)(totalMb * 1e6 / ((double)recordBytes * threads) + 0.5));
    std::vector<double> plain, dav;
    bool ok = true;
    // Warm-up of both paths, then the two alternate, in changing order.
    Timed(PlainWrite, dir, "plain", threads, packets, p, &ok);
    Timed(DavWrite, dir, "dav", threads, packets, p, &ok);
    for (int r = 0; r < rounds && ok; ++r) {
      bool a = true, b = true;
      if (r % 2 == 0) {
        plain.push_back(Timed(PlainWrite, dir, "plain", threads, packets, p, &a));
        dav.push_back(Timed(DavWrite, dir, "dav", threads, packets, p, &b));
      } else {
        dav.push_back(Timed(DavWrite, dir, "dav", threads, packets, p, &b));
        plain.push_back(Timed(PlainWrite, dir, "plain", threads, packets, p, &a));
      }
      ok = a && b;
    }
    if (!ok) {
      fprintf(stderr, "a write failed with %d writers\n", threads);
      status = 1;
      break;
    }
    const double mb = (double)recordBytes * p / 1e6;
    const double plainRate = mb * threads / Median(plain);
    const double davRate = mb * threads / Median(dav);
    const double best = *std::min_element(plain.begin(), plain.end()) / *std::min_element(dav.begin(), dav.end());
    printf("%-8d %8.1f %12.1f %12.1f %7.3f %7.3f\n", threads, mb, plainRate, davRate, davRate / plainRate, best);
  }
  std::filesystem::remove_all(dir);
  for (CPacket* pk : packets) pk->Release();
  return status;
}
