#include "module_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zrtool {

std::string ProgramDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  std::string path(buf);
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

namespace {

const char kLibName[] = "libZrRecord.so";

bool Resolve(Module& m, std::string& error) {
  // A data pointer from dlsym becomes a function pointer here, as POSIX allows.
  m.getAPI = reinterpret_cast<ZrRecordGetAPIFn>(dlsym(m.handle, "ZrRecordGetAPI"));
  m.getInterface = reinterpret_cast<ZrRecordGetInterfaceFn>(dlsym(m.handle, "ZrRecordGetInterface"));
  m.getFileDesc = reinterpret_cast<ZrRecordGetFileDescFn>(dlsym(m.handle, "ZrRecordGetFileDesc"));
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

bool LoadModule(Module& m, std::string& error) {
  std::vector<std::string> candidates;
  const char* env = getenv("ZRRECORD_LIB");
  if (env && *env) {
    candidates.push_back(env);
  } else {
    std::string dir = ProgramDir();
    if (!dir.empty()) {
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
    if (!h) {
      const char* why = dlerror();
      tried += "\n  " + c + ": " + (why ? why : "cannot be loaded");
      continue;
    }
    m.handle = h;
    char* real = realpath(c.c_str(), nullptr);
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

}  // namespace zrtool
