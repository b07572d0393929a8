#include "packet.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "zr_byte_reader.h"
#include "zr_byte_writer.h"
#include "zr_frame_record.h"

namespace {

constexpr uint32_t kAlign = 64;

// The layout of the packet's record type when its head fits in the buffer.
const ZrRecordLayout* LayoutIn(const uint8_t* buffer, uint32_t capacity) {
  uint8_t t = 0;
  if (!ZrPeekStartCode(buffer, capacity, &t)) return nullptr;
  const ZrRecordLayout* l = ZrRecordLayoutOf(t);
  return l && l->headSize <= capacity ? l : nullptr;
}

// A family-F head with picture, rate and date-time fields (0xFD, 0xFB).
bool IsDatedF(const uint8_t* buffer, uint32_t capacity) {
  const ZrRecordLayout* l = LayoutIn(buffer, capacity);
  return l && l->family == ZR_RECORD_FAMILY_F && l->dated;
}

// Each thread keeps the blocks of a few packets it released, so that steady
// playback (a packet acquired, delivered and released per record) allocates
// nothing per packet. Bounded: a few blocks and 1 MiB a thread. Builds with
// a memory checker keep nothing, so that it sees every use after release.
#if defined(__SANITIZE_ADDRESS__)
#define ZR_PACKET_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define ZR_PACKET_CACHE 0
#endif
#endif
#ifndef ZR_PACKET_CACHE
#define ZR_PACKET_CACHE 1
#endif

// Blocks are kept newest last; a block that does not fit pushes out the
// oldest, so that the sizes a stream keeps asking for (its key frames every
// second or two, its other frames at every packet) stay.
struct BlockCache {
  uint64_t allocations = 0;  // blocks this thread took from malloc
#if ZR_PACKET_CACHE
  enum { kBlocks = 8 };
  static constexpr size_t kBytes = 1 << 20;
  uint8_t* block[kBlocks] = {};
  size_t size[kBlocks] = {};
  int count = 0;
  size_t bytes = 0;
  bool alive = true;  // false once the thread's cache is gone (thread exit)
  void Remove(int i) {
    bytes -= size[i];
    --count;
    for (int j = i; j < count; ++j) {
      block[j] = block[j + 1];
      size[j] = size[j + 1];
    }
  }
  ~BlockCache() {
    for (int i = 0; i < count; ++i) free(block[i]);
    count = 0;
    alive = false;
  }
#endif
};
thread_local BlockCache tBlocks;

// Block sizes are rounded up to one of four steps per power of two (at most
// a quarter more), so that frames of nearly the same size share blocks.
// Without the cache a block is as large as asked, so that a memory checker
// sees every byte written past the record.
size_t BlockClass(size_t need) {
#if ZR_PACKET_CACHE
  if (need <= 1024) return 1024;
  size_t top = 1024;
  while (top < need / 2) top *= 2;  // now need lies in (top, 2 * top]
  const size_t step = top / 4;
  return (need + step - 1) / step * step;
#else
  return need;
#endif
}

// A cached block of at least `need` bytes (and not wastefully larger).
uint8_t* TakeCachedBlock(size_t need, size_t* size) {
#if ZR_PACKET_CACHE
  BlockCache& c = tBlocks;
  for (int i = c.count - 1; i >= 0; --i) {
    if (c.size[i] >= need && c.size[i] / 2 <= need) {
      uint8_t* b = c.block[i];
      *size = c.size[i];
      c.Remove(i);
      return b;
    }
  }
  // A block that would have served a little less is outgrown: the stream's
  // frames of this size are larger, and a new block of the class asked for
  // takes its place, so that the blocks kept come to fit its largest frames.
  for (int i = c.count - 1; i >= 0; --i) {
    if (c.size[i] < need && c.size[i] >= need / 2) {
      free(c.block[i]);
      c.Remove(i);
    }
  }
#else
  (void)need;
  (void)size;
#endif
  return nullptr;
}

// True when the block was kept for a later packet of this thread.
bool KeepCachedBlock(uint8_t* block, size_t size) {
#if ZR_PACKET_CACHE
  BlockCache& c = tBlocks;
  if (!c.alive || size > BlockCache::kBytes) return false;
  while (c.count > 0 && (c.count == BlockCache::kBlocks || size > BlockCache::kBytes - c.bytes)) {
    free(c.block[0]);
    c.Remove(0);
  }
  c.block[c.count] = block;
  c.size[c.count] = size;
  ++c.count;
  c.bytes += size;
  return true;
#else
  (void)block;
  (void)size;
  return false;
#endif
}

}  // namespace

CPacket* CPacket::Acquire(uint32_t size, int) {
  // One block holds the packet and its record, placed so that a family-E
  // payload (record + 20) starts on a 64-byte boundary.
  const size_t objectEnd = sizeof(CPacket);
  const size_t total = objectEnd + kAlign + (size_t)size + kAlign;
  size_t blockSize = BlockClass(total);
  uint8_t* block = TakeCachedBlock(total, &blockSize);
  if (!block) {
    block = static_cast<uint8_t*>(malloc(blockSize));
    if (!block) return nullptr;
    ++tBlocks.allocations;
  }
  uintptr_t payload = reinterpret_cast<uintptr_t>(block) + objectEnd + ZR_HEAD_SIZE_E;
  payload = (payload + kAlign - 1) & ~(uintptr_t)(kAlign - 1);
  CPacket* p = new (block) CPacket();
  p->m_block = block;
  p->m_blockSize = blockSize;
  p->m_buffer = reinterpret_cast<uint8_t*>(payload) - ZR_HEAD_SIZE_E;
  p->m_capacity = size;
  if (size >= ZR_HEAD_SIZE_E) p->FrameInit();
  return p;
}

uint64_t CPacket::ThreadAllocations() { return tBlocks.allocations; }

uint32_t CPacket::AddRef() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t CPacket::Release() {
  uint32_t n = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) {
    uint8_t* block = m_block;
    const size_t blockSize = m_blockSize;
    this->~CPacket();
    if (!KeepCachedBlock(block, blockSize)) free(block);
  }
  return n;
}

void CPacket::FrameInit() {
  m_hasTimeStamp = false;
  m_timeStamp = 0;
  if (m_capacity < ZR_HEAD_SIZE_E) return;
  memset(m_buffer, 0, ZR_HEAD_SIZE_E);
  m_buffer[2] = 0x01;
  m_buffer[3] = 0xE0;
}

uint8_t CPacket::FrameGetRecordType() const {
  if (m_capacity < 4 || m_buffer[0] != 0 || m_buffer[1] != 0 || m_buffer[2] != 1) return 0;
  return m_buffer[3];
}

bool CPacket::IsFamilyE() const {
  const ZrRecordLayout* l = LayoutIn(m_buffer, m_capacity);
  return l && l->family == ZR_RECORD_FAMILY_E;
}

uint32_t CPacket::FrameGetHeadSize() const {
  const ZrRecordLayout* l = LayoutIn(m_buffer, m_capacity);
  return l ? l->headSize : 0;
}

uint32_t CPacket::FrameGetLength() const {
  ZrRecordHead h;
  return ZrParseRecordHead(m_buffer, m_capacity, &h) ? h.length : 0;
}

uint32_t CPacket::FrameGetSize() const {
  uint32_t h = FrameGetHeadSize();
  if (h == 0) return 0;
  uint64_t size = (uint64_t)h + FrameGetLength();
  return size < m_capacity ? (uint32_t)size : m_capacity;
}

int CPacket::FrameGetType() const {
  const ZrRecordLayout* l = LayoutIn(m_buffer, m_capacity);
  if (!l) return ZR_FRAME_OTHER;
  switch (l->kind) {
    case ZR_RECORD_VIDEO:
      return ZR_FRAME_VIDEO;
    case ZR_RECORD_VIDEO_KEY:
      // A JPEG picture is a key record whose codec says so.
      return l->family == ZR_RECORD_FAMILY_E && m_buffer[14] == ZR_CODEC_JPEG ? ZR_FRAME_JPEG
                                                                              : ZR_FRAME_VIDEO_KEY;
    case ZR_RECORD_AUDIO:
      return ZR_FRAME_AUDIO;
    default:
      return ZR_FRAME_OTHER;
  }
}

bool CPacket::FrameIsVideo() const {
  int t = FrameGetType();
  return t == ZR_FRAME_VIDEO || t == ZR_FRAME_VIDEO_KEY || t == ZR_FRAME_JPEG;
}
bool CPacket::FrameIsAudio() const { return FrameGetType() == ZR_FRAME_AUDIO; }
bool CPacket::FrameIsKey() const {
  int t = FrameGetType();
  return t == ZR_FRAME_VIDEO_KEY || t == ZR_FRAME_JPEG;
}

uint8_t CPacket::FrameGetCodec() const {
  uint8_t t = FrameGetRecordType();
  if (IsFamilyE()) return m_buffer[14];
  if (FrameGetHeadSize() == 0) return 0;
  if (t == 0xFD || t == 0xFC) return ZR_CODEC_H264;
  if (t == 0xF0) return (m_buffer[4] == 14 && m_buffer[5] == 2) ? ZR_CODEC_G711A : 0;
  return 0;
}

bool CPacket::FrameIsH264() const { return FrameIsVideo() && FrameGetCodec() == ZR_CODEC_H264; }
bool CPacket::FrameIsH265() const { return FrameIsVideo() && FrameGetCodec() == ZR_CODEC_H265; }

uint8_t CPacket::FrameGetChnNum() const {
  uint8_t t = FrameGetRecordType();
  if (t == 0xE3 && IsFamilyE()) return m_buffer[15];
  if (t == 0xF0 && FrameGetHeadSize()) return 1;
  return 0;
}

uint16_t CPacket::FrameGetWidth() const {
  uint8_t t = FrameGetRecordType();
  if (IsFamilyE()) return t == 0xE3 ? 0 : ZrLoadU16LE(m_buffer + 16);
  if (IsDatedF(m_buffer, m_capacity)) return (uint16_t)(m_buffer[6] * 8);
  return 0;
}

uint16_t CPacket::FrameGetHeight() const {
  uint8_t t = FrameGetRecordType();
  if (IsFamilyE()) return t == 0xE3 ? 0 : ZrLoadU16LE(m_buffer + 18);
  if (IsDatedF(m_buffer, m_capacity)) return (uint16_t)(m_buffer[7] * 8);
  return 0;
}

uint16_t CPacket::FrameGetFreq() const {
  uint8_t t = FrameGetRecordType();
  if (t == 0xE3 && IsFamilyE()) return ZrLoadU16LE(m_buffer + 16);
  if (t == 0xF0 && FrameGetHeadSize()) return 8000;
  return 0;
}

uint8_t CPacket::FrameGetBits() const {
  uint8_t t = FrameGetRecordType();
  if (t == 0xE3 && IsFamilyE()) return m_buffer[18];
  if (t == 0xF0 && FrameGetHeadSize()) return 16;
  return 0;
}

float CPacket::FrameGetFPS() const {
  uint8_t t = FrameGetRecordType();
  if (IsFamilyE()) {
    if (t == 0xE3) return 0.0f;
    uint8_t b = m_buffer[15];
    return (float)(b >> 2) + (float)(b & 3) / 4.0f;
  }
  if (IsDatedF(m_buffer, m_capacity)) return (float)m_buffer[5];
  return 0.0f;
}

CZrTime CPacket::FrameGetTime() const {
  if (IsFamilyE()) {
    uint16_t ms = ZrLoadU16LE(m_buffer + 12);
    return CZrTime(ZrLoadU32LE(m_buffer + 8), ms < 1000 ? ms : 999);
  }
  if (IsDatedF(m_buffer, m_capacity)) return CZrTime(ZrLoadU32LE(m_buffer + 8), 0);
  return CZrTime();
}

uint64_t CPacket::FrameGetTimeStamp() const {
  if (m_hasTimeStamp) return m_timeStamp;
  bool dated = IsFamilyE() || IsDatedF(m_buffer, m_capacity);
  if (!dated || ZrLoadU32LE(m_buffer + 8) == 0) return 0;
  int64_t ms = FrameGetTime().GetMilliseconds();
  return ms > 0 ? (uint64_t)ms : 0;
}

FRAMEHEAD CPacket::FrameGetHead() const {
  FRAMEHEAD h{};
  h.recordType = FrameGetRecordType();
  h.headSize = (uint8_t)FrameGetHeadSize();
  h.type = (uint8_t)FrameGetType();
  h.codec = FrameGetCodec();
  h.channels = FrameGetChnNum();
  h.width = FrameGetWidth();
  h.height = FrameGetHeight();
  h.freq = FrameGetFreq();
  h.bits = FrameGetBits();
  h.fps = FrameGetFPS();
  h.length = FrameGetLength();
  CZrTime t = FrameGetTime();
  h.time = t.GetTime();
  h.millisecond = t.millisecond;
  return h;
}

void CPacket::FrameSetType(int type) {
  if (!IsFamilyE()) return;
  switch (type) {
    case ZR_FRAME_VIDEO: m_buffer[3] = 0xE0; break;
    case ZR_FRAME_VIDEO_KEY: m_buffer[3] = 0xE1; break;
    case ZR_FRAME_AUDIO: m_buffer[3] = 0xE3; break;
    case ZR_FRAME_JPEG:
      m_buffer[3] = 0xE1;
      m_buffer[14] = ZR_CODEC_JPEG;
      break;
    default: break;
  }
}

void CPacket::FrameSetCodec(uint8_t codec) {
  if (IsFamilyE()) m_buffer[14] = codec;
}
void CPacket::FrameSetChnNum(uint8_t channels) {
  if (IsFamilyE()) m_buffer[15] = channels;
}
void CPacket::FrameSetWidth(uint16_t width) {
  if (IsFamilyE()) ZrStoreU16LE(m_buffer + 16, width);
}
void CPacket::FrameSetHeight(uint16_t height) {
  if (IsFamilyE()) ZrStoreU16LE(m_buffer + 18, height);
}
void CPacket::FrameSetFreq(uint16_t freq) {
  if (IsFamilyE()) ZrStoreU16LE(m_buffer + 16, freq);
}
void CPacket::FrameSetBits(uint8_t bits) {
  if (IsFamilyE()) m_buffer[18] = bits;
}

void CPacket::FrameSetFPS(float fps) {
  if (!IsFamilyE()) return;
  if (!(fps > 0.0f)) {
    m_buffer[15] = 0;
    return;
  }
  float whole = std::floor(fps);
  int quarters = (int)std::lround((fps - whole) * 4.0f);
  int w = (int)whole;
  if (quarters == 4) {
    ++w;
    quarters = 0;
  }
  if (w > 63) {
    w = 63;
    quarters = 3;
  }
  m_buffer[15] = (uint8_t)((w << 2) | quarters);
}

void CPacket::FrameSetLength(uint32_t length) {
  if (!IsFamilyE()) return;
  uint32_t room = m_capacity - ZR_HEAD_SIZE_E;
  ZrStoreU32LE(m_buffer + 4, length < room ? length : room);
}

void CPacket::FrameSetTime(const CZrTime& time) {
  if (!IsFamilyE()) return;
  ZrStoreU32LE(m_buffer + 8, time.GetTime());
  ZrStoreU16LE(m_buffer + 12, time.IsEmpty() ? 0 : time.millisecond);
}

void CPacket::FrameSetTimeStamp(uint64_t ms) {
  m_timeStamp = ms;
  m_hasTimeStamp = true;
}
