// Positioning of the local file reader: seeks by date-time, frame number and
// fraction, located reads and direct pulls. Everything here runs under the
// reader lock, so a Close on another thread cannot empty the index while it
// is walked, and no move interleaves with the playback thread's ReadFrame.
#include <cmath>
#include <cstdint>

#include "local_file_r.h"

namespace {

// A key frame that playback can start at.
bool IsKeyRecord(uint32_t type) {
  const ZrRecordLayout* l = ZrRecordLayoutOf((uint8_t)type);
  return l && l->kind == ZR_RECORD_VIDEO_KEY;
}
// An index point that is no key frame: decodable only after the key frame
// before it.
bool NeedsKeyBefore(uint32_t type) {
  const ZrRecordLayout* l = ZrRecordLayoutOf((uint8_t)type);
  return l && l->indexPoint && l->kind != ZR_RECORD_VIDEO_KEY;
}

// Truncation toward zero that saturates instead of overflowing; NaN gives
// `nan`.
int64_t TruncToInt64(float v, int64_t nan) {
  if (std::isnan(v)) return nan;
  if (v >= 9.2e18f) return INT64_MAX;
  if (v <= -9.2e18f) return INT64_MIN;
  return (int64_t)v;
}

}  // namespace

uint32_t IZrLocalFileR::Seek(const CZrTime* time) {
  CZrGuard g(m_readerLock);
  // A format that indexes as it plays may answer from the index so far when
  // that already holds the frame the whole index would give.
  ZrSeekChoice choice;
  bool located = false;
  if (m_partialSeeker && m_file && !m_closing && time && !time->IsEmpty() && m_partialSeeker(this, time, &choice)) {
    if (choice.count > 0) return SeekOverIndex(time, choice.count, false);
    located = !choice.none;
    // At the end nothing moves; backward play begins there, at the place
    // the whole index gives.
    if (choice.none && !m_backward) return 0;
  }
  if (located) {
    m_indexPos = INDEX_POS_BY_OFFSET;
    m_seekOffset = choice.offset;
    m_startReached = 0;
    if (NeedsKeyBefore(choice.type)) {
      m_readPos = choice.keyOffset;
      m_pendingPos = choice.offset;
    } else {
      m_readPos = choice.offset;
      m_pendingPos = 0;
    }
    m_afterSeek = 1;
    m_seekTime = choice.time.GetTime();
    ++m_seekSerial;
    WakePlayback();
    int64_t s = CZrTime::GetTimeSpan(choice.target, CZrTime(m_index.At(0)->time, 0));
    return s >= 0 ? (uint32_t)s / 1000u : 0;
  }
  EnsureIndex();
  // The index is looked at only once it is complete.
  const int count = m_indexed ? m_index.GetCount() : 0;
  if (count == 0) {
    // Carried out by the playback thread once the index exists.
    if (time) m_pendingSeek = *time;
    return 0;
  }
  return SeekOverIndex(time, count, true);
}

uint32_t IZrLocalFileR::SeekOverIndex(const CZrTime* time, int count, bool complete) {
  // The file's start time (that of the first index record once the index is
  // whole), and with the first record's milliseconds: a target before it
  // moves there.
  const ZRTIME startTime = complete ? m_startTime : m_index.At(0)->time;
  const CZrTime start(startTime, 0);
  const CZrTime first(startTime, m_index.At(0)->time == startTime ? m_index.At(0)->millisecond : (uint16_t)0);
  CZrTime t = first;
  // The end with the last record's milliseconds where that record lies in
  // its last second: a target inside that second stays where it is, rather
  // than moving back to the second's start (all but the last picture of a
  // Motion JPEG file's last second could not be sought).
  const ZrIndexRecord* lastRecord = m_index.At(count - 1);
  const CZrTime end(m_endTime, lastRecord->time == m_endTime ? lastRecord->millisecond : (uint16_t)0);
  if (time && !time->IsEmpty()) {
    if (complete && *time > end)
      t = end;
    else if (!(*time < first))
      t = *time;
  }
  if (count == 1) return 0;

  // t is rounded up to the next indexed frame, to the millisecond where the
  // records carry milliseconds.
  int chosen = -1;
  for (int i = 0; i < count - 1; ++i) {
    const ZrIndexRecord* r = m_index.At(i);
    if (t == r->Time()) {
      chosen = i;
      break;
    }
    if (t > r->Time() && t < m_index.At(i + 1)->Time()) {
      chosen = i + 1;
      break;
    }
  }
  // Over part of the index, the last record is looked at for itself too:
  // the whole index has records behind it.
  if (chosen < 0 && !complete && t == m_index.At(count - 1)->Time()) chosen = count - 1;
  // A target at or after the end moves nothing, but backward play begins
  // there: at the last record (the closing record of a DAV index, from
  // which the playback loop steps to the last indexed frame).
  if (chosen < 0 && complete && m_backward && count >= 2 && !(t < m_index.At(count - 2)->Time()))
    chosen = count - 1;
  if (chosen < 0) return 0;

  int key = 0;
  for (int i = chosen - 1; i >= 0; --i) {
    if (IsKeyRecord(m_index.At(i)->type)) {
      key = i;
      break;
    }
  }
  const ZrIndexRecord* c = m_index.At(chosen);
  m_indexPos = chosen;
  m_startReached = 0;
  if (NeedsKeyBefore(c->type)) {
    // Such a frame is decodable only after its key frame: play that one
    // frame first, then go on from the chosen record.
    m_readPos = m_index.At(key)->offset;
    m_pendingPos = c->offset;
  } else {
    m_readPos = c->offset;
    m_pendingPos = 0;
  }
  m_afterSeek = 1;
  m_seekTime = c->time;
  ++m_seekSerial;
  WakePlayback();

  int64_t s = CZrTime::GetTimeSpan(t, start);
  return s >= 0 ? (uint32_t)s / 1000u : 0;
}

void IZrLocalFileR::ResolveIndexPos() {
  if (m_indexPos != INDEX_POS_BY_OFFSET) return;
  EnsureIndex();
  m_indexPos = -1;
  int lo = 0, hi = m_index.GetCount() - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int64_t at = m_index.At(mid)->offset;
    if (at == m_seekOffset) {
      m_indexPos = mid;
      return;
    }
    if (at < m_seekOffset)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
}

int IZrLocalFileR::FindIndexRecordOfFrame(int64_t frame) const {
  const int count = m_index.GetCount();
  // The count itself names the last frame.
  int64_t key = frame == m_frameCount ? frame - 1 : frame;
  for (int i = 0; i < count - 1; ++i) {
    if (m_index.At(i)->frame <= key && m_index.At(i + 1)->frame > key) return i;
  }
  return -1;
}

int IZrLocalFileR::SeekFrameIndex(int64_t frame, int64_t* keyFrame) {
  CZrGuard g(m_readerLock);
  EnsureIndex();
  if (!m_indexed || frame < 0 || frame > m_frameCount || m_index.GetCount() <= 1) return RESULT_FAIL;
  int i = FindIndexRecordOfFrame(frame);
  if (i < 0) return RESULT_FAIL;
  const ZrIndexRecord* r = m_index.At(i);
  m_readPos = r->offset;
  if (keyFrame) *keyFrame = r->frame;
  WakePlayback();
  return RESULT_OK;
}

int IZrLocalFileR::SeekFrame(uint32_t frame) {
  CZrGuard g(m_readerLock);
  EnsureIndex();
  if (!m_indexed) return RESULT_OK;
  int64_t key = 0;
  return SeekFrameIndex((int64_t)frame, &key);
}

int IZrLocalFileR::SeekRatio(float ratio) {
  CZrGuard g(m_readerLock);
  EnsureIndex();
  if (m_indexed) {
    // A ratio outside 0..1 names a frame outside the count.
    float product = (float)m_frameCount * ratio;
    int64_t frame = std::isnan(product) ? -1 : (int64_t)(uint32_t)TruncToInt64(product, 0);
    int64_t key = 0;
    return SeekFrameIndex(frame, &key);
  }
  float pos = (float)(m_dataEnd - m_startOffset) * ratio + (float)m_startOffset;
  // A ratio outside 0..1 lands at the start or the end of the data.
  int64_t at = TruncToInt64(pos, m_startOffset);
  if (at < m_startOffset) at = m_startOffset;
  if (at > m_dataEnd) at = m_dataEnd;
  m_readPos = at;
  WakePlayback();
  return RESULT_OK;
}

int IZrLocalFileR::GetFrameCount(int64_t* out) {
  CZrGuard g(m_readerLock);
  EnsureIndex();
  if (out) *out = m_frameCount;
  return RESULT_OK;
}

int IZrLocalFileR::LocateFrame(uint32_t frame) {
  CZrGuard g(m_readerLock);
  // A frame that cannot be located leaves the position and bound as they
  // were; a reader without a frame-end walk answers so after moving, as it
  // always has.
  const int64_t readPos = m_readPos, readBound = m_readBound;
  int64_t key = 0;
  int r = SeekFrameIndex((int64_t)frame, &key);
  if (r != RESULT_OK) return r;
  r = FindFrameEnd((int64_t)frame, m_readPos, key);
  if (r != RESULT_OK && r != RESULT_NOT_SUPPORTED) {
    m_readPos = readPos;
    m_readBound = readBound;
  }
  return r;
}

int IZrLocalFileR::ReadLocatedFrame(CPacket** out) {
  if (!out) return RESULT_INVALID_ARG;
  CZrGuard g(m_readerLock);
  if (m_readPos >= m_readBound) return RESULT_FAIL;
  *out = ReadFrame();
  return *out ? RESULT_OK : RESULT_FAIL;
}

int IZrLocalFileR::ReadNextFrame(CPacket** out) {
  if (!out) return RESULT_INVALID_ARG;
  CZrGuard g(m_readerLock);
  *out = ReadFrame();
  return *out ? RESULT_OK : RESULT_FAIL;
}
