// The SQLite catalogue: one database file, in WAL mode so that readers never
// wait for a recorder and several recorders (processes) write it at once,
// each change one IMMEDIATE transaction that waits for the others.
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "zr_catalog_backends.h"

namespace zrcatalog {
namespace {

// The layout of the file; a file of another version is refused rather than
// changed.
const int kSchemaVersion = 1;

// SQLite fills in id when an insert leaves it out. Without AUTOINCREMENT the id of a removed row
// can be given again if it was the highest, so (root, path) is the lasting name of a segment, not
// its id. ON CONFLICT in AddSegments needs the UNIQUE constraint. IF NOT EXISTS does not alter
// existing tables, so a changed layout needs a new kSchemaVersion.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS segments ("
    " id INTEGER PRIMARY KEY,"
    " root TEXT NOT NULL,"
    " camera TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " format TEXT NOT NULL,"
    " start_ms INTEGER NOT NULL,"
    " end_ms INTEGER NOT NULL,"
    " start_local TEXT NOT NULL,"
    " end_local TEXT NOT NULL,"
    " bytes INTEGER NOT NULL,"
    " frames INTEGER NOT NULL,"
    " video_codec INTEGER NOT NULL,"
    " audio_codec INTEGER NOT NULL,"
    " width INTEGER NOT NULL,"
    " height INTEGER NOT NULL,"
    " reason TEXT NOT NULL,"
    " protected INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE (root, path));"
    "CREATE INDEX IF NOT EXISTS segments_by_camera ON segments (root, camera, start_ms);"
    "CREATE INDEX IF NOT EXISTS segments_by_start ON segments (root, start_ms);"
    "CREATE TABLE IF NOT EXISTS open_segments ("
    " root TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " camera TEXT NOT NULL,"
    " format TEXT NOT NULL,"
    " opened_ms INTEGER NOT NULL,"
    " PRIMARY KEY (root, path));";

// Query reads these by position, 0 (id) to 16 (protected); the two have to change together.
const char kColumns[] =
    "id, root, camera, path, format, start_ms, end_ms, start_local, end_local, bytes, frames,"
    " video_codec, audio_codec, width, height, reason, protected";

// A prepared statement that is finalized when it goes out of scope. The public methods declare it
// after the lock guard, so it is finalized before the lock is released, which matters because the
// connection is opened without a lock of its own.
class Statement {
public:
  Statement(sqlite3* db, const char* sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_st, nullptr); }
  ~Statement() { sqlite3_finalize(m_st); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool Ok() const { return m_rc == SQLITE_OK && m_st; }
  sqlite3_stmt* Get() { return m_st; }
  // Parameters are numbered from 1, while the columns read by ColText and ColInt are numbered from
  // 0. SQLITE_TRANSIENT makes SQLite copy the text, so s need not outlive the call.
  void Text(int i, const std::string& s) { sqlite3_bind_text(m_st, i, s.data(), (int)s.size(), SQLITE_TRANSIENT); }
  void Int(int i, int64_t v) { sqlite3_bind_int64(m_st, i, v); }
  int Step() { return sqlite3_step(m_st); }
  // SQLite refuses to bind to a statement that has been stepped and not reset, so this comes
  // before the values of the next row. With the bindings cleared, a forgotten value would be NULL,
  // which the NOT NULL columns reject, instead of a leftover from the row before.
  void Reset() {
    sqlite3_reset(m_st);
    sqlite3_clear_bindings(m_st);
  }
  std::string ColText(int i) {
    // The text is asked for before its length: the first call may convert the value, and
    // sqlite3_column_bytes then counts the converted text. SQL NULL becomes "".
    const unsigned char* t = sqlite3_column_text(m_st, i);
    return t ? std::string(reinterpret_cast<const char*>(t), (size_t)sqlite3_column_bytes(m_st, i)) : "";
  }
  int64_t ColInt(int i) { return sqlite3_column_int64(m_st, i); }

private:
  sqlite3_stmt* m_st = nullptr;
  int m_rc;
};

class SqliteCatalog : public IZrCatalog {
public:
  SqliteCatalog(sqlite3* db, const std::string& path) : m_db(db), m_path(path) {}
  ~SqliteCatalog() override { sqlite3_close_v2(m_db); }

  const char* Kind() const override { return "sqlite"; }
  std::string Where() const override { return m_path; }

  // Runs before the object is handed out, so it does not take m_mu. The two refusals come before
  // the first statement that can write, so a file that is turned away keeps its journal mode and
  // its content.
  bool Init(std::string& error) {
    // The wait is read once, so a later change of g_busyTimeoutMs reaches only catalogues opened
    // after it. It is set before the first read, which may already meet a lock.
    m_busyMs = g_busyTimeoutMs.load();
    sqlite3_busy_timeout(m_db, m_busyMs);
    // Reading the schema tells a file that is not a database at all.
    int version = 0;
    if (!UserVersion(version, error)) return false;
    if (version != 0 && version != kSchemaVersion) {
      error = m_path + " is a catalogue of another version (" + std::to_string(version) + ")";
      return false;
    }
    // A new, empty file also has version 0; what tells another program's database apart is a table
    // with a name other than the two used here.
    if (version == 0 && HasForeignTables()) {
      error = m_path + " is a database but not a catalogue of recordings";
      return false;
    }
    // Switching to WAL needs the file for a moment; others opening it at the
    // same time make it busy, which the wait covers.
    if (!ExecRetry("PRAGMA journal_mode=WAL", error)) return false;
    // In WAL mode NORMAL loses no committed transaction when the process
    // dies, only (at a power cut) the last ones, and never consistency.
    if (!Exec("PRAGMA synchronous=NORMAL", error)) return false;
    // The log is emptied at each checkpoint; on a small root it also gives
    // its space back.
    if (!Exec("PRAGMA journal_size_limit=1048576", error)) return false;
    // Rows are read from the mapped file, not copied in by reads.
    if (!Exec("PRAGMA mmap_size=268435456", error)) return false;
    if (version == 0) {
      // Another process may have created the tables since the version was read. This one then
      // waits here, finds them in place, and writes the same version number again.
      if (!Exec("BEGIN IMMEDIATE", error)) return false;
      std::string e;
      // user_version is stored in the database file and obeys the transaction, so a stop at this
      // point leaves either no tables and version 0, or the tables and version 1.
      if (!Exec(kSchema, e) || !Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), e) ||
          !Exec("COMMIT", e)) {
        // ROLLBACK can fail too, for example when SQLite has already rolled back by itself, and
        // would then overwrite error; e keeps the first reason.
        Exec("ROLLBACK", error);
        error = e;
        return false;
      }
    }
    return true;
  }

  bool AddSegments(const std::vector<ZrSegmentRow>& rows, std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    if (!Begin(error)) return false;
    // An upsert rather than INSERT OR REPLACE, which would delete the old row and lose its id and
    // its protected flag. MAX with two arguments is the larger of the two: stored 1 and incoming 0
    // stays 1. Clearing the flag takes SetProtected.
    Statement ins(m_db,
                  "INSERT INTO segments (root, camera, path, format, start_ms, end_ms, start_local,"
                  " end_local, bytes, frames, video_codec, audio_codec, width, height, reason, protected)"
                  " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)"
                  " ON CONFLICT (root, path) DO UPDATE SET camera=excluded.camera, format=excluded.format,"
                  " start_ms=excluded.start_ms, end_ms=excluded.end_ms, start_local=excluded.start_local,"
                  " end_local=excluded.end_local, bytes=excluded.bytes, frames=excluded.frames,"
                  " video_codec=excluded.video_codec, audio_codec=excluded.audio_codec,"
                  " width=excluded.width, height=excluded.height, reason=excluded.reason,"
                  " protected=MAX(protected, excluded.protected)");
    Statement del(m_db, "DELETE FROM open_segments WHERE root=?1 AND path=?2");
    // Both statements are prepared once and used again for each row, so a failure to prepare ends
    // the call before a row is written.
    if (!ins.Ok() || !del.Ok()) return Rollback(error);
    for (const ZrSegmentRow& r : rows) {
      ins.Text(1, r.root);
      ins.Text(2, r.camera);
      ins.Text(3, r.path);
      ins.Text(4, r.format);
      ins.Int(5, r.startMs);
      ins.Int(6, r.endMs);
      ins.Text(7, r.startLocal);
      ins.Text(8, r.endLocal);
      ins.Int(9, r.bytes);
      ins.Int(10, r.frames);
      ins.Int(11, r.videoCodec);
      ins.Int(12, r.audioCodec);
      ins.Int(13, r.width);
      ins.Int(14, r.height);
      ins.Text(15, r.reason);
      ins.Int(16, r.isProtected ? 1 : 0);
      // An INSERT or DELETE without rows to return ends with SQLITE_DONE; another code means it
      // failed, and the rows before it are undone as well.
      if (ins.Step() != SQLITE_DONE) return Rollback(error);
      ins.Reset();
      // The mark goes in the transaction that adds the row, so another process sees both changes
      // or neither. A row that had no mark, such as one entered by a rebuild, deletes nothing here
      // and still succeeds.
      del.Text(1, r.root);
      del.Text(2, r.path);
      if (del.Step() != SQLITE_DONE) return Rollback(error);
      del.Reset();
    }
    return Commit(error);
  }

  bool RemoveSegments(const std::string& root, const std::vector<std::string>& paths,
                      std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    if (!Begin(error)) return false;
    Statement del(m_db, "DELETE FROM segments WHERE root=?1 AND path=?2");
    if (!del.Ok()) return Rollback(error);
    for (const std::string& p : paths) {
      del.Text(1, root);
      del.Text(2, p);
      // Deleting an absent path also ends with SQLITE_DONE, so only a real failure undoes the
      // whole list.
      if (del.Step() != SQLITE_DONE) return Rollback(error);
      del.Reset();
    }
    return Commit(error);
  }

  bool Query(const ZrSegmentQuery& q, std::vector<ZrSegmentRow>& out, std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    out.clear();
    // A row is taken when it ends at or after fromMs and starts at or before toMs. For [1000,
    // 2000] that includes a row from 1900 to 5000 and leaves out one from 100 to 999.
    std::string sql = std::string("SELECT ") + kColumns +
                      " FROM segments WHERE root=?1 AND end_ms>=?2 AND start_ms<=?3";
    // The condition here and the binding of parameter 4 below hang on the same test; change one
    // and the other has to follow.
    if (!q.camera.empty()) sql += " AND camera=?4";
    if (q.unprotectedOnly) sql += " AND protected=0";
    // The indexes by start time hold the id too: no sort.
    sql += q.newestFirst ? " ORDER BY start_ms DESC, id DESC" : " ORDER BY start_ms, id";
    if (q.limit) sql += " LIMIT " + std::to_string(q.limit);
    Statement st(m_db, sql.c_str());
    if (!st.Ok()) return Fail(error);
    st.Text(1, q.root);
    st.Int(2, q.fromMs);
    st.Int(3, q.toMs);
    if (!q.camera.empty()) st.Text(4, q.camera);
    int rc;
    // Rows are fetched one at a time, so an error can come after some were read. out may then hold
    // a part of the answer although the call returns false.
    while ((rc = st.Step()) == SQLITE_ROW) {
      ZrSegmentRow r;
      r.id = st.ColInt(0);
      r.root = st.ColText(1);
      r.camera = st.ColText(2);
      r.path = st.ColText(3);
      r.format = st.ColText(4);
      r.startMs = st.ColInt(5);
      r.endMs = st.ColInt(6);
      r.startLocal = st.ColText(7);
      r.endLocal = st.ColText(8);
      r.bytes = st.ColInt(9);
      r.frames = st.ColInt(10);
      r.videoCodec = (int)st.ColInt(11);
      r.audioCodec = (int)st.ColInt(12);
      r.width = (int)st.ColInt(13);
      r.height = (int)st.ColInt(14);
      r.reason = st.ColText(15);
      r.isProtected = st.ColInt(16) != 0;
      out.push_back(std::move(r));
    }
    // The loop also ends on an error, so only SQLITE_DONE shows that the last row was reached.
    if (rc != SQLITE_DONE) return Fail(error);
    return true;
  }

  bool SetProtected(const std::string& root, const std::string& camera, int64_t fromMs, int64_t toMs,
                    bool on, int64_t* changed, std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    if (!Begin(error)) return false;
    std::string sql = "UPDATE segments SET protected=?1 WHERE root=?2 AND end_ms>=?3 AND start_ms<=?4";
    if (!camera.empty()) sql += " AND camera=?5";
    Statement st(m_db, sql.c_str());
    if (!st.Ok()) return Rollback(error);
    st.Int(1, on ? 1 : 0);
    st.Text(2, root);
    st.Int(3, fromMs);
    st.Int(4, toMs);
    if (!camera.empty()) st.Text(5, camera);
    if (st.Step() != SQLITE_DONE) return Rollback(error);
    // Counts the rows the WHERE matched, including those whose flag already had this value. It is
    // written before the commit, so it holds only when the call returns true.
    if (changed) *changed = sqlite3_changes(m_db);
    return Commit(error);
  }

  bool Cameras(const std::string& root, std::vector<ZrCameraRange>& out, std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    out.clear();
    // Names sort by their bytes, as the column has no other collation. A root without rows gives
    // no groups: out stays empty and the call succeeds.
    Statement st(m_db,
                 "SELECT camera, MIN(start_ms), MAX(end_ms), COUNT(*), SUM(bytes) FROM segments"
                 " WHERE root=?1 GROUP BY camera ORDER BY camera");
    if (!st.Ok()) return Fail(error);
    st.Text(1, root);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      ZrCameraRange c;
      c.camera = st.ColText(0);
      c.firstMs = st.ColInt(1);
      c.lastMs = st.ColInt(2);
      c.segments = st.ColInt(3);
      c.bytes = st.ColInt(4);
      out.push_back(std::move(c));
    }
    return rc == SQLITE_DONE || Fail(error);
  }

  bool Totals(const std::string& root, int64_t* bytes, int64_t* segments, std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    Statement st(m_db, "SELECT COALESCE(SUM(bytes), 0), COUNT(*) FROM segments WHERE root=?1");
    if (!st.Ok()) return Fail(error);
    st.Text(1, root);
    // An aggregate without GROUP BY gives one row even for an unknown root, so another code here
    // is a failure. COALESCE turns the NULL sum of no rows into 0.
    if (st.Step() != SQLITE_ROW) return Fail(error);
    if (bytes) *bytes = st.ColInt(0);
    if (segments) *segments = st.ColInt(1);
    return true;
  }

  bool MarkOpen(const ZrOpenMark& m, std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    if (!Begin(error)) return false;
    // REPLACE suits this table because a mark has no id and the insert names all its columns, so
    // nothing of the old mark is needed. Marking a path twice leaves one mark with the later
    // details.
    Statement st(m_db,
                 "INSERT OR REPLACE INTO open_segments (root, path, camera, format, opened_ms)"
                 " VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st.Ok()) return Rollback(error);
    st.Text(1, m.root);
    st.Text(2, m.path);
    st.Text(3, m.camera);
    st.Text(4, m.format);
    st.Int(5, m.openedMs);
    if (st.Step() != SQLITE_DONE) return Rollback(error);
    return Commit(error);
  }

  bool OpenMarks(const std::string& root, const std::string& camera, std::vector<ZrOpenMark>& out,
                 std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    out.clear();
    std::string sql = "SELECT root, camera, path, format, opened_ms FROM open_segments WHERE root=?1";
    if (!camera.empty()) sql += " AND camera=?2";
    // Oldest mark first; path settles the order of marks opened in the same millisecond.
    sql += " ORDER BY opened_ms, path";
    Statement st(m_db, sql.c_str());
    if (!st.Ok()) return Fail(error);
    st.Text(1, root);
    if (!camera.empty()) st.Text(2, camera);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      ZrOpenMark m;
      m.root = st.ColText(0);
      m.camera = st.ColText(1);
      m.path = st.ColText(2);
      m.format = st.ColText(3);
      m.openedMs = st.ColInt(4);
      out.push_back(std::move(m));
    }
    return rc == SQLITE_DONE || Fail(error);
  }

  bool ClearOpen(const std::string& root, const std::string& path, std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    // A lone DELETE is a transaction of its own, so there is no BEGIN. A path without a mark is no
    // error.
    Statement st(m_db, "DELETE FROM open_segments WHERE root=?1 AND path=?2");
    if (!st.Ok()) return Fail(error);
    st.Text(1, root);
    st.Text(2, path);
    return st.Step() == SQLITE_DONE || Fail(error);
  }

private:
  // Reads the message of the latest call on the connection, so it has to run before another
  // statement replaces it. It returns false so that callers can end with it.
  bool Fail(std::string& error) {
    error = m_path + ": " + sqlite3_errmsg(m_db);
    return false;
  }
  bool Exec(const char* sql, std::string& error) {
    char* msg = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    // SQLite allocates msg, so it is copied into error first and then freed with sqlite3_free,
    // which accepts null.
    error = m_path + ": " + (msg ? msg : sqlite3_errmsg(m_db));
    sqlite3_free(msg);
    return false;
  }
  // A busy answer that the busy handler does not cover (journal mode
  // change, a lock upgrade refused to avoid a deadlock) is tried again until
  // the wait is over.
  bool ExecRetry(const char* sql, std::string& error) {
    // A steady clock, so that setting the system time neither stretches nor cuts the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_busyMs);
    for (;;) {
      int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return true;
      // With a wait of 10000 ms, a BEGIN that the busy handler has already held for the full 10 s
      // fails here at once, while one refused immediately is tried again every 5 ms until the 10 s
      // are over. Errors other than busy or locked are not retried.
      if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= until)
        return Fail(error);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // IMMEDIATE takes the write lock at the start, so the wait for other writers happens here,
  // before work is done. A plain BEGIN would ask for it at the first write, where SQLite can
  // refuse without waiting.
  bool Begin(std::string& error) { return ExecRetry("BEGIN IMMEDIATE", error); }
  bool Commit(std::string& error) {
    if (ExecRetry("COMMIT", error)) return true;
    std::string ignored;
    // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
    // then be refused. The message goes to ignored so that error keeps the reason of the COMMIT.
    Exec("ROLLBACK", ignored);
    return false;
  }
  bool Rollback(std::string& error) {
    // The reason is taken before ROLLBACK runs, because that call replaces the connection's
    // message.
    Fail(error);
    std::string ignored;
    Exec("ROLLBACK", ignored);
    return false;
  }
  bool UserVersion(int& version, std::string& error) {
    Statement st(m_db, "PRAGMA user_version");
    if (!st.Ok() || st.Step() != SQLITE_ROW) return Fail(error);
    version = (int)st.ColInt(0);
    return true;
  }
  bool HasForeignTables() {
    Statement st(m_db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'"
                       " AND name NOT IN ('segments', 'open_segments')");
    return st.Ok() && st.Step() == SQLITE_ROW && st.ColInt(0) > 0;
  }

  // Held by the public calls that use m_db. It is not recursive, so the private helpers expect it
  // held and must not call a locking method.
  std::mutex m_mu;
  int m_busyMs = 0;
  sqlite3* m_db;
  std::string m_path;
};

}  // namespace

std::unique_ptr<IZrCatalog> OpenSqlite(const std::string& path, std::string& error) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own lock on the connection; m_mu in SqliteCatalog takes its place,
  // so m_db must not be used outside it once the object is shared.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open normally still returns a handle, which carries the message and has to be
    // closed. Without one, out of memory, the text comes from the code alone.
    error = "cannot open the catalogue " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return nullptr;
  }
  // c owns the handle from here, so a failed Init closes it on return.
  std::unique_ptr<SqliteCatalog> c(new SqliteCatalog(db, path));
  std::string e;
  if (!c->Init(e)) {
    error = "the catalogue " + e;
    return nullptr;
  }
  return c;
}

}  // namespace zrcatalog
