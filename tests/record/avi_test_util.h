// Helpers of the AVI tests: a reader of the files the AVI writer makes (the
// fields at their offsets, the chunks one after another, the "idx1"
// entries), records of both families, and a fault hook of the output file.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "record_test_util.h"
#include "zr_file.h"

namespace zrtest {

inline uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  if (at + 4 > b.size()) return 0xDEADBEEF;
  return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}
inline uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
  if (at + 2 > b.size()) return 0xBEEF;
  return (uint16_t)(b[at] | b[at + 1] << 8);
}
inline std::string Tag(const std::vector<uint8_t>& b, size_t at) {
  if (at + 4 > b.size()) return "????";
  return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

struct AviChunk {
  std::string tag;
  uint64_t offset;  // of the tag
  uint32_t length;
  uint32_t id;      // first payload bytes, as MakePacket put them
};
struct AviEntry {
  std::string tag;
  uint32_t flags, offset, length;
};

// A file as the muxer lays it out.
struct AviScan {
  std::vector<uint8_t> bytes;
  std::vector<AviChunk> chunks;  // from 2048 on, up to the first thing that is not a whole chunk
  uint64_t dataEnd = 0;          // behind the last whole chunk (and the padding byte)
  bool hasIdx1 = false;
  uint32_t indexBytes = 0;       // the u32 after "idx1"
  std::vector<AviEntry> index;
  size_t videoChunks() const {
    size_t n = 0;
    for (const AviChunk& c : chunks) n += c.tag == "00dc";
    return n;
  }
  std::vector<uint32_t> ids(const char* tag = "00dc") const {
    std::vector<uint32_t> v;
    for (const AviChunk& c : chunks)
      if (c.tag == tag) v.push_back(c.id);
    return v;
  }
};

inline AviScan ScanAviBytes(std::vector<uint8_t> bytes) {
  AviScan s;
  s.bytes = std::move(bytes);
  const std::vector<uint8_t>& b = s.bytes;
  uint64_t pos = 2048;
  while (pos + 8 <= b.size()) {
    std::string tag = Tag(b, pos);
    if (tag != "00dc" && tag != "01wb") break;
    uint32_t len = U32(b, pos + 4);
    if (len > b.size() - pos - 8) break;
    AviChunk c{tag, pos, len, 0};
    if (len >= 4) memcpy(&c.id, b.data() + pos + 8, 4);
    s.chunks.push_back(c);
    pos += 8 + len;
  }
  if (pos < b.size() && (pos & 1) && b[pos] == 0) ++pos;
  s.dataEnd = pos > b.size() ? b.size() : pos;
  if (pos + 8 <= b.size() && Tag(b, pos) == "idx1") {
    s.hasIdx1 = true;
    s.indexBytes = U32(b, pos + 4);
    uint64_t at = pos + 8;
    for (uint32_t i = 0; i + 16 <= s.indexBytes && at + 16 <= b.size(); i += 16, at += 16)
      s.index.push_back(AviEntry{Tag(b, at), U32(b, at + 4), U32(b, at + 8), U32(b, at + 12)});
  }
  return s;
}

inline AviScan ScanAvi(const std::string& path) { return ScanAviBytes(ReadAll(path)); }

// A family-F record: 0xFD (16-byte head), 0xFC or 0xF0 (8-byte head).
inline std::vector<uint8_t> RecordF(uint8_t type, uint32_t length, uint8_t b4 = 0, uint8_t b5 = 0,
                                    uint8_t b6 = 0, uint8_t b7 = 0) {
  size_t head = type == 0xFD || type == 0xFE ? 16 : 8;
  std::vector<uint8_t> r(head + length, 0);
  r[2] = 1;
  r[3] = type;
  if (head == 16) {
    r[5] = b5;
    r[6] = b6;
    r[7] = b7;
    r[12] = (uint8_t)length;
    r[13] = (uint8_t)(length >> 8);
    r[14] = (uint8_t)(length >> 16);
  } else if (type == 0xF0) {
    r[4] = b4;
    r[5] = b5;
    r[6] = (uint8_t)length;
    r[7] = (uint8_t)(length >> 8);
  } else {
    r[4] = (uint8_t)length;
    r[5] = (uint8_t)(length >> 8);
    r[6] = (uint8_t)(length >> 16);
  }
  for (uint32_t i = 0; i < length; ++i) r[head + i] = (uint8_t)(i * 7 + 3);
  return r;
}

// Fails output-file operations op on paths containing filter: the first
// `skip` such operations pass, the next `count` fail with err.
class IoFault {
public:
  IoFault(int op, std::string filter, int err = ENOSPC, int skip = 0, int count = 1 << 30)
      : m_op(op), m_filter(std::move(filter)), m_err(err), m_skip(skip), m_count(count) {
    ZrIoSetFaultHook(&IoFault::Hook, this);
  }
  ~IoFault() { ZrIoSetFaultHook(nullptr, nullptr); }
  IoFault(const IoFault&) = delete;
  IoFault& operator=(const IoFault&) = delete;
  int seen = 0;
  int failed = 0;

private:
  static int Hook(void* ctx, int op, const char* path) {
    IoFault* f = static_cast<IoFault*>(ctx);
    if (op != f->m_op || !path || !strstr(path, f->m_filter.c_str())) return 0;
    ++f->seen;
    if (f->seen <= f->m_skip || f->failed >= f->m_count) return 0;
    ++f->failed;
    return f->m_err;
  }
  int m_op;
  std::string m_filter;
  int m_err;
  int m_skip;
  int m_count;
};

}  // namespace zrtest
