// The AVI reader's packet times and its description without a local-time
// conversion of the C runtime per packet (each costs a look at the zone
// file where TZ is not set), and its bulk reads into page-aligned memory:
// counted by wrapping the runtime's own functions, which the module's
// libraries resolve to these.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "avi_test_util.h"
#include "formats.h"

namespace {
std::atomic<long> g_conversions{0};
std::atomic<long> g_bulkReads{0}, g_unalignedBulkReads{0};
}  // namespace

// Reads of 64 KiB and more: the system copies them fastest into page-aligned
// memory.
extern "C" size_t fread(void* buf, size_t size, size_t n, FILE* f) {
  using Fn = size_t (*)(void*, size_t, size_t, FILE*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fread"));
  if (size * n >= 65536) {
    ++g_bulkReads;
    if (reinterpret_cast<uintptr_t>(buf) % 4096 != 0) ++g_unalignedBulkReads;
  }
  return real(buf, size, n, f);
}

extern "C" struct tm* localtime_r(const time_t* t, struct tm* out) noexcept {
  using Fn = struct tm* (*)(const time_t*, struct tm*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "localtime_r"));
  ++g_conversions;
  return real(t, out);
}

extern "C" time_t mktime(struct tm* tm) noexcept {
  using Fn = time_t (*)(struct tm*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "mktime"));
  ++g_conversions;
  return real(tm);
}

using namespace zrtest;

namespace {

TEST(AviClock, NoLocalTimeConversionPerPacket) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  TempDir dir;
  // Two minutes at 25 fps with audio: 6,000 packets.
  const std::string path = dir.File("c.avi");
  WriteFile(path, BuildAvi(Stream(3000, 25, true)).bytes);
  AviReader r;
  ASSERT_EQ(r.OpenDirect(path), 0);
  g_bulkReads = 0;
  g_unalignedBulkReads = 0;
  ASSERT_EQ(r.IndexDirect(), 0);
  // The index (96 KB) is read in bulk, into aligned blocks.
  EXPECT_GE(g_bulkReads.load(), 1);
  EXPECT_EQ(g_unalignedBulkReads.load(), 0);
  g_conversions = 0;
  size_t packets = 0;
  CZrTime last;
  for (CPacket* p = nullptr; r.ReadNextFrame(&p) == 0; p->Release()) {
    ++packets;
    if (p->FrameIsVideo()) last = p->FrameGetTime();
  }
  const long playing = g_conversions.load();
  EXPECT_EQ(packets, 6000u);
  EXPECT_EQ(CZrTime::GetTimeSpan(last, CZrTime(kAviOrigin, 0)), 2999 * 40);
  // At most a conversion per second of each clock (6,000 would be one a packet).
  EXPECT_LE(playing, 2 * 121 + 10) << "conversions for " << packets << " packets";
  r.Close();

  g_conversions = 0;
  CZrFileDescList list;
  CZrFileDesc* d = list.AddTail(new CZrFileDesc(AviUrl(path).c_str()));
  ASSERT_EQ(ZrDescribeFiles(&list), 0);
  EXPECT_EQ(CZrTime::GetTimeSpan(d->GetTimeE(), d->GetTimeS()), 120000);
  EXPECT_LE(g_conversions.load(), 20);
  UseUtc();
}

}  // namespace
