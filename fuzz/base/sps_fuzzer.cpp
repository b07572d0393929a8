// Arbitrary bytes into both SPS parsers. The input is read as one whole NAL
// unit: the H.265 parser takes it as it is, the H.264 parser the bytes after
// its first (header) byte, so the seed files (whole units) reach both.
// Besides memory errors, a unit that decodes must describe a picture that
// makes sense.
#include "zr_sps.h"

#include <climits>
#include <cstdlib>
#include <vector>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckDecoded(int result, int w, int h, const ZrSpsInfo& s) {
  if (result == 0) {
    Check(w == -1 && h == -1);
    return;
  }
  Check(w == s.width && h == s.height);
  Check(w > 0 && h > 0 && w <= s.codedWidth && h <= s.codedHeight);
  Check(s.codedWidth <= 16888 && s.codedHeight <= 16888);
  Check(s.cropLeft >= 0 && s.cropRight >= 0 && s.cropTop >= 0 && s.cropBottom >= 0);
  Check(s.width == s.codedWidth - s.cropLeft - s.cropRight);
  Check(s.height == s.codedHeight - s.cropTop - s.cropBottom);
  Check(s.chromaFormat >= 0 && s.chromaFormat <= 3);
  Check(s.bitDepthLuma >= 8 && s.bitDepthLuma <= 16);
  Check(s.bitDepthChroma >= 8 && s.bitDepthChroma <= 16);
  Check((s.sarNum == 0) == (s.sarDen == 0));
  Check(s.fps >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT_MAX / 2) return 0;
  // An exact-size copy, so that any read past the end is caught.
  const std::vector<uint8_t> unit(data, data + size);
  const uint8_t* p = unit.empty() ? nullptr : unit.data();
  const int n = static_cast<int>(size);

  int w = -1, h = -1;
  ZrSpsInfo s{};
  CheckDecoded(H265DecodeSPS(p, n, &w, &h, &s), w, h, s);

  if (size >= 1) {
    w = h = -1;
    s = ZrSpsInfo{};
    CheckDecoded(H264DecodeSPS(p + 1, n - 1, &w, &h, &s), w, h, s);
  }
  return 0;
}
