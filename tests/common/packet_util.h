// Packets as a host hands them to a writer, built field by field, for the
// tests of every layer that records.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "packet.h"
#include "zr_time.h"

namespace zrtest {

// What a packet says besides its payload. Video and pictures take the
// picture fields, audio the sound fields.
struct PacketFields {
  int type = ZR_FRAME_VIDEO;  // ZR_FRAME_*
  uint8_t codec = ZR_CODEC_H264;
  CZrTime time;               // left empty when not set
  int64_t ts = -1;            // milliseconds; negative: the packet has no stamp
  uint16_t width = 320, height = 240;
  float fps = 25;
  uint8_t channels = 1;
  uint16_t freq = 8000;
  uint8_t bits = 8;
};

// A family-E packet holding a copy of the payload; the caller releases it.
inline CPacket* NewPacket(const PacketFields& f, const std::vector<uint8_t>& payload) {
  CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + (uint32_t)payload.size());
  if (!p) return nullptr;
  p->FrameInit();
  p->FrameSetType(f.type);
  p->FrameSetCodec(f.codec);
  if (f.type == ZR_FRAME_AUDIO) {
    p->FrameSetChnNum(f.channels);
    p->FrameSetFreq(f.freq);
    p->FrameSetBits(f.bits);
  } else {
    p->FrameSetWidth(f.width);
    p->FrameSetHeight(f.height);
    p->FrameSetFPS(f.fps);
  }
  p->FrameSetLength((uint32_t)payload.size());
  if (!f.time.IsEmpty()) p->FrameSetTime(f.time);
  if (f.ts >= 0) p->FrameSetTimeStamp((uint64_t)f.ts);
  if (!payload.empty()) memcpy(p->FrameGetData(), payload.data(), payload.size());
  return p;
}

}  // namespace zrtest
