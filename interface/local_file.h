// Opening local files by UTF-8 path.
#pragma once

#include <cstdio>

// Opens path (UTF-8) with mode: through the wide-character open when the
// path fits a 256-unit buffer, else (or when that fails) through the narrow
// open. Null on failure.
FILE* OpenLocalFile(const char* path, const char* mode);
