// G.711 expansion: A-law and mu-law bytes to 16-bit linear samples.
#include "zr_g711.h"

extern "C" {

// A-law: even bits are inverted on the line; the byte is then sign, a 3-bit
// segment and a 4-bit step. The result is the middle of the step's interval
// on the 16-bit scale, so 0xD5 (the smallest positive code) gives 8.
ZRBASE_API int16_t ZrAlawToLinear(uint8_t a) {
  a ^= 0x55;
  const int segment = (a >> 4) & 0x07;
  int magnitude = ((a & 0x0F) << 4) + 8;
  if (segment == 1) {
    magnitude += 0x100;
  } else if (segment > 1) {
    magnitude = (magnitude + 0x100) << (segment - 1);
  }
  return static_cast<int16_t>((a & 0x80) ? magnitude : -magnitude);
}

// mu-law: all bits are inverted on the line; the biased magnitude
// (step * 2 + 33) << segment, less the bias of 33, scaled by 4.
ZRBASE_API int16_t ZrUlawToLinear(uint8_t u) {
  u = static_cast<uint8_t>(~u);
  const int segment = (u >> 4) & 0x07;
  const int magnitude = ((((u & 0x0F) << 3) + 0x84) << segment) - 0x84;
  return static_cast<int16_t>((u & 0x80) ? -magnitude : magnitude);
}

}  // extern "C"

namespace {

// The 256 values of a law, made once from the functions above: a buffer
// is decoded by lookups instead of a call and its branches per sample.
struct G711Table {
  int16_t v[256];
  explicit G711Table(int16_t (*f)(uint8_t)) {
    for (int i = 0; i < 256; ++i) v[i] = f((uint8_t)i);
  }
};

int DecodeByTable(const G711Table& t, const uint8_t* in, int count, int16_t* out) {
  if (!in || !out || count < 0) return 0;
  for (int i = 0; i < count; ++i) out[i] = t.v[in[i]];
  return count;
}

}  // namespace

extern "C" {

ZRBASE_API int DecodeAudioPCMA(const uint8_t* in, int count, int16_t* out) {
  static const G711Table table(ZrAlawToLinear);
  return DecodeByTable(table, in, count, out);
}

ZRBASE_API int DecodeAudioPCMU(const uint8_t* in, int count, int16_t* out) {
  static const G711Table table(ZrUlawToLinear);
  return DecodeByTable(table, in, count, out);
}

}  // extern "C"
