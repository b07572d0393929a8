// The AVI reader when memory runs out while it builds its index: the n-th
// allocation that may fail does, and BuildIndex either copes or fails
// cleanly (no index, nothing leaked), and playback still reads the file.
// The replaced operators below pair malloc with free; an optimising build
// that inlines them cannot see it, and warns where nothing is wrong.
#if defined(__GNUC__) && !defined(__clang__)
#  pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <atomic>
#include <cstdlib>
#include <new>

#include "avi_test_util.h"

namespace {
// Counts down the allocations that are allowed to fail; at 0 the next one
// fails. Negative: none fails.
std::atomic<int> g_failIn{-1};
std::atomic<int> g_failed{0};

void* Allocate(size_t n) { return malloc(n ? n : 1); }
}  // namespace

// Every allocation goes through malloc, so that the failing ones and the
// others are freed alike.
void* operator new(size_t n) {
  void* p = Allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  int left = g_failIn.load();
  while (left >= 0 && !g_failIn.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) {
    ++g_failed;
    return nullptr;
  }
  return Allocate(n);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

using namespace zrtest;

namespace {

TEST(AviAllocTest, IndexBuildsOrFailsCleanlyWhenMemoryRunsOut) {
  UseUtc();
  TempDir dir;
  AviSpec s = Stream(100, 10, true);
  const std::string path = dir.File("a.avi");
  WriteFile(path, BuildAvi(s).bytes);
  int failures = 0;
  for (int n = 0; n < 24; ++n) {
    SCOPED_TRACE(n);
    AviReader r;
    ASSERT_EQ(r.OpenDirect(path), 0);
    g_failed = 0;
    g_failIn = n;
    int res = r.IndexDirect();
    g_failIn = -1;
    if (g_failed == 0) {
      // Fewer allocations than n: the whole index.
      EXPECT_EQ(res, 0);
      EXPECT_EQ(r.Index().size(), 10u);
    } else if (res != 0) {
      ++failures;
      EXPECT_EQ(res, RESULT_FAIL);
      EXPECT_TRUE(r.Index().empty());
      EXPECT_FALSE(r.IsIndexed());
    }
    // Playback goes on from the start of the file either way.
    std::vector<CPacket*> got = r.ReadAll();
    EXPECT_EQ(got.size(), s.chunks.size());
    ReleaseAll(got);
    r.Close();
  }
  // Records are allocated one by one: some of the counts hit one.
  EXPECT_GT(failures, 0);
}

}  // namespace
