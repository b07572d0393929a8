#include "zr_fs.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <sys/file.h>
#  include <sys/stat.h>
#  include <sys/statvfs.h>
#  include <unistd.h>
#endif

namespace {

std::atomic<uint64_t> g_reserve{64ull << 20};
std::mutex g_hookLock;
ZrFSFaultHook g_hook = nullptr;
void* g_hookCtx = nullptr;

bool IsSep(char c) {
#if defined(_WIN32)
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// The folder part of a file path ("" when there is none).
std::string FolderOf(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && !IsSep(path[i - 1])) --i;
  while (i > 1 && IsSep(path[i - 1])) --i;
  return path.substr(0, i);
}

#if defined(_WIN32)
// Paths are UTF-8 and the system takes UTF-16; a path that is not UTF-8 goes
// to the narrow call, which reads it in the system's code page.
bool Wide(const std::string& p, std::wstring& w) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, p.c_str(), -1, nullptr, 0);
  if (n <= 0) return false;
  w.assign((size_t)n, L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, p.c_str(), -1, &w[0], n) != n) return false;
  w.resize((size_t)n - 1);
  return true;
}

DWORD Attributes(const std::string& p) {
  std::wstring w;
  return Wide(p, w) ? GetFileAttributesW(w.c_str()) : GetFileAttributesA(p.c_str());
}
#endif

bool IsFolder(const std::string& p) {
#if defined(_WIN32)
  DWORD a = Attributes(p);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
#else
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

bool Exists(const std::string& p) {
#if defined(_WIN32)
  return Attributes(p) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat st;
  return stat(p.c_str(), &st) == 0;
#endif
}

bool MakeFolder(const std::string& p) {
#if defined(_WIN32)
  std::wstring w;
  BOOL made = Wide(p, w) ? CreateDirectoryW(w.c_str(), nullptr) : CreateDirectoryA(p.c_str(), nullptr);
  return made || GetLastError() == ERROR_ALREADY_EXISTS;
#else
  return mkdir(p.c_str(), 0777) == 0 || errno == EEXIST;
#endif
}

// Free bytes for unprivileged writers on the file system holding folder, or -1.
int64_t FreeBytes(const std::string& folder) {
#if defined(_WIN32)
  // A share's root is only taken with its trailing separator.
  std::string dir = folder;
  if (!dir.empty() && !IsSep(dir.back())) dir += '\\';
  ULARGE_INTEGER avail;
  std::wstring w;
  BOOL ok = Wide(dir, w) ? GetDiskFreeSpaceExW(w.c_str(), &avail, nullptr, nullptr)
                         : GetDiskFreeSpaceExA(dir.c_str(), &avail, nullptr, nullptr);
  if (!ok) return -1;
  return (int64_t)avail.QuadPart;
#else
  struct statvfs s;
  if (statvfs(folder.c_str(), &s) != 0) return -1;
  // Pseudo file systems report no blocks at all: no size to judge by.
  if (s.f_blocks == 0) return -1;
  return (int64_t)((uint64_t)s.f_bavail * (uint64_t)s.f_frsize);
#endif
}

}  // namespace

extern "C" void ZrFSSetFaultHook(ZrFSFaultHook hook, void* ctx) {
  std::lock_guard<std::mutex> g(g_hookLock);
  g_hook = hook;
  g_hookCtx = ctx;
}

extern "C" int ZrFSFault(int op, const char* path) {
  ZrFSFaultHook hook;
  void* ctx;
  {
    std::lock_guard<std::mutex> g(g_hookLock);
    hook = g_hook;
    ctx = g_hookCtx;
  }
  return hook ? hook(ctx, op, path) : 0;
}

extern "C" void ZrFSSetDiskReserve(uint64_t bytes) { g_reserve.store(bytes); }
extern "C" uint64_t ZrFSGetDiskReserve(void) { return g_reserve.load(); }

namespace {

// Writers ask before every packet, always for the file they write, and
// free space far above the reserve does not run out within a tenth of a
// second: such answers are kept for that long, per thread, so that a packet
// costs no system call. Near the reserve every call looks again.
struct FreeSpaceAnswer {
  std::string path;
  int64_t avail = -1;
  int64_t atMs = 0;
};
constexpr int64_t kAnswerKeptMs = 100;
constexpr uint64_t kComfortBytes = 512ull << 20;  // above the reserve
constexpr int kAnswers = 8;
thread_local FreeSpaceAnswer t_answers[kAnswers];
thread_local int t_nextAnswer = 0;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

extern "C" int ZrFSCheckDiskFull(const char* path) {
  if (int f = ZrFSFault(ZRFS_OP_DISK_CHECK, path)) return f;
  if (!path || !*path) return ZRFS_INVALID_ARG;
  const int64_t now = SteadyMs();
  const uint64_t reserve = g_reserve.load();
  for (const FreeSpaceAnswer& a : t_answers) {
    if (a.avail >= 0 && now - a.atMs < kAnswerKeptMs && a.path == path &&
        (uint64_t)a.avail >= reserve && (uint64_t)a.avail - reserve >= kComfortBytes)
      return ZRFS_OK;
  }
  // The nearest folder that exists is where the file will land.
  std::string folder = FolderOf(path);
  while (!folder.empty() && !IsFolder(folder)) {
    std::string up = FolderOf(folder);
    if (up == folder) break;
    folder = up;
  }
  if (folder.empty() || !IsFolder(folder)) folder = IsSep(path[0]) ? std::string(1, path[0]) : ".";
  int64_t avail = FreeBytes(folder);
  if (avail < 0) return ZRFS_OK;  // cannot tell: let the write report it
  FreeSpaceAnswer& slot = t_answers[t_nextAnswer];
  t_nextAnswer = (t_nextAnswer + 1) % kAnswers;
  for (FreeSpaceAnswer& a : t_answers) {
    if (a.path == path) {
      a.avail = -1;  // one answer per path: the newest
    }
  }
  slot.path = path;
  slot.avail = avail;
  slot.atMs = now;
  return (uint64_t)avail >= reserve ? ZRFS_OK : ZRFS_DISK_FULL;
}

extern "C" int ZrFSCreateFolder(const char* path) {
  if (int f = ZrFSFault(ZRFS_OP_CREATE_FOLDER, path)) return f;
  if (!path || !*path) return ZRFS_OPEN_FAILED;
  std::string folder = FolderOf(path);
  if (folder.empty() || IsFolder(folder)) return ZRFS_OK;
  // Create each missing level, top down.
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || IsSep(folder[i])) {
      std::string part = folder.substr(0, i);
      if (part.empty() || IsFolder(part)) continue;
#if defined(_WIN32)
      if (part.size() == 2 && part[1] == ':') continue;
#endif
      if (!MakeFolder(part) || !IsFolder(part)) return ZRFS_OPEN_FAILED;
    }
  }
  return IsFolder(folder) ? ZRFS_OK : ZRFS_OPEN_FAILED;
}

namespace {

bool Digits(const std::string& s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The stem of a file name (no folder, no extension): without a trailing
// "_N" counter and "YYYYMMDDTHHMMSSZ" time of day that the rule added.
std::string StemOf(std::string name) {
  size_t u = name.rfind('_');
  if (u != std::string::npos && u + 1 < name.size() && Digits(name, u + 1, name.size() - u - 1)) {
    std::string before = name.substr(0, u);
    if (before.size() >= 16 && before.back() == 'Z') name = before;  // a counter behind a time
  }
  if (name.size() >= 16 && name.back() == 'Z') {
    const size_t at = name.size() - 16;
    if (Digits(name, at, 8) && name[at + 8] == 'T' && Digits(name, at + 9, 6)) {
      name.resize(at);
      if (!name.empty() && name.back() == '_') name.pop_back();
    }
  }
  return name;
}

constexpr int64_t kYear2000Ms = 946684800000LL;

}  // namespace

extern "C" int ZrFSFileNameAt(const char* closed, int64_t utcMs, CZrString* next) {
  if (!closed || !next) return -1;
  next->Empty();
  std::string c(closed);
  size_t base = c.size();
  while (base > 0 && !IsSep(c[base - 1])) --base;
  size_t dot = c.rfind('.');
  if (dot == std::string::npos || dot < base) dot = c.size();
  const std::string ext = c.substr(dot);
  const std::string stem = StemOf(c.substr(base, dot - base));

  // UTC, whatever the zone: names sort and compare across zones and at the
  // changes of daylight saving time.
  if (utcMs < kYear2000Ms) {
    utcMs = (int64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  }
  const time_t secs = (time_t)(utcMs / 1000);
  struct tm ut;
#if defined(_WIN32)
  gmtime_s(&ut, &secs);
#else
  gmtime_r(&secs, &ut);
#endif
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &ut);
  std::string prefix = c.substr(0, base) + stem + (stem.empty() ? "" : "_") + stamp;
  std::string name = prefix + ext;
  for (int n = 2; (name == c || Exists(name)) && n < 100000; ++n) name = prefix + "_" + std::to_string(n) + ext;
  next->AppendSTR(name.c_str());
  return 0;
}

extern "C" int ZrFSFileNameUpdate(const char* closed, CZrString* next) {
  return ZrFSFileNameAt(closed, 0, next);
}

namespace {

#if !defined(_WIN32)
bool Writes(const char* mode) { return mode && (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+')); }

int KindError(mode_t m, const char* mode) {
  if (S_ISREG(m)) return 0;
  if (S_ISDIR(m)) return EISDIR;
  if (S_ISCHR(m) && Writes(mode)) return 0;
  return ENXIO;
}
#endif

}  // namespace

extern "C" int ZrFSCheckOpenable(const char* path, const char* mode) {
  if (!path || !*path) return ENOENT;
#if defined(_WIN32)
  DWORD a = Attributes(path);
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return EISDIR;
  (void)mode;
  return 0;
#else
  // stat never blocks, whatever the path names.
  struct stat st;
  if (stat(path, &st) != 0) return 0;  // nothing there (or unreachable): the open tells
  return KindError(st.st_mode, mode);
#endif
}

extern "C" int ZrFSCheckOpenedStream(FILE* f, const char* mode) {
  if (!f) return EBADF;
#if defined(_WIN32)
  (void)mode;
  return 0;
#else
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return errno ? errno : EIO;
  return KindError(st.st_mode, mode);
#endif
}

extern "C" int ZrFSRemoveOldFile(const char* path) {
  if (!path || !*path) return ENOENT;
#if defined(_WIN32)
  DWORD a = Attributes(path);
  if (a == INVALID_FILE_ATTRIBUTES) return 0;
  if (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY)) return EPERM;
  std::wstring w;
  BOOL gone = Wide(path, w) ? DeleteFileW(w.c_str()) : DeleteFileA(path);
  return gone ? 0 : EACCES;
#else
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISREG(st.st_mode)) return EPERM;
  // A file the caller may not write stays, as the open would have left it.
  if (access(path, W_OK) != 0) return errno;
  if (unlink(path) != 0) return errno == ENOENT ? 0 : errno;
  return 0;
#endif
}

namespace {

// Attempts at a name that others keep changing under us (removing the old
// file, a link, the new one appearing) before the name counts as in use.
constexpr int kCreateAttempts = 8;

#if defined(_WIN32)
int ErrnoOf(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY;
    case ERROR_DISK_FULL: return ENOSPC;
    default: return EIO;
  }
}

FILE* StreamOf(HANDLE h) {
  int fd = _open_osfhandle((intptr_t)h, _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  FILE* f = _fdopen(fd, "wb");
  if (!f) _close(fd);
  return f;
}
#else
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the regular file st at path unless a segment writer holds it.
// 0 when gone (or changed meanwhile: the caller looks again).
int RemoveUnheld(const char* path, const struct stat& st) {
  if (access(path, W_OK) != 0) return errno == ENOENT ? 0 : errno;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fd = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? 0 : errno;
  int r = 0;
  struct stat now, named;
  if (fstat(fd, &now) != 0 || !SameFile(now, st)) {
    r = 0;  // replaced meanwhile
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    r = errno == EWOULDBLOCK ? EBUSY : errno;
  } else if (lstat(path, &named) == 0 && SameFile(named, st)) {
    // Held by us now, and still the file of that name: nobody writes it.
    if (unlink(path) != 0 && errno != ENOENT) r = errno;
  }
  close(fd);
  return r;
}
#endif

}  // namespace

extern "C" int ZrFSCreateSegment(const char* path, FILE** out) {
  if (out) *out = nullptr;
  if (!path || !*path || !out) return ENOENT;
  if (int fault = ZrFSFault(ZRFS_OP_OPEN, path)) return fault > 0 ? fault : ENOENT;
#if defined(_WIN32)
  std::wstring w;
  const bool wide = Wide(path, w);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    // Others may read the segment while it grows; nobody else may write,
    // truncate or remove it while this handle is open.
    HANDLE h = wide ? CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr)
                    : CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      FILE* f = StreamOf(h);
      if (!f) return EIO;
      *out = f;
      return 0;
    }
    DWORD e = GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return ErrnoOf(e);
    DWORD a = Attributes(path);
    if (a == INVALID_FILE_ATTRIBUTES) continue;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A link goes, not what it names.
      BOOL gone = (a & FILE_ATTRIBUTE_DIRECTORY)
                      ? (wide ? RemoveDirectoryW(w.c_str()) : RemoveDirectoryA(path))
                      : (wide ? DeleteFileW(w.c_str()) : DeleteFileA(path));
      if (!gone && GetLastError() != ERROR_FILE_NOT_FOUND) return ErrnoOf(GetLastError());
      continue;
    }
    if (a & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
    // A device name (NUL) takes writes as it is.
    HANDLE d = wide ? CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                    : CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (d != INVALID_HANDLE_VALUE) {
      if (GetFileType(d) == FILE_TYPE_CHAR) {
        FILE* f = StreamOf(d);
        if (!f) return EIO;
        *out = f;
        return 0;
      }
      CloseHandle(d);
    } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
      return EBUSY;  // another writer has it open
    }
    if (a & FILE_ATTRIBUTE_READONLY) return EACCES;
    if (!(wide ? DeleteFileW(w.c_str()) : DeleteFileA(path))) {
      DWORD de = GetLastError();
      if (de == ERROR_FILE_NOT_FOUND) continue;
      return ErrnoOf(de);
    }
  }
  return EBUSY;
#else
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      struct stat mine, named;
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Another writer took the file in the instant it appeared; it
        // replaces it with its own.
        close(fd);
        return EBUSY;
      }
      if (fstat(fd, &mine) != 0 || lstat(path, &named) != 0 || !SameFile(mine, named)) {
        close(fd);
        return EBUSY;  // removed and replaced by another writer before we held it
      }
      FILE* f = fdopen(fd, "wb");
      if (!f) {
        int e = errno;
        close(fd);
        return e ? e : EIO;
      }
      *out = f;
      return 0;
    }
    if (errno != EEXIST) return errno;
    struct stat st;
    if (lstat(path, &st) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (S_ISLNK(st.st_mode)) {
      // The link goes, never what it names.
      if (unlink(path) != 0 && errno != ENOENT) return errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (S_ISCHR(st.st_mode)) {
      // A sink such as /dev/null takes the recording as it is.
      int dev = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (dev < 0) return errno;
      struct stat now;
      if (fstat(dev, &now) != 0 || !S_ISCHR(now.st_mode)) {
        close(dev);
        return ENXIO;
      }
      // Writes wait for the device as a file's do.
      int fl = fcntl(dev, F_GETFL);
      if (fl >= 0) fcntl(dev, F_SETFL, fl & ~O_NONBLOCK);
      FILE* f = fdopen(dev, "wb");
      if (!f) {
        int e = errno;
        close(dev);
        return e ? e : EIO;
      }
      *out = f;
      return 0;
    }
    if (!S_ISREG(st.st_mode)) return ENXIO;  // a FIFO, socket or block device
    if (int e = RemoveUnheld(path, st)) return e;
  }
  return EBUSY;
#endif
}
