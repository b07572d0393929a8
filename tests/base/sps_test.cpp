// SPS parsers: real parameter sets from libx264 and libx265 (made by
// tests/data/make_sps_data.sh; expected values as ffprobe and ffmpeg's
// trace_headers read them), and units built field by field for the syntax
// those encoders never write and for values beyond the legal ranges.
#include "zr_sps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes LoadSps(const std::string& name) {
  const std::string path = std::string(ZR_TEST_DATA) + "/sps/" + name;
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  unsigned char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// H.264 takes the unit after its one-byte header; H.265 the whole unit. The
// fixture files hold whole units.
int Decode(bool h265, const Bytes& unit, size_t length, int* w, int* h, ZrSpsInfo* info) {
  if (h265) return H265DecodeSPS(unit.data(), static_cast<int>(length), w, h, info);
  if (length == 0) return H264DecodeSPS(unit.data(), 0, w, h, info);
  return H264DecodeSPS(unit.data() + 1, static_cast<int>(length - 1), w, h, info);
}

// ------------------------------------------------------------ real units ----

struct Fixture {
  const char* file;
  int profile, level, tier, chroma, depthLuma, depthChroma;
  int codedW, codedH, width, height;
  int cropL, cropR, cropT, cropB;
  int sarNum, sarDen;
  uint32_t units, scale;
  double fps;
};

const Fixture kFixtures[] = {
    // 1088 coded lines cropped by 8.
    {"h264_1920x1080_high.sps", 100, 40, 0, 1, 8, 8, 1920, 1088, 1920, 1080, 0, 0, 0, 8, 1, 1, 1, 50, 25.0},
    {"h264_1280x720_baseline.sps", 66, 31, 0, 1, 8, 8, 1280, 720, 1280, 720, 0, 0, 0, 0, 1, 1, 1, 60, 30.0},
    // 4:4:4: crop units are single samples.
    {"h264_321x241_yuv444.sps", 244, 13, 0, 3, 8, 8, 336, 256, 321, 241, 0, 15, 0, 15, 1, 1, 1, 50, 25.0},
    // Field macroblock pairs: 18 map units are 576 lines; one crop unit is 4 lines.
    {"h264_720x572_interlaced.sps", 100, 30, 0, 1, 8, 8, 720, 576, 720, 572, 0, 0, 0, 4, 12, 11, 1, 50, 25.0},
    // 4:2:2: crop units are 2 samples across, 1 line down. Extended_SAR.
    {"h264_350x198_yuv422p10.sps", 122, 13, 0, 2, 10, 10, 352, 208, 350, 198, 0, 2, 0, 10, 7, 5, 1001, 48000, 24000.0 / 1001},
    {"h265_1920x1080_main.sps", 1, 120, 0, 1, 8, 8, 1920, 1088, 1920, 1080, 0, 0, 0, 8, 1, 1, 1, 25, 25.0},
    // Two temporal sub-layers.
    {"h265_1280x720_sublayers.sps", 1, 93, 0, 1, 8, 8, 1280, 720, 1280, 720, 0, 0, 0, 0, 1, 1, 1, 30, 30.0},
    {"h265_321x241_yuv444.sps", 4, 60, 0, 3, 8, 8, 328, 248, 321, 241, 0, 7, 0, 7, 1, 1, 1, 25, 25.0},
    {"h265_350x198_yuv422p10.sps", 4, 60, 0, 2, 10, 10, 352, 200, 350, 198, 0, 2, 0, 2, 7, 5, 1001, 24000, 24000.0 / 1001},
    // Scaling lists coded in the SPS (over a kilobyte of them).
    {"h265_352x288_scaling.sps", 1, 60, 0, 1, 8, 8, 352, 288, 352, 288, 0, 0, 0, 0, 1, 1, 1, 25, 25.0},
};

bool IsH265(const char* file) { return std::string(file).rfind("h265", 0) == 0; }

TEST(SpsRealUnits, DecodeEveryField) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.file);
    const Bytes unit = LoadSps(f.file);
    ASSERT_FALSE(unit.empty());
    int w = -1, h = -1;
    ZrSpsInfo s{};
    ASSERT_NE(Decode(IsH265(f.file), unit, unit.size(), &w, &h, &s), 0);
    EXPECT_EQ(w, f.width);
    EXPECT_EQ(h, f.height);
    EXPECT_EQ(s.width, f.width);
    EXPECT_EQ(s.height, f.height);
    EXPECT_EQ(s.profile, f.profile);
    EXPECT_EQ(s.level, f.level);
    EXPECT_EQ(s.tier, f.tier);
    EXPECT_EQ(s.chromaFormat, f.chroma);
    EXPECT_EQ(s.bitDepthLuma, f.depthLuma);
    EXPECT_EQ(s.bitDepthChroma, f.depthChroma);
    EXPECT_EQ(s.codedWidth, f.codedW);
    EXPECT_EQ(s.codedHeight, f.codedH);
    EXPECT_EQ(s.cropLeft, f.cropL);
    EXPECT_EQ(s.cropRight, f.cropR);
    EXPECT_EQ(s.cropTop, f.cropT);
    EXPECT_EQ(s.cropBottom, f.cropB);
    EXPECT_EQ(s.sarNum, f.sarNum);
    EXPECT_EQ(s.sarDen, f.sarDen);
    EXPECT_EQ(s.numUnitsInTick, f.units);
    EXPECT_EQ(s.timeScale, f.scale);
    EXPECT_DOUBLE_EQ(s.fps, f.fps);
  }
}

// The encoders' units carry emulation prevention bytes (the VUI timing
// fields hold long runs of zero bits); without their removal the values
// above come out wrong. This pins that the fixtures of both codecs keep
// testing it.
TEST(SpsRealUnits, FixturesCarryEmulationPrevention) {
  bool found[2] = {false, false};
  for (const Fixture& f : kFixtures) {
    const Bytes unit = LoadSps(f.file);
    for (size_t i = 2; i < unit.size(); ++i) {
      if (unit[i - 2] == 0 && unit[i - 1] == 0 && unit[i] == 3) found[IsH265(f.file)] = true;
    }
  }
  EXPECT_TRUE(found[0]) << "H.264";
  EXPECT_TRUE(found[1]) << "H.265";
}

// A unit cut anywhere either fails or reports the full unit's size; VUI
// values, when reported, are the full unit's too.
TEST(SpsRealUnits, TruncatedUnitNeverReportsWrongValues) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.file);
    const Bytes unit = LoadSps(f.file);
    ASSERT_FALSE(unit.empty());
    for (size_t len = 0; len < unit.size(); ++len) {
      // A copy of exactly len bytes, so that the sanitizers see any overread.
      const Bytes cut(unit.begin(), unit.begin() + static_cast<long>(len));
      int w = -1, h = -1;
      ZrSpsInfo s{};
      if (Decode(IsH265(f.file), cut, cut.size(), &w, &h, &s) == 0) {
        EXPECT_EQ(w, -1) << "length " << len;
        continue;
      }
      EXPECT_EQ(w, f.width) << "length " << len;
      EXPECT_EQ(h, f.height) << "length " << len;
      if (s.timeScale != 0) {
        EXPECT_EQ(s.timeScale, f.scale) << "length " << len;
      }
      if (s.sarNum != 0) {
        EXPECT_EQ(s.sarNum, f.sarNum) << "length " << len;
      }
    }
  }
}

// A VUI that ends early does not undo the picture size; its values are
// reported as absent rather than half read.
TEST(SpsRealUnits, VuiCutShortKeepsSizeDropsVui) {
  const Bytes unit = LoadSps("h264_1920x1080_high.sps");
  ASSERT_GT(unit.size(), 15u);
  // 15 bytes end inside num_units_in_tick.
  const Bytes cut(unit.begin(), unit.begin() + 15);
  int w = 0, h = 0;
  ZrSpsInfo s{};
  s.fps = 99;
  ASSERT_NE(Decode(false, cut, cut.size(), &w, &h, &s), 0);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  EXPECT_EQ(s.sarNum, 0);
  EXPECT_EQ(s.sarDen, 0);
  EXPECT_EQ(s.timeScale, 0u);
  EXPECT_EQ(s.fps, 0.0);
}

TEST(SpsRealUnits, OptionalOutputsAndBadArguments) {
  const Bytes h264 = LoadSps("h264_1280x720_baseline.sps");
  const Bytes h265 = LoadSps("h265_1280x720_sublayers.sps");
  ASSERT_FALSE(h264.empty());
  ASSERT_FALSE(h265.empty());
  // Every output may be null.
  EXPECT_NE(H264DecodeSPS(h264.data() + 1, static_cast<int>(h264.size() - 1), nullptr, nullptr, nullptr), 0);
  EXPECT_NE(H265DecodeSPS(h265.data(), static_cast<int>(h265.size()), nullptr, nullptr, nullptr), 0);

  int w = -1, h = -1;
  for (auto decode : {H264DecodeSPS, H265DecodeSPS}) {
    EXPECT_EQ(decode(nullptr, 20, &w, &h, nullptr), 0);
    EXPECT_EQ(decode(h265.data(), 0, &w, &h, nullptr), 0);
    EXPECT_EQ(decode(h265.data(), -5, &w, &h, nullptr), 0);
  }
  EXPECT_EQ(H265DecodeSPS(h265.data(), 1, &w, &h, nullptr), 0);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(h, -1);
}

// The H.265 parser checks the unit header it is given.
TEST(SpsRealUnits, H265RejectsOtherUnitHeaders) {
  const Bytes unit = LoadSps("h265_1920x1080_main.sps");
  ASSERT_EQ(unit[0], 0x42);
  ASSERT_EQ(unit[1], 0x01);
  const struct {
    uint8_t b0, b1;
    const char* what;
  } cases[] = {
      {0x40, 0x01, "VPS type 32"},
      {0x44, 0x01, "PPS type 34"},
      {0xC2, 0x01, "forbidden bit set"},
      {0x42, 0x09, "layer 1"},
      {0x43, 0x01, "layer 32"},
  };
  for (const auto& c : cases) {
    Bytes u = unit;
    u[0] = c.b0;
    u[1] = c.b1;
    int w = -1, h = -1;
    EXPECT_EQ(H265DecodeSPS(u.data(), static_cast<int>(u.size()), &w, &h, nullptr), 0) << c.what;
    EXPECT_EQ(w, -1) << c.what;
  }
}

// ---------------------------------------------------------- built units ----

class BitWriter {
public:
  void U(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
  }
  void Flag(bool b) { Bit(b ? 1 : 0); }
  void Ue(uint64_t v) {
    const uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    U(len, 0);
    U(len + 1, x);
  }
  void Se(int64_t v) { Ue(v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : 2 * static_cast<uint64_t>(-v)); }

  // rbsp_trailing_bits, then emulation prevention: a 03 goes in wherever two
  // zero bytes would be followed by a byte of 03 or less.
  Bytes Finish() {
    Bit(1);
    while (nbits_ % 8) Bit(0);
    Bytes out;
    int zeros = 0;
    for (uint8_t b : bytes_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      out.push_back(b);
    }
    return out;
  }

private:
  void Bit(int b) {
    if (nbits_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (nbits_ % 8));
    ++nbits_;
  }
  Bytes bytes_;
  size_t nbits_ = 0;
};

// Fields of an H.264 SPS; defaults give High profile 1920x1080.
struct H264Sps {
  uint32_t profile = 100, level = 40, spsId = 0;
  uint32_t chroma = 1;
  bool separatePlanes = false;
  uint32_t depthLuma = 0, depthChroma = 0;
  bool scalingMatrix = false;    // every list present, coded with scalingDelta
  std::vector<int64_t> scalingDelta = {5, -3, 127, -128};
  uint32_t log2MaxFrameNumMinus4 = 0, pocType = 0, log2MaxPocLsbMinus4 = 2;
  uint32_t pocCycle = 0;         // pocType 1: offsets in the cycle
  uint32_t maxRefFrames = 4;
  uint32_t widthMbsMinus1 = 119, heightMapUnitsMinus1 = 67;
  bool frameMbsOnly = true;
  bool crop = true;
  uint32_t cropL = 0, cropR = 0, cropT = 0, cropB = 4;
  bool vui = true;
  bool vuiAllFields = false;     // overscan, signal type with colour, chroma location
  uint32_t aspectIdc = 1, sarW = 0, sarH = 0;
  bool timing = true;
  uint32_t units = 1, scale = 50;
};

// scaling_list(): one coded delta per entry until the running value
// reaches 0, as the syntax reads them.
void PutH264ScalingList(BitWriter& bw, int size, const std::vector<int64_t>& deltas) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const int64_t d = deltas[j % deltas.size()];
      bw.Se(d);
      next = static_cast<int>((last + d + 256) % 256);
    }
    last = next == 0 ? last : next;
  }
}

// The bytes after the one-byte header.
Bytes BuildH264(const H264Sps& f) {
  BitWriter bw;
  bw.U(8, f.profile);
  bw.U(8, 0);
  bw.U(8, f.level);
  bw.Ue(f.spsId);
  if (f.profile == 100 || f.profile == 110 || f.profile == 122 || f.profile == 244) {
    bw.Ue(f.chroma);
    if (f.chroma == 3) bw.Flag(f.separatePlanes);
    bw.Ue(f.depthLuma);
    bw.Ue(f.depthChroma);
    bw.Flag(false);
    bw.Flag(f.scalingMatrix);
    if (f.scalingMatrix) {
      for (int i = 0; i < (f.chroma != 3 ? 8 : 12); ++i) {
        bw.Flag(true);
        PutH264ScalingList(bw, i < 6 ? 16 : 64, f.scalingDelta);
      }
    }
  }
  bw.Ue(f.log2MaxFrameNumMinus4);
  bw.Ue(f.pocType);
  if (f.pocType == 0) {
    bw.Ue(f.log2MaxPocLsbMinus4);
  } else if (f.pocType == 1) {
    bw.Flag(false);
    bw.Se(-2);
    bw.Se(1);
    bw.Ue(f.pocCycle);
    for (uint32_t i = 0; i < f.pocCycle; ++i) bw.Se(i % 2 ? -int64_t{i} : int64_t{i});
  }
  bw.Ue(f.maxRefFrames);
  bw.Flag(false);
  bw.Ue(f.widthMbsMinus1);
  bw.Ue(f.heightMapUnitsMinus1);
  bw.Flag(f.frameMbsOnly);
  if (!f.frameMbsOnly) bw.Flag(true);
  bw.Flag(true);
  bw.Flag(f.crop);
  if (f.crop) {
    bw.Ue(f.cropL);
    bw.Ue(f.cropR);
    bw.Ue(f.cropT);
    bw.Ue(f.cropB);
  }
  bw.Flag(f.vui);
  if (f.vui) {
    bw.Flag(true);
    bw.U(8, f.aspectIdc);
    if (f.aspectIdc == 255) {
      bw.U(16, f.sarW);
      bw.U(16, f.sarH);
    }
    bw.Flag(f.vuiAllFields);  // overscan
    if (f.vuiAllFields) bw.Flag(true);
    bw.Flag(f.vuiAllFields);  // video signal type
    if (f.vuiAllFields) {
      bw.U(3, 5);
      bw.Flag(false);
      bw.Flag(true);
      bw.U(8, 1);
      bw.U(8, 1);
      bw.U(8, 1);
    }
    bw.Flag(f.vuiAllFields);  // chroma location
    if (f.vuiAllFields) {
      bw.Ue(2);
      bw.Ue(5);
    }
    bw.Flag(f.timing);
    if (f.timing) {
      bw.U(32, f.units);
      bw.U(32, f.scale);
      bw.Flag(true);
    }
    bw.Flag(false);  // nal_hrd_parameters_present_flag
    bw.Flag(false);  // vcl_hrd_parameters_present_flag
    bw.Flag(false);  // pic_struct_present_flag
    bw.Flag(false);  // bitstream_restriction_flag
  }
  return bw.Finish();
}

struct Result {
  int ok = 0;
  int w = -1, h = -1;
  ZrSpsInfo s{};
};

Result ParseH264Bytes(const Bytes& b) {
  Result r;
  r.ok = H264DecodeSPS(b.data(), static_cast<int>(b.size()), &r.w, &r.h, &r.s);
  return r;
}

// One short-term reference picture set of an H.265 SPS. An explicit set
// has `negative` and `positive` pictures, the i-th of them coded with
// delta_poc_minus1 = i (or the SPS's deltaPoc). A predicted set refers to the
// set before it, shifted by deltaRps, with one letter per picture of that set
// and one for the reference picture: U used, K kept but not used, D dropped.
struct Rps {
  bool predicted = false;
  uint32_t negative = 0, positive = 0;
  int deltaRps = 0;
  const char* flags = "";
};
Rps Explicit(uint32_t negative, uint32_t positive) { return {false, negative, positive, 0, ""}; }
Rps Predicted(int deltaRps, const char* flags) { return {true, 0, 0, deltaRps, flags}; }

// Fields of an H.265 SPS; defaults give Main profile 1280x720.
struct H265Sps {
  uint8_t header0 = 0x42, header1 = 0x01;
  uint32_t maxSubLayersMinus1 = 0;
  std::vector<bool> subProfilePresent, subLevelPresent;
  uint32_t profile = 1, tier = 0, level = 93;
  uint32_t spsId = 0, chroma = 1;
  bool separatePlanes = false;
  uint32_t width = 1280, height = 720;
  bool window = false;
  uint32_t winL = 0, winR = 0, winT = 0, winB = 0;
  uint32_t depthLuma = 0, depthChroma = 0, pocLsbMinus4 = 4;
  bool orderingInfo = true;
  uint32_t maxDecPicBufferingMinus1 = 15;
  uint32_t minCbMinus3 = 0, diffCb = 3, minTbMinus2 = 0, diffTb = 3;
  int scaling = 0;               // 0 off, 1 default lists, 2 lists coded in the SPS
  uint32_t scalingPredDelta = 1; // matrix 1 of sizes 0..2 copies matrix 0
  uint32_t scalingPredDelta32 = 1;  // 32x32 matrix 3 copies matrix 0
  int64_t scalingDc = 8;         // scaling_list_dc_coef_minus8
  bool pcm = false;
  std::vector<Rps> rps;
  uint32_t deltaPoc = 0;         // delta_poc_minus1 of explicit entries; 0: the entry index
  uint32_t longTerm = 0;         // 0: long_term_ref_pics_present_flag clear
  bool longTermPresent = false;
  bool vui = true;
  bool vuiAllFields = false;     // overscan, signal type, chroma location, display window
  uint32_t aspectIdc = 1, sarW = 0, sarH = 0;
  bool timing = true;
  uint32_t units = 1, scale = 30;
};

// The whole unit with its two-byte header.
Bytes BuildH265(const H265Sps& f) {
  BitWriter bw;
  bw.U(4, 0);
  bw.U(3, f.maxSubLayersMinus1);
  bw.Flag(true);
  // profile_tier_level
  bw.U(2, 0);
  bw.U(1, f.tier);
  bw.U(5, f.profile);
  bw.U(32, 0x60000000);
  bw.U(4, 0x9);
  bw.U(43, 0);
  bw.U(1, 0);
  bw.U(8, f.level);
  const uint32_t subs = f.maxSubLayersMinus1 > 7 ? 7 : f.maxSubLayersMinus1;
  auto present = [](const std::vector<bool>& v, uint32_t i) { return i < v.size() && v[i]; };
  for (uint32_t i = 0; i < subs; ++i) {
    bw.Flag(present(f.subProfilePresent, i));
    bw.Flag(present(f.subLevelPresent, i));
  }
  if (subs > 0) {
    for (uint32_t i = subs; i < 8; ++i) bw.U(2, 0);
  }
  for (uint32_t i = 0; i < subs; ++i) {
    if (present(f.subProfilePresent, i)) {
      bw.U(8, 1);          // space, tier, profile
      bw.U(32, 0x40000000);
      bw.U(48, 0x900000000000ull);
    }
    if (present(f.subLevelPresent, i)) bw.U(8, 90);
  }
  bw.Ue(f.spsId);
  bw.Ue(f.chroma);
  if (f.chroma == 3) bw.Flag(f.separatePlanes);
  bw.Ue(f.width);
  bw.Ue(f.height);
  bw.Flag(f.window);
  if (f.window) {
    bw.Ue(f.winL);
    bw.Ue(f.winR);
    bw.Ue(f.winT);
    bw.Ue(f.winB);
  }
  bw.Ue(f.depthLuma);
  bw.Ue(f.depthChroma);
  bw.Ue(f.pocLsbMinus4);
  bw.Flag(f.orderingInfo);
  for (uint32_t i = f.orderingInfo ? 0 : subs; i <= subs; ++i) {
    bw.Ue(f.maxDecPicBufferingMinus1);
    bw.Ue(2);
    bw.Ue(5);
  }
  bw.Ue(f.minCbMinus3);
  bw.Ue(f.diffCb);
  bw.Ue(f.minTbMinus2);
  bw.Ue(f.diffTb);
  bw.Ue(1);
  bw.Ue(1);
  bw.Flag(f.scaling != 0);
  if (f.scaling) {
    bw.Flag(f.scaling == 2);
    if (f.scaling == 2) {
      for (int sizeId = 0; sizeId < 4; ++sizeId) {
        for (int m = 0; m < 6; m += sizeId == 3 ? 3 : 1) {
          const bool copy = m == 1 || m == 3;
          bw.Flag(!copy);
          if (copy) {
            bw.Ue(sizeId == 3 ? f.scalingPredDelta32 : f.scalingPredDelta);
            continue;
          }
          if (sizeId > 1) bw.Se(f.scalingDc);
          for (int i = 0; i < (sizeId == 0 ? 16 : 64); ++i) bw.Se(i % 3 == 0 ? 127 : -128 + i % 5);
        }
      }
    }
  }
  bw.Flag(true);
  bw.Flag(true);
  bw.Flag(f.pcm);
  if (f.pcm) {
    bw.U(4, 7);
    bw.U(4, 7);
    bw.Ue(0);
    bw.Ue(1);
    bw.Flag(true);
  }
  bw.Ue(f.rps.size());
  for (size_t idx = 0; idx < f.rps.size(); ++idx) {
    const Rps& r = f.rps[idx];
    if (idx != 0) bw.Flag(r.predicted);
    if (r.predicted) {
      bw.Flag(r.deltaRps < 0);
      bw.Ue(static_cast<uint32_t>(r.deltaRps < 0 ? -r.deltaRps : r.deltaRps) - 1);
      for (const char* c = r.flags; *c; ++c) {
        bw.Flag(*c == 'U');
        if (*c != 'U') bw.Flag(*c == 'K');
      }
    } else {
      bw.Ue(r.negative);
      bw.Ue(r.positive);
      for (uint32_t i = 0; i < r.negative + r.positive; ++i) {
        bw.Ue(f.deltaPoc ? f.deltaPoc : i);
        bw.Flag(i % 2 == 0);
      }
    }
  }
  bw.Flag(f.longTermPresent);
  if (f.longTermPresent) {
    bw.Ue(f.longTerm);
    for (uint32_t i = 0; i < f.longTerm; ++i) {
      bw.U(static_cast<int>(f.pocLsbMinus4 + 4), i * 3);
      bw.Flag(true);
    }
  }
  bw.Flag(true);
  bw.Flag(true);
  bw.Flag(f.vui);
  if (f.vui) {
    bw.Flag(true);
    bw.U(8, f.aspectIdc);
    if (f.aspectIdc == 255) {
      bw.U(16, f.sarW);
      bw.U(16, f.sarH);
    }
    bw.Flag(f.vuiAllFields);
    if (f.vuiAllFields) bw.Flag(false);
    bw.Flag(f.vuiAllFields);
    if (f.vuiAllFields) {
      bw.U(3, 5);
      bw.Flag(true);
      bw.Flag(true);
      bw.U(8, 9);
      bw.U(8, 16);
      bw.U(8, 9);
    }
    bw.Flag(f.vuiAllFields);
    if (f.vuiAllFields) {
      bw.Ue(1);
      bw.Ue(1);
    }
    bw.Flag(false);  // neutral_chroma_indication_flag
    bw.Flag(false);  // field_seq_flag
    bw.Flag(true);   // frame_field_info_present_flag
    bw.Flag(f.vuiAllFields);  // default display window
    if (f.vuiAllFields) {
      bw.Ue(16);
      bw.Ue(16);
      bw.Ue(8);
      bw.Ue(8);
    }
    bw.Flag(f.timing);
    if (f.timing) {
      bw.U(32, f.units);
      bw.U(32, f.scale);
      bw.Flag(false);
      bw.Flag(false);
    }
    bw.Flag(false);  // bitstream_restriction_flag
  }
  bw.Flag(false);    // sps_extension_present_flag
  Bytes out = {f.header0, f.header1};
  const Bytes body = bw.Finish();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result ParseH265Bytes(const Bytes& b) {
  Result r;
  r.ok = H265DecodeSPS(b.data(), static_cast<int>(b.size()), &r.w, &r.h, &r.s);
  return r;
}

TEST(SpsBuiltUnits, DefaultsDecode) {
  const Result a = ParseH264Bytes(BuildH264({}));
  ASSERT_NE(a.ok, 0);
  EXPECT_EQ(a.w, 1920);
  EXPECT_EQ(a.h, 1080);
  EXPECT_DOUBLE_EQ(a.s.fps, 25.0);
  const Result b = ParseH265Bytes(BuildH265({}));
  ASSERT_NE(b.ok, 0);
  EXPECT_EQ(b.w, 1280);
  EXPECT_EQ(b.h, 720);
  EXPECT_DOUBLE_EQ(b.s.fps, 30.0);
}

// Syntax the encoders above never write. Each case must still arrive at the
// right size and VUI values, which it only does if every field before them
// was consumed exactly.
TEST(SpsBuiltUnits, H264OptionalSyntax) {
  struct Case {
    const char* what;
    std::function<void(H264Sps&)> set;
    int width, height, sarNum, sarDen;
    double fps;
  };
  const Case cases[] = {
      {"scaling matrices, 8 lists", [](H264Sps& f) { f.scalingMatrix = true; },
       1920, 1080, 1, 1, 25.0},
      {"scaling matrices, 12 lists in 4:4:4",
       [](H264Sps& f) { f.profile = 244; f.chroma = 3; f.scalingMatrix = true; f.cropB = 8; },
       1920, 1080, 1, 1, 25.0},
      // A delta that brings the running value to 0 ends the list early.
      {"scaling list ended by a zero value",
       [](H264Sps& f) { f.scalingMatrix = true; f.scalingDelta = {-8}; }, 1920, 1080, 1, 1, 25.0},
      {"picture order type 1 with a full cycle",
       [](H264Sps& f) { f.pocType = 1; f.pocCycle = 255; }, 1920, 1080, 1, 1, 25.0},
      {"monochrome: crop units 1 x 1",
       [](H264Sps& f) { f.chroma = 0; f.cropR = 3; f.cropB = 8; }, 1917, 1080, 1, 1, 25.0},
      {"separate colour planes: crop units 1 x 1",
       [](H264Sps& f) { f.profile = 244; f.chroma = 3; f.separatePlanes = true; f.cropB = 8; },
       1920, 1080, 1, 1, 25.0},
      {"monochrome field coding: crop units 1 x 2",
       [](H264Sps& f) { f.chroma = 0; f.frameMbsOnly = false; f.heightMapUnitsMinus1 = 33; f.cropB = 4; },
       1920, 1080, 1, 1, 25.0},
      {"4:2:0 crop on all sides",
       [](H264Sps& f) { f.cropL = 1; f.cropR = 2; f.cropT = 3; f.cropB = 4; }, 1914, 1074, 1, 1, 25.0},
      {"every VUI field before timing",
       [](H264Sps& f) { f.vuiAllFields = true; f.aspectIdc = 14; }, 1920, 1080, 4, 3, 25.0},
      {"Extended_SAR", [](H264Sps& f) { f.aspectIdc = 255; f.sarW = 64; f.sarH = 45; },
       1920, 1080, 64, 45, 25.0},
      {"Extended_SAR with a zero term is unspecified",
       [](H264Sps& f) { f.aspectIdc = 255; f.sarW = 4; f.sarH = 0; }, 1920, 1080, 0, 0, 25.0},
      {"reserved aspect ratio", [](H264Sps& f) { f.aspectIdc = 17; }, 1920, 1080, 0, 0, 25.0},
      {"no timing", [](H264Sps& f) { f.timing = false; }, 1920, 1080, 1, 1, 0.0},
      {"zero tick gives no rate", [](H264Sps& f) { f.units = 0; }, 1920, 1080, 1, 1, 0.0},
      {"no VUI", [](H264Sps& f) { f.vui = false; }, 1920, 1080, 0, 0, 0.0},
      // The rate halves the tick rate: 60000/1001 ticks is 29.97 frames.
      {"NTSC timing", [](H264Sps& f) { f.units = 1001; f.scale = 60000; }, 1920, 1080, 1, 1, 30000.0 / 1001},
  };
  for (const Case& c : cases) {
    H264Sps f;
    c.set(f);
    const Result r = ParseH264Bytes(BuildH264(f));
    ASSERT_NE(r.ok, 0) << c.what;
    EXPECT_EQ(r.w, c.width) << c.what;
    EXPECT_EQ(r.h, c.height) << c.what;
    EXPECT_EQ(r.s.sarNum, c.sarNum) << c.what;
    EXPECT_EQ(r.s.sarDen, c.sarDen) << c.what;
    EXPECT_DOUBLE_EQ(r.s.fps, c.fps) << c.what;
  }
}

TEST(SpsBuiltUnits, H265OptionalSyntax) {
  struct Case {
    const char* what;
    std::function<void(H265Sps&)> set;
    int width, height, sarNum, sarDen;
    double fps;
  };
  const Case cases[] = {
      {"sub-layers with profile and level info",
       [](H265Sps& f) {
         f.maxSubLayersMinus1 = 6;
         f.subProfilePresent = {true, false, true, false, false, true};
         f.subLevelPresent = {true, true, false, false, true, false};
       },
       1280, 720, 1, 1, 30.0},
      {"sub-layers, ordering info for the highest only",
       [](H265Sps& f) { f.maxSubLayersMinus1 = 2; f.orderingInfo = false; }, 1280, 720, 1, 1, 30.0},
      {"default scaling lists", [](H265Sps& f) { f.scaling = 1; }, 1280, 720, 1, 1, 30.0},
      {"coded scaling lists, DC at its largest",
       [](H265Sps& f) { f.scaling = 2; f.scalingDc = 247; }, 1280, 720, 1, 1, 30.0},
      {"coded scaling lists, DC at its smallest",
       [](H265Sps& f) { f.scaling = 2; f.scalingDc = -7; }, 1280, 720, 1, 1, 30.0},
      // A 32x32 copy written as the plain matrix distance, as libx265 does.
      {"32x32 scaling list copied by matrix distance",
       [](H265Sps& f) { f.scaling = 2; f.scalingPredDelta32 = 3; }, 1280, 720, 1, 1, 30.0},
      {"PCM", [](H265Sps& f) { f.pcm = true; }, 1280, 720, 1, 1, 30.0},
      // Set 0: -1 -3 -6 | +4. Set 1 (shift +1): -1 lands on the current
      // picture and drops out: -2 -5 | +1 +5. Set 2 (shift -1): -3 -1 kept,
      // -6 dropped by its flag, 0 drops out, +4 kept unused: -1 -3 | +4, three
      // pictures, so set 3 has four letters; a parser that counts flags
      // instead of pictures reads one too many.
      {"reference picture sets, explicit and predicted",
       [](H265Sps& f) {
         f.rps = {Explicit(3, 1), Predicted(1, "UUUUU"), Predicted(-1, "UDUKU"), Predicted(2, "UUUU"),
                  Explicit(15, 0), Predicted(1, "UUUUUUUUUUUUUUDU")};
       },
       1280, 720, 1, 1, 30.0},
      {"64 reference picture sets",
       [](H265Sps& f) { f.rps.assign(64, Explicit(2, 2)); }, 1280, 720, 1, 1, 30.0},
      {"long-term pictures", [](H265Sps& f) { f.longTermPresent = true; f.longTerm = 32; f.pocLsbMinus4 = 12; },
       1280, 720, 1, 1, 30.0},
      {"every VUI field before timing, display window ignored",
       [](H265Sps& f) { f.vuiAllFields = true; f.aspectIdc = 16; }, 1280, 720, 2, 1, 30.0},
      {"Extended_SAR", [](H265Sps& f) { f.aspectIdc = 255; f.sarW = 40; f.sarH = 33; }, 1280, 720, 40, 33, 30.0},
      {"conformance window 4:2:0",
       [](H265Sps& f) { f.window = true; f.winL = 1; f.winR = 2; f.winT = 3; f.winB = 4; }, 1274, 706, 1, 1, 30.0},
      {"conformance window 4:2:2",
       [](H265Sps& f) { f.chroma = 2; f.window = true; f.winR = 2; f.winB = 4; }, 1276, 716, 1, 1, 30.0},
      {"conformance window monochrome",
       [](H265Sps& f) { f.chroma = 0; f.window = true; f.winR = 2; f.winB = 4; }, 1278, 716, 1, 1, 30.0},
      {"conformance window, separate colour planes",
       [](H265Sps& f) { f.chroma = 3; f.separatePlanes = true; f.window = true; f.winR = 3; f.winB = 1; },
       1277, 719, 1, 1, 30.0},
      // The H.265 rate is the tick rate itself.
      {"NTSC timing", [](H265Sps& f) { f.units = 1001; f.scale = 30000; }, 1280, 720, 1, 1, 30000.0 / 1001},
      {"no timing", [](H265Sps& f) { f.timing = false; }, 1280, 720, 1, 1, 0.0},
  };
  for (const Case& c : cases) {
    H265Sps f;
    c.set(f);
    const Result r = ParseH265Bytes(BuildH265(f));
    ASSERT_NE(r.ok, 0) << c.what;
    EXPECT_EQ(r.w, c.width) << c.what;
    EXPECT_EQ(r.h, c.height) << c.what;
    EXPECT_EQ(r.s.sarNum, c.sarNum) << c.what;
    EXPECT_EQ(r.s.sarDen, c.sarDen) << c.what;
    EXPECT_DOUBLE_EQ(r.s.fps, c.fps) << c.what;
  }
}

// Values at the edge of their legal range: the last legal one decodes, the
// first illegal one fails the unit and leaves the outputs untouched.
TEST(SpsBuiltUnits, H264LegalRanges) {
  struct Case {
    const char* what;
    std::function<void(H264Sps&)> set;
    bool ok;
  };
  const Case cases[] = {
      {"sps id 31", [](H264Sps& f) { f.spsId = 31; }, true},
      {"sps id 32", [](H264Sps& f) { f.spsId = 32; }, false},
      {"chroma format 4", [](H264Sps& f) { f.chroma = 4; }, false},
      {"14-bit luma", [](H264Sps& f) { f.depthLuma = 6; }, true},
      {"15-bit luma", [](H264Sps& f) { f.depthLuma = 7; }, false},
      {"15-bit chroma", [](H264Sps& f) { f.depthChroma = 7; }, false},
      {"scaling delta -129", [](H264Sps& f) { f.scalingMatrix = true; f.scalingDelta = {-129}; }, false},
      {"scaling delta 128", [](H264Sps& f) { f.scalingMatrix = true; f.scalingDelta = {128}; }, false},
      {"frame number of 17 bits", [](H264Sps& f) { f.log2MaxFrameNumMinus4 = 13; }, false},
      {"order count lsb of 17 bits", [](H264Sps& f) { f.log2MaxPocLsbMinus4 = 13; }, false},
      {"order count type 3", [](H264Sps& f) { f.pocType = 3; }, false},
      {"order count cycle of 256", [](H264Sps& f) { f.pocType = 1; f.pocCycle = 256; }, false},
      {"16 reference frames", [](H264Sps& f) { f.maxRefFrames = 16; }, true},
      {"17 reference frames", [](H264Sps& f) { f.maxRefFrames = 17; }, false},
      {"1055 macroblocks wide", [](H264Sps& f) { f.widthMbsMinus1 = 1054; }, true},
      {"1056 macroblocks wide", [](H264Sps& f) { f.widthMbsMinus1 = 1055; }, false},
      {"width from a huge code", [](H264Sps& f) { f.widthMbsMinus1 = 0xFFFFFFFEu; }, false},
      {"field pairs 1056 rows high",
       [](H264Sps& f) { f.frameMbsOnly = false; f.heightMapUnitsMinus1 = 527; f.cropB = 0; }, false},
      {"crop leaves one unit", [](H264Sps& f) { f.cropL = 500; f.cropR = 459; }, true},
      {"crop leaves nothing", [](H264Sps& f) { f.cropL = 500; f.cropR = 460; }, false},
      {"crop beyond the height", [](H264Sps& f) { f.cropT = 0xFFFFFFF0u; }, false},
      // Field coding in 4:2:0: a crop unit is 4 rows, so 272 units are all 1088.
      {"interlaced crop of the whole height",
       [](H264Sps& f) { f.frameMbsOnly = false; f.heightMapUnitsMinus1 = 33; f.cropB = 272; }, false},
  };
  for (const Case& c : cases) {
    H264Sps f;
    c.set(f);
    const Result r = ParseH264Bytes(BuildH264(f));
    EXPECT_EQ(r.ok != 0, c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(r.w, -1) << c.what;
    }
  }
}

TEST(SpsBuiltUnits, H265LegalRanges) {
  struct Case {
    const char* what;
    std::function<void(H265Sps&)> set;
    bool ok;
  };
  const Case cases[] = {
      {"8 sub-layers", [](H265Sps& f) { f.maxSubLayersMinus1 = 7; }, false},
      {"sps id 16", [](H265Sps& f) { f.spsId = 16; }, false},
      {"chroma format 4", [](H265Sps& f) { f.chroma = 4; }, false},
      {"zero width", [](H265Sps& f) { f.width = 0; }, false},
      {"zero height", [](H265Sps& f) { f.height = 0; }, false},
      {"width 16888", [](H265Sps& f) { f.width = 16888; }, true},
      {"width 16889", [](H265Sps& f) { f.width = 16889; }, false},
      {"window leaves nothing", [](H265Sps& f) { f.window = true; f.winL = 320; f.winR = 320; }, false},
      {"window from a huge code", [](H265Sps& f) { f.window = true; f.winB = 0x80000000u; }, false},
      {"16-bit samples", [](H265Sps& f) { f.depthLuma = 8; f.depthChroma = 8; }, true},
      {"17-bit samples", [](H265Sps& f) { f.depthLuma = 9; }, false},
      {"order count lsb of 17 bits", [](H265Sps& f) { f.pocLsbMinus4 = 13; }, false},
      {"decoded picture buffer of 17", [](H265Sps& f) { f.maxDecPicBufferingMinus1 = 16; }, false},
      {"coding blocks of 128", [](H265Sps& f) { f.diffCb = 4; }, false},
      {"scaling copy from beyond the first matrix",
       [](H265Sps& f) { f.scaling = 2; f.scalingPredDelta = 2; }, false},
      {"32x32 scaling copy from beyond the first matrix",
       [](H265Sps& f) { f.scaling = 2; f.scalingPredDelta32 = 4; }, false},
      {"scaling DC 256", [](H265Sps& f) { f.scaling = 2; f.scalingDc = 248; }, false},
      {"scaling DC 0", [](H265Sps& f) { f.scaling = 2; f.scalingDc = -8; }, false},
      {"65 reference picture sets", [](H265Sps& f) { f.rps.assign(65, Explicit(1, 0)); }, false},
      {"15 + 1 reference pictures", [](H265Sps& f) { f.rps = {Explicit(15, 1)}; }, false},
      {"16 negative reference pictures", [](H265Sps& f) { f.rps = {Explicit(16, 0)}; }, false},
      // Shifted by -1, all 15 pictures stay and the reference picture joins
      // them: 16. (Shifted by +1 the nearest lands on 0: the optional-syntax
      // case above.)
      {"predicted set of 16 pictures",
       [](H265Sps& f) { f.rps = {Explicit(15, 0), Predicted(-1, "UUUUUUUUUUUUUUUU")}; }, false},
      {"predicted shift beyond the range",
       [](H265Sps& f) { f.rps = {Explicit(1, 0), Predicted(32769, "UU")}; }, false},
      {"33 long-term pictures", [](H265Sps& f) { f.longTermPresent = true; f.longTerm = 33; }, false},
  };
  for (const Case& c : cases) {
    H265Sps f;
    c.set(f);
    const Result r = ParseH265Bytes(BuildH265(f));
    EXPECT_EQ(r.ok != 0, c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(r.w, -1) << c.what;
    }
  }
}

// A unit longer than any legal SPS: the parser reads what it needs from the
// front and ignores the rest.
TEST(SpsBuiltUnits, LongUnitsReadFromTheFront) {
  Bytes h264 = BuildH264({});
  h264.resize(100000, 0xFF);
  EXPECT_NE(ParseH264Bytes(h264).ok, 0);
  // Close to the longest legal SPS: 64 sets of 15 pictures with the widest
  // deltas, every scaling list coded with wide deltas, 32 long-term pictures,
  // 7 sub-layers. It fills most of the copy the parser makes, and still fits.
  H265Sps f;
  f.maxSubLayersMinus1 = 6;
  f.subProfilePresent.assign(6, true);
  f.subLevelPresent.assign(6, true);
  f.rps.assign(64, Explicit(15, 0));
  f.deltaPoc = 32767;
  f.scaling = 2;
  f.longTermPresent = true;
  f.longTerm = 32;
  f.pocLsbMinus4 = 12;
  const Bytes big = BuildH265(f);
  EXPECT_GT(big.size(), 5000u);
  EXPECT_NE(ParseH265Bytes(big).ok, 0);
  // One delta beyond the range fails however long the unit is.
  f.deltaPoc = 32768;
  EXPECT_EQ(ParseH265Bytes(BuildH265(f)).ok, 0);
}

}  // namespace
