// The PostgreSQL catalogue, for recording hosts that share one: the same
// tables as the SQLite file, each change one transaction on the server.
#include <dlfcn.h>
#include <libpq-fe.h>

#include <mutex>

#include "zr_catalog_backends.h"

namespace zrcatalog {
namespace {

// libpq is loaded when a PostgreSQL catalogue is first opened, not with this
// library: a program that never opens one (play, info, a recorder on a
// SQLite catalogue) then loads neither it nor the libraries it brings (TLS,
// Kerberos, LDAP: some thirty, most of a short command's start-up).
struct Libpq {
  // decltype takes only the type from libpq-fe.h, so naming a function here leaves the linker
  // nothing to resolve against libpq. A new libpq call needs both a pointer here and a Take line
  // in Load.
  decltype(&::PQclear) clear = nullptr;
  decltype(&::PQcmdTuples) cmdTuples = nullptr;
  decltype(&::PQconnectdb) connectdb = nullptr;
  decltype(&::PQdb) db = nullptr;
  decltype(&::PQerrorMessage) errorMessage = nullptr;
  decltype(&::PQexec) exec = nullptr;
  decltype(&::PQexecParams) execParams = nullptr;
  decltype(&::PQfinish) finish = nullptr;
  decltype(&::PQgetisnull) getisnull = nullptr;
  decltype(&::PQgetvalue) getvalue = nullptr;
  decltype(&::PQhost) host = nullptr;
  decltype(&::PQntuples) ntuples = nullptr;
  decltype(&::PQport) port = nullptr;
  decltype(&::PQreset) reset = nullptr;
  decltype(&::PQresultErrorMessage) resultErrorMessage = nullptr;
  decltype(&::PQresultStatus) resultStatus = nullptr;
  decltype(&::PQstatus) status = nullptr;
  // Becomes true only after the last Take has succeeded, so true means that no pointer above is
  // null. OpenPostgres tests it before its first call through the table; the classes below rely on
  // that and do not test again.
  bool ok = false;
  std::string error;  // why it could not be loaded
};

// F is deduced from the member that f points to, so the untyped address from dlsym gets the
// signature the header declares, and a call with wrong arguments still fails to compile.
template <class F>
bool Take(void* lib, const char* name, F* f) {
  *f = reinterpret_cast<F>(dlsym(lib, name));
  return *f != nullptr;
}

Libpq Load() {
  Libpq l;
  // RTLD_NOW resolves the library's functions here, so a missing one is a load error and not a
  // crash in a later call. RTLD_LOCAL keeps its names out of the lookup for libraries loaded
  // afterwards. The handle is not closed, since the pointers stay in use until the process ends.
  void* lib = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    l.error = std::string("the PostgreSQL client library cannot be loaded: ") + (why ? why : "libpq.so.5");
    return l;
  }
  // Set ahead of the lookups so that each early return already carries a reason; it is cleared
  // once all of them have succeeded.
  l.error = "the PostgreSQL client library lacks a function this program calls";
  if (!Take(lib, "PQclear", &l.clear)) return l;
  if (!Take(lib, "PQcmdTuples", &l.cmdTuples)) return l;
  if (!Take(lib, "PQconnectdb", &l.connectdb)) return l;
  if (!Take(lib, "PQdb", &l.db)) return l;
  if (!Take(lib, "PQerrorMessage", &l.errorMessage)) return l;
  if (!Take(lib, "PQexec", &l.exec)) return l;
  if (!Take(lib, "PQexecParams", &l.execParams)) return l;
  if (!Take(lib, "PQfinish", &l.finish)) return l;
  if (!Take(lib, "PQgetisnull", &l.getisnull)) return l;
  if (!Take(lib, "PQgetvalue", &l.getvalue)) return l;
  if (!Take(lib, "PQhost", &l.host)) return l;
  if (!Take(lib, "PQntuples", &l.ntuples)) return l;
  if (!Take(lib, "PQport", &l.port)) return l;
  if (!Take(lib, "PQreset", &l.reset)) return l;
  if (!Take(lib, "PQresultErrorMessage", &l.resultErrorMessage)) return l;
  if (!Take(lib, "PQresultStatus", &l.resultStatus)) return l;
  if (!Take(lib, "PQstatus", &l.status)) return l;
  l.ok = true;
  l.error.clear();
  return l;
}

// The local static runs Load once even when several threads arrive together. A failed load is kept
// too: installing the library while the process runs changes nothing until it is started again.
const Libpq& Pq() {
  static const Libpq l = Load();
  return l;
}

}  // namespace

namespace {

// ON CONFLICT (root, path) in AddSegments depends on the UNIQUE constraint; without it the server
// rejects that insert. Times are BIGINT because milliseconds since 1970 need more than 32 bits:
// the start of 2024-05-01 is 1714521600000. IF NOT EXISTS leaves an existing table as it is, so a
// column added here does not reach a catalogue already created.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS segments ("
    " id BIGSERIAL PRIMARY KEY,"
    " root TEXT NOT NULL,"
    " camera TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " format TEXT NOT NULL,"
    " start_ms BIGINT NOT NULL,"
    " end_ms BIGINT NOT NULL,"
    " start_local TEXT NOT NULL,"
    " end_local TEXT NOT NULL,"
    " bytes BIGINT NOT NULL,"
    " frames BIGINT NOT NULL,"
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
    " opened_ms BIGINT NOT NULL,"
    " PRIMARY KEY (root, path));";

// Held while the tables are created, so that hosts starting together do not
// race on the server's catalog of types.
const char kSchemaLock[] = "SELECT pg_advisory_xact_lock(7243001)";

// Query reads these by position, from 0 (id) to 16 (protected), so a change of order here has to
// be made there as well.
const char kColumns[] =
    "id, root, camera, path, format, start_ms, end_ms, start_local, end_local, bytes, frames,"
    " video_codec, audio_codec, width, height, reason, protected";

// One result, cleared when it goes.
class Result {
public:
  // Takes ownership of r, which may be null. Copying is deleted because two owners would clear the
  // same result twice.
  explicit Result(PGresult* r) : m_r(r) {}
  ~Result() { Pq().clear(m_r); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  // A null result, which libpq gives when it is out of memory or cannot send the command, counts
  // as a failure. A SELECT that finds no rows is still PGRES_TUPLES_OK.
  bool Ok() const {
    ExecStatusType s = Pq().resultStatus(m_r);
    return m_r && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK);
  }
  int Rows() const { return Pq().ntuples(m_r); }
  std::string Text(int row, int col) const { return Pq().getvalue(m_r, row, col); }
  // Run asks for results as text, so numbers are parsed here, and SQL NULL becomes 0. SUM over a
  // BIGINT column comes back as NUMERIC, but the text of a whole number, such as "52428800",
  // parses the same.
  int64_t Int(int row, int col) const { return Pq().getisnull(m_r, row, col) ? 0 : strtoll(Pq().getvalue(m_r, row, col), nullptr, 10); }
  const char* Affected() const { return Pq().cmdTuples(m_r); }
  PGresult* Get() const { return m_r; }

private:
  PGresult* m_r;
};

class PgCatalog : public IZrCatalog {
public:
  // Takes over the connection, which the destructor closes. m_where is built once, from parts that
  // leave out the password, and does not change afterwards, so Where needs no lock.
  explicit PgCatalog(PGconn* c) : m_c(c) {
    const char* host = Pq().host(c);
    m_where = std::string("PostgreSQL database ") + Pq().db(c) + " on " + (host && *host ? host : "local socket") +
              ":" + Pq().port(c);
  }
  ~PgCatalog() override { Pq().finish(m_c); }

  const char* Kind() const override { return "postgresql"; }
  std::string Where() const override { return m_where; }

  // Runs before the object is handed to a caller, so it does not take m_mu.
  bool Init(std::string& error) {
    // CREATE ... IF NOT EXISTS sends a notice for each object already there, and libpq prints
    // notices to stderr by default. The result is not checked, as a failure here would only leave
    // the notices on.
    Result notices(Pq().exec(m_c, "SET client_min_messages TO warning"));
    if (!Exec("BEGIN", error)) return false;
    // The advisory lock belongs to the transaction, so it has to come after BEGIN, and COMMIT or
    // ROLLBACK releases it. A second host waits here, then finds the tables and creates nothing.
    if (!Exec(kSchemaLock, error) || !Exec(kSchema, error)) return Rollback();
    return Exec("COMMIT", error) || Rollback();
  }

  bool AddSegments(const std::vector<ZrSegmentRow>& rows, std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    if (!Begin(error)) return false;
    // On a conflict the row keeps its id, and its protected flag becomes the larger of old and
    // new: stored 1 and incoming 0 gives 1, so entering a protected segment again does not hand it
    // to retention. Clearing the flag takes SetProtected. GREATEST is needed because MAX is only
    // an aggregate in PostgreSQL.
    const char* ins =
        "INSERT INTO segments (root, camera, path, format, start_ms, end_ms, start_local,"
        " end_local, bytes, frames, video_codec, audio_codec, width, height, reason, protected)"
        " VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16)"
        " ON CONFLICT (root, path) DO UPDATE SET camera=excluded.camera, format=excluded.format,"
        " start_ms=excluded.start_ms, end_ms=excluded.end_ms, start_local=excluded.start_local,"
        " end_local=excluded.end_local, bytes=excluded.bytes, frames=excluded.frames,"
        " video_codec=excluded.video_codec, audio_codec=excluded.audio_codec,"
        " width=excluded.width, height=excluded.height, reason=excluded.reason,"
        " protected=GREATEST(segments.protected, excluded.protected)";
    // One statement per row lets the same (root, path) occur twice in rows, the later one winning;
    // a single multi-row INSERT would be refused for updating a row twice. An empty list commits
    // an empty transaction and succeeds.
    for (const ZrSegmentRow& r : rows) {
      // The order here has to match $1 to $16 in the statement, since the values are tied to it by
      // position alone.
      std::vector<std::string> v = {r.root, r.camera, r.path, r.format, std::to_string(r.startMs),
                                    std::to_string(r.endMs), r.startLocal, r.endLocal,
                                    std::to_string(r.bytes), std::to_string(r.frames),
                                    std::to_string(r.videoCodec), std::to_string(r.audioCodec),
                                    std::to_string(r.width), std::to_string(r.height), r.reason,
                                    r.isProtected ? "1" : "0"};
      if (!Params(ins, v, error)) return Rollback();
      // Row and mark change in the same transaction: a stop before COMMIT leaves the mark without
      // the new row, a stop after it the row without the mark.
      if (!Params("DELETE FROM open_segments WHERE root=$1 AND path=$2", {r.root, r.path}, error))
        return Rollback();
    }
    return Commit(error);
  }

  bool RemoveSegments(const std::string& root, const std::vector<std::string>& paths,
                      std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    if (!Begin(error)) return false;
    // A DELETE that matches nothing still succeeds, so an absent path does not end the loop, while
    // a real failure undoes the deletions made before it.
    for (const std::string& p : paths)
      if (!Params("DELETE FROM segments WHERE root=$1 AND path=$2", {root, p}, error)) return Rollback();
    return Commit(error);
  }

  bool Query(const ZrSegmentQuery& q, std::vector<ZrSegmentRow>& out, std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    out.clear();
    // Two spans overlap when each starts no later than the other ends. For [1000, 2000] a row from
    // 500 to 1000 is taken, as its end touches the range, and a row that starts at 2001 is not.
    std::string sql = std::string("SELECT ") + kColumns +
                      " FROM segments WHERE root=$1 AND end_ms>=$2 AND start_ms<=$3";
    std::vector<std::string> v = {q.root, std::to_string(q.fromMs), std::to_string(q.toMs)};
    // $4 goes into the text only together with its value, because the server refuses a call whose
    // number of values differs from the placeholders.
    if (!q.camera.empty()) {
      sql += " AND camera=$4";
      v.push_back(q.camera);
    }
    if (q.unprotectedOnly) sql += " AND protected=0";
    // The indexes by start time hold the id too: no sort.
    sql += q.newestFirst ? " ORDER BY start_ms DESC, id DESC" : " ORDER BY start_ms, id";
    if (q.limit) sql += " LIMIT " + std::to_string(q.limit);
    // The whole result is in memory when Run returns and is then copied into out, so a wide range
    // without a limit holds its rows twice for a while.
    Result r(Run(sql.c_str(), v));
    if (!r.Ok()) return Fail(r, error);
    out.reserve((size_t)r.Rows());
    for (int i = 0; i < r.Rows(); ++i) {
      ZrSegmentRow s;
      s.id = r.Int(i, 0);
      s.root = r.Text(i, 1);
      s.camera = r.Text(i, 2);
      s.path = r.Text(i, 3);
      s.format = r.Text(i, 4);
      s.startMs = r.Int(i, 5);
      s.endMs = r.Int(i, 6);
      s.startLocal = r.Text(i, 7);
      s.endLocal = r.Text(i, 8);
      s.bytes = r.Int(i, 9);
      s.frames = r.Int(i, 10);
      s.videoCodec = (int)r.Int(i, 11);
      s.audioCodec = (int)r.Int(i, 12);
      s.width = (int)r.Int(i, 13);
      s.height = (int)r.Int(i, 14);
      s.reason = r.Text(i, 15);
      s.isProtected = r.Int(i, 16) != 0;
      out.push_back(std::move(s));
    }
    return true;
  }

  bool SetProtected(const std::string& root, const std::string& camera, int64_t fromMs, int64_t toMs,
                    bool on, int64_t* changed, std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    std::string sql = "UPDATE segments SET protected=$1 WHERE root=$2 AND end_ms>=$3 AND start_ms<=$4";
    std::vector<std::string> v = {on ? "1" : "0", root, std::to_string(fromMs), std::to_string(toMs)};
    if (!camera.empty()) {
      sql += " AND camera=$5";
      v.push_back(camera);
    }
    // A single UPDATE is a transaction of its own on the server, so no BEGIN is needed.
    Result r(Run(sql.c_str(), v));
    if (!r.Ok()) return Fail(r, error);
    // The server sends the count as text. It covers each row the WHERE matched, also those whose
    // flag already had this value.
    if (changed) *changed = strtoll(r.Affected(), nullptr, 10);
    return true;
  }

  bool Cameras(const std::string& root, std::vector<ZrCameraRange>& out, std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    out.clear();
    // Names sort by the collation of the database, which can differ from byte order. A root
    // without rows gives no groups, so out stays empty and the call succeeds.
    Result r(Run("SELECT camera, MIN(start_ms), MAX(end_ms), COUNT(*), SUM(bytes) FROM segments"
                 " WHERE root=$1 GROUP BY camera ORDER BY camera",
                 {root}));
    if (!r.Ok()) return Fail(r, error);
    for (int i = 0; i < r.Rows(); ++i) {
      ZrCameraRange c;
      c.camera = r.Text(i, 0);
      c.firstMs = r.Int(i, 1);
      c.lastMs = r.Int(i, 2);
      c.segments = r.Int(i, 3);
      c.bytes = r.Int(i, 4);
      out.push_back(std::move(c));
    }
    return true;
  }

  bool Totals(const std::string& root, int64_t* bytes, int64_t* segments, std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    // Without GROUP BY there is one result row even for an unknown root. SUM over no rows is NULL,
    // which COALESCE turns into 0.
    Result r(Run("SELECT COALESCE(SUM(bytes), 0), COUNT(*) FROM segments WHERE root=$1", {root}));
    if (!r.Ok() || r.Rows() != 1) return Fail(r, error);
    if (bytes) *bytes = r.Int(0, 0);
    if (segments) *segments = r.Int(0, 1);
    return true;
  }

  bool MarkOpen(const ZrOpenMark& m, std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    Result r(Run("INSERT INTO open_segments (root, path, camera, format, opened_ms) VALUES ($1,$2,$3,$4,$5)"
                 " ON CONFLICT (root, path) DO UPDATE SET camera=excluded.camera, format=excluded.format,"
                 " opened_ms=excluded.opened_ms",
                 {m.root, m.path, m.camera, m.format, std::to_string(m.openedMs)}));
    return r.Ok() || Fail(r, error);
  }

  bool OpenMarks(const std::string& root, const std::string& camera, std::vector<ZrOpenMark>& out,
                 std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    out.clear();
    std::string sql = "SELECT root, camera, path, format, opened_ms FROM open_segments WHERE root=$1";
    std::vector<std::string> v = {root};
    if (!camera.empty()) {
      sql += " AND camera=$2";
      v.push_back(camera);
    }
    sql += " ORDER BY opened_ms, path";
    Result r(Run(sql.c_str(), v));
    if (!r.Ok()) return Fail(r, error);
    for (int i = 0; i < r.Rows(); ++i) {
      ZrOpenMark m;
      m.root = r.Text(i, 0);
      m.camera = r.Text(i, 1);
      m.path = r.Text(i, 2);
      m.format = r.Text(i, 3);
      m.openedMs = r.Int(i, 4);
      out.push_back(std::move(m));
    }
    return true;
  }

  bool ClearOpen(const std::string& root, const std::string& path, std::string& error) override {
    std::lock_guard<std::mutex> g(m_mu);
    Result r(Run("DELETE FROM open_segments WHERE root=$1 AND path=$2", {root, path}));
    return r.Ok() || Fail(r, error);
  }

private:
  // A connection the server dropped is made again once before a call fails.
  void Revive() {
    if (Pq().status(m_c) != CONNECTION_OK) Pq().reset(m_c);
  }
  // p points into the strings of v, so v has to live until the call returns. The null type list
  // lets the server infer each type from the column it meets, which is why numbers can travel as
  // text.
  PGresult* Run(const char* sql, const std::vector<std::string>& v) {
    Revive();
    std::vector<const char*> p;
    for (const std::string& s : v) p.push_back(s.c_str());
    return Pq().execParams(m_c, sql, (int)p.size(), nullptr, p.data(), nullptr, nullptr, 0);
  }
  bool Params(const char* sql, const std::vector<std::string>& v, std::string& error) {
    Result r(Run(sql, v));
    return r.Ok() || Fail(r, error);
  }
  // Uses exec and not execParams because kSchema holds several statements, which the call with
  // parameters refuses.
  bool Exec(const char* sql, std::string& error) {
    Result r(Pq().exec(m_c, sql));
    return r.Ok() || Fail(r, error);
  }
  bool Begin(std::string& error) {
    Revive();
    return Exec("BEGIN", error);
  }
  bool Commit(std::string& error) { return Exec("COMMIT", error) || Rollback(); }
  // Returns false so that a caller can end with it. The caller has set its error already, and the
  // outcome of ROLLBACK is not reported, so the first failure is the one that is told.
  bool Rollback() {
    Result r(Pq().exec(m_c, "ROLLBACK"));
    return false;
  }
  bool Fail(const Result& r, std::string& error) {
    // Without a result the reason is found only on the connection. The text is copied, since it
    // belongs to the result or the connection.
    const char* msg = r.Get() ? Pq().resultErrorMessage(r.Get()) : Pq().errorMessage(m_c);
    std::string m = msg && *msg ? msg : Pq().errorMessage(m_c);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    error = m_where + ": " + m;
    return false;
  }

  // A PGconn serves one thread at a time, so the public calls that use it hold this. It is not
  // recursive: the private helpers expect it held, and a locking method must not call another.
  std::mutex m_mu;
  PGconn* m_c;
  std::string m_where;
};

}  // namespace

std::unique_ptr<IZrCatalog> OpenPostgres(const std::string& conninfo, std::string& error) {
  if (!Pq().ok) {
    error = Pq().error;
    return nullptr;
  }
  // A failed attempt still returns an object, which holds the reason and has to be finished; null
  // means only that memory ran out.
  PGconn* c = Pq().connectdb(conninfo.c_str());
  if (!c || Pq().status(c) != CONNECTION_OK) {
    std::string m = c ? Pq().errorMessage(c) : "out of memory";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    error = "cannot connect to the PostgreSQL catalogue: " + m;
    Pq().finish(c);
    return nullptr;
  }
  // From here cat owns the connection, so the return after a failed Init closes it.
  std::unique_ptr<PgCatalog> cat(new PgCatalog(c));
  std::string e;
  if (!cat->Init(e)) {
    error = "the catalogue " + e;
    return nullptr;
  }
  return cat;
}

}  // namespace zrcatalog
