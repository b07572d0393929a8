// Reference-counted media packet. Its buffer is always one frame record:
// a head beginning with the start code 00 00 01 T, then the payload.
//
// Family E (T = 0xE0..0xEB), 20-byte head, little-endian:
//   0  start code        4  payload length u32   8  date-time ZRTIME
//   12 milliseconds u16  14 codec                15 rate (whole << 2 | quarters)
//   16 width u16         18 height u16
// Audio records (0xE3) keep channel count at 15, sample rate at 16 and bits
// per sample at 18. Family F (0xF0..0xFE) heads are 16 bytes (0xFD, 0xFE) or
// 8 bytes (0xF0, 0xFA, 0xFC); the accessors read them, the setters only
// change family-E heads.
#pragma once

#include <atomic>

#include "zr_time.h"

// Frame types.
enum {
  ZR_FRAME_VIDEO = 0,
  ZR_FRAME_VIDEO_KEY = 1,
  ZR_FRAME_OTHER = 2,
  ZR_FRAME_AUDIO = 3,
  ZR_FRAME_JPEG = 11,
};
// Codecs.
enum {
  ZR_CODEC_H264 = 1,
  ZR_CODEC_H265 = 2,
  ZR_CODEC_G711A = 4,
  ZR_CODEC_G711U = 5,
  ZR_CODEC_AAC = 8,
  ZR_CODEC_PCM16 = 9,
  ZR_CODEC_G726_32K = 12,
  ZR_CODEC_G726_16K = 13,
  ZR_CODEC_JPEG = 14,
};

enum { ZR_HEAD_SIZE_E = 20, ZR_HEAD_SIZE_F16 = 16, ZR_HEAD_SIZE_F8 = 8 };

// A decoded view of a packet's head.
struct FRAMEHEAD {
  uint8_t recordType;   // T of the start code; 0 when the buffer holds no start code
  uint8_t headSize;     // 20, 16 or 8; 0 when unknown
  uint8_t type;         // frame type (ZR_FRAME_*)
  uint8_t codec;
  uint8_t channels;
  uint16_t width, height;
  uint16_t freq;
  uint8_t bits;
  float fps;
  uint32_t length;      // payload bytes
  ZRTIME time;
  uint16_t millisecond;
};

class ZRBASE_API CPacket {
public:
  // A packet whose buffer holds size bytes (head and payload); its reference
  // count is 1. The head is reset (FrameInit) when size allows a family-E head;
  // payload bytes are not cleared. Null when memory ran out.
  static CPacket* Acquire(uint32_t size, int flags = 0);
  // Packet blocks the calling thread took from the system allocator rather
  // than from the blocks it keeps; lets tests and benchmarks see that steady
  // playback allocates nothing per packet.
  static uint64_t ThreadAllocations();

  uint32_t AddRef();
  // The last release frees the packet.
  uint32_t Release();

  // Resets the head to a family-E video frame record (00 00 01 E0) with an
  // empty payload and every field zero, and forgets the timestamp.
  void FrameInit();

  uint8_t* FrameGetBuffer() { return m_buffer; }
  const uint8_t* FrameGetBuffer() const { return m_buffer; }
  uint32_t FrameGetCapacity() const { return m_capacity; }
  // Head plus payload, never more than the buffer holds.
  uint32_t FrameGetSize() const;
  uint32_t FrameGetHeadSize() const;
  uint8_t* FrameGetData() { return m_buffer + FrameGetHeadSize(); }
  const uint8_t* FrameGetData() const { return m_buffer + FrameGetHeadSize(); }
  uint8_t FrameGetRecordType() const;  // T, or 0 without a start code

  int FrameGetType() const;
  uint8_t FrameGetCodec() const;
  uint8_t FrameGetChnNum() const;
  uint8_t FrameGetChannum() const { return FrameGetChnNum(); }
  uint16_t FrameGetWidth() const;
  uint16_t FrameGetHeight() const;
  uint16_t FrameGetFreq() const;
  uint8_t FrameGetBits() const;
  float FrameGetFPS() const;
  uint32_t FrameGetLength() const;
  CZrTime FrameGetTime() const;
  void FrameGetTime(CZrTime& out) const { out = FrameGetTime(); }
  // The timestamp set with FrameSetTimeStamp, else the record's date-time in
  // milliseconds of the local calendar (0 without a date-time).
  uint64_t FrameGetTimeStamp() const;
  bool FrameIsVideo() const;
  bool FrameIsAudio() const;
  bool FrameIsKey() const;
  bool FrameIsH264() const;
  bool FrameIsH265() const;
  FRAMEHEAD FrameGetHead() const;

  // Setters of family-E heads. Type 0 -> 0xE0, 1 -> 0xE1, 3 -> 0xE3,
  // 11 -> 0xE1 with codec 14; other types are ignored. The payload length is
  // capped at what the buffer holds.
  void FrameSetType(int type);
  void FrameSetCodec(uint8_t codec);
  void FrameSetChnNum(uint8_t channels);
  void FrameSetChannum(uint8_t channels) { FrameSetChnNum(channels); }
  void FrameSetWidth(uint16_t width);
  void FrameSetHeight(uint16_t height);
  void FrameSetFreq(uint16_t freq);
  void FrameSetBits(uint8_t bits);
  void FrameSetFPS(float fps);  // whole frames and quarters
  void FrameSetLength(uint32_t length);
  void FrameSetTime(const CZrTime& time);
  void FrameSetTimeStamp(uint64_t ms);

private:
  CPacket() = default;
  ~CPacket() = default;
  bool IsFamilyE() const;

  std::atomic<uint32_t> m_refs{1};
  uint8_t* m_block = nullptr;   // allocation holding this packet and its buffer
  uint8_t* m_buffer = nullptr;  // record start; m_buffer + 20 is 64-byte aligned
  uint32_t m_capacity = 0;
  bool m_hasTimeStamp = false;
  uint64_t m_timeStamp = 0;
  size_t m_blockSize = 0;       // bytes of m_block
};
