// What the tests of catalogued recordings share: zrrecord run with a fixed
// zone, the rows and spans of `list --json`, and the files under a root.
#pragma once

#include <algorithm>
#include <filesystem>
#include <set>

#include "zrrecord_test_util.h"

namespace zrtest {

inline const std::vector<std::string>& CatalogEnv() {
  static const std::vector<std::string> env = {"TZ=UTC"};
  return env;
}

inline RunResult Zr(std::vector<std::string> args) {
  args.insert(args.begin(), ZRRECORD_EXE);
  return Run(args, CatalogEnv());
}

// The array that follows "key": in a JSON object, as flat objects.
inline bool JsonArrayOf(const std::string& text, const std::string& key, std::vector<JsonObject>& out) {
  size_t at = text.find("\"" + key + "\": [");
  if (at == std::string::npos) return false;
  return ParseJsonArray(text.substr(text.find('[', at)), out);
}

struct Listing {
  std::vector<JsonObject> segments, spans;
  std::set<std::string> Paths() const {
    std::set<std::string> p;
    for (const JsonObject& s : segments) p.insert(s.at("path"));
    return p;
  }
};

// `zrrecord list ROOT --json` with the catalogue option (if any).
inline Listing List(const std::string& root, const std::vector<std::string>& catalog,
                    const std::vector<std::string>& more = {}) {
  std::vector<std::string> a = {"list", root, "--json"};
  a.insert(a.end(), catalog.begin(), catalog.end());
  a.insert(a.end(), more.begin(), more.end());
  RunResult r = Zr(a);
  Listing l;
  EXPECT_EQ(r.status, 0) << Show(r);
  EXPECT_TRUE(JsonArrayOf(r.out, "segments", l.segments)) << r.out;
  EXPECT_TRUE(JsonArrayOf(r.out, "spans", l.spans)) << r.out;
  return l;
}

// Recordings under root, relative to it.
inline std::set<std::string> FilesUnder(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    if (ext == ".dav" || ext == ".avi" || ext == ".mp4")
      out.insert(std::filesystem::relative(e.path(), root).string());
  }
  return out;
}

}  // namespace zrtest
