// Pieces every benchmark program needs: the cache folder of the inputs made
// once, the H.264 test streams and their access units, packets of them,
// round timing, medians, timed peer commands and peak memory. Linux only,
// like the benchmarks.
#ifndef ZR_BENCH_UTIL_H
#define ZR_BENCH_UTIL_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "packet.h"

namespace zrbench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}
inline double Since(Clock::time_point t) { return Seconds(t, Clock::now()); }

// The median of the values (the upper one of an even count); v must not be empty.
double Median(std::vector<double> v);

// $ZR_BENCH_CACHE, else $XDG_CACHE_HOME/zrrecord, else ~/.cache/zrrecord.
std::string CacheFolder();

// Size of the file, or -1 when it does not exist.
int64_t FileSize(const std::string& path);

// The whole file; empty when it cannot be read.
std::vector<uint8_t> ReadAll(const std::string& path);

// Encodes 20 s of testsrc2 at 25 fps into Annex-B H.264 at path: libx264 at
// a constant rate, a key frame every 50 pictures, an access unit delimiter
// ahead of every picture. Written beside the path and renamed, so that a run
// cut short leaves no half stream behind. announce: the command goes to stderr.
bool EncodeTestStream(const std::string& path, int width, int height, const std::string& rate,
                      const std::string& bufsize, const std::string& x264Params, bool announce);

// The stream of the record benchmarks: 20 s of 1080p25 at 4 Mbit/s in the
// cache folder, made on first use; empty when ffmpeg cannot make it.
std::string RecordStream();

// A picture of an Annex-B stream: bytes [offset, offset + size).
struct AccessUnit {
  size_t offset, size;
  bool key;  // holds an IDR slice
};

// Cuts a stream at its access unit delimiters (NAL type 9); what comes
// before the first delimiter belongs to no unit.
std::vector<AccessUnit> CutAccessUnits(const std::vector<uint8_t>& b);

// RecordStream read and cut; false, with the reason on stderr, when it
// cannot be made or holds no access unit.
bool LoadRecordStream(std::string* path, std::vector<uint8_t>* bytes, std::vector<AccessUnit>* units);

// $TMPDIR, else /tmp.
std::string TempBase();

// The options of the write benchmarks; each takes those it names in its usage.
struct WriteOptions {
  std::string dir = TempBase();  // --dir: where the files are written
  int rounds = 1;                // --rounds (at least 1)
  int threads = 64;              // --threads: the most writers at once
  double mb = 640;               // --mb: megabytes all writers write in one timed run
  int passes = 10;               // --passes: times the stream is written (at least 1)
};
WriteOptions ParseWriteOptions(int argc, char** argv, int rounds);

// A new folder base/<prefix>XXXXXX; empty, with the reason on stderr, when
// it cannot be made.
std::string MakeRunDir(const std::string& base, const char* prefix);

// An H.264 video packet with a copy of the bytes, at 25 fps.
CPacket* VideoPacket(const uint8_t* data, size_t size, bool key, uint16_t width, uint16_t height, uint64_t ts);

// Seconds of a shell command, or a negative number when it failed.
double TimedCommand(const std::string& cmd);

// A field of /proc/self/status in KiB ("VmHWM:", "VmRSS:"), or -1.
long StatusKiB(const char* field);

// Runs work in a child process whose peak resident size starts again from
// what is resident at the start. Returns false when the child could not be
// run or work failed; else the resident KiB before the work, the peak KiB
// after it, and the number work put into *extra.
bool ChildPeakKiB(const std::function<bool(long* extra)>& work, long* before, long* peak, long* extra);

// Writes passes times the packets to a file of its own.
using WriteFn = bool (*)(const std::string& path, const std::vector<CPacket*>& packets, int passes);

// Seconds for `threads` writers, started together, each to write its own
// file dir/<tag><n><ext>; the files (and their .idx) are removed after
// unless keep.
double TimedWriters(WriteFn fn, const std::string& dir, const char* tag, const char* ext, int threads,
                    const std::vector<CPacket*>& packets, int passes, bool* ok, bool keep = false);

// A warm-up of both, then rounds in which the plain loop and ours alternate
// in changing order; the seconds of each round into plain and ours. False
// when a write failed.
bool AlternateWriters(WriteFn plainFn, WriteFn oursFn, const std::string& dir, const char* oursTag, const char* ext,
                      int threads, const std::vector<CPacket*>& packets, int passes, int rounds,
                      std::vector<double>* plain, std::vector<double>* ours);

// A writer class of the record layer (Open, WriteFrame, Close, Release)
// writing passes times the packets into one file, opened with the last
// argument `kind`.
template <class W, int kind>
bool WriteWith(const std::string& path, const std::vector<CPacket*>& packets, int passes) {
  W* w = new W();
  bool ok = w->Open(path.c_str(), 0, 0, kind) == 0;
  for (int k = 0; k < passes && ok; ++k)
    for (CPacket* p : packets) {
      CPacket* raw = p;
      if (w->WriteFrame(raw) != 0) ok = false;
    }
  ok = w->Close() == 0 && ok;
  w->Release();
  return ok;
}

}  // namespace zrbench

#endif  // ZR_BENCH_UTIL_H
