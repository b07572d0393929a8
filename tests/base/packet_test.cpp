// Packet head accessors over records of both families.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "packet.h"

namespace {

struct TzUtc {
  TzUtc() { setenv("TZ", "UTC", 1); tzset(); }
};

CPacket* FromBytes(const std::vector<uint8_t>& rec) {
  CPacket* p = CPacket::Acquire((uint32_t)rec.size() + 32, 0);
  memcpy(p->FrameGetBuffer(), rec.data(), rec.size());
  return p;
}

void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = (uint8_t)(x >> (8 * i));
}
void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = (uint8_t)x;
  v[at + 1] = (uint8_t)(x >> 8);
}

// A family-E record: type, codec, rate byte, width (or sample rate), height
// (or bits), payload length, time 2023-05-01 10:00:00.250.
std::vector<uint8_t> RecE(uint8_t type, uint8_t codec, uint8_t rate, uint16_t w, uint16_t h, uint32_t len) {
  std::vector<uint8_t> v(20 + len, 0xAB);
  v[0] = 0; v[1] = 0; v[2] = 1; v[3] = type;
  Put32(v, 4, len);
  Put32(v, 8, ZrPackTime(2023, 5, 1, 10, 0, 0));
  Put16(v, 12, 250);
  v[14] = codec;
  v[15] = rate;
  Put16(v, 16, w);
  Put16(v, 18, h);
  return v;
}

std::vector<uint8_t> RecFD(uint32_t len) {
  std::vector<uint8_t> v(16 + len, 0xCD);
  v[0] = 0; v[1] = 0; v[2] = 1; v[3] = 0xFD;
  v[4] = 0; v[5] = 25; v[6] = 240; v[7] = 135;
  Put32(v, 8, ZrPackTime(2023, 5, 1, 10, 0, 0));
  v[12] = (uint8_t)len; v[13] = (uint8_t)(len >> 8); v[14] = (uint8_t)(len >> 16);
  v[15] = 0;
  return v;
}

std::vector<uint8_t> RecF8(uint8_t type, uint32_t len, uint8_t b4 = 0, uint8_t b5 = 0) {
  std::vector<uint8_t> v(8 + len, 0xEE);
  v[0] = 0; v[1] = 0; v[2] = 1; v[3] = type;
  if (type == 0xF0) {
    v[4] = b4; v[5] = b5; Put16(v, 6, (uint16_t)len);
  } else {
    v[4] = (uint8_t)len; v[5] = (uint8_t)(len >> 8); v[6] = (uint8_t)(len >> 16); v[7] = 0;
  }
  return v;
}

struct Case {
  const char* name;
  std::vector<uint8_t> rec;
  int type;
  bool video, audio, key;
  uint8_t codec;
  uint16_t width, height;
  float fps;
  uint32_t length, size;
  uint8_t channels;
  uint16_t freq;
  bool dated;
};

TEST(PacketTest, AccessorsReadEveryRecordType) {
  TzUtc tz;
  const std::vector<Case> cases = {
      {"E0 video", RecE(0xE0, 1, 100, 1920, 1080, 1000), 0, true, false, false, 1, 1920, 1080, 25.0f, 1000, 1020, 0, 0, true},
      {"E1 key", RecE(0xE1, 2, 103, 1280, 720, 10), 1, true, false, true, 2, 1280, 720, 25.75f, 10, 30, 0, 0, true},
      {"E1 jpeg", RecE(0xE1, 14, 4, 640, 480, 5), 11, true, false, true, 14, 640, 480, 1.0f, 5, 25, 0, 0, true},
      {"E9 video", RecE(0xE9, 1, 102, 352, 288, 7), 0, true, false, false, 1, 352, 288, 25.5f, 7, 27, 0, 0, true},
      {"EB key", RecE(0xEB, 1, 100, 352, 288, 7), 1, true, false, true, 1, 352, 288, 25.0f, 7, 27, 0, 0, true},
      {"E3 audio", RecE(0xE3, 4, 1, 8000, 16, 160), 3, false, true, false, 4, 0, 0, 0.0f, 160, 180, 1, 8000, true},
      {"E7 other", RecE(0xE7, 0, 0, 0, 0, 3), 2, false, false, false, 0, 0, 0, 0.0f, 3, 23, 0, 0, true},
      {"FD key", RecFD(1000), 1, true, false, true, 1, 1920, 1080, 25.0f, 1000, 1016, 0, 0, true},
      {"FC video", RecF8(0xFC, 1000), 0, true, false, false, 1, 0, 0, 0.0f, 1000, 1008, 0, 0, false},
      {"F0 A-law", RecF8(0xF0, 160, 14, 2), 3, false, true, false, 4, 0, 0, 0.0f, 160, 168, 1, 8000, false},
      {"F0 other audio", RecF8(0xF0, 160, 7, 1), 3, false, true, false, 0, 0, 0, 0.0f, 160, 168, 1, 8000, false},
      {"FA other", RecF8(0xFA, 9), 2, false, false, false, 0, 0, 0, 0.0f, 9, 17, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPacket* p = FromBytes(c.rec);
    EXPECT_EQ(p->FrameGetType(), c.type);
    EXPECT_EQ(p->FrameIsVideo(), c.video);
    EXPECT_EQ(p->FrameIsAudio(), c.audio);
    EXPECT_EQ(p->FrameIsKey(), c.key);
    EXPECT_EQ(p->FrameGetCodec(), c.codec);
    EXPECT_EQ(p->FrameGetWidth(), c.width);
    EXPECT_EQ(p->FrameGetHeight(), c.height);
    EXPECT_FLOAT_EQ(p->FrameGetFPS(), c.fps);
    EXPECT_EQ(p->FrameGetLength(), c.length);
    EXPECT_EQ(p->FrameGetSize(), c.size);
    EXPECT_EQ(p->FrameGetChnNum(), c.channels);
    EXPECT_EQ(p->FrameGetFreq(), c.freq);
    EXPECT_EQ(p->FrameGetData(), p->FrameGetBuffer() + (c.size - c.length));
    CZrTime t = p->FrameGetTime();
    if (c.dated) {
      EXPECT_EQ(t.GetTime(), ZrPackTime(2023, 5, 1, 10, 0, 0));
      uint64_t ms = 1682935200000ull + (c.rec[3] < 0xF0 ? 250 : 0);  // 2023-05-01T10:00:00Z
      EXPECT_EQ(p->FrameGetTimeStamp(), ms);
    } else {
      EXPECT_TRUE(t.IsEmpty());
      EXPECT_EQ(p->FrameGetTimeStamp(), 0u);
    }
    p->Release();
  }
}

TEST(PacketTest, HostBuiltPacketIsItsOwnRecord) {
  TzUtc tz;
  CPacket* p = CPacket::Acquire(20 + 4, 0);
  ASSERT_NE(p, nullptr);
  // The payload of a family-E record starts on a 64-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p->FrameGetData()) % 64, 0u);
  p->FrameSetType(1);
  p->FrameSetCodec(1);
  p->FrameSetWidth(1920);
  p->FrameSetHeight(1080);
  p->FrameSetFPS(25.5f);
  p->FrameSetLength(4);
  p->FrameSetTime(CZrTime(ZrPackTime(2024, 1, 2, 3, 4, 5), 678));
  memcpy(p->FrameGetData(), "\x00\x00\x00\x01", 4);
  const uint8_t want[24] = {0, 0, 1, 0xE1, 4, 0, 0, 0,
                            (uint8_t)ZrPackTime(2024, 1, 2, 3, 4, 5), (uint8_t)(ZrPackTime(2024, 1, 2, 3, 4, 5) >> 8),
                            (uint8_t)(ZrPackTime(2024, 1, 2, 3, 4, 5) >> 16), (uint8_t)(ZrPackTime(2024, 1, 2, 3, 4, 5) >> 24),
                            0xA6, 0x02, 1, (25 << 2) | 2, 0x80, 0x07, 0x38, 0x04, 0, 0, 0, 1};
  ASSERT_EQ(p->FrameGetSize(), 24u);
  EXPECT_EQ(memcmp(p->FrameGetBuffer(), want, 24), 0);
  EXPECT_TRUE(p->FrameIsKey());
  EXPECT_TRUE(p->FrameIsH264());

  // A timestamp that was set wins over the date-time.
  p->FrameSetTimeStamp(12345);
  EXPECT_EQ(p->FrameGetTimeStamp(), 12345u);
  // Type 11 is a key record with the JPEG codec.
  p->FrameSetType(11);
  EXPECT_EQ(p->FrameGetBuffer()[3], 0xE1);
  EXPECT_EQ(p->FrameGetType(), 11);
  // The length never claims more than the buffer holds.
  p->FrameSetLength(1000);
  EXPECT_EQ(p->FrameGetLength(), 4u);
  p->FrameInit();
  EXPECT_EQ(p->FrameGetType(), 0);
  EXPECT_EQ(p->FrameGetLength(), 0u);
  EXPECT_EQ(p->FrameGetTimeStamp(), 0u);
  p->Release();
}

TEST(PacketTest, FpsStoresWholeFramesAndQuarters) {
  struct { float in; uint8_t byte; float out; } cases[] = {
      {25.0f, 100, 25.0f}, {25.75f, 103, 25.75f}, {25.5f, 102, 25.5f}, {29.97f, 120, 30.0f}, {7.25f, 29, 7.25f}, {0.0f, 0, 0.0f},
  };
  CPacket* p = CPacket::Acquire(20, 0);
  for (auto& c : cases) {
    p->FrameSetFPS(c.in);
    EXPECT_EQ(p->FrameGetBuffer()[15], c.byte) << c.in;
    EXPECT_FLOAT_EQ(p->FrameGetFPS(), c.out) << c.in;
  }
  p->Release();
}

TEST(PacketTest, AudioHeadKeepsChannelsRateAndBits) {
  CPacket* p = CPacket::Acquire(20 + 320, 0);
  p->FrameSetType(3);
  p->FrameSetCodec(9);
  p->FrameSetChnNum(1);
  p->FrameSetFreq(8000);
  p->FrameSetBits(16);
  p->FrameSetLength(320);
  EXPECT_EQ(p->FrameGetBuffer()[3], 0xE3);
  EXPECT_TRUE(p->FrameIsAudio());
  EXPECT_EQ(p->FrameGetChnNum(), 1);
  EXPECT_EQ(p->FrameGetFreq(), 8000);
  EXPECT_EQ(p->FrameGetBits(), 16);
  EXPECT_EQ(p->FrameGetSize(), 340u);
  p->Release();
}

TEST(PacketTest, ReferenceCounting) {
  CPacket* p = CPacket::Acquire(64, 0);
  EXPECT_EQ(p->AddRef(), 2u);
  EXPECT_EQ(p->Release(), 1u);
  EXPECT_EQ(p->Release(), 0u);  // freed: ASan reports a use after this
}

TEST(PacketTest, BufferWithoutStartCodeAnswersNothing) {
  CPacket* p = CPacket::Acquire(32, 0);
  memset(p->FrameGetBuffer(), 0xFF, 32);
  EXPECT_EQ(p->FrameGetType(), 2);
  EXPECT_EQ(p->FrameGetSize(), 0u);
  EXPECT_FALSE(p->FrameIsVideo());
  p->Release();
  // A record whose length claims more than the buffer is cut at the buffer.
  std::vector<uint8_t> r = RecE(0xE0, 1, 100, 16, 16, 8);
  Put32(r, 4, 0xFFFFFFF0u);
  CPacket* q = FromBytes(r);
  EXPECT_EQ(q->FrameGetSize(), q->FrameGetCapacity());
  q->Release();
}

// Steady playback of a camera stream: a key frame of 170-215 KB every 50
// packets, held until the next one comes (as a reader keeps its last key
// frame), and other frames of 5-35 KB between them, each released before the
// next is acquired. The blocks the thread keeps come to fit the stream within
// a few key frames, and then nothing is allocated; a block used again gives
// a packet as fresh as a new one.
TEST(PacketTest, SteadyPlaybackAllocatesNothingPerPacket) {
  {
    // Builds with a memory checker keep no blocks: nothing to see there.
    const uint64_t before = CPacket::ThreadAllocations();
    CPacket::Acquire(1000, 0)->Release();
    CPacket::Acquire(1000, 0)->Release();
    if (CPacket::ThreadAllocations() - before == 2) GTEST_SKIP() << "packet blocks are not kept in this build";
  }
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t lo, uint32_t hi) {
    seed = seed * 1103515245u + 12345u;
    return lo + (seed >> 8) % (hi - lo + 1);
  };
  CPacket* lastKey = nullptr;
  uint64_t warm = 0;
  for (int i = 0; i < 5000; ++i) {
    if (i == 2500) warm = CPacket::ThreadAllocations();
    const bool key = i % 50 == 0;
    const uint32_t size = key ? next(170000, 215000) : next(5000, 35000);
    CPacket* p = CPacket::Acquire(size, 0);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->FrameGetCapacity(), size);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p->FrameGetData()) % 64, 0u);
    ASSERT_EQ(p->FrameGetRecordType(), 0xE0);
    ASSERT_EQ(p->FrameGetLength(), 0u);
    ASSERT_EQ(p->FrameGetTimeStamp(), 0u);
    // Written whole, as a reader fills it, and dirtied for the next user.
    memset(p->FrameGetBuffer(), 0x5A, size);
    p->FrameSetTimeStamp(7);
    if (key) {
      if (lastKey) lastKey->Release();
      lastKey = p;
    } else {
      p->Release();
    }
  }
  EXPECT_EQ(CPacket::ThreadAllocations() - warm, 0u);
  if (lastKey) lastKey->Release();
}

}  // namespace
