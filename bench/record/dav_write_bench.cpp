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
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "dav_file_w.h"
#include "zr_fs.h"

namespace {

using namespace zrbench;

// Pictures with stamps 40 ms apart from 40.
std::vector<CPacket*> Packets(const std::vector<uint8_t>& b, const std::vector<AccessUnit>& units) {
  std::vector<CPacket*> out;
  uint64_t ts = 0;
  for (const AccessUnit& u : units) out.push_back(VideoPacket(b.data() + u.offset, u.size, u.key, 1920, 1080, ts += 40));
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

const WriteFn DavWrite = WriteWith<CZrDavFileW, 2>;

}  // namespace

int main(int argc, char** argv) {
  const WriteOptions opt = ParseWriteOptions(argc, argv, 11);
  const std::string& base = opt.dir;
  const int rounds = opt.rounds, maxThreads = opt.threads;
  const double totalMb = opt.mb;
  std::string stream;
  std::vector<uint8_t> bytes;
  std::vector<AccessUnit> units;
  if (!LoadRecordStream(&stream, &bytes, &units)) return 1;
  std::vector<CPacket*> packets = Packets(bytes, units);
  uint64_t recordBytes = 0;
  int keys = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    recordBytes += packets[i]->FrameGetSize();
    keys += units[i].key;
  }
  const std::string dir = MakeRunDir(base, "zrdavbench");
  if (dir.empty()) return 1;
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
    if (!AlternateWriters(PlainWrite, DavWrite, dir, "dav", ".dav", threads, packets, p, rounds, &plain, &dav)) {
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
