// Helpers of the MP4 layer tests: a box walker of its own over a whole file
// (so that what the layer writes is judged by other code than its reader),
// scratch files, and the hashes of decoded frames.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mp4_box_util.h"
#include "test_util.h"

namespace mp4test {

using Bytes = std::vector<uint8_t>;

// Big-endian fields.
inline constexpr auto U16 = &zrtest::BE16;
inline constexpr auto U32 = &zrtest::BE32;
inline constexpr auto U64 = &zrtest::BE64;

using Box = zrtest::Mp4Box;
using zrtest::Mp4Children;

// Bytes to skip in front of the children of a box that has some.
inline uint64_t ChildStart(const Box& b) {
  if (b.type == "stsd") return b.Body() + 8;
  if (b.type == "dref") return b.Body() + 8;
  if (b.type == "avc1" || b.type == "hev1" || b.type == "hvc1") return b.Body() + 78;
  if (b.type == "mp4a" || b.type == "alaw" || b.type == "ulaw") return b.Body() + 28;
  return b.Body();
}

// The first box along a path such as "moov/trak/mdia/minf/stbl/stts";
// "trak#2" takes the second trak.
inline Box Find(const Bytes& f, const std::string& path) {
  Box cur;
  cur.found = true;
  cur.offset = 0;
  cur.size = f.size();
  cur.header = 0;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    int want = 1;
    size_t hash = part.find('#');
    if (hash != std::string::npos) {
      want = atoi(part.c_str() + hash + 1);
      part = part.substr(0, hash);
    }
    Box next;
    uint64_t start = cur.header == 0 ? 0 : ChildStart(cur);
    for (const Box& c : Mp4Children(f, start, cur.End()))
      if (c.type == part && --want == 0) {
        next = c;
        break;
      }
    if (!next.found) return next;
    cur = next;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return cur;
}

using zrtest::ReadAll;

inline void WriteAll(const std::string& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!b.empty()) {
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
  }
  fclose(f);
}

// A scratch path of this test, removed by the caller's TempFiles.
struct TempFiles {
  std::vector<std::string> paths;
  std::string Path(const std::string& name) {
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    std::string test = std::string(t->test_suite_name()) + "-" + t->name();
    for (char& c : test)
      if (c == '/') c = '-';
    std::string p = testing::TempDir() + "zrmp4-" + std::to_string(getpid()) + "-" + test + "-" + name;
    paths.push_back(p);
    return p;
  }
  ~TempFiles() {
    for (const std::string& p : paths) unlink(p.c_str());
  }
};

using zrtest::RunCommand;

// The hashes of every decoded video frame, in order (ffmpeg framemd5),
// without the timing columns.
inline std::vector<std::string> FrameHashes(const std::string& path) {
  return zrtest::FrameMd5Sums(RunCommand("ffmpeg -v error -i '" + path + "' -map 0:v:0 -f framemd5 - 2>/dev/null"));
}

}  // namespace mp4test
