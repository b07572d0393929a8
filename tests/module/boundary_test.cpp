// The module as a host sees it: a library loaded by name with five exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "zr_record.h"

namespace {

TEST(BoundaryTest, LoadsAndCreatesThroughTheTable) {
  // Kept mapped after dlclose: FFmpeg's OpenMP runtime, loaded with the
  // codec library, leaves its start-up allocations unreachable when unmapped,
  // which the leak checker would report as ours.
  void* lib = dlopen(ZR_RECORD_LIB, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(lib, nullptr) << dlerror();
  const char* names[] = {"ZrRecordGetAPI", "ZrRecordInitialize", "ZrRecordInvalidate", "ZrRecordGetInterface",
                         "ZrRecordGetFileDesc"};
  for (const char* n : names) EXPECT_NE(dlsym(lib, n), nullptr) << n;
  auto getApi = reinterpret_cast<ZrRecordGetAPIFn>(dlsym(lib, "ZrRecordGetAPI"));
  ASSERT_NE(getApi, nullptr);
  ZrRecordAPI table = {};
  ASSERT_EQ(getApi(&table), 0);
  ASSERT_NE(table.getInterface, nullptr);
  EXPECT_EQ(table.initialize(nullptr), 0);
  // One function under two names, and the table's first two entries.
  EXPECT_EQ(dlsym(lib, "ZrRecordInvalidate"), dlsym(lib, "ZrRecordInitialize"));
  EXPECT_EQ(reinterpret_cast<void*>(table.invalidate), dlsym(lib, "ZrRecordInitialize"));
  IZrInterface* o = table.getInterface("IZrStreamFileW", "filew://local?format=dav&");
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(o->GetName(), "IZrStreamFileW");
  EXPECT_STREQ(o->GetFormat(), "dav");
  EXPECT_EQ(o->Release(), 0u);
  EXPECT_EQ(table.invalidate(nullptr), 0);
  dlclose(lib);
}

TEST(BoundaryTest, ExportsExactlyTheFiveFunctions) {
  std::string cmd = std::string("nm -D --defined-only '") + ZR_RECORD_LIB + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> got;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    char addr[64], kind[8], name[900];
    if (sscanf(line, "%63s %7s %899s", addr, kind, name) == 3) got.insert(name);
  }
  int rc = pclose(p);
  if (rc != 0 && got.empty()) GTEST_SKIP() << "nm is not available";
  std::set<std::string> want = {"ZrRecordGetAPI", "ZrRecordInitialize", "ZrRecordInvalidate",
                                "ZrRecordGetInterface", "ZrRecordGetFileDesc"};
  EXPECT_EQ(got, want);
}

}  // namespace
