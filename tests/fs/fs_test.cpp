// Disk check, folder creation, next segment name, file descriptions.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "zr_fs.h"

namespace {

// The name joins the tag and the process id, so tests and parallel runs do not collide. Leftovers
// under that name are deleted, but the folder itself is not created: a test that needs it must
// make it first.
std::string NewDir(const char* tag) {
  std::string d = testing::TempDir() + "/zrfs_" + tag + "_" + std::to_string(getpid());
  std::string cmd = "rm -rf '" + d + "'";
  (void)system(cmd.c_str());
  return d;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An ASSERT needs a void function and returns only from here, so after a failed open the calling
// test still runs on.
void Touch(const std::string& p) {
  FILE* f = fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr) << p;
  fclose(f);
}

TEST(FsTest, DiskCheckFollowsTheReserve) {
  std::string d = NewDir("disk");
  uint64_t old = ZrFSGetDiskReserve();
  // 64 shifted left by 20 bits is 67108864 bytes, or 64 MiB.
  EXPECT_EQ(old, 64ull << 20);
  // The path's folders need not exist: the nearest existing one is asked.
  std::string p = d + "/a/b/c.dav";
  EXPECT_EQ(ZrFSCheckDiskFull(p.c_str()), 0);
  // The largest 64-bit value is more than a disk can have free, so the full answer comes without
  // filling one.
  ZrFSSetDiskReserve(~0ull);
  EXPECT_EQ(ZrFSCheckDiskFull(p.c_str()), -22);
  EXPECT_EQ(ZrFSCheckDiskFull("relative.dav"), -22);
  // The reserve belongs to no object and outlives this test, so the old value is put back for
  // those that follow.
  ZrFSSetDiskReserve(old);
  EXPECT_EQ(ZrFSCheckDiskFull("relative.dav"), 0);
  EXPECT_FALSE(IsDir(d));  // the check creates nothing
  // No path is no full disk; a file system with no size (/proc) is not full.
  EXPECT_EQ(ZrFSCheckDiskFull(""), ZRFS_INVALID_ARG);
  EXPECT_EQ(ZrFSCheckDiskFull("/proc/zr_x.dav"), 0);
}

// Only a regular file is removed before its name is used again: a link, a
// folder or a device stays as it is.
TEST(FsTest, RemoveOldFileTakesOnlyRegularFiles) {
  std::string d = NewDir("rm");
  ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
  Touch(d + "/old.dav");
  Touch(d + "/target.dav");
  // The link points at an existing regular file, so a check that followed links would take it for
  // removable.
  ASSERT_EQ(symlink((d + "/target.dav").c_str(), (d + "/link.dav").c_str()), 0);
  ASSERT_EQ(mkdir((d + "/folder.dav").c_str(), 0777), 0);
  struct Case {
    std::string path;
    bool removed;  // gone afterwards
    bool ok;       // answered 0
  };
  const Case cases[] = {
      {d + "/old.dav", true, true},
      {d + "/missing.dav", true, true},
      {d + "/link.dav", false, false},
      {d + "/folder.dav", false, false},
      {"/dev/null", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ZrFSRemoveOldFile(c.path.c_str()) == 0, c.ok);
    struct stat st;
    // lstat looks at the link itself, where stat would report on its target. For missing.dav it
    // fails both before and after, which is why that row counts as removed and answered 0.
    EXPECT_EQ(lstat(c.path.c_str(), &st) != 0, c.removed);
  }
  EXPECT_EQ(access((d + "/target.dav").c_str(), F_OK), 0);
  std::string cmd = "rm -rf '" + d + "'";
  (void)system(cmd.c_str());
}

TEST(FsTest, CreateFolderMakesEveryMissingLevel) {
  std::string d = NewDir("mk");
  std::string p = d + "/x/y/z/seg.dav";
  // The last part, seg.dav, is taken as a file name; only the folders before it are made.
  EXPECT_EQ(ZrFSCreateFolder(p.c_str()), 0);
  EXPECT_TRUE(IsDir(d + "/x/y/z"));
  EXPECT_EQ(ZrFSCreateFolder(p.c_str()), 0);  // already there
  // A file standing where a folder must go.
  Touch(d + "/x/file");
  std::string blocked = d + "/x/file/seg.dav";
  EXPECT_EQ(ZrFSCreateFolder(blocked.c_str()), -20);
  EXPECT_EQ(ZrFSCreateFolder(""), -20);
  EXPECT_EQ(ZrFSCreateFolder("nofolder.dav"), 0);
}

// Counts each call in the array passed as ctx, indexed by the operation, and returns a different
// code for each, so the test can tell whose answer came back.
int FailEverything(void* ctx, int op, const char*) {
  int* calls = static_cast<int*>(ctx);
  ++calls[op];
  return op == ZRFS_OP_DISK_CHECK ? -22 : op == ZRFS_OP_CREATE_FOLDER ? -20 : 28;
}

TEST(FsTest, FaultHookFailsOnDemand) {
  std::string d = NewDir("fault");
  std::string p = d + "/q/seg.dav";
  int calls[4] = {0, 0, 0, 0};
  ZrFSSetFaultHook(&FailEverything, calls);
  EXPECT_EQ(ZrFSCheckDiskFull(p.c_str()), -22);
  EXPECT_EQ(ZrFSCreateFolder(p.c_str()), -20);
  EXPECT_EQ(ZrFSFault(ZRFS_OP_OPEN, p.c_str()), 28);
  // The hook holds a pointer to the local calls array, so it must be cleared before the test
  // returns.
  ZrFSSetFaultHook(nullptr, nullptr);
  EXPECT_EQ(calls[ZRFS_OP_DISK_CHECK], 1);
  EXPECT_EQ(calls[ZRFS_OP_CREATE_FOLDER], 1);
  EXPECT_FALSE(IsDir(d + "/q"));
  EXPECT_EQ(ZrFSFault(ZRFS_OP_OPEN, p.c_str()), 0);
}

// Time-of-day names are UTC with a Z, whatever the zone, keep the first
// segment's stem, and are timed by the next segment's first packet.
TEST(FsTest, NextNameIsTheFirstPacketsTimeInUtcWithTheStem) {
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  std::string d = NewDir("name");
  ASSERT_EQ(ZrFSCreateFolder((d + "/f").c_str()), 0);
  const int64_t at = 1798727766000LL;  // 2026-12-31T14:36:06Z
  struct Case {
    std::string closed;
    std::string next;
  };
  const Case cases[] = {
      {"cam.dav", "cam_20261231T143606Z.dav"},
      {"cam_20261231T140000Z.dav", "cam_20261231T143606Z.dav"},
      {"cam_20261231T140000Z_3.dav", "cam_20261231T143606Z.dav"},
      {"cam_1.mp4", "cam_1_20261231T143606Z.mp4"},
      {"20261231T140000Z.avi", "20261231T143606Z.avi"},
      {"noext", "noext_20261231T143606Z"},
      {"my_cam.dav", "my_cam_20261231T143606Z.dav"},
  };
  for (const Case& c : cases) {
    CZrString next;
    ASSERT_EQ(ZrFSFileNameAt((d + "/" + c.closed).c_str(), at, &next), 0);
    EXPECT_EQ(std::string(next.c_str()), d + "/" + c.next) << c.closed;
  }
  // The closed name itself, then existing names, are stepped over.
  Touch(d + "/cam_20261231T143606Z.dav");
  Touch(d + "/cam_20261231T143606Z_2.dav");
  CZrString again;
  ASSERT_EQ(ZrFSFileNameAt((d + "/cam_20261231T143606Z.dav").c_str(), at, &again), 0);
  EXPECT_EQ(std::string(again.c_str()), d + "/cam_20261231T143606Z_3.dav");
  EXPECT_EQ(ZrFSFileNameAt(nullptr, at, &again), -1);
  // Without a time: now, in UTC.
  CZrString now;
  time_t before = time(nullptr);
  ASSERT_EQ(ZrFSFileNameUpdate((d + "/cam.dav").c_str(), &now), 0);
  std::string n = now.c_str();
  ASSERT_EQ(n.size(), d.size() + 1 + 4 + 16 + 4) << n;
  struct tm tm = {};
  ASSERT_NE(strptime(n.c_str() + d.size() + 5, "%Y%m%dT%H%M%SZ", &tm), nullptr) << n;
  time_t got = timegm(&tm);
  EXPECT_GE(got, before);
  EXPECT_LE(got, before + 2);
  unsetenv("TZ");
  tzset();
}

TEST(FsTest, DescriptionListKeepsOrderAndTimes) {
  CZrFileDescList list;
  EXPECT_EQ(list.GetHead(), nullptr);
  CZrFileDesc* a = list.AddTail(new CZrFileDesc("filer://local?format=dav&filename=a.dav"));
  CZrFileDesc* b = list.AddTail(new CZrFileDesc("filer://local?format=mp4&filename=b.mp4"));
  EXPECT_EQ(list.GetHead(), a);
  EXPECT_EQ(list.GetNext(a), b);
  EXPECT_EQ(list.GetNext(b), nullptr);
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_STREQ(a->fileUrl.c_str(), "filer://local?format=dav&filename=a.dav");
  EXPECT_TRUE(a->GetTimeS().IsEmpty());
  ZRTIME t = ZrPackTime(2023, 5, 1, 10, 0, 0);
  a->SetTimeS(&t, 0);
  CZrTime e(ZrPackTime(2023, 5, 1, 10, 1, 0), 500);
  a->SetTimeE(&e);
  EXPECT_EQ(a->GetTimeS().GetTime(), t);
  EXPECT_EQ(a->GetTimeE().millisecond, 500);
  EXPECT_EQ(a->fileSize, 0u);
  EXPECT_EQ(a->audioCodec, 0);
}

}  // namespace
