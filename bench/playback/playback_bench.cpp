// Playback against its peers, each figure a ratio measured in the same run:
//   index    the DAV index scan of the large recording against a plain 1 MiB
//            fread loop over the same file (target: at least 0.5)
//   deliver  packets per second that the playback thread hands to a
//            subscriber that counts them, against the fread loop's bandwidth
//            expressed in packets of the recording (target: at least 0.5),
//            and against `ffmpeg -i same.mp4 -c copy -f null -` on the same
//            stream in an MP4 file (target: at least 3)
//   desc     ZrRecordGetFileDesc's body on the large recording against the
//            small one (target: at most 1.5)
//   open     Open on the large recording against the small one: it returns
//            before the index exists (target: about 1)
//   first    time to the first packet after Open, and to the first packet
//            after a seek to the middle, on the large and the small
//            recording, from the page cache and cold (the file's pages
//            dropped first), with the bytes the process read until then
//            (target: large within 1.5x of small)
//   seek after the end  a reader that played to its end and waited there
//            is sought to the middle: the time to its first packet
//   idle     CPU of 100 readers left at the end of their files for 10 s
//            (target: under 1% of a core in all)
// Two recording sets: "main", 1080p25 H.264 at 4 Mbit/s (records of about
// 20 KB), and "sub", 704x576 at 512 kbit/s (about 2.6 KB), as a camera's
// main and sub stream. With 20 KB records delivery is bound by the system's
// copy of the file data, which ffmpeg pays as well; the per-packet cost
// shows on the sub stream. The recordings come from
// bench/playback/make_recording.sh, which writes them into the cache folder:
// $ZR_BENCH_CACHE, else $XDG_CACHE_HOME/zrrecord, else ~/.cache/zrrecord.
//   playback_bench [--rounds N] [--skip-ffmpeg] [--set main|sub]... [--deliver-only] [--latency-only]
//   playback_bench --make FILE STREAM.h264 MB WIDTH HEIGHT   (used by the script)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dav_reader.h"
#include "playback_util.h"

namespace {

using namespace zrbench;

bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// ---- making the recordings

// Writes the stream's pictures as DAV records, 40 ms apart from 2023-05-01
// 10:00:00, over and over until the file holds `megabytes`.
int Make(const std::string& path, const std::string& streamPath, int64_t megabytes, uint16_t width,
         uint16_t height) {
  std::vector<uint8_t> s = ReadAll(streamPath);
  std::vector<AccessUnit> units = CutAccessUnits(s);
  if (units.empty()) {
    fprintf(stderr, "no access units in %s\n", streamPath.c_str());
    return 1;
  }
  const std::string tmp = path + ".part";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return 1;
  CZrTime t(ZrPackTime(2023, 5, 1, 10, 0, 0), 0);
  const int64_t limit = megabytes << 20;
  int64_t written = 0;
  for (size_t n = 0; written < limit; ++n) {
    const AccessUnit& u = units[n % units.size()];
    uint32_t len = (uint32_t)u.size;
    CPacket* p = VideoPacket(s.data() + u.offset, len, u.key, width, height, 0);
    p->FrameSetTime(t);
    if (fwrite(p->FrameGetBuffer(), 1, p->FrameGetSize(), f) != p->FrameGetSize()) {
      p->Release();
      fclose(f);
      return 1;
    }
    written += p->FrameGetSize();
    p->Release();
    t.Add(40);
  }
  if (fclose(f) != 0) return 1;
  return rename(tmp.c_str(), path.c_str()) == 0 ? 0 : 1;
}

// ---- measuring

class Bench : public CZrDavFileR {
public:
  int Prepare(const std::string& path) {
    int r = ParseUrl(FileUrl("dav", path).c_str());
    return r ? r : OpenFile();
  }
  int64_t Frames() {
    CZrGuard g(m_readerLock);
    return m_frameCount;
  }
};

// Seconds of one index scan, and the frames it counted.
double IndexScan(const std::string& path, int64_t* frames) {
  Bench b;
  if (b.Prepare(path) != 0) return 0;
  auto t0 = Clock::now();
  int r = b.BuildIndex();
  auto t1 = Clock::now();
  if (r != 0) fprintf(stderr, "index scan failed: %d\n", r);
  *frames = b.Frames();
  b.CloseFile();
  return Seconds(t0, t1);
}

// Packets per second from the first delivered packet to the end of the data.
double Deliver(const std::string& path, int64_t* packets) {
  return DeliverRate(new CZrDavFileR(), FileUrl("dav", path), packets);
}

// Seconds of one Open (the reader is paused; Close follows, untimed).
double OpenOnce(IZrStream* r, const std::string& path) {
  CZrUrl u(FileUrl("dav", path).c_str());
  auto t0 = Clock::now();
  int rc = r->Open(&u);
  auto t1 = Clock::now();
  if (rc != 0) fprintf(stderr, "open failed: %d\n", rc);
  r->Close();
  return Seconds(t0, t1);
}

// Bytes this process has read through the system so far (Linux), or -1.
int64_t ProcessBytesRead() {
  FILE* f = fopen("/proc/self/io", "r");
  if (!f) return -1;
  char line[128];
  long long v = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "rchar: %lld", &v) == 1) break;
  fclose(f);
  return v;
}

// Drops the file's pages from the page cache, so that the next read comes
// from the disk.
void DropCache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

class FirstPacket : public CZrObject {
public:
  int OnSignal(CZrObject*, uint32_t id, void*, void*) {
    if (id == MSG_STREAM_FRAME && !taken) {
      taken = true;
      at = Clock::now();
      bytes = ProcessBytesRead();
      seen.store(true, std::memory_order_release);
    }
    return 0;
  }
  bool taken = false;  // the playback thread's own
  std::atomic<bool> seen{false};
  Clock::time_point at;
  int64_t bytes = 0;
};

class Positioned : public CZrDavFileR {
public:
  // The middle of the recording, from the probe's start and end.
  CZrTime Middle() {
    CZrGuard g(m_readerLock);
    CZrTime t(m_startTime, 0);
    t.Add((int64_t)PackedTimeDiff(m_endTime, m_startTime) * 500);
    return t;
  }
};

// Seconds to the first packet after Open (seek: after a seek to the middle
// made right after Open), and the bytes read until then.
double FirstPacketOnce(const std::string& path, bool seek, bool cold, int64_t* bytes) {
  if (cold) DropCache(path);
  Positioned* r = new Positioned();
  FirstPacket fp;
  r->Attach(&fp, ZR_HANDLER(FirstPacket::OnSignal));
  CZrUrl u(FileUrl("dav", path).c_str());
  const int64_t before = ProcessBytesRead();
  auto t0 = Clock::now();
  if (seek) r->Pause();
  if (r->Open(&u) != 0) return 0;
  if (seek) {
    CZrTime middle = r->Middle();
    r->Seek(&middle);
    r->Resume();
  }
  while (!fp.seen.load(std::memory_order_acquire)) usleep(100);
  const double s = Seconds(t0, fp.at);
  *bytes = fp.bytes - before;
  r->Close();
  r->Release();
  return s;
}

void FirstPackets(const std::string& big, const std::string& small, int rounds) {
  for (bool cold : {false, true}) {
    for (bool seek : {false, true}) {
      std::vector<double> tb, ts;
      int64_t bb = 0, bs = 0;
      for (int r = 0; r < rounds; ++r) {
        tb.push_back(FirstPacketOnce(big, seek, cold, &bb));
        ts.push_back(FirstPacketOnce(small, seek, cold, &bs));
      }
      const double mb = Median(tb), ms = Median(ts);
      printf("first packet%-13s %8.2f ms large (%6.2f MB read), %8.2f ms small (%6.2f MB read)\n",
             (std::string(seek ? " after seek" : "") + (cold ? ", cold" : "")).c_str(), mb * 1e3, bb / 1e6,
             ms * 1e3, bs / 1e6);
      printf("  ratio large / small                 %.2f   (target <= 1.5)\n", mb / ms);
    }
  }
}

class Ignore : public CZrObject {
public:
  int OnSignal(CZrObject*, uint32_t id, void*, void*) {
    if (id == MSG_STREAM_END) ended.store(true);
    return 0;
  }
  std::atomic<bool> ended{false};
};

double CpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

// CPU of readers left at the end of their data, as a share of one core.
void IdleReaders(const std::string& small) {
  enum { kReaders = 100 };
  std::vector<IZrStream*> readers;
  std::vector<Ignore> subs(kReaders);
  CZrUrl u(FileUrl("dav", small).c_str());
  for (int i = 0; i < kReaders; ++i) {
    IZrStream* r = new CZrDavFileR();
    r->Attach(&subs[(size_t)i], ZR_HANDLER(Ignore::OnSignal));
    if (r->Open(&u) != 0) {
      r->Release();
      continue;
    }
    readers.push_back(r);
  }
  for (Ignore& s : subs)
    while (!s.ended.load()) usleep(1000);
  sleep(1);  // every reader has settled into its waits
  const double c0 = CpuSeconds();
  auto t0 = Clock::now();
  sleep(10);
  const double cpu = CpuSeconds() - c0;
  const double wall = Seconds(t0, Clock::now());
  printf("idle readers           %zu at the end for %.1f s: %.3f s of CPU = %.2f%% of a core (target < 1%%)\n",
         readers.size(), wall, cpu, 100.0 * cpu / wall);
  for (IZrStream* r : readers) {
    r->Close();
    r->Release();
  }
}

// A reader that played to the end and has waited there (its waits between
// turns at their longest), then is sought to the middle: the time to its
// first packet after the seek.
double SeekAfterEndOnce(const std::string& path) {
  struct Watch : public CZrObject {
    int OnSignal(CZrObject*, uint32_t id, void*, void*) {
      if (id == MSG_STREAM_END) ended.store(true);
      if (id == MSG_STREAM_FRAME && armed.load() && !seen.load()) {
        at = Clock::now();
        seen.store(true, std::memory_order_release);
      }
      return 0;
    }
    std::atomic<bool> ended{false}, armed{false}, seen{false};
    Clock::time_point at;
  } w;
  Positioned* r = new Positioned();
  r->Attach(&w, ZR_HANDLER(Watch::OnSignal));
  CZrUrl u(FileUrl("dav", path).c_str());
  if (r->Open(&u) != 0) {
    r->Release();
    return 0;
  }
  while (!w.ended.load()) usleep(1000);
  usleep(1500 * 1000);
  CZrTime middle = r->Middle();
  w.armed.store(true);
  const auto t0 = Clock::now();
  r->Seek(&middle);
  while (!w.seen.load(std::memory_order_acquire)) usleep(100);
  const double s = Seconds(t0, w.at);
  r->Close();
  r->Release();
  return s;
}

void SeeksAfterEnd(const std::string& small, int rounds) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) t.push_back(SeekAfterEndOnce(small));
  printf("seek after the end     first packet %.2f ms after the seek (median of %d; the longest wait is 500 ms)\n",
         Median(t) * 1e3, rounds);
}

// Medians of f on the large and the small file, the calls alternating.
template <class F>
void Alternate(int calls, F f, double* large, double* small) {
  std::vector<double> a, b;
  for (int i = 0; i < calls; ++i) {
    a.push_back(f(true));
    b.push_back(f(false));
  }
  *large = Median(a);
  *small = Median(b);
}

// One recording set: a stream recorded into a large and a small DAV file,
// and the same stream in an MP4 file.
int RunSet(const std::string& dir, const std::string& set, int rounds, bool ffmpeg, bool deliverOnly,
           bool latencyOnly) {
  const std::string big = dir + "/playback_" + set + "_1500M.dav";
  const std::string small = dir + "/playback_" + set + "_15M.dav";
  const std::string mp4 = dir + "/playback_" + set + "_1500M.mp4";
  if (!Exists(big) || !Exists(small) || (ffmpeg && !Exists(mp4))) {
    fprintf(stderr, "recordings of \"%s\" missing in %s: run bench/playback/make_recording.sh first\n",
            set.c_str(), dir.c_str());
    return 2;
  }
  printf("== %s: %s, %.1f MB\n", set.c_str(), big.c_str(), FileSize(big) / 1e6);

  // Warm the page cache, so that every side reads from memory.
  int64_t bytes = 0;
  FreadLoop(big, &bytes);
  if (deliverOnly) {
    int64_t packets = 0;
    for (int r = 0; r < rounds; ++r) printf("playback delivery      %9.0f packets/s\n", Deliver(big, &packets));
    return 0;
  }
  if (latencyOnly) {
    FirstPackets(big, small, rounds);
    SeeksAfterEnd(small, rounds);
    IdleReaders(small);
    return 0;
  }

  double bestFread = 0, bestIndex = 1e9, bestDeliver = 0;
  int64_t frames = 0, packets = 0;
  for (int r = 0; r < rounds; ++r) {
    const double s = FreadLoop(big, &bytes);
    bestFread = std::max(bestFread, s > 0 ? (double)bytes / s : 0.0);
    bestIndex = std::min(bestIndex, IndexScan(big, &frames));
    bestDeliver = std::max(bestDeliver, Deliver(big, &packets));
  }
  const double indexRate = (double)bytes / bestIndex;
  const double recordSize = (double)bytes / (double)frames;
  const double freadPackets = bestFread / recordSize;
  printf("fread 1 MiB loop       %8.0f MB/s  = %9.0f packets/s (%.0f bytes a record)\n", bestFread / 1e6,
         freadPackets, recordSize);
  printf("index scan             %8.0f MB/s  %lld frames in %.3f s\n", indexRate / 1e6, (long long)frames,
         bestIndex);
  printf("  ratio index / fread                 %.2f   (target >= 0.5)\n", indexRate / bestFread);
  printf("playback delivery      %9.0f packets/s (%lld packets)\n", bestDeliver, (long long)packets);
  printf("  ratio delivery / fread packets      %.2f   (target >= 0.5)\n", bestDeliver / freadPackets);
  if (ffmpeg) {
    double best = 0;
    const int64_t mp4Packets = ProbePackets(mp4, true);
    for (int r = 0; r < rounds; ++r) best = std::max(best, FfmpegCopyRate(mp4, mp4Packets));
    printf("ffmpeg -c copy -f null %9.0f packets/s (%lld packets)\n", best, (long long)mp4Packets);
    printf("  ratio delivery / ffmpeg             %.2f   (target >= 3)\n", best > 0 ? bestDeliver / best : 0.0);
  }

  const int calls = 100 * rounds;
  double dBig, dSmall;
  Alternate(calls, [&](bool large) { return DescribeOnce("dav", large ? big : small); }, &dBig, &dSmall);
  printf("file description       %8.1f us large, %8.1f us small\n", dBig * 1e6, dSmall * 1e6);
  printf("  ratio large / small                 %.2f   (target <= 1.5)\n", dBig / dSmall);
  IZrStream* r = new CZrDavFileR();
  r->Pause();
  double oBig, oSmall;
  Alternate(calls, [&](bool large) { return OpenOnce(r, large ? big : small); }, &oBig, &oSmall);
  r->Release();
  printf("open                   %8.1f us large, %8.1f us small\n", oBig * 1e6, oSmall * 1e6);
  printf("  ratio large / small                 %.2f   (target about 1)\n", oBig / oSmall);
  FirstPackets(big, small, rounds);
  SeeksAfterEnd(small, rounds);
  IdleReaders(small);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && strcmp(argv[1], "--make") == 0)
    return Make(argv[2], argv[3], atoll(argv[4]), (uint16_t)atoi(argv[5]), (uint16_t)atoi(argv[6]));
  int rounds = 3;
  bool ffmpeg = true, deliverOnly = false, latencyOnly = false;
  std::vector<std::string> sets;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, atoi(argv[++i]));
    else if (!strcmp(argv[i], "--skip-ffmpeg")) ffmpeg = false;
    else if (!strcmp(argv[i], "--deliver-only")) deliverOnly = true;  // for profiling
    else if (!strcmp(argv[i], "--latency-only")) latencyOnly = true;
    else if (!strcmp(argv[i], "--set") && i + 1 < argc) sets.push_back(argv[++i]);
  }
  if (sets.empty()) sets = {"main", "sub"};
  setenv("TZ", "UTC", 1);
  tzset();
  int rc = 0;
  for (const std::string& set : sets) rc |= RunSet(CacheFolder(), set, rounds, ffmpeg, deliverOnly, latencyOnly);
  return rc;
}
