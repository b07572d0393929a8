#include "serve_backend.h"

#include <algorithm>

#include "clip_export.h"
#include "packet.h"

namespace zrtool {

namespace {

// Spans are merged where segments touch or overlap (within this slack, a
// frame or two of the cut between segments).
const int64_t kTouchMs = 1000;

}  // namespace

zrserve::Found ServeBackend::Cameras(std::vector<zrserve::CameraRange>& out, std::string& error) {
  std::vector<ZrCameraRange> cams;
  if (!m_root.cat->Cameras(m_root.key, cams, error)) return zrserve::Found::kFailed;
  for (const ZrCameraRange& c : cams) out.push_back({c.camera, c.firstMs, c.lastMs});
  return zrserve::Found::kYes;
}

zrserve::Found ServeBackend::Spans(const std::string& camera, int64_t from, int64_t to,
                                   std::vector<zrserve::TimeSpan>& out, std::string& error) {
  ZrSegmentQuery q;
  q.root = m_root.key;
  q.camera = camera;
  q.fromMs = from;
  q.toMs = to;
  std::vector<ZrSegmentRow> rows;
  if (!m_root.cat->Query(q, rows, error)) return zrserve::Found::kFailed;
  for (const ZrSegmentRow& r : rows) {
    if (!out.empty() && r.startMs <= out.back().end + kTouchMs) {
      if (r.endMs > out.back().end) out.back().end = r.endMs;
    } else {
      out.push_back({r.startMs, r.endMs});
    }
  }
  return zrserve::Found::kYes;
}

zrserve::Found ServeBackend::Clip(const std::string& camera, int64_t from, double lenS, const std::string& outPath,
                                  int64_t& start, int64_t& end, std::string& error) {
  // A clip is one stretch of recording: it begins in the span that holds
  // from (or the next one, when from falls in a gap) and ends where that
  // span does, so that the clip's own time line is the recorded one and a
  // player shows true times. The next stretch is another request.
  std::vector<zrserve::TimeSpan> spans;
  const int64_t lenMs = (int64_t)(lenS * 1000 + 0.5);
  if (Spans(camera, from, from + lenMs, spans, error) == zrserve::Found::kFailed) return zrserve::Found::kFailed;
  if (spans.empty()) {
    error = "nothing recorded in that span";
    return zrserve::Found::kNothing;
  }
  const zrserve::TimeSpan& span = spans.front();
  ClipRequest req;
  req.camera = camera;
  req.fromMs = from > span.start ? from : span.start;
  req.lenMs = std::min(from + lenMs, span.end) - req.fromMs;
  if (req.lenMs <= 0) req.lenMs = 1;
  ClipResult result;
  if (!ExportClip(m_module, m_root, req, outPath, "mp4", result)) {
    error = result.error;
    return zrserve::Found::kFailed;
  }
  if (result.videoFrames == 0) {
    error = "nothing recorded in that span";
    return zrserve::Found::kNothing;
  }
  start = result.firstMs;
  end = result.lastMs;
  return zrserve::Found::kYes;
}

zrserve::Found ServeBackend::KeyFrame(const std::string& camera, int64_t at, int& codec, std::string& au,
                                      int64_t& time, std::string& error) {
  // The clip's first video packet is the key frame at or before `at`; in a
  // gap, the picture is the first after it.
  ClipRequest req;
  req.camera = camera;
  req.fromMs = at;
  req.lenMs = 1;
  ClipResult result;
  bool found = false;
  ClipSink sink = [&](CPacket* p, int64_t outMs) {
    if (!p->FrameIsVideo()) return true;
    codec = p->FrameGetCodec();
    au.assign((const char*)p->FrameGetData(), p->FrameGetLength());
    time = outMs;
    found = true;
    return false;
  };
  std::vector<zrserve::TimeSpan> spans;
  if (Spans(camera, INT64_MIN / 2, at, spans, error) == zrserve::Found::kFailed) return zrserve::Found::kFailed;
  if (spans.empty()) {
    error = "nothing recorded at or before that time";
    return zrserve::Found::kNothing;
  }
  // Where `at` lies in the last moments of a segment, behind its last key
  // frame's clip, or in the cut between two segments, the picture is found a
  // little earlier.
  for (int64_t back : {0, 1000, 4000, 15000}) {
    req.fromMs = at - back;
    result = ClipResult();
    PlayClip(m_module, m_root, req, sink, result);
    if (found) break;
  }
  if (!found) {
    error = "no picture at or before that time";
    return zrserve::Found::kNothing;
  }
  return zrserve::Found::kYes;
}

}  // namespace zrtool
