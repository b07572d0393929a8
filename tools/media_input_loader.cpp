// The input library for zrrecord: loaded on first use from the folder of the
// loaded module (the build's lib/ or the installed one).
#include <dlfcn.h>

#include <cstdlib>

#include "commands.h"
#include "media_input_api.h"
#include "module_loader.h"

namespace zrtool {

namespace {

const char kInputLib[] = "libZrRecordInput.so";

}  // namespace

// The library's table, or null with a message. It stays loaded until the
// process ends.
const MediaInputApi* InputLibrary(std::string& error) {
  // Loaded once, whichever thread asks first (a recorder of many cameras
  // opens their inputs on threads of their own); the others wait for it.
  static std::string why;
  static const MediaInputApi* api = [] {
    std::string path = kInputLib;
    if (Module* m = LoadedModule()) {
      size_t slash = m->path.find_last_of('/');
      if (slash != std::string::npos) path = m->path.substr(0, slash + 1) + kInputLib;
    }
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get = h ? reinterpret_cast<ZrToolMediaInputApiFn>(dlsym(h, "ZrToolMediaInputApi")) : nullptr;
    const MediaInputApi* a = get ? get() : nullptr;
    if (a && a->version == ZR_MEDIA_INPUT_API_VERSION) return a;
    const char* e = h ? nullptr : dlerror();
    why = "cannot load the input library " + path + (e ? std::string(": ") + e : std::string());
    return (const MediaInputApi*)nullptr;
  }();
  if (!api) error = why;
  return api;
}

}  // namespace zrtool
