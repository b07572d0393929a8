// Opening local files by UTF-8 path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

}  // namespace
