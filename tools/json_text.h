// JSON string literals, as zrrecord's listings and its web API write them.
// Header-only, so that the web library (a shared object of its own) and the
// program use one copy.
#pragma once

#include <cstdio>
#include <string>

namespace zrtool {

// A JSON string literal; AppendJson adds it to out.
inline void AppendJson(std::string& o, const std::string& s);

inline std::string JsonString(const std::string& s) {
  std::string o;
  AppendJson(o, s);
  return o;
}

inline void AppendJson(std::string& o, const std::string& s) {
  o += '"';
  bool plain = true;
  for (unsigned char c : s)
    if (c < 0x20 || c == '"' || c == '\\') plain = false;
  if (plain) {
    o += s;
    o += '"';
    return;
  }
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20) {
          char b[8];
          snprintf(b, sizeof b, "\\u%04x", c);
          o += b;
        } else {
          o += (char)c;
        }
    }
  }
  o += '"';
}

}  // namespace zrtool
