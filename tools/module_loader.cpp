/*
 * Finds the recording library, loads it and fills a Module with its handle, path and entry points,
 * with separate Windows and POSIX code for the system calls. LoadModule builds a list of candidate
 * paths, partly from ProgramDir, and takes the first that loads. Resolve then looks up the exports
 * and must succeed before the Module is handed to the caller. A failed Resolve ends the search,
 * whereas a missing or unloadable file only adds a line to the final message.
 */
#include "module_loader.h"

#include "cli.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <unistd.h>
#endif

#include <cstdlib>
#include <vector>

namespace zrtool {

#if defined(_WIN32)
namespace {

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // With no system text for the code the number is shown instead: 126 would give "error 126".
  std::string s = n && text ? WideToUtf8(text) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string ProgramDir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), (DWORD)buf.size());
    if (n == 0) return "";
    // A full buffer means the path was cut, so only a count below the size is accepted. Sizes go
    // 260, 520, 1040 until it fits.
    if (n < buf.size()) break;
    buf.resize(buf.size() * 2);  // cut short: a longer path
  }
  std::string path = WideToUtf8(buf.data());
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "" : path.substr(0, slash);
}
#else
std::string ProgramDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no terminator; the byte held back from its size leaves room for this one.
  buf[n] = '\0';
  std::string path(buf);
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}
#endif

namespace {

#if defined(_WIN32)
const char kLibName[] = "ZrRecord.dll";

void* Symbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
#else
const char kLibName[] = "libZrRecord.so";

void* Symbol(void* handle, const char* name) { return dlsym(handle, name); }
#endif

// Needs m.handle and m.path set beforehand, the path for its messages. On failure m may be partly
// filled, so the callers unload the library and reset it.
bool Resolve(Module& m, std::string& error) {
  // A data pointer from the loader becomes a function pointer here, as POSIX
  // and Windows allow.
  m.getAPI = reinterpret_cast<ZrRecordGetAPIFn>(Symbol(m.handle, "ZrRecordGetAPI"));
  m.getInterface = reinterpret_cast<ZrRecordGetInterfaceFn>(Symbol(m.handle, "ZrRecordGetInterface"));
  m.getFileDesc = reinterpret_cast<ZrRecordGetFileDescFn>(Symbol(m.handle, "ZrRecordGetFileDesc"));
  const char* missing = !m.getAPI ? "ZrRecordGetAPI"
                        : !m.getInterface ? "ZrRecordGetInterface"
                        : !m.getFileDesc ? "ZrRecordGetFileDesc"
                                         : nullptr;
  if (missing) {
    error = m.path + " does not export " + missing;
    return false;
  }
  // The table's get-interface entry is the export itself; use it as a host
  // that only knows the table would, and check that it is filled.
  ZrRecordAPI api = {};
  if (m.getAPI(&api) != 0 || !api.getInterface) {
    error = m.path + ": ZrRecordGetAPI did not fill the function table";
    return false;
  }
  m.getInterface = api.getInterface;
  return true;
}

}  // namespace

#if defined(_WIN32)
bool LoadModule(Module& m, std::string& error) {
  // ZrRecord.dll beside the program (where Windows installs keep every DLL
  // and program together), or the one ZRRECORD_LIB names.
  std::vector<std::string> candidates;
  const wchar_t* env = _wgetenv(L"ZRRECORD_LIB");
  // An empty variable counts as unset. A set one is the sole candidate, so a wrong path fails and
  // no other copy is loaded silently.
  if (env && *env) {
    candidates.push_back(WideToUtf8(env));
  } else {
    std::string dir = ProgramDir();
    if (!dir.empty()) candidates.push_back(dir + "\\" + kLibName);
  }
  std::string tried;
  for (const std::string& c : candidates) {
    const std::wstring w = Utf8ToWide(c);
    if (w.empty() || GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) {
      tried += "\n  " + c + ": no such file";
      continue;
    }
    // Its own folder first for the DLLs it needs (ZrBase.dll, ...).
    HMODULE h = LoadLibraryExW(w.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!h) {
      tried += "\n  " + c + ": " + SystemMessage(GetLastError());
      continue;
    }
    m.handle = h;
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(w.c_str(), MAX_PATH, full, nullptr);
    // When the buffer is too small the call returns the size it needs, so n at or above MAX_PATH
    // means full was not filled and the candidate's own spelling is kept.
    m.path = n > 0 && n < MAX_PATH ? WideToUtf8(full) : c;
    if (!Resolve(m, error)) {
      FreeLibrary(h);
      // Resetting m keeps the freed handle and its function pointers from reaching the caller.
      m = Module();
      return false;
    }
    return true;
  }
  error = std::string("cannot load ") + kLibName + "; tried:" + tried;
  return false;
}
#else
bool LoadModule(Module& m, std::string& error) {
  std::vector<std::string> candidates;
  const char* env = getenv("ZRRECORD_LIB");
  if (env && *env) {
    candidates.push_back(env);
  } else {
    std::string dir = ProgramDir();
    if (!dir.empty()) {
      // For a program in /opt/zr/bin this gives /opt/zr/bin/../lib/libZrRecord.so. Order matters:
      // folders relative to the program come before the fixed build and install folders, so a
      // moved tree uses its own library.
      candidates.push_back(dir + "/../lib/" + kLibName);
      candidates.push_back(dir + "/../" ZRRECORD_REL_LIBDIR "/" + kLibName);
    }
    candidates.push_back(std::string(ZRRECORD_BUILD_LIBDIR "/") + kLibName);
    candidates.push_back(std::string(ZRRECORD_INSTALL_LIBDIR "/") + kLibName);
  }
  std::string tried;
  for (const std::string& c : candidates) {
    if (access(c.c_str(), F_OK) != 0) {
      tried += "\n  " + c + ": no such file";
      continue;
    }
    void* h = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW binds every function at load, so an unresolved one shows up here, where the next
    // candidate can still be tried, and not at a later call.
    if (!h) {
      const char* why = dlerror();
      tried += "\n  " + c + ": " + (why ? why : "cannot be loaded");
      continue;
    }
    m.handle = h;
    char* real = realpath(c.c_str(), nullptr);
    // realpath removes links and ".." parts, which matters because InputLibrary looks for its own
    // library in the folder of this path. If it fails, the candidate is kept and free receives
    // null, which is allowed.
    m.path = real ? real : c;
    free(real);
    if (!Resolve(m, error)) {
      dlclose(h);
      m = Module();
      return false;
    }
    return true;
  }
  error = std::string("cannot load ") + kLibName + "; tried:" + tried;
  return false;
}
#endif

}  // namespace zrtool
