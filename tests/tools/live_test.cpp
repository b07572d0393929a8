// End-to-end tests of zrrecord record on live sources: ffmpeg sends an
// H.264 stream over loopback and the recorder runs until it is interrupted,
// the source stops, or its duration is over. ffmpeg's frame checksums of what
// was sent judge what was recorded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "live_util.h"
#include "media_input_clock.h"

using namespace zrtest;

namespace {

const std::string kExe = ZRRECORD_EXE;
const size_t kGop = 25;  // frames from one key frame to the next in what is sent

// A UDP port on loopback that nothing holds at the moment.
int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, (sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// An even port for RTP whose odd neighbour (for RTCP) is free as well.
int FreeRtpPort() {
  for (int i = 0; i < 100; ++i) {
    int port = FreeUdpPort();
    if (port <= 0 || port % 2 != 0 || port > 65534) continue;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)(port + 1));
    bool free = fd >= 0 && bind(fd, (sockaddr*)&a, sizeof a) == 0;
    if (fd >= 0) close(fd);
    if (free) return port;
  }
  return -1;
}



class LiveTest : public ::testing::Test {
protected:
  // An MPEG-TS file of seconds of H.264 at 25 fps, a key frame every second
  // with its parameter sets in band, sent by Sender as it would come from a
  // camera.
  static void SetUpTestSuite() {
    s_dir = new TempDir;
    RunResult r = zrtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                       "testsrc=size=160x120:rate=25", "-t", "16", "-c:v", "libx264", "-pix_fmt",
                       "yuv420p", "-g", std::to_string(kGop), "-bf", "0", "-f", "mpegts", *s_dir / "sent.ts"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string err;
    s_sentMd5 = new std::vector<std::string>(FrameMd5({"-i", *s_dir / "sent.ts"}, &err));
    ASSERT_EQ(s_sentMd5->size(), 400u) << err;
  }
  static void TearDownTestSuite() {
    delete s_sentMd5;
    delete s_dir;
    s_sentMd5 = nullptr;
    s_dir = nullptr;
  }

  // ffmpeg sending the file at its own rate, as a camera would, to url in
  // the format given.
  static std::vector<std::string> Sender(const std::string& format, const std::string& url,
                                         const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-re",
                                     "-i", *s_dir / "sent.ts", "-c", "copy"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const std::string& a : {std::string("-f"), format, url}) argv.push_back(a);
    return argv;
  }

  // Checks that each segment starts on a key frame and carries arrival
  // times between from and to (epoch milliseconds), and that the video of
  // all of them is made of unbroken runs of what was sent, each from a key
  // frame (the sender's first, or after a loss). Answers the runs' lengths.
  std::vector<size_t> SentRuns(const std::vector<std::string>& segments, int64_t from, int64_t to) {
    std::string joined;
    uint64_t last = 0;
    for (const std::string& seg : segments) {
      RunResult r = zrtest::Run({kExe, "play", seg}, {"TZ=UTC"});
      EXPECT_EQ(r.status, 0) << seg << "\n" << r.err;
      std::vector<PlayedPacket> packets = PlayedPackets(r.out);
      EXPECT_FALSE(packets.empty()) << seg;
      if (packets.empty()) continue;
      EXPECT_EQ(packets.front().type, "video-key") << seg;
      for (const PlayedPacket& p : packets) {
        EXPECT_GE(p.timestamp, last) << seg << " " << p.time;
        EXPECT_GE((int64_t)p.timestamp, from) << seg << " " << p.time;
        // The stamps are placed at the least delay seen while the stream was
        // joined; a packet that comes faster than any of those (the sender
        // was slowed then) may arrive before its stamp by up to what the
        // clock leaves alone.
        EXPECT_LE((int64_t)p.timestamp, to + zrtool::LiveClock::kToleranceMs) << seg << " " << p.time;
        last = p.timestamp;
      }
      std::string es = dir / "dump.h264";
      r = zrtest::Run({kExe, "play", seg, "--quiet", "--dump-video", es});
      EXPECT_EQ(r.status, 0) << r.err;
      joined += ReadText(es);
    }
    std::string all = dir / "all.h264";
    {
      std::ofstream f(all, std::ios::binary);
      f << joined;
    }
    std::string err;
    std::vector<std::string> got = FrameMd5({"-f", "h264", "-i", all}, &err);
    EXPECT_FALSE(got.empty()) << err;
    const std::vector<std::string>& sent = *s_sentMd5;
    std::vector<size_t> runs;
    size_t next = sent.size();  // the sent frame that continues the run
    for (size_t i = 0; i < got.size(); ++i) {
      if (next < sent.size() && got[i] == sent[next]) {
        ++runs.back();
        ++next;
        continue;
      }
      auto at = std::find(sent.begin(), sent.end(), got[i]);
      if (at == sent.end()) {
        ADD_FAILURE() << "recorded frame " << i << " was never sent";
        return runs;
      }
      next = (size_t)(at - sent.begin());
      EXPECT_EQ(next % kGop, 0u) << "recorded frame " << i << " is sent frame " << next
                                 << ", not a key frame";
      runs.push_back(1);
      ++next;
    }
    return runs;
  }

  TempDir dir;
  static TempDir* s_dir;
  static std::vector<std::string>* s_sentMd5;
};

TempDir* LiveTest::s_dir = nullptr;
std::vector<std::string>* LiveTest::s_sentMd5 = nullptr;

// SIGINT ends the recording as the end of a file would: the open segment is
// closed and announced, and every frame up to then is in the segments.
TEST_F(LiveTest, InterruptedUdpRecordingKeepsEveryFrameFromAKeyFrame) {
  const int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  const int64_t before = NowMs();
  Child recorder({kExe, "record", url, dir / "cam.dav", "--time-s", "2"});
  Child sender(Sender("mpegts", url));
  // Two whole segments, then the interruption in the third.
  ASSERT_TRUE(recorder.WaitForLine("closed")) << recorder.Show();
  ASSERT_TRUE(recorder.WaitForLine("closed")) << recorder.Show();
  recorder.Signal(SIGINT);
  EXPECT_EQ(recorder.Wait(), 130) << recorder.Show();
  const int64_t after = NowMs();
  sender.Signal(SIGKILL);

  std::vector<std::string> segments = ClosedFiles(recorder.lines());
  ASSERT_GE(segments.size(), 3u) << recorder.Show();
  const std::string& lastClosed = *std::find_if(recorder.lines().rbegin(), recorder.lines().rend(),
                                                [](const std::string& l) { return l.rfind("closed", 0) == 0; });
  EXPECT_NE(lastClosed.find("writer closed"), std::string::npos) << recorder.Show();
  EXPECT_NE(recorder.lines().back().find("recorded "), std::string::npos) << recorder.Show();
  // Two segments of two seconds at least: 100 frames or more, none lost.
  std::vector<size_t> runs = SentRuns(segments, before, after);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_GE(runs[0], 100u);
}

// A source that goes silent is reported once --timeout has passed, and the
// recording then ends as cleanly as an interrupted one, with status 1.
TEST_F(LiveTest, SilentSourceEndsTheRecordingAfterTheTimeout) {
  const int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  const int64_t before = NowMs();
  Child recorder({kExe, "record", url, dir / "cam.dav", "--time-s", "1", "--timeout", "2"});
  Child sender(Sender("mpegts", url));
  ASSERT_TRUE(recorder.WaitForLine("closed")) << recorder.Show();
  sender.Signal(SIGKILL);
  sender.Wait();
  EXPECT_EQ(recorder.Wait(), 1) << recorder.Show();
  const int64_t after = NowMs();
  EXPECT_NE(recorder.err().find("no data from " + url + " for 2 s"), std::string::npos)
      << recorder.Show();
  std::vector<std::string> segments = ClosedFiles(recorder.lines());
  ASSERT_GE(segments.size(), 2u) << recorder.Show();
  EXPECT_NE(recorder.lines().back().find("recorded "), std::string::npos) << recorder.Show();
  std::vector<size_t> runs = SentRuns(segments, before, after);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_GE(runs[0], 25u);
}

// With --reconnect a silent source is opened again, and the recording goes
// on into the same segments from the new stream's first key frame.
TEST_F(LiveTest, ReconnectGoesOnWithTheNextStream) {
  const int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  const int64_t before = NowMs();
  Child recorder({kExe, "record", url, dir / "cam.dav", "--time-s", "1", "--timeout", "1",
                  "--reconnect"});
  {
    // Two segments, so that the first stream ends past the frame from which
    // the second one is recorded and the two runs cannot join.
    Child first(Sender("mpegts", url));
    ASSERT_TRUE(recorder.WaitForLine("closed")) << recorder.Show();
    ASSERT_TRUE(recorder.WaitForLine("closed")) << recorder.Show();
  }  // killed here
  ASSERT_TRUE(recorder.WaitForError("connecting to " + url + " again in 1 s")) << recorder.Show();
  Child second(Sender("mpegts", url));
  ASSERT_TRUE(recorder.WaitForError("connected to " + url + " again")) << recorder.Show();
  ASSERT_TRUE(recorder.WaitForLine("closed")) << recorder.Show();
  recorder.Signal(SIGINT);
  EXPECT_EQ(recorder.Wait(), 130) << recorder.Show();
  const int64_t after = NowMs();
  std::vector<std::string> segments = ClosedFiles(recorder.lines());
  std::vector<size_t> runs = SentRuns(segments, before, after);
  ASSERT_EQ(runs.size(), 2u) << "one run from each sender";
}

// RTP described by an SDP file, recorded for a given duration: status 0 and
// the frames of that time.
TEST_F(LiveTest, RtpFromAnSdpFileIsRecordedForTheDuration) {
  const int port = FreeRtpPort();
  ASSERT_GT(port, 0);
  const std::string sdp = dir / "cam.sdp";
  const int64_t before = NowMs();
  Child sender(Sender("rtp", "rtp://127.0.0.1:" + std::to_string(port), {"-sdp_file", sdp}));
  // ffmpeg writes the SDP file once it sends.
  for (int i = 0; i < 200 && ReadText(sdp).find("m=video") == std::string::npos; ++i)
    usleep(50 * 1000);
  ASSERT_NE(ReadText(sdp).find("m=video"), std::string::npos);
  RunResult r = zrtest::Run({kExe, "record", sdp, dir / "rtp.dav", "--duration", "2"}, {"TZ=UTC"});
  const int64_t after = NowMs();
  sender.Signal(SIGKILL);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> segments = ClosedFiles(Lines(r.out));
  ASSERT_EQ(segments.size(), 1u) << r.out;
  // Two seconds from the first packet: close to 50 frames.
  std::vector<size_t> runs = SentRuns(segments, before, after);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_GE(runs[0], 48u);
  EXPECT_LE(runs[0], 51u);
}

// Options that only a live source takes, and their values.
TEST(LiveOptionsTest, RefusedWhereTheyDoNotApply) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"udp://127.0.0.1:9", "--timeout", "0"}, "--timeout"},
      {{"udp://127.0.0.1:9", "--timeout", "x"}, "--timeout"},
      {{"udp://127.0.0.1:9", "--duration", "-1"}, "--duration"},
      {{"udp://127.0.0.1:9", "--start", "2024-05-01T10:00:00"}, "--start"},
      {{ZRRECORD_SAMPLE_FILE, "--reconnect"}, "--reconnect"},
      {{ZRRECORD_SAMPLE_FILE, "--timeout", "3"}, "--timeout"},
      {{"udp://127.0.0.1:9", "--realtime"}, "--realtime"},
      {{"rtsp://127.0.0.1:9/cam", "--rtsp-transport", "http"}, "--rtsp-transport"},
      {{"rtsp://127.0.0.1:9/cam", "--input-option", "timeout"}, "KEY=VALUE"},
      {{"rtsp://u:p@127.0.0.1:9/cam", "--credentials-file", "/dev/null"}, "names a user"},
      {{ZRRECORD_SAMPLE_FILE, "--rtsp-transport", "tcp"}, "--rtsp-transport"},
      {{ZRRECORD_SAMPLE_FILE, "--credentials-file", "/dev/null"}, "--credentials-file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kExe, "record", c.args[0], dir / "out.dav"};
    argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
    RunResult r = zrtest::Run(argv);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.says << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// On a file, --duration takes the first seconds of its media.
TEST(LiveOptionsTest, DurationOfAFileIsItsMediaTime) {
  TempDir dir;
  RunResult r = zrtest::Run({kExe, "record", ZRRECORD_SAMPLE_FILE, dir / "cam.dav", "--duration", "2",
                     "--start", "2024-05-01T10:00:00"},
                    {"TZ=UTC"});
  ASSERT_EQ(r.status, 0) << r.err;
  RunResult p = zrtest::Run({kExe, "play", dir / "cam.dav"}, {"TZ=UTC"});
  std::vector<PlayedPacket> packets = PlayedPackets(p.out);
  ASSERT_FALSE(packets.empty()) << p.out << p.err;
  EXPECT_EQ(packets.front().time, "2024-05-01T10:00:00.000");
  EXPECT_LT(DayMs(packets.back().time) - DayMs(packets.front().time), 2000);
  EXPECT_GE(DayMs(packets.back().time) - DayMs(packets.front().time), 1900);
}

// --realtime hands a file's packets over at their own pace: two seconds of
// media take two seconds, and a signal in between ends the recording at once
// with what was sent so far.
TEST(LiveOptionsTest, RealtimeFileComesAtItsOwnPace) {
  TempDir dir;
  auto t0 = std::chrono::steady_clock::now();
  RunResult r = zrtest::Run({kExe, "record", ZRRECORD_SAMPLE_FILE, dir / "cam.dav", "--realtime",
                             "--duration", "2"});
  const int64_t tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - t0)
                             .count();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(tookMs, 1900) << r.out;

  Child rec({kExe, "record", ZRRECORD_SAMPLE_FILE, dir / "int.dav", "--realtime"});
  usleep(1000 * 1000);
  rec.Signal(SIGINT);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rec.Wait(), 130) << rec.Show();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  RunResult p = zrtest::Run({kExe, "play", dir / "int.dav"});
  std::vector<PlayedPacket> packets = PlayedPackets(p.out);
  // About one second of the file's six, from its start.
  ASSERT_FALSE(packets.empty()) << p.err;
  const int64_t span = (int64_t)(packets.back().timestamp - packets.front().timestamp);
  EXPECT_GE(span, 500);
  EXPECT_LE(span, 2500);
}

}  // namespace
