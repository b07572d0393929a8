#include "media_desc.h"

#include <new>

#include "packet.h"
#include "zr_sps.h"

namespace {

// Offset of the first byte after the next 00 00 01 at or after `from`, or
// `size` when there is none.
uint32_t NextUnit(const uint8_t* p, uint32_t size, uint32_t from) {
  for (uint32_t i = from; size >= 3 && i <= size - 3; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i + 3;
  }
  return size;
}

// Profile and level from the first SPS of an Annex-B payload. Parameter sets
// come before the picture's slices, so the scan stops at the first slice.
bool ProfileLevel(bool h265, const uint8_t* p, uint32_t size, int* profile, int* level) {
  uint32_t start = NextUnit(p, size, 0);
  while (start < size) {
    const uint32_t next = NextUnit(p, size, start);
    // The unit ends before the next start code and its leading zero bytes.
    uint32_t end = next < size ? next - 3 : size;
    while (end > start && p[end - 1] == 0) --end;
    const uint32_t len = end - start;
    if (len > 0) {
      ZrSpsInfo info{};
      int w = 0, h = 0;
      if (h265) {
        const int type = (p[start] >> 1) & 0x3F;
        if (type < 32) return false;  // a slice
        if (type == 33 && len >= 2 && H265DecodeSPS(p + start, (int)len, &w, &h, &info)) {
          *profile = info.profile;
          *level = info.level;
          return true;
        }
      } else {
        const int type = p[start] & 0x1F;
        if (type >= 1 && type <= 5) return false;  // a slice
        if (type == 7 && len >= 2 && H264DecodeSPS(p + start + 1, (int)(len - 1), &w, &h, &info)) {
          *profile = info.profile;
          *level = info.level;
          return true;
        }
      }
    }
    start = next;
  }
  return false;
}

}  // namespace

CZrMediaDesc::CZrMediaDesc() : video{}, audio{} {}

CZrMediaDesc::~CZrMediaDesc() {}

// Every description holds a video and an audio part, whatever the count asked for.
CZrMediaDesc* CZrMediaDesc::Create(int) { return new (std::nothrow) CZrMediaDesc(); }

void CZrMediaDesc::Destroy(CZrMediaDesc* desc) { delete desc; }

CZrMediaDesc* CZrMediaDesc::Clone() const {
  CZrMediaDesc* c = new (std::nothrow) CZrMediaDesc();
  if (c) {
    c->video = video;
    c->audio = audio;
  }
  return c;
}

// A later packet of the same kind sets its part up again.
int CZrMediaDesc::Setup(const CPacket* packet) {
  if (!packet) return -1;
  if (packet->FrameIsVideo() && packet->FrameIsKey()) {
    ZrVideoDesc v{};
    v.codec = packet->FrameGetCodec();
    v.width = packet->FrameGetWidth();
    v.height = packet->FrameGetHeight();
    v.fps = packet->FrameGetFPS();
    if (v.codec == ZR_CODEC_H264 || v.codec == ZR_CODEC_H265) {
      const uint32_t head = packet->FrameGetHeadSize();
      const uint32_t size = packet->FrameGetSize();
      if (head > 0 && size > head) {
        ProfileLevel(v.codec == ZR_CODEC_H265, packet->FrameGetData(), size - head, &v.profile,
                     &v.level);
      }
    }
    v.set = true;
    video = v;
    return 0;
  }
  if (packet->FrameIsAudio()) {
    ZrAudioDesc a{};
    a.codec = packet->FrameGetCodec();
    a.channels = packet->FrameGetChnNum();
    a.freq = packet->FrameGetFreq();
    a.bits = packet->FrameGetBits();
    a.set = true;
    audio = a;
    return 0;
  }
  return -1;
}
