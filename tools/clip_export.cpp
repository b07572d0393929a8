#include "clip_export.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include "cli.h"
#include "commands.h"
#include "module_loader.h"
#include "packet.h"
#include "zr_fs.h"
#include "zr_msg.h"
#include "zr_record.h"
#include "zr_result.h"

namespace zrtool {

namespace {

// A gap this long between two segments is closed up to one frame.
const int64_t kGapMs = 1000;
const int64_t kFrameMs = 40;

CZrTime TimeOfMs(int64_t ms) {
  CZrTime t;
  int64_t s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  t.SetTime64(s, (uint16_t)(ms - s * 1000));
  return t;
}

// Receives one segment's packets on its reader's thread.
class SegmentPlayer : public CZrObject {
public:
  IZrStream* reader = nullptr;
  // Where the segment's packets sit on the reader's line and on the clip's:
  // out = segStartMs + (line - lineStartMs) + shift.
  int64_t lineStartMs = 0, segStartMs = 0;
  int64_t* shift = nullptr;
  int64_t* lastOut = nullptr;   // the clip's last output time; 0 before the first packet
  bool first = true;            // no packet of this segment delivered yet
  bool restamp = false;         // the reader's line is not the recording's time
  // The clip begins at the key frame at or before `from` (reader line): a
  // seek lands on the key frame at or after its target, so the target steps
  // back a second at a time until the first key frame is not later.
  bool positioning = false;
  CZrTime from, target, fileStart;
  int64_t endOutMs = std::numeric_limits<int64_t>::max();
  const ClipSink* sink = nullptr;
  ClipResult* result = nullptr;
  bool stopClip = false;  // the sink or the end of the span ended the whole clip

  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    if (m_done.load()) return 0;
    if (id == MSG_STREAM_END) {
      // A seek past the segment's last key frame finds nothing: the key
      // frame sought is earlier.
      if (positioning && target > fileStart) {
        target.Sub(1000);
        if (target < fileStart) target = fileStart;
        reader->Seek(&target);
        return 0;
      }
      Finish();
      return 0;
    }
    if (id != MSG_STREAM_FRAME || !param1) return 0;
    CPacket* p = static_cast<CPacket*>(param1);
    const int type = p->FrameGetType();
    const bool key = type == ZR_FRAME_VIDEO_KEY || type == ZR_FRAME_JPEG;
    CZrTime t = p->FrameGetTime();
    if (positioning) {
      if (!key) return 0;
      if (t > from && target > fileStart) {
        target.Sub(1000);
        if (target < fileStart) target = fileStart;
        reader->Seek(&target);
        return 0;
      }
      positioning = false;
    }
    // A clip and every segment after the first begin at a key frame.
    if (first && !key) return 0;
    int64_t out = segStartMs + (t.GetMilliseconds() - lineStartMs) + *shift;
    if (first) {
      first = false;
      if (*lastOut != 0 && (out > *lastOut + kGapMs || out <= *lastOut)) {
        *shift += *lastOut + kFrameMs - out;
        out = *lastOut + kFrameMs;
      }
    }
    // Audio stored after the clip's first key frame may be older than it.
    if (result->packets > 0 && out < result->firstMs) return 0;
    if (out >= endOutMs) {
      stopClip = true;
      Finish();
      return 0;
    }
    CPacket* give = p;
    CPacket* copy = nullptr;
    if (restamp || *shift != 0) {
      copy = CPacket::Acquire(p->FrameGetSize());
      if (!copy) {
        result->error = "out of memory";
        stopClip = true;
        Finish();
        return 0;
      }
      memcpy(copy->FrameGetBuffer(), p->FrameGetBuffer(), p->FrameGetSize());
      copy->FrameSetTime(TimeOfMs(out));
      copy->FrameSetTimeStamp((uint64_t)out);
      give = copy;
    }
    bool more = (*sink)(give, out);
    if (copy) copy->Release();
    if (result->packets == 0) result->firstMs = out;
    ++result->packets;
    if (p->FrameIsVideo()) ++result->videoFrames;
    else if (p->FrameIsAudio()) ++result->audioPackets;
    result->bytes += p->FrameGetLength();
    if (out > result->lastMs) result->lastMs = out;
    if (out > *lastOut) *lastOut = out;
    if (!more) {
      stopClip = true;
      Finish();
    }
    return 0;
  }

  void Wait(const std::function<void()>& tick) {
    std::unique_lock<std::mutex> lock(m_mu);
    while (!m_done.load()) {
      m_cv.wait_for(lock, std::chrono::milliseconds(100));
      if (tick) tick();
    }
  }
  void Finish() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_done.store(true);
    m_cv.notify_all();
  }

private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::atomic<bool> m_done{false};
};

// Start and end of a file on its reader's line.
bool LineTimes(Module& m, const std::string& url, CZrTime& start, CZrTime& end) {
  CZrFileDescList list;
  CZrFileDesc* d = list.AddTail(new CZrFileDesc(url.c_str()));
  m.getFileDesc(&list);
  if (d->GetTimeS().IsEmpty()) return false;
  start = d->GetTimeS();
  end = d->GetTimeE().IsEmpty() ? start : d->GetTimeE();
  return true;
}

}  // namespace

bool FindClipSegments(CatalogRoot& r, const ClipRequest& req, std::vector<ZrSegmentRow>& rows,
                      std::string& error) {
  ZrSegmentQuery q;
  q.root = r.key;
  q.camera = req.camera;
  q.fromMs = req.fromMs;
  if (req.lenMs > 0) q.toMs = req.fromMs + req.lenMs;
  if (!r.cat->Query(q, rows, error)) return false;
  // A span that begins in a gap begins with the next segment.
  if (rows.empty()) {
    error = "nothing of camera " + req.camera + " is recorded between " + LocalText(req.fromMs) +
            (req.lenMs > 0 ? " and " + LocalText(req.fromMs + req.lenMs) : std::string(" and the end"));
    return false;
  }
  return true;
}

bool PlayClip(Module& m, CatalogRoot& r, const ClipRequest& req, const ClipSink& sink, ClipResult& result,
              const std::function<void(double)>& progress) {
  std::vector<ZrSegmentRow> rows;
  if (!FindClipSegments(r, req, rows, result.error)) return false;
  int64_t shift = 0, lastOut = 0;
  const int64_t endOut = req.lenMs > 0 ? req.fromMs + req.lenMs : std::numeric_limits<int64_t>::max();
  std::set<int64_t> played;
  for (size_t i = 0;; ++i) {
    if (i == rows.size()) {
      // Gaps are closed up, so the media of the span may lie in segments
      // after its end on the wall clock: the next few, as long as needed.
      if (rows.empty()) break;
      ZrSegmentQuery q;
      q.root = r.key;
      q.camera = req.camera;
      q.fromMs = rows.back().endMs + 1;
      q.limit = 16;
      std::vector<ZrSegmentRow> more;
      if (!r.cat->Query(q, more, result.error)) return false;
      rows.clear();
      for (ZrSegmentRow& row : more)
        if (!played.count(row.id)) rows.push_back(std::move(row));
      i = 0;
      if (rows.empty()) break;
    }
    const ZrSegmentRow& row = rows[i];
    played.insert(row.id);
    const std::string path = JoinRoot(r, row.path);
    std::string url;
    if (!ReaderUrl(path, row.format, url)) {
      result.error = path + " cannot be named in a reader URL";
      return false;
    }
    CZrTime lineStart, lineEnd;
    if (!LineTimes(m, url, lineStart, lineEnd)) {
      // A segment that cannot be read is passed over: the clip goes on.
      Progress::ClearLine();
      fprintf(stderr, "zrrecord: %s cannot be read; the clip goes on without it\n", path.c_str());
      continue;
    }
    IZrInterface* obj = m.getInterface("IZrStreamFileR", url.c_str());
    if (!obj) {
      result.error = "the " + row.format + " format is not available in " + m.path;
      return false;
    }
    IZrStream* reader = static_cast<IZrStream*>(obj);
    SegmentPlayer player;
    player.reader = reader;
    player.lineStartMs = lineStart.GetMilliseconds();
    player.segStartMs = row.startMs;
    player.shift = &shift;
    player.lastOut = &lastOut;
    player.restamp = row.format != "dav";
    player.endOutMs = endOut;
    player.sink = &sink;
    player.result = &result;
    const bool seek = result.packets == 0 && req.fromMs > row.startMs;
    if (seek) {
      player.positioning = true;
      player.from = TimeOfMs(player.lineStartMs + (req.fromMs - row.startMs));
      player.target = player.from;
      player.fileStart = lineStart;
      reader->Pause();
    }
    reader->Attach(&player, ZR_HANDLER(SegmentPlayer::OnSignal));
    CZrUrl source(url.c_str());
    int rc = reader->Open(&source);
    if (rc != 0) {
      reader->Detach(&player, ZR_HANDLER(SegmentPlayer::OnSignal));
      reader->Release();
      Progress::ClearLine();
      fprintf(stderr, "zrrecord: cannot open %s: %s; the clip goes on without it\n", path.c_str(),
              ResultText(rc).c_str());
      continue;
    }
    if (seek) {
      reader->Seek(&player.from);
      reader->Resume();
    }
    result.segments.push_back(row.path);
    player.Wait([&] {
      if (progress && req.lenMs > 0 && result.packets > 0)
        progress((double)(lastOut - req.fromMs) / (double)req.lenMs);
    });
    reader->Close();
    reader->Detach(&player, ZR_HANDLER(SegmentPlayer::OnSignal));
    reader->Release();
    if (!result.error.empty()) return false;
    if (player.stopClip) break;
  }
  if (result.packets == 0) {
    result.error = "no packet of camera " + req.camera + " was found from " + LocalText(req.fromMs);
    return false;
  }
  return true;
}

namespace {

class ClosedFiles : public CZrObject {
public:
  std::vector<std::string> files;
  int32_t error = 0;
  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    if (id != MSG_FILE_CLOSED || !param1) return 0;
    const CZrMsg* msg = static_cast<const CZrMsg*>(param1);
    const char* name = static_cast<const char*>(msg->m_param1);
    files.push_back(name ? name : "");
    if (msg->GetError() != 0 && error == 0) error = msg->GetError();
    return 0;
  }
};

}  // namespace

bool ExportClip(Module& m, CatalogRoot& r, const ClipRequest& req, const std::string& output,
                const std::string& format, ClipResult& result, const std::function<void(double)>& progress) {
  std::string fmt = format.empty() ? FormatOfPath(output) : format;
  if (fmt != "dav" && fmt != "avi" && fmt != "mp4") {
    result.error = "an export is written as .mp4, .avi or .dav, not " + output;
    return false;
  }
  std::vector<ZrSegmentRow> rows;
  if (!FindClipSegments(r, req, rows, result.error)) return false;
  for (const ZrSegmentRow& row : rows) {
    if (SameFile(JoinRoot(r, row.path), output)) {
      result.error = output + " is a recorded segment of the clip; give another output";
      return false;
    }
  }
  std::string wurl = "filew://local?format=" + fmt + "&";
  IZrInterface* wobj = m.getInterface("IZrStreamFileW", wurl.c_str());
  if (!wobj) {
    result.error = "the " + fmt + " format is not available in " + m.path;
    return false;
  }
  IZrStreamFileW* writer = static_cast<IZrStreamFileW*>(wobj);
  ClosedFiles closed;
  writer->Attach(&closed, ZR_HANDLER(ClosedFiles::OnSignal));
  int rc = writer->Open(output.c_str(), 0, 0, 2);
  if (rc != 0) {
    writer->Detach(&closed, ZR_HANDLER(ClosedFiles::OnSignal));
    writer->Release();
    result.error = "cannot open " + output + ": " + ResultText(rc);
    return false;
  }
  int fatal = 0;
  ClipSink sink = [&](CPacket* p, int64_t) {
    CPacket* arg = p;
    int w = writer->WriteFrame(arg);
    if (w == RESULT_WRITE_FAILED || w == RESULT_DISK_FULL || w == RESULT_NOT_READY || w == RESULT_OPEN_FAILED) {
      fatal = w;
      return false;
    }
    return true;
  };
  bool ok = PlayClip(m, r, req, sink, result, progress);
  int cr = writer->Close();
  writer->Detach(&closed, ZR_HANDLER(ClosedFiles::OnSignal));
  writer->Release();
  if (ok && fatal != 0) {
    result.error = "writing " + output + " failed: " + ResultText(fatal) + "; what came before is kept";
    ok = false;
  }
  if (ok && (cr != 0 || closed.error != 0)) {
    result.error = "closing " + output + " failed: " + ResultText(cr != 0 ? cr : closed.error);
    ok = false;
  }
  return ok;
}

}  // namespace zrtool
