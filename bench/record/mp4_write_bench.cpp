// MP4 writing in packets per second, side by side in one run with its
// peers: `ffmpeg -c copy` of the same stream into MP4, GStreamer's
// splitmuxsink with mp4mux (when gst-launch-1.0 is installed), and a plain
// loop that writes the same payload bytes with write(). Then the cost of
// closing a segment (building and writing moov) as the segment grows, which
// must stay linear in its samples. And the MP4 layer alone, the same
// samples written plain (moov at the close only) and hybrid fragmented (a
// fragment a second, finished at the close), with and without each fragment
// flushed to the disk: the cost of crash safety in time and in bytes.
//
// The stream is the one the DAV benchmark uses: 20 s of 1080p25 H.264 at
// 4 Mbit/s with a key frame every 50 pictures, made once with ffmpeg into the
// cache folder ($ZR_BENCH_CACHE, else $XDG_CACHE_HOME/zrrecord, else
// ~/.cache/zrrecord). The peers read it repeated --passes times from one
// Matroska file (made before the timing); demuxing it is their share of the
// work a host does before it hands the writer its packets.
//   mp4_write_bench [--dir D] [--rounds N] [--passes P]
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
#include "mp4_file_w.h"
#include "mp4v2.h"
#include "zr_fs.h"
#include "zr_print.h"

namespace {

using namespace zrbench;

CPacket* MakePacket(const uint8_t* data, size_t size, bool key, uint64_t ts) {
  return VideoPacket(data, size, key, 1920, 1080, ts);
}

// One segment of passes times the stream; stamps run on across passes.
bool Mp4Write(const std::string& path, const std::vector<CPacket*>& packets, int passes) {
  CZrMP4FileW* w = new CZrMP4FileW();
  bool ok = w->Open(path.c_str(), 0, 0, 0) == 0;
  uint64_t ts = 1000;
  for (int k = 0; k < passes && ok; ++k)
    for (CPacket* p : packets) {
      p->FrameSetTimeStamp(ts += 40);
      CPacket* raw = p;
      if (w->WriteFrame(raw) != 0) ok = false;
    }
  ok = w->Close() == 0 && ok;
  w->Release();
  return ok;
}

bool PlainWrite(const std::string& path, const std::vector<CPacket*>& packets, int passes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (int k = 0; k < passes && ok; ++k)
    for (CPacket* p : packets)
      if (write(fd, p->FrameGetData(), p->FrameGetLength()) != (ssize_t)p->FrameGetLength()) ok = false;
  return close(fd) == 0 && ok;
}

// The stream's access units as length-prefixed samples, written through the
// layer passes times (one H.264 track at 25 fps), with these create flags.
// *bytes: the file's size after the close; *beforeClose: before it.
bool LayerWrite(const std::string& path, const std::vector<std::vector<uint8_t>>& samples,
                const std::vector<bool>& keys, int passes, uint32_t flags, int64_t* bytes) {
  MP4FileHandle h = MP4CreateEx(path.c_str(), MP4_CREATE_64BIT_DATA | MP4_CREATE_64BIT_TIME | flags, 1, 1,
                                nullptr, 0, nullptr, 0);
  if (!h) return false;
  MP4TrackId t = MP4AddH264VideoTrack(h, 1000, MP4_INVALID_DURATION, 1920, 1080, 100, 0, 40, 3);
  bool ok = t != 0;
  for (int k = 0; k < passes && ok; ++k)
    for (size_t i = 0; i < samples.size() && ok; ++i)
      ok = MP4WriteSample(h, t, samples[i].data(), (uint32_t)samples[i].size(), 40, 0, keys[i]);
  ok = MP4Close(h, 0) == 0 && ok;
  std::error_code ec;
  *bytes = (int64_t)std::filesystem::file_size(path, ec);
  return ok;
}

// Annex-B access unit into 4-byte-length-prefixed NAL units.
std::vector<uint8_t> LengthPrefixed(const uint8_t* d, size_t n) {
  std::vector<uint8_t> out;
  size_t i = 0, start = SIZE_MAX;
  auto flush = [&](size_t end) {
    if (start == SIZE_MAX || end <= start) return;
    uint32_t len = (uint32_t)(end - start);
    for (int b = 3; b >= 0; --b) out.push_back((uint8_t)(len >> (8 * b)));
    out.insert(out.end(), d + start, d + end);
  };
  while (i + 3 <= n) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      size_t end = i > 0 && d[i - 1] == 0 ? i - 1 : i;
      flush(end);
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  flush(n);
  return out;
}

bool HaveGstreamer() {
  return system("gst-inspect-1.0 splitmuxsink > /dev/null 2>&1 && gst-inspect-1.0 mp4mux > /dev/null 2>&1 && "
                "gst-inspect-1.0 h264parse > /dev/null 2>&1") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const WriteOptions opt = ParseWriteOptions(argc, argv, 5);
  const std::string& base = opt.dir;
  const int rounds = opt.rounds, passes = opt.passes;
  std::string stream;
  std::vector<uint8_t> bytes;
  std::vector<AccessUnit> units;
  if (!LoadRecordStream(&stream, &bytes, &units)) return 1;
  std::vector<CPacket*> packets;
  for (const AccessUnit& u : units) packets.push_back(MakePacket(bytes.data() + u.offset, u.size, u.key, 0));
  const std::string dir = MakeRunDir(base, "zrmp4bench");
  if (dir.empty()) return 1;
  ZrFSSetDiskReserve(0);
  ZrSetPrintSink([](void*, const char*) {}, nullptr);

  // The peers' input: the stream repeated, as one elementary stream.
  const std::string repeated = dir + "/in.h264";
  {
    FILE* f = fopen(repeated.c_str(), "wb");
    for (int k = 0; f && k < passes; ++k) fwrite(bytes.data(), 1, bytes.size(), f);
    if (!f || fclose(f) != 0) {
      fprintf(stderr, "cannot write %s\n", repeated.c_str());
      return 1;
    }
  }
  // With their times in a container (the raw stream has none for mp4mux).
  const std::string mkv = dir + "/in.mkv";
  const std::string prep = "ffmpeg -nostdin -v error -y -f h264 -framerate 25 -i '" + repeated +
                           "' -c copy -f mp4 '" + dir + "/prep.mp4' && ffmpeg -nostdin -v error -y -i '" +
                           dir + "/prep.mp4' -c copy '" + mkv + "'";
  if (system(prep.c_str()) != 0) {
    fprintf(stderr, "cannot make %s\n", mkv.c_str());
    return 1;
  }
  unlink((dir + "/prep.mp4").c_str());
  const double count = (double)packets.size() * passes;
  const double mb = (double)bytes.size() * passes / 1e6;
  printf("stream: %zu pictures (%.1f MB) x %d passes = %.0f packets, %.1f MB; files in %s; "
         "median of %d rounds\n",
         packets.size(), bytes.size() / 1e6, passes, count, mb, dir.c_str(), rounds);

  const std::string ffmpeg =
      "ffmpeg -nostdin -v error -y -i '" + mkv + "' -c copy -f mp4 '" + dir + "/ffmpeg.mp4'";
  bool gst = HaveGstreamer(), gstFailed = false;
  // One segment of an hour; gst-launch has been seen to hang at the end of
  // a run now and then, hence the timeout.
  const std::string gstCmd = "timeout 120 gst-launch-1.0 -q filesrc location='" + mkv +
                             "' ! matroskademux ! h264parse ! splitmuxsink muxer=mp4mux location='" +
                             dir + "/gst%02d.mp4' max-size-time=3600000000000 > /dev/null 2>&1";
  std::vector<double> ours, plain, ff, gs;
  bool ok = true;
  Mp4Write(dir + "/ours.mp4", packets, 1);  // warm-up
  for (int r = 0; r < rounds && ok; ++r) {
    Clock::time_point t = Clock::now();
    ok = Mp4Write(dir + "/ours.mp4", packets, passes);
    ours.push_back(Since(t));
    t = Clock::now();
    ok = PlainWrite(dir + "/plain.bin", packets, passes) && ok;
    plain.push_back(Since(t));
    const double s = TimedCommand(ffmpeg);
    ok = s >= 0 && ok;
    ff.push_back(s);
    if (gst) {
      if (const double g = TimedCommand(gstCmd); g >= 0) {
        gs.push_back(g);
      } else {
        gst = false;
        gstFailed = true;
      }
    }
  }
  if (!ok) {
    fprintf(stderr, "a run failed\n");
    std::filesystem::remove_all(dir);
    return 1;
  }
  const double oursRate = count / Median(ours);
  printf("%-34s %12s %10s %9s\n", "writer", "packets/s", "MB/s", "ours/it");
  auto line = [&](const char* name, const std::vector<double>& v) {
    double rate = count / Median(v);
    printf("%-34s %12.0f %10.1f %9.2f\n", name, rate, mb / Median(v), oursRate / rate);
  };
  line("MP4 writer (one segment)", ours);
  line("plain write() of the payloads", plain);
  line("ffmpeg -c copy into MP4", ff);
  if (!gs.empty() && !gstFailed)
    line("GStreamer splitmuxsink + mp4mux", gs);
  else
    printf("%-34s %s\n", "GStreamer splitmuxsink + mp4mux", gstFailed ? "failed or timed out" : "not installed");

  // The writer asks the file-system library before each packet whether the
  // disk keeps its reserve: that share of the time per packet, apart.
  {
    const std::string probe = dir + "/ours.mp4";
    std::vector<double> checks;
    for (int r = 0; r < rounds; ++r) {
      Clock::time_point t = Clock::now();
      for (int i = 0; i < (int)count; ++i) ZrFSCheckDiskFull(probe.c_str());
      checks.push_back(Since(t));
    }
    printf("of the MP4 writer's %.1f us a packet, the disk check before each one: %.1f us\n",
           1e6 / oursRate, Median(checks) * 1e6 / count);
  }

  // Close cost: segments of growing sample counts (small pictures, so the
  // time is the tables', not the disk's). Sizes and durations alternate, so
  // that stsz is a table and stts has an entry a sample: the largest moov.
  printf("\nclosing a segment (moov built and written) as it grows, median of %d\n", rounds);
  printf("%10s %12s %14s\n", "samples", "close ms", "ns a sample");
  std::vector<uint8_t> small = {0, 0, 0, 1, 0x41, 0x9A, 0x20, 0x10};
  small.resize(64, 0x5A);
  std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78,
                              0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0, 0, 0, 0, 1, 0x65, 0x88};
  key.resize(64, 0x5A);
  CPacket* keyPacket = MakePacket(key.data(), key.size(), true, 0);
  CPacket* picture = MakePacket(small.data(), small.size(), false, 0);
  small.push_back(0x5A);
  CPacket* other = MakePacket(small.data(), small.size(), false, 0);
  for (int n : {1000, 10000, 100000, 1000000}) {
    std::vector<double> closes;
    for (int r = 0; r < rounds; ++r) {
      CZrMP4FileW* w = new CZrMP4FileW();
      if (w->Open((dir + "/close.mp4").c_str(), 0, 0, 0) != 0) return 1;
      uint64_t ts = 1000;
      for (int i = 0; i < n; ++i) {
        CPacket* p = i % 50 == 0 ? keyPacket : i % 2 ? other : picture;
        p->FrameSetTimeStamp(ts += 40 + (i & 1));
        w->WriteFrame(p);
      }
      Clock::time_point t = Clock::now();
      w->Close();
      closes.push_back(Since(t));
      w->Release();
    }
    double s = Median(closes);
    printf("%10d %12.3f %14.1f\n", n, s * 1e3, s * 1e9 / n);
  }
  keyPacket->Release();
  picture->Release();
  other->Release();

  // The layer alone: plain against hybrid fragmented (and with each
  // fragment flushed to the disk), the same samples, the page cache warm.
  {
    std::vector<std::vector<uint8_t>> samples;
    std::vector<bool> keys;
    for (const AccessUnit& u : units) {
      samples.push_back(LengthPrefixed(bytes.data() + u.offset, u.size));
      keys.push_back(u.key);
    }
    struct Mode {
      const char* name;
      uint32_t flags;
      std::vector<double> times;
      int64_t bytes = 0;
    } modes[] = {{"plain (moov at the close)", 0, {}},
                 {"hybrid fragmented", MP4_CREATE_FRAGMENTED, {}},
                 {"hybrid, each fragment synced", MP4_CREATE_FRAGMENTED | MP4_CREATE_SYNC, {}}};
    for (Mode& m : modes) LayerWrite(dir + "/layer.mp4", samples, keys, 1, m.flags, &m.bytes);  // warm-up
    for (int r = 0; r < rounds; ++r)
      for (Mode& m : modes) {
        Clock::time_point t = Clock::now();
        if (!LayerWrite(dir + "/layer.mp4", samples, keys, passes, m.flags, &m.bytes)) {
          fprintf(stderr, "a layer run failed\n");
          return 1;
        }
        m.times.push_back(Since(t));
      }
    const double seconds = samples.size() * passes * 0.040;
    printf("\nthe MP4 layer alone, %.0f s of media, median of %d\n", seconds, rounds);
    printf("%-32s %12s %10s %12s %14s\n", "mode", "samples/s", "MB/s", "vs plain", "bytes/s media");
    for (const Mode& m : modes) {
      const double med = Median(m.times);
      printf("%-32s %12.0f %10.1f %11.1f%% %14.1f\n", m.name, samples.size() * passes / med, mb / med,
             (med / Median(modes[0].times) - 1) * 100, (double)(m.bytes - modes[0].bytes) / seconds);
    }
    printf("(bytes/s media: what the file holds more than the plain one, per second of media)\n");
  }
  std::filesystem::remove_all(dir);
  for (CPacket* p : packets) p->Release();
  return 0;
}
