#include "recorder_service.h"

#include <chrono>
#include <map>

#include "cli.h"
#include "commands.h"
#include "module_loader.h"
#include "packet.h"
#include "zr_fs.h"
#include "zr_record.h"
#include "zr_result.h"

namespace zrtool {

namespace {

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

thread_local CameraCatalog* t_current = nullptr;

// The file-system library asks before each disk check and folder creation
// of the writers: on a camera's thread the first is the moment to make room,
// the second names the segment about to be opened. It never refuses.
int WriterHook(void*, int op, const char* path) {
  CameraCatalog* c = t_current;
  if (!c || !path || !*path) return 0;
  if (op == ZRFS_OP_CREATE_FOLDER) c->OnOpening(path);
  return 0;
}

std::mutex g_rootsMu;
std::map<std::string, std::weak_ptr<SharedRoot>> g_roots;  // by absolute root

void Log(const std::string& text) {
  Progress::ClearLine();
  fprintf(stderr, "zrrecord: %s\n", text.c_str());
}

}  // namespace

std::shared_ptr<SharedRoot> OpenSharedRoot(const std::string& root, const std::string& url,
                                           const RetentionRules& rules, std::string& error) {
  std::lock_guard<std::mutex> g(g_rootsMu);
  const std::string abs = AbsolutePath(root);
  auto it = g_roots.find(abs);
  if (it != g_roots.end()) {
    if (std::shared_ptr<SharedRoot> s = it->second.lock()) {
      if (s->root.url != (url.empty() ? ZrCatalogDefaultUrl(abs) : url)) {
        error = "the root " + abs + " is given two catalogues (" + s->root.url + " and " + url + ")";
        return nullptr;
      }
      return s;
    }
  }
  std::shared_ptr<SharedRoot> s = std::make_shared<SharedRoot>();
  if (!OpenCatalogRoot(root, url, s->root, error)) return nullptr;
  s->rules = rules;
  g_roots[abs] = s;
  return s;
}

CameraCatalog::CameraCatalog(std::shared_ptr<SharedRoot> root, const std::string& camera,
                             const std::string& format, bool print)
    : m_root(std::move(root)), m_camera(camera), m_format(format), m_print(print) {
  ZrFSSetFaultHook(&WriterHook, nullptr);
}

CameraCatalog::~CameraCatalog() {
  if (t_current == this) t_current = nullptr;
}

CameraCatalog::Guard::Guard(CameraCatalog* c) : m_prev(t_current) { t_current = c; }
CameraCatalog::Guard::~Guard() { t_current = m_prev; }

bool CameraCatalog::Start(Module& m, std::string& error) {
  int n = RecoverOpenSegments(m, m_root->root, m_camera, error);
  if (n < 0) return false;
  if (n > 0)
    Log("entered " + std::to_string(n) + " segment" + (n == 1 ? "" : "s") + " of camera " + m_camera +
        " left open by a recorder that was stopped");
  Retain("at start", 0);
  return true;
}

void CameraCatalog::Retain(const char*, int64_t extraFree) {
  std::lock_guard<std::mutex> g(m_root->mu);
  RetentionResult res;
  std::string error;
  if (!EnforceRetention(m_root->root, m_root->rules, extraFree, res, error))
    Log("retention: " + error);
  m_root->lastCheckMs = SteadyNowMs();
  m_root->lastFree = FreeBytesOf(m_root->root.root);
}

void CameraCatalog::OnOpening(const std::string& path) {
  std::string rel = RelativeTo(m_root->root.root, path);
  if (rel.empty()) {
    if (!m_warnedOutside) Log(path + " is outside the root " + m_root->root.root + ": it is not catalogued");
    m_warnedOutside = true;
  }
  m_pending = rel;
  // Before the open's own disk check: room for the new segment.
  const int64_t floor = FreeFloor(m_root->rules);
  const int64_t free = FreeBytesOf(m_root->root.root);
  if (free >= 0 && free < floor) Retain("before a new segment", 0);
}

int CameraCatalog::Write(IZrStreamFileW* w, CPacket* p) {
  Guard guard(this);
  int r = w->WriteFrame(p);
  if (r == RESULT_DISK_FULL) {
    // Room is made from the oldest segments and the packet tried once more;
    // with nothing to delete the failure stands.
    std::lock_guard<std::mutex> g(m_root->mu);
    RetentionResult res;
    std::string error;
    // Beyond the floor, room for a few more packets.
    if (!EnforceRetention(m_root->root, m_root->rules, (int64_t)p->FrameGetSize() * 64 + (4 << 20), res, error))
      Log("retention: " + error);
    if (res.deleted > 0) r = w->WriteFrame(p);
  }
  if (r != 0) return r;
  const int type = p->FrameGetType();
  const bool key = type == ZR_FRAME_VIDEO_KEY || type == ZR_FRAME_JPEG;
  // The writer drops what comes before the first key frame of a recording.
  if (m_stats.packets == 0 && !key) return r;
  const int64_t ms = (int64_t)p->FrameGetTimeStamp();
  if (m_stats.packets == 0) {
    m_stats.firstMs = ms;
    if (m_open.empty() && !m_pending.empty()) {
      m_open = m_pending;
      m_pending.clear();
      ZrOpenMark mark;
      mark.root = m_root->root.key;
      mark.camera = m_camera;
      mark.path = m_open;
      mark.format = m_format;
      mark.openedMs = ms;
      std::string error;
      if (!m_root->root.cat->MarkOpen(mark, error)) Log("the catalogue: " + error);
    }
  }
  ++m_stats.packets;
  if (ms > m_stats.lastMs) m_stats.lastMs = ms;
  if (p->FrameIsVideo()) {
    ++m_stats.frames;
    m_stats.videoCodec = p->FrameGetCodec();
    m_stats.width = p->FrameGetWidth();
    m_stats.height = p->FrameGetHeight();
  } else if (p->FrameIsAudio()) {
    m_stats.audioCodec = p->FrameGetCodec();
  }
  return r;
}

void CameraCatalog::OnClosed(const char* name, uint32_t state, int32_t) {
  Stats st = m_stats;
  m_stats = Stats();
  std::string rel = name ? RelativeTo(m_root->root.root, name) : "";
  if (m_open.empty() && !m_pending.empty() && st.packets > 0) m_open = m_pending;
  if (rel.empty()) rel = m_open;
  m_open.clear();
  if (rel.empty()) return;
  std::string error;
  if (st.packets == 0) {
    m_root->root.cat->ClearOpen(m_root->root.key, rel, error);
    return;
  }
  ZrSegmentRow row;
  row.root = m_root->root.key;
  row.camera = m_camera;
  row.path = rel;
  row.format = m_format;
  row.startMs = st.firstMs;
  row.endMs = st.lastMs < st.firstMs ? st.firstMs : st.lastMs;
  row.startLocal = LocalText(row.startMs);
  row.endLocal = LocalText(row.endMs);
  row.bytes = SegmentBytes(JoinRoot(m_root->root, rel), m_format);
  if (row.bytes < 0) row.bytes = 0;
  row.frames = st.frames;
  row.videoCodec = st.videoCodec;
  row.audioCodec = st.audioCodec;
  row.width = st.width;
  row.height = st.height;
  row.reason = state == 2 ? "next" : "closed";
  if (!m_root->root.cat->AddSegment(row, error)) {
    Log("the catalogue: " + error + "; " + rel + " stays on disk without a row (zrrecord index enters it)");
    return;
  }
  ++m_segments;
  Retain("after a closed segment", 0);
}

bool ValidateCatalogOptions(const Args& args, std::string& error) {
  int64_t v;
  for (const char* key : {"keep-size", "keep-free"}) {
    if (args.Has(key) && !ParseSize(args.Get(key), v)) {
      error = std::string("--") + key + " needs a size such as 500G, 20M or 4096, not \"" + args.Get(key) + "\"";
      return false;
    }
  }
  uint32_t d;
  if (args.Has("keep-days") && (!ParseU32(args.Get("keep-days"), d) || d == 0)) {
    error = "--keep-days needs a number of days above 0, not \"" + args.Get("keep-days") + "\"";
    return false;
  }
  if (!args.Has("root")) {
    for (const char* key : {"camera", "catalog", "keep-size", "keep-days", "keep-free"})
      if (args.Has(key)) {
        error = std::string("--") + key + " applies to a catalogued recording: give --root ROOT with it";
        return false;
      }
  }
  if (args.Has("root") && args.Positional().size() == 2) {
    std::string format = args.Get("format", FormatOfPath(args.Positional()[1]));
    if (format != "" && format != "dav" && format != "avi" && format != "mp4") {
      error = "--root catalogues dav, avi and mp4 recordings, not " + format;
      return false;
    }
  }
  if (args.Has("camera") && args.Get("camera").empty()) {
    error = "--camera needs a name";
    return false;
  }
  return true;
}

std::unique_ptr<CameraCatalog> OpenRecordCatalog(const Args& args, const std::string& output,
                                                 const std::string& format, bool print, int& exitCode) {
  exitCode = EXIT_OK;
  if (!args.Has("root")) return nullptr;
  if (format != "dav" && format != "avi" && format != "mp4") {
    exitCode = Fail(EXIT_USAGE, "record: --root catalogues dav, avi and mp4 recordings, not %s", format.c_str());
    return nullptr;
  }
  RetentionRules rules;
  ParseSize(args.Get("keep-size", "0"), rules.keepSizeBytes);
  uint32_t days = 0;
  ParseU32(args.Get("keep-days", "0"), days);
  rules.keepDays = days;
  if (args.Has("keep-free")) {
    ParseSize(args.Get("keep-free"), rules.keepFreeBytes);
    // The writers refuse to open below the disk check's reserve; retention
    // keeps the floor, so the reserve goes no higher than it.
    if ((uint64_t)rules.keepFreeBytes < ZrFSGetDiskReserve()) ZrFSSetDiskReserve((uint64_t)rules.keepFreeBytes);
  }
  std::string error;
  std::shared_ptr<SharedRoot> root = OpenSharedRoot(args.Get("root"), args.Get("catalog"), rules, error);
  if (!root) {
    exitCode = Fail(EXIT_USAGE, "record: %s", error.c_str());
    return nullptr;
  }
  if (RelativeTo(root->root.root, output).empty()) {
    exitCode = Fail(EXIT_USAGE, "record: OUTPUT %s is not inside the root %s", output.c_str(), root->root.root.c_str());
    return nullptr;
  }
  std::string camera = args.Get("camera");
  if (camera.empty()) {
    camera = output;
    size_t slash = camera.find_last_of('/');
    if (slash != std::string::npos) camera = camera.substr(slash + 1);
    size_t dot = camera.rfind('.');
    if (dot != std::string::npos && dot > 0) camera.resize(dot);
  }
  Module* m = LoadedModule();
  if (!m) {
    exitCode = EXIT_FAILED;
    return nullptr;
  }
  std::unique_ptr<CameraCatalog> c(new CameraCatalog(root, camera, format, print));
  if (!c->Start(*m, error)) {
    exitCode = Fail(EXIT_USAGE, "record: %s", error.c_str());
    return nullptr;
  }
  return c;
}

}  // namespace zrtool
