// DAV recordings made record by record for the zrrecord tests, where a
// file of a particular shape is needed that no recorder would write.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "packet_util.h"

namespace zrtest {

// A DAV recording written record by record (a packet's buffer is its frame
// record): H.264 at 25 fps from 2024-05-01T10:00:00 UTC, one frame per
// letter of kinds, "K" a key frame and "P" another; key frames carry SPS and
// PPS in front of their slice when parameterSets says so.
inline bool WriteDavFile(const std::string& path, const std::string& kinds, bool parameterSets) {
  const std::vector<uint8_t> sps = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x10};
  const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = true;
  for (size_t i = 0; i < kinds.size() && ok; ++i) {
    const bool key = kinds[i] == 'K';
    std::vector<uint8_t> payload;
    if (key && parameterSets) {
      payload.insert(payload.end(), sps.begin(), sps.end());
      payload.insert(payload.end(), pps.begin(), pps.end());
    }
    std::vector<uint8_t> slice(1200, (uint8_t)(i + 1));
    slice[0] = slice[1] = slice[2] = 0;
    slice[3] = 1;
    slice[4] = key ? 0x65 : 0x41;
    payload.insert(payload.end(), slice.begin(), slice.end());
    PacketFields pf;
    pf.type = key ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO;
    pf.time = CZrTime(ZrPackTime(2024, 5, 1, 10, 0, 0), 0);
    pf.time.Add((int64_t)i * 40);
    pf.ts = (int64_t)i * 40;
    CPacket* p = NewPacket(pf, payload);
    ok = p && fwrite(p->FrameGetBuffer(), 1, p->FrameGetSize(), f) == p->FrameGetSize();
    if (p) p->Release();
  }
  return fclose(f) == 0 && ok;
}

}  // namespace zrtest
