// AVI files of other writers (ffmpeg, and GStreamer's avimux where it is
// installed) and our own recordings, judged by ffmpeg: they play through the
// reader, seek by their index, and the video that `zrrecord play
// --dump-video` writes decodes to the frame checksums of the source.
#include <cstdio>
#include <cstring>
#include <sstream>

#include "avi_test_util.h"
#include "formats.h"

using namespace zrtest;

namespace {

bool Sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The checksums of the decoded pictures, in order (the last field of each
// framemd5 line; times differ between containers).
[[maybe_unused]] std::vector<std::string> Hashes(const std::string& input) {
  return FrameMd5Sums(RunCommand("ffmpeg -v error " + input + " -map 0:v:0 -f framemd5 - 2>/dev/null"));
}

struct Writer {
  const char* name;
  const char* file;
  const char* dumpFormat;  // ffmpeg's name of the dumped stream
  std::string source;      // ffmpeg input of the source pictures
  uint8_t codec;
};

class AviOtherWritersTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    UseUtc();
    dir = new TempDir();
    const std::string d = dir->Path() + "/";
    const std::string src = "-f lavfi -i testsrc=size=64x48:rate=25 -t 2 -pix_fmt yuv420p";
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=2";
    ok = Sh("ffmpeg -y -v error " + src + " -c:v libx264 -g 25 -bf 0 " + d + "src.h264") &&
         Sh("ffmpeg -y -v error " + src + " -c:v libx265 -x265-params log-level=none:keyint=25:min-keyint=25:scenecut=0:open-gop=0:bframes=0 " + d +
            "src.h265") &&
         Sh("ffmpeg -y -v error -f h264 -r 25 -i " + d + "src.h264 " + tone + " -c:v copy -c:a pcm_s16le " + d +
            "ff264.avi") &&
         Sh("ffmpeg -y -v error -f hevc -r 25 -i " + d + "src.h265 " + tone + " -c:v copy -c:a pcm_s16le " + d +
            "ff265.avi") &&
         Sh("ffmpeg -y -v error " + src + " -c:v mjpeg -q:v 5 " + d + "ffmjpg.avi") &&
         // Copied out of MP4 into AVI, the frames keep their length-prefixed
         // units and the format holds the avcC or hvcC record.
         Sh("ffmpeg -y -v error -f h264 -r 25 -i " + d + "src.h264 " + tone + " -c:v copy -c:a aac -video_track_timescale 25 " + d + "src264.mp4") &&
         Sh("ffmpeg -y -v error -i " + d + "src264.mp4 -c:v copy -c:a pcm_s16le " + d + "ffcopy264.avi") &&
         Sh("ffmpeg -y -v error -f hevc -r 25 -i " + d + "src.h265 -c:v copy -tag:v hvc1 -video_track_timescale 25 " + d + "src265.mp4") &&
         Sh("ffmpeg -y -v error -i " + d + "src265.mp4 " + tone + " -c:v copy -c:a pcm_s16le " + d + "ffcopy265.avi");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    UseUtc();
    ASSERT_TRUE(ok) << "ffmpeg could not make the inputs";
  }
  static std::string F(const std::string& name) { return dir->File(name); }

  // Plays the file through the reader: every video payload, in order, and
  // the index checked against the key frames that were delivered.
  static void PlayThroughReader(const std::string& path, uint8_t codec, int frames, int keys) {
    AviReader r;
    ASSERT_EQ(r.OpenDirect(path), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    std::vector<ZrIndexRecord> idx = r.Index();
    EXPECT_EQ((int)idx.size(), keys);
    std::vector<CPacket*> got = r.ReadAll();
    std::vector<Bytes> video;
    int audio = 0, delivered = 0;
    for (CPacket* p : got) {
      if (p->FrameIsAudio()) {
        ++audio;
        EXPECT_EQ(p->FrameGetFreq(), 8000);
        continue;
      }
      EXPECT_EQ(p->FrameGetCodec(), codec);
      EXPECT_EQ(p->FrameGetWidth(), 64);
      EXPECT_EQ(p->FrameGetHeight(), 48);
      if (p->FrameIsKey()) ++delivered;
      video.push_back(Payload(p));
    }
    EXPECT_EQ((int)video.size(), frames);
    EXPECT_EQ(delivered, codec == ZR_CODEC_JPEG ? frames : keys);
    if (codec != ZR_CODEC_JPEG) {
      EXPECT_GT(audio, 0);
    }
    ReleaseAll(got);
    // One second in is the second key frame (the second second of MJPEG).
    CZrTime target(AviT(0, 0, 1), 0);
    EXPECT_EQ(r.Seek(&target), 1u);
    CPacket* p = nullptr;
    ASSERT_EQ(r.ReadNextFrame(&p), 0);
    EXPECT_TRUE(p->FrameIsKey());
    EXPECT_EQ(Payload(p), video[25]);
    EXPECT_EQ(MsOnLine(p), 1000);
    p->Release();
    r.Close();

    CZrFileDescList list;
    CZrFileDesc* d = list.AddTail(new CZrFileDesc(AviUrl(path).c_str()));
    ZrDescribeFiles(&list);
    EXPECT_EQ(d->GetTimeS().GetTime(), kAviOrigin);
    EXPECT_EQ(d->GetTimeE().GetTime(), AviT(0, 0, frames / 25));
    EXPECT_EQ(d->videoCodec, codec);
    EXPECT_EQ(d->frameRate, 25u);
  }

  static TempDir* dir;
  static bool ok;
};
TempDir* AviOtherWritersTest::dir = nullptr;
bool AviOtherWritersTest::ok = false;

TEST_F(AviOtherWritersTest, FfmpegFilesPlayThroughTheReader) {
  const Writer cases[] = {
      {"H.264 copied, PCM audio", "ff264.avi", "h264", "", ZR_CODEC_H264},
      {"H.265 copied, PCM audio", "ff265.avi", "hevc", "", ZR_CODEC_H265},
      {"Motion JPEG", "ffmjpg.avi", "mjpeg", "", ZR_CODEC_JPEG},
      {"H.264 copied from MP4, length-prefixed", "ffcopy264.avi", "h264", "", ZR_CODEC_H264},
      {"H.265 copied from MP4, length-prefixed", "ffcopy265.avi", "hevc", "", ZR_CODEC_H265},
  };
  for (const Writer& w : cases) {
    SCOPED_TRACE(w.name);
    PlayThroughReader(F(w.file), w.codec, 50, w.codec == ZR_CODEC_JPEG ? 50 : 2);
  }
}

TEST_F(AviOtherWritersTest, GStreamerFilePlaysThroughTheReader) {
  if (!Sh("gst-inspect-1.0 avimux") || !Sh("gst-inspect-1.0 x264enc"))
    GTEST_SKIP() << "GStreamer's avimux and x264enc are not installed";
  const std::string out = F("gst264.avi");
  ASSERT_TRUE(Sh("gst-launch-1.0 -q videotestsrc num-buffers=50 ! video/x-raw,width=64,height=48,framerate=25/1 ! "
                 "x264enc key-int-max=25 bframes=0 ! avimux name=m ! filesink location=" + out +
                 " audiotestsrc num-buffers=16 samplesperbuffer=1000 ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! m."));
  PlayThroughReader(out, ZR_CODEC_H264, 50, 2);
#if defined(ZRRECORD_EXE)
  const std::string dump = F("gst264.avi.dump");
  ASSERT_TRUE(Sh(std::string(ZRRECORD_EXE) + " play " + out + " --quiet --dump-video " + dump));
  std::vector<std::string> want = Hashes("-i " + out);
  ASSERT_EQ(want.size(), 50u);
  EXPECT_EQ(Hashes("-f h264 -i " + dump), want);
#endif
}

// Audio as the packet codec carries it: 8-bit PCM (unsigned) comes as the
// 16-bit samples that ffmpeg decodes it to; 16-bit PCM and G.711 come as
// stored.
TEST_F(AviOtherWritersTest, PcmAudioComesAsFfmpegDecodesIt) {
  struct Case {
    const char* name;
    const char* codec;  // ffmpeg's encoder
    const char* raw;    // ffmpeg's output format of what the packets carry
    uint8_t packetCodec;
  } cases[] = {
      {"8-bit PCM", "pcm_u8", "s16le", ZR_CODEC_PCM16},
      {"16-bit PCM", "pcm_s16le", "s16le", ZR_CODEC_PCM16},
      {"A-law", "pcm_alaw", "alaw", ZR_CODEC_G711A},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string in = F(std::string(k.codec) + ".avi"), raw = F(std::string(k.codec) + ".raw");
    ASSERT_TRUE(Sh("ffmpeg -y -v error -f lavfi -i testsrc=size=64x48:rate=25:duration=1 -f lavfi -i "
                   "sine=sample_rate=8000:duration=1 -c:v libx264 -c:a " + std::string(k.codec) + " " + in));
    ASSERT_TRUE(Sh("ffmpeg -y -v error -i " + in + " -map 0:a -c:a " +
                   (std::string(k.raw) == "alaw" ? "copy" : "pcm_s16le") + " -f " + k.raw + " " + raw));
    AviReader r;
    ASSERT_EQ(r.OpenDirect(in), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    Bytes sound;
    for (CPacket* p : r.ReadAll()) {
      if (p->FrameIsAudio()) {
        EXPECT_EQ(p->FrameGetCodec(), k.packetCodec);
        if (k.packetCodec == ZR_CODEC_PCM16) {
          EXPECT_EQ(p->FrameGetBits(), 16);
        }
        Bytes b = Payload(p);
        sound.insert(sound.end(), b.begin(), b.end());
      }
      p->Release();
    }
    r.Close();
    EXPECT_EQ(sound, ReadAll(raw));
  }
}

// ffmpeg copying H.264 out of an MP4 of 12800 ticks a second writes an AVI
// of a 1/50 s time base with an empty chunk between pictures: the pictures
// lie 40 ms apart, and the description and the packets say 25 per second.
TEST_F(AviOtherWritersTest, FinerTimeBaseThanThePicturesGivesTheirRate) {
  const std::string mp4 = F("tb12800.mp4"), out = F("tb50.avi");
  ASSERT_TRUE(Sh("ffmpeg -y -v error -f h264 -r 25 -i " + F("src.h264") + " -c:v copy " + mp4));
  ASSERT_TRUE(Sh("ffmpeg -y -v error -i " + mp4 + " -c:v copy " + out));
  ASSERT_EQ(RunCommand("ffprobe -v error -show_entries stream=time_base -of csv=p=0 " + out).substr(0, 4), "1/50");
  AviReader r;
  ASSERT_EQ(r.OpenDirect(out), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  int n = 0;
  for (CPacket* p : r.ReadAll()) {
    if (p->FrameIsVideo()) {
      EXPECT_EQ(MsOnLine(p), n * 40);
      EXPECT_FLOAT_EQ(p->FrameGetFPS(), 25.0f);
      ++n;
    }
    p->Release();
  }
  EXPECT_EQ(n, 50);
  r.Close();
  CZrFileDescList list;
  CZrFileDesc* d = list.AddTail(new CZrFileDesc(AviUrl(out).c_str()));
  ZrDescribeFiles(&list);
  EXPECT_EQ(d->frameRate, 25u);
  EXPECT_EQ(CZrTime::GetTimeSpan(d->GetTimeE(), d->GetTimeS()), 2000);
}

// Every picture of a Motion JPEG file is a key frame: a seek to a time
// between two of them begins at the later one, also in the file's last
// second (the end, in whole seconds, once moved such targets back to the
// second's start).
TEST_F(AviOtherWritersTest, MotionJpegSeeksLandOnTheNextPictureToTheEnd) {
  AviReader r;
  ASSERT_EQ(r.OpenDirect(F("ffmjpg.avi")), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  for (int i = 0; i + 1 < 50; ++i) {
    const int64_t target = i * 40 + 10;
    SCOPED_TRACE(target);
    CZrTime t(AviT(0, 0, (unsigned)(target / 1000)), (uint16_t)(target % 1000));
    r.Seek(&t);
    CPacket* p = nullptr;
    ASSERT_EQ(r.ReadNextFrame(&p), 0);
    while (p && p->FrameIsAudio()) {
      p->Release();
      p = nullptr;
      ASSERT_EQ(r.ReadNextFrame(&p), 0);
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(MsOnLine(p), (i + 1) * 40);
    p->Release();
  }
  r.Close();
}

// Packets per stream (0 video, 1 audio) as ffprobe counts them.
std::vector<int> ProbeCounts(const std::string& path) {
  std::vector<int> out(2, 0);
  std::istringstream in(RunCommand("ffprobe -v error -show_entries packet=stream_index -of csv=p=0 " + path));
  std::string line;
  while (std::getline(in, line)) {
    int stream = atoi(line.c_str());
    if (stream >= 0 && stream < 2) ++out[stream];
  }
  return out;
}

// Video of a codec that no packet codec carries (MPEG-4 Part 2, ffmpeg's
// default for AVI, and raw pictures) is delivered frame by frame with no
// codec and described without one, never as H.264; the audio plays.
TEST_F(AviOtherWritersTest, VideoOfAnotherCodecIsNotTakenForH264) {
  const std::string src = "-f lavfi -i testsrc=size=64x48:rate=25:duration=2 -f lavfi -i sine=sample_rate=8000:duration=2";
  struct Case {
    const char* name;
    const char* file;
    const char* codec;  // ffmpeg's encoder
  } cases[] = {
      {"MPEG-4 Part 2", "mpeg4.avi", "mpeg4"},
      {"raw I420 pictures", "raw.avi", "rawvideo -pix_fmt yuv420p"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string out = F(k.file);
    ASSERT_TRUE(Sh("ffmpeg -y -v error " + src + " -c:v " + k.codec + " -c:a pcm_s16le " + out));
    const std::vector<int> want = ProbeCounts(out);
    ASSERT_EQ(want[0], 50);
    AviReader r;
    ASSERT_EQ(r.OpenDirect(out), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    int video = 0, audio = 0;
    for (CPacket* p : r.ReadAll()) {
      if (p->FrameIsAudio()) {
        EXPECT_EQ(p->FrameGetCodec(), ZR_CODEC_PCM16);
        ++audio;
      } else {
        EXPECT_EQ(p->FrameGetCodec(), 0) << "video " << video;
        ++video;
      }
      p->Release();
    }
    EXPECT_EQ(video, want[0]);
    EXPECT_EQ(audio, want[1]);
    r.Close();
    CZrFileDescList list;
    CZrFileDesc* d = list.AddTail(new CZrFileDesc(AviUrl(out).c_str()));
    ZrDescribeFiles(&list);
    EXPECT_EQ(d->videoCodec, 0);
    EXPECT_EQ(d->audioCodec, ZR_CODEC_PCM16);
    EXPECT_EQ(CZrTime::GetTimeSpan(d->GetTimeE(), d->GetTimeS()), 2000);
#if defined(ZRRECORD_EXE)
    // A conversion does not write those frames as pictures of another codec.
    std::string said = RunCommand(std::string(ZRRECORD_EXE) + " convert " + out + " " + F(std::string(k.file) + ".mp4") + " 2>&1");
    EXPECT_NE(said.find("not H.264, H.265 or Motion JPEG"), std::string::npos) << said;
#endif
  }
}

// A file with bytes cut out of its movi data: the movi list's size now
// runs into idx1, whose entries are no chunks. What plays is what ffmpeg
// reads of the file.
TEST_F(AviOtherWritersTest, MoviRunningIntoTheIndexPlaysOnlyChunks) {
  // Pictures whose bytes hold letters that look like chunk tags: looking
  // for the next chunk behind the cut must not take them for one.
  ASSERT_TRUE(Sh("ffmpeg -y -v error -f lavfi -i testsrc=size=160x120:rate=25:duration=4 -f lavfi -i "
                 "sine=sample_rate=8000:duration=4 -c:v mjpeg -c:a pcm_s16le " + F("mjpga.avi")));
  for (const char* file : {"ff264.avi", "ffmjpg.avi", "mjpga.avi"}) {
    SCOPED_TRACE(file);
    Bytes b = ReadAll(F(file));
    ASSERT_GT(b.size(), 10000u);
    const size_t at = b.size() * 3 / 10;
    b.erase(b.begin() + (long)at, b.begin() + (long)at + 1000);
    const std::string out = F(std::string("cut_") + file);
    WriteFile(out, b);
    const std::vector<int> want = ProbeCounts(out);
    AviReader r;
    ASSERT_EQ(r.OpenDirect(out), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    int video = 0, audio = 0;
    for (CPacket* p : r.ReadAll()) {
      if (p->FrameIsAudio())
        ++audio;
      else
        ++video;
      p->Release();
    }
    EXPECT_EQ(video, want[0]);
    EXPECT_EQ(audio, want[1]);
    r.Close();
  }
}

// Milliseconds of each packet as ffprobe reads the file, per stream (0
// video, 1 audio), in file order.
std::vector<std::vector<double>> ProbeTimes(const std::string& path) {
  std::vector<std::vector<double>> out(2);
  std::istringstream in(
      RunCommand("ffprobe -v error -show_entries packet=stream_index,dts_time -of csv=p=0 " + path));
  std::string line;
  while (std::getline(in, line)) {
    int stream = -1;
    double t = 0;
    if (sscanf(line.c_str(), "%d,%lf", &stream, &t) == 2 && stream >= 0 && stream < 2) out[stream].push_back(t * 1000);
  }
  return out;
}

double ProbeVideoDuration(const std::string& path) {
  return atof(RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 " + path).c_str()) *
         1000;
}

// Files of other writers at rates whose frames fall between milliseconds:
// every packet carries ffprobe's time to the millisecond, video and audio
// end within one frame of each other, and the description ends where the
// video does.
TEST_F(AviOtherWritersTest, PacketTimesMatchFfprobe) {
  struct Case {
    const char* name;
    const char* rate;  // frames per second as a fraction
    bool gstreamer;
  } cases[] = {
      {"ffmpeg 29.97", "30000/1001", false}, {"ffmpeg 30", "30", false}, {"ffmpeg 15", "15", false},
      {"ffmpeg 25", "25", false},            {"GStreamer 29.97", "30000/1001", true}, {"GStreamer 25", "25", true},
  };
  const bool haveGst = Sh("gst-inspect-1.0 avimux") && Sh("gst-inspect-1.0 x264enc");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.gstreamer && !haveGst) continue;
    const std::string out = F(std::string("clock_") + (k.gstreamer ? "gst_" : "ff_") + k.rate[0] + k.rate[1] + ".avi");
    if (k.gstreamer) {
      const std::string rate = strchr(k.rate, '/') ? k.rate : std::string(k.rate) + "/1";
      // Four seconds of each.
      const int frames = strcmp(k.rate, "25") == 0 ? 100 : 120;
      ASSERT_TRUE(Sh("gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(frames) + " ! video/x-raw,width=64,height=48,framerate=" +
                     rate + " ! x264enc key-int-max=30 bframes=0 ! avimux name=m ! filesink location=" +
                     out + " audiotestsrc num-buffers=40 samplesperbuffer=800 ! "
                     "audio/x-raw,format=S16LE,rate=8000,channels=1 ! m."));
    } else {
      ASSERT_TRUE(Sh("ffmpeg -y -v error -f lavfi -i testsrc=size=64x48:rate=" + std::string(k.rate) +
                     " -f lavfi -i sine=frequency=440:sample_rate=8000 -t 4 -c:v libx264 -g 30 -bf 0 "
                     "-pix_fmt yuv420p -c:a pcm_s16le " + out));
    }
    std::vector<std::vector<double>> want = ProbeTimes(out);
    ASSERT_GT(want[0].size(), 50u);
    ASSERT_GT(want[1].size(), 5u);

    AviReader r;
    ASSERT_EQ(r.OpenDirect(out), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    std::vector<CPacket*> got = r.ReadAll();
    std::vector<int64_t> video, audio;
    int64_t audioEnd = 0;
    for (CPacket* p : got) {
      if (p->FrameIsAudio()) {
        audio.push_back(MsOnLine(p));
        audioEnd = MsOnLine(p) + (int64_t)p->FrameGetLength() * 1000 / 16000;
      } else {
        video.push_back(MsOnLine(p));
      }
    }
    ReleaseAll(got);
    r.Close();
    ASSERT_EQ(video.size(), want[0].size());
    ASSERT_EQ(audio.size(), want[1].size());
    for (size_t i = 0; i < video.size(); ++i) ASSERT_NEAR((double)video[i], want[0][i], 0.501) << "video " << i;
    for (size_t i = 0; i < audio.size(); ++i) ASSERT_NEAR((double)audio[i], want[1][i], 0.501) << "audio " << i;
    const double frame = (want[0].back() - want[0].front()) / (double)(want[0].size() - 1);
    const double videoEnd = want[0].back() + frame;
    EXPECT_NEAR((double)audioEnd, videoEnd, frame);

    CZrFileDescList list;
    CZrFileDesc* d = list.AddTail(new CZrFileDesc(AviUrl(out).c_str()));
    ZrDescribeFiles(&list);
    EXPECT_EQ(d->GetTimeS().GetTime(), kAviOrigin);
    EXPECT_NEAR((double)CZrTime::GetTimeSpan(d->GetTimeE(), d->GetTimeS()), videoEnd, 1.0);
    const double probed = ProbeVideoDuration(out);
    if (probed > 0) {
      EXPECT_NEAR((double)CZrTime::GetTimeSpan(d->GetTimeE(), d->GetTimeS()), probed, 1.0);
    }
  }
}

// MP3 audio (format 0x55) has no packet codec: its chunks are skipped, not
// passed on as 16-bit PCM with a clock that counts their bytes as PCM; the
// video plays on, and the description names no audio.
TEST_F(AviOtherWritersTest, AudioOfAFormatWithoutCodecIsSkipped) {
  const std::string out = F("mp3.avi");
  ASSERT_TRUE(Sh("ffmpeg -y -v error -f h264 -r 25 -i " + F("src.h264") +
                 " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -c:v copy -c:a libmp3lame -b:a 64k " +
                 out));
  std::vector<std::vector<double>> want = ProbeTimes(out);
  ASSERT_GT(want[1].size(), 10u);
  AviReader r;
  ASSERT_EQ(r.OpenDirect(out), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  std::vector<CPacket*> got = r.ReadAll();
  ASSERT_EQ(got.size(), want[0].size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i]->FrameIsVideo()) << i;
    EXPECT_NEAR((double)MsOnLine(got[i]), want[0][i], 0.501) << i;
  }
  ReleaseAll(got);
  r.Close();
  CZrFileDescList list;
  CZrFileDesc* d = list.AddTail(new CZrFileDesc(AviUrl(out).c_str()));
  ZrDescribeFiles(&list);
  EXPECT_EQ(d->audioCodec, 0);
  EXPECT_NEAR((double)CZrTime::GetTimeSpan(d->GetTimeE(), d->GetTimeS()), want[0].back() + 40, 0.501);
}

// An OpenDML file of ffmpeg beyond the first gigabyte (raw 4K pictures, so
// that a few frames make it): the frames of its "AVIX" part play and are
// indexed, the description counts them, and a seek lands inside that part.
TEST_F(AviOtherWritersTest, OpenDmlFilePlaysToItsLastFrame) {
  const std::string out = F("odml.avi");
  ASSERT_TRUE(Sh("ffmpeg -y -v error -f lavfi -i color=c=blue:size=3840x2160:rate=25 -f lavfi -i "
                 "sine=frequency=440:sample_rate=8000 -t 3.6 -c:v rawvideo -pix_fmt yuv420p -c:a pcm_s16le " + out));
  struct Remove {
    std::string path;
    ~Remove() { unlink(path.c_str()); }
  } remove{out};
  std::vector<std::vector<double>> want = ProbeTimes(out);
  ASSERT_EQ(want[0].size(), 90u);
  const uint32_t frameBytes = 3840 * 2160 * 3 / 2;
  {
    FILE* f = fopen(out.c_str(), "rb");
    ASSERT_TRUE(f);
    fseeko(f, 0, SEEK_END);
    EXPECT_GT((int64_t)ftello(f), (int64_t)1 << 30);
    fclose(f);
  }

  AviReader r;
  ASSERT_EQ(r.OpenDirect(out), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  int64_t count = 0;
  r.GetFrameCount(&count);
  EXPECT_EQ(count, 90);
  std::vector<ZrIndexRecord> idx = r.Index();
  ASSERT_EQ(idx.size(), 90u);  // every raw picture is a key frame
  EXPECT_GT(idx.back().offset, (int64_t)1 << 30);
  size_t video = 0, audio = 0;
  int64_t lastVideo = -1;
  for (CPacket* p = nullptr; r.ReadNextFrame(&p) == 0; p->Release()) {
    if (p->FrameIsAudio()) {
      ASSERT_LT(audio, want[1].size());
      EXPECT_NEAR((double)MsOnLine(p), want[1][audio], 0.501) << "audio " << audio;
      ++audio;
      continue;
    }
    EXPECT_EQ(p->FrameGetLength(), frameBytes);
    lastVideo = MsOnLine(p);
    ++video;
  }
  EXPECT_EQ(video, 90u);
  EXPECT_EQ(audio, want[1].size());
  EXPECT_EQ(lastVideo, 89 * 40);

  // Frame 88 lies in the second part.
  ASSERT_EQ(r.SeekFrame(88), 0);
  CPacket* p = nullptr;
  ASSERT_EQ(r.ReadNextFrame(&p), 0);
  EXPECT_TRUE(p->FrameIsVideo());
  EXPECT_EQ(MsOnLine(p), 88 * 40);
  p->Release();
  r.Close();

  CZrFileDescList list;
  CZrFileDesc* d = list.AddTail(new CZrFileDesc(AviUrl(out).c_str()));
  ZrDescribeFiles(&list);
  EXPECT_EQ(CZrTime::GetTimeSpan(d->GetTimeE(), d->GetTimeS()), 3600);
}

#if defined(ZRRECORD_EXE)
// `zrrecord play --dump-video` of each file decodes to the pictures of its
// source: the elementary stream it was copied from, or the file itself.
TEST_F(AviOtherWritersTest, DumpedVideoDecodesToTheSource) {
  // Our own recording of the H.264 stream.
  ASSERT_TRUE(Sh(std::string(ZRRECORD_EXE) + " record " + F("src.h264") + " " + F("ours.avi")));
  // The same recording as a killed host leaves it: the header never written.
  {
    FILE* in = fopen(F("ours.avi").c_str(), "rb");
    ASSERT_TRUE(in);
    Bytes b;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(in);
    ASSERT_GT(b.size(), 2048u);
    std::fill(b.begin(), b.begin() + 2048, 0);
    WriteFile(F("ours_unfinished.avi"), b);
  }
  const Writer cases[] = {
      {"ffmpeg H.264", "ff264.avi", "h264", "-i " + F("src.h264"), ZR_CODEC_H264},
      {"ffmpeg H.265", "ff265.avi", "hevc", "-i " + F("src.h265"), ZR_CODEC_H265},
      {"ffmpeg Motion JPEG", "ffmjpg.avi", "mjpeg", "-i " + F("ffmjpg.avi"), ZR_CODEC_JPEG},
      {"ffmpeg H.264 copied from MP4", "ffcopy264.avi", "h264", "-i " + F("src.h264"), ZR_CODEC_H264},
      {"ffmpeg H.265 copied from MP4", "ffcopy265.avi", "hevc", "-i " + F("src.h265"), ZR_CODEC_H265},
      {"our recording", "ours.avi", "h264", "-i " + F("src.h264"), ZR_CODEC_H264},
      {"our recording, header never written", "ours_unfinished.avi", "h264", "-i " + F("src.h264"),
       ZR_CODEC_H264},
  };
  for (const Writer& w : cases) {
    SCOPED_TRACE(w.name);
    const std::string dump = F(std::string(w.file) + ".dump");
    ASSERT_TRUE(Sh(std::string(ZRRECORD_EXE) + " play " + F(w.file) + " --quiet --dump-video " + dump));
    std::vector<std::string> want = Hashes(w.source);
    ASSERT_EQ(want.size(), 50u);
    EXPECT_EQ(Hashes(std::string("-f ") + w.dumpFormat + " -i " + dump), want);
    // The description and the player agree on the whole file.
    std::string info = RunCommand(std::string(ZRRECORD_EXE) + " info --json " + F(w.file));
    EXPECT_NE(info.find("\"start\": \"2000-01-01T00:00:00"), std::string::npos) << info;
    EXPECT_NE(info.find("\"end\": \"2000-01-01T00:00:02"), std::string::npos) << info;
    EXPECT_NE(info.find("\"width\": 64, \"height\": 48"), std::string::npos) << info;
  }
}

// GStreamer's avimux stores half a second of sound ahead of the first
// picture: a conversion keeps that sound (it used to reach the writer
// before its first key frame and be dropped), in every format.
TEST_F(AviOtherWritersTest, ConversionKeepsSoundStoredAheadOfTheFirstPicture) {
  if (!Sh("gst-inspect-1.0 avimux") || !Sh("gst-inspect-1.0 x264enc") || !Sh("gst-inspect-1.0 alawenc"))
    GTEST_SKIP() << "GStreamer's avimux, x264enc and alawenc are not installed";
  const std::string in = F("gst_alaw.avi");
  ASSERT_TRUE(Sh("gst-launch-1.0 -q videotestsrc num-buffers=50 ! video/x-raw,width=64,height=48,framerate=25/1 ! "
                 "x264enc key-int-max=25 bframes=0 ! avimux name=m ! filesink location=" + in +
                 " audiotestsrc num-buffers=25 samplesperbuffer=640 ! audio/x-raw,rate=8000,channels=1 ! alawenc ! m."));
  std::string played = RunCommand(std::string(ZRRECORD_EXE) + " play " + in + " --quiet 2>&1");
  ASSERT_NE(played.find("played 50 video and 25 audio"), std::string::npos) << played;
  // The file holds sound before its first picture.
  std::string first = RunCommand(std::string(ZRRECORD_EXE) + " play " + in + " 2>&1 | head -1");
  ASSERT_EQ(first.rfind("audio", 0), 0u) << first;
  for (const char* ext : {"dav", "avi"}) {
    SCOPED_TRACE(ext);
    const std::string out = F(std::string("gst_alaw_converted.") + ext);
    std::string said = RunCommand(std::string(ZRRECORD_EXE) + " convert " + in + " " + out + " 2>&1");
    EXPECT_NE(said.find("(50 video frames, 25 audio packets"), std::string::npos) << said;
    std::string back = RunCommand(std::string(ZRRECORD_EXE) + " play " + out + " --quiet 2>&1");
    EXPECT_NE(back.find("played 50 video and 25 audio"), std::string::npos) << back;
  }
}

// Backward play without a target begins at the file's last key frame:
// with every picture a key frame (Motion JPEG) that is the last picture,
// not the first picture of the last second.
TEST_F(AviOtherWritersTest, BackwardPlayBeginsAtTheLastKeyFrame) {
  struct Case {
    const char* file;
    const char* summary;
  } cases[] = {
      {"ffmjpg.avi", "played 50 video and 0 audio packets"},
      {"ff264.avi", "played 2 video and 0 audio packets"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    std::string out = RunCommand(std::string(ZRRECORD_EXE) + " play " + F(k.file) + " --backward 2>&1");
    EXPECT_NE(out.find(k.summary), std::string::npos) << out;
    const std::string first = out.substr(0, out.find('\n'));
    EXPECT_NE(first.find(std::string(k.file) == "ffmjpg.avi" ? "00:00:01.960" : "00:00:01.000"), std::string::npos)
        << first;
  }
}

// Positioning options on an AVI file: each begins at a key frame and plays
// to the end.
TEST_F(AviOtherWritersTest, PlayOptionsOnAnAviFile) {
  const std::string file = F("ff264.avi");
  struct Case {
    const char* args;
    const char* summary;  // part of the last line
  } cases[] = {
      {"--seek 2000-01-01T00:00:01", "played 25 video"},
      {"--seek-frame 30", "played 25 video"},
      {"--seek-ratio 0.6", "played 25 video"},
      {"--backward", "played 2 video"},
      {"--from 2000-01-01T00:00:00 --len 0", "from 2000-01-01T00:00:00"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args);
    std::string out = RunCommand(std::string(ZRRECORD_EXE) + " play " + file + " --quiet " + k.args + " 2>&1");
    EXPECT_NE(out.find(k.summary), std::string::npos) << out;
    EXPECT_EQ(out.find("not made"), std::string::npos) << out;
  }
}
#endif

}  // namespace
