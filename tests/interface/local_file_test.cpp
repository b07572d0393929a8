// Opening local files by UTF-8 path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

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

namespace {

std::string ReadAll(const std::string& p) {
  std::string s;
  FILE* f = fopen(p.c_str(), "rb");
  if (!f) return s;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

void Put(const std::string& p, const char* text) {
  FILE* f = fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr) << p;
  fputs(text, f);
  fclose(f);
}

// What stands at a segment's name before the writer comes: a new file is
// made in its place, never written through or truncated; what cannot be a
// segment is refused at once.
TEST(NewSegmentTest, WhatStandsAtTheName) {
  std::string dir = testing::TempDir() + "/zr_seg_" + std::to_string(getpid());
  (void)system(("rm -rf '" + dir + "'").c_str());
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  Put(dir + "/target.txt", "target");
  Put(dir + "/old.dav", "old bytes");
  Put(dir + "/readonly.dav", "kept");
  chmod((dir + "/readonly.dav").c_str(), 0444);
  ASSERT_EQ(symlink((dir + "/target.txt").c_str(), (dir + "/link.dav").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (dir + "/dangling.dav").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/folder.dav").c_str(), 0777), 0);
  ASSERT_EQ(symlink((dir + "/folder.dav").c_str(), (dir + "/dirlink.dav").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/pipe.dav").c_str(), 0666), 0);
  const bool root = geteuid() == 0;  // root may write a read-only file
  struct Case {
    std::string name;
    int err;  // 0: a new file is made
  };
  const Case cases[] = {
      {"new.dav", 0},      {"old.dav", 0},          {"link.dav", 0},
      {"dangling.dav", 0}, {"dirlink.dav", 0},      {"folder.dav", EISDIR},
      {"pipe.dav", ENXIO}, {"readonly.dav", root ? 0 : EACCES},
  };
  FILE* reader = fopen((dir + "/old.dav").c_str(), "rb");  // a reader of the old file
  ASSERT_NE(reader, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir + "/" + c.name;
    errno = 0;
    FILE* f = OpenNewSegment(p.c_str());
    if (c.err != 0) {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(errno, c.err);
      continue;
    }
    ASSERT_NE(f, nullptr) << strerror(errno);
    fputs("new", f);
    fclose(f);
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadAll(p), "new");
  }
  EXPECT_EQ(ReadAll(dir + "/target.txt"), "target");  // never written through
  EXPECT_EQ(access((dir + "/folder.dav").c_str(), F_OK), 0);
  char buf[16] = {0};
  EXPECT_EQ(fread(buf, 1, sizeof buf, reader), 9u);  // the reader keeps its bytes
  EXPECT_STREQ(buf, "old bytes");
  fclose(reader);
  // A sink stays a sink.
  FILE* sink = OpenNewSegment("/dev/null");
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(fputs("x", sink), 1);
  fclose(sink);
  // Two sinks at once: a device is not locked.
  FILE* s1 = OpenLocalFile("/dev/null", "wb");
  FILE* s2 = OpenLocalFile("/dev/null", "wb");
  EXPECT_NE(s1, nullptr);
  EXPECT_NE(s2, nullptr);
  if (s1) fclose(s1);
  if (s2) fclose(s2);
  chmod((dir + "/readonly.dav").c_str(), 0644);
  (void)system(("rm -rf '" + dir + "'").c_str());
}

// A segment that a writer holds is neither removed nor written over, by a
// writer of this process or of another; once it is closed the name is free.
TEST(NewSegmentTest, NameHeldByAWriterIsInUse) {
  std::string p = testing::TempDir() + "/zr_held_" + std::to_string(getpid()) + ".dav";
  unlink(p.c_str());
  FILE* first = OpenNewSegment(p.c_str());
  ASSERT_NE(first, nullptr);
  fputs("first", first);
  fflush(first);
  errno = 0;
  EXPECT_EQ(OpenNewSegment(p.c_str()), nullptr);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(OpenLocalFile(p.c_str(), "wb"), nullptr);
  pid_t child = fork();
  if (child == 0) {
    FILE* f = OpenNewSegment(p.c_str());
    _exit(f == nullptr && errno == EBUSY ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadAll(p), "first");
  fclose(first);
  FILE* second = OpenNewSegment(p.c_str());
  ASSERT_NE(second, nullptr);
  fclose(second);
  EXPECT_EQ(ReadAll(p), "");
  unlink(p.c_str());
}

// 64 writers of 64 processes start on one name at once: exactly one gets
// it, every other open fails as in use, and the file holds the one's bytes.
TEST(NewSegmentTest, SixtyFourWritersOnOneName) {
  std::string p = testing::TempDir() + "/zr_64_" + std::to_string(getpid()) + ".dav";
  Put(p, "an older recording");
  constexpr int kWriters = 64;
  int go[2], done[2], release[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  ASSERT_EQ(pipe(release), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kWriters; ++i) {
    pid_t k = fork();
    ASSERT_GE(k, 0);
    if (k == 0) {
      close(go[1]);
      close(done[0]);
      close(release[1]);
      char c;
      if (read(go[0], &c, 1) != 0) _exit(3);  // all start together at the close
      FILE* f = OpenNewSegment(p.c_str());
      const int busy = f == nullptr && errno == EBUSY;
      // Each says it has tried, and the holder keeps the name until all have.
      if (write(done[1], "x", 1) != 1) _exit(3);
      close(done[1]);
      if (!f) _exit(busy ? 1 : 2);
      fprintf(f, "writer %d", i);
      fflush(f);
      if (read(release[0], &c, 1) != 0) _exit(3);  // until every writer has tried
      fclose(f);
      _exit(0);
    }
    kids.push_back(k);
  }
  close(go[0]);
  close(done[1]);
  close(release[0]);
  close(go[1]);
  char c;
  int tried = 0;
  while (tried < kWriters && read(done[0], &c, 1) == 1) ++tried;
  EXPECT_EQ(tried, kWriters);
  close(release[1]);
  int counts[4] = {0, 0, 0, 0};
  for (pid_t k : kids) {
    int status = -1;
    ASSERT_EQ(waitpid(k, &status, 0), k);
    ASSERT_TRUE(WIFEXITED(status));
    ++counts[WEXITSTATUS(status) & 3];
  }
  close(done[0]);
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1], kWriters - 1);
  EXPECT_EQ(counts[2] + counts[3], 0);
  EXPECT_EQ(ReadAll(p).rfind("writer ", 0), 0u) << ReadAll(p);
  unlink(p.c_str());
}

// The fault hook meets every open: reading, a new segment, and a name that
// a new segment would replace (which stays as it was).
TEST(NewSegmentTest, FaultHookMeetsEveryOpen) {
  std::string p = testing::TempDir() + "/zr_hook_" + std::to_string(getpid()) + ".dav";
  Put(p, "kept");
  int calls = 0;
  ZrFSSetFaultHook(
      [](void* ctx, int op, const char*) {
        ++*static_cast<int*>(ctx);
        return op == ZRFS_OP_OPEN ? 5 : 0;
      },
      &calls);
  const char* modes[] = {"rb", "wb"};
  for (const char* m : modes) {
    errno = 0;
    EXPECT_EQ(OpenLocalFile(p.c_str(), m), nullptr) << m;
    EXPECT_EQ(errno, 5) << m;
  }
  errno = 0;
  EXPECT_EQ(OpenNewSegment(p.c_str()), nullptr);
  EXPECT_EQ(errno, 5);
  ZrFSSetFaultHook(nullptr, nullptr);
  EXPECT_EQ(calls, 3);  // asked once per open
  EXPECT_EQ(ReadAll(p), "kept");
  unlink(p.c_str());
}

}  // namespace
