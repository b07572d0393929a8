// The cost of recording into a segment name that already exists, as
// ring-buffer recorders that reuse their names do. Each case first writes a
// file of the size under test, then writes it again under the same name and
// times the whole rewrite and its close:
//   writer      the DAV writer (a segment is created as a new file)
//   truncate    the writer's former way: the old file truncated at open and
//               rewritten with one unbuffered write per record
//   cat         cat of a file of the same bytes onto the old one (the shell's
//               "cat src > dst" truncates too: the peer users compare with)
// Records are 20 KB family-E video records, a key frame every 50.
//   dav_replace_bench [--dir D] [--mb 155,1500]
// --dir: where the files are written (default $TMPDIR or /tmp); it needs
// room for two files of the largest size.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dav_file_w.h"
#include "zr_fs.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

constexpr uint32_t kPayload = 20000;

std::vector<CPacket*> Records(int count) {
  std::vector<CPacket*> out;
  uint32_t seed = 1;
  for (int i = 0; i < count; ++i) {
    CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + kPayload);
    p->FrameSetType(i % 50 ? ZR_FRAME_VIDEO : ZR_FRAME_VIDEO_KEY);
    p->FrameSetCodec(ZR_CODEC_H264);
    p->FrameSetWidth(1920);
    p->FrameSetHeight(1080);
    p->FrameSetFPS(25.0f);
    p->FrameSetLength(kPayload);
    p->FrameSetTimeStamp(40ull * (uint64_t)(i + 1));
    uint8_t* d = p->FrameGetData();
    for (uint32_t j = 0; j < kPayload; ++j) d[j] = (uint8_t)((seed = seed * 1103515245u + 12345u) >> 24);
    out.push_back(p);
  }
  return out;
}

struct Timing {
  double total = -1;  // open to closed
  double close = -1;  // the close alone
};

Timing WithWriter(const std::string& path, const std::vector<CPacket*>& records, int passes) {
  Timing t;
  CZrDavFileW* w = new CZrDavFileW();
  Clock::time_point a = Clock::now();
  if (w->Open(path.c_str(), 0, 0, 2) != 0) return t;
  for (int pass = 0; pass < passes; ++pass)
    for (CPacket* p : records)
      if (w->WriteFrame(p) != 0) return t;
  Clock::time_point b = Clock::now();
  if (w->Close() != 0) return t;
  Clock::time_point c = Clock::now();
  w->Release();
  t.total = Seconds(a, c);
  t.close = Seconds(b, c);
  return t;
}

Timing Truncating(const std::string& path, const std::vector<CPacket*>& records, int passes) {
  Timing t;
  Clock::time_point a = Clock::now();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return t;
  for (int pass = 0; pass < passes; ++pass)
    for (CPacket* p : records)
      if (write(fd, p->FrameGetBuffer(), p->FrameGetSize()) != (ssize_t)p->FrameGetSize()) return t;
  Clock::time_point b = Clock::now();
  if (close(fd) != 0) return t;
  Clock::time_point c = Clock::now();
  t.total = Seconds(a, c);
  t.close = Seconds(b, c);
  return t;
}

Timing Cat(const std::string& src, const std::string& dst) {
  Timing t;
  const std::string cmd = "cat '" + src + "' > '" + dst + "'";
  Clock::time_point a = Clock::now();
  if (system(cmd.c_str()) != 0) return t;
  t.total = Seconds(a, Clock::now());
  return t;
}

void Print(const char* name, int mb, const Timing& t) {
  if (t.total < 0) {
    printf("  %-9s %5d MB  failed\n", name, mb);
    return;
  }
  if (t.close < 0)
    printf("  %-9s %5d MB  rewrite %6.2f s\n", name, mb, t.total);
  else
    printf("  %-9s %5d MB  rewrite %6.2f s  of which close %6.3f s\n", name, mb, t.total, t.close);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  std::vector<int> sizes = {155, 1500};
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--dir") && i + 1 < argc) {
      dir = argv[++i];
    } else if (!strcmp(argv[i], "--mb") && i + 1 < argc) {
      sizes.clear();
      for (char* s = strtok(argv[++i], ","); s; s = strtok(nullptr, ",")) sizes.push_back(atoi(s));
    } else {
      fprintf(stderr, "usage: dav_replace_bench [--dir D] [--mb 155,1500]\n");
      return 2;
    }
  }
  ZrFSSetDiskReserve(0);
  // 100 MB of records, written as many times as a size needs.
  const int perPass = (int)(100e6 / (ZR_HEAD_SIZE_E + kPayload));
  std::vector<CPacket*> records = Records(perPass);
  const std::string a = dir + "/zr_replace_bench_" + std::to_string(getpid()) + ".dav";
  const std::string b = a + ".copy";
  printf("rewriting an existing file of the same name (%s)\n", dir.c_str());
  for (int mb : sizes) {
    const int count = (int)((double)mb * 1e6 / (ZR_HEAD_SIZE_E + kPayload));
    const int p = (count + perPass - 1) / perPass;
    std::vector<CPacket*> some(records.begin(), records.begin() + count / p);
    const int real = (int)((double)p * (double)some.size() * (ZR_HEAD_SIZE_E + kPayload) / 1e6 + 0.5);
    // Each case starts from a file of that size under the name it writes.
    Truncating(a, some, p);
    Print("writer", real, WithWriter(a, some, p));
    Truncating(a, some, p);
    Print("truncate", real, Truncating(a, some, p));
    Truncating(b, some, p);
    Print("cat", real, Cat(a, b));
    unlink(b.c_str());
  }
  unlink(a.c_str());
  for (CPacket* r : records) r->Release();
  return 0;
}
