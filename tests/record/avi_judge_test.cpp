// ffprobe and ffmpeg judge the AVI files the writer makes from real media:
// H.264 and H.265 with B-frames and Motion JPEG, with and without G.711
// audio, cut into segments by time. Every segment opens, its streams have
// the codec, frame count and audio duration recorded, it decodes without an
// error, and the decoded pictures of all segments, joined, are those of the
// source.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include <deque>

#include "avi_file_w.h"
#include "avi_test_util.h"

using namespace zrtest;

namespace {

// The packets of a media file as a host makes them: video as Annex-B access
// units (parameter sets in band on key frames) or JPEG pictures, G.711 A-law
// audio; each stamped with start plus its presentation time.
class Source {
public:
  // Packets still queued when a test stops early hold one reference apiece, which is given back
  // here. The three free calls accept null pointers, so an object whose Open gave up half way is
  // torn down by the same path.
  ~Source() {
    for (CPacket* p : m_ready) p->Release();
    av_bsf_free(&m_bsf);
    av_packet_free(&m_pkt);
    avformat_close_input(&m_fmt);
  }
  // The rate is not read from the file: fps is merely stamped on the video records, so the caller
  // passes one that fits the source. The default of 10 suits the 10 fps clips of AviJudge.
  bool Open(const std::string& path, const CZrTime& start, float fps = 10) {
    m_start = start;
    m_fps = fps;
    if (avformat_open_input(&m_fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(m_fmt, nullptr) < 0) return false;
    m_video = av_find_best_stream(m_fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    m_audio = av_find_best_stream(m_fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (m_video < 0) return false;
    AVCodecParameters* vp = m_fmt->streams[m_video]->codecpar;
    // Whatever is neither H.265 nor Motion JPEG is taken for H.264, so a source in another codec
    // would be mislabelled here rather than refused.
    m_codec = vp->codec_id == AV_CODEC_ID_HEVC ? ZR_CODEC_H265 : vp->codec_id == AV_CODEC_ID_MJPEG ? ZR_CODEC_JPEG
                                                                                                : ZR_CODEC_H264;
    m_width = (uint16_t)vp->width;
    m_height = (uint16_t)vp->height;
    m_pkt = av_packet_alloc();
    // JPEG pictures need no conversion, so m_bsf stays null. Next goes by that null to hand such
    // packets straight to Make.
    if (m_codec == ZR_CODEC_JPEG) return m_pkt != nullptr;
    // Matroska keeps H.264 and H.265 as length-prefixed units with the parameter sets in the
    // stream's header. These filters turn the lengths into start codes and put the parameter sets
    // in front of key frames, so that a segment beginning at a key frame can be decoded by itself.
    const AVBitStreamFilter* f = av_bsf_get_by_name(m_codec == ZR_CODEC_H265 ? "hevc_mp4toannexb" : "h264_mp4toannexb");
    if (!f || av_bsf_alloc(f, &m_bsf) < 0) return false;
    avcodec_parameters_copy(m_bsf->par_in, vp);
    // Parameters and time base have to be in place before av_bsf_init. Make later rescales
    // filtered packets with the stream's own time base, which relies on the filter passing times
    // through in that unit.
    m_bsf->time_base_in = m_fmt->streams[m_video]->time_base;
    return av_bsf_init(m_bsf) >= 0;
  }
  // The next packet (one reference for the caller), or null at the end.
  CPacket* Next() {
    // One read may queue nothing, for instance a packet of a stream that is not wanted or a filter
    // still waiting for input, so reading goes on until a record is ready or the file ends.
    while (m_ready.empty() && !m_eof) {
      if (av_read_frame(m_fmt, m_pkt) < 0) {
        m_eof = true;
        if (m_bsf) {
          // A null packet tells the filter that the input is over; Drain then collects what it
          // still held. Because m_eof is already set, later calls just empty the queue and do not
          // flush a second time.
          av_bsf_send_packet(m_bsf, nullptr);
          Drain();
        }
        break;
      }
      if (m_pkt->stream_index == m_video && m_bsf) {
        // On success the filter takes over the packet's data and leaves m_pkt blank, which is why
        // Drain may receive its output into the same m_pkt. On failure m_pkt keeps its data and
        // the unref at the end of the loop frees it.
        if (av_bsf_send_packet(m_bsf, m_pkt) >= 0) Drain();
      } else if (m_pkt->stream_index == m_video || m_pkt->stream_index == m_audio) {
        Make(m_pkt->stream_index);
      }
      av_packet_unref(m_pkt);
    }
    if (m_ready.empty()) return nullptr;
    CPacket* p = m_ready.front();
    m_ready.pop_front();
    return p;
  }

private:
  void Drain() {
    while (av_bsf_receive_packet(m_bsf, m_pkt) >= 0) {
      Make(m_video);
      av_packet_unref(m_pkt);
    }
  }
  // Builds one record from whatever m_pkt holds at the moment and queues it; the payload is
  // copied, so the caller can unref m_pkt straight afterwards. The index picks both the kind of
  // record and the time base for its time.
  void Make(int index) {
    CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + (uint32_t)m_pkt->size);
    p->FrameInit();
    if (index == m_video) {
      if (m_codec == ZR_CODEC_JPEG) {
        p->FrameSetType(ZR_FRAME_JPEG);
      } else {
        p->FrameSetType((m_pkt->flags & AV_PKT_FLAG_KEY) ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO);
        p->FrameSetCodec(m_codec);
      }
      p->FrameSetWidth(m_width);
      p->FrameSetHeight(m_height);
      p->FrameSetFPS(m_fps);
    } else {
      p->FrameSetType(ZR_FRAME_AUDIO);
      // The audio format is assumed, not read from the stream: it has to be A-law, mono, 8000 Hz,
      // as the pcm_alaw command in AviJudge makes it.
      p->FrameSetCodec(ZR_CODEC_G711A);
      p->FrameSetChnNum(1);
      p->FrameSetFreq(8000);
      p->FrameSetBits(8);
    }
    p->FrameSetLength((uint32_t)m_pkt->size);
    memcpy(p->FrameGetData(), m_pkt->data, (size_t)m_pkt->size);
    // The presentation time is preferred, so with B-frames the stamps go back from one record to
    // the next, as the writer under test has to cope with. The decoding time stands in where there
    // is none, and zero where both are absent.
    const int64_t t = m_pkt->pts != AV_NOPTS_VALUE ? m_pkt->pts : m_pkt->dts;
    const int64_t ms = av_rescale_q(t == AV_NOPTS_VALUE ? 0 : t, m_fmt->streams[index]->time_base, AVRational{1, 1000});
    CZrTime when = m_start;
    // A negative time is clamped, so no record is stamped earlier than the start.
    when.Add(ms < 0 ? 0 : ms);
    p->FrameSetTime(when);
    p->FrameSetTimeStamp((uint64_t)when.GetMilliseconds());
    m_ready.push_back(p);
  }

  AVFormatContext* m_fmt = nullptr;
  AVBSFContext* m_bsf = nullptr;
  AVPacket* m_pkt = nullptr;
  int m_video = -1, m_audio = -1;
  uint8_t m_codec = 0;
  uint16_t m_width = 0, m_height = 0;
  CZrTime m_start;
  float m_fps = 10;
  bool m_eof = false;
  std::deque<CPacket*> m_ready;
};

// Single quotes keep the shell from splitting or expanding a path; the path itself must not
// contain one.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The picture checksums of a file's video, in decoding output order.
std::vector<std::string> VideoHashes(const std::string& path, std::string* errors) {
  const std::string err = path + ".err";
  // Messages go to a file of their own so that standard output holds nothing but checksum lines.
  // With passthrough ffmpeg neither repeats nor drops pictures to even out the rate, so there is
  // one checksum per decoded picture and counts can be compared.
  std::string out = RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) +
                        " -map 0:v -vsync passthrough -f framemd5 - 2>" + Quote(err));
  if (errors) *errors = std::string(reinterpret_cast<const char*>(ReadAll(err).data()), ReadAll(err).size());
  return FrameMd5Sums(out);
}

// stream index -> key=value of ffprobe's description of each stream.
std::map<std::string, std::map<std::string, std::string>> Probe(const std::string& path) {
  std::string out = RunCommand("ffprobe -v error -count_packets -show_entries "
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
    // Cut at the first underscore, since the keys contain underscores too: "0_codec_name" gives
    // stream "0" and key "codec_name".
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
  // The generated inputs have no end, so -t 3 is what stops them: 3 s at 10 fps make the 30
  // pictures expected of the source at the end of the test.
  cmd += "-t 3 " + std::string(c.video) + " " + Quote(src) + " 2>&1";
  int status = 0;
  std::string out = RunCommand(cmd, &status);
  ASSERT_EQ(0, status) << cmd << "\n" << out;

  CZrTime start;
  ASSERT_TRUE(start.ParseISO8601("2024-05-01T10:00:00"));
  Source in;
  ASSERT_TRUE(in.Open(src, start)) << src;
  CZrAviFileW* w = new CZrAviFileW();
  ClosedLog log;
  w->Attach(&log, log.handler());
  const std::string path = dir / "rec.avi";
  ASSERT_EQ(0, w->Open(path.c_str(), 0, 1, 2));
  uint64_t audioPackets = 0;
  while (CPacket* p = in.Next()) {
    audioPackets += p->FrameIsAudio();
    int r = w->WriteFrame(p);
    // The reference from Next is given back before the result is checked, so a failing assertion
    // does not leak the record.
    p->Release();
    ASSERT_EQ(0, r);
  }
  // Close runs while the log is still attached, so that the segment it finishes can be logged as
  // well; the log is detached before the writer is released.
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
      // A-law goes in but 16-bit PCM is stored, so each payload byte becomes two: a 40 ms packet
      // of 320 bytes takes 640 in the file.
      EXPECT_EQ("pcm_s16le", a["codec_name"]);
      EXPECT_EQ("8000", a["sample_rate"]);
      EXPECT_EQ("1", a["channels"]);
      EXPECT_GT(audioBytes, 0u);
      EXPECT_EQ(std::to_string(scan.chunks.size() - scan.videoChunks()), a["nb_read_packets"]);
      // The stream's length in samples, over its rate: the audio duration.
      const double recorded = audioBytes / 2 / 8000.0;
      const double told = atof(a["nb_frames"].c_str()) / atof(a["sample_rate"].c_str());
      // The header may differ from the stored bytes by one chunk at most: with a largest chunk of
      // 640 bytes that is 640 / 2 / 8000 = 0.04 s.
      EXPECT_NEAR(recorded, told, largestAudio / 2 / 8000.0 + 1e-6);
      // And every sample decodes.
      std::string pcm = RunCommand("ffmpeg -nostdin -v error -i " + Quote(e.name) + " -map 0:a -f s16le - 2>/dev/null");
      EXPECT_EQ(audioBytes, pcm.size());
    }
    std::string errors;
    std::vector<std::string> hashes = VideoHashes(e.name, &errors);
    EXPECT_EQ("", errors);
    EXPECT_EQ(scan.videoChunks(), hashes.size());
    // Segments are joined in the order they were logged, so a picture lost, repeated or damaged at
    // a cut shows up as a difference from the source's list.
    joined.insert(joined.end(), hashes.begin(), hashes.end());
  }
  std::string srcErrors;
  std::vector<std::string> source = VideoHashes(src, &srcErrors);
  ASSERT_EQ(30u, source.size()) << srcErrors;
  EXPECT_EQ(source, joined);
}

// The H.264 and H.265 options fix a key frame at every tenth picture and switch off scene-cut
// ones, and no picture refers across a key frame. Segments cut there therefore decode on their
// own, and their pictures join up in display order. Motion JPEG needs none of this, as each
// picture stands alone.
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

// H.264 with three B-frames comes in decode order with presentation times
// that go back; one segment of 3 s: the header has the source's exact rate
// (NTSC rates as n x 1000 / 1001, not rounded to a whole or a hundredth of
// a frame, whose error grows with every frame), ffprobe gives the source's
// duration within a frame and every frame lies within a millisecond of the
// source's time for it.
struct BFrameRateCase {
  const char* name;
  const char* rate;    // ffmpeg's frame rate
  float fps;           // of the records
  uint32_t strhRate;   // the header's rate and scale
  uint32_t strhScale;
  const char* probed;  // ffprobe's r_frame_rate of the recording
};
void PrintTo(const BFrameRateCase& c, std::ostream* os) { *os << c.name; }

class AviJudgeBFrameRate : public ::testing::TestWithParam<BFrameRateCase> {};

// The presentation times of a file's video packets in seconds, in order.
std::vector<double> VideoTimes(const std::string& path) {
  std::vector<double> t;
  std::string out = RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,dts_time "
                               "-of csv=p=0 " + Quote(path) + " 2>/dev/null");
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    // AVI packets carry a decoding time only.
    const std::string pts = line.substr(0, line.find(','));
    // A line reads "pts,dts": "N/A,0.040000" yields 0.04 from the second field, while a line with
    // a presentation time yields the first.
    t.push_back(atof(pts == "N/A" || pts.empty() ? line.substr(line.find(',') + 1).c_str() : pts.c_str()));
  }
  // The source lists its packets in decoding order, for example 0, 0.12, 0.04, 0.08. Sorting puts
  // them in display order, so that entry i means the same picture as entry i of the recording.
  std::sort(t.begin(), t.end());
  return t;
}

TEST_P(AviJudgeBFrameRate, DurationIsTheSources) {
  const BFrameRateCase& c = GetParam();
  TempDir dir;
  const std::string src = dir / "src.mkv";
  std::string cmd = std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=") + c.rate +
                    " -t 3 -c:v libx264 -preset veryfast -bf 3 -pix_fmt yuv420p " + Quote(src) + " 2>&1";
  int status = 0;
  std::string out = RunCommand(cmd, &status);
  ASSERT_EQ(0, status) << cmd << "\n" << out;
  const double srcDuration = atof(RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                             Quote(src) + " 2>&1").c_str());
  // atof turns an error text from ffprobe into 0, so this bound also catches a failed probe before
  // the value is compared.
  ASSERT_GT(srcDuration, 2.5);

  CZrTime start;
  ASSERT_TRUE(start.ParseISO8601("2024-05-01T10:00:00"));
  Source in;
  ASSERT_TRUE(in.Open(src, start, c.fps)) << src;
  CZrAviFileW* w = new CZrAviFileW();
  ClosedLog log;
  w->Attach(&log, log.handler());
  // The third argument is 60 where AviJudge passes 1, and the whole 3 s clip is expected to stay
  // in one segment.
  ASSERT_EQ(0, w->Open((dir / "rec.avi").c_str(), 0, 60, 2));
  bool backwards = false;
  uint64_t last = 0;
  while (CPacket* p = in.Next()) {
    // Notes whether any stamp is lower than the one before it. Without such a step the rate
    // measurement would not be tried on reordered times, so the test insists on it below.
    backwards |= p->FrameGetTimeStamp() < last;
    last = p->FrameGetTimeStamp();
    int r = w->WriteFrame(p);
    p->Release();
    ASSERT_EQ(0, r);
  }
  ASSERT_EQ(0, w->Close());
  w->Detach(&log, log.handler());
  w->Release();
  ASSERT_TRUE(backwards) << "the source has no B-frames";
  ASSERT_EQ(1u, log.entries.size());
  const std::string& avi = log.entries[0].name;
  std::vector<uint8_t> b = ReadAll(avi);
  // The header's rate is the four bytes at 132 to 135, just behind its scale at 128, so the file
  // must reach past both.
  ASSERT_GT(b.size(), 136u);
  EXPECT_EQ(c.strhScale, U32(b, 128));
  EXPECT_EQ(c.strhRate, U32(b, 132));
  const std::string probed = RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate "
                                        "-of csv=p=0 " + Quote(avi) + " 2>&1");
  EXPECT_EQ(std::string(c.probed) + "\n", probed);
  const double duration = atof(RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                          Quote(avi) + " 2>&1").c_str());
  EXPECT_NEAR(srcDuration, duration, 1.0 / c.fps);
  const std::vector<double> want = VideoTimes(src), got = VideoTimes(avi);
  ASSERT_EQ(want.size(), got.size());
  // Times are taken relative to the first picture, so a different starting offset does not count.
  // Source times are rounded to the millisecond, hence the tolerance. A rounded rate fails it: at
  // frame 89, 30 fps gives 2.9667 s but 30000/1001 gives 2.9696 s, 3 ms apart.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(want[i] - want[0], got[i] - got[0], 0.0011) << "frame " << i;
}

// 30 and 30000/1001 share the header rate 30000 and differ in the scale alone, 1000 against 1001.
// The records carry the NTSC rates rounded, such as 29.97, so the exact fraction cannot simply be
// copied from them.
INSTANTIATE_TEST_SUITE_P(
    Rates, AviJudgeBFrameRate,
    ::testing::Values(BFrameRateCase{"fps25", "25", 25, 25000, 1000, "25/1"},
                      BFrameRateCase{"fps29_97", "30000/1001", 29.97f, 30000, 1001, "30000/1001"},
                      BFrameRateCase{"fps30", "30", 30, 30000, 1000, "30/1"},
                      BFrameRateCase{"fps23_976", "24000/1001", 23.976f, 24000, 1001, "24000/1001"},
                      BFrameRateCase{"fps59_94", "60000/1001", 59.94f, 60000, 1001, "60000/1001"}),
    [](const ::testing::TestParamInfo<BFrameRateCase>& i) { return std::string(i.param.name); });

}  // namespace
