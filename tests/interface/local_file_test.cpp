// Opening local files by UTF-8 path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "zr_file.h"

#include "local_file.h"
#include "zr_fs.h"

namespace {

TEST(LocalFileTest, OpensNonAsciiNames) {
  std::string p = testing::TempDir() + "/\xE9\x80\x9A\xE9\x81\x93-caf\xC3\xA9-" + std::to_string(getpid()) + ".dav";
  FILE* f = OpenLocalFile(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("abc", f);
  fclose(f);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);  // the file carries exactly that name
  EXPECT_EQ(st.st_size, 3);
  FILE* r = OpenLocalFile(p.c_str(), "rb");
  ASSERT_NE(r, nullptr);
  fclose(r);
  unlink(p.c_str());
}

TEST(LocalFileTest, LongPathGoesToTheNarrowOpen) {
  // 300 characters: too long for the 256-unit wide buffer.
  std::string dir = testing::TempDir() + "/zr_long_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0777);
  std::string p = dir;
  while (p.size() < 260) {
    p += "/" + std::string(40, 'd');
    mkdir(p.c_str(), 0777);
  }
  p += "/" + std::string(300 - p.size() - 5, 'f') + ".dav";
  ASSERT_EQ(p.size(), 300u);
  FILE* f = OpenLocalFile(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(access(p.c_str(), F_OK), 0);
  std::string cmd = "rm -rf '" + dir + "'";
  (void)system(cmd.c_str());
}

TEST(LocalFileTest, FailsOnMissingFilesAndInjectedFaults) {
  EXPECT_EQ(OpenLocalFile("/nonexistent-dir/x.dav", "rb"), nullptr);
  EXPECT_EQ(OpenLocalFile(nullptr, "rb"), nullptr);
  EXPECT_EQ(OpenLocalFile("x", nullptr), nullptr);
  ZrFSSetFaultHook([](void*, int op, const char*) { return op == ZRFS_OP_OPEN ? 28 : 0; }, nullptr);
  std::string p = testing::TempDir() + "/zr_fault_" + std::to_string(getpid());
  errno = 0;
  EXPECT_EQ(OpenLocalFile(p.c_str(), "wb"), nullptr);
  EXPECT_EQ(errno, 28);
  ZrFSSetFaultHook(nullptr, nullptr);
  EXPECT_NE(access(p.c_str(), F_OK), 0);  // nothing was created
}

// Only regular files are opened (writing also takes character devices, the
// sinks /dev/null and /dev/full); the rest is refused at once, never waited
// on: a FIFO without a peer would otherwise block the open for ever.
TEST(LocalFileTest, OpensOnlyRegularFiles) {
  std::string dir = testing::TempDir() + "/zr_kinds_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  std::string fifo = dir + "/pipe.dav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  struct Case {
    std::string path;
    const char* mode;
    int err;  // 0: opened
  };
  const Case cases[] = {
      {dir, "rb", EISDIR},
      {dir, "wb", EISDIR},
      {fifo, "rb", ENXIO},
      {fifo, "wb", ENXIO},
      {"/dev/null", "rb", ENXIO},
      {"/dev/null", "wb", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.mode);
    errno = 0;
    FILE* f = OpenLocalFile(c.path.c_str(), c.mode);
    if (c.err == 0) {
      EXPECT_NE(f, nullptr);
    } else {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(errno, c.err);
    }
    if (f) fclose(f);
  }
  unlink(fifo.c_str());
  rmdir(dir.c_str());
}

// The wide buffer holds 256 units with the terminator: a path of 255 units
// (here with a surrogate pair at its end) still fits, one of 256 does not.
TEST(LocalFileTest, WideBufferTakes255Units) {
  struct Case {
    std::string text;
    int units;  // answered, terminator included; 0 = does not fit
  };
  const std::string pair = "\xF0\x9F\x98\x80";  // U+1F600: two units
  const Case cases[] = {
      {std::string(255, 'a'), 256},
      {std::string(256, 'a'), 0},
      {std::string(253, 'a') + pair, 256},
      {std::string(254, 'a') + pair, 0},
  };
  for (const Case& c : cases) {
    char16_t buf[256];
    EXPECT_EQ(ZrUtf8ToUtf16(c.text.c_str(), buf, 256), c.units) << c.text.size();
  }
  // And such a path opens.
  std::string dir = testing::TempDir() + "/zr_w255_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  std::string p = dir + "/" + std::string(255 - dir.size() - 1, 'n');
  ASSERT_EQ(p.size(), 255u);
  FILE* f = OpenLocalFile(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  unlink(p.c_str());
  rmdir(dir.c_str());
}

}  // namespace
