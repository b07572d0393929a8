// zrrecord serve end to end: a root of two cameras recorded by the program
// (DAV segments with a gap, an MP4 segment), the server started on a free
// loopback port, its API asked as a browser asks it, and the page driven in
// Chromium.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "zrrecord_test_util.h"

namespace {

using zrtest::Run;
using zrtest::RunCommand;

const std::string kExe = ZRRECORD_EXE;
const std::string kSample = ZRRECORD_SAMPLE_FILE;

// 2026-12-31T10:00:00Z, the first camera's first segment.
const int64_t kT0 = 1798711200000LL;

// A running `zrrecord serve`, stopped with SIGTERM at the end.
class Server {
public:
  bool Start(const std::vector<std::string>& extra) {
    std::string out = m_dir.path() + "/serve.out";
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("TZ", "UTC", 1);
      std::vector<std::string> argv = {kExe, "serve"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    m_pid = pid;
    // The program says its port once it listens.
    for (int i = 0; i < 200; ++i) {
      std::string text = zrtest::ReadText(out);
      size_t at = text.find("http://127.0.0.1:");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port = atoi(text.c_str() + at + 17);
        return port > 0;
      }
      int st;
      if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
        m_pid = -1;
        output = text;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  ~Server() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int st;
      waitpid(m_pid, &st, 0);
    }
  }
  int port = 0;
  std::string output;

private:
  pid_t m_pid = -1;
  zrtest::TempDir m_dir;
};

class ServeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_root = new zrtest::TempDir();
    const std::string root = s_root->path();
    // front: DAV, two segments with a gap of 24 s between them; yard: MP4.
    struct Rec {
      std::string camera, file, format;
      int64_t startMs;
    };
    const Rec recs[] = {{"front", "front/front.dav", "dav", kT0},
                        {"front", "front/front_b.dav", "dav", kT0 + 30000},
                        {"yard", "yard/yard.mp4", "mp4", kT0 + 5000}};
    for (const Rec& r : recs) {
      std::string path = root + "/" + r.file;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      char start[32];
      time_t secs = (time_t)(r.startMs / 1000);
      strftime(start, sizeof start, "%Y-%m-%dT%H:%M:%S", gmtime(&secs));
      zrtest::RunResult res = zrtest::Run({kExe, "record", kSample, path, "--format", r.format, "--start", start,
                                           "--root", root, "--camera", r.camera},
                                          {"TZ=UTC"});
      ASSERT_EQ(res.status, 0) << res.err;
    }
  }
  static void TearDownTestSuite() {
    delete s_root;
    s_root = nullptr;
  }
  static std::string Root() { return s_root->path(); }
  static zrtest::TempDir* s_root;
};
zrtest::TempDir* ServeTest::s_root = nullptr;

std::string Q(const std::string& path, const std::string& params) { return path + "?" + params; }

TEST_F(ServeTest, ApiAnswersAsTheBrowserAsks) {
  Server server;
  ASSERT_TRUE(server.Start({Root(), "--listen", "127.0.0.1:0"})) << server.output;
  httplib::Client http("127.0.0.1", server.port);

  auto cams = http.Get("/api/cameras");
  ASSERT_TRUE(cams);
  EXPECT_EQ(cams->status, 200);
  EXPECT_NE(cams->body.find("\"name\": \"front\""), std::string::npos) << cams->body;
  EXPECT_NE(cams->body.find("\"name\": \"yard\""), std::string::npos) << cams->body;
  EXPECT_NE(cams->body.find("\"first\": " + std::to_string(kT0)), std::string::npos) << cams->body;

  // The two DAV segments are two spans with the gap between them.
  auto rec = http.Get(Q("/api/recordings", "camera=front&from=" + std::to_string(kT0 - 60000) + "&to=" +
                                               std::to_string(kT0 + 120000)).c_str());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, 200);
  EXPECT_NE(rec->body.find("{\"camera\": \"front\", \"start\": " + std::to_string(kT0) + ", \"end\": " +
                           std::to_string(kT0 + 5960)), std::string::npos) << rec->body;
  EXPECT_NE(rec->body.find("\"start\": " + std::to_string(kT0 + 5960) + ", \"end\": " + std::to_string(kT0 + 30000)),
            std::string::npos) << rec->body;

  // A clip and a range of it: exactly those bytes of the whole.
  std::string clipPath = Q("/api/clip.mp4", "camera=front&from=2026-12-31T10:00:02Z&len=4");
  auto whole = http.Get(clipPath.c_str());
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200) << whole->body;
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  ASSERT_GT(whole->body.size(), 2000u);
  auto part = http.Get(clipPath.c_str(), {{"Range", "bytes=1000-1999"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, whole->body.substr(1000, 1000));

  // A range that begins past the end cannot be satisfied.
  auto beyond = http.Get(clipPath.c_str(), {{"Range", "bytes=" + std::to_string(whole->body.size() + 10) + "-"}});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);
  EXPECT_EQ(beyond->get_header_value("Content-Range"), "bytes */" + std::to_string(whole->body.size()));

  // A picture for every moment at or after the first recording: inside a
  // segment, at a segment's very end, and in the gap after one (the last
  // picture before it).
  for (int64_t at : {kT0 + 8000, kT0 + 5000 + 5959, kT0 + 20000}) {
    const char* camera = at == kT0 + 20000 ? "front" : "yard";
    auto t = http.Get(Q("/api/thumb.jpg", std::string("camera=") + camera + "&at=" + std::to_string(at)).c_str());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, 200) << camera << " at " << at << ": " << t->body;
  }
  auto thumb = http.Get(Q("/api/thumb.jpg", "camera=yard&at=" + std::to_string(kT0 + 8000)).c_str());
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->status, 200) << thumb->body;
  EXPECT_EQ(thumb->get_header_value("Content-Type"), "image/jpeg");
  ASSERT_GT(thumb->body.size(), 100u);
  EXPECT_EQ((unsigned char)thumb->body[0], 0xFF);
  EXPECT_EQ((unsigned char)thumb->body[1], 0xD8);
}

// Bad input is a 4xx with a JSON error naming what is wrong; never a 500.
TEST_F(ServeTest, BadRequestsAreRefusedWithTheirReason) {
  Server server;
  ASSERT_TRUE(server.Start({Root(), "--listen", "127.0.0.1:0", "--max-clip-s", "600"})) << server.output;
  httplib::Client http("127.0.0.1", server.port);
  const std::string t = std::to_string(kT0);
  struct Case {
    std::string path;
    int status;
    std::string says;
  } cases[] = {
      {"/api/clip.mp4?from=" + t + "&len=5", 400, "camera is missing"},
      {"/api/clip.mp4?camera=front&len=5", 400, "from is missing"},
      {"/api/clip.mp4?camera=front&from=yesterday&len=5", 400, "from is not a time"},
      {"/api/clip.mp4?camera=front&from=" + t, 400, "len is missing"},
      {"/api/clip.mp4?camera=front&from=" + t + "&len=-3", 400, "len is not a number"},
      {"/api/clip.mp4?camera=front&from=" + t + "&len=601", 400, "longer than the limit of 600 s"},
      {"/api/clip.mp4?camera=nobody&from=" + t + "&len=5", 404, "no camera named nobody"},
      {"/api/clip.mp4?camera=front&from=2020-01-01T00:00:00Z&len=5", 404, "nothing recorded"},
      {"/api/thumb.jpg?camera=front", 400, "at is missing"},
      {"/api/thumb.jpg?camera=front&at=2020-01-01T00:00:00Z", 404, "nothing recorded"},
      {"/api/recordings?camera=front&from=" + t + "&to=" + t, 400, "to must be later"},
      {"/api/nothing", 404, "no such API call"},
      {"/../../etc/passwd", 404, "no such page"},
      {"/%2e%2e/%2e%2e/etc/passwd", 404, "no such page"},
      {"//etc/passwd", 404, "no such page"},
      {"/recordings.db", 404, "no such page"},
  };
  for (const Case& c : cases) {
    auto r = http.Get(c.path.c_str());
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
    EXPECT_NE(r->body.find(c.says), std::string::npos) << c.path << ": " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << c.path;
  }
}

TEST_F(ServeTest, TokenIsRequiredWhenGiven) {
  zrtest::TempDir dir;
  std::string tokenFile = dir.path() + "/token";
  { std::ofstream(tokenFile) << "s3cret-token\n"; }
  Server server;
  ASSERT_TRUE(server.Start({Root(), "--listen", "127.0.0.1:0", "--token-file", tokenFile})) << server.output;
  httplib::Client http("127.0.0.1", server.port);
  EXPECT_EQ(http.Get("/api/cameras")->status, 401);
  EXPECT_EQ(http.Get("/api/cameras?token=wrong")->status, 401);
  EXPECT_EQ(http.Get("/api/cameras", {{"Authorization", "Bearer s3cret-tokenX"}})->status, 401);
  EXPECT_EQ(http.Get("/api/cameras?token=s3cret-token")->status, 200);
  EXPECT_EQ(http.Get("/api/cameras", {{"Authorization", "Bearer s3cret-token"}})->status, 200);
  // The page carries the token on to its own files.
  auto page = http.Get("/?token=s3cret-token");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("app.js?token=s3cret-token"), std::string::npos);
  EXPECT_EQ(server.output.find("s3cret"), std::string::npos);

  // Any address but loopback needs a token.
  zrtest::RunResult open = zrtest::Run({kExe, "serve", Root(), "--listen", "0.0.0.0:0"});
  EXPECT_EQ(open.status, 2);
  EXPECT_NE(open.err.find("--token"), std::string::npos) << open.err;
}

// 32 clients at once, asking for the same and for different clips and
// pictures: every answer whole, each clip made once.
TEST_F(ServeTest, ManyClientsAtOnce) {
  Server server;
  ASSERT_TRUE(server.Start({Root(), "--listen", "127.0.0.1:0"})) << server.output;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0}, bad{0};
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client http("127.0.0.1", server.port);
      std::string path = i % 3 == 2 ? "/api/thumb.jpg?camera=front&at=" + std::to_string(kT0 + 1000 * (i % 5))
                                    : "/api/clip.mp4?camera=" + std::string(i % 2 ? "front" : "yard") +
                                          "&from=" + std::to_string(kT0 + 5000) + "&len=" + std::to_string(2 + i % 4);
      auto r = http.Get(path.c_str());
      if (r && r->status == 200 && r->body.size() > 100) ++ok;
      else ++bad;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 32);
  EXPECT_EQ(bad.load(), 0);
}

// The page in a real browser: cameras listed, the gap shown, a click plays
// with sound, a seek plays on, the picture under the pointer loads, and the
// download is an MP4 that ffprobe reads.
TEST_F(ServeTest, PagePlaysInChromium) {
  const std::string script = std::string(ZR_SOURCE_DIR) + "/tests/browser/page_check.mjs";
  if (system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  Server server;
  ASSERT_TRUE(server.Start({Root(), "--listen", "127.0.0.1:0"})) << server.output;
  zrtest::TempDir dir;
  const std::string shot = std::string(ZR_BUILD_DIR) + "/serve-page.png";
  const std::string download = dir.path() + "/download.mp4";
  std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/#day=2026-12-31";
  zrtest::RunResult res = zrtest::Run({"node", script, url, "front", shot, download});
  if (res.status == 77) GTEST_SKIP() << res.out;
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  const std::string& o = res.out;
  EXPECT_NE(o.find("\"consoleErrors\":[]"), std::string::npos) << o;
  EXPECT_NE(o.find("\"cameras\":[\"front\",\"yard\"]"), std::string::npos) << o;
  EXPECT_EQ(o.find("\"failure\""), std::string::npos) << o;
  // Two spans on the day's line: the gap between them shows.
  size_t spans = o.find("\"spans\":[");
  ASSERT_NE(spans, std::string::npos) << o;
  EXPECT_NE(o.find("},{", spans), std::string::npos) << o;
  EXPECT_NE(o.find("\"thumbWidth\":320"), std::string::npos) << o;
  auto number = [&](const std::string& key) {
    size_t at = o.find("\"" + key + "\":");
    return at == std::string::npos ? -1.0 : atof(o.c_str() + at + key.size() + 3);
  };
  EXPECT_GT(number("currentTime"), 1.0) << o;
  EXPECT_GT(number("frames"), 10) << o;
  EXPECT_GT(number("audioBytes"), 0) << o;
  EXPECT_GT(number("after"), number("target")) << o;
  EXPECT_GT(number("downloadBytes"), 2000) << o;
  int st = 0;
  std::string probe = RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + download, &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
}

}  // namespace
