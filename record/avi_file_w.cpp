#include "avi_file_w.h"

#include <cmath>
#include <cstdlib>

#include "record_io.h"
#include "record_io.h"
#include "zr_fs.h"

CZrAviFileW::CZrAviFileW() : m_frameRate(0), m_queue(nullptr), m_hourKey(0), m_hourStart(0) {}

uint32_t CZrAviFileW::Seconds(const CZrTime& t) {
  if (t.IsEmpty()) return 0;
  // Daylight-saving changes fall on whole hours: within an hour the seconds
  // run on from its start.
  const uint32_t key = (uint32_t)t.year << 18 | (uint32_t)t.month << 12 | (uint32_t)t.day << 6 | t.hour;
  if (key != m_hourKey) {
    CZrTime start = t;
    start.minute = 0;
    start.second = 0;
    start.millisecond = 0;
    m_hourStart = start.GetTime64();
    m_hourKey = key;
  }
  return (uint32_t)(m_hourStart + t.minute * 60 + t.second);
}

CZrAviFileW::~CZrAviFileW() {
  CloseAudioDecoder();
  CZrAviFileW::CloseFile(0, 0);
  {
    CZrGuard g(m_queueLock);
    delete m_queue;
    m_queue = nullptr;
  }
}

int CZrAviFileW::OpenFile(const char* path) {
  // One segment at a time: a segment still open ends here.
  if (m_muxer.IsOpen()) NoteFinishError(CZrAviFileW::CloseFile(0, 0));
  int r = PrepareFile(path);
  if (r != 0) return r;
  char* name = CZrString::Clone(path);
  if (!name) return RESULT_NO_MEMORY;
  r = m_muxer.Begin(path);
  if (r != RESULT_OK) {
    free(name);
    return r;
  }
  SegmentOpened(name);
  return RESULT_OK;
}

int CZrAviFileW::CloseFile(uint32_t state, int32_t error) {
  int r = RESULT_OK;
  if (m_muxer.IsOpen()) {
    r = m_muxer.Finish();
    AnnounceClosed(state, error != 0 ? error : r);
  }
  CZrGuard g(m_queueLock);
  if (m_queue) m_queue->RemoveAll();
  return r;
}

int CZrAviFileW::OnAudioDecoded(CZrObject*, uint32_t, void* param1, void*) {
  CPacket* p = static_cast<CPacket*>(param1);
  if (!p) return RESULT_OK;
  p->AddRef();
  CZrGuard g(m_queueLock);
  if (!m_queue) m_queue = new CZrListP<CPacket>(16, 1, CZrListP<CPacket>::DROP_DESTROY);
  if (m_queue->AddTail(p) < 0) p->Release();
  return RESULT_OK;
}

int CZrAviFileW::WriteFrame(CPacket*& packet) {
  CPacket* p = packet;
  if (!p) return RESULT_INVALID_ARG;
  int r = ZrCheckPacketBounds(p);
  if (r != RESULT_OK) return r;

  if (m_waitKeyFrame) {
    if (!p->FrameIsKey()) return RESULT_OK;
    m_waitKeyFrame = 0;
    if (m_muxer.IsOpen()) {
      m_muxer.SetCodec(p->FrameGetCodec());
      if (m_namingMode == 0 || m_namingMode == 2) m_muxer.SetFrameRate((int32_t)p->FrameGetFPS());
    }
    m_width = p->FrameGetWidth();
    m_height = p->FrameGetHeight();
    m_codec = p->FrameGetCodec();
    m_frameRate = p->FrameGetFPS();
  }

  // Gathered chunks reach the system before key frames (so before a
  // rotation) and every 250 ms of media; a packet that meets a failed
  // hand-over is not added and
  // changes nothing.
  if (m_muxer.IsOpen()) {
    r = m_muxer.BeforePacket((int64_t)p->FrameGetTimeStamp(), p->FrameIsKey());
    if (r != RESULT_OK) return r;
  }

  // A gap in the times (an outage, a clock stepped back) ends the segment,
  // whose rate would otherwise stretch over it: the next key frame starts
  // the next one.
  const GapVerdict gap = CheckGap(*p, p->FrameIsKey(), false);
  if (gap == GAP_DROP) return RESULT_OK;

  float previousRate = 0;
  if (p->FrameIsVideo() && m_namingMode != 1) {
    const uint16_t w = p->FrameGetWidth(), h = p->FrameGetHeight();
    const uint8_t c = p->FrameGetCodec();
    const float fps = p->FrameGetFPS();
    if (w != m_width || h != m_height || c != m_codec || std::fabs(fps - m_frameRate) > 0.001f) {
      m_formatChanged = 1;
      m_width = w;
      m_height = h;
      m_codec = c;
      previousRate = m_frameRate;
      m_frameRate = fps;
    }
  }

  // Key frames and JPEG pictures may start a segment, as in the DAV writer.
  if (p->FrameIsKey()) {
    RotateReason why = NeedNewSegment(*p);
    // The format's offsets are 32-bit: end the segment well before 2 GiB,
    // whatever the size limit says.
    if (why == ROTATE_NONE && m_muxer.NearBound()) why = ROTATE_SIZE;
    if (why != ROTATE_NONE || gap == GAP_ROTATE) {
      // The closing segment's rate: its own when Finish cannot measure it
      // (200 + the rate before this change, or 200 alone for the last known).
      m_muxer.SetFrameRate((int32_t)(previousRate + 200.0f));
      r = RotateSegment(".avi", -1, gap == GAP_ROTATE ? ZR_CLOSED_GAP : ZR_CLOSED_NEXT, p->FrameGetTimeStamp());
      if (r != RESULT_OK) return r;
      m_muxer.SetCodec(p->FrameGetCodec());
    }
  }

  if (!m_muxer.IsOpen()) return RESULT_NOT_READY;
  r = ZrFSCheckDiskFull(m_fileName);
  if (r != 0) return r;

  CPacket* chosen = nullptr;
  const uint8_t codec = p->FrameGetCodec();
  if (p->FrameIsAudio() && (codec == ZR_CODEC_G726_32K || codec == ZR_CODEC_G726_16K || codec == ZR_CODEC_AAC)) {
    DecodeAudio(p);
    CZrGuard g(m_queueLock);
    if (m_queue) chosen = m_queue->RemoveHead();
    if (!chosen) return RESULT_OK;
  } else {
    p->AddRef();
    chosen = p;
  }
  CZrTime t;
  chosen->FrameGetTime(t);
  r = m_muxer.AddFrame(chosen->FrameGetBuffer(), (int32_t)chosen->FrameGetSize(), Seconds(t),
                       t.millisecond);
  if (r == RESULT_OK) m_bytesWritten += chosen->FrameGetLength();
  chosen->Release();
  return r;
}
