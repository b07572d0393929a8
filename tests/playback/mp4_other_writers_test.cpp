// MP4 and MOV files of other writers (ffmpeg, and GStreamer where it is
// installed) play through the MP4 reader: every video sample comes as one
// packet, the audio bytes come back as the writer stored them, and the video
// that `zrrecord play --dump-video` writes decodes in ffmpeg to the frame
// checksums of the file itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mp4_test_util.h"

using namespace zrtest;

namespace {

// The md5 column of ffmpeg's framemd5 output, one entry per frame.
std::vector<std::string> FrameHashes(const std::string& input) {
  std::string out = RunCommand("ffmpeg -nostdin -hide_banner -loglevel error " + input +
                        " -map 0:v:0 -vsync passthrough -f framemd5 - 2>/dev/null");
  return FrameMd5Sums(out);
}

int ProbeCount(const std::string& file, const char* stream) {
  std::string out = RunCommand(std::string("ffprobe -v error -select_streams ") + stream +
                        " -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + file);
  return out.empty() ? 0 : atoi(out.c_str());
}

Bytes AudioBytes(const std::string& file, const std::string& dir) {
  std::string out = dir + "/audio.bin";
  RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + file + " -map 0:a:0 -c copy -f data " + out);
  return ReadAll(out);
}

const char kVideo[] = "-f lavfi -i testsrc=size=160x120:rate=25 ";
const char kAudio[] = "-f lavfi -i sine=frequency=440:sample_rate=8000 ";
const char kX264[] = "-c:v libx264 -pix_fmt yuv420p -g 12 ";
const char kX265[] = "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=none:keyint=12 ";

struct Case {
  const char* name;
  std::string args;  // ffmpeg options between its inputs and the output
  int codec;         // video codec of the packets; 0 for none
  int audioCodec;    // 0 for none
  bool gstreamer = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Mp4OtherWritersTest : public ::testing::TestWithParam<Case> {
protected:
  void SetUp() override { UseUtc(); }
  TempDir dir;
};

TEST_P(Mp4OtherWritersTest, PlaysAndDecodesLikeTheFile) {
  const Case& c = GetParam();
  std::string file = dir.File("in.mp4");
  if (c.gstreamer) {
    for (const char* e : {"mp4mux", "matroskademux", "h264parse", "voaacenc", "audiotestsrc"}) {
      if (system((std::string("gst-inspect-1.0 ") + e + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "GStreamer's " << e << " is not installed";
    }
    // GStreamer muxes ffmpeg's coded pictures (with their times, from
    // Matroska) and its own AAC.
    std::string src = dir.File("src.mkv");
    ASSERT_EQ(system(("ffmpeg -nostdin -hide_banner -loglevel error -y " + std::string(kVideo) + kX264 +
                      "-bf 2 -t 2 " + src).c_str()),
              0);
    std::string gst = "gst-launch-1.0 -q mp4mux name=m ! filesink location=" + file + " filesrc location=" + src +
                      " ! matroskademux ! h264parse ! m. " + c.args + " ! m. >/dev/null 2>&1";
    ASSERT_EQ(system(gst.c_str()), 0);
  } else {
    ASSERT_EQ(system(("ffmpeg -nostdin -hide_banner -loglevel error -y " + c.args + " -t 2 " + file).c_str()), 0);
  }

  Mp4Reader r;
  ASSERT_EQ(r.OpenDirect(file), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  std::vector<Got> got = r.ReadAll();
  int video = 0;
  Bytes audio;
  for (const Got& g : got) {
    if (g.type == ZR_FRAME_AUDIO) {
      EXPECT_EQ(g.codec, c.audioCodec);
      audio.insert(audio.end(), g.payload.begin(), g.payload.end());
    } else {
      EXPECT_EQ(g.codec, c.codec);
      EXPECT_EQ(g.width, 160);
      EXPECT_EQ(g.height, 120);
      ++video;
    }
  }
  EXPECT_EQ(video, c.codec ? ProbeCount(file, "v:0") : 0);
  if (c.audioCodec) {
    EXPECT_EQ(audio, AudioBytes(file, dir.Path()));
  } else {
    EXPECT_TRUE(audio.empty());
  }
  if (!c.codec) return;

  std::string dump = dir.File("video.es");
  std::string cmd = "ZRRECORD_LIB=" ZR_BUILD_DIR "/lib/libZrRecord.so " ZR_BUILD_DIR
                    "/bin/zrrecord play " + file + " --quiet --dump-video " + dump + " >/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::vector<std::string> expect = FrameHashes("-i " + file);
  ASSERT_FALSE(expect.empty());
  EXPECT_EQ(FrameHashes(std::string("-f ") + (c.codec == ZR_CODEC_H265 ? "hevc" : "h264") + " -i " + dump),
            expect);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Mp4OtherWritersTest,
    ::testing::Values(
        Case{"avc1_bframes_mp4a", std::string(kVideo) + kAudio + kX264 + "-bf 2 -c:a aac", ZR_CODEC_H264,
             ZR_CODEC_AAC},
        Case{"hvc1", std::string(kVideo) + kX265 + "-tag:v hvc1", ZR_CODEC_H265, 0},
        Case{"hev1_mp4a", std::string(kVideo) + kAudio + kX265 + "-tag:v hev1 -c:a aac", ZR_CODEC_H265,
             ZR_CODEC_AAC},
        Case{"alaw_mov", std::string(kVideo) + kAudio + kX264 + "-c:a pcm_alaw -f mov", ZR_CODEC_H264,
             ZR_CODEC_G711A},
        Case{"ulaw_mov", std::string(kVideo) + kAudio + kX264 + "-c:a pcm_mulaw -f mov", ZR_CODEC_H264,
             ZR_CODEC_G711U},
        Case{"audio_only", std::string(kAudio) + "-c:a aac", 0, ZR_CODEC_AAC},
        Case{"video_only", std::string(kVideo) + kX264 + "-bf 0", ZR_CODEC_H264, 0},
        Case{"gstreamer_mp4mux",
             "audiotestsrc num-buffers=20 samplesperbuffer=1600 ! audio/x-raw,rate=16000,channels=1 ! voaacenc",
             ZR_CODEC_H264, ZR_CODEC_AAC, true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
