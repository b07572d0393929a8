// Catalogued recordings end to end, on both back-ends (the catalogue in the
// root, and a PostgreSQL server the test starts): rows after closes, a
// recorder killed while it writes, sixteen recorders at once, a rebuild from
// the files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "../fs/pg_test_server.h"
#include "catalog_test.h"

using namespace zrtest;

namespace {

const std::string kSample = ZRRECORD_SAMPLE_FILE;

class CatalogRecordTest : public ::testing::TestWithParam<const char*> {
protected:
  void SetUp() override {
    if (std::string(GetParam()) == "postgresql") {
      PgTestServer& pg = PgTestServer::Shared();
      if (pg.Url().empty()) GTEST_SKIP() << pg.Why();
      m_catalog = {"--catalog", pg.Url()};
    }
    m_root = m_dir / "root";
    std::filesystem::create_directories(m_root);
  }
  // The sample (6 s, key frames every second) recorded as camera into
  // root/rel from start, in 2-second segments unless more says otherwise.
  RunResult Record(const std::string& rel, const std::string& camera, const std::string& start,
                   std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"record", kSample, m_root + "/" + rel, "--root", m_root, "--camera", camera,
                                  "--start", start};
    if (std::find(more.begin(), more.end(), "--time-s") == more.end()) more.insert(more.end(), {"--time-s", "2"});
    a.insert(a.end(), more.begin(), more.end());
    a.insert(a.end(), m_catalog.begin(), m_catalog.end());
    return Zr(a);
  }
  Listing Rows() { return List(m_root, m_catalog); }

  TempDir m_dir;
  std::string m_root;
  std::vector<std::string> m_catalog;
};

TEST_P(CatalogRecordTest, EachClosedSegmentIsARowWithItsTimesAndFrames) {
  RunResult r = Record("cam1/a.dav", "front", "2024-05-01T10:00:00");
  ASSERT_EQ(r.status, 0) << Show(r);
  r = Record("cam1/b.mp4", "front", "2024-05-01T11:00:00", {"--time-s", "0"});
  ASSERT_EQ(r.status, 0) << Show(r);
  Listing l = Rows();
  ASSERT_EQ(l.segments.size(), 4u) << "three DAV segments of 2 s and one MP4";
  EXPECT_EQ(l.Paths(), FilesUnder(m_root));
  struct Want {
    const char* path;
    const char* start;
    const char* end;
    const char* reason;
  } want[] = {
      {"cam1/a.dav", "2024-05-01T10:00:00.000", "2024-05-01T10:00:01.960", "next"},
      {"cam1/a_2.dav", "2024-05-01T10:00:02.000", "2024-05-01T10:00:04.992", "next"},
      {"cam1/a_3.dav", "2024-05-01T10:00:05.000", "2024-05-01T10:00:05.960", "closed"},
      {"cam1/b.mp4", "2024-05-01T11:00:00.000", "2024-05-01T11:00:05.960", "closed"},
  };
  long long frames = 0;
  for (size_t i = 0; i < 4; ++i) {
    const JsonObject& s = l.segments[i];
    EXPECT_EQ(s.at("path"), want[i].path);
    EXPECT_EQ(s.at("camera"), "front");
    EXPECT_EQ(s.at("start"), want[i].start) << want[i].path;
    EXPECT_EQ(s.at("end"), want[i].end) << want[i].path;
    EXPECT_EQ(s.at("reason"), want[i].reason) << want[i].path;
    EXPECT_EQ(s.at("video_codec"), "h264");
    EXPECT_EQ(s.at("width"), "320");
    EXPECT_EQ(std::stoll(s.at("bytes")), (long long)std::filesystem::file_size(m_root + "/" + want[i].path));
    if (i < 3) frames += std::stoll(s.at("frames"));
  }
  EXPECT_EQ(frames, 150) << "every video frame of the sample in one of the DAV rows";
  // Segments that touch make one span; the hour between is a gap.
  ASSERT_EQ(l.spans.size(), 2u);
  EXPECT_EQ(l.spans[0].at("start"), "2024-05-01T10:00:00.000");
  EXPECT_EQ(l.spans[0].at("end"), "2024-05-01T10:00:05.960");
  // The listing keeps what overlaps --from and --to.
  Listing part = List(m_root, m_catalog, {"--from", "2024-05-01T10:00:03", "--to", "2024-05-01T10:00:04"});
  ASSERT_EQ(part.segments.size(), 1u);
  EXPECT_EQ(part.segments[0].at("path"), "cam1/a_2.dav");
}

// A recorder killed while it writes leaves rows for what it closed and the
// segment it had open on disk; the next start of that camera, or an index
// once the recorder is gone, enters it. While it runs, a second recorder of
// the camera is refused.
TEST_P(CatalogRecordTest, ARecorderKilledWhileWritingIsReconciledAfterwards) {
  for (const char* reconciler : {"restart", "index"}) {
    SCOPED_TRACE(reconciler);
    m_root = m_dir / reconciler;
    std::filesystem::create_directories(m_root);
    std::vector<std::string> a = {ZRRECORD_EXE, "record", kSample, m_root + "/cam/k.dav", "--root", m_root,
                                  "--camera", "cam", "--start", "2024-05-01T10:00:00", "--time-s", "1",
                                  "--realtime"};
    a.insert(a.end(), m_catalog.begin(), m_catalog.end());
    pid_t pid = fork();
    if (pid == 0) {
      setenv("TZ", "UTC", 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (std::string& s : a) argv.push_back(&s[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Its first segment closed (however slow the machine), it records on for
    // seconds more.
    for (int i = 0; i < 200 && Rows().segments.empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RunResult second = Record("cam/second.dav", "cam", "2024-05-01T12:00:00");
    EXPECT_EQ(second.status, 2) << Show(second);
    EXPECT_NE(second.err.find("being recorded by another recorder"), std::string::npos) << second.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the recorder was still running when killed";

    Listing before = Rows();
    std::set<std::string> files = FilesUnder(m_root);
    ASSERT_FALSE(before.segments.empty());
    // Every row names a file that is there; the open segment has no row, nor
    // one closed a moment before the kill whose row was still to be written.
    for (const std::string& p : before.Paths()) EXPECT_TRUE(files.count(p)) << p;
    const size_t unlisted = files.size() - before.segments.size();
    EXPECT_TRUE(unlisted == 1 || unlisted == 2) << unlisted << " segments without a row";

    std::vector<std::string> ix = {"index", m_root};
    ix.insert(ix.end(), m_catalog.begin(), m_catalog.end());
    RunResult r;
    if (std::string(reconciler) == "restart") {
      r = Record("cam/after.dav", "cam", "2024-05-01T11:00:00");
      ASSERT_EQ(r.status, 0) << Show(r);
      EXPECT_NE(r.err.find("left open"), std::string::npos) << r.err;
    } else {
      r = Zr(ix);
      ASSERT_EQ(r.status, 0) << Show(r);
      EXPECT_NE(r.out.find(std::to_string(before.segments.size() + unlisted) + " rows kept, 0 added"),
                std::string::npos)
          << r.out;
    }
    Listing after = Rows();
    EXPECT_EQ(after.Paths(), FilesUnder(m_root));
    int recovered = 0;
    for (const JsonObject& s : after.segments) {
      if (s.at("reason") != "recovered") continue;
      ++recovered;
      EXPECT_EQ(s.at("start").substr(0, 15), "2024-05-01T10:0") << "its times come from the file";
      EXPECT_GT(std::stoll(s.at("bytes")), 0);
    }
    EXPECT_EQ(recovered, (int)unlisted);
    // Nothing is left for a rebuild to find.
    r = Zr(ix);
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_NE(r.out.find("0 added, 0 removed"), std::string::npos) << r.out;
  }
}

TEST_P(CatalogRecordTest, SixteenRecordersWritingOneCatalogueLoseNoRow) {
  const int kRecorders = 16;
  std::vector<std::thread> threads;
  std::vector<RunResult> results(kRecorders);
  for (int i = 0; i < kRecorders; ++i)
    threads.emplace_back([&, i] {
      std::string cam = "cam" + std::to_string(i);
      results[i] = Record(cam + "/" + cam + ".dav", cam, "2024-05-01T10:00:00", {"--time-s", "1"});
    });
  for (std::thread& t : threads) t.join();
  for (const RunResult& r : results) ASSERT_EQ(r.status, 0) << Show(r);
  Listing l = Rows();
  std::set<std::string> files = FilesUnder(m_root);
  EXPECT_GE(files.size(), (size_t)kRecorders * 3) << "segments of a second or two";
  EXPECT_EQ(l.Paths(), files);
  EXPECT_EQ(l.spans.size(), (size_t)kRecorders) << "one span per camera";
}

// The catalogue follows the files: a row whose file was deleted goes, a
// recording copied in comes in under the camera of its folder.
TEST_P(CatalogRecordTest, IndexReconcilesTheCatalogueWithTheFiles) {
  ASSERT_EQ(Record("cam1/a.dav", "cam1", "2024-05-01T10:00:00").status, 0);
  ASSERT_EQ(Record("cam2/b.avi", "cam2", "2024-05-01T10:00:00").status, 0);
  std::filesystem::remove(m_root + "/cam1/a_2.dav");
  std::filesystem::create_directories(m_root + "/cam3");
  std::filesystem::copy_file(m_root + "/cam1/a.dav", m_root + "/cam3/copy.dav");
  std::vector<std::string> ix = {"index", m_root};
  ix.insert(ix.end(), m_catalog.begin(), m_catalog.end());
  RunResult r = Zr(ix);
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_NE(r.out.find("1 added, 1 removed"), std::string::npos) << r.out;
  Listing l = Rows();
  EXPECT_EQ(l.Paths(), FilesUnder(m_root));
  bool copied = false;
  for (const JsonObject& s : l.segments) {
    if (s.at("path") != "cam3/copy.dav") continue;
    copied = true;
    EXPECT_EQ(s.at("camera"), "cam3");
    EXPECT_EQ(s.at("start"), "2024-05-01T10:00:00.000");
    EXPECT_EQ(s.at("reason"), "indexed");
  }
  EXPECT_TRUE(copied);
  if (m_catalog.empty()) {
    // The catalogue in the root deleted: made again from the files, the AVI
    // rows on the recording time their files state or their modification time.
    for (const char* f : {"recordings.db", "recordings.db-wal", "recordings.db-shm"})
      std::filesystem::remove(m_root + "/" + f);
    r = Zr({"index", m_root});
    ASSERT_EQ(r.status, 0) << Show(r);
    Listing again = Rows();
    EXPECT_EQ(again.Paths(), FilesUnder(m_root));
    for (const JsonObject& s : again.segments) {
      if (s.at("format") == "dav") {
        EXPECT_EQ(s.at("start").substr(0, 16), "2024-05-01T10:00") << s.at("path");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CatalogRecordTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// What is wrong before recording begins ends the command with status 2 and
// a message that names it.
TEST(CatalogRecordErrors, BadRootsAndCataloguesAreRefusedBeforeRecording) {
  TempDir dir;
  const std::string root = dir / "root";
  std::filesystem::create_directories(root);
  {
    FILE* f = fopen((dir / "bad.db").c_str(), "wb");
    ASSERT_TRUE(f);
    fputs("this is not a database, only text that is long enough to be read as one ........", f);
    fclose(f);
  }
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"record", kSample, root + "/a.dav", "--root", dir / "missing"}, "is not a folder"},
      {{"record", kSample, dir / "outside.dav", "--root", root}, "is not inside the root"},
      {{"record", kSample, root + "/a.dav", "--root", root, "--catalog", "sqlite:" + dir / "bad.db"}, "bad.db"},
      {{"record", kSample, root + "/a.dav", "--camera", "x"}, "give --root"},
      {{"record", kSample, root + "/a.dav", "--root", root, "--keep-size", "lots"}, "--keep-size"},
      {{"record", kSample, root + "/a.jpg", "--root", root}, "dav, avi and mp4"},
      {{"list", dir / "missing"}, "is not a folder"},
      {{"export", root, "--camera", "x", "--from", "2024-05-01T10:00:00", "--len", "5", dir / "x.mkv"}, ".mp4"},
  };
  for (const Case& c : cases) {
    RunResult r = Zr(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.says << "\n" << Show(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << Show(r);
  }
  EXPECT_FALSE(std::filesystem::exists(root + "/a.dav")) << "nothing was recorded";
}

}  // namespace
