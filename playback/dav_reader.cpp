#include "dav_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "aligned_memory.h"
#include "byte_reader.h"
#include "local_file.h"
#include "zr_file.h"

namespace {

constexpr uint32_t kIndexMaxPayload = 0x200000;   // 2 MiB: above it the index sees damage
constexpr uint32_t kReadMaxPayload = 16u << 20;   // 16 MiB: above it ReadFrame sees damage
constexpr size_t kChunk = 0xFA000;                // bytes the index scan reads at a time
constexpr int32_t kWindowLimit = CFileIndexBuffer::kSize - 1;  // room for the 0 behind filled
constexpr int64_t kProbeSpan = 0x400000;          // forward windows: first 4 MiB
constexpr int64_t kProbeBackSpan = 0x200000;      // probe's backward windows: last 2 MiB
constexpr int64_t kDescBackSpan = 0x400000;       // description's backward windows: 4 MiB

// Types the start-code finder stops at.
constexpr ZrTypeSet kFinderTypes(0xE0, 0xE1, 0xE3, 0xEB, 0xF0, 0xFC, 0xFD);
// First record of a file: its type chooses the family.
constexpr ZrTypeSet kDetectTypes(0xF0, 0xFC, 0xFD, 0xFE, 0xE0, 0xE1, 0xE3, 0xE7, 0xEB);
// Records that ReadFrame delivers, per family.
constexpr ZrTypeSet kReadF(0xFD, 0xFE, 0xF0, 0xFA, 0xFC);
constexpr ZrTypeSet kReadE(0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB);
// Records the index scan parses; anything else is skipped to the next code.
constexpr ZrTypeSet kIndexTypes(0xFD, 0xFC, 0xF0, 0xE1, 0xE9, 0xEB, 0xE0, 0xE3, 0xE7);
// Key records of the probe, forward and backward.
constexpr ZrTypeSet kProbeStart(0xFD, 0xFB, 0xE1, 0xEB);
constexpr ZrTypeSet kProbeEnd(0xFD, 0xFB, 0xE1);
// Records of the file description, start and end.
constexpr ZrTypeSet kDescStart(0xFD, 0xE1, 0xEB);
constexpr ZrTypeSet kDescEnd(0xFD, 0xE0, 0xE1, 0xE2, 0xE4, 0xE9, 0xEA, 0xEB);

// Frame rate of a family-E record from its byte 15.
uint32_t RateE(uint8_t b) { return (uint32_t)(b >> 2) + ((b & 3) == 3 ? 1u : 0u); }

uint32_t HeadSizeOf(uint8_t type) {
  if (type >= 0xE0 && type <= 0xEB) return 20;
  if (type == 0xFD || type == 0xFE) return 16;
  return 8;  // 0xF0, 0xFA, 0xFC
}

// Payload length from a whole header of the given type; false when the
// header is too short for it.
bool PayloadLengthOf(uint8_t type, const ZrByteReader& head, uint32_t* length) {
  if (type >= 0xE0 && type <= 0xEB) return head.PeekU32LE(4, length);
  if (type == 0xFD || type == 0xFE) return head.PeekU24LE(12, length);
  if (type == 0xF0) {
    uint16_t v;
    if (!head.PeekU16LE(6, &v)) return false;
    *length = v;
    return true;
  }
  return head.PeekU24LE(4, length);  // 0xFA, 0xFC
}

bool InRange(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

// Moves the unparsed tail to the front of the window. It lands just before a
// 64-byte boundary, so that the next `incoming` bytes are read into aligned
// memory, unless only the very front leaves room for them.
void Compact(CFileIndexBuffer* w, int32_t unparsed, int32_t incoming) {
  int32_t at = (64 - unparsed % 64) % 64;
  if (at + unparsed + incoming > CFileIndexBuffer::kSize - 1) at = 0;
  memmove(w->data + at, w->data + w->consumed, (size_t)unparsed);
  w->consumed = at;
  w->filled = at + unparsed;
}

}  // namespace

void* CFileIndexBuffer::operator new(size_t size, const std::nothrow_t&) noexcept {
  // Page-aligned, so that the system's copies into the window run at full
  // speed, and zero-filled by calloc, whose fresh pages cost nothing until
  // touched. The block's own address is kept just before the window.
  uint8_t* raw = static_cast<uint8_t*>(calloc(1, size + 4096 + sizeof(void*)));
  if (!raw) return nullptr;
  uintptr_t at = ((uintptr_t)(raw + sizeof(void*)) + 4095) & ~(uintptr_t)4095;
  void* p = reinterpret_cast<void*>(at);
  memcpy(static_cast<uint8_t*>(p) - sizeof(void*), &raw, sizeof raw);
  return p;
}
void CFileIndexBuffer::operator delete(void* p) noexcept {
  if (!p) return;
  void* raw;
  memcpy(&raw, static_cast<uint8_t*>(p) - sizeof(void*), sizeof raw);
  free(raw);
}

CZrDavFileR::CZrDavFileR() { m_recordFamily = FAMILY_NONE; }
CZrDavFileR::~CZrDavFileR() {}

int CZrDavFileR::OpenFile() {
  CZrGuard g(m_readerLock);
  // A reader used again may meet a file of the other family.
  m_recordFamily = FAMILY_NONE;
  return IZrLocalFileR::OpenFile();
}

int CZrDavFileR::FillFrameHead(const uint8_t*, CPacket*) { return RESULT_OK; }

int CZrDavFileR::FindStartCode(const uint8_t* bytes, uint32_t length) {
  if (!bytes || length == 0) return -1;
  ZrByteReader r(bytes, length);
  size_t at = r.FindStartCode(kFinderTypes);
  return at == ZrByteReader::npos || at > (size_t)INT32_MAX ? -1 : (int)at;
}

// ---- index scan

int CZrDavFileR::BuildIndex() {
  FILE* f = OpenLocalFile(m_fileName.c_str(), "rb");
  if (!f) return RESULT_OPEN_FAILED;
  int64_t fileOffset;  // file offset of data[consumed]
  {
    CZrGuard g(m_readerLock);
    fileOffset = m_startOffset;
    if (!SeekOwnFile(m_startOffset)) {
      fclose(f);
      return 1;
    }
  }
  std::unique_ptr<CFileIndexBuffer> win(new (std::nothrow) CFileIndexBuffer());
  if (!win || ZrSeek64(f, fileOffset, SEEK_SET) != 0) {
    fclose(f);
    return 1;
  }
  std::unique_ptr<uint8_t[]> chunk;  // only for a window too full to take a chunk
  ClearIndex();

  uint8_t* data = win->data;
  int64_t frames = 0;
  bool failed = m_abort.load() != 0;
  while (!failed) {
    // Read the next chunk; the unparsed tail moves to the front only when a
    // chunk would not fit behind it.
    int32_t unparsed = win->filled - win->consumed;
    size_t n;
    if (win->filled + (int32_t)kChunk <= kWindowLimit) {
      n = fread(data + win->filled, 1, kChunk, f);
      win->filled += (int32_t)n;
    } else if (unparsed + (int32_t)kChunk <= kWindowLimit) {
      Compact(win.get(), unparsed, (int32_t)kChunk);
      n = fread(data + win->filled, 1, kChunk, f);
      win->filled += (int32_t)n;
    } else {
      if (!chunk) chunk.reset(new (std::nothrow) uint8_t[kChunk]);
      if (!chunk) {
        failed = true;
        break;
      }
      n = fread(chunk.get(), 1, kChunk, f);
      if (n == 0) break;
      if (win->filled + (int32_t)n <= kWindowLimit) {
        memcpy(data + win->filled, chunk.get(), n);
        win->filled += (int32_t)n;
      } else if (unparsed + (int32_t)n <= kWindowLimit) {
        Compact(win.get(), unparsed, (int32_t)n);
        memcpy(data + win->filled, chunk.get(), n);
        win->filled += (int32_t)n;
      } else {
        printf("warning: drop data, due to length-exceed. \n");
        fileOffset += unparsed + (int64_t)n;
        win->consumed = win->filled = 0;
        n = 0;
        data[0] = 0;
        if (m_abort.load()) failed = true;
        continue;
      }
    }
    if (n == 0) break;  // end of file
    data[win->filled] = 0;

    ZrByteReader rd(data, (size_t)win->filled);
    while (win->filled - win->consumed >= 17) {
      const size_t p = (size_t)win->consumed;
      const size_t r = (size_t)(win->filled - win->consumed);
      if (!rd.Seek(p)) break;
      uint8_t t = 0;
      int64_t a;
      if (!rd.PeekStartCode(&t) || !kIndexTypes.Has(t)) {
        int x = FindStartCode(data + p, (uint32_t)r);
        a = x > 0 ? x : (int64_t)r;
      } else {
        bool indexPoint = false;
        bool counted = false;
        int64_t total;
        uint32_t length = 0;
        uint32_t rate = 0;
        ZRTIME time = 0;
        bool ok = true;
        if (t == 0xFD) {
          uint8_t b5 = 0;
          ok = rd.PeekU24LE(12, &length) && rd.PeekU8(5, &b5) && rd.PeekU32LE(8, &time);
          ok = ok && InRange(length, 1, kIndexMaxPayload);
          total = (int64_t)length + 16;
          rate = b5;
          indexPoint = counted = true;
        } else if (t == 0xFC) {
          ok = rd.PeekU24LE(4, &length) && InRange(length, 1, kIndexMaxPayload);
          total = (int64_t)length + 8;
          counted = true;
        } else if (t == 0xF0) {
          uint16_t v = 0;
          ok = rd.PeekU16LE(6, &v) && (int16_t)v >= 1;
          total = (int64_t)(int16_t)v + 8;
        } else if (t == 0xE3) {
          ok = rd.PeekU32LE(4, &length) && (int32_t)length >= 1;
          total = (int64_t)(int32_t)length + 20;
        } else {  // 0xE0, 0xE1, 0xE7, 0xE9, 0xEB
          uint8_t b15 = 0;
          ok = rd.PeekU32LE(4, &length) && rd.PeekU8(15, &b15) && rd.PeekU32LE(8, &time);
          ok = ok && InRange(length, 1, kIndexMaxPayload);
          total = (int64_t)length + 20;
          rate = RateE(b15);
          counted = t != 0xE7;
          indexPoint = t == 0xE1 || t == 0xE9 || t == 0xEB;
        }
        if (!ok) {
          a = 4;  // damage: look for the next start code behind this one
        } else if (total > (int64_t)r) {
          break;  // completed by the next chunk
        } else {
          if (indexPoint) {
            ZrIndexRecord rec;
            rec.offset = fileOffset;
            rec.size = (uint32_t)total;
            rec.frame = m_index.IsEmpty() ? 0 : frames;
            rec.rate = rate;
            rec.time = time;
            rec.type = t;
            if (!m_index.Append(rec)) {
              failed = true;
              break;
            }
          }
          if (counted) ++frames;
          a = total;
        }
      }
      win->consumed += (int32_t)a;
      fileOffset += a;
    }
    if (m_abort.load()) failed = true;
  }
  const int64_t scanned = fileOffset + (win->filled - win->consumed);
  fclose(f);
  win.reset();
  chunk.reset();
  if (failed || m_index.IsEmpty()) return 1;

  const ZrIndexRecord* last = m_index.At(m_index.GetCount() - 1);
  if (last->rate == 0) return 1;
  ZRTIME endTime = PackedTimeAddSeconds(last->time, (frames - last->frame) / (int64_t)last->rate);
  ZRTIME startTime = m_index.At(0)->time;

  CZrGuard g(m_readerLock);
  ZrIndexRecord closing;
  // The end of the file: as the reader knows it, or as far as the scan went
  // when the file grew meanwhile.
  closing.offset = m_dataEnd > scanned ? m_dataEnd : scanned;
  closing.size = 0;
  closing.frame = frames;
  closing.rate = 0;
  closing.time = endTime;
  closing.type = 0;
  if (!m_index.Append(closing)) return 1;
  m_startTime = startTime;
  m_endTime = endTime;
  m_frameCount = frames;
  return RESULT_OK;
}

// ---- probe and description

int CZrDavFileR::ProbeFile() {
  CZrGuard g(m_readerLock);
  if (!m_file) return RESULT_OK;
  const int64_t length = ZrFileLength(m_file);
  enum { kWin = 4116, kCand = 4096 };
  uint8_t w[kWin];

  bool found = false;
  ZRTIME start = 0;
  for (int64_t pos = 0; pos <= length - kWin && pos < kProbeSpan; pos += kCand) {
    if (ReadOwnFileAt(pos, w, kWin) < kWin) break;
    ZrByteReader rd(w, kWin);
    size_t at = rd.FindStartCode(kProbeStart, kCand);
    if (at != ZrByteReader::npos && rd.Seek(at) && rd.PeekU32LE(8, &start)) {
      found = true;
      break;
    }
  }
  if (!found) return RESULT_OK;
  m_startTime = start;

  for (int64_t back = 0; back < kProbeBackSpan; back += kCand) {
    const int64_t pos = length - (kWin + 1) - back;
    if (pos < kWin) break;
    if (ReadOwnFileAt(pos, w, kWin) < kWin) break;
    ZrByteReader rd(w, kWin);
    size_t at = rd.FindStartCode(kProbeEnd, kCand);
    if (at == ZrByteReader::npos || !rd.Seek(at)) continue;
    uint8_t type = 0, rateByte = 0;
    ZRTIME end = 0;
    if (!rd.PeekU8(3, &type) || !rd.PeekU32LE(8, &end)) continue;
    uint32_t rate;
    if (type == 0xE1) {
      if (!rd.PeekU8(15, &rateByte)) continue;
      rate = RateE(rateByte);
    } else {
      if (!rd.PeekU8(5, &rateByte)) continue;
      rate = rateByte;
    }
    // The second is raised without carrying into the minute.
    if (ZrTimeSecond(end) < 60) end += 1;
    m_endTime = end;
    m_frameCount = (int32_t)((uint32_t)PackedTimeDiff(end, m_startTime) * rate);
    return RESULT_OK;
  }
  m_startTime = 0;
  return RESULT_OK;
}

int CZrDavFileR::ReadFileDesc(CZrFileDesc* desc) {
  if (!desc) return RESULT_INVALID_ARG;
  CZrGuard g(m_readerLock);
  if (!m_file) return RESULT_OK;
  const int64_t length = ZrFileLength(m_file);
  desc->fileSize = length > 0 ? (uint64_t)length : 0;
  enum { kWin = 4096, kCand = 4076 };
  uint8_t w[kWin];

  bool found = false;
  CZrTime start;
  for (int64_t pos = 0; pos <= length - kWin && pos < kProbeSpan && !found; pos += kCand) {
    if (ReadOwnFileAt(pos, w, kWin) < kWin) break;
    ZrByteReader rd(w, kWin);
    size_t at = rd.FindStartCode(kDescStart, kCand);
    if (at == ZrByteReader::npos || !rd.Seek(at)) continue;
    uint8_t type = 0, b5 = 0, b6 = 0, b7 = 0, b14 = 0, b15 = 0;
    uint16_t width = 0, height = 0, ms = 0;
    ZRTIME time = 0;
    if (!rd.PeekU8(3, &type) || !rd.PeekU32LE(8, &time)) continue;
    if (type == 0xFD) {
      if (!rd.PeekU8(5, &b5) || !rd.PeekU8(6, &b6) || !rd.PeekU8(7, &b7)) continue;
      desc->videoCodec = 1;
      desc->audioCodec = 4;
      desc->frameRate = b5 & 31;
      desc->width = (uint16_t)(b6 * 8);
      desc->height = (uint16_t)(b7 * 8);
      start = CZrTime(time, 0);
    } else {
      if (!rd.PeekU8(14, &b14) || !rd.PeekU8(15, &b15) || !rd.PeekU16LE(16, &width) ||
          !rd.PeekU16LE(18, &height) || !rd.PeekU16LE(12, &ms))
        continue;
      desc->videoCodec = b14;
      desc->audioCodec = 4;
      desc->frameRate = RateE(b15);
      desc->width = width;
      desc->height = height;
      start = CZrTime(time, ms);
    }
    desc->SetTimeS(&start);
    found = true;
  }
  if (!found) return RESULT_OK;

  for (int64_t back = 0; back < kDescBackSpan; back += kCand) {
    const int64_t pos = length - (kWin + 1) - back;
    if (pos < kWin) break;
    if (ReadOwnFileAt(pos, w, kWin) < kWin) break;
    ZrByteReader rd(w, kWin);
    size_t from = 0;
    for (;;) {
      if (!rd.Seek(from)) break;
      size_t at = rd.FindStartCode(kDescEnd, kCand - from);
      if (at == ZrByteReader::npos) break;
      from += at;
      if (!rd.Seek(from)) break;
      from += 1;  // the next candidate, if this one fails
      uint8_t type = 0;
      ZRTIME time = 0;
      if (!rd.PeekU8(3, &type) || !rd.PeekU32LE(8, &time)) continue;
      CZrTime t;
      if (type == 0xFD) {
        uint8_t b5 = 0, b6 = 0, b7 = 0;
        if (!rd.PeekU8(5, &b5) || !rd.PeekU8(6, &b6) || !rd.PeekU8(7, &b7)) continue;
        if ((b5 & 31) == 0 || !InRange(b6 * 8u, 100, 10000) || !InRange(b7 * 8u, 100, 10000)) continue;
        t = CZrTime(time, 0);
      } else {
        uint8_t b14 = 0, b15 = 0;
        uint16_t width = 0, height = 0, ms = 0;
        uint32_t len = 0;
        if (!rd.PeekU8(14, &b14) || !rd.PeekU8(15, &b15) || !rd.PeekU16LE(16, &width) ||
            !rd.PeekU16LE(18, &height) || !rd.PeekU16LE(12, &ms) || !rd.PeekU32LE(4, &len))
          continue;
        if (!InRange(RateE(b15), 1, 120) || !InRange(width, 100, 10000) || !InRange(height, 100, 10000) ||
            b14 > 64 || (len > 10485760u && len != 0xFFFFFFFFu))
          continue;
        t = CZrTime(time, ms);
      }
      if (t < start) continue;
      desc->SetTimeE(&t);
      return RESULT_OK;
    }
  }
  return RESULT_OK;
}

// ---- reading records

bool CZrDavFileR::SlideToRecord(int64_t* at, uint8_t* type) {
  const ZrTypeSet& accept =
      m_recordFamily == FAMILY_F ? kReadF : m_recordFamily == FAMILY_E ? kReadE : kDetectTypes;
  enum { kBlock = 4096 };
  uint8_t buf[kBlock + 3];
  int64_t base = m_readPos;  // file offset of buf[0]
  EnsureData(base + 4);
  size_t keep = (size_t)ReadFully(buf, 4);
  for (;;) {
    ZrByteReader rd(buf, keep);
    size_t hit = rd.FindStartCode(accept);
    if (hit != ZrByteReader::npos) {
      *at = base + (int64_t)hit;
      *type = buf[hit + 3];
      m_readPos = *at + 4;
      break;
    }
    // Keep three bytes: a start code may straddle the blocks.
    if (keep > 3) {
      memmove(buf, buf + keep - 3, 3);
      base += (int64_t)keep - 3;
      keep = 3;
    }
    int64_t n = ReadData(buf + keep, kBlock);
    if (n <= 0) {
      // Leave unread a tail that may be the beginning of a start code still
      // being written.
      size_t prefix = 0;
      if (keep >= 3 && buf[keep - 3] == 0 && buf[keep - 2] == 0 && buf[keep - 1] == 1)
        prefix = 3;
      else if (keep >= 2 && buf[keep - 2] == 0 && buf[keep - 1] == 0)
        prefix = 2;
      else if (keep >= 1 && buf[keep - 1] == 0)
        prefix = 1;
      m_readPos = base + (int64_t)(keep - prefix);
      ForgetBuffered();
      return false;
    }
    keep += (size_t)n;
  }

  if (m_recordFamily == FAMILY_NONE) {
    uint32_t family = *type >= 0xF0 ? FAMILY_F : FAMILY_E;
    uint8_t* head = static_cast<uint8_t*>(calloc(1, family == FAMILY_F ? 16 : 20));
    if (!head) {
      m_readPos = *at;
      return false;
    }
    free(m_buffer);
    m_buffer = head;
    m_recordFamily = family;
  } else if (!m_buffer) {
    m_buffer = static_cast<uint8_t*>(calloc(1, 20));
    if (!m_buffer) {
      m_readPos = *at;
      return false;
    }
  }
  return true;
}

CPacket* CZrDavFileR::ReadFrame() {
  if (m_startReached) return nullptr;
  for (;;) {
    int64_t at = 0;
    uint8_t type = 0;
    if (!SlideToRecord(&at, &type)) return nullptr;
    const uint32_t head = HeadSizeOf(type);
    uint8_t* hdr = m_buffer;
    hdr[0] = 0;
    hdr[1] = 0;
    hdr[2] = 1;
    hdr[3] = type;
    // A record is delivered whole or not at all: one cut by the end of the
    // data waits at its start code until the rest of it is there.
    if (!EnsureData(at + head) || ReadFully(hdr + 4, head - 4) < (int64_t)(head - 4)) {
      m_readPos = at;
      ForgetBuffered();
      return nullptr;
    }
    ZrByteReader rd(hdr, head);
    uint32_t length = 0;
    if (!PayloadLengthOf(type, rd, &length)) {
      m_readPos = at;
      return nullptr;
    }
    if (m_recordFamily == FAMILY_E && length > kReadMaxPayload) {
      m_readPos = at + 4;  // damage: slide on
      continue;
    }
    m_headerSize = head;
    m_payloadLength = length;
    if (!EnsureData(at + (int64_t)head + (int64_t)length)) {
      m_readPos = at;
      ForgetBuffered();
      return nullptr;
    }
    CPacket* packet = CPacket::Acquire(head + length + 32, 0);
    if (!packet) {
      m_readPos = at;
      return nullptr;
    }
    uint8_t* buf = packet->FrameGetBuffer();
    memcpy(buf, hdr, head);
    if (ReadFully(buf + head, length) < (int64_t)length) {
      packet->Release();
      m_readPos = at;
      return nullptr;
    }
    if (m_recordFamily == FAMILY_E && length > 0) FillFrameHead(hdr, packet);
    memset(buf + head + length, 0, 32);
    return packet;
  }
}

// ---- frame end

int CZrDavFileR::FindFrameEnd(int64_t frame, int64_t offset, int64_t firstFrame) {
  if (!m_file) return RESULT_FAIL;
  const int64_t fileEnd = ZrFileLength(m_file);
  if (offset < 0 || offset >= fileEnd) return RESULT_FAIL;

  // Reads come from a window of the file so that a walk over bytes without
  // start codes does not cost a system call per byte.
  enum { kWin = 65536 };
  std::unique_ptr<uint8_t[]> win(new (std::nothrow) uint8_t[kWin]);
  if (!win) return RESULT_FAIL;
  int64_t winStart = -1;
  size_t winLen = 0;
  auto view = [&](int64_t pos, size_t need, ZrByteReader* out) -> bool {
    if (winStart < 0 || pos < winStart || pos - winStart + (int64_t)need > (int64_t)winLen) {
      winLen = ReadOwnFileAt(pos, win.get(), kWin);
      winStart = pos;
      if (winLen < need) return false;
    }
    *out = ZrByteReader(win.get() + (pos - winStart), need);
    return true;
  };

  int64_t count = firstFrame;
  int64_t pos = offset;
  // A counted record of size bytes at pos: true when it is the frame (the
  // bound is then behind it), else counted and stepped over.
  auto CountFrame = [&](int64_t size) -> bool {
    if (count == frame) {
      m_readBound = pos + size;
      return true;
    }
    ++count;
    pos += size;
    return false;
  };
  while (pos < fileEnd) {
    ZrByteReader rd(nullptr, 0);
    if (!view(pos, 20, &rd)) return RESULT_FAIL;
    uint8_t type = 0;
    if (!rd.PeekStartCode(&type)) {
      pos += 1;
      continue;
    }
    uint32_t length = 0;
    switch (type) {
      case 0xFD: {
        if (!rd.PeekU24LE(12, &length)) return RESULT_FAIL;
        const int64_t size = (int64_t)length + 16;
        if (CountFrame(size)) return RESULT_OK;
        // A 0xF1 record right behind has the size of the 0xFD record.
        ZrByteReader next(nullptr, 0);
        if (!view(pos, 16, &next)) return RESULT_FAIL;
        uint8_t t2 = 0;
        if (next.PeekStartCode(&t2) && t2 == 0xF1) pos += size;
        break;
      }
      case 0xFC: {
        if (!rd.PeekU24LE(4, &length)) return RESULT_FAIL;
        const int64_t size = (int64_t)length + 8;
        if (CountFrame(size)) return RESULT_OK;
        break;
      }
      case 0xF0: {
        uint16_t v = 0;
        if (!rd.PeekU16LE(6, &v)) return RESULT_FAIL;
        pos += (int64_t)v + 8;
        break;
      }
      case 0xE0:
      case 0xE1:
      case 0xEB: {
        if (!rd.PeekU32LE(4, &length)) return RESULT_FAIL;
        // 64-bit sums: a huge length field ends the walk instead of moving
        // it backward.
        const int64_t size = (int64_t)length + 20;
        if (CountFrame(size)) return RESULT_OK;
        break;
      }
      case 0xE3:
      case 0xE7:
        if (!rd.PeekU32LE(4, &length)) return RESULT_FAIL;
        pos += (int64_t)length + 20;
        break;
      default:
        pos += 1;
        break;
    }
  }
  return RESULT_FAIL;
}
