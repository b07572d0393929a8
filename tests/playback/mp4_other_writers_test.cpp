// MP4 and MOV files of other writers (ffmpeg, and GStreamer where it is
// installed) play through the MP4 reader with the packets that ffprobe
// shows on the presentation time line: the same number per track (an
// encoder's priming that the edit list hides is not delivered; a cut file's
// hidden pre-roll is, at the start, since the first pictures shown are
// decoded from it), each packet at ffprobe's presentation time, key frames
// where ffprobe has them, and audio with the very bytes ffprobe locates in
// the file. The video that `zrrecord play --dump-video` writes decodes in
// ffmpeg to the frame checksums of the file itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "formats.h"
#include "mp4_test_util.h"

using namespace zrtest;

namespace {

// The md5 column of ffmpeg's framemd5 output, one entry per frame.
std::vector<std::string> FrameHashes(const std::string& input) {
  std::string out = RunCommand("ffmpeg -nostdin -hide_banner -loglevel error " + input +
                               " -map 0:v:0 -vsync passthrough -f framemd5 - 2>/dev/null");
  return FrameMd5Sums(out);
}

// One packet as ffprobe shows it.
struct Probed {
  int64_t ms = 0;  // presentation time, floor, on the line that starts at 0
  bool key = false;
  uint64_t pos = 0;
  uint32_t size = 0;
};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The packets of the first stream of a kind ("v" or "a") that a player
// shows, that is without ffprobe's discard flag (or with it, where
// `discarded`), in file order.
std::vector<Probed> ProbePackets(const std::string& file, const char* kind, bool discarded = false) {
  std::string tb = RunCommand(std::string("ffprobe -v error -select_streams ") + kind +
                              ":0 -show_entries stream=time_base -of csv=p=0 " + file);
  int num = 0, den = 0;
  if (sscanf(tb.c_str(), "%d/%d", &num, &den) != 2 || num <= 0 || den <= 0) return {};
  std::string out = RunCommand(std::string("ffprobe -v error -select_streams ") + kind +
                               ":0 -show_entries packet=pts,pos,size,flags -of csv=p=0 " + file);
  std::vector<Probed> got;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    long long pts = 0;
    unsigned long long pos = 0;
    unsigned size = 0;
    char flags[8] = {};
    if (sscanf(line.c_str(), "%lld,%u,%llu,%7s", &pts, &size, &pos, flags) != 4) continue;
    if (strchr(flags, 'D') && !discarded) continue;
    Probed p;
    p.ms = FloorDiv((int64_t)pts * 1000 * num, den);
    if (p.ms < 0) p.ms = 0;  // the reader's time line starts at the file's start
    p.key = flags[0] == 'K';
    p.pos = pos;
    p.size = size;
    got.push_back(p);
  }
  return got;
}

const char kVideo[] = "-f lavfi -i testsrc=size=160x120:rate=25 ";
const char kAudio[] = "-f lavfi -i sine=frequency=440:sample_rate=8000 ";
const char kX264[] = "-c:v libx264 -pix_fmt yuv420p -g 12 ";
const char kX265[] = "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=none:keyint=12 ";

struct Case {
  const char* name;
  std::string args;  // ffmpeg options between its inputs and the output
  int codec;         // video codec of the packets; 0 for none
  int audioCodec;    // 0 for no audio delivered
  const char* ext = "mp4";
  bool gstreamer = false;
  // A second ffmpeg pass over the first file (a cut without re-encoding).
  std::string then = "";
  // Whether the first pictures delivered decode on their own (GStreamer's
  // fragments restart decoding times that ffprobe passes over).
  bool decodesWhole = true;
  // A cut file: the edit list hides the pictures from the key frame on
  // that the first one shown is decoded from; they are delivered (at the
  // start), as ffmpeg's stream copy keeps them.
  bool preroll = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Mp4OtherWritersTest : public ::testing::TestWithParam<Case> {
protected:
  void SetUp() override { UseUtc(); }
  TempDir dir;
};

TEST_P(Mp4OtherWritersTest, PacketsAndTimesAreThoseOfTheFile) {
  const Case& c = GetParam();
  std::string file = dir.File(std::string("in.") + c.ext);
  const std::string ffmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
  if (c.gstreamer) {
    for (const char* e : {"mp4mux", "matroskademux", "h264parse", "voaacenc", "audiotestsrc"}) {
      if (system((std::string("gst-inspect-1.0 ") + e + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "GStreamer's " << e << " is not installed";
    }
    // GStreamer muxes ffmpeg's coded pictures (with their times, from
    // Matroska) and its own AAC.
    std::string src = dir.File("src.mkv");
    ASSERT_EQ(system((ffmpeg + kVideo + kX264 + "-bf 2 -t 2 " + src).c_str()), 0);
    std::string gst = "gst-launch-1.0 -q mp4mux name=m " + c.then + " ! filesink location=" + file +
                      " filesrc location=" + src +
                      " ! matroskademux ! h264parse ! m. " + c.args + " ! m. >/dev/null 2>&1";
    ASSERT_EQ(system(gst.c_str()), 0);
  } else if (!c.then.empty()) {
    std::string src = dir.File(std::string("src.") + c.ext);
    ASSERT_EQ(system((ffmpeg + c.args + " " + src).c_str()), 0);
    ASSERT_EQ(system((ffmpeg + c.then.substr(0, c.then.find('|')) + " -i " + src + " " +
                      c.then.substr(c.then.find('|') + 1) + " " + file)
                         .c_str()),
              0);
  } else {
    ASSERT_EQ(system((ffmpeg + c.args + " -t 2 " + file).c_str()), 0);
  }

  Mp4Reader r;
  ASSERT_EQ(r.OpenDirect(file), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  std::vector<Got> got = r.ReadAll();
  std::vector<const Got*> video, audio;
  for (const Got& g : got) {
    if (g.type == ZR_FRAME_AUDIO) {
      EXPECT_EQ(g.codec, c.audioCodec);
      audio.push_back(&g);
    } else {
      EXPECT_EQ(g.codec, c.codec);
      EXPECT_EQ(g.width, 160);
      EXPECT_EQ(g.height, 120);
      video.push_back(&g);
    }
  }

  std::vector<Probed> pv = c.codec ? ProbePackets(file, "v", c.preroll) : std::vector<Probed>{};
  ASSERT_EQ(video.size(), pv.size());
  for (size_t i = 0; i < pv.size(); ++i) {
    EXPECT_EQ(video[i]->ms, pv[i].ms) << "video packet " << i;
    EXPECT_EQ(video[i]->type == ZR_FRAME_VIDEO_KEY || video[i]->type == ZR_FRAME_JPEG, pv[i].key)
        << "video packet " << i;
  }
  std::vector<Probed> pa = c.audioCodec ? ProbePackets(file, "a") : std::vector<Probed>{};
  ASSERT_EQ(audio.size(), pa.size());
  const Bytes bytes = ReadAll(file);
  for (size_t i = 0; i < pa.size(); ++i) {
    EXPECT_EQ(audio[i]->ms, pa[i].ms) << "audio packet " << i;
    ASSERT_LE(pa[i].pos + pa[i].size, bytes.size());
    Bytes want(bytes.begin() + pa[i].pos, bytes.begin() + pa[i].pos + pa[i].size);
    if (c.audioCodec == ZR_CODEC_PCM16 && std::string(c.args).find("s16be") != std::string::npos) {
      for (size_t k = 0; k + 1 < want.size(); k += 2) std::swap(want[k], want[k + 1]);
    }
    EXPECT_EQ(audio[i]->payload, want) << "audio packet " << i;
  }
  if (!c.codec || !c.decodesWhole) return;

  std::string dump = dir.File("video.es");
  std::string cmd = "ZRRECORD_LIB=" ZR_BUILD_DIR "/lib/libZrRecord.so " ZR_BUILD_DIR
                    "/bin/zrrecord play " + file + " --quiet --dump-video " + dump + " >/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  if (c.preroll) {
    // Every picture, the hidden ones too, as ffmpeg's stream copy keeps
    // them: the two streams decode to the same frames.
    std::string copy = dir.File("copy.es");
    ASSERT_EQ(system((ffmpeg + "-i " + file + " -map 0:v:0 -c copy -f h264 " + copy).c_str()), 0);
    std::vector<std::string> copied = FrameHashes("-f h264 -i " + copy);
    EXPECT_EQ(copied.size(), pv.size());
    EXPECT_EQ(FrameHashes("-f h264 -i " + dump), copied);
    return;
  }
  std::vector<std::string> expect = FrameHashes("-i " + file);
  ASSERT_FALSE(expect.empty());
  EXPECT_EQ(FrameHashes(std::string("-f ") +
                       (c.codec == ZR_CODEC_H265 ? "hevc" : c.codec == ZR_CODEC_JPEG ? "mjpeg" : "h264") + " -i " +
                       dump),
            expect);
}

// Where a file ends as ffprobe gives it (its start and its duration), in
// milliseconds (floor).
int64_t ProbeEndMs(const std::string& file) {
  double start = 0, duration = 0;
  if (sscanf(RunCommand("ffprobe -v error -show_entries format=start_time,duration -of csv=p=0 " + file).c_str(),
             "%lf,%lf", &start, &duration) != 2)
    return -1;
  return (int64_t)((start + duration) * 1000 + 1e-6);
}

// Seeks by time land on the first key frame shown at or after the target,
// at the time ffprobe gives it, and the description ends where ffprobe's
// start and duration do: also in files whose pictures are shown later than they
// are decoded without an edit list to say so (ffmpeg's fragments and
// -use_editlist 0, GStreamer's fragments), where the key frame's decoding
// time lies before the target while its picture is shown after it.
TEST(Mp4OtherWritersSeekTest, SeeksLandOnTheKeyFramesFfprobeShows) {
  UseUtc();
  TempDir dir;
  const std::string ffmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
  const std::string av = std::string(kVideo) + "-f lavfi -i sine=sample_rate=44100 " + kX264 + "-bf 2 -c:a aac -t 3 ";
  struct File {
    const char* name;
    std::string make;  // the command, with OUT for the file
    bool gstreamer;
  } files[] = {
      {"fragmented", ffmpeg + av + "-movflags frag_keyframe+empty_moov OUT", false},
      {"fragmented from the moof", ffmpeg + av + "-movflags frag_keyframe+empty_moov+default_base_moof OUT", false},
      {"no edit list", ffmpeg + av + "-use_editlist 0 OUT", false},
      {"edit list", ffmpeg + av + "OUT", false},
      {"H.265 fragmented",
       ffmpeg + kVideo + kX265 + "-tag:v hvc1 -t 3 -movflags frag_keyframe+empty_moov+default_base_moof OUT", false},
      {"Motion JPEG, every picture a key frame without stss", ffmpeg + kVideo + "-c:v mjpeg -t 3 OUT", false},
      {"GStreamer fragmented",
       "gst-launch-1.0 -q videotestsrc num-buffers=75 ! video/x-raw,width=160,height=120,framerate=25/1 ! "
       "x264enc key-int-max=12 bframes=2 ! h264parse ! mp4mux fragment-duration=1000 ! filesink location=OUT",
       true},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    if (f.gstreamer && (system("gst-inspect-1.0 mp4mux >/dev/null 2>&1") != 0 ||
                        system("gst-inspect-1.0 x264enc >/dev/null 2>&1") != 0)) {
      continue;  // GStreamer's mp4mux or x264enc is not installed
    }
    const std::string file = dir.File("seek.mp4");
    std::string cmd = f.make;
    cmd.replace(cmd.find("OUT"), 3, file);
    ASSERT_EQ(system((cmd + " >/dev/null 2>&1").c_str()), 0);
    std::vector<int64_t> keys;
    for (const Probed& p : ProbePackets(file, "v"))
      if (p.key) keys.push_back(p.ms);
    std::sort(keys.begin(), keys.end());
    ASSERT_GE(keys.size(), 3u);

    Mp4Reader r;
    ASSERT_EQ(r.OpenDirect(file), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    std::vector<int64_t> targets;
    for (int64_t k : keys) {
      targets.push_back(k);
      targets.push_back(k - 20);
      targets.push_back(k + 20);
    }
    for (int64_t t : targets) {
      auto want = std::lower_bound(keys.begin(), keys.end(), t);
      if (want == keys.end()) continue;  // behind the last key frame
      CZrTime target = CZrMP4FileR::TimeBase();
      target.Add(t < 0 ? 0 : t);
      r.Seek(&target);
      Got first;
      for (CPacket* p = r.Read(); p; p = r.Read()) {
        const bool video = p->FrameIsVideo();
        if (video) first = Take(p);
        p->Release();
        if (video) break;
      }
      EXPECT_TRUE(first.type == ZR_FRAME_VIDEO_KEY || first.type == ZR_FRAME_JPEG) << "seek to " << t;
      EXPECT_EQ(first.ms, *want) << "seek to " << t;
    }
    r.Close();

    CZrFileDescList list;
    CZrFileDesc* d = list.AddTail(new CZrFileDesc(Mp4Url(file).c_str()));
    ZrDescribeFiles(&list);
    EXPECT_NEAR((double)CZrTime::GetTimeSpan(d->GetTimeE(), d->GetTimeS()), (double)ProbeEndMs(file), 1.0);
  }
}

// `play --from` in a file without video to play (sound only, or video of
// another coding) begins at the sound packet that holds the target, as
// --from begins at the key frame at or before it where there is video.
TEST(Mp4OtherWritersPlayTest, PlayFromInAFileWithoutVideoBeginsAtItsSound) {
  UseUtc();
  TempDir dir;
  const std::string ffmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
  struct File {
    const char* name;
    std::string args;
  } files[] = {
      {"sound only", "-f lavfi -i sine=sample_rate=8000:duration=3 -c:a aac"},
      {"MPEG-4 Part 2 video", "-f lavfi -i testsrc=size=64x48:rate=25:duration=3 -f lavfi -i "
                             "sine=sample_rate=8000:duration=3 -c:v mpeg4 -c:a aac"},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const std::string file = dir.File("sound.mp4");
    ASSERT_EQ(system((ffmpeg + f.args + " " + file).c_str()), 0);
    int status = -1;
    std::string out = RunCommand("ZRRECORD_LIB=" ZR_BUILD_DIR "/lib/libZrRecord.so " ZR_BUILD_DIR "/bin/zrrecord play " +
                                     file + " --quiet --from 2000-01-01T00:00:01.500 2>&1",
                                 &status);
    EXPECT_EQ(status, 0) << out;
    // 8 kHz AAC packets last 128 ms: the one that holds 1.5 s begins at 1.408 s.
    EXPECT_NE(out.find("played 0 video and 13 audio packets"), std::string::npos) << out;
    EXPECT_NE(out.find("from 2000-01-01T00:00:01.408"), std::string::npos) << out;
  }
}

std::string Av(const char* video, const char* audio) { return std::string(kVideo) + kAudio + video + audio; }

INSTANTIATE_TEST_SUITE_P(
    Files, Mp4OtherWritersTest,
    ::testing::Values(
        // AAC with the encoder's priming hidden by the edit list; B-frames.
        Case{"avc1_bframes_aac", Av(kX264, "-bf 2 -c:a aac"), ZR_CODEC_H264, ZR_CODEC_AAC},
        Case{"hvc1_bframes", std::string(kVideo) + kX265 + "-tag:v hvc1", ZR_CODEC_H265, 0},
        Case{"hev1_aac", Av(kX265, "-tag:v hev1 -c:a aac"), ZR_CODEC_H265, ZR_CODEC_AAC},
        // avc3: the parameter sets in the samples as well as in avcC.
        Case{"avc3_aac", Av(kX264, "-tag:v avc3 -c:a aac"), ZR_CODEC_H264, ZR_CODEC_AAC},
        // A track that starts later: an empty edit in front of the audio.
        Case{"audio_later", std::string(kVideo) + "-itsoffset 0.5 " + kAudio + kX264 + "-bf 0 -c:a aac",
             ZR_CODEC_H264, ZR_CODEC_AAC},
        // Cut without re-encoding: presentation starts 1.5 s into a group of
        // pictures, the pictures before it are the hidden pre-roll.
        Case{"cut_with_edit_list", Av("-c:v libx264 -pix_fmt yuv420p -g 50 -bf 2 ", "-c:a aac -t 6"),
             ZR_CODEC_H264, ZR_CODEC_AAC, "mp4", false, "-ss 1.5|-c copy -t 3", true, true},
        // G.711 and PCM as ffmpeg's MOV muxer stores them, one sample per
        // entry: delivered a chunk at a time.
        Case{"alaw_mov", Av(kX264, "-c:a pcm_alaw"), ZR_CODEC_H264, ZR_CODEC_G711A, "mov"},
        Case{"ulaw_mov", Av(kX264, "-c:a pcm_mulaw"), ZR_CODEC_H264, ZR_CODEC_G711U, "mov"},
        Case{"sowt_mov", Av(kX264, "-c:a pcm_s16le -ac 2"), ZR_CODEC_H264, ZR_CODEC_PCM16, "mov"},
        Case{"twos_mov", Av(kX264, "-c:a pcm_s16be"), ZR_CODEC_H264, ZR_CODEC_PCM16, "mov"},
        // MP3 in an mp4a entry is not AAC: the video plays, the sound is not
        // delivered as something it is not.
        Case{"mp3_audio", Av(kX264, "-c:a libmp3lame -ar 16000"), ZR_CODEC_H264, 0},
        // Fragmented files: both tracks in fragments (with mfra at the end),
        // offsets from the moof, the first fragment inside moov, fragments
        // cut by duration, segment indexes in front.
        Case{"frag_empty_moov", Av(kX264, "-bf 2 -c:a aac -movflags frag_keyframe+empty_moov"), ZR_CODEC_H264,
             ZR_CODEC_AAC},
        Case{"frag_default_base_moof",
             Av(kX264, "-bf 2 -c:a aac -movflags frag_keyframe+empty_moov+default_base_moof"), ZR_CODEC_H264,
             ZR_CODEC_AAC},
        Case{"frag_first_in_moov", Av(kX264, "-bf 0 -c:a pcm_alaw -movflags frag_keyframe"), ZR_CODEC_H264,
             ZR_CODEC_G711A, "mov"},
        Case{"frag_duration", Av(kX265, "-tag:v hvc1 -c:a aac -movflags empty_moov -frag_duration 300000"),
             ZR_CODEC_H265, ZR_CODEC_AAC},
        Case{"frag_sidx", Av(kX264, "-c:a aac -movflags frag_keyframe+empty_moov+dash"), ZR_CODEC_H264,
             ZR_CODEC_AAC},
        // GStreamer's fragments of B-frame video restart some decoding
        // times behind the fragment before: those pictures are passed over
        // as ffprobe passes them, and the rest does not decode as a whole.
        Case{"gstreamer_fragmented",
             "audiotestsrc num-buffers=20 samplesperbuffer=1600 ! audio/x-raw,rate=16000,channels=1 ! voaacenc",
             ZR_CODEC_H264, ZR_CODEC_AAC, "mp4", true, "fragment-duration=500", false},
        // An empty edit of a whole number of movie ticks that is no whole
        // number of the audio's (476 ms at 44.1 kHz, 0.5 s less the AAC
        // priming): placed to the nearest tick.
        Case{"audio_later_44k",
             std::string(kVideo) + "-itsoffset 0.5 -f lavfi -i sine=sample_rate=44100 " + kX264 + "-bf 0 -c:a aac",
             ZR_CODEC_H264, ZR_CODEC_AAC},
        Case{"audio_only", std::string(kAudio) + "-c:a aac", 0, ZR_CODEC_AAC},
        // Motion JPEG: an mp4v entry of JPEG pictures (MP4), a jpeg entry
        // (MOV); each picture delivered as it is.
        Case{"mjpeg_mp4v", Av("-c:v mjpeg ", "-c:a aac"), ZR_CODEC_JPEG, ZR_CODEC_AAC},
        Case{"mjpeg_mov", Av("-c:v mjpeg ", "-c:a pcm_alaw"), ZR_CODEC_JPEG, ZR_CODEC_G711A, "mov"},
        // Video of another coding is not played, the sound is (the file
        // was refused as no recording).
        Case{"mpeg4_part2_video", Av("-c:v mpeg4 ", "-c:a aac"), 0, ZR_CODEC_AAC},
        Case{"video_only", std::string(kVideo) + kX264 + "-bf 0", ZR_CODEC_H264, 0},
        Case{"gstreamer_mp4mux",
             "audiotestsrc num-buffers=20 samplesperbuffer=1600 ! audio/x-raw,rate=16000,channels=1 ! voaacenc",
             ZR_CODEC_H264, ZR_CODEC_AAC, "mp4", true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
