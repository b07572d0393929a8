// The commands of zrrecord that work on a catalogued recording root.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "segment_catalog.h"

namespace zrtool {

int ListMain(const std::vector<std::string>& argv);
int IndexMain(const std::vector<std::string>& argv);
int ExportMain(const std::vector<std::string>& argv);
int ProtectMain(const std::vector<std::string>& argv);
// play ROOT --camera C ...: whether argv asks for it (ROOT a folder).
bool IsCataloguePlay(const std::vector<std::string>& argv);
int CataloguePlayMain(const std::vector<std::string>& argv);

extern const char kListHelp[];
extern const char kIndexHelp[];
extern const char kExportHelp[];
extern const char kProtectHelp[];

// ROOT (the first positional) with --catalog; false with the exit code.
bool OpenRootArg(const Args& args, CatalogRoot& r, const char* cmd, int& exitCode);
// --key as a local date-time, in UTC ms; false (after the message) when bad.
bool ParseTimeArg(const Args& args, const char* key, int64_t& ms, const char* cmd);

}  // namespace zrtool
