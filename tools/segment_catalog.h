// What the recorder's commands share about a catalogued recording root:
// opening a root's catalogue, naming files relative to the root, times in
// rows, rows made from the files' descriptions, and reconciling the rows
// with the files on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json_text.h"
#include "zr_catalog.h"

namespace zrtool {

struct Module;

// A recording root and the catalogue that holds its rows.
struct CatalogRoot {
  std::string root;  // absolute path of the root folder, without a trailing '/'
  std::string key;   // the rows' root: "" for the catalogue in the root itself, else HOST:ROOT
  std::string url;
  std::unique_ptr<IZrCatalog> cat;
};

// Opens ROOT's catalogue: url, or ("") recordings.db in the root. The root
// folder must exist. False with a message.
bool OpenCatalogRoot(const std::string& root, const std::string& url, CatalogRoot& out,
                     std::string& error);

// The absolute form of a path (the folders that exist resolved, the rest
// appended), without "." and "..".
std::string AbsolutePath(const std::string& path);
// path relative to root with '/' between folders, or "" when path is not
// inside root.
std::string RelativeTo(const std::string& root, const std::string& path);
std::string JoinRoot(const CatalogRoot& r, const std::string& rel);

// UTC milliseconds <-> local date-time text "2024-05-01T10:00:00.000".
std::string LocalText(int64_t utcMs);
// A command-line time: an ISO 8601 local date-time; false when it is not one.
bool ParseUserTime(const std::string& text, int64_t& utcMs);

// Bytes of a segment on disk with its side files (an AVI's FILE.idx); -1
// when the segment itself is missing.
int64_t SegmentBytes(const std::string& absPath, const std::string& format);
// Removes a segment's file and its side files; false with the errno text.
bool RemoveSegmentFiles(const std::string& absPath, const std::string& format, std::string& error);

// A row for a file from its description (the module's readers): its times,
// codecs, picture size and frame count (rate times duration). AVI and MP4
// readers place files on a fixed line that starts at 2000-01-01: their
// start is the time the file states when it states one, else startHintMs
// (when not 0), else the file's modification time less its duration.
bool RowFromFile(Module& m, const CatalogRoot& r, const std::string& rel, const std::string& camera,
                 int64_t startHintMs, const std::string& reason, ZrSegmentRow& row, std::string& error);

// The camera of a file found on disk: its folder below the root, or for a
// file in the root itself its name without extension and "_N" number.
std::string CameraOfPath(const std::string& rel);

// Held by the recorder of a camera of a root while it records (a lock file
// ROOT/.zrrecord/CAMERA.lock): a second recorder of the camera is refused, and
// the open marks of a camera whose lock is free belong to no running
// recorder.
class CameraLock {
public:
  CameraLock() = default;
  ~CameraLock();
  CameraLock(const CameraLock&) = delete;
  CameraLock& operator=(const CameraLock&) = delete;
  // False when another process holds it (or the file cannot be made).
  bool TryLock(const CatalogRoot& r, const std::string& camera, std::string& error);
  bool Held() const { return m_fd >= 0; }

private:
  int m_fd = -1;
};

// Enters the segments that recorders of camera ("" any) left open: the file
// of each open mark is described and added ("recovered"), a mark whose
// file is gone is dropped. Returns the rows added.
int RecoverOpenSegments(Module& m, CatalogRoot& r, const std::string& camera, std::string& error);

struct ReconcileCounts {
  int removed = 0, added = 0, kept = 0, unreadable = 0;
};
// Rows whose file is gone are removed, recordings (.dav .avi .mp4) under
// the root that have no row are described and added; the files of open
// marks are entered when their camera's recorder is gone (its lock free) and
// left to it otherwise. progress(done, total) after each file.
bool Reconcile(Module& m, CatalogRoot& r, ReconcileCounts& counts, std::string& error,
               const std::function<void(size_t, size_t)>& progress = nullptr);


}  // namespace zrtool
