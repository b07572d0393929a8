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
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "avi_file_w.h"
#include "bench_util.h"
#include "zr_fs.h"

namespace {

using namespace zrbench;

// Pictures 40 ms apart from 2024-05-01 10:00:00, the stamps in step.
std::vector<CPacket*> Packets(const std::vector<uint8_t>& b, const std::vector<AccessUnit>& units) {
  std::vector<CPacket*> out;
  CZrTime t;
  t.ParseISO8601("2024-05-01T10:00:00");
  uint64_t ts = (uint64_t)t.GetMilliseconds();
  for (const AccessUnit& u : units) {
    CPacket* p = VideoPacket(b.data() + u.offset, u.size, u.key, 1920, 1080, ts);
    p->FrameSetTime(t);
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

const WriteFn AviWrite = WriteWith<CZrAviFileW, 2>;

}  // namespace

int main(int argc, char** argv) {
  const WriteOptions opt = ParseWriteOptions(argc, argv, 7);
  const std::string& base = opt.dir;
  const int rounds = opt.rounds, maxThreads = opt.threads;
  const double totalMb = opt.mb;
  std::string stream;
  std::vector<uint8_t> bytes;
  std::vector<AccessUnit> units;
  if (!LoadRecordStream(&stream, &bytes, &units)) return 1;
  std::vector<CPacket*> packets = Packets(bytes, units);
  uint64_t payload = 0;
  for (CPacket* p : packets) payload += p->FrameGetLength();
  const std::string dir = MakeRunDir(base, "zravibench");
  if (dir.empty()) return 1;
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
    if (!AlternateWriters(PlainWrite, AviWrite, dir, "avi", ".avi", threads, packets, p, rounds, &plain, &avi)) {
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
  long before = 0, peak = 0, ms = 0;
  if (status == 0 && maxThreads > 1 &&
      ChildPeakKiB(
          [&](long*) {
            bool ok = true;
            TimedWriters(AviWrite, dir, "mem", ".avi", maxThreads, packets, 1, &ok);
            return ok;
          },
          &before, &peak, &ms))
    printf("peak memory of %d writers: %.1f MiB over the %.1f MiB of the loaded stream (%.2f MiB a writer); "
           "a full in-memory index is %.1f MiB a writer\n",
           maxThreads, (peak - before) / 1024.0, before / 1024.0, (peak - before) / 1024.0 / maxThreads,
           kAviIndexEntries * kAviIndexEntrySize / 1048576.0);
  // The same with every writer's in-memory index full: 300,000 chunks each
  // (of one byte, so that the files stay small).
  if (status == 0 && maxThreads > 1 &&
      ChildPeakKiB(
          [&](long* msOut) {
            std::vector<CPacket*> tiny;
            for (int i = 0; i < 300; ++i) {
              CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + 1);
              p->FrameSetType(i ? ZR_FRAME_VIDEO : ZR_FRAME_VIDEO_KEY);
              p->FrameSetCodec(ZR_CODEC_H264);
              p->FrameSetFPS(25.0f);
              p->FrameSetLength(1);
              tiny.push_back(p);
            }
            bool ok = true;
            double s = TimedWriters(AviWrite, dir, "full", ".avi", maxThreads, tiny,
                                    (int)kAviIndexEntries / 300 - 1, &ok);
            *msOut = (long)(s * 1000);
            return ok;
          },
          &before, &peak, &ms))
    printf("peak memory of %d writers with %u chunks each in memory: %.1f MiB (%.2f MiB a writer), %.1f s\n",
           maxThreads, kAviIndexEntries - 300, (peak - before) / 1024.0, (peak - before) / 1024.0 / maxThreads,
           ms / 1000.0);
  std::filesystem::remove_all(dir);
  for (CPacket* pk : packets) pk->Release();
  return status;
}
