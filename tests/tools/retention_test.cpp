// Retention on a small real file system: a tmpfs of 8 MiB mounted for the
// test holds a recording of 20 MiB, which runs to its end while the oldest
// segments are deleted; protected and newest segments stay and play, and
// the catalogue matches the files. Needs the right to mount (root); skipped
// with a message otherwise. The age and size rules need no small disk.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include "catalog_test.h"

using namespace zrtest;

namespace {

const std::string kSample = ZRRECORD_SAMPLE_FILE;

class RetentionTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_dir = new TempDir;
    // 121 times the sample: 726 s of media, 20 MiB.
    RunResult r = zrtest::Run({"ffmpeg", "-v", "error", "-y", "-stream_loop", "120", "-i", kSample, "-c", "copy",
                       *s_dir / "long.mkv"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    m_mnt = m_dir / "mnt";
    std::filesystem::create_directories(m_mnt);
    if (mount("tmpfs", m_mnt.c_str(), "tmpfs", 0, "size=8m") != 0)
      GTEST_SKIP() << "cannot mount a small file system here (" << strerror(errno) << "): run as root";
    m_mounted = true;
    m_root = m_mnt + "/root";
    std::filesystem::create_directories(m_root);
  }
  void TearDown() override {
    if (m_mounted) umount2(m_mnt.c_str(), MNT_DETACH);
  }
  static TempDir* s_dir;
  TempDir m_dir;
  std::string m_mnt, m_root;
  bool m_mounted = false;
};
TempDir* RetentionTest::s_dir = nullptr;

TEST_F(RetentionTest, ALongRecordingOnASmallDiskRunsToItsEndAndKeepsTheNewestAndTheProtected) {
  struct Case {
    const char* ext;
    std::vector<std::string> rules;
    bool whole;  // every segment finished whole (no write met the full disk)
  } cases[] = {
      {"dav", {"--keep-free", "1M"}, true},
      {"mp4", {"--keep-free", "1M"}, true},
      // No reserve of the disk check under the floor: the MP4 writer, which
      // writes its samples a chunk at a time, would meet the full disk
      // itself; room is made while it writes.
      {"mp4", {"--keep-free", "256K", "--reserve-mb", "0"}, true},
      {"avi", {"--keep-size", "3M", "--keep-free", "512K"}, true},
      // No floor: the disk fills, the write that finds it full deletes and
      // is tried again.
      {"dav", {"--keep-free", "0"}, true},
      // The same for MP4, whose segment takes nothing more once a write
      // failed: it ends early, and the recording goes on in a new one.
      {"mp4", {"--keep-free", "0"}, false},
  };
  for (const Case& c : cases) {
    std::string trace = c.ext;
    for (const std::string& rule : c.rules) trace += " " + rule;
    SCOPED_TRACE(trace);
    std::filesystem::remove_all(m_root);
    std::filesystem::create_directories(m_root);
    std::vector<std::string> common = {"--root", m_root, "--camera", "cam", "--time-s", "10"};
    common.insert(common.end(), c.rules.begin(), c.rules.end());
    // A first recording, protected as evidence.
    std::vector<std::string> a = {"record", kSample, m_root + "/cam/evidence." + c.ext, "--start",
                                  "2024-05-01T09:00:00"};
    a.insert(a.end(), common.begin(), common.end());
    RunResult r = Zr(a);
    ASSERT_EQ(r.status, 0) << Show(r);
    r = Zr({"protect", m_root, "--camera", "cam", "--from", "2024-05-01T09:00:00", "--to", "2024-05-01T09:00:05"});
    ASSERT_EQ(r.status, 0) << Show(r);

    a = {"record", *s_dir / "long.mkv", m_root + "/cam/long." + c.ext, "--start", "2024-05-01T10:00:00"};
    a.insert(a.end(), common.begin(), common.end());
    r = Zr(a);
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_NE(r.out.find("recorded 18150 video"), std::string::npos) << "every packet was recorded\n" << r.out;
    EXPECT_NE(r.err.find("retention: deleted cam/long." + std::string(c.ext)), std::string::npos)
        << "the oldest segment went, with its reason logged\n" << r.err;
    if (c.whole) {
      EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("the recording goes on into " + m_root + "/cam/long_"), std::string::npos) << r.err;
    }

    Listing l = List(m_root, {});
    std::set<std::string> files = FilesUnder(m_root);
    EXPECT_EQ(l.Paths(), files) << "the catalogue matches the files";
    EXPECT_FALSE(files.count("cam/long." + std::string(c.ext)));
    ASSERT_TRUE(files.count("cam/evidence." + std::string(c.ext))) << "the protected segment stays";
    ASSERT_FALSE(l.segments.empty());
    const JsonObject& newest = l.segments.back();
    EXPECT_EQ(newest.at("end"), "2024-05-01T10:12:05.960") << "the newest segment is there";
    for (const std::string& kept : {std::string("cam/evidence.") + c.ext, newest.at("path")}) {
      RunResult p = Zr({"play", m_root + "/" + kept, "--quiet"});
      EXPECT_EQ(p.status, 0) << kept << "\n" << Show(p);
    }
    r = Zr({"index", m_root});
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_NE(r.out.find("0 added, 0 removed"), std::string::npos) << r.out;
  }
}

// The age and size limits hold at start and after each closed segment;
// protected segments stay whatever the rules say.
TEST(RetentionRules, AgeAndSizeLimitsDeleteTheOldestUnprotectedSegments) {
  struct Case {
    std::vector<std::string> rules;
    const char* why;
    std::set<std::string> left;
  } cases[] = {
      // The segments of 2024 are years old: all but the protected one go.
      {{"--keep-days", "1"}, "older than --keep-days 1", {"cam/old.dav", "cam/new.dav", "cam/new_2.dav", "cam/new_3.dav"}},
      // 100 KiB: the oldest go until the rows hold less; the protected stays.
      {{"--keep-size", "100K"}, "more than --keep-size", {"cam/old.dav", "cam/new_3.dav"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    const std::string root = dir / "root";
    std::filesystem::create_directories(root);
    RunResult r = Zr({"record", kSample, root + "/cam/old.dav", "--root", root, "--camera", "cam", "--start",
                      "2024-05-01T10:00:00", "--time-s", "2"});
    ASSERT_EQ(r.status, 0) << Show(r);
    r = Zr({"protect", root, "--camera", "cam", "--from", "2024-05-01T10:00:00", "--to", "2024-05-01T10:00:01"});
    ASSERT_EQ(r.status, 0) << Show(r);
    std::vector<std::string> a = {"record", kSample, root + "/cam/new.dav", "--root", root, "--camera", "cam",
                                  "--time-s", "2"};
    a.insert(a.end(), c.rules.begin(), c.rules.end());
    r = Zr(a);
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    Listing l = List(root, {});
    EXPECT_EQ(l.Paths(), FilesUnder(root));
    EXPECT_EQ(FilesUnder(root), c.left);
  }
}

}  // namespace
