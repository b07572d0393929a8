#include "dav_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zr_aligned_memory.h"
#include "byte_reader.h"
#include "local_file.h"
#include "zr_file.h"

namespace {

constexpr size_t kChunk = 0xFA000;                // bytes the index scan reads at a time
constexpr int64_t kProbeSpan = 0x400000;          // forward windows: first 4 MiB
constexpr int64_t kProbeBackSpan = 0x200000;      // probe's backward windows: last 2 MiB
constexpr int64_t kDescBackSpan = 0x400000;       // description's backward windows: 4 MiB
constexpr size_t kFileWindow = 0x10000;           // window of the probe, description and frame end
constexpr int64_t kProbeReach = 8 << 20;          // a bisection probe looks this far for a record

// Types the start-code finder stops at.
constexpr ZrTypeSet kFinderTypes = ZrTypeSet::Of([](const ZrRecordLayout& l) { return l.found; });
// First record of a file: its type chooses the family.
constexpr ZrTypeSet kDetectTypes(0xF0, 0xFC, 0xFD, 0xFE, 0xE0, 0xE1, 0xE3, 0xE7, 0xEB);
// Records that ReadFrame delivers, per family: all of the family but 0xFB,
// which only the probe looks at.
constexpr ZrTypeSet kReadF =
    ZrTypeSet::Of([](const ZrRecordLayout& l) { return l.family == ZR_RECORD_FAMILY_F && l.type != 0xFB; });
constexpr ZrTypeSet kReadE = ZrTypeSet::Of([](const ZrRecordLayout& l) { return l.family == ZR_RECORD_FAMILY_E; });
// Every type: where a start code of any kind begins.
constexpr ZrTypeSet kAnyType = ZrTypeSet::Of([](const ZrRecordLayout&) { return true; });
// Key records of the probe, forward and backward.
constexpr ZrTypeSet kProbeStart(0xFD, 0xFB, 0xE1, 0xEB);
constexpr ZrTypeSet kProbeEnd(0xFD, 0xFB, 0xE1);
// Records of the file description, start and end.
constexpr ZrTypeSet kDescStart(0xFD, 0xE1, 0xEB);
constexpr ZrTypeSet kDescEnd(0xFD, 0xE0, 0xE1, 0xE2, 0xE4, 0xE9, 0xEA, 0xEB);

bool InRange(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

// A dated record whose date names no day or time that exists (a field out
// of range: hour 26, month 13, the 30th of February): damage, not a time.
// A date of 0 is a record without one.
bool BadDate(const ZrRecordHead& h, const uint8_t* head) {
  const ZRTIME t = ZrRecordTime(h, head);
  return h.layout->dated && t != 0 && !ZrPackedTimeIsValid(t);
}
bool BadDateAt(const ZrByteReader& rd) {
  ZrRecordHead h;
  return ZrParseRecordHead(rd.Current(), rd.Remaining(), &h) && BadDate(h, rd.Current());
}

// As ZrFindStartCode, passing over records with a bad date.
size_t FindDatedStartCode(const ZrByteReader& win, const ZrTypeSet& types, size_t limit) {
  size_t from = 0;
  while (from < limit) {
    ZrByteReader rd = win;
    if (!rd.Seek(from)) break;
    size_t at = ZrFindStartCode(rd, types, limit - from);
    if (at == ZrByteReader::npos) break;
    if (!rd.Seek(from + at) || !BadDateAt(rd)) return from + at;
    from += at + 1;
  }
  return ZrByteReader::npos;
}

// True when the 4 bytes at p are a start code of a type of the family.
bool IsFamilyStartCode(const uint8_t* p, size_t n, uint8_t family) {
  uint8_t t = 0;
  return ZrPeekStartCode(p, n, &t) && ZrRecordFamilyOf(t) == family;
}

// Whether a record of the index scan that claims to end at file offset end
// meets the end of the file or the start code of another record of its
// family. The window holds the file bytes from windowBase on, filled of
// them; bytes beyond it are read from the scan's stream, which is put back.
bool ScanEndMeetsRecord(FILE* f, const uint8_t* data, int32_t filled, int64_t windowBase, int64_t end,
                        uint8_t family) {
  if (end - windowBase + 4 <= (int64_t)filled) {
    return IsFamilyStartCode(data + (end - windowBase), 4, family);
  }
  const int64_t length = ZrFileLength(f);
  if (end == length) return true;
  if (end > length) return false;
  const int64_t back = ZrTell64(f);
  uint8_t code[4];
  bool ok = back >= 0 && ZrSeek64(f, end, SEEK_SET) == 0 && fread(code, 1, 4, f) == 4 &&
            IsFamilyStartCode(code, 4, family);
  clearerr(f);
  if (back < 0 || ZrSeek64(f, back, SEEK_SET) != 0) return false;
  return ok;
}

// Moves the unparsed tail to the front of the window. It lands just before a
// 64-byte boundary, so that the next `incoming` bytes are read into aligned
// memory, unless only the very front leaves room for them.
void Compact(CFileIndexBuffer* w, int32_t unparsed, int32_t incoming) {
  int32_t at = (64 - unparsed % 64) % 64;
  if (at + unparsed + incoming > w->capacity - 1) at = 0;
  memmove(w->data + at, w->data + w->consumed, (size_t)unparsed);
  w->consumed = at;
  w->filled = at + unparsed;
}

}  // namespace

CFileIndexBuffer::CFileIndexBuffer(int32_t size) : data(nullptr), capacity(0), consumed(0), filled(0) {
  // Page-aligned, so that the system's copies into the window run at full
  // speed. Its pages are not touched here: the scan reads only bytes below
  // `filled`, all of them read from the file first.
  if (size > kSize) size = kSize;
  data = static_cast<uint8_t*>(ZrAlignedAlloc(4096, (size_t)size));
  if (data) capacity = size;
}
CFileIndexBuffer::~CFileIndexBuffer() { ZrAlignedFree(data); }

bool CFileIndexBuffer::Grow(int32_t size) {
  if (size > kSize) size = kSize;
  if (size <= capacity) return false;
  uint8_t* bigger = static_cast<uint8_t*>(ZrAlignedAlloc(4096, (size_t)size));
  if (!bigger) return false;
  const int32_t unparsed = filled - consumed;
  if (unparsed > 0) memcpy(bigger, data + consumed, (size_t)unparsed);
  ZrAlignedFree(data);
  data = bigger;
  capacity = size;
  consumed = 0;
  filled = unparsed;
  return true;
}


CZrDavFileR::CZrDavFileR() {
  m_recordFamily = FAMILY_NONE;
  // The index is built as playback reads, and completed when an operation
  // needs all of it.
  m_indexCompleter = &CZrDavFileR::IndexCompleter;
  m_partialSeeker = &CZrDavFileR::PartialSeeker;
}
CZrDavFileR::~CZrDavFileR() {}

int CZrDavFileR::OpenFile() {
  CZrGuard g(m_readerLock);
  // A reader used again may meet a file of the other family.
  m_recordFamily = FAMILY_NONE;
  m_recordEnd = -1;
  m_resyncAt = -1;
  int r = IZrLocalFileR::OpenFile();
  ResetScan();
  return r;
}

int CZrDavFileR::FillFrameHead(const uint8_t*, CPacket*) { return RESULT_OK; }

int CZrDavFileR::FindStartCode(const uint8_t* bytes, uint32_t length) {
  if (!bytes || length == 0) return -1;
  size_t at = ZrFindStartCode(ZrByteReader(bytes, length), kFinderTypes);
  return at == ZrByteReader::npos || at > (size_t)INT32_MAX ? -1 : (int)at;
}

// ---- index scan

int CZrDavFileR::ClearIndex() {
  CZrGuard g(m_readerLock);
  IZrLocalFileR::ClearIndex();
  ResetScan();
  return RESULT_OK;
}

void CZrDavFileR::ResetScan() {
  m_scanTo = m_startOffset;
  m_scanFrames = 0;
  m_scanEnd = -1;
  m_closingPresent = false;
}

int CZrDavFileR::BuildIndex() {
  CZrGuard g(m_readerLock);
  ClearIndex();
  return ScanIndex();
}

int CZrDavFileR::CompleteIndex() {
  CZrGuard g(m_readerLock);
  if (!m_file || m_abort.load()) return INDEX_FAILED;
  FollowGrowth();
  // Scanned as far as the data went last time: only new data is looked at.
  if (m_scanEnd >= 0 && m_dataEnd <= m_scanEnd) return m_indexed ? RESULT_OK : INDEX_FAILED;
  return ScanIndex();
}

int CZrDavFileR::IndexCompleter(IZrLocalFileR* self) {
  return static_cast<CZrDavFileR*>(self)->CompleteIndex();
}

bool CZrDavFileR::PartialSeeker(IZrLocalFileR* self, const CZrTime* time, ZrSeekChoice* choice) {
  return static_cast<CZrDavFileR*>(self)->PartialSeek(time, choice);
}

namespace {

constexpr ZrTypeSet kKeyPoints =
    ZrTypeSet::Of([](const ZrRecordLayout& l) { return l.indexPoint && l.kind == ZR_RECORD_VIDEO_KEY; });

bool IsKeyType(uint32_t type) { return type <= 0xFF && kKeyPoints.Has((uint8_t)type); }

// The end time of the whole index is that of its last index record plus
// whole seconds: an index record of the target's second or a later one
// (its whole second at or after the target) shows that the end time is not
// before the target, which the whole index would otherwise take instead.
bool ShowsEndNotBefore(ZRTIME recordTime, const CZrTime& t) { return !(CZrTime(recordTime, 0) < t); }

}  // namespace

bool CZrDavFileR::RecordAt(ZrFileWindow& file, int64_t pos, FoundRecord* out) {
  ZrByteReader rd;
  const int64_t left = m_dataEnd - pos;
  if (left < 8 || !file.View(pos, (size_t)std::min<int64_t>(20, left), &rd)) return false;
  ZrRecordHead h;
  if (!ZrParseRecordHead(rd.Current(), rd.Remaining(), &h) || !h.layout->scanned) return false;
  // Everything wanted from the head is taken now: the next view may refill
  // the window under rd.
  const ZRTIME packed = ZrRecordTime(h, rd.Current());
  const uint16_t ms = h.layout->milliseconds ? std::min(ZrLoadU16LE(rd.Current() + 12), (uint16_t)999) : 0;
  const uint32_t rate = ZrRecordRate(h, rd.Current());
  // A dated record whose date names no day or time is damage.
  if (h.layout->dated && packed != 0 && !ZrPackedTimeIsValid(packed)) return false;
  const int64_t end = pos + (int64_t)h.total;
  if (!(h.PlainLength() || h.NeedsEndCheck()) || end > m_dataEnd) return false;
  // The record must end where another begins or the data ends: a start code
  // inside a payload does not pass for a record.
  ZrByteReader next;
  if (end != m_dataEnd &&
      !(file.View(end, 4, &next) && IsFamilyStartCode(next.Current(), 4, h.layout->family)))
    return false;
  out->pos = pos;
  out->head = h;
  out->time = CZrTime(packed, ms);
  out->rate = rate;
  return true;
}

int CZrDavFileR::FindIndexPoint(ZrFileWindow& file, const ZrTypeSet& types, int64_t from, int64_t to,
                                FoundRecord* out, size_t step) {
  int64_t pos = from;
  while (pos < to) {
    // A long stretch without one (a hole, garbage) leaves the search
    // undecided: the seek is then left to the index.
    if (m_abort.load() || pos - from > kProbeReach) return PROBE_UNDECIDED;
    const int64_t left = m_dataEnd - pos;
    if (left < 20) return PROBE_NONE;
    const size_t want = (size_t)std::min<int64_t>((int64_t)step, left);
    ZrByteReader rd;
    if (!file.View(pos, want, &rd)) return PROBE_UNDECIDED;
    size_t hit = ZrFindStartCode(rd, types);
    if (hit == ZrByteReader::npos) {
      if ((int64_t)want == left) return PROBE_NONE;
      pos += (int64_t)want - 3;
      continue;
    }
    const int64_t cand = pos + (int64_t)hit;
    if (cand >= to) return PROBE_NONE;
    if (RecordAt(file, cand, out)) return PROBE_FOUND;
    pos = cand + 1;
  }
  return PROBE_NONE;
}

namespace {

// The times a bisection met, by file position: they must grow along the
// file for its answer to stand.
class SeenTimes {
public:
  bool Add(int64_t pos, const CZrTime& time) {
    if (m_count == kMax) return false;
    m_pos[m_count] = pos;
    m_time[m_count] = time;
    ++m_count;
    return true;
  }
  bool InOrder() const {
    // Few entries: a plain insertion order check.
    for (int i = 0; i < m_count; ++i)
      for (int j = 0; j < m_count; ++j)
        if (m_pos[i] < m_pos[j] && m_time[j] < m_time[i]) return false;
    return true;
  }

private:
  enum { kMax = 96 };
  int64_t m_pos[kMax];
  CZrTime m_time[kMax];
  int m_count = 0;
};

// Samples of the stretch before a bisection's answer, each a dated video
// record whose time must lie before the target, read through a small window.
constexpr int kBisectSamples = 8;
constexpr size_t kSampleWindow = 0x4000;
constexpr ZrTypeSet kDatedVideo = ZrTypeSet::Of([](const ZrRecordLayout& l) {
  return l.dated && l.scanned && (l.kind == ZR_RECORD_VIDEO || l.kind == ZR_RECORD_VIDEO_KEY);
});

}  // namespace

bool CZrDavFileR::Bisect(const CZrTime& target, ZrSeekChoice* choice) {
  // The index so far ends with records earlier than the target. The whole
  // index would choose the first index point at or after the target (behind
  // records earlier than it), the target being taken as the end time when
  // it lies after it. Times grow along a recording, so a bisection over the
  // key frames of the rest of the file finds the last key frame earlier than
  // the target and the first one at or after it, and the records between
  // the two are walked one by one to the chosen record; the walk goes on
  // until a record shows the end time not before the target, or to the end
  // of the data, where it gives the end time. The answer is taken only when
  // everything met on the way agrees with times that grow: the key frames
  // found, samples of the stretch before the answer (none of them at or
  // after the target), and every record of the walk (whole, dated, in
  // order, the walk landing exactly on the key frame behind). Anything else
  // (damage, a time going back, a long stretch without key frames) leaves
  // the seek to the whole index.
  ZrFileWindow file = OwnFileWindow(kFileWindow);
  ZrFileWindow sampleFile = OwnFileWindow(kSampleWindow);
  const int n = m_index.GetCount() - (m_closingPresent ? 1 : 0);
  if (n < 1) return false;
  const ZrIndexRecord* prefixLast = m_index.At(n - 1);
  CZrTime t = target;
  // At most twice: once more with the end time when the target lies after it.
  for (int pass = 0; pass < 2; ++pass) {
    if (!(prefixLast->Time() < t)) return false;
    SeenTimes seen;
    seen.Add(prefixLast->offset, prefixLast->Time());
    bool endNotBefore = false;  // a record met shows the end time not before t

    // lo: a record boundary whose index points, and all before it, are
    // earlier than t; loKey: the last key frame at or before it.
    int64_t lo = m_scanTo;
    int64_t loKey = -1;
    for (int i = n - 1; i >= 0; --i) {
      if (IsKeyType(m_index.At(i)->type)) {
        loKey = m_index.At(i)->offset;
        break;
      }
    }
    bool loInIndex = true;  // lo is where the index ends, not a key frame found
    FoundRecord loRec{};
    // best: the earliest key frame known to be at or after t; no key frame
    // lies between hi and it.
    int64_t hi = m_dataEnd;
    bool haveBest = false;
    FoundRecord best{};
    // One probe: the first key frame at or behind `at` moves lo or hi.
    // False when the search cannot tell.
    auto probe = [&](int64_t at) -> bool {
      FoundRecord r;
      const int found = FindIndexPoint(file, kKeyPoints, at, hi, &r, kFileWindow);
      if (found == PROBE_UNDECIDED) return false;
      if (found == PROBE_NONE) {
        hi = at;
        return true;
      }
      if (!seen.Add(r.pos, r.time)) return false;
      if (ShowsEndNotBefore(r.time.GetTime(), t)) endNotBefore = true;
      if (r.time < t) {
        lo = r.pos;
        loKey = r.pos;
        loInIndex = false;
        loRec = r;
      } else {
        haveBest = true;
        best = r;
        hi = at;
      }
      return true;
    };
    // First a guess from the times at both ends, a recording's bytes growing
    // about evenly with its time (the end as the probe saw it at opening):
    // when the guess is good, the key frames a little before and behind it
    // bracket the target, and the bisection has nothing left to do.
    if (pass == 0 && m_endTime != 0) {
      const CZrTime loTime = prefixLast->Time();
      const int64_t whole = CZrTime::GetTimeSpan(CZrTime(m_endTime, 0), loTime);
      const int64_t part = CZrTime::GetTimeSpan(t, loTime);
      if (whole > 0 && part > 0 && part < whole) {
        const int64_t guess = lo + (int64_t)((double)(hi - lo) * (double)part / (double)whole);
        const int64_t margin = m_bisectSpan / 2;
        for (const int64_t at : {guess - margin, guess + margin}) {
          if (hi - lo <= m_bisectSpan || at <= lo || at >= hi) continue;
          if (m_abort.load() || !probe(at)) return false;
        }
      }
    }
    while (hi - lo > m_bisectSpan) {
      if (m_abort.load()) return false;
      if (!probe(lo + (hi - lo) / 2)) return false;
    }

    // Before lo nothing may be at or after t: a time stepping back would
    // make the whole index choose an earlier record.
    const int64_t sampleFrom = m_scanTo, sampleTo = lo;
    for (int k = 1; k <= kBisectSamples && sampleTo - sampleFrom > m_bisectSpan; ++k) {
      const int64_t at = sampleFrom + (sampleTo - sampleFrom) / (kBisectSamples + 1) * k;
      FoundRecord r;
      const int found = FindIndexPoint(sampleFile, kDatedVideo, at, sampleTo, &r, kSampleWindow);
      if (found == PROBE_UNDECIDED) return false;
      if (found == PROBE_NONE) continue;
      if (!(r.time < t) || !seen.Add(r.pos, r.time)) return false;
    }
    if (!seen.InOrder()) return false;

    // The walk from lo: to the chosen record, then on while nothing shows
    // the end time not before t.
    CZrTime last = loInIndex ? prefixLast->Time() : loRec.time;
    int64_t pos = lo;
    int64_t lastKey = loKey;
    bool chosen = false;
    FoundRecord c{};
    // The last index point so far and the frames from it on, as the
    // closing record of the index counts them.
    ZRTIME tailTime = prefixLast->time;
    uint32_t tailRate = prefixLast->rate;
    int64_t tailFrames = m_scanFrames - prefixLast->frame;
    if (!loInIndex) tailFrames = 0;
    while (!(chosen && endNotBefore)) {
      if (m_abort.load() || pos - lo > kProbeReach) return false;
      if (pos >= m_dataEnd) break;
      if (haveBest && pos >= best.pos) {
        // Landed on the key frame the bisection found, or the walk is wrong.
        if (pos != best.pos) return false;
      }
      FoundRecord r;
      if (!RecordAt(file, pos, &r)) return false;
      const ZrRecordLayout* l = r.head.layout;
      if (l->indexPoint) {
        if (r.time < last) return false;
        last = r.time;
        if (!chosen && !(r.time < t)) {
          chosen = true;
          c = r;
        }
        if (ShowsEndNotBefore(r.time.GetTime(), t)) endNotBefore = true;
        if (!chosen && l->kind == ZR_RECORD_VIDEO_KEY) lastKey = pos;
        tailTime = r.time.GetTime();
        tailRate = r.rate;
        tailFrames = 0;
      }
      if (l->counted) ++tailFrames;
      pos += (int64_t)r.head.total;
    }
    if (haveBest && !chosen) return false;  // the walk must meet the key frame found

    if (!endNotBefore) {
      // The walk reached the end of the data: the end time is that of the
      // closing record the whole index would get.
      if (pos != m_dataEnd || tailRate == 0) return false;
      const CZrTime end(PackedTimeAddSeconds(tailTime, tailFrames / (int64_t)tailRate), 0);
      if (t > end) {
        if (pass > 0) return false;
        t = end;  // the whole index takes the end time for a later target
        continue;
      }
      if (!chosen) {
        // Behind the last index point: the closing record while t is
        // before the end time; at the end time itself nothing moves.
        choice->located = true;
        choice->target = t;
        if (!(t < end)) {
          choice->none = true;
          return true;
        }
        choice->offset = m_dataEnd;
        choice->type = 0;
        choice->time = end;
        choice->keyOffset = m_dataEnd;
        return true;
      }
    }
    if (!chosen) return false;
    const ZrRecordLayout* l = c.head.layout;
    const bool afterKey = l->indexPoint && l->kind != ZR_RECORD_VIDEO_KEY;
    if (afterKey && lastKey < 0) return false;
    choice->located = true;
    choice->target = t;
    choice->offset = c.pos;
    choice->type = c.head.type;
    choice->time = c.time;
    choice->keyOffset = afterKey ? lastKey : c.pos;
    return true;
  }
  return false;
}

bool CZrDavFileR::PartialSeek(const CZrTime* time, ZrSeekChoice* choice) {
  int* count = &choice->count;
  for (;;) {
    if (m_indexed && m_scanEnd >= 0) {
      FollowGrowth();
      if (m_dataEnd <= m_scanEnd) return false;  // the whole index is there
    }
    // Index records of the file so far, the closing record left out. Times
    // grow along a recording, so once a record is later than the target,
    // the records behind it cannot change the choice.
    // Not only the choice: a record of a second at or after the target's
    // also shows that the end time is not before the target, so that the
    // whole index would not move the target to the end time either.
    const int n = m_index.GetCount() - (m_closingPresent ? 1 : 0);
    if (n >= 2 && (!(*time > m_index.At(0)->Time()) || ShowsEndNotBefore(m_index.At(n - 1)->time, *time))) {
      *count = n;
      return true;
    }
    if (m_abort.load()) return false;
    // Far from where the index ends, the record is looked for in the file.
    if (n >= 1 && *time > m_index.At(0)->Time() && m_dataEnd - m_scanTo > m_bisectFrom && Bisect(*time, choice)) {
      ++m_bisectAnswers;
      return true;
    }
    // Without an index record yet, the scan goes as far as the first one,
    // from which a bisection can start.
    static const CZrTime kFirst;  // empty: earlier than every record
    m_scanUntil = n == 0 ? &kFirst : time;
    const int64_t before = m_scanTo;
    int r = ScanIndex();
    m_scanUntil = nullptr;
    if (r != SCAN_STOPPED || m_scanTo == before) return false;
  }
}

bool CZrDavFileR::AddToIndex(int64_t at, const ZrRecordHead& h, const uint8_t* head) {
  if (h.layout->indexPoint) {
    ZrIndexRecord rec;
    rec.offset = at;
    rec.size = (uint32_t)h.total;
    rec.frame = m_index.IsEmpty() ? 0 : m_scanFrames;
    rec.rate = ZrRecordRate(h, head);
    rec.time = ZrRecordTime(h, head);
    rec.type = h.type;
    if (h.layout->milliseconds) rec.millisecond = (uint16_t)std::min(ZrLoadU16LE(head + 12), (uint16_t)999);
    if (m_closingPresent) {
      // The closing record stays last: the new record takes its slot.
      ZrIndexRecord* closing = m_index.At(m_index.GetCount() - 1);
      ZrIndexRecord keep = *closing;
      *closing = rec;
      if (!m_index.Append(keep)) {
        m_closingPresent = false;
        return false;
      }
    } else if (!m_index.Append(rec)) {
      return false;
    }
  }
  if (h.layout->counted) ++m_scanFrames;
  m_scanTo = at + (int64_t)h.total;
  return true;
}

int CZrDavFileR::FinishIndex() {
  const int count = m_index.GetCount() - (m_closingPresent ? 1 : 0);
  if (count <= 0) return INDEX_FAILED;
  const ZrIndexRecord* last = m_index.At(count - 1);
  if (last->rate == 0) return INDEX_FAILED;
  ZrIndexRecord closing;
  // The end of the file as the reader knows it, or as far as the scan went
  // when the file grew meanwhile.
  closing.offset = m_dataEnd > m_scanTo ? m_dataEnd : m_scanTo;
  closing.size = 0;
  closing.frame = m_scanFrames;
  closing.rate = 0;
  closing.time = PackedTimeAddSeconds(last->time, (m_scanFrames - last->frame) / (int64_t)last->rate);
  closing.type = 0;
  if (m_closingPresent) {
    *m_index.At(count) = closing;
  } else {
    if (!m_index.Append(closing)) return INDEX_FAILED;
    m_closingPresent = true;
  }
  m_startTime = m_index.At(0)->time;
  m_endTime = closing.time;
  m_frameCount = m_scanFrames;
  m_indexed = 1;
  return RESULT_OK;
}

void CZrDavFileR::NoteDelivered(int64_t at, const ZrRecordHead& h, const uint8_t* head) {
  // Playback from where the index ends indexes what it delivers, so that a
  // file played from the start is read once.
  if (at != m_scanTo || !h.layout->scanned || h.length < h.layout->minPayload) return;
  if (!AddToIndex(at, h, head)) {
    ResetScan();
    IZrLocalFileR::ClearIndex();
    m_indexed = 0;
    return;
  }
  if (m_indexed) {
    // A file that grows as it plays: the closing record, count and end
    // time follow when an operation needs the whole index.
    m_scanEnd = -1;
  } else if (m_scanTo >= m_dataEnd && FinishIndex() == RESULT_OK) {
    m_scanEnd = m_dataEnd;
  }
}

int CZrDavFileR::ScanIndex() {
  // The scan reads through a stream of its own, so the reader's file and
  // read position are left to playback.
  FILE* f = OpenLocalFile(m_fileName.c_str(), "rb");
  if (!f) return RESULT_OPEN_FAILED;
  int64_t fileOffset = m_scanTo;  // file offset of data[consumed]
  // A window for what there is to scan, or the largest one.
  const int64_t toScan = ZrFileLength(f) - fileOffset;
  int32_t capacity = CFileIndexBuffer::kSize;
  if (toScan >= 0 && toScan < CFileIndexBuffer::kSize / 2) capacity = (int32_t)((toScan + 4096 + 4095) & ~4095);
  std::unique_ptr<CFileIndexBuffer> win(new (std::nothrow) CFileIndexBuffer(capacity));
  if (!win || !win->data || ZrSeek64(f, fileOffset, SEEK_SET) != 0) {
    fclose(f);
    return INDEX_FAILED;
  }
  struct AlignedFree {
    void operator()(uint8_t* p) const { ZrAlignedFree(p); }
  };
  std::unique_ptr<uint8_t, AlignedFree> chunk;  // only for a window too full to take a chunk

  uint8_t* data = win->data;
  bool failed = m_abort.load() != 0;
  bool atTail = false;   // stopped at a record still being written
  bool stopped = false;  // stopped where m_scanUntil asked
  while (!failed && !atTail && !stopped) {
    // Read the next chunk; the unparsed tail moves to the front only when a
    // chunk would not fit behind it.
    int32_t unparsed = win->filled - win->consumed;
    const int32_t limit = win->capacity - 1;  // room for the 0 behind filled
    size_t n;
    if (win->capacity < CFileIndexBuffer::kSize && unparsed + (int32_t)kChunk > limit) {
      // A window sized for the data: it reads what fits, and grows only when
      // the unparsed bytes fill it (the file grew meanwhile).
      if (win->consumed > 0) Compact(win.get(), unparsed, 0);
      const size_t room = (size_t)(limit - win->filled);
      if (room == 0) {
        if (!win->Grow(CFileIndexBuffer::kSize)) {
          failed = true;
          break;
        }
        data = win->data;
        continue;
      }
      n = ReadInto(f, data, data + win->filled, room);
      win->filled += (int32_t)n;
    } else if (win->filled + (int32_t)kChunk <= limit) {
      n = ReadInto(f, data, data + win->filled, kChunk);
      win->filled += (int32_t)n;
    } else if (unparsed + (int32_t)kChunk <= limit) {
      Compact(win.get(), unparsed, (int32_t)kChunk);
      n = ReadInto(f, data, data + win->filled, kChunk);
      win->filled += (int32_t)n;
    } else {
      if (!chunk) chunk.reset(static_cast<uint8_t*>(ZrAlignedAlloc(4096, kChunk)));
      if (!chunk) {
        failed = true;
        break;
      }
      n = ReadInto(f, chunk.get(), chunk.get(), kChunk);
      if (n == 0) break;
      if (win->filled + (int32_t)n <= limit) {
        memcpy(data + win->filled, chunk.get(), n);
        win->filled += (int32_t)n;
      } else if (unparsed + (int32_t)n <= limit) {
        Compact(win.get(), unparsed, (int32_t)n);
        memcpy(data + win->filled, chunk.get(), n);
        win->filled += (int32_t)n;
      } else {
        printf("warning: drop data, due to length-exceed. \n");
        NoteDamage(ZR_PASS_INDEX, ZR_DAMAGE_OVERFLOW, unparsed + (int64_t)n);
        fileOffset += unparsed + (int64_t)n;
        m_scanTo = fileOffset;
        win->consumed = win->filled = 0;
        n = 0;
        data[0] = 0;
        if (m_abort.load()) failed = true;
        continue;
      }
    }
    if (n == 0) break;  // end of file
    data[win->filled] = 0;

    while (win->filled - win->consumed >= 17) {
      const size_t p = (size_t)win->consumed;
      const size_t r = (size_t)(win->filled - win->consumed);
      int64_t a;
      ZrRecordHead h;
      uint8_t t = 0;
      const bool code = ZrPeekStartCode(data + p, r, &t);
      const ZrRecordLayout* layout = code ? ZrRecordLayoutOf(t) : nullptr;
      if (!layout || !layout->scanned) {
        int x = FindStartCode(data + p, (uint32_t)r);
        // Without a start code, the last three bytes stay: they may begin
        // one that the next chunk completes.
        a = x > 0 ? x : (int64_t)r - 3;
        NoteDamage(ZR_PASS_INDEX, ZR_DAMAGE_UNRECOGNISED, a);
      } else if (!ZrParseRecordHead(data + p, r, &h)) {
        break;  // the head is completed by the next chunk
      } else {
        const int64_t end = fileOffset + (int64_t)h.total;
        bool take = h.PlainLength();
        const bool whole = h.total <= r;
        if (take && !whole) {
          // A record claiming more than the file holds: damage while whole
          // records follow it (a writer appends whole records), else the
          // tail of a file being written, indexed once it is whole.
          if (end > ZrFileLength(f)) {
            EnsureData(end);
            if (!WholeRecordFollows(fileOffset, h.layout->family)) {
              atTail = true;
              break;
            }
            take = false;
          }
        } else if (!take && h.NeedsEndCheck()) {
          take = ScanEndMeetsRecord(f, data, win->filled, fileOffset - (int64_t)p, end, h.layout->family);
          if (!take && end > ZrFileLength(f) && !WholeRecordFollows(fileOffset, h.layout->family)) {
            atTail = true;
            break;
          }
        }
        if (!take) {
          a = 4;  // damage: look for the next start code behind this one
          NoteDamage(ZR_PASS_INDEX, ZR_DAMAGE_LENGTH, a);
        } else if (!whole && h.total <= kChunk) {
          break;  // completed by the next chunk
        } else if (BadDate(h, data + p)) {
          // Skipped whole: neither indexed nor counted.
          a = (int64_t)h.total;
          NoteDamage(ZR_PASS_INDEX, ZR_DAMAGE_DATE, a);
          if (!whole) {
            fileOffset = end;
            m_scanTo = fileOffset;
            win->consumed = win->filled = 0;
            data[0] = 0;
            if (ZrSeek64(f, fileOffset, SEEK_SET) != 0) failed = true;
            break;
          }
        } else {
          if (!AddToIndex(fileOffset, h, data + p)) {
            failed = true;
            break;
          }
          a = (int64_t)h.total;
          if (m_scanUntil && h.layout->indexPoint &&
              ShowsEndNotBefore(m_index.At(m_index.GetCount() - 1)->time, *m_scanUntil)) {
            stopped = true;  // far enough for the seek that asked
            m_scanTo = fileOffset + a;
            break;
          }
          if (!whole) {
            // A record larger than a chunk: its payload is not needed, the
            // scan goes on behind it.
            fileOffset = end;
            win->consumed = win->filled = 0;
            data[0] = 0;
            if (ZrSeek64(f, fileOffset, SEEK_SET) != 0) failed = true;
            break;
          }
        }
      }
      win->consumed += (int32_t)a;
      fileOffset += a;
      m_scanTo = fileOffset;
    }
    if (m_abort.load()) failed = true;
  }
  const int64_t scannedEnd = ZrFileLength(f);
  fclose(f);
  win.reset();
  chunk.reset();
  if (failed) {
    // An abort or a failure leaves the scan to be tried again.
    return INDEX_FAILED;
  }
  if (stopped) return SCAN_STOPPED;
  m_scanEnd = scannedEnd > m_dataEnd ? m_dataEnd : scannedEnd;
  return FinishIndex();
}

// ---- probe and description

int CZrDavFileR::ProbeFile() {
  CZrGuard g(m_readerLock);
  if (!m_file) return RESULT_OK;
  const int64_t length = ZrFileLength(m_file);
  enum { kWin = 4116, kCand = 4096 };
  ZrFileWindow file = OwnFileWindow(kFileWindow);

  bool found = false;
  ZRTIME start = 0;
  for (int64_t pos = 0; pos <= length - kWin && pos < kProbeSpan; pos += kCand) {
    ZrByteReader rd;
    if (!file.View(pos, kWin, &rd)) break;
    size_t at = FindDatedStartCode(rd, kProbeStart, kCand);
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
    ZrByteReader rd;
    if (!file.View(pos, kWin, &rd, true)) break;
    size_t at = FindDatedStartCode(rd, kProbeEnd, kCand);
    if (at == ZrByteReader::npos || !rd.Seek(at)) continue;
    uint8_t type = 0, rateByte = 0;
    ZRTIME end = 0;
    if (!rd.PeekU8(3, &type) || !rd.PeekU32LE(8, &end)) continue;
    uint32_t rate;
    if (type == 0xE1) {
      if (!rd.PeekU8(15, &rateByte)) continue;
      rate = ZrRecordRateE(rateByte);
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

namespace {

// The audio codec of a record, or 0 when it is no audio record of a known
// codec: byte 14 of family E, A-law for the 0xF0 format codes 14 and 2.
uint8_t AudioCodecOf(const ZrByteReader& rd, uint8_t type) {
  uint8_t a = 0, b = 0;
  if (type == 0xE3) return rd.PeekU8(14, &a) ? a : 0;
  if (type == 0xF0 && rd.PeekU8(4, &a) && rd.PeekU8(5, &b) && a == 14 && b == 2) return ZR_CODEC_G711A;
  return 0;
}

constexpr ZrTypeSet kAudioTypes = ZrTypeSet::Of([](const ZrRecordLayout& l) { return l.kind == ZR_RECORD_AUDIO; });

// True when a whole record begins at pos: a head that parses with a length
// the reader takes, lying whole in the file, and followed by a start code of
// its family or by the end of the file. Four bytes 00 00 01 T inside a head
// or a payload do not pass for a record.
bool WholeRecordAt(ZrFileWindow& file, int64_t pos, int64_t length) {
  const int64_t left = length - pos;
  ZrByteReader rd;
  if (left < 8 || !file.View(pos, (size_t)std::min<int64_t>(20, left), &rd)) return false;
  ZrRecordHead h;
  if (!ZrParseRecordHead(rd.Current(), rd.Remaining(), &h) || BadDate(h, rd.Current())) return false;
  if (!(h.PlainLength() || h.NeedsEndCheck())) return false;
  const int64_t end = pos + (int64_t)h.total;
  if (end > length) return false;
  const uint8_t family = h.layout->family;
  ZrByteReader next;
  return end == length || (file.View(end, 4, &next) && IsFamilyStartCode(next.Current(), 4, family));
}

}  // namespace

int CZrDavFileR::ReadFileDesc(CZrFileDesc* desc) {
  if (!desc) return RESULT_INVALID_ARG;
  CZrGuard g(m_readerLock);
  if (!m_file) return RESULT_OK;
  const int64_t length = ZrFileLength(m_file);
  desc->fileSize = length > 0 ? (uint64_t)length : 0;
  enum { kWin = 4096, kCand = 4076 };
  ZrFileWindow file = OwnFileWindow(kFileWindow);

  bool found = false;
  int64_t startPos = 0;
  CZrTime start;
  // A window at the end of a file shorter than a whole one holds the rest
  // of the file, and a candidate anywhere in it is looked at.
  for (int64_t pos = 0; pos < length && pos < kProbeSpan && !found; pos += kCand) {
    const size_t want = (size_t)std::min<int64_t>(kWin, length - pos);
    ZrByteReader rd;
    if (!file.View(pos, want, &rd)) break;
    size_t at = FindDatedStartCode(rd, kDescStart, want < (size_t)kWin ? want : (size_t)kCand);
    if (at == ZrByteReader::npos || !rd.Seek(at)) continue;
    uint8_t type = 0, b5 = 0, b6 = 0, b7 = 0, b14 = 0, b15 = 0;
    uint16_t width = 0, height = 0, ms = 0;
    ZRTIME time = 0;
    if (!rd.PeekU8(3, &type) || !rd.PeekU32LE(8, &time)) continue;
    if (type == 0xFD) {
      if (!rd.PeekU8(5, &b5) || !rd.PeekU8(6, &b6) || !rd.PeekU8(7, &b7)) continue;
      desc->videoCodec = ZR_CODEC_H264;
      desc->frameRate = b5 & 31;
      desc->width = (uint16_t)(b6 * 8);
      desc->height = (uint16_t)(b7 * 8);
      start = CZrTime(time, 0);
    } else {
      if (!rd.PeekU8(14, &b14) || !rd.PeekU8(15, &b15) || !rd.PeekU16LE(16, &width) ||
          !rd.PeekU16LE(18, &height) || !rd.PeekU16LE(12, &ms))
        continue;
      desc->videoCodec = b14;
      desc->frameRate = ZrRecordRateE(b15);
      desc->width = width;
      desc->height = height;
      start = CZrTime(time, ms);
    }
    desc->SetTimeS(&start);
    startPos = pos + (int64_t)at;
    found = true;
  }
  if (!found) return RESULT_OK;

  // The audio codec is that of the file's first whole audio record in the
  // same span; a file without one has none.
  desc->audioCodec = 0;
  bool audioFound = false;
  for (int64_t pos = startPos; pos < length && pos < kProbeSpan && !audioFound; pos += kCand) {
    const size_t want = (size_t)std::min<int64_t>(kWin, length - pos);
    const size_t limit = want < (size_t)kWin ? want : (size_t)kCand;
    size_t from = 0;
    while (from < limit) {
      // Looking at a record's end may refill the window: view it afresh.
      ZrByteReader rd;
      if (!file.View(pos, want, &rd) || !rd.Seek(from)) break;
      size_t at = ZrFindStartCode(rd, kAudioTypes, limit - from);
      if (at == ZrByteReader::npos) break;
      from += at;
      if (!rd.Seek(from)) break;
      uint8_t type = 0;
      const uint8_t codec = rd.PeekU8(3, &type) ? AudioCodecOf(rd, type) : 0;
      if (WholeRecordAt(file, pos + (int64_t)from, length)) {
        desc->audioCodec = codec;
        audioFound = true;
        break;
      }
      from += 1;  // the next candidate
    }
  }

  // The end time: the last qualifying record that lies whole in the file,
  // in the last window that holds one.
  // Windows walk back from the end; the last of them, at the start of the
  // file, also serves a file shorter than one window.
  for (int64_t back = 0; back < kDescBackSpan; back += kCand) {
    const int64_t pos = std::max<int64_t>(0, length - (kWin + 1) - back);
    const size_t want = (size_t)std::min<int64_t>(kWin, length - pos);
    const size_t candHere = want < (size_t)kWin ? want : (size_t)kCand;
    ZrByteReader win;
    if (want == 0 || !file.View(pos, want, &win, true)) break;
    bool have = false;
    CZrTime end;
    size_t from = 0;
    for (;;) {
      ZrByteReader rd = win;
      if (!rd.Seek(from)) break;
      if (from >= candHere) break;
      size_t at = ZrFindStartCode(rd, kDescEnd, candHere - from);
      if (at == ZrByteReader::npos) break;
      from += at;
      if (!rd.Seek(from)) break;
      const int64_t recordAt = pos + (int64_t)from;
      from += 1;  // the next candidate
      uint8_t type = 0;
      ZRTIME time = 0;
      if (!rd.PeekU8(3, &type) || !rd.PeekU32LE(8, &time)) continue;
      CZrTime t;
      ZrRecordHead h;
      if (!ZrParseRecordHead(rd.Current(), rd.Remaining(), &h)) continue;
      if (recordAt + (int64_t)h.total > length) continue;  // torn by the end of the file
      if (BadDate(h, rd.Current())) continue;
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
        if (!InRange(ZrRecordRateE(b15), 1, 120) || !InRange(width, 100, 10000) || !InRange(height, 100, 10000) ||
            b14 > 64 || (len > 10485760u && len != 0xFFFFFFFFu))
          continue;
        t = CZrTime(time, ms);
      }
      if (t < start) continue;
      end = t;
      have = true;
    }
    if (have) {
      desc->SetTimeE(&end);
      return RESULT_OK;
    }
    if (pos == 0) break;
  }
  return RESULT_OK;
}

// ---- reading records

bool CZrDavFileR::SlideToRecord(int64_t* at, uint8_t* type) {
  const ZrTypeSet& accept =
      m_recordFamily == FAMILY_F ? kReadF : m_recordFamily == FAMILY_E ? kReadE : kDetectTypes;
  enum { kBlock = 4096 };
  uint8_t buf[kBlock + 3];
  const int64_t from = m_readPos;
  int64_t base = m_readPos;  // file offset of buf[0]
  EnsureData(base + 4);
  size_t keep = (size_t)ReadFully(buf, 4);
  for (;;) {
    size_t hit = ZrFindStartCode(ZrByteReader(buf, keep), accept);
    if (hit != ZrByteReader::npos) {
      *at = base + (int64_t)hit;
      *type = buf[hit + 3];
      m_readPos = *at + 4;
      // Bytes slid over behind a delivered record are damage; after a seek
      // into the middle of a record they are not.
      if (from == m_recordEnd && *at > from) NoteDamage(ZR_PASS_READ, ZR_DAMAGE_UNRECOGNISED, *at - from);
      break;
    }
    // Keep three bytes: a start code may straddle the blocks.
    if (keep > 3) {
      memmove(buf, buf + keep - 3, 3);
      base += (int64_t)keep - 3;
      keep = 3;
    }
    // A Close waiting for the thread ends a long slide over garbage.
    int64_t n = m_abort.load() ? 0 : ReadData(buf + keep, kBlock);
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

bool CZrDavFileR::EndMeetsRecord(int64_t end, uint8_t family) {
  if (end == m_dataEnd) return true;
  if (end > m_dataEnd) return false;
  uint8_t code[4];
  const size_t got = ReadOwnFileAt(end, code, sizeof code);
  if (got < 4) return got == 0 && end == ZrFileLength(m_file);
  return IsFamilyStartCode(code, 4, family);
}

bool CZrDavFileR::WholeRecordFollows(int64_t at, uint8_t family) {
  // What was looked at for the same record on an earlier turn is not looked
  // at again: a file being written is asked only for its new bytes.
  if (m_resyncAt != at) {
    m_resyncAt = at;
    m_resyncFrom = at + 4;
  }
  const ZrTypeSet& accept = family == FAMILY_F ? kReadF : kReadE;
  ZrFileWindow file = OwnFileWindow(kFileWindow);
  int64_t pos = m_resyncFrom;
  while (pos + 4 <= m_dataEnd) {
    ZrByteReader rd;
    const size_t want = (size_t)std::min<int64_t>(kFileWindow, m_dataEnd - pos);
    if (!file.View(pos, want, &rd)) return false;
    size_t hit = ZrFindStartCode(rd, accept);
    if (hit == ZrByteReader::npos) {
      // A start code may straddle the windows.
      pos += (int64_t)want - 3;
      m_resyncFrom = pos;
      continue;
    }
    const int64_t cand = pos + (int64_t)hit;
    ZrByteReader head;
    ZrRecordHead h;
    if (!file.View(cand, 20 <= m_dataEnd - cand ? 20 : (size_t)(m_dataEnd - cand), &head) ||
        !ZrParseRecordHead(head.Current(), head.Remaining(), &h)) {
      m_resyncFrom = cand;  // its head is not all there yet
      return false;
    }
    const int64_t end = cand + (int64_t)h.total;
    if (h.Takeable() && end <= m_dataEnd && EndMeetsRecord(end, family)) return true;
    if (h.Takeable() && end > m_dataEnd) {
      m_resyncFrom = cand;  // may still be completed
      return false;
    }
    pos = cand + 1;
    m_resyncFrom = pos;
  }
  return false;
}

CPacket* CZrDavFileR::ReadFrame() {
  if (m_startReached) return nullptr;
  for (;;) {
    int64_t at = 0;
    uint8_t type = 0;
    if (!SlideToRecord(&at, &type)) return nullptr;
    const ZrRecordLayout* layout = ZrRecordLayoutOf(type);
    const uint32_t head = layout->headSize;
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
    ZrRecordHead h;
    if (!ZrParseRecordHead(hdr, head, &h)) {
      m_readPos = at;
      return nullptr;
    }
    const int64_t end = at + (int64_t)h.total;
    bool damaged = !h.Takeable();
    if (!damaged && !EnsureData(end)) {
      // The record claims more than the data holds. While whole records
      // follow it, its length is damaged (a writer appends whole records);
      // otherwise it is the tail of a file being written, and waits.
      if (!WholeRecordFollows(at, (uint8_t)m_recordFamily)) {
        m_readPos = at;
        ForgetBuffered();
        return nullptr;
      }
      damaged = true;
    } else if (!damaged && h.length > ZR_PLAIN_RECORD_PAYLOAD && !EndMeetsRecord(end, (uint8_t)m_recordFamily)) {
      damaged = true;  // a large claim must end where the data or a record does
    }
    if (damaged) {
      NoteDamage(ZR_PASS_READ, ZR_DAMAGE_LENGTH, 4);
      m_readPos = at + 4;  // slide on; what is slid over is damage too
      m_recordEnd = m_readPos;
      ForgetBuffered();
      continue;
    }
    if (BadDate(h, hdr)) {
      // A whole record with a date that names no time: skipped whole.
      NoteDamage(ZR_PASS_READ, ZR_DAMAGE_DATE, (int64_t)h.total);
      m_readPos = end;
      m_recordEnd = end;
      continue;
    }
    m_headerSize = head;
    m_payloadLength = h.length;
    CPacket* packet = CPacket::Acquire(head + h.length + 32, 0);
    if (!packet) {
      m_readPos = at;
      return nullptr;
    }
    uint8_t* buf = packet->FrameGetBuffer();
    memcpy(buf, hdr, head);
    if (ReadFully(buf + head, h.length) < (int64_t)h.length) {
      packet->Release();
      m_readPos = at;
      return nullptr;
    }
    if (m_recordFamily == FAMILY_E && h.length > 0) FillFrameHead(hdr, packet);
    memset(buf + head + h.length, 0, 32);
    m_recordEnd = m_readPos;
    NoteDelivered(at, h, buf);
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
  ZrFileWindow file = OwnFileWindow(kFileWindow);
  // The walk counts what the index counts and steps over what it steps
  // over, so that frame numbers agree with the index's.
  int64_t count = firstFrame;
  int64_t pos = offset;
  while (pos < fileEnd) {
    ZrByteReader rd;
    if (!file.View(pos, 20, &rd)) return RESULT_FAIL;
    uint8_t type = 0;
    ZrRecordHead h;
    if (!ZrPeekStartCode(rd, &type) || !ZrParseRecordHead(rd.Current(), rd.Remaining(), &h) ||
        !h.layout->scanned) {
      // On to the next 00 00 01 in the window: no byte before it begins a
      // record.
      ZrByteReader rest;
      if (!file.ViewRest(pos, 20, &rest) || !rest.Skip(1)) return RESULT_FAIL;
      size_t next = ZrFindStartCode(rest, kAnyType);
      pos += 1 + (int64_t)(next != ZrByteReader::npos ? next : rest.Remaining() > 3 ? rest.Remaining() - 3 : 0);
      continue;
    }
    const int64_t size = (int64_t)h.total;
    // Taken before the next view, which may refill the window under rd.
    const bool badDate = BadDate(h, rd.Current());
    bool take = h.PlainLength();
    if (!take && h.NeedsEndCheck() && pos + size <= fileEnd) {
      ZrByteReader next;
      take = pos + size == fileEnd ||
             (file.View(pos + size, 4, &next) && IsFamilyStartCode(next.Current(), 4, h.layout->family));
    }
    if (!take) {
      pos += 4;  // damage, as the index scan takes it
      continue;
    }
    if (!h.layout->counted || badDate) {
      pos += size;
      continue;
    }
    if (count == frame) {
      m_readBound = pos + size;
      return RESULT_OK;
    }
    ++count;
    pos += size;
    if (type == 0xFD) {
      // A 0xF1 record right behind has the size of the 0xFD record.
      ZrByteReader next;
      if (!file.View(pos, 16, &next)) return RESULT_FAIL;
      uint8_t t2 = 0;
      if (ZrPeekStartCode(next, &t2) && t2 == 0xF1) pos += size;
    }
  }
  return RESULT_FAIL;
}
