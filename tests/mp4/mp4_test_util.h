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
#include "test_util.h"

namespace mp4test {

using Bytes = std::vector<uint8_t>;

inline uint32_t U32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint64_t U64(const uint8_t* p) { return (uint64_t)U32(p) << 32 | U32(p + 4); }
inline uint16_t U16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

struct Box {
  std::string type;
  uint64_t offset = 0;  // of the header
  uint64_t size = 0;
  uint64_t header = 0;  // 8 or 16
  bool found = false;
  uint64_t Body() const { return offset + header; }
  uint64_t End() const { return offset + size; }
};

// The boxes between begin and end, in order (a bad size ends the walk).
inline std::vector<Box> Children(const Bytes& f, uint64_t begin, uint64_t end) {
  std::vector<Box> out;
  uint64_t pos = begin;
  while (end >= 8 && pos <= end - 8) {
    Box b;
    b.offset = pos;
    b.size = U32(&f[pos]);
    b.type.assign(reinterpret_cast<const char*>(&f[pos + 4]), 4);
    b.header = 8;
    if (b.size == 1) {
      if (pos + 16 > end) break;
      b.size = U64(&f[pos + 8]);
      b.header = 16;
    } else if (b.size == 0) {
      b.size = end - pos;
    }
    if (b.size < b.header || b.size > end - pos) break;
    b.found = true;
    out.push_back(b);
    pos += b.size;
  }
  return out;
}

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
    for (const Box& c : Children(f, start, cur.End()))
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
