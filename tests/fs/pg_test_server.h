// A PostgreSQL server for tests, started in a scratch folder: its own
// cluster (initdb), listening only on a Unix socket in that folder (no
// network), stopped and removed at the end. Run as the "postgres" user when
// the tests run as root, since the server refuses to run as root.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_util.h"

namespace zrtest {

class PgTestServer {
public:
  // Starts the server; Url() is empty (and Why() says why) when it could not.
  PgTestServer() {
    std::string bin = FindBin();
    if (bin.empty()) {
      m_why = "the PostgreSQL server programs (initdb, pg_ctl) are not installed";
      return;
    }
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zrpg-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) {
      m_why = "no scratch folder";
      return;
    }
    m_dir = buf.data();
    m_as = "";
    if (geteuid() == 0) {
      struct passwd* pw = getpwnam("postgres");
      if (!pw) {
        m_why = "running as root and there is no postgres user to run the server as";
        return;
      }
      if (chown(m_dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        m_why = "cannot hand the scratch folder to the postgres user";
        return;
      }
      m_as = "runuser -u postgres -- ";
    }
    int st = 0;
    std::string out = RunCommand(m_as + bin + "/initdb -D " + m_dir + "/data -A trust -U postgres --no-sync "
                                 "--no-instructions >" + m_dir + "/initdb.log 2>&1", &st);
    if (st != 0) {
      m_why = "initdb failed: " + Log("initdb.log");
      return;
    }
    m_ctl = bin + "/pg_ctl";
    std::string opts = "-k " + m_dir + " -c listen_addresses='' -c fsync=off -c max_connections=64";
    RunCommand(m_as + m_ctl + " -D " + m_dir + "/data -o \"" + opts + "\" -l " + m_dir + "/server.log -w -t 30 start "
               ">/dev/null 2>&1", &st);
    if (st != 0) {
      m_why = "the server did not start: " + Log("server.log");
      return;
    }
    m_started = true;
    m_url = "postgresql:host=" + m_dir + " dbname=postgres user=postgres";
  }
  ~PgTestServer() {
    if (m_started)
      RunCommand(m_as + m_ctl + " -D " + m_dir + "/data -m immediate -w stop >/dev/null 2>&1");
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
  }
  PgTestServer(const PgTestServer&) = delete;
  PgTestServer& operator=(const PgTestServer&) = delete;

  // The catalogue URL of the server's database, "" when it is not running.
  const std::string& Url() const { return m_url; }
  const std::string& Why() const { return m_why; }

  // One server for the whole test program, started on first use.
  static PgTestServer& Shared() {
    static PgTestServer server;
    return server;
  }

private:
  static std::string FindBin() {
    std::string best;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      std::string b = e.path().string() + "/bin";
      if (access((b + "/initdb").c_str(), X_OK) == 0 && access((b + "/pg_ctl").c_str(), X_OK) == 0 && b > best)
        best = b;
    }
    return best;
  }
  std::string Log(const char* name) {
    std::vector<uint8_t> b = ReadAll(m_dir + "/" + name);
    std::string s(b.begin(), b.end());
    return s.size() > 600 ? s.substr(s.size() - 600) : s;
  }

  std::string m_dir, m_as, m_ctl, m_url, m_why;
  bool m_started = false;
};

}  // namespace zrtest
