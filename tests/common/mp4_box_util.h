// A box walker of the tests' own over MP4 bytes in memory, so that what the
// MP4 layer writes is judged by other code than its reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zrtest {

inline uint16_t BE16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint32_t BE32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint64_t BE64(const uint8_t* p) { return (uint64_t)BE32(p) << 32 | BE32(p + 4); }

struct Mp4Box {
  std::string type;
  uint64_t offset = 0;  // of the header
  uint64_t size = 0;    // whole box
  uint64_t header = 0;  // 8 or 16
  bool found = false;
  uint64_t Body() const { return offset + header; }
  uint64_t End() const { return offset + size; }
};

// The boxes directly inside [from, to) of bytes, in order; the walk stops at
// the first that does not fit. A size of 0 runs to `to`.
inline std::vector<Mp4Box> Mp4Children(const std::vector<uint8_t>& b, uint64_t from, uint64_t to) {
  std::vector<Mp4Box> out;
  uint64_t pos = from;
  while (pos < to && to - pos >= 8) {
    Mp4Box box;
    box.offset = pos;
    box.size = BE32(&b[pos]);
    box.type.assign(reinterpret_cast<const char*>(&b[pos + 4]), 4);
    box.header = 8;
    if (box.size == 1) {
      if (to - pos < 16) break;
      box.size = BE64(&b[pos + 8]);
      box.header = 16;
    } else if (box.size == 0) {
      box.size = to - pos;
    }
    if (box.size < box.header || box.size > to - pos) break;
    box.found = true;
    out.push_back(box);
    pos += box.size;
  }
  return out;
}

inline const Mp4Box* Mp4Find(const std::vector<Mp4Box>& v, const char* type) {
  for (const Mp4Box& b : v)
    if (b.type == type) return &b;
  return nullptr;
}

}  // namespace zrtest
