/*
 * Formats text on the stack, or on the heap when long, and passes it to the sink or standard error
 * under one lock.
 */
#include "zr_print.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
std::mutex g_sinkLock;
ZrPrintSink g_sink = nullptr;
void* g_sinkCtx = nullptr;
}  // namespace

extern "C" int ZrPrintf(const char* fmt, ...) {
  if (!fmt) return 0;
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return n;
  char* text = small;
  char* big = nullptr;
  // n excludes the terminator, so 511 characters still fit and 512 need the heap.
  if ((size_t)n >= sizeof small) {
    big = static_cast<char*>(malloc((size_t)n + 1));
    if (!big) return -1;
    va_start(ap, fmt);
    vsnprintf(big, (size_t)n + 1, fmt, ap);
    va_end(ap);
    text = big;
  }
  {
    // Held while the sink runs, so a sink must not call ZrPrintf or ZrSetPrintSink, and the latter
    // returns only after a running sink finishes.
    std::lock_guard<std::mutex> g(g_sinkLock);
    if (g_sink)
      g_sink(g_sinkCtx, text);
    else
      fputs(text, stderr);
  }
  free(big);
  return n;
}

extern "C" void ZrSetPrintSink(ZrPrintSink sink, void* ctx) {
  std::lock_guard<std::mutex> g(g_sinkLock);
  g_sink = sink;
  g_sinkCtx = ctx;
}
