// Arbitrary interface names and URLs through the factory: the first line is
// the name, the rest the URL.
#include <cstdint>
#include <cstring>
#include <string>

#include "zr_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string name = nl == std::string::npos ? std::string("IZrStreamFileW") : in.substr(0, nl);
  std::string url = nl == std::string::npos ? in : in.substr(nl + 1);
  IZrInterface* o = ZrRecordGetInterface(name.c_str(), url.c_str());
  if (o) {
    // The JPEG writer's Release does not destroy it.
    if (strcmp(o->GetFormat(), "jpg") == 0)
      delete o;
    else
      o->Release();
  }
  return 0;
}
