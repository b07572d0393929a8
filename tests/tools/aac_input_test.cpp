// AAC audio of an input reaches every writer: ADTS frames from MPEG-TS and
// raw access units from MP4, recorded into DAV, AVI and MP4. ffprobe and
// ffmpeg judge the audio of the files that come out (a DAV recording through
// its conversion to MP4), and the module's readers play it back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "zrrecord_test_util.h"

using namespace zrtest;

namespace {

const std::string kExe = ZRRECORD_EXE;
const std::vector<std::string> kEnv = {"TZ=UTC"};

RunResult Zr(std::vector<std::string> args) {
  args.insert(args.begin(), kExe);
  return Run(args, kEnv);
}

long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// The sources, made once by ffmpeg: one second of 25 fps video with AAC
// audio. "ts": ADTS at 44.1 kHz stereo; "mp4": raw units at 16 kHz mono;
// "main": raw units of the AAC Main profile, which no writer takes raw.
class AacSources : public ::testing::Test {
public:
  static void SetUpTestSuite() {
    s_dir = new TempDir;
    const std::string video[] = {"-f", "lavfi", "-i", "testsrc2=rate=25:size=128x96"};
    struct Make {
      const char* name;
      std::vector<std::string> audio;
    } makes[] = {
        {"src.ts", {"-f", "lavfi", "-i", "sine=r=44100", "-ac", "2", "-c:a", "aac"}},
        {"src.mp4", {"-f", "lavfi", "-i", "sine=r=16000", "-ac", "1", "-c:a", "aac"}},
        {"main.mp4", {"-f", "lavfi", "-i", "sine=r=16000", "-c:a", "aac", "-profile:a", "aac_main"}},
        {"mp3.mkv", {"-f", "lavfi", "-i", "sine=r=16000", "-c:a", "libmp3lame"}},
    };
    for (const Make& m : makes) {
      std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
      argv.insert(argv.end(), std::begin(video), std::end(video));
      argv.insert(argv.end(), m.audio.begin(), m.audio.end());
      for (const char* a : {"-t", "1", "-c:v", "libx264", "-g", "25"}) argv.push_back(a);
      if (std::string(m.name) == "src.ts") argv.insert(argv.end(), {"-x264-params", "aud=1"});
      argv.push_back(*s_dir / m.name);
      RunResult r = zrtest::Run(argv);
      ASSERT_EQ(r.status, 0) << m.name << ": " << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  static std::string Source(const char* name) { return *s_dir / name; }

private:
  static TempDir* s_dir;
};

TempDir* AacSources::s_dir = nullptr;

struct AacCase {
  const char* source;
  const char* format;
  int rate, channels;
  const char* stored;  // the codec ffprobe names in the file (DAV: in its MP4 conversion)
};

void PrintTo(const AacCase& c, std::ostream* os) { *os << c.source << " into " << c.format; }

class AacRecording : public AacSources, public ::testing::WithParamInterface<AacCase> {};

// Recorded audio: named by ffprobe with the source's rate and channels,
// decoded by ffmpeg without a complaint and to the source's length, and
// played back by the format's reader.
TEST_P(AacRecording, AudioIsStoredAndDecodes) {
  const AacCase& c = GetParam();
  TempDir dir;
  const std::string out = dir / (std::string("r.") + c.format);
  RunResult rec = Zr({"record", Source(c.source), out, "--start", "2024-05-01T10:00:00"});
  ASSERT_EQ(rec.status, 0) << Show(rec);
  EXPECT_EQ(rec.err.find("not recorded"), std::string::npos) << Show(rec);
  EXPECT_EQ(rec.out.find(" 0 audio packets"), std::string::npos) << Show(rec);

  // DAV is judged through the MP4 that its reader and the MP4 writer make.
  std::string judged = out;
  if (std::string(c.format) == "dav") {
    judged = dir / "c.mp4";
    RunResult conv = Zr({"convert", out, judged});
    ASSERT_EQ(conv.status, 0) << Show(conv);
  }
  RunResult probe = zrtest::Run({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                         "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", judged});
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, std::string(c.stored) + "," + std::to_string(c.rate) + "," +
                           std::to_string(c.channels) + "\n");

  const std::string pcm = dir / "a.raw";
  RunResult dec = zrtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", judged, "-map", "0:a", "-f", "s16le",
                       "-ac", std::to_string(c.channels), "-ar", std::to_string(c.rate), pcm});
  EXPECT_EQ(dec.status, 0);
  EXPECT_EQ(dec.err, "");
  // One second of sound, give or take the coder's delay and a frame.
  const double seconds = (double)FileSize(pcm) / (2.0 * c.channels * c.rate);
  EXPECT_GT(seconds, 0.9);
  EXPECT_LT(seconds, 1.2);

  RunResult play = Zr({"play", out});
  ASSERT_EQ(play.status, 0) << Show(play);
  unsigned audio = 0;
  const std::string extra = std::to_string(c.rate) + "Hz/" + std::to_string(c.channels) + "ch";
  for (const PlayedPacket& p : PlayedPackets(play.out)) {
    if (p.type != "audio") continue;
    ++audio;
    // AVI holds the audio decoded.
    EXPECT_EQ(p.codec, std::string(c.format) == "avi" ? "pcm16" : "aac");
    EXPECT_EQ(p.extra, extra);
  }
  // 1024 samples an AAC frame: 43 a second at 44.1 kHz, 15 at 16 kHz.
  const unsigned frames = (unsigned)(c.rate / 1024);
  EXPECT_GE(audio, frames - 1);
  EXPECT_LE(audio, frames + 3);
}

INSTANTIATE_TEST_SUITE_P(Zrrecord, AacRecording,
                         ::testing::Values(AacCase{"src.ts", "dav", 44100, 2, "aac"},
                                           AacCase{"src.ts", "avi", 44100, 2, "pcm_s16le"},
                                           AacCase{"src.ts", "mp4", 44100, 2, "aac"},
                                           AacCase{"src.mp4", "dav", 16000, 1, "aac"},
                                           AacCase{"src.mp4", "avi", 16000, 1, "pcm_s16le"},
                                           AacCase{"src.mp4", "mp4", 16000, 1, "aac"}),
                         [](const ::testing::TestParamInfo<AacCase>& i) {
                           std::string n = std::string(i.param.source) + "_" + i.param.format;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

// Audio that no writer takes is named once, and the video is still recorded.
TEST_F(AacSources, AudioThatIsNotStoredIsNamedOnce) {
  const std::map<std::string, std::string> named = {{"main.mp4", "the aac (Main) audio of "},
                                                    {"mp3.mkv", "the mp3 audio of "}};
  for (const auto& [source, words] : named) {
    TempDir dir;
    RunResult rec = Zr({"record", Source(source.c_str()), dir / "r.mp4"});
    ASSERT_EQ(rec.status, 0) << Show(rec);
    const size_t at = rec.err.find(words);
    ASSERT_NE(at, std::string::npos) << Show(rec);
    EXPECT_NE(rec.err.find("is not recorded", at), std::string::npos) << Show(rec);
    EXPECT_EQ(rec.err.find(words, at + 1), std::string::npos) << Show(rec);
    EXPECT_NE(rec.out.find("recorded 25 video and 0 audio packets"), std::string::npos) << Show(rec);
  }
}

}  // namespace
