// ffprobe and ffmpeg judge the AVI files the writer makes from real media:
// H.264 and H.265 with B-frames and Motion JPEG, with and without G.711
// audio, cut into segments by time. Every segment opens, its streams have
// the codec, frame count and audio duration recorded, it decodes without an
// error, and the decoded pictures of all segments, joined, are those of the
// source.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "avi_file_w.h"
#include "avi_test_util.h"
#include "media_input.h"

using namespace zrtest;

namespace {

// Standard output of a shell command.
std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The picture checksums of a file's video, in decoding output order.
std::vector<std::string> VideoHashes(const std::string& path, std::string* errors) {
  const std::string err = path + ".err";
  std::string out = Shell("ffmpeg -nostdin -v error -i " + Quote(path) +
                        " -map 0:v -vsync passthrough -f framemd5 - 2>" + Quote(err));
  if (errors) *errors = std::string(reinterpret_cast<const char*>(ReadAll(err).data()), ReadAll(err).size());
  std::vector<std::string> hashes;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t comma = line.rfind(',');
    if (comma != std::string::npos) hashes.push_back(line.substr(comma + 1));
  }
  return hashes;
}

// stream index -> key=value of ffprobe's description of each stream.
std::map<std::string, std::map<std::string, std::string>> Probe(const std::string& path) {
  std::string out = Shell("ffprobe -v error -count_packets -show_entries "
                        "stream=codec_type,codec_name,nb_read_packets,nb_frames,sample_rate,channels "
                        "-of flat=s=_ " + Quote(path) + " 2>&1");
  std::map<std::string, std::map<std::string, std::string>> streams;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // streams_stream_0_codec_name="h264"
    const std::string prefix = "streams_stream_";
    size_t eq = line.find('=');
    if (line.compare(0, prefix.size(), prefix) != 0 || eq == std::string::npos) continue;
    std::string rest = line.substr(prefix.size(), eq - prefix.size());
    size_t us = rest.find('_');
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    streams[rest.substr(0, us)][rest.substr(us + 1)] = value;
  }
  return streams;
}

struct JudgeCase {
  const char* name;
  const char* video;   // ffmpeg encoding options
  const char* codec;   // ffprobe's codec name
  bool audio;
};
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

class AviJudge : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(AviJudge, SegmentsReadAndDecodeAsTheSource) {
  const JudgeCase& c = GetParam();
  TempDir dir;
  // 3 s at 10 fps, a key frame every second; audio in 40 ms packets.
  const std::string src = dir / "src.mkv";
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=10 ";
  if (c.audio) cmd += "-f lavfi -i sine=frequency=440:sample_rate=8000 -frame_size 320 -c:a pcm_alaw ";
  cmd += "-t 3 " + std::string(c.video) + " " + Quote(src) + " 2>&1";
  int status = 0;
  std::string out = Shell(cmd, &status);
  ASSERT_EQ(0, status) << cmd << "\n" << out;

  zrtool::MediaInput in;
  std::string error;
  ASSERT_TRUE(in.Open(src, error)) << error;
  CZrTime start;
  ASSERT_TRUE(start.ParseISO8601("2024-05-01T10:00:00"));
  CZrAviFileW* w = new CZrAviFileW();
  ClosedLog log;
  w->Attach(&log, log.handler());
  const std::string path = dir / "rec.avi";
  ASSERT_EQ(0, w->Open(path.c_str(), 0, 1, 2));
  uint64_t audioPackets = 0;
  for (;;) {
    CPacket* p = nullptr;
    zrtool::MediaInput::Status st = in.Next(start, p, error);
    if (st == zrtool::MediaInput::END) break;
    ASSERT_EQ(zrtool::MediaInput::PACKET, st) << error;
    audioPackets += p->FrameIsAudio();
    int r = w->WriteFrame(p);
    p->Release();
    ASSERT_EQ(0, r);
  }
  ASSERT_EQ(0, w->Close());
  w->Detach(&log, log.handler());
  w->Release();
  ASSERT_GE(log.entries.size(), 2u) << "the recording is cut into segments";
  if (c.audio) {
    EXPECT_GT(audioPackets, 10u);
  }

  std::vector<std::string> joined;
  for (const ClosedLog::Entry& e : log.entries) {
    SCOPED_TRACE(e.name);
    AviScan scan = ScanAvi(e.name);
    uint32_t audioBytes = 0, largestAudio = 0;
    for (const AviChunk& ch : scan.chunks) {
      if (ch.tag != "01wb") continue;
      audioBytes += ch.length;
      largestAudio = std::max(largestAudio, ch.length);
    }
    auto streams = Probe(e.name);
    ASSERT_EQ(c.audio ? 2u : 1u, streams.size());
    EXPECT_EQ("video", streams["0"]["codec_type"]);
    EXPECT_EQ(c.codec, streams["0"]["codec_name"]);
    EXPECT_EQ(std::to_string(scan.videoChunks()), streams["0"]["nb_read_packets"]);
    if (c.audio) {
      std::map<std::string, std::string>& a = streams["1"];
      EXPECT_EQ("audio", a["codec_type"]);
      EXPECT_EQ("pcm_s16le", a["codec_name"]);
      EXPECT_EQ("8000", a["sample_rate"]);
      EXPECT_EQ("1", a["channels"]);
      EXPECT_GT(audioBytes, 0u);
      EXPECT_EQ(std::to_string(scan.chunks.size() - scan.videoChunks()), a["nb_read_packets"]);
      // The stream's length in samples, over its rate: the audio duration.
      const double recorded = audioBytes / 2 / 8000.0;
      const double told = atof(a["nb_frames"].c_str()) / atof(a["sample_rate"].c_str());
      EXPECT_NEAR(recorded, told, largestAudio / 2 / 8000.0 + 1e-6);
      // And every sample decodes.
      std::string pcm = Shell("ffmpeg -nostdin -v error -i " + Quote(e.name) + " -map 0:a -f s16le - 2>/dev/null");
      EXPECT_EQ(audioBytes, pcm.size());
    }
    std::string errors;
    std::vector<std::string> hashes = VideoHashes(e.name, &errors);
    EXPECT_EQ("", errors);
    EXPECT_EQ(scan.videoChunks(), hashes.size());
    joined.insert(joined.end(), hashes.begin(), hashes.end());
  }
  std::string srcErrors;
  std::vector<std::string> source = VideoHashes(src, &srcErrors);
  ASSERT_EQ(30u, source.size()) << srcErrors;
  EXPECT_EQ(source, joined);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, AviJudge,
    ::testing::Values(
        JudgeCase{"h264", "-c:v libx264 -preset veryfast -bf 2 -g 10 -keyint_min 10 -sc_threshold 0 -pix_fmt yuv420p",
                  "h264", false},
        JudgeCase{"h264_g711", "-c:v libx264 -preset veryfast -bf 2 -g 10 -keyint_min 10 -sc_threshold 0 "
                  "-pix_fmt yuv420p", "h264", true},
        JudgeCase{"h265", "-c:v libx265 -preset veryfast -pix_fmt yuv420p "
                  "-x265-params keyint=10:min-keyint=10:bframes=2:open-gop=0:scenecut=0:log-level=error",
                  "hevc", false},
        JudgeCase{"h265_g711", "-c:v libx265 -preset veryfast -pix_fmt yuv420p "
                  "-x265-params keyint=10:min-keyint=10:bframes=2:open-gop=0:scenecut=0:log-level=error",
                  "hevc", true},
        JudgeCase{"mjpeg", "-c:v mjpeg -q:v 5 -pix_fmt yuvj420p", "mjpeg", false},
        JudgeCase{"mjpeg_g711", "-c:v mjpeg -q:v 5 -pix_fmt yuvj420p", "mjpeg", true}),
    [](const ::testing::TestParamInfo<JudgeCase>& i) { return std::string(i.param.name); });

}  // namespace
