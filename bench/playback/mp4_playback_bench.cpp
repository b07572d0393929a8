// MP4 playback against its peers, each figure a ratio measured in the same
// run, on recordings of our MP4 writer:
//   deliver  packets per second (video and audio) that the MP4 reader's
//            playback thread hands to a subscriber that counts them, against
//            `ffmpeg -i same.mp4 -c copy -f null -` on the same file (target:
//            at least 3) and against a plain 1 MiB fread loop's bandwidth
//            expressed in packets of the file (target: at least 0.5)
//   desc     MP4Read and the file description (ZrRecordGetFileDesc's body)
//            on the 1.5 GB recording against the 15 MB one: moov only, no
//            scan of mdat (target: about 1, far below the size ratio of 100)
//   frag     the same recording made fragmented (ffmpeg -c copy -movflags
//            frag_keyframe+empty_moov, MOV for its A-law): delivery against the plain file's
//            (target: at least 0.9) and its description
//   process  with --zrrecord PATH, as whole processes (a fresh process each,
//            the page cache warm): `zrrecord play --quiet` against `cat`
//            (goal: within 1.3x) and against ffmpeg -c copy -f null (goal: 3x
//            faster), the plain and the fragmented file; `zrrecord info` of
//            the 1.5 GB recording against the 15 MB one
// Two sets, a camera's main stream (1080p25 H.264 at 4 Mbit/s) and its sub
// stream (704x576 at 512 kbit/s), each with 8 kHz A-law audio in 20 ms
// packets. The recordings are made on the first run in the cache folder:
// $ZR_BENCH_CACHE, else $XDG_CACHE_HOME/zrrecord, else ~/.cache/zrrecord.
//   mp4_playback_bench [--rounds N] [--set main|sub]... [--skip-ffmpeg] [--deliver-only] [--zrrecord PATH]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mp4_file_w.h"
#include "mp4_reader.h"
#include "playback_util.h"
#include "zr_print.h"

namespace {

using namespace zrbench;

// ---- making the recordings

CPacket* HostPacket(const uint8_t* data, size_t n, int type, uint8_t codec, int64_t ms, uint16_t w, uint16_t h) {
  CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + (uint32_t)n);
  if (!p) return nullptr;
  p->FrameInit();
  p->FrameSetType(type);
  p->FrameSetCodec(codec);
  if (type == ZR_FRAME_AUDIO) {
    p->FrameSetChnNum(1);
    p->FrameSetFreq(8000);
    p->FrameSetBits(8);
  } else {
    p->FrameSetWidth(w);
    p->FrameSetHeight(h);
    p->FrameSetFPS(25);
  }
  p->FrameSetLength((uint32_t)n);
  CZrTime t(ZrPackTime(2024, 1, 1, 0, 0, 0), 0);
  t.Add(ms);
  p->FrameSetTime(t);
  p->FrameSetTimeStamp((uint64_t)ms);
  memcpy(p->FrameGetData(), data, n);
  return p;
}

// The stream recorded over and over with A-law audio until the file holds
// about mb MiB.
bool MakeRecording(const std::string& path, const std::vector<uint8_t>& stream, int mb, uint16_t w, uint16_t h) {
  std::vector<AccessUnit> units = CutAccessUnits(stream);
  if (units.empty()) return false;
  std::vector<uint8_t> audio(160);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = (uint8_t)(0xD5 ^ (i * 13));
  CZrMP4FileW* wr = new CZrMP4FileW();
  std::string part = path + ".part";
  if (wr->Open(part.c_str(), 0, 0, 1) != 0) return false;
  int64_t written = 0, ms = 0;
  const int64_t want = (int64_t)mb * 1048576;
  bool ok = true;
  for (size_t k = 0; ok && written < want; k = (k + 1) % units.size()) {
    const AccessUnit& u = units[k];
    CPacket* p = HostPacket(stream.data() + u.offset, u.size, u.key ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO,
                            ZR_CODEC_H264, ms, w, h);
    ok = p && wr->WriteFrame(p) == 0;
    if (p) p->Release();
    written += (int64_t)u.size;
    for (int a = 0; ok && a < 2; ++a) {
      CPacket* q = HostPacket(audio.data(), audio.size(), ZR_FRAME_AUDIO, ZR_CODEC_G711A, ms + 20 * a, 0, 0);
      ok = q && wr->WriteFrame(q) == 0;
      if (q) q->Release();
      written += (int64_t)audio.size();
    }
    ms += 40;
  }
  ok = wr->Close() == 0 && ok;
  wr->Release();
  return ok && rename(part.c_str(), path.c_str()) == 0;
}

bool EnsureSet(const std::string& dir, const std::string& set, std::string* big, std::string* small) {
  const bool main = set == "main";
  const uint16_t w = main ? 1920 : 704, h = main ? 1080 : 576;
  const std::string stream = dir + "/mp4_playback_" + set + ".h264";
  *big = dir + "/mp4_playback_" + set + "_1500M.mp4";
  *small = dir + "/mp4_playback_" + set + "_15M.mp4";
  const std::string rate = main ? "4M" : "512k";
  if (FileSize(stream) <= 0 && !EncodeTestStream(stream, w, h, rate, rate, "aud=1", false)) return false;
  std::vector<uint8_t> bytes;
  for (const auto& [path, mb] : {std::pair<std::string, int>{*big, 1500}, {*small, 15}}) {
    if (FileSize(path) > 0) continue;
    if (bytes.empty()) bytes = ReadAll(stream);
    printf("making %s\n", path.c_str());
    fflush(stdout);
    if (!MakeRecording(path, bytes, mb, w, h)) return false;
  }
  return true;
}

// ---- the measurements

// Packets per second from the first delivered packet to the end of both tracks.
double Deliver(const std::string& path, int64_t* packets) {
  return DeliverRate(new CZrMP4FileR(), FileUrl("mp4", path), packets);
}

int RunSet(const std::string& dir, const std::string& set, int rounds, bool ffmpeg, bool deliverOnly,
           const std::string& zrrecord) {
  std::string big, small;
  if (!EnsureSet(dir, set, &big, &small)) {
    fprintf(stderr, "cannot make the \"%s\" recordings in %s\n", set.c_str(), dir.c_str());
    return 2;
  }
  // The same packets as a fragmented file, made once.
  const std::string frag = dir + "/mp4_playback_" + set + "_1500M_frag.mp4";
  if (FileSize(frag) <= 0) {
    printf("making %s\n", frag.c_str());
    fflush(stdout);
    if (system(("ffmpeg -nostdin -v error -y -i '" + big + "' -c copy -f mov -movflags frag_keyframe+empty_moov '" + frag +
                ".part.mp4' && mv '" + frag + ".part.mp4' '" + frag + "'")
                   .c_str()) != 0) {
      fprintf(stderr, "cannot make %s\n", frag.c_str());
      return 2;
    }
  }
  printf("== %s: %s, %.1f MB\n", set.c_str(), big.c_str(), FileSize(big) / 1e6);
  int64_t bytes = 0;
  FreadLoop(big, &bytes);  // warms the page cache for every side

  if (deliverOnly) {
    int64_t packets = 0;
    for (int i = 0; i < rounds; ++i) printf("deliver  %.0f packets/s\n", Deliver(big, &packets));
    return 0;
  }
  std::vector<double> ours, plain, peer;
  int64_t packets = 0;
  const int64_t probed = ffmpeg ? ProbePackets(big, false) : 0;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(Deliver(big, &packets));
    double s = FreadLoop(big, &bytes);
    plain.push_back(s > 0 ? (double)packets / s : 0);
    if (ffmpeg) peer.push_back(FfmpegCopyRate(big, probed));
  }
  const double o = Median(ours), p = Median(plain);
  printf("deliver  %lld packets (ffprobe: %lld), %.0f packets/s; fread loop %.0f packets/s (%.2f GB/s): ratio %.2f (target >= 0.5)\n",
         (long long)packets, (long long)probed, o, p, bytes / 1e9 * p / (packets ? packets : 1), p > 0 ? o / p : 0);
  if (ffmpeg) {
    const double f = Median(peer);
    printf("deliver  ffmpeg -c copy -f null: %.0f packets/s: ratio %.2f (target >= 3)\n", f, f > 0 ? o / f : 0);
  }

  std::vector<double> a, b;
  for (int i = 0; i < std::max(5, rounds * 3); ++i) {
    a.push_back(DescribeOnce("mp4", big));
    b.push_back(DescribeOnce("mp4", small));
  }
  const double da = Median(a), db = Median(b);
  printf("desc     MP4Read + description: %.3f ms on %.0f MB, %.3f ms on %.0f MB: ratio %.2f (size ratio %.0f)\n",
         da * 1e3, FileSize(big) / 1e6, db * 1e3, FileSize(small) / 1e6, db > 0 ? da / db : 0,
         (double)FileSize(big) / (double)FileSize(small));

  // Fragmented: the same packets, read from their fragments.
  FreadLoop(frag, &bytes);
  std::vector<double> fragged, plainAgain, fragDesc;
  int64_t fragPackets = 0;
  for (int i = 0; i < rounds; ++i) {
    fragged.push_back(Deliver(frag, &fragPackets));
    plainAgain.push_back(Deliver(big, &packets));
  }
  for (int i = 0; i < std::max(5, rounds * 3); ++i) fragDesc.push_back(DescribeOnce("mp4", frag));
  const double fr = Median(fragged), pl = Median(plainAgain);
  printf("frag     deliver %lld packets, %.0f packets/s against the plain file's %.0f: ratio %.2f (target >= 0.9)\n",
         (long long)fragPackets, fr, pl, pl > 0 ? fr / pl : 0);
  printf("frag     MP4Read + description: %.3f ms (the plain file's %.3f ms)\n", Median(fragDesc) * 1e3, da * 1e3);

  if (!zrrecord.empty()) {
    std::vector<double> play, playFrag, cat, peerCopy, infoBig, infoSmall;
    const std::string q = "'" + big + "'";
    for (int r = 0; r < std::max(rounds, 5); ++r) {
      play.push_back(TimedCommand(zrrecord + " play " + q + " --quiet > /dev/null 2>&1"));
      playFrag.push_back(TimedCommand(zrrecord + " play '" + frag + "' --quiet > /dev/null 2>&1"));
      cat.push_back(TimedCommand("cat " + q + " > /dev/null"));
      if (ffmpeg) peerCopy.push_back(TimedCommand("ffmpeg -nostdin -v error -i " + q + " -c copy -f null - 2>/dev/null"));
      infoBig.push_back(TimedCommand(zrrecord + " info " + q + " > /dev/null 2>&1"));
      infoSmall.push_back(TimedCommand(zrrecord + " info '" + small + "' > /dev/null 2>&1"));
    }
    const double p = Median(play), pf = Median(playFrag), c = Median(cat);
    printf("process  zrrecord play --quiet %.3f s, cat %.3f s: %.2fx cat (goal <= 1.3)\n", p, c, c > 0 ? p / c : 0);
    printf("process  zrrecord play --quiet of the fragmented file %.3f s: %.2fx the plain file's\n", pf,
           p > 0 ? pf / p : 0);
    if (ffmpeg) {
      const double f = Median(peerCopy);
      printf("process  ffmpeg -c copy -f null %.3f s: zrrecord play %.2fx faster (goal >= 3)\n", f, p > 0 ? f / p : 0);
    }
    const double ib = Median(infoBig), is = Median(infoSmall);
    printf("process  zrrecord info 1.5 GB %.1f ms, 15 MB %.1f ms: ratio %.2f (target <= 1.5)\n", ib * 1e3, is * 1e3,
           is > 0 ? ib / is : 0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  bool ffmpeg = true, deliverOnly = false;
  std::string zrrecord;
  std::vector<std::string> sets;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::max(1, atoi(argv[++i]));
    } else if (!strcmp(argv[i], "--set") && i + 1 < argc) {
      sets.push_back(argv[++i]);
    } else if (!strcmp(argv[i], "--skip-ffmpeg")) {
      ffmpeg = false;
    } else if (!strcmp(argv[i], "--deliver-only")) {
      deliverOnly = true;
    } else if (!strcmp(argv[i], "--zrrecord") && i + 1 < argc) {
      zrrecord = argv[++i];
    } else {
      fprintf(stderr, "usage: mp4_playback_bench [--rounds N] [--set main|sub]... [--skip-ffmpeg] [--deliver-only] "
                      "[--zrrecord PATH]\n");
      return 2;
    }
  }
  if (sets.empty()) sets = {"main", "sub"};
  // The readers' account of each track is not part of what is measured.
  ZrSetPrintSink([](void*, const char*) {}, nullptr);
  std::string dir = CacheFolder();
  if (system(("mkdir -p '" + dir + "'").c_str()) != 0) return 2;
  int rc = 0;
  for (const std::string& s : sets) rc |= RunSet(dir, s, rounds, ffmpeg, deliverOnly, zrrecord);
  return rc;
}
