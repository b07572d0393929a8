// Helpers of the writer tests: packets, scratch folders, a reader of the
// records in a written file, a subscriber that keeps MSG_FILE_CLOSED, and a
// fault hook of the file-system library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "packet.h"
#include "test_util.h"
#include "zr_fs.h"
#include "zr_msg.h"
#include "zr_result.h"
#include "zr_time.h"

namespace zrtest {

struct PacketRelease {
  void operator()(CPacket* p) const {
    if (p) p->Release();
  }
};
using PacketPtr = std::unique_ptr<CPacket, PacketRelease>;

struct Frame {
  int type;           // ZR_FRAME_*
  uint64_t ts;        // milliseconds
  uint32_t length;    // payload bytes
  uint16_t width = 1920;
  uint16_t height = 1080;
  uint8_t codec = ZR_CODEC_H264;
};

// A family-E packet whose payload starts with id (4 bytes, little-endian)
// when it has room, followed by a byte pattern.
inline PacketPtr MakePacket(const Frame& f, uint32_t id) {
  CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + f.length);
  if (!p) return nullptr;
  p->FrameInit();
  p->FrameSetType(f.type);
  if (f.type != ZR_FRAME_JPEG) p->FrameSetCodec(f.codec);
  if (f.type != ZR_FRAME_AUDIO) {
    p->FrameSetWidth(f.width);
    p->FrameSetHeight(f.height);
  }
  p->FrameSetLength(f.length);
  p->FrameSetTimeStamp(f.ts);
  uint8_t* d = p->FrameGetData();
  for (uint32_t i = 0; i < f.length; ++i) d[i] = (uint8_t)(i * 31 + id);
  if (f.length >= 4) memcpy(d, &id, 4);
  return PacketPtr(p);
}

// A scratch folder. Its name holds no "_", so the naming rules see only the
// file names' own.
class TempDir : public ScratchDir {
public:
  TempDir() : ScratchDir("zrrec") {}
};

inline bool Exists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

struct Record {
  uint64_t offset;
  uint8_t recordType;
  uint32_t length;
  uint32_t id;  // first payload bytes, as MakePacket put them
};

// The family-E records of a file, one after another. whole is false when the
// bytes after the last whole record do not form one (a torn or foreign tail).
struct RecordScan {
  std::vector<Record> records;
  uint64_t fileSize = 0;
  bool whole = true;
  std::vector<uint32_t> ids() const {
    std::vector<uint32_t> v;
    for (const Record& r : records) v.push_back(r.id);
    return v;
  }
};

inline RecordScan ScanRecords(const std::vector<uint8_t>& bytes) {
  RecordScan s;
  s.fileSize = bytes.size();
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t left = bytes.size() - pos;
    const uint8_t* p = bytes.data() + pos;
    if (left < ZR_HEAD_SIZE_E || p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] < 0xE0 || p[3] > 0xEB) {
      s.whole = false;
      break;
    }
    uint32_t len;
    memcpy(&len, p + 4, 4);
    if (len > left - ZR_HEAD_SIZE_E) {
      s.whole = false;
      break;
    }
    Record r{pos, p[3], len, 0};
    if (len >= 4) memcpy(&r.id, p + ZR_HEAD_SIZE_E, 4);
    s.records.push_back(r);
    pos += ZR_HEAD_SIZE_E + len;
  }
  return s;
}

inline RecordScan ScanFile(const std::string& path) { return ScanRecords(ReadAll(path)); }

// Keeps every MSG_FILE_CLOSED it receives, copied out of the message.
class ClosedLog : public CZrObject {
public:
  struct Entry {
    CZrObject* sender;
    uint32_t id;
    uint32_t state;
    int32_t error;
    std::string name;
    bool hasTime;
    CZrTime start;
    void* param2;
  };

  int OnSignal(CZrObject* sender, uint32_t id, void* param1, void* param2) {
    Entry e{sender, id, 0, 0, std::string(), false, CZrTime(), param2};
    if (id == MSG_FILE_CLOSED && param1) {
      CZrMsg* m = static_cast<CZrMsg*>(param1);
      e.state = m->GetState();
      e.error = m->GetError();
      if (m->m_param1) e.name = static_cast<const char*>(m->m_param1);
      if (m->m_param2) {
        e.hasTime = true;
        e.start = *static_cast<const CZrTime*>(m->m_param2);
      }
    }
    entries.push_back(e);
    return 0;
  }
  ZrHandler handler() const { return ZR_HANDLER(ClosedLog::OnSignal); }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const Entry& e : entries) v.push_back(e.name);
    return v;
  }

  std::vector<Entry> entries;
};

// Fails one file-system operation with a code while it is installed. An
// empty path filter matches every path.
class FaultGuard {
public:
  FaultGuard(int op, int code, std::string pathContains = std::string())
      : m_op(op), m_code(code), m_filter(std::move(pathContains)) {
    ZrFSSetFaultHook(&FaultGuard::Hook, this);
  }
  ~FaultGuard() { ZrFSSetFaultHook(nullptr, nullptr); }
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;
  int calls = 0;

private:
  static int Hook(void* ctx, int op, const char* path) {
    FaultGuard* g = static_cast<FaultGuard*>(ctx);
    if (op != g->m_op) return 0;
    if (!g->m_filter.empty() && (!path || !strstr(path, g->m_filter.c_str()))) return 0;
    ++g->calls;
    return g->m_code;
  }
  int m_op;
  int m_code;
  std::string m_filter;
};

// The disk check keeps no reserve for the duration of a test, so small and
// nearly full file systems can be written.
class NoDiskReserve {
public:
  NoDiskReserve() : m_saved(ZrFSGetDiskReserve()) { ZrFSSetDiskReserve(0); }
  ~NoDiskReserve() { ZrFSSetDiskReserve(m_saved); }

private:
  uint64_t m_saved;
};

}  // namespace zrtest
