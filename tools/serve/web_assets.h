// The page's files, compiled into the program (tools/web/), so that the
// server never reads a file named by a URL.
#pragma once

#include <cstddef>
#include <string>

namespace zrserve {

struct WebAsset {
  const char* name;  // "index.html"
  const char* type;  // its Content-Type
  const char* data;
  size_t size;
};

// The asset of that exact name, or null.
const WebAsset* FindWebAsset(const std::string& name);

}  // namespace zrserve
