// A recording that is catalogued: each segment the writer closes becomes a
// row of its root's catalogue, the segments of a recorder that was stopped
// hard are entered at the next start, and the root's retention rules run at
// start, after each closed segment and whenever a write finds too little
// room.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "retention.h"
#include "segment_catalog.h"

class CPacket;
class IZrStreamFileW;

namespace zrtool {

class Args;
struct Module;

// A root shared by the cameras of one process: one catalogue connection and
// one set of rules.
struct SharedRoot {
  CatalogRoot root;
  RetentionRules rules;
  std::mutex mu;               // retention of this root, one at a time
  int64_t lastCheckMs = 0;     // steady ms of the last free-space look (under mu)
  int64_t lastFree = -1;
};

// Opens (or finds among the roots already open) ROOT with its catalogue.
std::shared_ptr<SharedRoot> OpenSharedRoot(const std::string& root, const std::string& url,
                                           const RetentionRules& rules, std::string& error);

// What a camera of a multi-camera recorder has done so far, for its status
// line; filled by the camera's CameraCatalog.
struct CameraStatus {
  std::atomic<uint64_t> packets{0}, segments{0};
  std::atomic<int64_t> lastMs{0};  // UTC ms of the last packet written
};
// The status the CameraCatalog made on this thread reports into.
void SetThreadCameraStatus(CameraStatus* status);

// The catalogue side of one camera's writer. The writer's calls (Write,
// Close) must run through Write and Guard so that the segment files the
// writer opens are told to this camera.
class CameraCatalog {
public:
  CameraCatalog(std::shared_ptr<SharedRoot> root, const std::string& camera, const std::string& format,
                bool print);
  ~CameraCatalog();

  // Before the first segment opens: enters what a stopped recorder of this
  // camera left open, and applies retention. False with a message.
  bool Start(Module& m, std::string& error);

  // WriteFrame with the packet counted into the open segment's row; a write
  // that finds the disk full deletes what retention may and is tried again.
  // A writer that still refuses (one whose segment takes nothing more after
  // a failed write, or whose next segment could not be opened) is closed
  // and opened again on a new segment, as SetReopen describes.
  int Write(IZrStreamFileW* w, CPacket* p);
  // How the writer of Write was opened: its first path and limits, for a
  // new segment after a disk-full failure.
  void SetReopen(const std::string& output, uint32_t sizeMb, uint32_t timeS, uint32_t naming);
  // For the writer's MSG_FILE_CLOSED: the row, in one transaction.
  void OnClosed(const char* name, uint32_t state, int32_t error);

  // While alive, segment files that writers open on this thread belong to
  // this camera.
  class Guard {
  public:
    explicit Guard(CameraCatalog* c);
    ~Guard();
  private:
    CameraCatalog* m_prev;
  };

  // Called by the file-system hook when a writer on this camera's thread
  // is about to open path.
  void OnOpening(const std::string& path);
  // Called by the file-system hook before a writer's disk check on this
  // camera's thread: once per 64 KiB of packets, room is made when the
  // free space is under the floor, before the writer meets a full disk.
  void OnDiskCheck();
  const std::string& Camera() const { return m_camera; }
  SharedRoot& Root() { return *m_root; }

  int64_t Segments() const { return m_segments; }

private:
  struct Stats {
    int64_t firstMs = 0, lastMs = 0, frames = 0, packets = 0;
    int videoCodec = 0, audioCodec = 0, width = 0, height = 0;
  };
  void Retain(const char* when, int64_t extraFree);
  int Reopen(IZrStreamFileW* w, CPacket* p);

  std::shared_ptr<SharedRoot> m_root;
  std::string m_camera, m_format;
  Stats m_stats;
  std::string m_open;      // relative path of the segment being written ("" before its first packet)
  std::string m_pending;   // relative path the writer is opening (marked open already)
  int64_t m_writingMs = 0; // timestamp of the packet in WriteFrame now; 0 outside it
  int64_t m_markedMs = 0;  // the open mark's time; 0 until the segment's first packet
  bool m_warnedOutside = false;
  int64_t m_segments = 0;
  CameraStatus* m_status = nullptr;
  CameraLock m_lock;
  int64_t m_sinceLook = 1 << 30;  // packet bytes since the last look at the free space before a disk check
  std::string m_output;      // how the writer was opened (SetReopen); "" when unknown
  uint32_t m_sizeMb = 0, m_timeS = 0, m_naming = 2;
};

// Options of record that concern the catalogue: root, camera, catalog,
// keep-size, keep-days, keep-free. Null (and exit 0) without --root; null
// with the exit code and a message printed when they are wrong or the
// catalogue cannot be opened.
std::unique_ptr<CameraCatalog> OpenRecordCatalog(const Args& args, const std::string& output,
                                                 const std::string& format, bool print, int& exitCode);
// Checks the values of those options (exit 2 on a bad one).
bool ValidateCatalogOptions(const Args& args, std::string& error);

// record --config FILE: the cameras of FILE in one process.
int RecordConfigMain(const Args& args);

}  // namespace zrtool
