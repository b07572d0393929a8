// Sequence parameter set parsers for H.264 and H.265.
//
// Both parsers read the unit through one bounds-checked bit reader over a
// local copy with the emulation prevention bytes removed. Every count that
// drives a loop is checked against the largest value the syntax allows before
// the loop runs; anything outside the allowed range fails the whole parse.
// The outputs are written only when the parse succeeds.
#include "zr_sps.h"

#include <cstring>

namespace {

// Bytes of payload kept after emulation prevention removal. The longest legal
// SPS (every scaling list coded with the widest deltas, 64 explicit reference
// picture sets of 16 entries each) stays below 7 KiB up to the VUI timing
// fields, which is as far as these parsers read.
constexpr size_t kMaxRbspBytes = 8192;

// Largest luma width or height of any level: sqrt(8 * MaxLumaPs) at level
// 6.2 of H.265; H.264 level 6.2 (MaxFS 139264 macroblocks) stays below it.
constexpr uint32_t kMaxLumaDim = 16888;

// Copies a NAL payload and drops each 0x03 that follows two zero bytes. Stops
// when the output is full; the parser then sees a shorter unit.
size_t RemoveEmulationPrevention(const uint8_t* in, size_t n, uint8_t* out, size_t cap) {
  size_t o = 0;
  int zeros = 0;
  for (size_t i = 0; i < n && o < cap; ++i) {
    const uint8_t b = in[i];
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = (b == 0) ? zeros + 1 : 0;
    out[o++] = b;
  }
  return o;
}

// MSB-first bit reader. Every read checks what is left first and fails
// without moving when there are not enough bits.
class BitReader {
public:
  BitReader(const uint8_t* data, size_t bytes) : data_(data), bits_(bytes * 8), pos_(0) {}

  [[nodiscard]] bool Bits(int n, uint32_t* v) {
    if (n < 0 || n > 32 || static_cast<size_t>(n) > bits_ - pos_) return false;
    uint32_t r = 0;
    for (int i = 0; i < n; ++i, ++pos_) {
      r = (r << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
    }
    *v = r;
    return true;
  }

  [[nodiscard]] bool Flag(bool* f) {
    uint32_t v = 0;
    if (!Bits(1, &v)) return false;
    *f = v != 0;
    return true;
  }

  [[nodiscard]] bool Skip(size_t n) {
    if (n > bits_ - pos_) return false;
    pos_ += n;
    return true;
  }

  // ue(v). Values above 2^32 - 2 (32 or more leading zeros) are not codes of
  // any syntax element and fail.
  [[nodiscard]] bool Ue(uint32_t* v) {
    int zeros = 0;
    for (;;) {
      uint32_t b = 0;
      if (!Bits(1, &b)) return false;
      if (b) break;
      if (++zeros > 31) return false;
    }
    uint32_t rest = 0;
    if (!Bits(zeros, &rest)) return false;
    *v = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rest);
    return true;
  }

  [[nodiscard]] bool UeMax(uint32_t max, uint32_t* v) { return Ue(v) && *v <= max; }

  // se(v), mapped from ue(v): 1, -1, 2, -2, ...
  [[nodiscard]] bool Se(int32_t* v) {
    uint32_t k = 0;
    if (!Ue(&k)) return false;
    const int64_t m = (k & 1) ? (int64_t{k} + 1) / 2 : -(int64_t{k} / 2);
    *v = static_cast<int32_t>(m);
    return true;
  }

  [[nodiscard]] bool SeRange(int32_t lo, int32_t hi, int32_t* v) {
    return Se(v) && *v >= lo && *v <= hi;
  }

private:
  const uint8_t* data_;
  size_t bits_;
  size_t pos_;
};

// Sample aspect ratios of aspect_ratio_idc 1..16 (the same table in both
// standards).
constexpr int kSarTable[17][2] = {
    {0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1},
};

// aspect_ratio_info: leaves 0/0 for unspecified or reserved values.
[[nodiscard]] bool ReadAspectRatio(BitReader& br, ZrSpsInfo* s) {
  bool present = false;
  if (!br.Flag(&present)) return false;
  if (!present) return true;
  uint32_t idc = 0;
  if (!br.Bits(8, &idc)) return false;
  if (idc == 255) {
    uint32_t w = 0, h = 0;
    if (!br.Bits(16, &w) || !br.Bits(16, &h)) return false;
    if (w != 0 && h != 0) {
      s->sarNum = static_cast<int>(w);
      s->sarDen = static_cast<int>(h);
    }
  } else if (idc >= 1 && idc <= 16) {
    s->sarNum = kSarTable[idc][0];
    s->sarDen = kSarTable[idc][1];
  }
  return true;
}

// The VUI fields both standards share up to and including the chroma sample
// location.
[[nodiscard]] bool ReadVuiCommonHead(BitReader& br, ZrSpsInfo* s) {
  if (!ReadAspectRatio(br, s)) return false;
  bool f = false;
  if (!br.Flag(&f)) return false;  // overscan_info_present_flag
  if (f && !br.Skip(1)) return false;  // overscan_appropriate_flag
  if (!br.Flag(&f)) return false;  // video_signal_type_present_flag
  if (f) {
    bool colour = false;
    if (!br.Skip(3 + 1) || !br.Flag(&colour)) return false;  // format, full range
    if (colour && !br.Skip(8 + 8 + 8)) return false;  // primaries, transfer, matrix
  }
  if (!br.Flag(&f)) return false;  // chroma_loc_info_present_flag
  if (f) {
    uint32_t v = 0;
    if (!br.UeMax(5, &v) || !br.UeMax(5, &v)) return false;
  }
  return true;
}

[[nodiscard]] bool ReadTiming(BitReader& br, ZrSpsInfo* s, double ticksPerFrame) {
  bool present = false;
  if (!br.Flag(&present)) return false;
  if (!present) return true;
  uint32_t units = 0, scale = 0;
  if (!br.Bits(32, &units) || !br.Bits(32, &scale)) return false;
  s->numUnitsInTick = units;
  s->timeScale = scale;
  if (units != 0 && scale != 0) s->fps = scale / (ticksPerFrame * units);
  return true;
}

// A VUI that ends early or carries an illegal value does not undo the picture
// size, which is already known; its fields are reported as absent instead.
void ClearVui(ZrSpsInfo* s) {
  s->sarNum = s->sarDen = 0;
  s->numUnitsInTick = s->timeScale = 0;
  s->fps = 0;
}

// Applies a cropping window given in chroma units and checks that it leaves
// at least one sample in each direction.
[[nodiscard]] bool ApplyCrop(ZrSpsInfo* s, uint32_t left, uint32_t right, uint32_t top,
                             uint32_t bottom, uint32_t unitX, uint32_t unitY) {
  const uint64_t l = uint64_t{left} * unitX, r = uint64_t{right} * unitX;
  const uint64_t t = uint64_t{top} * unitY, b = uint64_t{bottom} * unitY;
  if (l + r >= static_cast<uint64_t>(s->codedWidth)) return false;
  if (t + b >= static_cast<uint64_t>(s->codedHeight)) return false;
  s->cropLeft = static_cast<int>(l);
  s->cropRight = static_cast<int>(r);
  s->cropTop = static_cast<int>(t);
  s->cropBottom = static_cast<int>(b);
  s->width = s->codedWidth - s->cropLeft - s->cropRight;
  s->height = s->codedHeight - s->cropTop - s->cropBottom;
  return true;
}

void Publish(const ZrSpsInfo& s, int* width, int* height, ZrSpsInfo* info) {
  if (width) *width = s.width;
  if (height) *height = s.height;
  if (info) *info = s;
}

// ---------------------------------------------------------------- H.264 ----

bool H264HasChromaFields(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// scaling_list(): the values themselves are not kept.
[[nodiscard]] bool SkipH264ScalingList(BitReader& br, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int32_t delta = 0;
      if (!br.SeRange(-128, 127, &delta)) return false;
      next = (last + delta + 256) % 256;
    }
    last = (next == 0) ? last : next;
  }
  return true;
}

[[nodiscard]] bool ParseH264Vui(BitReader& br, ZrSpsInfo* s) {
  return ReadVuiCommonHead(br, s) && ReadTiming(br, s, 2.0);
}

[[nodiscard]] bool ParseH264(BitReader& br, ZrSpsInfo* s) {
  uint32_t profile = 0, level = 0, v = 0;
  if (!br.Bits(8, &profile) || !br.Skip(8) || !br.Bits(8, &level)) return false;
  s->profile = static_cast<int>(profile);
  s->level = static_cast<int>(level);
  if (!br.UeMax(31, &v)) return false;  // seq_parameter_set_id

  uint32_t chroma = 1, depthLuma = 0, depthChroma = 0;
  bool separatePlanes = false;
  if (H264HasChromaFields(profile)) {
    if (!br.UeMax(3, &chroma)) return false;
    if (chroma == 3 && !br.Flag(&separatePlanes)) return false;
    if (!br.UeMax(6, &depthLuma) || !br.UeMax(6, &depthChroma)) return false;
    bool matrices = false;
    if (!br.Skip(1) || !br.Flag(&matrices)) return false;  // qpprime_y_zero_transform_bypass
    if (matrices) {
      const int lists = (chroma != 3) ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        bool present = false;
        if (!br.Flag(&present)) return false;
        if (present && !SkipH264ScalingList(br, i < 6 ? 16 : 64)) return false;
      }
    }
  }
  s->chromaFormat = static_cast<int>(chroma);
  s->bitDepthLuma = 8 + static_cast<int>(depthLuma);
  s->bitDepthChroma = 8 + static_cast<int>(depthChroma);

  if (!br.UeMax(12, &v)) return false;  // log2_max_frame_num_minus4
  uint32_t pocType = 0;
  if (!br.UeMax(2, &pocType)) return false;
  if (pocType == 0) {
    if (!br.UeMax(12, &v)) return false;  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    int32_t offset = 0;
    uint32_t cycle = 0;
    if (!br.Skip(1) || !br.Se(&offset) || !br.Se(&offset)) return false;
    if (!br.UeMax(255, &cycle)) return false;  // num_ref_frames_in_pic_order_cnt_cycle
    for (uint32_t i = 0; i < cycle; ++i) {
      if (!br.Se(&offset)) return false;
    }
  }
  if (!br.UeMax(16, &v)) return false;  // max_num_ref_frames
  if (!br.Skip(1)) return false;        // gaps_in_frame_num_value_allowed_flag

  uint32_t widthMbs = 0, heightMapUnits = 0;
  if (!br.Ue(&widthMbs) || !br.Ue(&heightMapUnits)) return false;
  bool frameMbsOnly = false;
  if (!br.Flag(&frameMbsOnly)) return false;
  if (!frameMbsOnly && !br.Skip(1)) return false;  // mb_adaptive_frame_field_flag
  if (!br.Skip(1)) return false;                    // direct_8x8_inference_flag

  const uint64_t codedW = (uint64_t{widthMbs} + 1) * 16;
  const uint64_t codedH = (uint64_t{heightMapUnits} + 1) * 16 * (frameMbsOnly ? 1 : 2);
  if (codedW > kMaxLumaDim || codedH > kMaxLumaDim) return false;
  s->codedWidth = static_cast<int>(codedW);
  s->codedHeight = static_cast<int>(codedH);

  bool cropping = false;
  uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
  if (!br.Flag(&cropping)) return false;
  if (cropping && (!br.Ue(&cl) || !br.Ue(&cr) || !br.Ue(&ct) || !br.Ue(&cb))) return false;
  // Crop units follow ChromaArrayType, which is 0 for separately coded planes.
  const uint32_t arrayType = separatePlanes ? 0 : chroma;
  const uint32_t fieldFactor = frameMbsOnly ? 1 : 2;
  const uint32_t unitX = (arrayType == 1 || arrayType == 2) ? 2 : 1;
  const uint32_t unitY = (arrayType == 1 ? 2 : 1) * fieldFactor;
  if (!ApplyCrop(s, cl, cr, ct, cb, unitX, unitY)) return false;

  bool vui = false;
  if (!br.Flag(&vui)) return false;
  if (vui && !ParseH264Vui(br, s)) ClearVui(s);
  return true;
}

// ---------------------------------------------------------------- H.265 ----

constexpr int kMaxSubLayers = 7;
constexpr uint32_t kMaxShortTermRefPicSets = 64;
// A reference picture set holds at most sps_max_dec_pic_buffering_minus1
// pictures, which is at most 15.
constexpr uint32_t kMaxRefPics = 15;
constexpr uint32_t kMaxLongTermRefPicsSps = 32;

// profile_tier_level(1, maxSubLayersMinus1). Only the general profile, tier
// and level are kept.
[[nodiscard]] bool ParseH265ProfileTierLevel(BitReader& br, int maxSubLayersMinus1,
                                             ZrSpsInfo* s) {
  uint32_t space = 0, tier = 0, profile = 0, level = 0;
  if (!br.Bits(2, &space) || !br.Bits(1, &tier) || !br.Bits(5, &profile)) return false;
  // Compatibility flags (32), source and constraint flags (4 + 43 + 1).
  if (!br.Skip(32 + 4 + 43 + 1) || !br.Bits(8, &level)) return false;
  s->profile = static_cast<int>(profile);
  s->tier = static_cast<int>(tier);
  s->level = static_cast<int>(level);

  bool profilePresent[kMaxSubLayers] = {};
  bool levelPresent[kMaxSubLayers] = {};
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    if (!br.Flag(&profilePresent[i]) || !br.Flag(&levelPresent[i])) return false;
  }
  if (maxSubLayersMinus1 > 0 && !br.Skip(2 * static_cast<size_t>(8 - maxSubLayersMinus1))) {
    return false;  // reserved_zero_2bits
  }
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i] && !br.Skip(88)) return false;
    if (levelPresent[i] && !br.Skip(8)) return false;
  }
  return true;
}

// scaling_list_data(): the values themselves are not kept.
[[nodiscard]] bool SkipH265ScalingListData(BitReader& br) {
  for (int sizeId = 0; sizeId < 4; ++sizeId) {
    for (int matrixId = 0; matrixId < 6; matrixId += (sizeId == 3) ? 3 : 1) {
      bool coded = false;
      if (!br.Flag(&coded)) return false;  // scaling_list_pred_mode_flag
      uint32_t refDelta = 0;
      if (!coded) {
        // The 32x32 lists legally refer back by multiples of three, but some
        // encoders write the plain matrix distance; both stay within matrixId.
        if (!br.UeMax(static_cast<uint32_t>(matrixId), &refDelta)) return false;
        continue;
      }
      const int coefs = (sizeId == 0) ? 16 : 64;
      int32_t v = 0;
      if (sizeId > 1 && !br.SeRange(-7, 247, &v)) return false;  // scaling_list_dc_coef_minus8
      for (int i = 0; i < coefs; ++i) {
        if (!br.SeRange(-128, 127, &v)) return false;  // scaling_list_delta_coef
      }
    }
  }
  return true;
}

// The pictures of one short-term reference picture set, as POC distances.
// A predicted set is derived from the values of the set it refers to, so
// they are kept for every set of the SPS.
struct RefPicSet {
  uint32_t numNegative = 0, numPositive = 0;
  int32_t negative[kMaxRefPics] = {};
  int32_t positive[kMaxRefPics] = {};
  uint32_t Count() const { return numNegative + numPositive; }
};

// st_ref_pic_set(idx) as it appears in the SPS (never the slice-header form,
// so a predicted set always refers to the set just before it).
[[nodiscard]] bool ParseH265ShortTermRefPicSet(BitReader& br, uint32_t idx, RefPicSet* sets) {
  RefPicSet& cur = sets[idx];
  bool predicted = false;
  if (idx != 0 && !br.Flag(&predicted)) return false;
  if (!predicted) {
    uint32_t negative = 0, positive = 0, v = 0;
    if (!br.UeMax(kMaxRefPics, &negative) || !br.UeMax(kMaxRefPics - negative, &positive)) {
      return false;
    }
    int32_t poc = 0;
    for (uint32_t i = 0; i < negative; ++i) {
      if (!br.UeMax(32767, &v) || !br.Skip(1)) return false;  // delta_poc_s0_minus1, used
      poc -= static_cast<int32_t>(v) + 1;
      cur.negative[i] = poc;
    }
    poc = 0;
    for (uint32_t i = 0; i < positive; ++i) {
      if (!br.UeMax(32767, &v) || !br.Skip(1)) return false;  // delta_poc_s1_minus1, used
      poc += static_cast<int32_t>(v) + 1;
      cur.positive[i] = poc;
    }
    cur.numNegative = negative;
    cur.numPositive = positive;
    return true;
  }

  const RefPicSet& ref = sets[idx - 1];
  bool negativeSign = false;
  uint32_t absMinus1 = 0;
  if (!br.Flag(&negativeSign) || !br.UeMax(32767, &absMinus1)) return false;
  const int32_t deltaRps = (negativeSign ? -1 : 1) * (static_cast<int32_t>(absMinus1) + 1);
  // One flag pair per picture of the reference set, then one for the
  // reference picture itself (at index Count()).
  bool use[2 * kMaxRefPics + 1] = {};
  for (uint32_t j = 0; j <= ref.Count(); ++j) {
    bool used = false, useDelta = true;
    if (!br.Flag(&used)) return false;
    if (!used && !br.Flag(&useDelta)) return false;
    use[j] = useDelta;
  }
  // Pictures that land on distance 0 are the current picture and drop out;
  // the order follows the derivation of the standard, nearest first.
  uint32_t n = 0;
  auto addNegative = [&](int32_t d) {
    if (n >= kMaxRefPics) return false;
    cur.negative[n++] = d;
    return true;
  };
  for (uint32_t j = ref.numPositive; j-- > 0;) {
    const int32_t d = ref.positive[j] + deltaRps;
    if (d < 0 && use[ref.numNegative + j] && !addNegative(d)) return false;
  }
  if (deltaRps < 0 && use[ref.Count()] && !addNegative(deltaRps)) return false;
  for (uint32_t j = 0; j < ref.numNegative; ++j) {
    const int32_t d = ref.negative[j] + deltaRps;
    if (d < 0 && use[j] && !addNegative(d)) return false;
  }
  cur.numNegative = n;

  uint32_t p = 0;
  auto addPositive = [&](int32_t d) {
    if (n + p >= kMaxRefPics) return false;
    cur.positive[p++] = d;
    return true;
  };
  for (uint32_t j = ref.numNegative; j-- > 0;) {
    const int32_t d = ref.negative[j] + deltaRps;
    if (d > 0 && use[j] && !addPositive(d)) return false;
  }
  if (deltaRps > 0 && use[ref.Count()] && !addPositive(deltaRps)) return false;
  for (uint32_t j = 0; j < ref.numPositive; ++j) {
    const int32_t d = ref.positive[j] + deltaRps;
    if (d > 0 && use[ref.numNegative + j] && !addPositive(d)) return false;
  }
  cur.numPositive = p;
  return true;
}

[[nodiscard]] bool ParseH265Vui(BitReader& br, ZrSpsInfo* s) {
  if (!ReadVuiCommonHead(br, s)) return false;
  // neutral_chroma_indication, field_seq, frame_field_info_present
  if (!br.Skip(3)) return false;
  bool window = false;
  if (!br.Flag(&window)) return false;  // default_display_window_flag
  if (window) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (!br.Ue(&v)) return false;
    }
  }
  return ReadTiming(br, s, 1.0);
}

[[nodiscard]] bool ParseH265(BitReader& br, ZrSpsInfo* s) {
  uint32_t v = 0, maxSubLayersMinus1 = 0;
  if (!br.Skip(4) || !br.Bits(3, &maxSubLayersMinus1) || !br.Skip(1)) return false;
  if (maxSubLayersMinus1 >= kMaxSubLayers) return false;
  if (!ParseH265ProfileTierLevel(br, static_cast<int>(maxSubLayersMinus1), s)) return false;
  if (!br.UeMax(15, &v)) return false;  // sps_seq_parameter_set_id

  uint32_t chroma = 0;
  bool separatePlanes = false;
  if (!br.UeMax(3, &chroma)) return false;
  if (chroma == 3 && !br.Flag(&separatePlanes)) return false;
  s->chromaFormat = static_cast<int>(chroma);

  uint32_t w = 0, h = 0;
  if (!br.Ue(&w) || !br.Ue(&h)) return false;
  if (w == 0 || h == 0 || w > kMaxLumaDim || h > kMaxLumaDim) return false;
  s->codedWidth = static_cast<int>(w);
  s->codedHeight = static_cast<int>(h);

  bool window = false;
  uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
  if (!br.Flag(&window)) return false;
  if (window && (!br.Ue(&cl) || !br.Ue(&cr) || !br.Ue(&ct) || !br.Ue(&cb))) return false;
  const uint32_t arrayType = separatePlanes ? 0 : chroma;
  const uint32_t unitX = (arrayType == 1 || arrayType == 2) ? 2 : 1;
  const uint32_t unitY = (arrayType == 1) ? 2 : 1;
  if (!ApplyCrop(s, cl, cr, ct, cb, unitX, unitY)) return false;

  uint32_t depthLuma = 0, depthChroma = 0, pocLsbMinus4 = 0;
  if (!br.UeMax(8, &depthLuma) || !br.UeMax(8, &depthChroma)) return false;
  s->bitDepthLuma = 8 + static_cast<int>(depthLuma);
  s->bitDepthChroma = 8 + static_cast<int>(depthChroma);
  if (!br.UeMax(12, &pocLsbMinus4)) return false;

  bool orderingInfo = false;
  if (!br.Flag(&orderingInfo)) return false;
  for (uint32_t i = orderingInfo ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
    // max_dec_pic_buffering_minus1, max_num_reorder_pics, max_latency_increase_plus1
    if (!br.UeMax(15, &v) || !br.UeMax(15, &v) || !br.Ue(&v)) return false;
  }

  uint32_t minCb = 0, diffCb = 0, minTb = 0, diffTb = 0;
  if (!br.UeMax(3, &minCb) || !br.UeMax(3 - minCb, &diffCb)) return false;
  if (!br.UeMax(3, &minTb) || !br.UeMax(3, &diffTb)) return false;
  if (!br.UeMax(4, &v) || !br.UeMax(4, &v)) return false;  // transform hierarchy depths

  bool scaling = false;
  if (!br.Flag(&scaling)) return false;
  if (scaling) {
    bool data = false;
    if (!br.Flag(&data)) return false;
    if (data && !SkipH265ScalingListData(br)) return false;
  }
  if (!br.Skip(2)) return false;  // amp_enabled_flag, sample_adaptive_offset_enabled_flag
  bool pcm = false;
  if (!br.Flag(&pcm)) return false;
  if (pcm) {
    uint32_t minPcm = 0;
    if (!br.Skip(4 + 4) || !br.UeMax(2, &minPcm) || !br.UeMax(2 - minPcm, &v)) return false;
    if (!br.Skip(1)) return false;  // pcm_loop_filter_disabled_flag
  }

  uint32_t numSets = 0;
  if (!br.UeMax(kMaxShortTermRefPicSets, &numSets)) return false;
  RefPicSet sets[kMaxShortTermRefPicSets];
  for (uint32_t i = 0; i < numSets; ++i) {
    if (!ParseH265ShortTermRefPicSet(br, i, sets)) return false;
  }

  bool longTerm = false;
  if (!br.Flag(&longTerm)) return false;
  if (longTerm) {
    uint32_t n = 0;
    if (!br.UeMax(kMaxLongTermRefPicsSps, &n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      // lt_ref_pic_poc_lsb_sps, used_by_curr_pic_lt_sps_flag
      if (!br.Skip(pocLsbMinus4 + 4 + 1)) return false;
    }
  }
  if (!br.Skip(2)) return false;  // temporal MVP, strong intra smoothing

  bool vui = false;
  if (!br.Flag(&vui)) return false;
  if (vui && !ParseH265Vui(br, s)) ClearVui(s);
  return true;
}

}  // namespace

extern "C" {

ZRBASE_API int H264DecodeSPS(const uint8_t* data, int length, int* width, int* height,
                             ZrSpsInfo* info) {
  if (!data || length <= 0) return 0;
  uint8_t rbsp[kMaxRbspBytes];
  const size_t n = RemoveEmulationPrevention(data, static_cast<size_t>(length), rbsp, sizeof rbsp);
  BitReader br(rbsp, n);
  ZrSpsInfo s{};
  if (!ParseH264(br, &s)) return 0;
  Publish(s, width, height, info);
  return 1;
}

ZRBASE_API int H265DecodeSPS(const uint8_t* data, int length, int* width, int* height,
                             ZrSpsInfo* info) {
  if (!data || length < 2) return 0;
  // NAL unit header: forbidden bit clear, type 33, base layer. Units of other
  // layers use a different SPS syntax.
  const uint32_t type = (data[0] >> 1) & 0x3F;
  const uint32_t layer = ((data[0] & 1u) << 5) | (data[1] >> 3);
  if ((data[0] & 0x80) != 0 || type != 33 || layer != 0) return 0;
  uint8_t rbsp[kMaxRbspBytes];
  const size_t n =
      RemoveEmulationPrevention(data + 2, static_cast<size_t>(length) - 2, rbsp, sizeof rbsp);
  BitReader br(rbsp, n);
  ZrSpsInfo s{};
  if (!ParseH265(br, &s)) return 0;
  Publish(s, width, height, info);
  return 1;
}

}  // extern "C"
