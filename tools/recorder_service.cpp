#include "recorder_service.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <thread>

#include "camera_config.h"
#include "cli.h"
#include "commands.h"
#include "media_input_api.h"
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
thread_local CameraStatus* t_status = nullptr;

// The file-system library asks before each disk check and folder creation
// of the writers: on a camera's thread the first is the moment to make room,
// the second names the segment about to be opened. It never refuses.
int WriterHook(void*, int op, const char* path) {
  CameraCatalog* c = t_current;
  if (!c || !path || !*path) return 0;
  if (op == ZRFS_OP_CREATE_FOLDER) c->OnOpening(path);
  else if (op == ZRFS_OP_DISK_CHECK) c->OnDiskCheck();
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

void SetThreadCameraStatus(CameraStatus* status) { t_status = status; }

CameraCatalog::CameraCatalog(std::shared_ptr<SharedRoot> root, const std::string& camera,
                             const std::string& format, bool)
    : m_root(std::move(root)), m_camera(camera), m_format(format), m_status(t_status) {
  ZrFSSetFaultHook(&WriterHook, nullptr);
}

CameraCatalog::~CameraCatalog() {
  if (t_current == this) t_current = nullptr;
}

CameraCatalog::Guard::Guard(CameraCatalog* c) : m_prev(t_current) { t_current = c; }
CameraCatalog::Guard::~Guard() { t_current = m_prev; }

bool CameraCatalog::Start(Module& m, std::string& error) {
  if (!m_lock.TryLock(m_root->root, m_camera, error)) return false;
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
  // Marked before the file exists, so that a recorder stopped at any moment
  // leaves no segment file without a mark or a row. Its time is that of the
  // packet being written (the one that starts the segment), or, for the first
  // segment, set at its first packet.
  m_markedMs = m_writingMs;
  if (!rel.empty()) {
    std::string error;
    ZrOpenMark mark;
    mark.root = m_root->root.key;
    mark.camera = m_camera;
    mark.path = rel;
    mark.format = m_format;
    mark.openedMs = m_markedMs;
    if (!m_root->root.cat->MarkOpen(mark, error)) Log("the catalogue: " + error);
  }
  // Before the open's own disk check: room for the new segment.
  const int64_t floor = FreeFloor(m_root->rules);
  const int64_t free = FreeBytesOf(m_root->root.root);
  if (free >= 0 && free < floor) Retain("before a new segment", 0);
}

void CameraCatalog::OnDiskCheck() {
  // A writer that gathers its samples (MP4) meets a full disk only when it
  // writes them out, and its segment takes nothing more after that: room is
  // made before, while nothing has been refused. One look at the free space
  // per 64 KiB of packets (a recording from a file runs faster than real
  // time, so a clock would let a whole segment pass between two looks).
  if (m_sinceLook < (64 << 10)) return;
  m_sinceLook = 0;
  const int64_t free = FreeBytesOf(m_root->root.root);
  if (free >= 0 && free < FreeFloor(m_root->rules)) Retain("while writing", 0);
}

void CameraCatalog::SetReopen(const std::string& output, uint32_t sizeMb, uint32_t timeS, uint32_t naming) {
  m_output = output;
  m_sizeMb = sizeMb;
  m_timeS = timeS;
  m_naming = naming;
}

int CameraCatalog::Reopen(IZrStreamFileW* w, CPacket* p) {
  // The segment ends with what reached its file (its close enters its row);
  // the next one is named by its first packet's time, like a rotation's,
  // and begins at the next key frame.
  const int closed = w->Close();
  CZrString next(0, 5);
  ZrFSFileNameAt(m_output.c_str(), (int64_t)p->FrameGetTimeStamp(), &next);
  Log(std::string("the disk was full: the segment ended early") +
      (closed != 0 ? " (" + ResultText(closed) + ")" : std::string()) + "; the recording goes on into " +
      next.c_str());
  int r = w->Open(next.c_str(), m_sizeMb, m_timeS, m_naming);
  if (r != 0) return r;
  return w->WriteFrame(p);
}

int CameraCatalog::Write(IZrStreamFileW* w, CPacket* p) {
  Guard guard(this);
  m_writingMs = (int64_t)p->FrameGetTimeStamp();
  m_sinceLook += p->FrameGetSize();
  int r = w->WriteFrame(p);
  if (r == RESULT_DISK_FULL) {
    // Room is made from the oldest segments and the packet tried once more;
    // with nothing to delete the failure stands. The retry runs outside the
    // retention lock: it may close a segment, whose entry takes the lock.
    RetentionResult res;
    std::string error;
    {
      std::lock_guard<std::mutex> g(m_root->mu);
      // Beyond the floor, room for a few more packets.
      if (!EnforceRetention(m_root->root, m_root->rules, (int64_t)p->FrameGetSize() * 64 + (4 << 20), res, error))
        Log("retention: " + error);
    }
    if (res.deleted > 0) r = w->WriteFrame(p);
    // Room was made and the writer still refuses: its segment is given up
    // for a new one rather than the camera stopping.
    if (r != 0 && res.deleted > 0 && !m_output.empty()) r = Reopen(w, p);
  }
  m_writingMs = 0;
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
    }
    if (m_markedMs == 0 && !m_open.empty()) {
      m_markedMs = ms;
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
  if (m_status) {
    m_status->packets.fetch_add(1, std::memory_order_relaxed);
    m_status->lastMs.store(ms, std::memory_order_relaxed);
  }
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
  row.reason = state == 2 ? "next" : state == 3 ? "gap" : "closed";
  if (!m_root->root.cat->AddSegment(row, error)) {
    // A disk that the segment's last bytes filled: room from the oldest
    // segments, and the entry tried once more.
    Retain("to enter a closed segment", 1 << 20);
    error.clear();
    if (!m_root->root.cat->AddSegment(row, error)) {
      Log("the catalogue: " + error + "; " + rel + " stays on disk without a row (zrrecord index enters it)");
      return;
    }
  }
  ++m_segments;
  if (m_status) m_status->segments.fetch_add(1, std::memory_order_relaxed);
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

// ---------------------------------------------------------------------------
// record --config: the cameras of a list, each on a thread of its own, in one
// process with one catalogue connection per root.

namespace {

volatile sig_atomic_t g_serviceStop = 0;
volatile sig_atomic_t g_serviceReload = 0;
void OnServiceStop(int sig) { g_serviceStop = sig; }
void OnServiceReload(int) { g_serviceReload = 1; }

enum CameraState { CAM_STARTING, CAM_RECORDING, CAM_WAITING, CAM_ENDED, CAM_FAILED, CAM_STOPPED };
const char* StateName(int s) {
  switch (s) {
    case CAM_STARTING: return "starting";
    case CAM_RECORDING: return "recording";
    case CAM_WAITING: return "waiting";
    case CAM_ENDED: return "ended";
    case CAM_FAILED: return "failed";
    default: return "stopped";
  }
}

// One camera of the list and its thread.
struct RunningCamera {
  CameraConfig config;
  Args args;
  std::atomic<bool> stop{false};
  std::atomic<int> state{CAM_STARTING};
  std::atomic<int> exitCode{0};
  std::atomic<int> starts{0};
  CameraStatus status;
  std::thread thread;
};

// Records the camera until it is stopped; a recording that fails (a live
// source that cannot be opened at all, a write that fails) is started again
// after a wait, the other cameras going on meanwhile. A file input is
// recorded once.
void CameraThread(RunningCamera* c, const RecorderConfig* config) {
  SetThreadCameraStatus(&c->status);
  const bool live = IsLiveInput(c->config.input);
  int waitS = 2;
  while (!c->stop.load()) {
    c->state.store(CAM_RECORDING);
    c->starts.fetch_add(1);
    RecordSummary sum;
    sum.stop = &c->stop;
    Args a = c->starts.load() == 1 ? c->args : CameraArgs(*config, c->config);
    int rc = RunRecord(a, &sum, false);
    c->exitCode.store(rc);
    if (c->stop.load()) break;
    if (!live) {
      c->state.store(rc == EXIT_OK ? CAM_ENDED : CAM_FAILED);
      SetThreadCameraStatus(nullptr);
      return;
    }
    Progress::ClearLine();
    fprintf(stderr, "zrrecord: camera %s: the recording ended (status %d); started again in %d s\n",
            c->config.name.c_str(), rc, waitS);
    c->state.store(CAM_WAITING);
    for (int i = 0; i < waitS * 10 && !c->stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    waitS = waitS * 2 > 60 ? 60 : waitS * 2;
  }
  c->state.store(CAM_STOPPED);
  SetThreadCameraStatus(nullptr);
}

void StartCamera(std::list<RunningCamera>& cams, const RecorderConfig& config, const CameraConfig& cc) {
  cams.emplace_back();
  RunningCamera& c = cams.back();
  c.config = cc;
  c.args = CameraArgs(config, cc);
  if (IsLiveInput(cc.input) && !c.args.Has("reconnect")) c.args.Set("reconnect", "");
  c.thread = std::thread(CameraThread, &c, &config);
}

void StopCamera(RunningCamera& c) {
  c.stop.store(true);
  if (c.thread.joinable()) c.thread.join();
}

// The roots of a list opened up front, so that a catalogue that is locked
// or damaged is reported before any camera starts.
bool OpenRoots(const RecorderConfig& config, std::vector<std::shared_ptr<SharedRoot>>& roots, std::string& error) {
  std::vector<std::shared_ptr<SharedRoot>> opened;
  for (const CameraConfig& cc : config.cameras) {
    Args a = CameraArgs(config, cc);
    RetentionRules rules;
    ParseSize(a.Get("keep-size", "0"), rules.keepSizeBytes);
    uint32_t days = 0;
    ParseU32(a.Get("keep-days", "0"), days);
    rules.keepDays = days;
    if (a.Has("keep-free")) ParseSize(a.Get("keep-free"), rules.keepFreeBytes);
    std::shared_ptr<SharedRoot> r = OpenSharedRoot(cc.root, a.Get("catalog"), rules, error);
    if (!r) {
      error = config.file + ":" + std::to_string(cc.line) + ": camera \"" + cc.name + "\": " + error;
      return false;
    }
    opened.push_back(r);
  }
  roots.swap(opened);
  return true;
}

void PrintStatus(const std::list<RunningCamera>& cams, bool json, bool table, int& drawn) {
  std::string o;
  char buf[512];
  if (table && drawn > 0) {
    snprintf(buf, sizeof buf, "\033[%dA", drawn);
    o += buf;
  }
  drawn = 0;
  for (const RunningCamera& c : cams) {
    const int64_t last = c.status.lastMs.load();
    const std::string lastText = last ? LocalText(last) : "-";
    if (json) {
      o += "{\"camera\": " + JsonString(c.config.name) + ", \"state\": \"" + StateName(c.state.load()) + "\"";
      snprintf(buf, sizeof buf, ", \"packets\": %llu, \"segments\": %llu, \"last\": ",
               (unsigned long long)c.status.packets.load(), (unsigned long long)c.status.segments.load());
      o += buf;
      o += (last ? JsonString(lastText) : std::string("null")) + ", \"starts\": " + std::to_string(c.starts.load()) + "}\n";
    } else {
      snprintf(buf, sizeof buf, "%s%-16s %-9s %10llu packets %6llu segments  last %s\n", table ? "\033[K" : "",
               c.config.name.c_str(), StateName(c.state.load()), (unsigned long long)c.status.packets.load(),
               (unsigned long long)c.status.segments.load(), lastText.c_str());
      o += buf;
    }
    ++drawn;
  }
  fwrite(o.data(), 1, o.size(), stdout);
  fflush(stdout);
}

}  // namespace

int RecordConfigMain(const Args& args) {
  if (!args.Positional().empty())
    return Fail(EXIT_USAGE, "record: --config takes the cameras from its file, not INPUT and OUTPUT");
  for (const char* k : {"root", "camera", "catalog", "keep-size", "keep-days", "keep-free"})
    if (args.Has(k)) return Fail(EXIT_USAGE, "record: --%s goes into the camera list of --config", k);
  const std::string file = args.Get("config");
  auto config = std::make_unique<RecorderConfig>();
  std::string error;
  if (!LoadRecorderConfig(file, *config, error)) return Fail(EXIT_USAGE, "record: %s", error.c_str());
  std::vector<std::shared_ptr<SharedRoot>> roots;
  if (!OpenRoots(*config, roots, error)) return Fail(EXIT_USAGE, "record: %s", error.c_str());
  if (config->cameras.empty()) return Fail(EXIT_USAGE, "record: %s lists no camera", file.c_str());
  if (!LoadedModule()) return EXIT_FAILED;
  // Both libraries are loaded once, on first use: here, before the cameras'
  // threads would race to it.
  if (!InputLibrary(error)) return Fail(EXIT_FAILED, "record: %s", error.c_str());

  Progress::TurnOffBars();
  struct sigaction sa, oldInt, oldTerm, oldHup;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnServiceStop;
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
  sa.sa_handler = OnServiceReload;
  sigaction(SIGHUP, &sa, &oldHup);

  const bool json = args.Has("json") || !isatty(STDOUT_FILENO);
  const bool table = !json;
  // Old lists stay alive while a camera thread may read them.
  std::vector<std::unique_ptr<RecorderConfig>> configs;
  configs.push_back(std::move(config));
  std::list<RunningCamera> cams;
  for (const CameraConfig& cc : configs.back()->cameras) StartCamera(cams, *configs.back(), cc);
  fprintf(stderr, "zrrecord: recording %zu camera%s of %s (SIGHUP reads it again)\n", cams.size(),
          cams.size() == 1 ? "" : "s", file.c_str());

  int drawn = 0;
  std::map<std::string, int> lastStates;
  auto lastPrint = std::chrono::steady_clock::now() - std::chrono::hours(1);
  const auto every = std::chrono::seconds(json ? 10 : 1);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (g_serviceStop) break;
    if (g_serviceReload) {
      g_serviceReload = 0;
      auto next = std::make_unique<RecorderConfig>();
      std::vector<std::shared_ptr<SharedRoot>> nextRoots;
      if (!LoadRecorderConfig(file, *next, error) || !OpenRoots(*next, nextRoots, error)) {
        Progress::ClearLine();
        fprintf(stderr, "zrrecord: reading %s again: %s; the cameras go on as they were\n", file.c_str(),
                error.c_str());
      } else {
        int added = 0, removed = 0, changed = 0;
        for (auto it = cams.begin(); it != cams.end();) {
          const CameraConfig* now = nullptr;
          for (const CameraConfig& cc : next->cameras)
            if (cc.name == it->config.name) now = &cc;
          if (now && *now == it->config && it->state.load() != CAM_ENDED && it->state.load() != CAM_FAILED) {
            ++it;
            continue;
          }
          if (now) ++changed; else ++removed;
          StopCamera(*it);
          it = cams.erase(it);
        }
        for (const CameraConfig& cc : next->cameras) {
          bool running = false;
          for (const RunningCamera& c : cams) running = running || c.config.name == cc.name;
          if (running) continue;
          StartCamera(cams, *next, cc);
          ++added;
        }
        added -= changed;
        roots.swap(nextRoots);
        configs.push_back(std::move(next));
        fprintf(stderr, "zrrecord: %s read again: %d camera%s added, %d removed, %d started again with changes\n",
                file.c_str(), added, added == 1 ? "" : "s", removed, changed);
        drawn = 0;
      }
    }
    bool allDone = true, changedState = false;
    for (const RunningCamera& c : cams) {
      const int st = c.state.load();
      if (st != CAM_ENDED && st != CAM_FAILED) allDone = false;
      int& last = lastStates[c.config.name];
      if (last != st + 1) changedState = true;
      last = st + 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPrint >= every || (json && changedState)) {
      PrintStatus(cams, json, table, drawn);
      lastPrint = now;
    }
    if (allDone) break;
  }
  const int sig = g_serviceStop;
  for (RunningCamera& c : cams) StopCamera(c);
  PrintStatus(cams, json, table, drawn);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);
  if (sig) return 128 + sig;
  for (const RunningCamera& c : cams)
    if (c.state.load() == CAM_FAILED) return EXIT_FAILED;
  return EXIT_OK;
}

}  // namespace zrtool
