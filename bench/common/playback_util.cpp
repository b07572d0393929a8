/*
 * Times the delivery and description of recordings, with a plain read loop, ffprobe and ffmpeg as
 * peers. For delivery, a counting subscriber is attached to the reader before it opens; signals
 * then update the counter until the end signal sets a flag that the caller polls. Packet counts
 * turn the elapsed seconds into rates that can be compared.
 */
#include "playback_util.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "formats.h"
#include "zr_aligned_memory.h"

namespace zrbench {

std::string FileUrl(const char* format, const std::string& path) {
  return std::string("filer://local?format=") + format + "&filename=" + path;
}

double FreadLoop(const std::string& path, int64_t* bytes) {
  // Allocated and zeroed once, on the first call, so first-touch page faults stay out of the timed
  // loop. Later calls share the buffer.
  static char* buf = [] {
    char* b = static_cast<char*>(ZrAlignedAlloc(4096, 1 << 20));
    memset(b, 0, 1 << 20);
    return b;
  }();
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return 0;
  auto t0 = Clock::now();
  int64_t total = 0;
  size_t n;
  while ((n = fread(buf, 1, 1 << 20, f)) > 0) total += (int64_t)n;
  auto t1 = Clock::now();
  fclose(f);
  if (bytes) *bytes = total;
  return Seconds(t0, t1);
}

namespace {

class Counter : public CZrObject {
public:
  int OnSignal(CZrObject*, uint32_t id, void*, void*) {
    if (id == MSG_STREAM_FRAME) {
      // fetch_add returns the old count, so only the first frame sets the start time.
      if (frames.fetch_add(1, std::memory_order_relaxed) == 0) first = Clock::now();
    } else if (id == MSG_STREAM_END && !ended.load()) {
      // Stored before ended is set, so a caller that sees the flag can read it.
      last = Clock::now();
      ended = true;
    }
    return 0;
  }
  std::atomic<int64_t> frames{0};
  std::atomic<bool> ended{false};
  Clock::time_point first, last;
};

}  // namespace

double DeliverRate(IZrStream* r, const std::string& url, int64_t* packets) {
  Counter c;
  r->Attach(&c, ZR_HANDLER(Counter::OnSignal));
  CZrUrl u(url.c_str());
  // A failed open still releases the reader, but leaves *packets as it was.
  if (r->Open(&u) != 0) {
    r->Release();
    return 0;
  }
  while (!c.ended.load()) usleep(1000);
  r->Close();
  r->Release();
  *packets = c.frames.load();
  return (double)*packets / Seconds(c.first, c.last);
}

double DescribeOnce(const char* format, const std::string& path) {
  CZrFileDescList list;
  list.AddTail(new CZrFileDesc(FileUrl(format, path).c_str()));
  auto t0 = Clock::now();
  ZrDescribeFiles(&list);
  auto t1 = Clock::now();
  if (list.GetHead()->GetTimeE().IsEmpty()) fprintf(stderr, "no end time for %s\n", path.c_str());
  return Seconds(t0, t1);
}

int64_t ProbePackets(const std::string& path, bool videoOnly) {
  std::string cmd = std::string("ffprobe -v error ") + (videoOnly ? "-select_streams v " : "") +
                    "-count_packets -show_entries stream=nb_read_packets -of default=nw=1:nk=1 '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  long long n = 0, sum = 0;
  while (fscanf(p, "%lld", &n) == 1) sum += n;
  pclose(p);
  return sum;
}

double FfmpegCopyRate(const std::string& path, int64_t packets) {
  const double s = TimedCommand("ffmpeg -nostdin -v error -i '" + path + "' -c copy -f null - >/dev/null 2>&1");
  return s > 0 ? (double)packets / s : 0;
}

}  // namespace zrbench
