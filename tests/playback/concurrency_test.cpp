// A playing reader driven from several host threads at once, with a
// subscriber that calls back into it; and Close during a long index scan.
#include <fcntl.h>

#include <atomic>
#include <random>
#include <thread>

#include "playback_test_util.h"

using namespace zrtest;

namespace {

class Concurrency : public ::testing::Test {
protected:
  void SetUp() override { UseUtc(); }
  TempDir dir;
};

// Calls back into the reader from the playback thread: everything but Close.
class Meddler : public CZrObject {
public:
  explicit Meddler(IZrStream* s) : stream(s) {}
  int OnSignal(CZrObject* sender, uint32_t id, void* param1, void*) {
    EXPECT_EQ(sender, static_cast<CZrObject*>(stream));
    unsigned n = ++calls;
    if (id == MSG_STREAM_FRAME) {
      ++frames;
      CPacket* p = static_cast<CPacket*>(param1);
      EXPECT_GT(p->FrameGetSize(), 0u);
      CPacket* key = nullptr;
      if (stream->GetKeyFrame(&key) == RESULT_OK) key->Release();
      int64_t count;
      stream->GetFrameCount(&count);
      if (n % 13 == 0) stream->SeekFrame(n % 160);
      if (n % 29 == 0) stream->SetDirection(n % 58 == 0 ? -1 : 1);
      CPacket* next = nullptr;
      if (n % 17 == 0 && stream->ReadNextFrame(&next) == RESULT_OK) next->Release();
    } else if (id == MSG_STREAM_END) {
      ++ends;
      // Keep frames flowing instead of ending on every turn.
      if (n % 3 == 0) stream->SeekRatio(0.0f);
      if (n % 7 == 0) stream->Resume();
      CZrMediaDesc* d = nullptr;
      if (stream->GetMediaDesc(&d) == RESULT_OK) CZrMediaDesc::Destroy(d);
    }
    return 0;
  }
  IZrStream* stream;
  std::atomic<unsigned> calls{0}, frames{0}, ends{0};
};

TEST_F(Concurrency, FourHostThreadsAndACallingBackSubscriber) {
  DavFile f;
  for (unsigned s = 0; s < 6; ++s) {
    f.Add(E(0xE1, T(10, 0, s), 400));
    for (int i = 0; i < 24; ++i) f.Add(E(i % 6 == 5 ? 0xE3 : 0xE0, T(10, 0, s), 60 + i));
  }
  std::string path = dir.File("c.dav");
  WriteFile(path, f.bytes);
  std::string windowed = Url(path, "&from=2023-05-01T10:00:00&len=3");

  IZrStream* r = new CZrDavFileR();
  Meddler m(r);
  ASSERT_EQ(r->Attach(&m, ZR_HANDLER(Meddler::OnSignal)), 0);
  CZrUrl url(Url(path).c_str());
  ASSERT_EQ(r->Open(&url), RESULT_OK);

  std::atomic<int> opened{0}, refused{0};
  auto drive = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 20000; ++i) {
      switch (rng() % 20) {
        case 0: {
          CZrTime t(T(10, 0, rng() % 8), (uint16_t)(rng() % 1000));
          r->Seek(&t);
          break;
        }
        case 1: r->SeekFrame(rng() % 170); break;
        case 2: r->SeekRatio((float)((int)(rng() % 140) - 20) / 100.0f); break;
        case 3: if (rng() % 4 == 0) r->Pause(); break;
        case 4: r->Resume(); break;
        case 5: r->SetDirection(rng() % 2 ? -1 : 1); break;
        case 6: {
          CPacket* k = nullptr;
          if (r->GetKeyFrame(&k) == RESULT_OK) k->Release();
          break;
        }
        case 7: {
          CZrMediaDesc* d = nullptr;
          if (r->GetMediaDesc(&d) == RESULT_OK) CZrMediaDesc::Destroy(d);
          break;
        }
        case 8:
        case 9: {
          CPacket* p = nullptr;
          if (r->ReadNextFrame(&p) == RESULT_OK) p->Release();
          break;
        }
        case 10: {
          if (rng() % 16 != 0) break;
          r->Close();
          CZrUrl u((rng() % 2 ? windowed : Url(path)).c_str());
          if (r->Open(&u) == RESULT_OK)
            ++opened;
          else
            ++refused;  // another thread opened it first
          break;
        }
        case 11: {
          if (r->LocateFrame(rng() % 150) == RESULT_OK) {
            CPacket* p = nullptr;
            while (r->ReadLocatedFrame(&p) == RESULT_OK) p->Release();
          }
          break;
        }
        case 12: {
          int64_t n;
          r->GetFrameCount(&n);
          r->IsIndexed();
          r->IsPaused();
          break;
        }
        default: {
          CPacket* p = nullptr;
          if (r->ReadLocatedFrame(&p) == RESULT_OK) p->Release();
          break;
        }
      }
      std::this_thread::yield();  // leave the playback thread its turns
    }
  };
  std::vector<std::thread> hosts;
  for (unsigned t = 0; t < 4; ++t) hosts.emplace_back(drive, 1000 + t);
  for (std::thread& h : hosts) h.join();

  // Still a working reader afterwards. The window of a windowed opening
  // stays until a URL gives another, so the last opening gives one that
  // holds the whole file.
  r->Resume();
  r->Close();
  r->SetDirection(1);
  CZrUrl whole(Url(path, "&from=2023-05-01T10:00:00&len=60").c_str());
  ASSERT_EQ(r->Open(&whole), RESULT_OK);
  unsigned before = m.frames;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m.frames < before + 10 && std::chrono::steady_clock::now() < until) usleep(1000);
  EXPECT_GE(m.frames, before + 10);
  r->Close();
  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(r->Release(), 0u);
}

// Holds the scan in its first chunk until Close has asked it to stop.
class HeldScan : public CZrDavFileR {
public:
  int FindStartCode(const uint8_t* bytes, uint32_t length) override {
    if (calls++ == 0) {
      {
        std::lock_guard<std::mutex> l(mu);
        scanning = true;
      }
      cv.notify_all();
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!m_abort.load() && std::chrono::steady_clock::now() < until) usleep(1000);
    }
    return CZrDavFileR::FindStartCode(bytes, length);
  }
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  bool scanning = false;
};

TEST_F(Concurrency, CloseDuringTheIndexScanStopsWithinOneChunk) {
  // 64 MiB of zeros, which the scan skips chunk by chunk.
  std::string path = dir.File("large.dav");
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
  close(fd);

  HeldScan r;
  CZrUrl url(Url(path).c_str());
  // Open returns before the index exists; the frame count asks for the
  // whole index, on a host thread.
  ASSERT_EQ(r.Open(&url), RESULT_OK);
  std::thread counting([&] {
    int64_t count = 0;
    r.GetFrameCount(&count);
  });
  {
    std::unique_lock<std::mutex> l(r.mu);
    ASSERT_TRUE(r.cv.wait_for(l, std::chrono::seconds(20), [&] { return r.scanning; }));
  }
  EXPECT_EQ(r.Close(), RESULT_OK);
  counting.join();
  EXPECT_EQ(r.calls.load(), 1);
  EXPECT_FALSE(r.IsIndexed());
}

}  // namespace
