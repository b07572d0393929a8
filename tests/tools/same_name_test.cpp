// Recorders started at once on one output name: one records, every other one
// is refused because the name is in use, and says so.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace {

TEST(SameName, SixtyFourRecordersOneRecordsTheOthersFail) {
  zrtest::ScratchDir dir("zr_same_");
  ASSERT_FALSE(dir.path().empty());
  const std::string out = dir / "cam.dav";
  constexpr int kRecorders = 64;
  std::vector<pid_t> pids;
  for (int i = 0; i < kRecorders; ++i) {
    const std::string err = dir / ("err" + std::to_string(i));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, 1);
      dup2(e, 2);
      // Paced: the one that gets the name holds it for its six seconds.
      execl(ZRRECORD_EXE, ZRRECORD_EXE, "record", ZRRECORD_SAMPLE_FILE, out.c_str(), "--realtime",
            (char*)nullptr);
      _exit(127);
    }
    pids.push_back(pid);
  }
  int recorded = 0, refused = 0;
  for (int i = 0; i < kRecorders; ++i) {
    int st = 0;
    ASSERT_EQ(waitpid(pids[i], &st, 0), pids[i]);
    ASSERT_TRUE(WIFEXITED(st));
    const std::vector<uint8_t> e = zrtest::ReadAll(dir / ("err" + std::to_string(i)));
    const std::string err(e.begin(), e.end());
    if (WEXITSTATUS(st) == 0) {
      ++recorded;
    } else {
      EXPECT_EQ(WEXITSTATUS(st), 1) << err;
      EXPECT_NE(err.find("RESULT_OPEN_FAILED (-20): the name is in use"), std::string::npos) << err;
      ++refused;
    }
  }
  EXPECT_EQ(recorded, 1);
  EXPECT_EQ(refused, kRecorders - 1);
  // The one recording is whole: six seconds of the sample.
  const std::string info = zrtest::RunCommand(std::string(ZRRECORD_EXE) + " play '" + out + "' --quiet");
  EXPECT_NE(info.find("played 150 video"), std::string::npos) << info;
}

}  // namespace
