/*
 * Ties the files under a recording root to the rows of its catalogue. A caller opens the root
 * first, which fills the CatalogRoot that the other functions read for the folder, the row key and
 * the catalogue. Rows are made by having the module's readers describe a file, and both recovery
 * and reconciling go through that one path. Reconciling has a fixed order: left-over open marks,
 * then rows without a file, then files without a row, so that each step builds on what the one
 * before has settled.
 */
#include "segment_catalog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <set>

#include "commands.h"
#include "module_loader.h"
#include "zr_fs.h"

namespace fs = std::filesystem;

namespace zrtool {

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(fs::path(path), ec), ec);
  // When the path cannot be resolved it is only tidied as text, and symbolic links in it stay as
  // they are.
  std::string s = (ec ? fs::absolute(fs::path(path)).lexically_normal() : p).string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string RelativeTo(const std::string& root, const std::string& path) {
  std::string a = AbsolutePath(path);
  if (a.size() <= root.size() || a.compare(0, root.size(), root) != 0) return "";
  // The prefix must end at a folder border: with root /rec, the path /record/a.dav begins with the
  // same letters but lies outside.
  if (root != "/" && a[root.size()] != '/') return "";
  // Root "/" is its own separator, so one character is skipped; with /rec, /rec/cam/a.dav is cut
  // at offset 5 and gives cam/a.dav.
  return a.substr(root == "/" ? 1 : root.size() + 1);
}

std::string JoinRoot(const CatalogRoot& r, const std::string& rel) { return r.root + "/" + rel; }

bool OpenCatalogRoot(const std::string& root, const std::string& url, CatalogRoot& out,
                     std::string& error) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "the recording root " + root + " is not a folder";
    return false;
  }
  out.root = AbsolutePath(root);
  out.url = url.empty() ? ZrCatalogDefaultUrl(out.root) : url;
  // Rows of the catalogue in the root name no root, so that the root may be
  // moved or mounted elsewhere; another catalogue may hold the roots of
  // several hosts, told apart by the host's name.
  if (url.empty() || out.url == ZrCatalogDefaultUrl(out.root)) {
    out.key = "";
  } else {
    // The last byte is kept out of the call and stays zero, since gethostname need not terminate a
    // name that it cuts.
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    out.key = std::string(host) + ":" + out.root;
  }
  out.cat = ZrCatalogOpen(out.url, error);
  return out.cat != nullptr;
}

std::string LocalText(int64_t utcMs) {
  // Rounds down, also before 1970, so that the rest in milliseconds stays within 0 to 999: -1 ms
  // becomes second -1 plus 999 ms.
  int64_t s = utcMs >= 0 ? utcMs / 1000 : -((-utcMs + 999) / 1000);
  CZrTime t;
  t.SetTime64(s, (uint16_t)(utcMs - s * 1000));
  char buf[40];
  t.FormatISO8601(buf, sizeof buf);
  return buf;
}

bool ParseUserTime(const std::string& text, int64_t& utcMs) {
  CZrTime t;
  if (!ParseTime(text, t)) return false;
  utcMs = t.GetMilliseconds();
  return true;
}

int64_t SegmentBytes(const std::string& absPath, const std::string& format) {
  struct stat st;
  if (stat(absPath.c_str(), &st) != 0) return -1;
  int64_t n = (int64_t)st.st_size;
  if (format == "avi" && stat((absPath + ".idx").c_str(), &st) == 0) n += (int64_t)st.st_size;
  return n;
}

bool RemoveSegmentFiles(const std::string& absPath, const std::string& format, std::string& error) {
  // A file that is already gone counts as removed, so a deletion that stopped halfway can be
  // repeated.
  if (remove(absPath.c_str()) != 0 && errno != ENOENT) {
    error = absPath + ": " + strerror(errno);
    return false;
  }
  if (format == "avi") remove((absPath + ".idx").c_str());
  return true;
}

namespace {

// The start of the time line of the AVI and MP4 readers, in UTC ms.
int64_t LineOriginMs() {
  CZrTime t;
  t.ParseISO8601("2000-01-01T00:00:00");
  return t.GetMilliseconds();
}

bool IsRecording(const std::string& name, std::string& format) {
  format = FormatOfPath(name);
  return format == "dav" || format == "avi" || format == "mp4";
}

}  // namespace

std::string CameraOfPath(const std::string& rel) {
  size_t slash = rel.find('/');
  if (slash != std::string::npos) return rel.substr(0, slash);
  std::string stem = rel;
  size_t dot = stem.rfind('.');
  if (dot != std::string::npos) stem.resize(dot);
  size_t us = stem.rfind('_');
  // Only a number after the last underscore is cut: cam1_12.dav gives cam1, while front_door.dav
  // keeps front_door and a name that ends in "_" stays whole.
  if (us != std::string::npos && us + 1 < stem.size() &&
      stem.find_first_not_of("0123456789", us + 1) == std::string::npos)
    stem.resize(us);
  return stem;
}

bool RowFromFile(Module& m, const CatalogRoot& r, const std::string& rel, const std::string& camera,
                 int64_t startHintMs, const std::string& reason, ZrSegmentRow& row, std::string& error) {
  const std::string path = JoinRoot(r, rel);
  std::string format;
  if (!IsRecording(rel, format)) {
    error = path + " is not a .dav, .avi or .mp4 recording";
    return false;
  }
  std::string url;
  if (!ReaderUrl(path, format, url)) {
    error = path + " cannot be named in a reader URL";
    return false;
  }
  CZrFileDescList list;
  CZrFileDesc* d = list.AddTail(new CZrFileDesc(url.c_str()));
  m.getFileDesc(&list);
  // An empty start time after the call means that the readers found nothing to describe, which is
  // reported as an error and not as an empty row.
  if (d->GetTimeS().IsEmpty()) {
    error = "no recording found in " + path;
    return false;
  }
  int64_t s = d->GetTimeS().GetMilliseconds();
  int64_t e = d->GetTimeE().IsEmpty() ? s : d->GetTimeE().GetMilliseconds();
  if (e < s) e = s;
  // For AVI and MP4 only the difference of the two times is used; that duration is then laid at
  // the best start known.
  if (format != "dav") {
    const int64_t duration = e - s;
    int64_t start = d->recordedAtMs;
    if (start == 0) start = startHintMs;
    if (start == 0) {
      struct stat st;
      // The file is taken to be last written when its recording ended: modified at 10:00:00 with
      // 60 s inside, it starts at 09:59:00. If even that time cannot be read, the offset on the
      // readers' line is counted from 1970.
      start = stat(path.c_str(), &st) == 0 ? (int64_t)st.st_mtime * 1000 - duration : s - LineOriginMs();
    }
    s = start;
    e = start + duration;
  }
  row = ZrSegmentRow();
  row.root = r.key;
  row.camera = camera;
  row.path = rel;
  row.format = format;
  row.startMs = s;
  row.endMs = e;
  row.startLocal = LocalText(s);
  row.endLocal = LocalText(e);
  row.bytes = SegmentBytes(path, format);
  // Both the first and the last picture count: 10 s at 25 pictures a second give 251. An unknown
  // rate gives 0.
  row.frames = d->frameRate ? (int64_t)((double)(e - s) / 1000.0 * d->frameRate) + 1 : 0;
  row.videoCodec = d->videoCodec;
  row.audioCodec = d->audioCodec;
  row.width = d->width;
  row.height = d->height;
  row.reason = reason;
  return true;
}

CameraLock::~CameraLock() {
  if (m_fd >= 0) close(m_fd);
}

bool CameraLock::TryLock(const CatalogRoot& r, const std::string& camera, std::string& error) {
  const std::string folder = r.root + "/.zrrecord";
  // The result is not looked at: the folder usually exists, and if it could not be made, the open
  // below fails with the reason.
  mkdir(folder.c_str(), 0755);
  std::string name = camera;
  // A separator in the camera's name would otherwise point the lock file into another folder.
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  const std::string path = folder + "/" + name + ".lock";
  // Closed on exec, since a child process that inherited the descriptor would keep the lock after
  // the recorder has ended.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot make " + path + ": " + strerror(errno);
    return false;
  }
  // The kernel drops this lock when the descriptor closes, also when the process crashes. The file
  // itself stays behind, so its existence says nothing about a running recorder.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    error = "camera " + camera + " of " + r.root + " is being recorded by another recorder (" + path + " is locked)";
    return false;
  }
  // The former lock is let go only once the new one is held, so a refused call leaves the object
  // as it was.
  if (m_fd >= 0) close(m_fd);
  m_fd = fd;
  return true;
}

// Does not look at the camera's lock itself. Reconcile takes it before calling, as the file of a
// running recorder would otherwise be entered while it still grows. -1 means that the catalogue
// failed.
int RecoverOpenSegments(Module& m, CatalogRoot& r, const std::string& camera, std::string& error) {
  std::vector<ZrOpenMark> marks;
  if (!r.cat->OpenMarks(r.key, camera, marks, error)) return -1;
  int added = 0;
  for (const ZrOpenMark& mk : marks) {
    const std::string path = JoinRoot(r, mk.path);
    ZrSegmentRow row;
    std::string why;
    // The time the mark was opened serves as the start hint, which matters for AVI and MP4 files
    // that state no start of their own.
    if (SegmentBytes(path, mk.format) < 0 || !RowFromFile(m, r, mk.path, mk.camera, mk.openedMs, "recovered", row, why)) {
      // Nothing recorded in it (or nothing left): only the mark goes.
      if (!r.cat->ClearOpen(r.key, mk.path, error)) return -1;
      continue;
    }
    if (!r.cat->AddSegment(row, error)) return -1;
    ++added;
  }
  return added;
}

bool Reconcile(Module& m, CatalogRoot& r, ReconcileCounts& counts, std::string& error,
               const std::function<void(size_t, size_t)>& progress) {
  // Marks of cameras whose recorder is gone are entered; the others belong
  // to a running recorder and stay its.
  std::vector<ZrOpenMark> marks;
  if (!r.cat->OpenMarks(r.key, "", marks, error)) return false;
  std::set<std::string> known, open, cameras;
  for (const ZrOpenMark& mk : marks) cameras.insert(mk.camera);
  for (const std::string& c : cameras) {
    CameraLock lock;
    std::string busy;
    // A busy camera is no error: its message is dropped and its marks are left alone. The lock is
    // released at the end of each pass, before the next camera is tried.
    if (lock.TryLock(r, c, busy) && RecoverOpenSegments(m, r, c, error) < 0) return false;
  }
  // Read again because recovery has changed the marks; the paths that remain are skipped in the
  // walk below.
  if (!r.cat->OpenMarks(r.key, "", marks, error)) return false;
  for (const ZrOpenMark& mk : marks) open.insert(mk.path);
  ZrSegmentQuery q;
  q.root = r.key;
  std::vector<ZrSegmentRow> rows;
  if (!r.cat->Query(q, rows, error)) return false;

  std::vector<std::string> gone;
  for (const ZrSegmentRow& row : rows) {
    if (SegmentBytes(JoinRoot(r, row.path), row.format) < 0)
      gone.push_back(row.path);
    else
      known.insert(row.path);
  }
  if (!gone.empty() && !r.cat->RemoveSegments(r.key, gone, error)) return false;
  counts.removed = (int)gone.size();
  counts.kept = (int)known.size();

  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(r.root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string format, rel = RelativeTo(r.root, it->path().string());
    if (rel.empty() || !IsRecording(rel, format)) continue;
    if (known.count(rel) || open.count(rel)) continue;
    found.push_back(rel);
  }
  // Sorted, so that the order of entry does not depend on how the file system lists its folders.
  std::sort(found.begin(), found.end());
  std::vector<ZrSegmentRow> batch;
  for (size_t i = 0; i < found.size(); ++i) {
    ZrSegmentRow row;
    std::string why;
    // No mark tells when such a file was opened, so the hint is 0 and an AVI or MP4 without a
    // stated start falls back to its modification time.
    if (RowFromFile(m, r, found[i], CameraOfPath(found[i]), 0, "indexed", row, why))
      batch.push_back(std::move(row));
    else
      ++counts.unreadable;
    // Rows go in batches so that a long rebuild that is stopped keeps what
    // it entered.
    if (batch.size() >= 256) {
      if (!r.cat->AddSegments(batch, error)) return false;
      counts.added += (int)batch.size();
      batch.clear();
    }
    if (progress) progress(i + 1, found.size());
  }
  if (!batch.empty()) {
    if (!r.cat->AddSegments(batch, error)) return false;
    counts.added += (int)batch.size();
  }
  return true;
}

}  // namespace zrtool
