// The few POSIX calls that the test suites use, on the Windows C runtime.
// Included ahead of every test source of a Windows build.
#pragma once

#if defined(_WIN32)
#  include <direct.h>
#  include <io.h>
#  include <process.h>
#  include <stdlib.h>
#  include <string.h>
#  include <time.h>

#  ifdef __cplusplus
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// The mode has no meaning for the system's folders.
inline int mkdir(const char* path, int) { return _mkdir(path); }

// Replaces the trailing "XXXXXX" and creates the folder; retries on a name
// that exists.
inline char* mkdtemp(char* tmpl) {
  size_t n = strlen(tmpl);
  if (n < 6 || strcmp(tmpl + n - 6, "XXXXXX") != 0) return nullptr;
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static unsigned seed = (unsigned)time(nullptr) ^ (unsigned)_getpid();
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = n - 6; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      tmpl[i] = kChars[(seed >> 16) % (sizeof kChars - 1)];
    }
    if (_mkdir(tmpl) == 0) return tmpl;
  }
  return nullptr;
}

inline time_t timegm(struct tm* tm) { return _mkgmtime(tm); }
#  endif
#endif
