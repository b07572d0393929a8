// G.711 expansion against ffmpeg's tables and against values read off the
// standard's segment tables.
#include "zr_g711.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// 256 little-endian samples: the expansion of bytes 0..255 as ffmpeg does it
// (tests/data/make_g711_data.sh).
std::vector<int16_t> LoadTable(const char* name) {
  const std::string path = std::string(ZR_TEST_DATA) + "/g711/" + name;
  std::vector<int16_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  unsigned char b[512];
  const size_t n = std::fread(b, 1, sizeof b, f);
  std::fclose(f);
  if (n != sizeof b) return out;
  for (int i = 0; i < 256; ++i) out.push_back(static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
  return out;
}

std::vector<uint8_t> AllBytes() {
  std::vector<uint8_t> v(256);
  for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

struct Law {
  const char* table;
  int (*decode)(const uint8_t*, int, int16_t*);
  int16_t (*one)(uint8_t);
};

TEST(G711, EveryByteMatchesFfmpeg) {
  const Law laws[] = {{"alaw.s16le", DecodeAudioPCMA, ZrAlawToLinear},
                      {"ulaw.s16le", DecodeAudioPCMU, ZrUlawToLinear}};
  const std::vector<uint8_t> in = AllBytes();
  for (const Law& law : laws) {
    SCOPED_TRACE(law.table);
    const std::vector<int16_t> want = LoadTable(law.table);
    ASSERT_EQ(want.size(), 256u);
    std::vector<int16_t> got(256, 0x5A5A);
    ASSERT_EQ(law.decode(in.data(), 256, got.data()), 256);
    for (int i = 0; i < 256; ++i) {
      EXPECT_EQ(got[i], want[i]) << "byte " << i;
      EXPECT_EQ(law.one(static_cast<uint8_t>(i)), want[i]) << "byte " << i;
    }
  }
}

// Values read off the segment structure. A-law (after inverting the even
// bits): sign set = positive, segments 0 and 1 step by 2, segment s > 1 by
// 2^s, on a 13-bit scale; the result is the step's middle times 8. mu-law
// (after inverting all bits): sign set = negative, value (((2 * step + 33)
// << segment) - 33) * 4.
TEST(G711, KnownValues) {
  struct Case {
    uint8_t code;
    int16_t value;
  };
  const Case alaw[] = {
      {0xD5, 8},       // segment 0, step 0: [0, 2) -> 1
      {0x55, -8},
      {0xD4, 24},      // segment 0, step 1: [2, 4) -> 3
      {0xC5, 264},     // segment 1, step 0: [32, 34) -> 33
      {0xE5, 1056},    // segment 3, step 0: [128, 136) -> 132
      {0xAA, 32256},   // segment 7, step 15: [3968, 4096) -> 4032
      {0x2A, -32256},
  };
  const Case ulaw[] = {
      {0xFF, 0},       // both zero codes
      {0x7F, 0},
      {0xFE, 8},       // segment 0, step 1
      {0xEF, 132},     // segment 1, step 0
      {0x6F, -132},
      {0x80, 32124},   // segment 7, step 15
      {0x00, -32124},
  };
  for (const Case& c : alaw) EXPECT_EQ(ZrAlawToLinear(c.code), c.value) << std::hex << int{c.code};
  for (const Case& c : ulaw) EXPECT_EQ(ZrUlawToLinear(c.code), c.value) << std::hex << int{c.code};
}

// Bad arguments expand nothing and report no samples; the output stays as it
// was.
TEST(G711, BadArgumentsDecodeNothing) {
  const uint8_t in[4] = {0xD5, 0x55, 0xFF, 0x00};
  for (auto decode : {DecodeAudioPCMA, DecodeAudioPCMU}) {
    int16_t out[4] = {7, 7, 7, 7};
    EXPECT_EQ(decode(nullptr, 4, out), 0);
    EXPECT_EQ(decode(in, 4, nullptr), 0);
    EXPECT_EQ(decode(in, -1, out), 0);
    EXPECT_EQ(decode(in, 0, out), 0);
    for (int16_t s : out) EXPECT_EQ(s, 7);
    // A partial count touches exactly that many samples.
    EXPECT_EQ(decode(in, 2, out), 2);
    EXPECT_EQ(out[2], 7);
    EXPECT_EQ(out[3], 7);
  }
}

}  // namespace
