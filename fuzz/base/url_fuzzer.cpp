// Arbitrary text through the URL parser and its copies.
#include <cstdint>
#include <cstring>
#include <string>

#include "zr_url.h"

// Parses the input, reads every non-null part through to its terminator, then exercises copying
// and reassignment.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Supplies the terminator raw input lacks; an embedded zero byte ends the URL early.
  std::string text(reinterpret_cast<const char*>(data), size);
  CZrUrl u(text.c_str());
  const char* parts[] = {u.GetUrl(), u.GetScheme(), u.GetHost(), u.GetPath(), u.GetQuery()};
  size_t total = 0;
  for (const char* p : parts)
    if (p) total += strlen(p);
  CZrUrl copy(u);
  // The new text is obtained from the very object being overwritten.
  copy = copy.GetQuery() ? copy.GetQuery() : "";
  return total > text.size() * 2 + 8 ? -1 : 0;
}
