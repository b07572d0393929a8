#include "local_file_r.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zr_aligned_memory.h"
#include "local_file.h"
#include "zr_file.h"
#include "zr_output_file.h"

namespace {

// Buffer of the reader's stream: large enough that a record is served from
// it without a system call of its own, small enough for dozens of readers.
constexpr size_t kStreamBuffer = 256 * 1024;
// Waits of the playback thread between turns at the end of the data: from
// the first to the longest, doubling while nothing comes.
constexpr int kIdleFirstMs = 2;
constexpr int kIdleMaxMs = 500;
// The message that ends that wait after a move.
constexpr uint32_t kMsgMoved = 2;

// The packed fields as they stand (month 0 and the like included), for the
// C runtime to normalise when it converts them.
CZrTime PackedFields(ZRTIME t) {
  CZrTime x;
  x.year = (uint16_t)ZrTimeYear(t);
  x.month = (uint8_t)ZrTimeMonth(t);
  x.day = (uint8_t)ZrTimeDay(t);
  x.hour = (uint8_t)ZrTimeHour(t);
  x.minute = (uint8_t)ZrTimeMinute(t);
  x.second = (uint8_t)ZrTimeSecond(t);
  return x;
}

// Copies of file data (the kernel's into a buffer, ours out of it) run far
// slower when the target lies a few bytes past the source within the page
// (by 1 to 63 bytes: the string-copy instructions fall back to a slow path
// there, measured at a tenth of the speed).
bool CloseBehind(const void* dst, uint64_t srcPageOffset) {
  const uint64_t d = ((uint64_t)(uintptr_t)dst - srcPageOffset) & 4095;
  return d >= 1 && d <= 63;
}

// memcpy, in pieces small enough that the C runtime copies them with vector
// moves where the string copy would take its slow path.
void CopyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n >= 4096 && CloseBehind(dst, (uint64_t)(uintptr_t)src & 4095)) {
    enum { kPiece = 2048 };
    while (n > kPiece) {
      memcpy(dst, src, kPiece);
      dst += kPiece;
      src += kPiece;
      n -= kPiece;
    }
  }
  memcpy(dst, src, n);
}

}  // namespace

bool CZrFrameIndex::Append(const ZrIndexRecord& r) {
  ZrIndexRecord* copy = new (std::nothrow) ZrIndexRecord(r);
  if (!copy) return false;
  if (AddTail(copy) < 0) {
    delete copy;
    return false;
  }
  return true;
}

int32_t PackedTimeDiff(ZRTIME a, ZRTIME b) {
  int64_t d = PackedFields(a).GetTime64() - PackedFields(b).GetTime64();
  if (d < 1) return 0;
  return d > INT32_MAX ? INT32_MAX : (int32_t)d;
}

ZRTIME PackedTimeAddSeconds(ZRTIME t, int64_t seconds) {
  const CZrTime from = PackedFields(t);
  const int64_t base = from.GetTime64();
  if (base == 0 && !from.IsValid()) return t;
  CZrTime out;
  out.SetTime64(base + seconds, 0);
  if (out.IsEmpty()) return t;
  return ZrPackTime(out.year, out.month, out.day, out.hour, out.minute, out.second);
}

// ---- life cycle

IZrLocalFileR::IZrLocalFileR()
    : CZrThread(nullptr, 0, 30),
      m_file(nullptr),
      m_dataEnd(0),
      m_readPos(0),
      m_pendingPos(0),
      m_frameCount(0),
      m_startTime(0),
      m_endTime(0),
      m_startOffset(0),
      m_buffer(nullptr),
      m_indexPending(1),
      m_indexed(0),
      m_abort(0),
      m_recordFamily(0),
      m_headerSize(0),
      m_payloadLength(0),
      m_readBound(0),
      m_videoWidth(1920),
      m_videoHeight(1080),
      m_frameRate(25),
      m_audioSampleRate(8000),
      m_audioBits(16),
      m_mediaDesc(nullptr),
      m_lastKey(nullptr),
      m_afterSeek(0),
      m_seekTime(0),
      m_backward(0),
      m_indexPos(-1),
      m_startReached(0),
      m_opened(0),
      m_closing(0),
      m_seekSerial(0),
      m_wakePosted(false),
      m_filePos(-1),
      m_ioBuffer(nullptr),
      m_ioStart(0),
      m_ioLength(0) {
  for (auto& pass : m_damage)
    for (auto& n : pass) n = 0;
  Reset();
}

IZrLocalFileR::~IZrLocalFileR() {
  free(m_buffer);
  m_buffer = nullptr;
  if (m_lastKey) m_lastKey->Release();
  m_lastKey = nullptr;
  CZrMediaDesc::Destroy(m_mediaDesc);
  m_mediaDesc = nullptr;
  // A host that skipped Close still gets its file handle and buffer back.
  if (m_file) fclose(m_file);
  m_file = nullptr;
  ZrAlignedFree(m_ioBuffer);
  m_ioBuffer = nullptr;
}

uint32_t IZrLocalFileR::Release() {
  bool last;
  {
    CZrGuard g(m_lock);
    last = m_refs == 1;
  }
  // The playback thread calls the format reader's operations: it is stopped
  // before any part of the reader is destroyed, even when the host skipped
  // Close.
  if (last) Close();
  return ReleaseAndDestroy();
}

void IZrLocalFileR::Reset() {
  m_fileName.Empty();
  m_file = nullptr;
  m_dataEnd = 0;
  m_readPos = 0;
  m_pendingPos = 0;
  m_frameCount = 0;
  m_startTime = 0;
  m_endTime = 0;
  m_startOffset = 0;
  m_indexPending = 1;
  m_indexed = 0;
  m_abort = 0;
  m_index.RemoveAll();
  m_headerSize = 0;
  m_payloadLength = 0;
  m_readBound = 0;
  m_videoWidth = 1920;
  m_videoHeight = 1080;
  m_frameRate = 25;
  m_audioSampleRate = 8000;
  m_audioBits = 16;
  m_pendingSeek.Empty();
  // The description is freed, not only forgotten: nothing of one opening
  // outlives its Close.
  CZrMediaDesc::Destroy(m_mediaDesc);
  m_mediaDesc = nullptr;
  if (m_lastKey) m_lastKey->Release();
  m_lastKey = nullptr;
  m_afterSeek = 0;
  m_seekTime = 0;
  m_backward = 0;
  m_startReached = 0;
  m_indexPos = -1;
  m_seekOffset = -1;
  m_filePos = -1;
  for (auto& pass : m_damage)
    for (auto& n : pass) n.store(0, std::memory_order_relaxed);
}

// ---- URL and file

int IZrLocalFileR::ParseUrl(const char* text) {
  if (text) {
    const char* key = strstr(text, "&filename=");
    if (key) {
      const char* name = key + 10;
      const char* from = strstr(name, "&from=");
      if (from) {
        m_fileName.Empty();
        m_fileName.AppendSTR(name, (int)(from - name));
        const char* date = from + 6;
        // The date ends at the next key; the time parser takes nothing else.
        const char* amp = strchr(date, '&');
        CZrString dateText;
        dateText.AppendSTR(date, amp ? (int)(amp - date) : -1);
        m_windowStart.ParseISO8601(dateText.c_str());
        const char* len = strstr(date, "&len=");
        if (len) {
          int n = 0;
          if (sscanf(len + 5, "%d", &n) != 1) n = 0;
          m_windowEnd = m_windowStart;
          m_windowEnd.Add(((int64_t)n + 1) * 1000);
        }
      } else {
        m_fileName = name;
      }
    }
  }
  if (m_fileName.Length() == 0) return RESULT_INVALID_ARG;
  m_url = text ? text : "";
  return RESULT_OK;
}

int IZrLocalFileR::OpenFile() {
  CZrGuard g(m_readerLock);
  if (m_file) CloseFile();
  FILE* f = OpenLocalFile(m_fileName.c_str(), "rb");
  if (!f) return RESULT_OPEN_FAILED;
  int64_t length = ZrFileLength(f);
  if (length <= 1024) {
    m_dataEnd = 0;
    fclose(f);
    m_file = nullptr;
    return RESULT_OPEN_FAILED;
  }
  // Page-aligned: the system copies file data fastest into aligned memory.
  // Reads go through the reader's own buffer, not the stream's.
  setvbuf(f, nullptr, _IONBF, 0);
  m_ioBuffer = static_cast<uint8_t*>(ZrAlignedAlloc(4096, kStreamBuffer));
  m_ioStart = 0;
  m_ioLength = 0;
  m_file = f;
  m_filePos = -1;
  m_dataEnd = length;
  m_startOffset = 0;
  ProbeFile();
  m_readPos = m_startOffset;
  SeekOwnFile(m_readPos);
  return RESULT_OK;
}

int IZrLocalFileR::CloseFile() {
  CZrGuard g(m_readerLock);
  if (m_file) fclose(m_file);
  m_file = nullptr;
  m_filePos = -1;
  ZrAlignedFree(m_ioBuffer);
  m_ioBuffer = nullptr;
  m_ioLength = 0;
  return RESULT_OK;
}

bool IZrLocalFileR::SeekOwnFile(int64_t offset) {
  m_filePos = -1;
  if (!m_file || offset < 0) return false;
  if (ZrSeek64(m_file, offset, SEEK_SET) != 0) return false;
  m_filePos = offset;
  return true;
}

size_t IZrLocalFileR::ReadOwnFileAt(int64_t offset, void* buf, size_t size) {
  if (!SeekOwnFile(offset)) return 0;
  size_t got = ReadInto(m_file, buf, buf, size);
  if (got < size) {
    clearerr(m_file);
    m_filePos = -1;
  } else {
    m_filePos += (int64_t)got;
  }
  return got;
}

ZrFileWindow IZrLocalFileR::OwnFileWindow(size_t capacity) {
  auto read = [](void* self, int64_t offset, void* buf, size_t size) -> size_t {
    return static_cast<IZrLocalFileR*>(self)->ReadOwnFileAt(offset, buf, size);
  };
  return ZrFileWindow(capacity, read, this);
}

void IZrLocalFileR::FollowGrowth() {
  if (!m_file) return;
  // A writer of this process may still gather what it appended.
  ZrOutputFlushPending(m_fileName.c_str());
  int64_t length = ZrFileLength(m_file);
  if (length > m_dataEnd + 16) m_dataEnd = length;
}

bool IZrLocalFileR::EnsureData(int64_t end) {
  if (end <= m_dataEnd) return true;
  if (!m_file) return false;
  ZrOutputFlushPending(m_fileName.c_str());
  int64_t length = ZrFileLength(m_file);
  if (length >= end || length > m_dataEnd + 16) m_dataEnd = length;
  return end <= m_dataEnd;
}

void IZrLocalFileR::ForgetBuffered() { m_ioLength = 0; }


int64_t IZrLocalFileR::ReadData(void* buffer, int64_t size) {
  if (!m_file || !buffer || size < 0) return -1;
  if (m_readPos >= m_dataEnd) {
    FollowGrowth();
    if (m_readPos >= m_dataEnd) return 0;
  }
  if (size == 0) return 0;
  int64_t want = m_dataEnd - m_readPos;
  if (want > size) want = size;

  if (m_readPos < m_ioStart || m_readPos >= m_ioStart + m_ioLength) {
    if (!m_ioBuffer || (want >= (int64_t)kStreamBuffer && !CloseBehind(buffer, (uint64_t)m_readPos & 4095))) {
      // Large reads go straight to the caller (unless the system would copy
      // them slowly there).
      if (m_filePos != m_readPos && !SeekOwnFile(m_readPos)) return -1;
      size_t got = ReadInto(m_file, nullptr, buffer, (size_t)want);
      if (got < (size_t)want) {
        clearerr(m_file);
        m_filePos = -1;
        if (got == 0) return -1;
      } else {
        m_filePos += (int64_t)got;
      }
      m_readPos += (int64_t)got;
      return (int64_t)got;
    }
    // Refill from the page boundary at or before the read position, so that
    // the system copies whole aligned pages.
    int64_t start = m_readPos & ~(int64_t)4095;
    m_ioLength = 0;
    if (m_filePos != start && !SeekOwnFile(start)) return -1;
    size_t got = ReadInto(m_file, m_ioBuffer, m_ioBuffer, kStreamBuffer);
    if (got < kStreamBuffer) {
      clearerr(m_file);
      m_filePos = -1;
    } else {
      m_filePos += (int64_t)got;
    }
    m_ioStart = start;
    m_ioLength = (int64_t)got;
    if (m_readPos >= m_ioStart + m_ioLength) return -1;
  }
  int64_t n = m_ioStart + m_ioLength - m_readPos;
  if (n > want) n = want;
  CopyBytes(static_cast<uint8_t*>(buffer), m_ioBuffer + (m_readPos - m_ioStart), (size_t)n);
  m_readPos += n;
  return n;
}

int64_t IZrLocalFileR::ReadFully(void* buffer, int64_t size) {
  int64_t done = 0;
  while (done < size) {
    int64_t n = ReadData(static_cast<uint8_t*>(buffer) + done, size - done);
    if (n <= 0) break;
    done += n;
  }
  return done;
}

// ---- host operations

int IZrLocalFileR::Open(const CZrUrl* url) {
  CZrGuard g(m_readerLock);
  if (m_opened || m_closing) return RESULT_FAIL;
  int r = ParseUrl(url ? url->GetUrl() : nullptr);
  if (r != RESULT_OK) return r;
  r = OpenFile();
  if (r != RESULT_OK) return r;
  if (ThreadStart() != 0) {
    CloseFile();
    Reset();
    return RESULT_FAIL;
  }
  m_opened = 1;
  return RESULT_OK;
}

int IZrLocalFileR::Close() {
  // Before the lock: an index scan holding it gives up within one chunk.
  m_abort = 1;
  {
    CZrGuard g(m_readerLock);
    // Another Close is already stopping the thread.
    if (m_closing) return RESULT_OK;
    m_closing = 1;
  }
  m_abort = 1;
  ThreadStop();
  CZrGuard g(m_readerLock);
  CloseFile();
  Reset();
  // Each opening takes the time window its own URL gives.
  m_windowStart.Empty();
  m_windowEnd.Empty();
  m_opened = 0;
  m_closing = 0;
  return RESULT_OK;
}

int IZrLocalFileR::GetFileDesc(CZrFileDesc* desc) {
  if (!desc) return RESULT_INVALID_ARG;
  int r;
  {
    CZrGuard g(m_readerLock);
    if (m_opened || m_closing) return RESULT_FAIL;
    r = ParseUrl(desc->fileUrl.c_str());
    if (r != RESULT_OK) return r;
    r = OpenFile();
    if (r != RESULT_OK) return r;
    m_opened = 1;
    r = ReadFileDesc(desc);
  }
  Close();
  return r;
}

int IZrLocalFileR::GetMediaDesc(CZrMediaDesc** out) {
  if (!out) return RESULT_INVALID_ARG;
  CZrGuard g(m_readerLock);
  if (m_mediaDesc) {
    *out = m_mediaDesc->Clone();
    return *out ? RESULT_OK : RESULT_NO_MEMORY;
  }
  *out = nullptr;
  return RESULT_NOT_READY;
}

int IZrLocalFileR::GetKeyFrame(CPacket** out) {
  if (!out) return RESULT_INVALID_ARG;
  CZrGuard g(m_readerLock);
  *out = m_lastKey;
  if (!m_lastKey) return RESULT_NOT_READY;
  m_lastKey->AddRef();
  return RESULT_OK;
}

int IZrLocalFileR::Pause() {
  CZrGuard g(m_stateLock);
  m_state |= STATE_PAUSED;
  return RESULT_OK;
}

int IZrLocalFileR::Resume() {
  {
    CZrGuard g(m_stateLock);
    m_state &= ~(uint64_t)STATE_PAUSED;
  }
  WakePlayback();
  return RESULT_OK;
}

void IZrLocalFileR::WakePlayback() {
  // One message at a time is enough: the thread reads the position anew
  // when it takes it.
  if (!m_wakePosted.exchange(true) && PostMessage(kMsgMoved) != 0) m_wakePosted = false;
}

bool IZrLocalFileR::IsPaused() {
  CZrGuard g(m_stateLock);
  return (m_state & STATE_PAUSED) != 0;
}

int IZrLocalFileR::SetDirection(int32_t direction) {
  CZrGuard g(m_readerLock);
  uint8_t backward = direction == -1 ? 1 : 0;
  if (backward) {
    EnsureIndex();  // backward play steps over the whole index
    ResolveIndexPos();
  }
  if (backward != m_backward) {
    m_backward = backward;
    if (!backward) OnForwardPlay();
    WakePlayback();
  }
  return RESULT_OK;
}

bool IZrLocalFileR::IsIndexed() {
  CZrGuard g(m_readerLock);
  // A format that indexes as it plays has its index once the thread's first
  // turn is over, as the others do: the rest is indexed now.
  if (!m_indexed && m_indexCompleter && !m_indexPending) EnsureIndex();
  return m_indexed != 0;
}

// ---- defaults of the format operations

int IZrLocalFileR::OnForwardPlay() { return RESULT_NOT_SUPPORTED; }
int IZrLocalFileR::BuildIndex() { return RESULT_NOT_SUPPORTED; }
int IZrLocalFileR::ProbeFile() { return RESULT_NOT_SUPPORTED; }
int IZrLocalFileR::FindStartCode(const uint8_t*, uint32_t) { return RESULT_NOT_SUPPORTED; }
int IZrLocalFileR::FillFrameHead(const uint8_t*, CPacket*) { return RESULT_NOT_SUPPORTED; }
int IZrLocalFileR::FindFrameEnd(int64_t, int64_t, int64_t) { return RESULT_NOT_SUPPORTED; }
int IZrLocalFileR::Reserved20() { return RESULT_NOT_SUPPORTED; }
int IZrLocalFileR::ReadFileDesc(CZrFileDesc*) { return RESULT_NOT_SUPPORTED; }

int IZrLocalFileR::ClearIndex() {
  m_index.RemoveAll();
  return RESULT_OK;
}

// ---- the playback loop

void IZrLocalFileR::OnThreadRun() {
  CZrObject* sender = static_cast<IZrStream*>(this);
  CZrMessageT msg;
  // Only a reset sets the index-pending flag again, and none happens while
  // the thread runs: once tried, it need not be looked at under the lock.
  bool indexTried = false;
  int idleMs = 0;  // the wait after the last turn that found no packet
  // A move ends the wait and starts the waits from the shortest again.
  auto took = [this, &idleMs](const CZrMessageT& m) {
    if (m.id != kMsgMoved) return;
    m_wakePosted = false;
    idleMs = 0;
  };
  while (IsRunning()) {
    if (GetMessage(msg, 0)) {
      if (msg.id == ZR_MSG_QUIT) break;
      took(msg);
    }

    bool indexPending = false;
    if (!indexTried) {
      CZrGuard g(m_readerLock);
      indexPending = m_indexPending != 0;
      indexTried = !indexPending;
    }
    if (indexPending && m_indexCompleter) {
      // The format indexes as it plays: playback begins at once, and only a
      // seek held back until now needs the whole index first.
      indexTried = true;
      CZrGuard g(m_readerLock);
      if (!m_pendingSeek.IsEmpty()) EnsureIndex();
      if (m_indexed && !m_pendingSeek.IsEmpty()) {
        CZrTime seekTo = m_pendingSeek;
        m_pendingSeek.Empty();
        Seek(&seekTo);
      }
      m_indexPending = 0;
    } else if (indexPending) {
      indexTried = true;
      // Indexing is tried once per opening, outside the reader lock.
      int r = BuildIndex();
      {
        // The held-back seek is carried out in the same hold of the reader
        // lock that makes the index visible, so a newer Seek of the host
        // comes after it and wins.
        CZrGuard g(m_readerLock);
        if (r == RESULT_OK) {
          m_indexed = 1;
          CZrTime seekTo = m_pendingSeek;
          m_pendingSeek.Empty();
          if (!seekTo.IsEmpty()) Seek(&seekTo);
        } else {
          ClearIndex();
        }
        m_indexPending = 0;
      }
    }

    bool paused;
    {
      CZrGuard g(m_stateLock);
      paused = (m_state & STATE_PAUSED) != 0;
    }
    if (paused) {
      if (GetMessage(msg, 5) && msg.id == ZR_MSG_QUIT) break;
      continue;
    }

    CPacket* packet;
    CZrTime windowStart, windowEnd;
    uint32_t serial;
    bool pending;
    {
      CZrGuard g(m_readerLock);
      serial = m_seekSerial;
      pending = m_pendingPos != 0;
      if (m_backward) ResolveIndexPos();
      packet = ReadFrame();
      int records = m_index.GetCount();
      if (!packet && m_backward && records > 1 && m_indexPos >= records - 1) {
        // Backward play from behind the last indexed frame (the closing
        // record) begins at the last index record.
        m_indexPos = records - 2;
        m_readPos = m_index.At(records - 2)->offset;
        packet = ReadFrame();
      }
      if (packet && m_backward && records > 0 && packet->FrameIsVideo()) {
        int p = m_indexPos;
        if (p > 0) {
          m_indexPos = p - 1;
          if (p - 1 < records) m_readPos = m_index.At(p - 1)->offset;
        } else if (p == 0) {
          m_startReached = 1;
          m_indexPos = -1;
        }
      }
      if (!m_mediaDesc) m_mediaDesc = CZrMediaDesc::Create(2);
      if (packet && packet->FrameIsVideo() && packet->FrameIsKey()) {
        if (m_lastKey) m_lastKey->Release();
        m_lastKey = packet;
        m_lastKey->AddRef();
        if (m_mediaDesc && !m_mediaDesc->HasVideo()) m_mediaDesc->Setup(packet);
      } else if (packet && packet->FrameIsAudio()) {
        if (m_mediaDesc && !m_mediaDesc->HasAudio()) m_mediaDesc->Setup(packet);
      }
      windowStart = m_windowStart;
      windowEnd = m_windowEnd;
    }

    if (!packet) {
      m_signal.Commit(sender, MSG_STREAM_END, nullptr, nullptr);
      // At the end of the data the thread waits between turns, longer the
      // longer nothing comes, so that readers left at the end (or following
      // a live recording) cost next to nothing. A message (Close) ends the
      // wait at once.
      idleMs = idleMs == 0 ? kIdleFirstMs : std::min(idleMs * 2, kIdleMaxMs);
      if (GetMessage(msg, idleMs)) {
        if (msg.id == ZR_MSG_QUIT) break;
        took(msg);
      }
      continue;
    }
    idleMs = 0;
    if (!windowStart.IsEmpty() && !windowEnd.IsEmpty() && packet->FrameGetTime() > windowEnd) {
      m_signal.Commit(sender, MSG_STREAM_END, nullptr, nullptr);
      packet->Release();
      break;
    }
    m_signal.Commit(sender, MSG_STREAM_FRAME, packet, nullptr);
    packet->Release();
    // Only a Seek makes a pending position, and one made after the read
    // changes the serial: without one at the read there is nothing to take.
    if (pending) {
      CZrGuard g(m_readerLock);
      // A Seek that came while this frame was out has not had its key frame
      // read yet: its pending position waits for the next turn.
      if (m_pendingPos != 0 && m_seekSerial == serial) {
        m_readPos = m_pendingPos;
        m_pendingPos = 0;
      }
    }
  }
}
