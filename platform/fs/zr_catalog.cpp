// Opening a catalogue by its URL; the back-ends are in zr_catalog_sqlite.cpp
// and zr_catalog_pg.cpp, each built where its database library is found.
#include "zr_catalog.h"

#include <atomic>

#include "zr_catalog_backends.h"

IZrCatalog::~IZrCatalog() = default;

namespace zrcatalog {
std::atomic<int> g_busyTimeoutMs{10000};
}  // namespace zrcatalog

void ZrCatalogSetBusyTimeout(int milliseconds) {
  zrcatalog::g_busyTimeoutMs.store(milliseconds < 0 ? 0 : milliseconds);
}

std::string ZrCatalogDefaultUrl(const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return "sqlite:" + (r.empty() ? std::string(".") : r) + "/recordings.db";
}

bool ZrCatalogHasBackend(const char* kind) {
  std::string k = kind ? kind : "";
#if defined(ZR_CATALOG_SQLITE)
  if (k == "sqlite") return true;
#endif
#if defined(ZR_CATALOG_PG)
  if (k == "postgresql") return true;
#endif
  return false;
}

std::unique_ptr<IZrCatalog> ZrCatalogOpen(const std::string& url, std::string& error) {
  auto starts = [&](const char* p) { return url.compare(0, std::char_traits<char>::length(p), p) == 0; };
  if (starts("sqlite:")) {
    std::string path = url.substr(7);
    if (path.empty()) {
      error = "the catalogue URL \"" + url + "\" names no file";
      return nullptr;
    }
#if defined(ZR_CATALOG_SQLITE)
    return zrcatalog::OpenSqlite(path, error);
#else
    error = "this build has no SQLite catalogue";
    return nullptr;
#endif
  }
  if (starts("postgresql://") || starts("postgres://") || starts("postgresql:")) {
    // libpq takes URIs as they are; "postgresql:" followed by key=value text
    // is a connection string.
    std::string conn = starts("postgresql://") || starts("postgres://") ? url : url.substr(11);
#if defined(ZR_CATALOG_PG)
    return zrcatalog::OpenPostgres(conn, error);
#else
    error = "this build has no PostgreSQL catalogue";
    return nullptr;
#endif
  }
  error = "the catalogue URL \"" + url + "\" is neither sqlite:PATH nor postgresql://...";
  return nullptr;
}
