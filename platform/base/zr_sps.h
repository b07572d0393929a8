// Sequence parameter set parsers.
#pragma once

#include "zr_types.h"

// What a sequence parameter set says about the picture. Width and height are
// the displayed size, with the cropping window applied.
struct ZrSpsInfo {
  int profile;          // H.264 profile_idc; H.265 general_profile_idc
  int level;            // H.264 level_idc; H.265 general_level_idc
  int tier;             // H.265 general_tier_flag; 0 for H.264
  int chromaFormat;     // chroma_format_idc
  int bitDepthLuma;
  int bitDepthChroma;
  int codedWidth;       // before cropping
  int codedHeight;
  int width;            // after cropping
  int height;
  int cropLeft, cropRight, cropTop, cropBottom;  // in luma samples
  int sarNum, sarDen;   // sample aspect ratio from the VUI; 0/0 when absent
  uint32_t numUnitsInTick, timeScale;  // VUI timing; 0 when absent
  double fps;           // from the VUI timing (H.264: time_scale / (2 * num_units_in_tick)); 0 when absent
};

extern "C" {
// H.264: bytes of the SPS NAL unit after its one-byte header (emulation
// prevention bytes still in). Nonzero when width and height were decoded.
// info may be null.
ZRBASE_API int H264DecodeSPS(const uint8_t* data, int length, int* width, int* height,
                             ZrSpsInfo* info);
// H.265: the whole SPS NAL unit including its two-byte header.
ZRBASE_API int H265DecodeSPS(const uint8_t* data, int length, int* width, int* height,
                             ZrSpsInfo* info);
}
