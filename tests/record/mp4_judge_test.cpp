// ffprobe and ffmpeg judge the MP4 segments recorded from real media: each
// segment opens with the right codecs, holds every picture recorded into it
// and as much audio as was recorded, and the pictures of all segments
// decode to the frames of the source, none lost at a segment boundary.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "mp4_file_w.h"
#include "mp4_test_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

using namespace zrtest;

namespace {

// The packets of a media file in file order, as a host makes them: video as
// Annex-B access units with the parameter sets in band on key frames, audio
// as it is stored; stamps are presentation times in milliseconds.
class Source {
public:
  ~Source() {
    av_bsf_free(&m_bsf);
    av_packet_free(&m_pkt);
    avformat_close_input(&m_fmt);
  }

  bool Open(const std::string& path) {
    if (avformat_open_input(&m_fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(m_fmt, nullptr) < 0) return false;
    m_video = av_find_best_stream(m_fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    m_audio = av_find_best_stream(m_fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (m_video < 0) return false;
    AVCodecParameters* vp = m_fmt->streams[m_video]->codecpar;
    m_videoCodec = vp->codec_id == AV_CODEC_ID_HEVC ? ZR_CODEC_H265 : ZR_CODEC_H264;
    m_width = (uint16_t)vp->width;
    m_height = (uint16_t)vp->height;
    if (m_audio >= 0) {
      AVCodecParameters* ap = m_fmt->streams[m_audio]->codecpar;
      switch (ap->codec_id) {
        case AV_CODEC_ID_PCM_ALAW: m_audioCodec = ZR_CODEC_G711A; break;
        case AV_CODEC_ID_PCM_MULAW: m_audioCodec = ZR_CODEC_G711U; break;
        case AV_CODEC_ID_AAC: m_audioCodec = ZR_CODEC_AAC; break;
        case AV_CODEC_ID_PCM_S16LE: m_audioCodec = ZR_CODEC_PCM16; break;
        default: return false;
      }
      channels = (uint8_t)ap->ch_layout.nb_channels;
      rate = (uint16_t)ap->sample_rate;
    }
    const AVBitStreamFilter* f =
        av_bsf_get_by_name(m_videoCodec == ZR_CODEC_H265 ? "hevc_mp4toannexb" : "h264_mp4toannexb");
    if (!f || av_bsf_alloc(f, &m_bsf) < 0) return false;
    avcodec_parameters_copy(m_bsf->par_in, vp);
    m_bsf->time_base_in = m_fmt->streams[m_video]->time_base;
    if (av_bsf_init(m_bsf) < 0) return false;
    m_pkt = av_packet_alloc();
    return m_pkt != nullptr;
  }

  // Every packet of the file.
  std::vector<Pkt> All() {
    std::vector<Pkt> out;
    while (av_read_frame(m_fmt, m_pkt) >= 0) {
      if (m_pkt->stream_index == m_video) {
        av_bsf_send_packet(m_bsf, m_pkt);
        while (av_bsf_receive_packet(m_bsf, m_pkt) >= 0) {
          out.push_back(Make(m_video));
          av_packet_unref(m_pkt);
        }
      } else if (m_pkt->stream_index == m_audio) {
        out.push_back(Make(m_audio));
      }
      av_packet_unref(m_pkt);
    }
    return out;
  }

  uint8_t channels = 0;
  uint16_t rate = 0;

private:
  Pkt Make(int index) {
    AVStream* s = m_fmt->streams[index];
    int64_t t = m_pkt->pts != AV_NOPTS_VALUE ? m_pkt->pts : m_pkt->dts;
    int64_t ms = av_rescale_q(t, s->time_base, AVRational{1, 1000});
    Pkt k{index == m_video ? ((m_pkt->flags & AV_PKT_FLAG_KEY) ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO)
                           : ZR_FRAME_AUDIO,
          index == m_video ? m_videoCodec : m_audioCodec, (uint64_t)(ms < 0 ? 0 : ms),
          Bytes(m_pkt->data, m_pkt->data + m_pkt->size)};
    k.width = m_width;
    k.height = m_height;
    k.channels = channels;
    k.freq = rate;
    k.fps = 25;
    // 1 s after 2024-01-01 00:00:00: no stamp of 0.
    k.ts += 1000;
    return k;
  }

  AVFormatContext* m_fmt = nullptr;
  AVBSFContext* m_bsf = nullptr;
  AVPacket* m_pkt = nullptr;
  int m_video = -1, m_audio = -1;
  uint8_t m_videoCodec = 0, m_audioCodec = 0;
  uint16_t m_width = 0, m_height = 0;
};

// What ffprobe tells of one stream of a file.
struct Probed {
  std::string codec;
  long packets = -1;
  double duration = -1;
};

std::map<std::string, Probed> Probe(const std::string& file) {
  std::string out = RunCommand("ffprobe -v error -count_packets -show_entries "
                        "stream=codec_type,codec_name,nb_read_packets,duration -of flat '" +
                        file + "' 2>&1");
  // streams.stream.0.codec_name="h264"
  std::map<int, std::map<std::string, std::string>> fields;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    int idx;
    char key[64], value[128];
    if (sscanf(line.c_str(), "streams.stream.%d.%63[^=]=%127s", &idx, key, value) != 3) continue;
    std::string v = value;
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    fields[idx][key] = v;
  }
  std::map<std::string, Probed> result;
  for (auto& [idx, f] : fields) {
    Probed p;
    p.codec = f["codec_name"];
    if (!f["nb_read_packets"].empty()) p.packets = atol(f["nb_read_packets"].c_str());
    if (!f["duration"].empty() && f["duration"] != "N/A") p.duration = atof(f["duration"].c_str());
    result[f["codec_type"]] = p;
  }
  return result;
}

// The frame checksums of a file's video, decoded frame by frame.
std::vector<std::string> FrameMd5(const std::string& file) {
  std::string out = RunCommand("ffmpeg -v error -i '" + file +
                        "' -map 0:v:0 -fps_mode passthrough -f framemd5 - 2>&1");
  return FrameMd5Sums(out);
}

// Counts what each segment got, by the announcements between the packets.
class SegmentCounter : public CZrObject {
public:
  struct Segment {
    std::string name;
    long video = 0;
    double audioSeconds = 0;
  };
  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    if (id == MSG_FILE_CLOSED && param1) {
      current.name = static_cast<const char*>(static_cast<CZrMsg*>(param1)->m_param1);
      done.push_back(current);
      current = Segment();
    }
    return 0;
  }
  std::vector<Segment> done;
  Segment current;
};

struct JudgeCase {
  const char* name;
  const char* video;   // ffmpeg video options; or a GStreamer pipeline whose sink is named ("%s")
  const char* audio;   // ffmpeg audio options; null for a GStreamer pipeline
  const char* ext;     // of the source file
  const char* videoCodec, *audioCodec;  // as ffprobe names them in our file
  bool transcoded;     // PCM: the track is AAC from our encoder
};

// Makes the source of a case into path; the shell's status.
int MakeSource(const JudgeCase& c, const std::string& path) {
  int st = 0;
  if (!c.audio) {
    char pipeline[1024];
    snprintf(pipeline, sizeof pipeline, c.video, path.c_str());
    RunCommand("gst-launch-1.0 -q " + std::string(pipeline) + " 2>&1", &st);
    return st;
  }
  RunCommand("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
             "sine=frequency=440:sample_rate=48000 -t 3.2 -pix_fmt yuv420p " +
                 std::string(c.video) + " " + c.audio + " -y '" + path + "' 2>&1",
             &st);
  return st;
}

// What ffmpeg says while decoding every stream of a file (nothing when all is well).
std::string DecodeErrors(const std::string& file) {
  return RunCommand("ffmpeg -v error -i '" + file + "' -f null - 2>&1");
}

// Decoded frames of the first video stream, as ffprobe counts them.
long CountFrames(const std::string& file) {
  std::string out = RunCommand("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                               "stream=nb_read_frames -of csv=p=0 '" + file + "' 2>&1");
  return atol(out.c_str());
}

class Mp4Judge : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(Mp4Judge, SegmentsReadWholeAndDecodeToTheSource) {
  const JudgeCase& c = GetParam();
  TempDir dir;
  std::string src = dir / (std::string("src.") + c.ext);
  ASSERT_EQ(0, MakeSource(c, src)) << "could not make the input";
  Source in;
  ASSERT_TRUE(in.Open(src));
  std::vector<Pkt> packets = in.All();
  ASSERT_GT(packets.size(), 60u);

  CZrMP4FileW* w = new CZrMP4FileW();
  SegmentCounter seg;
  w->Attach(&seg, ZR_HANDLER(SegmentCounter::OnSignal));
  w->SetSplit(1);
  ASSERT_EQ(0, w->Open((dir / "rec.mp4").c_str(), 0, 1, 0));
  bool started = false;
  const double aacFrame = 1024.0 / (c.transcoded ? 8000 : (in.rate ? in.rate : 8000));
  for (const Pkt& k : packets) {
    PacketPtr p = Build(k);
    CPacket* raw = p.get();
    ASSERT_EQ(0, w->WriteFrame(raw));
    if (k.type == ZR_FRAME_VIDEO_KEY) started = true;
    if (!started) continue;
    if (k.type != ZR_FRAME_AUDIO) {
      ++seg.current.video;
    } else if (k.codec == ZR_CODEC_AAC) {
      seg.current.audioSeconds += aacFrame;
    } else if (k.codec == ZR_CODEC_PCM16) {
      seg.current.audioSeconds += (double)k.payload.size() / (2.0 * in.channels * in.rate);
    } else {
      seg.current.audioSeconds += (double)k.payload.size() / ((double)in.channels * in.rate);
    }
  }
  ASSERT_EQ(0, w->Close());
  w->Detach(&seg, ZR_HANDLER(SegmentCounter::OnSignal));
  w->Release();
  ASSERT_GE(seg.done.size(), 2u);

  std::vector<std::string> joined;
  for (const SegmentCounter::Segment& s : seg.done) {
    SCOPED_TRACE(s.name);
    auto streams = Probe(s.name);
    ASSERT_EQ(1u, streams.count("video"));
    EXPECT_EQ(c.videoCodec, streams["video"].codec);
    EXPECT_EQ(s.video, streams["video"].packets);
    EXPECT_EQ(s.video, CountFrames(s.name));
    EXPECT_EQ("", DecodeErrors(s.name));
    // 25 pictures a second, B-frames or not: the pictures' own times.
    EXPECT_NEAR(s.video / 25.0, streams["video"].duration, 0.041);
    if (c.audioCodec) {
      ASSERT_EQ(1u, streams.count("audio"));
      EXPECT_EQ(c.audioCodec, streams["audio"].codec);
      // Our encoder's priming is not shown.
      EXPECT_NEAR(s.audioSeconds, streams["audio"].duration, aacFrame);
    }
    // The sample entry holds every parameter set the stream has.
    Mp4File f = ReadMp4(s.name);
    ASSERT_TRUE(f.ok);
    const Mp4Track* v = f.Track("vide");
    ASSERT_NE(nullptr, v);
    std::set<int> kinds;
    for (const Bytes& ps : v->ParameterSets())
      kinds.insert(v->configType == "hvcC" ? (ps[0] >> 1) & 63 : ps[0] & 31);
    EXPECT_EQ(v->configType == "hvcC" ? (std::set<int>{32, 33, 34}) : (std::set<int>{7, 8}), kinds);
    auto sums = FrameMd5(s.name);
    EXPECT_EQ((size_t)s.video, sums.size());
    joined.insert(joined.end(), sums.begin(), sums.end());
  }
  std::vector<std::string> source = FrameMd5(src);
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(source, joined);
}

#define ZR_X265 "-c:v libx265 -x265-params keyint=25:min-keyint=25:open-gop=0:log-level=error"
#define ZR_GST_VIDEO "videotestsrc num-buffers=80 ! video/x-raw,width=160,height=120,framerate=25/1 ! "

// Key frames every second, segments of a second: three or four segments.
const JudgeCase kCases[] = {
    {"H264_Bframes_Alaw", "-c:v libx264 -g 25 -bf 2", "-c:a pcm_alaw -ar 8000 -ac 1", "mkv", "h264", "pcm_alaw", false},
    {"H264_Bframes_Mulaw", "-c:v libx264 -g 25 -bf 2", "-c:a pcm_mulaw -ar 8000 -ac 1", "mkv", "h264", "pcm_mulaw", false},
    {"H264_Bframes_Aac", "-c:v libx264 -g 25 -bf 2", "-c:a aac -ar 8000 -ac 1", "mkv", "h264", "aac", false},
    {"H264_Bframes_Pcm8kMono", "-c:v libx264 -g 25 -bf 2", "-c:a pcm_s16le -ar 8000 -ac 1", "mkv", "h264", "aac", true},
    {"H265_Alaw", ZR_X265, "-c:a pcm_alaw -ar 8000 -ac 1", "mkv", "hevc", "pcm_alaw", false},
    {"H265_Mulaw", ZR_X265, "-c:a pcm_mulaw -ar 8000 -ac 1", "mkv", "hevc", "pcm_mulaw", false},
    {"H265_Aac", ZR_X265, "-c:a aac -ar 8000 -ac 1", "mkv", "hevc", "aac", false},
    {"H265_Pcm16kStereo", ZR_X265, "-c:a pcm_s16le -ar 16000 -ac 2", "mkv", "hevc", "aac", true},
    // Access-unit delimiters first in every access unit, as cameras and
    // MPEG-TS send them; AAC at other rates and channel counts.
    {"H264_Delimiters_Alaw16kStereo", "-c:v libx264 -g 25 -bf 2 -x264-params aud=1",
     "-c:a pcm_alaw -ar 16000 -ac 2", "mkv", "h264", "pcm_alaw", false},
    {"H264_Delimiters_Ts_Aac44kStereo", "-c:v libx264 -g 25 -x264-params aud=1", "-c:a aac -ar 44100 -ac 2",
     "ts", "h264", "aac", false},
    {"H265_Delimiters_Aac16kMono", ZR_X265 ":aud=1", "-c:a aac -ar 16000 -ac 1", "mkv", "hevc", "aac", false},
    {"H265_Delimiters_Ts_Aac48kStereo", ZR_X265 ":aud=1", "-c:a aac -ar 48000 -ac 2", "ts", "hevc", "aac", false},
    {"GStreamer_H264_Ts_Aac",
     ZR_GST_VIDEO "x264enc key-int-max=25 ! h264parse ! mpegtsmux name=m ! filesink location=%s "
                  "audiotestsrc num-buffers=120 samplesperbuffer=1024 ! audio/x-raw,rate=32000,channels=1 ! "
                  "voaacenc ! aacparse ! m.",
     nullptr, "ts", "h264", "aac", false},
    {"GStreamer_H265_Ts",
     ZR_GST_VIDEO "x265enc key-int-max=25 option-string=aud=1:open-gop=0 ! h265parse ! mpegtsmux ! filesink location=%s",
     nullptr, "ts", "hevc", nullptr, false},
};

INSTANTIATE_TEST_SUITE_P(Inputs, Mp4Judge, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<JudgeCase>& i) { return std::string(i.param.name); });

// Records a source file whole into one segment.
bool RecordWhole(const std::string& src, const std::string& out) {
  Source in;
  if (!in.Open(src)) return false;
  CZrMP4FileW* w = new CZrMP4FileW();
  bool ok = w->Open(out.c_str(), 0, 0, 0) == 0;
  for (const Pkt& k : in.All()) {
    PacketPtr p = Build(k);
    CPacket* raw = p.get();
    if (ok && w->WriteFrame(raw) != 0) ok = false;
  }
  if (w->Close() != 0) ok = false;
  w->Release();
  return ok;
}

double StartTime(const std::string& file, const char* stream) {
  return atof(RunCommand(std::string("ffprobe -v error -select_streams ") + stream +
                         " -show_entries stream=start_time -of csv=p=0 '" + file + "'").c_str());
}

TEST(Mp4JudgeAudio, EncodedToneBeginsWithThePicture) {
  TempDir dir;
  std::string src = dir / "src.mkv", rec = dir / "rec.mp4", raw = dir / "a.raw";
  int st = 0;
  RunCommand("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
             "sine=frequency=440:sample_rate=8000 -t 2 -pix_fmt yuv420p -c:v libx264 -g 25 "
             "-c:a pcm_s16le -ar 8000 -ac 1 -y '" + src + "' 2>&1", &st);
  ASSERT_EQ(0, st);
  ASSERT_TRUE(RecordWhole(src, rec));
  RunCommand("ffmpeg -v error -i '" + rec + "' -map 0:a -f s16le -ac 1 -ar 8000 -y '" + raw + "' 2>&1", &st);
  ASSERT_EQ(0, st);
  Bytes pcm = ReadAll(raw);
  size_t first = 0;
  while (first + 1 < pcm.size() && std::abs((int16_t)(pcm[first] | pcm[first + 1] << 8)) < 500) first += 2;
  ASSERT_LT(first + 1, pcm.size()) << "no tone decoded";
  const double tone = StartTime(rec, "a:0") + (double)(first / 2) / 8000;
  // The encoder's priming (128 ms at 8 kHz) is not played before it.
  EXPECT_NEAR(StartTime(rec, "v:0"), tone, 0.005);
}

TEST(Mp4JudgeH265, SampleEntryIsHev1WithHvcCFromTheSps) {
  TempDir dir;
  std::string src = dir / "src.mkv";
  int st = 0;
  RunCommand("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -t 1 -pix_fmt yuv420p -c:v libx265 -x265-params "
      "log-level=error -y '" + src + "' 2>&1", &st);
  ASSERT_EQ(0, st);
  Source in;
  ASSERT_TRUE(in.Open(src));
  CZrMP4FileW* w = new CZrMP4FileW();
  ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  for (const Pkt& k : in.All()) {
    PacketPtr p = Build(k);
    CPacket* raw = p.get();
    ASSERT_EQ(0, w->WriteFrame(raw));
  }
  ASSERT_EQ(0, w->Close());
  w->Release();
  Mp4File f = ReadMp4(dir / "a.mp4");
  ASSERT_TRUE(f.ok);
  const Mp4Track* v = f.Track("vide");
  ASSERT_NE(nullptr, v);
  EXPECT_EQ("hev1", v->entry);
  ASSERT_EQ("hvcC", v->configType);
  ASSERT_GT(v->config.size(), 23u);
  // Main profile (1), a level from the SPS, 4-byte lengths.
  EXPECT_EQ(1, v->config[1] & 0x1F);
  EXPECT_NE(0, v->config[12]);
  EXPECT_EQ(3, v->config[21] & 3);
  std::string info = RunCommand("ffprobe -v error -show_entries stream=codec_tag_string,profile,width -of csv=p=0 '" +
                         (dir / "a.mp4") + "'");
  EXPECT_NE(std::string::npos, info.find("hev1")) << info;
  EXPECT_NE(std::string::npos, info.find("Main")) << info;
  // The first sample carries VPS, SPS and PPS in band before the picture.
  auto nals = SplitSample(f.Sample(*v, 0));
  ASSERT_GE(nals.size(), 4u);
  EXPECT_EQ(32, (nals[0][0] >> 1) & 63);
  EXPECT_EQ(33, (nals[1][0] >> 1) & 63);
  EXPECT_EQ(34, (nals[2][0] >> 1) & 63);
}

}  // namespace
