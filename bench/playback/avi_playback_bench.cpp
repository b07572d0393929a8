// AVI playback against its peers, each figure a ratio measured in the same
// run:
//   deliver  packets per second that the playback thread hands to a
//            subscriber that counts them, against a plain 1 MiB fread loop's
//            bandwidth expressed in packets of the recording (target: at
//            least 0.5), and against `ffmpeg -i same.avi -c copy -f null -`
//            on the same file (goal: at least 3)
//   desc     ZrRecordGetFileDesc's body on the 1.5 GB recording against the
//            15 MB one (target: at most 1.5)
//   process  with --zrrecord PATH, as whole processes (paired runs, medians):
//            `zrrecord play --quiet` against `cat` (goal: within 1.3x) and
//            against ffmpeg -c copy -f null (goal: 3x faster); `zrrecord
//            info` of the 1.5 GB recording against the 15 MB one
// The recordings are AVI files of our writer's layout, written chunk by
// chunk here: a 1080p25 H.264 stream at 4 Mbit/s (made with ffmpeg on first
// use) over and over, with 20 ms of PCM audio after each video frame, into
// the cache folder: $ZR_BENCH_CACHE, else $XDG_CACHE_HOME/zrrecord, else
// ~/.cache/zrrecord.
//   avi_playback_bench [--rounds N] [--skip-ffmpeg] [--desc-only] [--zrrecord PATH]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "avi_reader.h"
#include "playback_util.h"
#include "zr_byte_writer.h"

namespace {

using namespace zrbench;

// ---- making the recordings

void PutFcc(ZrByteWriter& w, const char* s) {
  w.PutFourCC(((uint32_t)(uint8_t)s[0] << 24) | ((uint32_t)(uint8_t)s[1] << 16) | ((uint32_t)(uint8_t)s[2] << 8) |
              (uint32_t)(uint8_t)s[3]);
}

// Our writer's 2048-byte header area for a 1080p25 H.264 stream with audio.
std::vector<uint8_t> HeaderArea(uint32_t frames, uint32_t moviSize, uint32_t riffSize) {
  ZrByteWriter w;
  PutFcc(w, "RIFF");
  w.PutU32LE(riffSize);
  PutFcc(w, "AVI ");
  PutFcc(w, "LIST");
  w.PutU32LE(292);
  PutFcc(w, "hdrl");
  PutFcc(w, "avih");
  w.PutU32LE(56);
  for (uint32_t v : {40000u, 50000u, 0u, 0x910u, frames, 0u, 2u, 1048576u, 1920u, 1080u}) w.PutU32LE(v);
  w.PutZeros(16);
  PutFcc(w, "LIST");
  w.PutU32LE(116);
  PutFcc(w, "strl");
  PutFcc(w, "strh");
  w.PutU32LE(56);
  PutFcc(w, "vids");
  PutFcc(w, "H264");
  w.PutZeros(12);
  for (uint32_t v : {1000u, 25000u, 0u, frames, 1048576u, 0xFFFFFFFFu, 0u}) w.PutU32LE(v);
  for (uint16_t v : {0, 0, 1920, 1080}) w.PutU16LE(v);
  PutFcc(w, "strf");
  w.PutU32LE(40);
  for (uint32_t v : {40u, 1920u, 1080u}) w.PutU32LE(v);
  w.PutU16LE(1);
  w.PutU16LE(24);
  PutFcc(w, "H264");
  w.PutU32LE(1920 * 1080 * 3);
  w.PutZeros(16);
  PutFcc(w, "LIST");
  w.PutU32LE(92);
  PutFcc(w, "strl");
  PutFcc(w, "strh");
  w.PutU32LE(56);
  PutFcc(w, "auds");
  w.PutU32LE(1);
  w.PutZeros(12);
  for (uint32_t v : {2u, 16000u, 0u, frames * 320u / 2u, 960u, 0xFFFFFFFFu, 2u}) w.PutU32LE(v);
  w.PutZeros(8);
  PutFcc(w, "strf");
  w.PutU32LE(16);
  w.PutU16LE(1);
  w.PutU16LE(1);
  w.PutU32LE(8000);
  w.PutU32LE(16000);
  w.PutU16LE(2);
  w.PutU16LE(16);
  const size_t junk = w.Size();
  PutFcc(w, "JUNK");
  w.PutU32LE((uint32_t)(2028 - junk));
  w.PutZeros(2028 - junk);
  PutFcc(w, "LIST");
  w.PutU32LE(moviSize);
  PutFcc(w, "movi");
  return std::vector<uint8_t>(w.Data(), w.Data() + w.Size());
}

// The stream's access units over and over, each followed by 320 bytes of
// audio, until the file holds mb MiB of chunks; then the index and the
// header, as our writer finishes a segment.
bool MakeAvi(const std::string& path, const std::vector<uint8_t>& stream, int64_t mb) {
  std::vector<AccessUnit> units = CutAccessUnits(stream);
  if (units.empty()) return false;
  const std::string part = path + ".part";
  FILE* f = fopen(part.c_str(), "wb");
  if (!f) return false;
  std::vector<uint8_t> zeros(2048, 0);
  fwrite(zeros.data(), 1, zeros.size(), f);
  ZrByteWriter idx;
  std::vector<uint8_t> audio(320);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = (uint8_t)(i * 37);
  int64_t pos = 2048;
  uint32_t frames = 0;
  auto chunk = [&](const char* tag, const uint8_t* p, uint32_t n, bool key) {
    uint8_t head[8];
    memcpy(head, tag, 4);
    for (int k = 0; k < 4; ++k) head[4 + k] = (uint8_t)(n >> (8 * k));
    fwrite(head, 1, 8, f);
    fwrite(p, 1, n, f);
    PutFcc(idx, tag);
    idx.PutU32LE(key ? 0x10 : 0);
    idx.PutU32LE((uint32_t)(pos - 2044));
    idx.PutU32LE(n);
    pos += 8 + n;
  };
  // A recording begins at a key frame.
  size_t first = 0;
  while (first < units.size() && !units[first].key) ++first;
  for (size_t u = first; pos < mb * 1048576;) {
    const AccessUnit& un = units[u];
    chunk("00dc", stream.data() + un.offset, (uint32_t)un.size, un.key);
    chunk("01wb", audio.data(), (uint32_t)audio.size(), false);
    ++frames;
    if (++u == units.size()) u = first;
  }
  if (pos & 1) {
    fputc(0, f);
    ++pos;
  }
  const uint8_t idx1[4] = {'i', 'd', 'x', '1'};
  fwrite(idx1, 1, 4, f);
  uint8_t size[4];
  for (int k = 0; k < 4; ++k) size[k] = (uint8_t)(idx.Size() >> (8 * k));
  fwrite(size, 1, 4, f);
  fwrite(idx.Data(), 1, idx.Size(), f);
  fwrite(zeros.data(), 1, 16, f);
  std::vector<uint8_t> head = HeaderArea(frames, (uint32_t)(pos - 2044), (uint32_t)(pos + idx.Size()));
  fseek(f, 0, SEEK_SET);
  fwrite(head.data(), 1, head.size(), f);
  bool ok = idx.Ok() && fclose(f) == 0;
  return ok && rename(part.c_str(), path.c_str()) == 0;
}

bool MakeRecordings(const std::string& dir, std::string* big, std::string* small) {
  if (system(("mkdir -p '" + dir + "'").c_str()) != 0) return false;
  const std::string stream = dir + "/playback_main.h264";
  *big = dir + "/playback_main_1500M.avi";
  *small = dir + "/playback_main_15M.avi";
  // The same stream as the DAV playback benchmark's main set.
  if (FileSize(stream) <= 0 && !EncodeTestStream(stream, 1920, 1080, "4M", "4M", "aud=1:nal-hrd=cbr", false))
    return false;
  std::vector<uint8_t> s;
  for (auto [path, mb] : {std::pair<std::string, int64_t>{*big, 1500}, {*small, 15}}) {
    if (FileSize(path) > 0) continue;
    if (s.empty()) s = ReadAll(stream);
    printf("making %s\n", path.c_str());
    if (!MakeAvi(path, s, mb)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  bool ffmpeg = true, deliver = true;
  std::string zrrecord;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--rounds") && i + 1 < argc)
      rounds = std::max(1, atoi(argv[++i]));
    else if (!strcmp(argv[i], "--skip-ffmpeg"))
      ffmpeg = false;
    else if (!strcmp(argv[i], "--desc-only"))
      deliver = false;
    else if (!strcmp(argv[i], "--zrrecord") && i + 1 < argc)
      zrrecord = argv[++i];
    else {
      fprintf(stderr, "usage: avi_playback_bench [--rounds N] [--skip-ffmpeg] [--desc-only] [--zrrecord PATH]\n");
      return 2;
    }
  }
  setenv("TZ", "UTC", 1);
  std::string big, small;
  if (!MakeRecordings(CacheFolder(), &big, &small)) {
    fprintf(stderr, "cannot make the recordings in %s\n", CacheFolder().c_str());
    return 1;
  }
  const int64_t bytes = FileSize(big);
  printf("== AVI: %s, %.1f MB\n", big.c_str(), bytes / 1e6);
  int64_t read = 0;
  FreadLoop(big, &read);  // every side reads from the page cache

  std::vector<double> delivered, plain, peer;
  int64_t packets = 0;
  for (int r = 0; deliver && r < rounds; ++r) {
    delivered.push_back(DeliverRate(new CZrAVIFileR(), FileUrl("avi", big), &packets));
    double s = FreadLoop(big, &read);
    plain.push_back(s > 0 ? (double)packets / s : 0);
    if (ffmpeg) peer.push_back(FfmpegCopyRate(big, packets));
  }
  if (deliver) {
    const double d = Median(delivered), p = Median(plain);
    printf("deliver: %lld packets, %.0f packets/s; fread loop %.0f packets/s (%.2f GB/s): ratio %.2f (target >= 0.5)\n",
           (long long)packets, d, p, p * ((double)bytes / (double)packets) / 1e9, d / p);
    if (ffmpeg) {
      const double f = Median(peer);
      printf("deliver: ffmpeg -c copy %.0f packets/s: ratio %.2f (goal >= 3)\n", f, d / f);
    }
  }

  std::vector<double> large, little;
  for (int i = 0; i < 21; ++i) {
    large.push_back(DescribeOnce("avi", big));
    little.push_back(DescribeOnce("avi", small));
  }
  const double l = Median(large), s = Median(little);
  printf("desc: 1.5 GB %.3f ms, 15 MB %.3f ms: ratio %.2f (target <= 1.5)\n", l * 1e3, s * 1e3, l / s);

  if (!zrrecord.empty()) {
    // As users run them: a fresh process each, the page cache warm, the
    // peers run in turn with ours.
    std::vector<double> play, cat, peerCopy, infoBig, infoSmall;
    const std::string q = "'" + big + "'";
    for (int r = 0; r < std::max(rounds, 5); ++r) {
      play.push_back(TimedCommand(zrrecord + " play " + q + " --quiet > /dev/null 2>&1"));
      cat.push_back(TimedCommand("cat " + q + " > /dev/null"));
      if (ffmpeg) peerCopy.push_back(TimedCommand("ffmpeg -nostdin -v error -i " + q + " -c copy -f null - 2>/dev/null"));
      infoBig.push_back(TimedCommand(zrrecord + " info " + q + " > /dev/null 2>&1"));
      infoSmall.push_back(TimedCommand(zrrecord + " info '" + small + "' > /dev/null 2>&1"));
    }
    const double p = Median(play), c = Median(cat);
    printf("process: zrrecord play --quiet %.3f s, cat %.3f s: %.2fx cat (goal <= 1.3)\n", p, c, p / c);
    if (ffmpeg) {
      const double f = Median(peerCopy);
      printf("process: ffmpeg -c copy -f null %.3f s: zrrecord play %.2fx faster (goal >= 3)\n", f, f / p);
    }
    const double ib = Median(infoBig), is = Median(infoSmall);
    printf("process: zrrecord info 1.5 GB %.1f ms, 15 MB %.1f ms: ratio %.2f (target <= 1.5)\n", ib * 1e3,
           is * 1e3, ib / is);
  }
  return 0;
}
