// The catalogue of recordings: one row per closed segment file, kept in a
// database so that a recorder that runs for months can list, play, export and
// age out what it recorded without opening every file.
//
// Two back-ends behind one interface: SQLite, one file in the recording root
// ("recordings.db", WAL journal, several processes at once), and PostgreSQL,
// for sites whose recording hosts share one catalogue. A catalogue object may
// be used from several threads at once: each call runs under its lock, and a
// call that changes rows is one transaction, so a process killed at any moment
// leaves every row either written whole or not at all.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "zr_fs.h"  // ZRFS_API

// One closed segment.
struct ZrSegmentRow {
  int64_t id = 0;           // given by the catalogue; 0 in a row not yet added
  // The recording root that path is relative to: "" for the root that holds
  // the catalogue itself, else a name that tells the root apart in a
  // catalogue shared by several roots or hosts (zrrecord: HOST:ABSOLUTE-PATH).
  std::string root;
  std::string camera;
  std::string path;         // relative to the root, with '/' between folders
  std::string format;       // "dav", "avi" or "mp4"
  int64_t startMs = 0;      // UTC milliseconds since 1970 of the first packet
  int64_t endMs = 0;        // and of the last
  std::string startLocal;   // the same two times as local date-times,
  std::string endLocal;     // "2024-05-01T10:00:00.000", as the file states them
  int64_t bytes = 0;        // size of the file (with its side files)
  int64_t frames = 0;       // video frames
  int videoCodec = 0;       // codec numbers of the packets (0: none)
  int audioCodec = 0;
  int width = 0, height = 0;
  // Why the segment closed: "next" (the next segment started), "closed"
  // (the recording ended), "recovered" (found at start, left open by a
  // recorder that was stopped hard), "indexed" (entered by a rebuild).
  std::string reason;
  bool isProtected = false; // kept by retention whatever its rules say
};

// Which rows a query gives: those of one root that overlap [fromMs, toMs].
struct ZrSegmentQuery {
  std::string root;
  std::string camera;       // "" for every camera
  int64_t fromMs = std::numeric_limits<int64_t>::min();  // rows ending at or after
  int64_t toMs = std::numeric_limits<int64_t>::max();    // rows starting at or before
  bool unprotectedOnly = false;
  size_t limit = 0;         // 0: every row
  // Order: by start time, oldest first (then in the order rows were added).
  bool newestFirst = false;
};

// What a root holds of one camera.
struct ZrCameraRange {
  std::string camera;
  int64_t firstMs = 0, lastMs = 0;  // start of the oldest row, end of the newest
  int64_t segments = 0, bytes = 0;
};

// A segment that a recorder has open: entered when the segment is opened and
// removed in the transaction that adds its row, so that a mark left behind
// names the segment of a recorder that was stopped before it could close it.
struct ZrOpenMark {
  std::string root, camera, path, format;
  int64_t openedMs = 0;     // UTC ms of its first packet (or of its opening)
};

class ZRFS_API IZrCatalog {
public:
  virtual ~IZrCatalog();

  // "sqlite" or "postgresql".
  virtual const char* Kind() const = 0;
  // Where the catalogue is, for messages (the file, or the server and
  // database without a password).
  virtual std::string Where() const = 0;

  // Adds the rows, replacing a row of the same root and path, and removes
  // their open marks: all in one transaction.
  virtual bool AddSegments(const std::vector<ZrSegmentRow>& rows, std::string& error) = 0;
  bool AddSegment(const ZrSegmentRow& row, std::string& error) {
    return AddSegments(std::vector<ZrSegmentRow>{row}, error);
  }
  // Removes the rows (root, path) in one transaction; absent rows are no error.
  virtual bool RemoveSegments(const std::string& root, const std::vector<std::string>& paths,
                              std::string& error) = 0;
  virtual bool Query(const ZrSegmentQuery& q, std::vector<ZrSegmentRow>& out, std::string& error) = 0;
  // Sets or clears the protected flag of the rows of a camera ("" for every
  // camera) that overlap [fromMs, toMs]; *changed (may be null) counts them.
  virtual bool SetProtected(const std::string& root, const std::string& camera, int64_t fromMs,
                            int64_t toMs, bool on, int64_t* changed, std::string& error) = 0;
  // Per camera of the root, ordered by name.
  virtual bool Cameras(const std::string& root, std::vector<ZrCameraRange>& out, std::string& error) = 0;
  // Bytes and rows of a root (every camera).
  virtual bool Totals(const std::string& root, int64_t* bytes, int64_t* segments, std::string& error) = 0;

  virtual bool MarkOpen(const ZrOpenMark& mark, std::string& error) = 0;
  // The marks of a root, of one camera or ("") of all.
  virtual bool OpenMarks(const std::string& root, const std::string& camera,
                         std::vector<ZrOpenMark>& out, std::string& error) = 0;
  virtual bool ClearOpen(const std::string& root, const std::string& path, std::string& error) = 0;
};

// Opens (and creates where missing) the catalogue that url names:
// "sqlite:PATH" or "postgresql://..." ("postgres://..." too, or any libpq
// connection text after "postgresql:"). Null with a message naming the
// catalogue when it cannot be opened, is locked beyond the wait, is not a
// catalogue or is damaged, or when this build has no such back-end.
ZRFS_API std::unique_ptr<IZrCatalog> ZrCatalogOpen(const std::string& url, std::string& error);
// "sqlite:ROOT/recordings.db".
ZRFS_API std::string ZrCatalogDefaultUrl(const std::string& root);
// Whether this build has the back-end ("sqlite", "postgresql").
ZRFS_API bool ZrCatalogHasBackend(const char* kind);
// How long a call waits for a catalogue that another process holds locked
// (SQLite) before it fails; 10 s unless set.
ZRFS_API void ZrCatalogSetBusyTimeout(int milliseconds);
