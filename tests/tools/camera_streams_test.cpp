// Streams as cameras send them (H.264 and H.265 in MPEG-TS with access-unit
// delimiters, B-frames, NTSC rates, AAC and G.711 audio), recorded by
// `zrrecord record` into segments of each format and judged by ffprobe and
// ffmpeg: every picture once, in its segment, at its time, and the sound of
// each segment beside its pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "zrrecord_test_util.h"

using namespace zrtest;

namespace {

const std::string kExe = ZRRECORD_EXE;
const std::vector<std::string> kEnv = {"TZ=UTC"};

RunResult Zr(std::vector<std::string> args) {
  args.insert(args.begin(), kExe);
  return Run(args, kEnv);
}

// The files a recording closed, in order ("closed NAME ..." lines).
std::vector<std::string> Closed(const RunResult& r) {
  std::vector<std::string> names;
  for (const std::string& line : Lines(r.out + r.err)) {
    std::vector<std::string> w = Words(line);
    if (w.size() >= 2 && w[0] == "closed") names.push_back(w[1]);
  }
  return names;
}

struct Probed {
  double time;  // presentation time (AVI: decoding time), seconds
  double duration;
  bool key;
};

// The packets of a file's first video ("v") or audio ("a") stream in the
// file's order, as ffprobe gives them.
std::vector<Probed> ProbePackets(const std::string& path, const char* stream) {
  RunResult r = Run({"ffprobe", "-v", "error", "-select_streams", std::string(stream) + ":0", "-show_entries",
                     "packet=pts_time,dts_time,duration_time,flags", "-of", "csv=p=0", path});
  std::vector<Probed> out;
  for (const std::string& line : Lines(r.out)) {
    const size_t c1 = line.find(','), c2 = line.find(',', c1 + 1), c3 = line.find(',', c2 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos || c3 == std::string::npos) continue;
    const std::string pts = line.substr(0, c1), dts = line.substr(c1 + 1, c2 - c1 - 1);
    Probed p;
    p.time = atof(pts != "N/A" ? pts.c_str() : dts.c_str());
    p.duration = atof(line.substr(c2 + 1, c3 - c2 - 1).c_str());
    p.key = line.find('K', c3) != std::string::npos;
    out.push_back(p);
  }
  return out;
}

double FirstTime(const std::vector<Probed>& packets) {
  double t = HUGE_VAL;
  for (const Probed& p : packets) t = std::min(t, p.time);
  return t;
}

// The sources, made once by ffmpeg: three seconds of a tiny picture.
class CameraSources : public ::testing::Test {
public:
  static void SetUpTestSuite() {
    s_dir = new TempDir;
    struct Make {
      const char* name;
      std::vector<std::string> args;
    } makes[] = {
        {"h264_25_aac.ts",
         {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-f", "lavfi", "-i", "sine=r=48000", "-c:v", "libx264",
          "-g", "12", "-x264-params", "aud=1", "-c:a", "aac", "-f", "mpegts"}},
        {"h264_2997_bf2_aac.ts",
         {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30000/1001", "-f", "lavfi", "-i", "sine=r=44100", "-c:v",
          "libx264", "-bf", "2", "-g", "15", "-bsf:v", "h264_metadata=aud=insert", "-c:a", "aac", "-f", "mpegts"}},
        {"h264_2997_alaw.mkv",
         {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30000/1001", "-f", "lavfi", "-i",
          "aevalsrc=sin(2*PI*(200+300*t)*t):s=8000", "-c:v", "libx264", "-bf", "2", "-g", "15", "-c:a", "pcm_alaw"}},
    };
    // A-law of a rising tone: its samples tell where in the sound a
    // recording is.
    for (const Make& m : makes) {
      std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
      argv.insert(argv.end(), m.args.begin(), m.args.end());
      argv.insert(argv.end(), {"-t", "3", "-preset", "ultrafast", *s_dir / m.name});
      RunResult r = zrtest::Run(argv);
      ASSERT_EQ(r.status, 0) << m.name << ": " << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  static std::string Source(const std::string& name) { return *s_dir / name; }

private:
  static TempDir* s_dir;
};

TempDir* CameraSources::s_dir = nullptr;

struct JoinCase {
  const char* source;
  const char* format;
  double slackMs;  // how far a segment's sound may begin from its first picture
};
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.source << " into " << c.format; }

class SegmentJoins : public CameraSources, public ::testing::WithParamInterface<JoinCase> {};

// Segments of one second: every picture of the source once (frame for
// frame what ffmpeg decodes from the source), each segment beginning with a
// key frame, and its sound beginning with its first picture: the audio of
// the time before a key frame, which MPEG-TS carries behind it, stays in the
// segment before. An AAC frame across the key frame's time goes to the side
// that holds the more of it (MP4 and DAV: the first audio packet lies within
// half a frame of the first picture; AVI, whose streams both begin at 0: the
// sound of a closed segment lasts as long as its pictures, within as much).
// G.711, which a container holds 128 ms in a packet, is cut at the key
// frame's time: its sound begins with the segment's first picture, to the
// millisecond.
TEST_P(SegmentJoins, EveryPictureOnceAndTheSoundBesideIt) {
  const JoinCase& c = GetParam();
  const std::string format = c.format;
  TempDir dir;
  const std::string src = Source(c.source);
  RunResult rec = Zr({"record", src, dir / ("r." + format), "--start", "2024-05-01T10:00:00", "--time-s", "1"});
  ASSERT_EQ(rec.status, 0) << Show(rec);
  const std::vector<std::string> segments = Closed(rec);
  ASSERT_GE(segments.size(), 2u) << Show(rec);

  std::string error;
  const std::vector<std::string> want = FrameMd5({"-i", src}, &error);
  ASSERT_FALSE(want.empty()) << error;
  std::vector<std::string> got;
  for (size_t k = 0; k < segments.size(); ++k) {
    SCOPED_TRACE(segments[k]);
    const bool last = k + 1 == segments.size();
    if (format == "dav") {
      const std::string es = dir / "v.h264";
      RunResult play = Zr({"play", segments[k], "--dump-video", es});
      ASSERT_EQ(play.status, 0) << Show(play);
      const std::vector<std::string> sums = FrameMd5({"-f", "h264", "-i", es}, &error);
      ASSERT_FALSE(sums.empty()) << error;
      got.insert(got.end(), sums.begin(), sums.end());
      std::vector<PlayedPacket> packets = PlayedPackets(play.out);
      ASSERT_FALSE(packets.empty());
      EXPECT_EQ("video-key", packets[0].type);
      unsigned long long firstPicture = ~0ull, firstAudio = ~0ull;
      for (const PlayedPacket& p : packets) {
        unsigned long long& first = p.type == "audio" ? firstAudio : firstPicture;
        first = std::min(first, p.timestamp);
      }
      if (k > 0) {
        EXPECT_NEAR((double)firstAudio, (double)firstPicture, c.slackMs);
      }
      continue;
    }
    const std::vector<std::string> sums = FrameMd5({"-i", segments[k]}, &error);
    ASSERT_FALSE(sums.empty()) << error;
    got.insert(got.end(), sums.begin(), sums.end());
    const std::vector<Probed> video = ProbePackets(segments[k], "v"), audio = ProbePackets(segments[k], "a");
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    EXPECT_TRUE(video[0].key);
    if (format == "mp4" && k > 0) {
      EXPECT_NEAR(FirstTime(audio), FirstTime(video), c.slackMs / 1000);
    }
    if (format == "avi" && !last) {
      double pictures = 0, sound = 0;
      for (const Probed& p : video) pictures += p.duration;
      for (const Probed& p : audio) sound += p.duration;
      EXPECT_NEAR(pictures, sound, c.slackMs / 1000 + 0.001);
    }
  }
  EXPECT_EQ(want, got);
}

INSTANTIATE_TEST_SUITE_P(Zrrecord, SegmentJoins,
                         ::testing::Values(JoinCase{"h264_25_aac.ts", "mp4", 11.2},
                                           JoinCase{"h264_2997_bf2_aac.ts", "mp4", 12.1},
                                           JoinCase{"h264_2997_bf2_aac.ts", "avi", 12.1},
                                           JoinCase{"h264_2997_bf2_aac.ts", "dav", 12.1},
                                           JoinCase{"h264_2997_alaw.mkv", "mp4", 1.0},
                                           JoinCase{"h264_2997_alaw.mkv", "avi", 1.0},
                                           JoinCase{"h264_2997_alaw.mkv", "dav", 1.0}),
                         [](const ::testing::TestParamInfo<JoinCase>& i) {
                           std::string n = std::string(i.param.source) + "_" + i.param.format;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

// Each packet is stamped with the recording's start plus its time in the
// source, from the source's start, rounded once to the nearest millisecond:
// the pictures of a 90 kHz MPEG-TS at 29.97 fps with B-frames (presentation
// times a few frames out of order) and its AAC, as a DAV file's records say.
TEST_F(CameraSources, PacketTimesAreTheSourcesToTheMillisecond) {
  TempDir dir;
  const std::string src = Source("h264_2997_bf2_aac.ts");
  RunResult rec = Zr({"record", src, dir / "r.dav", "--start", "2024-05-01T10:00:00"});
  ASSERT_EQ(rec.status, 0) << Show(rec);
  RunResult start = zrtest::Run({"ffprobe", "-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", src});
  const double origin = atof(start.out.c_str());
  ASSERT_GT(origin, 0.5);  // MPEG-TS begins at 1.4 s
  RunResult play = Zr({"play", dir / "r.dav"});
  ASSERT_EQ(play.status, 0) << Show(play);
  std::vector<double> video, audio;
  const double base = (double)DayMs("2024-05-01T10:00:00.000");
  for (const PlayedPacket& p : PlayedPackets(play.out))
    (p.type == "audio" ? audio : video).push_back((double)DayMs(p.time) - base);
  const std::vector<Probed> wantVideo = ProbePackets(src, "v"), wantAudio = ProbePackets(src, "a");
  ASSERT_EQ(wantVideo.size(), video.size());
  ASSERT_EQ(wantAudio.size(), audio.size());
  // Each stream in the source's order.
  for (size_t i = 0; i < video.size(); ++i)
    EXPECT_NEAR((wantVideo[i].time - origin) * 1000, video[i], 0.5001) << "picture " << i;
  for (size_t i = 0; i < audio.size(); ++i)
    EXPECT_NEAR((wantAudio[i].time - origin) * 1000, audio[i], 0.5001) << "audio packet " << i;
}

// 16-bit mono samples of a file's first audio stream, as ffmpeg decodes them.
std::vector<int16_t> Samples(const std::string& path) {
  RunResult r = zrtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-ac",
                             "1", "-"});
  std::vector<int16_t> v(r.out.size() / 2);
  memcpy(v.data(), r.out.data(), v.size() * 2);
  return v;
}

// Both streams of an AVI begin at its start, the time of its first picture:
// the sound of every segment lies where the source has it against the
// pictures (A-law is stored expanded, sample for sample): 200 ms into the
// segment's sound are the source's samples of 200 ms after the segment's
// first picture, to a millisecond (the packets' times).
TEST_F(CameraSources, AviSoundIsAtItsPicturesTime) {
  TempDir dir;
  const std::string src = Source("h264_2997_alaw.mkv");
  RunResult rec = Zr({"record", src, dir / "r.avi", "--start", "2024-05-01T10:00:00", "--time-s", "1"});
  ASSERT_EQ(rec.status, 0) << Show(rec);
  const std::vector<std::string> segments = Closed(rec);
  ASSERT_GE(segments.size(), 2u) << Show(rec);
  const std::vector<int16_t> source = Samples(src);
  ASSERT_GT(source.size(), 20000u);
  for (const std::string& seg : segments) {
    SCOPED_TRACE(seg);
    RunResult info = Zr({"info", "--json", "--clock", "recorded", seg});
    std::vector<JsonObject> rows;
    ASSERT_TRUE(ParseJsonArray(info.out, rows)) << info.out;
    ASSERT_EQ(1u, rows.size());
    // The first picture's time from the source's start (the MKV's sound
    // begins there too).
    const long long pictureMs = DayMs(rows[0]["start"]) - DayMs("2024-05-01T10:00:00.000");
    const std::vector<int16_t> got = Samples(seg);
    const size_t from = 1600, n = 400;
    ASSERT_GT(got.size(), from + n);
    int found = -1000;
    for (int lag = -8; lag <= 8 && found == -1000; ++lag) {
      const long long at = pictureMs * 8 + (long long)from + lag;
      if (at < 0 || at + (long long)n > (long long)source.size()) continue;
      if (std::equal(got.begin() + from, got.begin() + from + n, source.begin() + at)) found = lag;
    }
    EXPECT_NE(-1000, found) << "the sound is not within a millisecond of its place";
  }
}

}  // namespace
