#include "local_file_w.h"

#include <cstdlib>
#include <cstring>

#include "record_io.h"
#include "zr_codec.h"
#include "zr_fs.h"
#include "zr_msg.h"

IZrLocalFileW::IZrLocalFileW()
    : m_fileName(nullptr),
      m_file(nullptr),
      m_bytesWritten(0),
      m_sizeLimit(0),
      m_timeLimit(0),
      m_firstTimeStamp(0),
      m_width(0),
      m_height(0),
      m_codec(0),
      m_formatChanged(0),
      m_namingMode(0),
      m_nameIndex(1),
      m_startTime(nullptr, 0),
      m_audioCodec(nullptr),
      m_split(0),
      m_splitIndex(0),
      m_path(0, 5),
      m_finishError(RESULT_OK) {}

IZrLocalFileW::~IZrLocalFileW() {
  IZrLocalFileW::CloseAudioDecoder();
  IZrLocalFileW::CloseFile(0, 0);
  free(m_fileName);
  m_fileName = nullptr;
}

uint32_t IZrLocalFileW::Release() { return ReleaseAndDestroy(); }

int IZrLocalFileW::Open(const char* path, uint32_t sizeLimitMiB, uint32_t timeLimitS,
                        uint32_t namingMode) {
  const char* trimmed = CZrString::TrimL(path);
  if (CZrString::IsEmpty(trimmed)) return RESULT_INVALID_ARG;
  // A copy: the caller may hand us our own stored path or file name.
  CZrString chosen(trimmed);
  // One file handle at a time: a segment still open ends here.
  CloseFile(0, 0);
  int r = OpenFile(chosen.c_str());
  if (r != RESULT_OK) return r;
  m_namingMode = namingMode;
  m_sizeLimit = sizeLimitMiB;
  m_timeLimit = timeLimitS;
  m_waitKeyFrame = 1;
  // The first key frame sets the format anew; a change noted in the last
  // chain would otherwise end the new chain's first segment at once.
  m_formatChanged = 0;
  m_nameIndex = 1;
  m_path = chosen;
  m_finishError = RESULT_OK;
  ForgetTimes();
  return RESULT_OK;
}

int IZrLocalFileW::PrepareFile(const char* path) {
  int r = ZrFSCheckDiskFull(path);
  if (r != 0) return r;
  return ZrFSCreateFolder(path);
}

void IZrLocalFileW::SegmentOpened(char* name) {
  free(m_fileName);
  m_fileName = name;
  m_bytesWritten = 0;
  m_firstTimeStamp = 0;
  m_startTime.FillCurrentTime(false);
}

int IZrLocalFileW::OpenFile(const char* path) {
  if (m_file) IZrLocalFileW::CloseFile(0, 0);
  int r = PrepareFile(path);
  if (r != 0) return r;
  char* name = CZrString::Clone(path);
  if (!name) return RESULT_NO_MEMORY;
  r = ZrOpenOutputFile(m_out, path);
  if (r != RESULT_OK) {
    free(name);
    return r;
  }
  m_file = m_out.Stream();
  SegmentOpened(name);
  return RESULT_OK;
}

void IZrLocalFileW::AnnounceClosed(uint32_t state, int32_t error) {
  CZrMsg msg;
  msg.SetState(state);
  msg.SetError(error);
  msg.m_param1 = m_fileName;
  msg.m_param2 = &m_startTime;
  m_signal.Commit(this, MSG_FILE_CLOSED, &msg, nullptr);
}

int IZrLocalFileW::CloseFile(uint32_t state, int32_t error) {
  if (!m_file) return RESULT_OK;
  int r;
  bool empty = false;
  if (m_out.IsOpen() && m_out.Stream() == m_file) {
    // Failed appends were cut back and answered by their WriteFrame; what is
    // left to report is a close that fails (its last hand-over or the
    // system's close), which means the file does not hold every record.
    const bool failedBefore = m_out.Error() != RESULT_OK;
    empty = failedBefore && m_out.End() == 0;
    m_out.Close();
    r = m_out.CloseError();
    if (empty && r != RESULT_OK) r = RESULT_OK;  // nothing was answered as written
  } else {
    r = fclose(m_file) == 0 ? RESULT_OK : RESULT_WRITE_FAILED;
  }
  m_file = nullptr;
  // A file with no record in it cannot be played; leave none behind.
  if (empty && ZrFSRemoveOldFile(m_fileName) == 0) return r;
  AnnounceClosed(state, error);
  return r;
}

int IZrLocalFileW::Close() {
  CloseAudioDecoder();
  int r = CloseFile(0, 0);
  int earlier = m_finishError;
  m_finishError = RESULT_OK;
  return r != RESULT_OK ? r : earlier;
}

int IZrLocalFileW::SetSplit(uint8_t split) {
  m_split = split;
  return RESULT_OK;
}

void IZrLocalFileW::NoteVideoFormat(uint16_t width, uint16_t height, uint8_t codec) {
  if (width == m_width && height == m_height && codec == m_codec) return;
  m_formatChanged = 1;
  m_width = width;
  m_height = height;
  m_codec = codec;
}

IZrLocalFileW::RotateReason IZrLocalFileW::LimitReached(uint64_t timeStamp) {
  if (m_sizeLimit != 0) return (m_bytesWritten >> 20) >= m_sizeLimit ? ROTATE_SIZE : ROTATE_NONE;
  if (m_timeLimit == 0) return ROTATE_NONE;
  if (m_firstTimeStamp != 0 && timeStamp >= m_firstTimeStamp)
    return timeStamp - m_firstTimeStamp >= (uint64_t)m_timeLimit * 1000u ? ROTATE_TIME : ROTATE_NONE;
  // No reference yet (a stamp of 0 cannot be one), or time went backwards.
  m_firstTimeStamp = timeStamp;
  return ROTATE_NONE;
}

IZrLocalFileW::RotateReason IZrLocalFileW::NeedNewSegment(const CPacket& key) {
  RotateReason limit = LimitReached(key.FrameGetTimeStamp());
  if (m_formatChanged) {
    m_formatChanged = 0;
    return ROTATE_FORMAT;
  }
  return limit;
}

void IZrLocalFileW::NextSegmentName(const char* splitExt, int namingMode, CZrString& next,
                                    uint64_t firstStampMs) {
  next.Empty();
  if (namingMode < 0) namingMode = (int)m_namingMode;
  if (namingMode == 0)
    ZrFSFileNameAt(m_fileName, (int64_t)firstStampMs, &next);
  else if (namingMode == 2)
    NextName(m_fileName, next);
  if (m_split) {
    next.Empty();
    // The path without its last four characters, the place of a ".dav"-style
    // extension, whatever they are; a shorter path is kept whole.
    uint32_t n = m_path.Length();
    next.AppendSTR(m_path.c_str(), (int)(n >= 4 ? n - 4 : n));
    next.Append("_%d%s", ++m_splitIndex, splitExt ? splitExt : "");
  }
}

namespace {

// A gap: more than this after the stream's last packet, and more than
// kGapIntervals of its frame interval.
constexpr int64_t kGapMs = 3000;
constexpr int64_t kGapIntervals = 8;
// Times going back by more than this (reordered pictures go back by less).
constexpr int64_t kBackMs = 1000;

// Milliseconds of a date-time on a continuous civil count (days from the
// civil calendar, no zone): differences are true durations, with no
// conversion by the C runtime.
int64_t CivilMs(const CZrTime& t) {
  int64_t y = t.year, m = t.month, d = t.day;
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return ((days * 24 + t.hour) * 60 + t.minute) * 60000 + t.second * 1000 + t.millisecond;
}

}  // namespace

void IZrLocalFileW::ForgetTimes() {
  m_times[0] = StreamTimes();
  m_times[1] = StreamTimes();
  m_localKnown = false;
  m_gapPending = false;
}

IZrLocalFileW::GapVerdict IZrLocalFileW::CheckGap(const CPacket& p, bool mayStart, bool localTimes) {
  const bool video = p.FrameIsVideo() || mayStart;
  const bool audio = !video && p.FrameIsAudio();
  bool gap = false;
  StreamTimes* st = video ? &m_times[0] : audio ? &m_times[1] : nullptr;
  const int64_t ts = (int64_t)p.FrameGetTimeStamp();
  if (st && st->known) {
    if (ts < st->latest - kBackMs) {
      gap = true;
    } else if (ts > st->latest && st->interval > 0) {
      // The first step forward only teaches the interval.
      const int64_t step = ts - st->latest;
      if (step > kGapMs && step > kGapIntervals * st->interval) gap = true;
    }
  }
  int64_t local = 0;
  const bool dated = localTimes && p.FrameGetHeadSize() != ZR_HEAD_SIZE_F8;
  if (dated) {
    CZrTime t = p.FrameGetTime();
    if (t.year != 0) {
      local = CivilMs(t);
      if (m_localKnown && local < m_localLatest - kBackMs) gap = true;
    }
  }
  if (gap) m_gapPending = true;
  if (m_gapPending && !mayStart) return GAP_DROP;
  const bool rotate = m_gapPending;
  m_gapPending = false;
  if (rotate) {
    // The times start again from the key frame that starts the segment.
    ForgetTimes();
  }
  if (st) {
    if (!st->known || ts > st->latest) {
      if (st->known) {
        // The frame interval: a shorter step at once, a longer one slowly,
        // so that one late frame does not widen what counts as a gap.
        const int64_t step = ts - st->latest;
        st->interval = st->interval == 0 || step < st->interval ? step : st->interval + (step - st->interval) / 8;
      }
      st->latest = ts;
      st->known = true;
    }
  }
  if (dated && local != 0 && (!m_localKnown || local > m_localLatest)) {
    m_localLatest = local;
    m_localKnown = true;
  }
  return rotate ? GAP_ROTATE : GAP_NONE;
}

int IZrLocalFileW::RotateSegment(const char* splitExt, int namingMode, uint32_t closeState,
                                 uint64_t firstStampMs) {
  NoteFinishError(CloseFile(closeState, 0));
  CZrString next(0, 5);
  NextSegmentName(splitExt, namingMode, next, firstStampMs);
  // Naming mode 1 without the split flag, or a mode-2 name without an
  // extension: the rule made no name, which is no fault of the disk.
  if (next.Length() == 0) return RESULT_INVALID_ARG;
  return OpenFile(next.c_str());
}

int IZrLocalFileW::WriteFrame(CPacket*& packet) {
  if (!m_file) return RESULT_NOT_READY;
  CPacket* p = packet;
  if (!p) return RESULT_INVALID_ARG;
  int r = ZrCheckPacketBounds(p);
  if (r != RESULT_OK) return r;
  const int type = p->FrameGetType();
  const bool mayStart = type == ZR_FRAME_VIDEO_KEY || type == ZR_FRAME_JPEG;
  if (m_waitKeyFrame) {
    if (!mayStart) return RESULT_OK;
    m_waitKeyFrame = 0;
    m_width = p->FrameGetWidth();
    m_height = p->FrameGetHeight();
    m_codec = p->FrameGetCodec();
  }
  // Gathered records reach the system before key frames (so before a
  // rotation, whose close then has nothing left to hand over) and every
  // 250 ms of media; a packet that meets a failed hand-over is not written
  // and changes nothing.
  r = m_out.BeforePacket((int64_t)p->FrameGetTimeStamp(), mayStart);
  if (r != RESULT_OK) return r;
  // A record whose head has no picture size (family F, 8-byte heads) says
  // nothing about the format.
  if (p->FrameIsVideo() && m_namingMode != 1 && p->FrameGetHeadSize() != ZR_HEAD_SIZE_F8)
    NoteVideoFormat(p->FrameGetWidth(), p->FrameGetHeight(), p->FrameGetCodec());
  const GapVerdict gap = CheckGap(*p, mayStart, true);
  if (gap == GAP_DROP) return RESULT_OK;
  if (mayStart && (NeedNewSegment(*p) != ROTATE_NONE || gap == GAP_ROTATE)) {
    r = RotateSegment(".dav", -1, gap == GAP_ROTATE ? ZR_CLOSED_GAP : ZR_CLOSED_NEXT, p->FrameGetTimeStamp());
    if (r != RESULT_OK) return r;
  }
  r = m_out.Append(p->FrameGetBuffer(), p->FrameGetSize());
  if (r != RESULT_OK) return r;
  // The payload counts, not the record: hosts size their limits by it.
  m_bytesWritten += p->FrameGetLength();
  return RESULT_OK;
}

namespace {

// The file name part of a path: after its last separator (either kind, as
// hosts on both systems write them).
const char* FileNamePart(const char* path) {
  const char* base = path;
  for (const char* c = path; *c; ++c)
    if (*c == '/' || *c == '\\') base = c + 1;
  return base;
}

// The last c in [from, end), or null.
const char* LastOf(const char* from, const char* end, char c) {
  for (const char* p = end; p > from; --p)
    if (p[-1] == c) return p - 1;
  return nullptr;
}

}  // namespace

int IZrLocalFileW::NextName(const char* current, CZrString& next) {
  next.Empty();
  if (!current) return RESULT_FAIL;
  // The extension and the "_" belong to the file name: a folder's dot or
  // "_" never moves the name into another folder.
  const char* base = FileNamePart(current);
  const char* end = base + strlen(base);
  const char* dot = LastOf(base, end, '.');
  if (!dot) return RESULT_OK;
  const char* underscore = LastOf(base, dot, '_');
  const bool zoned = dot > base && dot[-1] == 'Z';
  // "cam_1.dav" keeps "cam"; "cam.dav" and a time-stamped "...Z.dav" keep
  // everything before the extension.
  const char* stemEnd = (!zoned && underscore) ? underscore : dot;
  // The stem stays the same along a chain and the counter only grows, so
  // the one name a number could repeat is the chain's first segment (as
  // "cam_2.dav" would be): that number is skipped.
  do {
    next.Empty();
    next.AppendSTR(current, (int)(stemEnd - current));
    next.Append("_%d", ++m_nameIndex);
    next.AppendSTR(dot);
  } while (m_path.Length() != 0 && strcmp(next.c_str(), m_path.c_str()) == 0);
  return RESULT_OK;
}

int IZrLocalFileW::OpenAudioDecoder() {
  if (m_audioCodec) return RESULT_OK;
  IZrAudioCodec* codec = ZrCodecGetInterface("IZrAudioCodec", 0);
  if (!codec) return RESULT_FAIL;
  int r = codec->Open(ZR_CODEC_MODE_DECODE);
  if (r != 0) {
    codec->Release();
    return r;
  }
  m_audioCodec = codec;
  codec->Attach(this, ZR_HANDLER(IZrLocalFileW::OnAudioDecoded));
  return RESULT_OK;
}

int IZrLocalFileW::DecodeAudio(CPacket* packet) {
  OpenAudioDecoder();
  if (m_audioCodec && packet) m_audioCodec->Input(packet);
  return RESULT_OK;
}

int IZrLocalFileW::CloseAudioDecoder() {
  if (!m_audioCodec) return RESULT_OK;
  IZrAudioCodec* codec = m_audioCodec;
  codec->Detach(this, ZR_HANDLER(IZrLocalFileW::OnAudioDecoded));
  codec->Close();
  codec->Release();
  m_audioCodec = nullptr;
  return RESULT_OK;
}

int IZrLocalFileW::OnAudioDecoded(CZrObject*, uint32_t, void*, void*) { return RESULT_NOT_SUPPORTED; }
