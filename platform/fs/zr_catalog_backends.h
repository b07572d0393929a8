// The back-ends of the catalogue, for zr_catalog.cpp.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "zr_catalog.h"

namespace zrcatalog {

extern std::atomic<int> g_busyTimeoutMs;

std::unique_ptr<IZrCatalog> OpenSqlite(const std::string& path, std::string& error);
std::unique_ptr<IZrCatalog> OpenPostgres(const std::string& conninfo, std::string& error);

}  // namespace zrcatalog
