// ITU-T G.711 expansion.
#pragma once

#include "zr_types.h"

extern "C" {
// Expands count G.711 bytes into count 16-bit samples; returns the sample count
// (0 for null arguments or a negative count).
ZRBASE_API int DecodeAudioPCMA(const uint8_t* in, int count, int16_t* out);
ZRBASE_API int DecodeAudioPCMU(const uint8_t* in, int count, int16_t* out);
ZRBASE_API int16_t ZrAlawToLinear(uint8_t a);
ZRBASE_API int16_t ZrUlawToLinear(uint8_t u);
}
