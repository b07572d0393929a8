// Loading FFmpeg's libraries for the codec library (see av_api.h).
#include "av_api.h"

#if defined(ZR_HAVE_LIBAVCODEC)
#include <mutex>

#if !defined(_WIN32)
#include <dlfcn.h>

#include <libavutil/macros.h>
#include <libswresample/version.h>
#endif

namespace {

#if !defined(_WIN32)
enum AvLib { avutil, swresample, avcodec, kAvLibs };

// The sonames of the headers compiled against, so that a struct field read
// here has the layout of the library that is loaded. avutil comes first: the
// others depend on it.
const char* const kSonames[kAvLibs] = {
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
};

bool Load(ZrAvApi& api) {
  void* libs[kAvLibs] = {};
  bool ok = true;
  for (int i = 0; i < kAvLibs && ok; ++i)
    ok = (libs[i] = dlopen(kSonames[i], RTLD_NOW | RTLD_LOCAL)) != nullptr;
#define ZR_AV_RESOLVE(lib, name)                          \
  if (ok) {                                               \
    void* sym = dlsym(libs[lib], #name);                  \
    ok = sym != nullptr;                                  \
    api.name = reinterpret_cast<decltype(api.name)>(sym); \
  }
  ZR_AV_FUNCTIONS(ZR_AV_RESOLVE)
#undef ZR_AV_RESOLVE
  if (!ok) {
    for (int i = kAvLibs - 1; i >= 0; --i)
      if (libs[i]) dlclose(libs[i]);
    api = ZrAvApi{};
  }
  // Loaded libraries stay for the life of the process: contexts made from
  // them may outlive any one codec object.
  return ok;
}
#else
// The Windows build links FFmpeg when it has it.
bool Load(ZrAvApi& api) {
#define ZR_AV_LINKED(lib, name) api.name = &::name;
  ZR_AV_FUNCTIONS(ZR_AV_LINKED)
#undef ZR_AV_LINKED
  return true;
}
#endif

}  // namespace

const ZrAvApi* ZrAvLoad() {
  static ZrAvApi api;
  static bool loaded = false;
  static std::once_flag once;
  std::call_once(once, [] { loaded = Load(api); });
  return loaded ? &api : nullptr;
}
#endif
