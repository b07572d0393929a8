/* A wall clock of its own for one process, loaded with LD_PRELOAD: the
 * calls that read the wall clock (clock_gettime of CLOCK_REALTIME,
 * gettimeofday, time) answer the real time moved, while the steady clock
 * is left alone.
 *
 *   ZR_CLOCK_START     epoch seconds (UTC) that the wall clock shows when
 *                      the process starts (default: the real time)
 *   ZR_CLOCK_STEP_AT   milliseconds of the steady clock after the start at
 *                      which the wall clock steps
 *   ZR_CLOCK_STEP      by how many milliseconds (negative: back)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static clock_gettime_fn real_clock_gettime(void) {
  static clock_gettime_fn fn;
  if (!fn) fn = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
  return fn;
}

static int64_t ns_of(const struct timespec* t) { return (int64_t)t->tv_sec * 1000000000 + t->tv_nsec; }

/* Nanoseconds to add to the real wall clock now. */
static int64_t shift_ns(void) {
  static int ready;
  static int64_t start_mono, base, step_at, step;
  struct timespec mono;
  real_clock_gettime()(CLOCK_MONOTONIC, &mono);
  if (!ready) {
    struct timespec real;
    const char* s = getenv("ZR_CLOCK_START");
    const char* at = getenv("ZR_CLOCK_STEP_AT");
    const char* by = getenv("ZR_CLOCK_STEP");
    real_clock_gettime()(CLOCK_REALTIME, &real);
    start_mono = ns_of(&mono);
    base = s && *s ? (int64_t)(atof(s) * 1e9) - ns_of(&real) : 0;
    step_at = at && *at ? (int64_t)atoll(at) * 1000000 : -1;
    step = by && *by ? (int64_t)atoll(by) * 1000000 : 0;
    ready = 1;
  }
  return base + (step_at >= 0 && ns_of(&mono) - start_mono >= step_at ? step : 0);
}

__attribute__((constructor)) static void start_clock(void) { shift_ns(); }

int clock_gettime(clockid_t id, struct timespec* t) {
  int r = real_clock_gettime()(id, t);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
    int64_t ns = ns_of(t) + shift_ns();
    t->tv_sec = (time_t)(ns / 1000000000);
    t->tv_nsec = (long)(ns % 1000000000);
  }
  return r;
}

int gettimeofday(struct timeval* tv, void* tz) {
  struct timespec t;
  (void)tz;
  if (clock_gettime(CLOCK_REALTIME, &t) != 0) return -1;
  tv->tv_sec = t.tv_sec;
  tv->tv_usec = t.tv_nsec / 1000;
  return 0;
}

time_t time(time_t* out) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  if (out) *out = t.tv_sec;
  return t.tv_sec;
}
