// Text conversions and the wide-character open.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "zr_file.h"

namespace {

TEST(FileTest, Utf8RoundTrip) {
  const char* texts[] = {"plain", "caf\xC3\xA9", "\xE6\x91\x84\xE5\x83\x8F", "\xF0\x9F\x8E\xA5 cam", ""};
  for (const char* t : texts) {
    char16_t w[64];
    char back[128];
    ASSERT_GT(ZrUtf8ToUtf16(t, w, 64), 0) << t;
    ASSERT_GT(ZrUtf16ToUtf8(w, back, sizeof back), 0) << t;
    EXPECT_STREQ(back, t);
  }
  char16_t w[8];
  EXPECT_EQ(ZrUtf8ToUtf16("\xC3(", w, 8), 0);     // broken sequence
  EXPECT_EQ(ZrUtf8ToUtf16("\xED\xA0\x80", w, 8), 0);  // encoded surrogate
  EXPECT_EQ(ZrUtf8ToUtf16("123456789", w, 8), 0);  // does not fit
  EXPECT_EQ(w[0], 0);
  // The surrogate pair of U+1F3A5.
  ASSERT_EQ(ZrUtf8ToUtf16("\xF0\x9F\x8E\xA5", w, 8), 3);
  EXPECT_EQ(w[0], 0xD83C);
  EXPECT_EQ(w[1], 0xDFA5);
}

TEST(FileTest, WideOpenAndLargePositions) {
  std::string dir = testing::TempDir();
  std::string name = dir + "/\xE5\xBD\x95\xE5\x83\x8F-\xC3\xA9.dav";
  char16_t wpath[512], wmode[8];
  ASSERT_GT(ZrUtf8ToUtf16(name.c_str(), wpath, 512), 0);
  ASSERT_GT(ZrUtf8ToUtf16("wb+", wmode, 8), 0);
  FILE* f = ZrWideOpen(wpath, wmode);
  ASSERT_NE(f, nullptr);
  // A position beyond 4 GiB (a sparse file).
  const int64_t far = (5ll << 30) + 3;
  ASSERT_EQ(ZrSeek64(f, far, SEEK_SET), 0);
  ASSERT_EQ(fputc('x', f), 'x');
  EXPECT_EQ(ZrTell64(f), far + 1);
  ASSERT_EQ(ZrFlush(f), 0);
  EXPECT_EQ(ZrFileLength(f), far + 1);
  ASSERT_EQ(ZrTruncate(f, 10), 0);
  EXPECT_EQ(ZrFileLength(f), 10);
  fclose(f);
  FILE* g = fopen(name.c_str(), "rb");  // the same file by its UTF-8 name
  ASSERT_NE(g, nullptr);
  fclose(g);
  unlink(name.c_str());
}

}  // namespace
