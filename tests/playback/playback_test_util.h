// Helpers of the playback tests: frame records made byte by byte, files in a
// private folder, a reader that shows its inner state, and a subscriber that
// keeps what the playback thread delivers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "dav_reader.h"
#include "test_util.h"

namespace zrtest {

using Bytes = std::vector<uint8_t>;

inline void UseUtc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

inline void PutLE(Bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
}

// Payload bytes without zeros, so that no start code hides in them.
inline Bytes Filler(size_t n, uint8_t seed = 0xA5) {
  Bytes b;
  b.reserve(n);
  for (size_t i = 0; i < n; ++i) b.push_back((uint8_t)(0x80 | ((seed + i * 7) & 0x7F)));
  return b;
}

// Family-E record: 20-byte header, then the payload.
struct ERec {
  uint8_t type = 0xE0;
  uint32_t length = 100;       // payload length field
  ZRTIME time = 0;
  uint16_t ms = 0;
  uint8_t codec = 1;
  uint8_t rateByte = 100;      // 25 frames per second
  uint16_t width = 320, height = 240;
  int payload = -1;            // payload bytes written; -1: as the length field says
};

inline Bytes MakeE(const ERec& r) {
  size_t n = r.payload < 0 ? r.length : (size_t)r.payload;
  Bytes b(20);
  b[2] = 1;
  b[3] = r.type;
  PutLE(b, 4, r.length, 4);
  PutLE(b, 8, r.time, 4);
  PutLE(b, 12, r.ms, 2);
  b[14] = r.codec;
  b[15] = r.rateByte;
  PutLE(b, 16, r.width, 2);
  PutLE(b, 18, r.height, 2);
  Bytes p = Filler(n, (uint8_t)(r.time + r.type + r.ms));
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

inline Bytes E(uint8_t type, ZRTIME time, uint32_t length = 100, uint16_t ms = 0) {
  ERec r;
  r.type = type;
  r.time = time;
  r.length = length;
  r.ms = ms;
  return MakeE(r);
}

// Family-F records.
inline Bytes FD(uint32_t length, ZRTIME time, uint8_t rate = 25, uint8_t w8 = 40, uint8_t h8 = 30,
                uint8_t type = 0xFD) {
  Bytes b(16);
  b[2] = 1;
  b[3] = type;
  b[5] = rate;
  b[6] = w8;
  b[7] = h8;
  PutLE(b, 8, time, 4);
  PutLE(b, 12, length, 3);
  Bytes p = Filler(length, (uint8_t)time);
  b.insert(b.end(), p.begin(), p.end());
  return b;
}
inline Bytes FC(uint32_t length) {
  Bytes b(8);
  b[2] = 1;
  b[3] = 0xFC;
  PutLE(b, 4, length, 3);
  Bytes p = Filler(length, 3);
  b.insert(b.end(), p.begin(), p.end());
  return b;
}
inline Bytes F0(uint16_t length) {
  Bytes b(8);
  b[2] = 1;
  b[3] = 0xF0;
  b[4] = 14;
  b[5] = 2;
  PutLE(b, 6, length, 2);
  Bytes p = Filler(length, 9);
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline void Append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

constexpr ZRTIME T(unsigned h, unsigned m, unsigned s) { return ZrPackTime(2023, 5, 1, h, m, s); }

// A private folder for one test, removed at the end.
class TempDir : public ScratchDir {
public:
  TempDir() : ScratchDir("zr_playback_") {}
  std::string File(const std::string& name) const { return *this / name; }
  const std::string& Path() const { return path(); }
};

inline void WriteFile(const std::string& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  if (!b.empty()) {
    EXPECT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
  }
  fclose(f);
}
inline void AppendFile(const std::string& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "ab");
  ASSERT_TRUE(f);
  if (!b.empty()) {
    EXPECT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
  }
  fclose(f);
}

inline std::string Url(const std::string& file, const std::string& rest = "") {
  return "filer://local?format=dav&filename=" + file + rest;
}

inline void ReleaseAll(std::vector<CPacket*>& v) {
  for (CPacket* p : v) p->Release();
  v.clear();
}

inline Bytes PacketBytes(CPacket* p) {
  const uint8_t* b = p->FrameGetBuffer();
  return Bytes(b, b + p->FrameGetSize());
}

// A reader of the local-file family driven without its thread, its state
// read under its lock. format: the URL's, "dav", "avi" or "mp4".
template <class R>
class DirectReader : public R {
public:
  explicit DirectReader(const char* format) : m_format(format) {}
  // Opens without a thread, as the file descriptions do.
  int OpenDirect(const std::string& path) {
    int r = this->ParseUrl((std::string("filer://local?format=") + m_format + "&filename=" + path).c_str());
    return r ? r : this->OpenFile();
  }
  // Builds the index as the playback thread's first turn does.
  int IndexDirect() {
    int r = this->BuildIndex();
    CZrGuard g(this->m_readerLock);
    if (r == 0) this->m_indexed = 1; else this->ClearIndex();
    this->m_indexPending = 0;
    return r;
  }
  template <class F>
  auto Locked(F f) {
    CZrGuard g(this->m_readerLock);
    return f();
  }
  std::vector<ZrIndexRecord> Index() {
    return Locked([&] {
      std::vector<ZrIndexRecord> v;
      for (int i = 0; i < this->m_index.GetCount(); ++i) v.push_back(*this->m_index.At(i));
      return v;
    });
  }

private:
  const char* m_format;
};

// A DAV reader that shows its inner state to the tests.
class Reader : public DirectReader<CZrDavFileR> {
public:
  Reader() : DirectReader("dav") {}
  int OnForwardPlay() override {
    ++forwardCalls;
    return CZrDavFileR::OnForwardPlay();
  }
  void OnThreadStop() override {
    std::lock_guard<std::mutex> l(stopMu);
    threadStopped = true;
    stopCv.notify_all();
  }
  bool WaitThreadStopped(int seconds = 20) {
    std::unique_lock<std::mutex> l(stopMu);
    return stopCv.wait_for(l, std::chrono::seconds(seconds), [&] { return threadStopped; });
  }
  // The DAV reader indexes as it plays; an operation that needs the whole
  // index (here GetFrameCount) completes it.
  bool WaitIndexed(int seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int64_t count = 0;
    while (GetFrameCount(&count), !IsIndexed()) {
      if (std::chrono::steady_clock::now() > until) return false;
      usleep(1000);
    }
    return true;
  }

  int64_t ReadPos() { return Locked([&] { return m_readPos; }); }
  int64_t PendingPos() { return Locked([&] { return m_pendingPos; }); }
  int64_t DataEnd() { return Locked([&] { return m_dataEnd; }); }
  int64_t ReadBound() { return Locked([&] { return m_readBound; }); }
  int32_t IndexPos() { return Locked([&] { return m_indexPos; }); }
  int64_t SeekOffset() { return Locked([&] { return m_seekOffset; }); }
  uint8_t AfterSeek() { return Locked([&] { return m_afterSeek; }); }
  ZRTIME SeekTime() { return Locked([&] { return m_seekTime; }); }
  ZRTIME StartTime() { return Locked([&] { return m_startTime; }); }
  ZRTIME EndTime() { return Locked([&] { return m_endTime; }); }
  // The frame count as it stands, without completing the index first.
  int64_t FrameCountField() { return Locked([&] { return m_frameCount; }); }
  uint32_t Family() { return Locked([&] { return m_recordFamily; }); }
  using IZrLocalFileR::DamageBytes;
  using IZrLocalFileR::m_readWatch;
  using IZrLocalFileR::m_readWatchCtx;
  void SetReadPos(int64_t p) { Locked([&] { m_readPos = p; return 0; }); }
  std::string FileName() const { return m_fileName.c_str(); }
  const CZrTime& WindowStart() const { return m_windowStart; }
  const CZrTime& WindowEnd() const { return m_windowEnd; }

  int forwardCalls = 0;
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool threadStopped = false;
};

// Keeps the bytes of every delivered packet and counts the ends.
class Collector : public CZrObject {
public:
  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    std::lock_guard<std::mutex> l(mu);
    if (id == MSG_STREAM_FRAME) {
      CPacket* p = static_cast<CPacket*>(param1);
      frames.push_back(PacketBytes(p));
      times.push_back(p->FrameGetTime().GetTime());
    } else if (id == MSG_STREAM_END) {
      ++ends;
      endAfter.push_back(frames.size());
    }
    cv.notify_all();
    return 0;
  }
  // Waits until pred holds (under the collector's lock); false after a bound.
  template <class P>
  bool WaitFor(P pred, int seconds = 20) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(seconds), [&] { return pred(); });
  }
  bool WaitEnd(int seconds = 20) {
    return WaitFor([&] { return ends > 0; }, seconds);
  }
  void Attach(IZrStream* s) { ASSERT_EQ(s->Attach(this, ZR_HANDLER(Collector::OnSignal)), 0); }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> frames;
  std::vector<ZRTIME> times;
  std::vector<size_t> endAfter;  // frames delivered before each end
  int ends = 0;
};

// A file of records with their offsets.
struct DavFile {
  Bytes bytes;
  std::vector<int64_t> offsets;
  std::vector<Bytes> records;
  void Add(const Bytes& r) {
    offsets.push_back((int64_t)bytes.size());
    records.push_back(r);
    Append(bytes, r);
  }
};

}  // namespace zrtest
