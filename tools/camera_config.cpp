/*
 * Reads a JSON list of cameras and turns each camera into the arguments of a recording.
 * LoadRecorderConfig parses the whole text into a tree of Json values that remember their lines,
 * then copies the catalog, roots and cameras from it into a RecorderConfig, so that a fault is
 * reported as FILE:LINE: text. Only when the lists are complete does it pass each camera through
 * CameraArgs and the argument checks. CameraArgs merges the camera's own options with those of its
 * root and of the list, and RootOf ties a camera to its root by absolute path. Loading stops at
 * the first fault and may leave the result partly filled.
 */
#include "camera_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "commands.h"
#include "recorder_service.h"
#include "retention.h"
#include "segment_catalog.h"

namespace zrtool {

namespace {

// A JSON value with the line it begins on.
struct Json {
  enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
  bool b = false;
  double n = 0;
  // The number as it was written. Scalar hands this on instead of n, so 500 reaches the options as
  // "500" without a trip through double.
  std::string s, numberText;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;  // in order, duplicates kept
  // Runs parallel to members: keyLines[i] is the line of members[i]'s key, so both must grow
  // together.
  std::vector<int> keyLines;
  int line = 0;
};

// Recursive descent over one text. Each step reads at m_i and leaves it just past what it took; a
// false return means m_error is set, except from Literal, where it only means "not this word".
class JsonParser {
public:
  explicit JsonParser(const std::string& text) : m_t(text) {}

  // The error starts with the line number, so that the caller only has to put "FILE:" before it.
  // Pass a fresh Json: the parser adds to what is there.
  bool Parse(Json& out, std::string& error) {
    if (!Value(out, 0)) {
      error = std::to_string(m_line) + ": " + m_error;
      return false;
    }
    Skip();
    // One value must fill the text; only white space may follow it.
    if (m_i != m_t.size()) {
      error = std::to_string(m_line) + ": text after the end of the list";
      return false;
    }
    return true;
  }

private:
  // Returns false so that a caller can fail in one statement. The line is not stored here: Parse
  // reads m_line afterwards, which still stands where reading stopped.
  bool Fail(const std::string& e) {
    m_error = e;
    return false;
  }
  // The one place where m_line grows, so line breaks must not be consumed anywhere else.
  void Skip() {
    while (m_i < m_t.size() && isspace((unsigned char)m_t[m_i])) {
      if (m_t[m_i] == '\n') ++m_line;
      ++m_i;
    }
  }
  // Leaves m_i alone on a mismatch, so that Value can try one word after another.
  bool Literal(const char* word) {
    size_t n = strlen(word);
    if (m_t.compare(m_i, n, word) != 0) return false;
    m_i += n;
    return true;
  }
  // Must be called with m_i on the opening quote; appends the decoded text to s and ends past the
  // closing quote.
  bool String(std::string& s) {
    ++m_i;  // the opening quote
    while (m_i < m_t.size() && m_t[m_i] != '"') {
      char c = m_t[m_i++];
      // Raw line breaks are refused, which also keeps m_line right; the error names the line where
      // the text began.
      if (c == '\n') return Fail("a line break inside a text");
      if (c != '\\') {
        s += c;
        continue;
      }
      // A backslash as the last character leaves the loop and is reported below as a missing
      // closing quote.
      if (m_i >= m_t.size()) break;
      char e = m_t[m_i++];
      switch (e) {
        case 'n': s += '\n'; break;
        case 't': s += '\t'; break;
        case 'r': s += '\r'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case '/': case '\\': case '"': s += e; break;
        case 'u': {
          if (m_i + 4 > m_t.size()) return Fail("a \\u escape cut short");
          unsigned cp = (unsigned)strtoul(m_t.substr(m_i, 4).c_str(), nullptr, 16);
          m_i += 4;
          // UTF-8 of a character of the basic plane.
          if (cp < 0x80) s += (char)cp;
          else if (cp < 0x800) { s += (char)(0xC0 | (cp >> 6)); s += (char)(0x80 | (cp & 0x3F)); }
          else { s += (char)(0xE0 | (cp >> 12)); s += (char)(0x80 | ((cp >> 6) & 0x3F)); s += (char)(0x80 | (cp & 0x3F)); }
          break;
        }
        default: return Fail(std::string("an unknown escape \\") + e);
      }
    }
    if (m_i >= m_t.size()) return Fail("a text without its closing quote");
    ++m_i;
    return true;
  }
  // Expects a default Json in v, since null and false rely on the defaults of kind and b.
  bool Value(Json& v, int depth) {
    // Bounds the recursion, and with it the stack. The outermost value has depth 0, so 33 levels
    // pass and the next one fails.
    if (depth > 32) return Fail("nested too deep");
    Skip();
    // Taken after Skip, so it is the line of the value's first character and not of the blank
    // space before it.
    v.line = m_line;
    if (m_i >= m_t.size()) return Fail("the list ends where a value was expected");
    char c = m_t[m_i];
    if (c == '{') {
      v.kind = Json::OBJECT;
      ++m_i;
      Skip();
      if (m_i < m_t.size() && m_t[m_i] == '}') {
        ++m_i;
        return true;
      }
      for (;;) {
        Skip();
        if (m_i >= m_t.size() || m_t[m_i] != '"') return Fail("a key in quotes was expected");
        int keyLine = m_line;
        std::string key;
        if (!String(key)) return false;
        Skip();
        if (m_i >= m_t.size() || m_t[m_i] != ':') return Fail("a ':' was expected after \"" + key + "\"");
        ++m_i;
        Json member;
        if (!Value(member, depth + 1)) return false;
        v.members.emplace_back(key, std::move(member));
        v.keyLines.push_back(keyLine);
        Skip();
        if (m_i < m_t.size() && m_t[m_i] == ',') {
          ++m_i;
          // Back to the top, where a quoted key is required, so a comma before the closing brace
          // is an error.
          continue;
        }
        if (m_i < m_t.size() && m_t[m_i] == '}') {
          ++m_i;
          return true;
        }
        return Fail("a ',' or '}' was expected");
      }
    }
    if (c == '[') {
      v.kind = Json::ARRAY;
      ++m_i;
      Skip();
      if (m_i < m_t.size() && m_t[m_i] == ']') {
        ++m_i;
        return true;
      }
      for (;;) {
        Json item;
        if (!Value(item, depth + 1)) return false;
        v.items.push_back(std::move(item));
        Skip();
        if (m_i < m_t.size() && m_t[m_i] == ',') {
          ++m_i;
          continue;
        }
        if (m_i < m_t.size() && m_t[m_i] == ']') {
          ++m_i;
          return true;
        }
        return Fail("a ',' or ']' was expected");
      }
    }
    if (c == '"') {
      v.kind = Json::STRING;
      return String(v.s);
    }
    if (Literal("true")) {
      v.kind = Json::BOOL;
      v.b = true;
      return true;
    }
    if (Literal("false")) {
      v.kind = Json::BOOL;
      return true;
    }
    if (Literal("null")) return true;
    // Collects every character that could belong to a number and lets strtod judge the whole:
    // "1.2.3" is collected in full, but strtod stops at the second point and the value is refused.
    if (c == '-' || isdigit((unsigned char)c)) {
      size_t start = m_i;
      ++m_i;
      while (m_i < m_t.size() && (isdigit((unsigned char)m_t[m_i]) || strchr(".eE+-", m_t[m_i]))) ++m_i;
      v.kind = Json::NUMBER;
      v.numberText = m_t.substr(start, m_i - start);
      char* end = nullptr;
      v.n = strtod(v.numberText.c_str(), &end);
      if (!end || *end) return Fail("\"" + v.numberText + "\" is not a number");
      return true;
    }
    return Fail(std::string("unexpected '") + c + "'");
  }

  // A reference, not a copy: the text must outlive the parser. The temporary in LoadRecorderConfig
  // lasts until its Parse call has returned.
  const std::string& m_t;
  size_t m_i = 0;
  int m_line = 1;
  std::string m_error;
};

// The record options a camera may carry: whether each takes a value.
const std::map<std::string, bool>& CameraOptions() {
  // True means the option takes a text or a number, false that it is a switch given as true or
  // false. A new option also belongs in the unknown-key message of LoadRecorderConfig, which
  // spells the names out.
  static const std::map<std::string, bool> o = {
      {"format", true},   {"size-mb", true},  {"time-s", true},    {"naming", true},
      {"split", false},   {"start", true},    {"duration", true},  {"timeout", true},
      {"reconnect", false}, {"realtime", false}, {"sync", false}, {"rtsp-transport", true},
      {"credentials-file", true}};
  return o;
}

// Refuses true, false, null, lists and objects, and leaves out unchanged then.
bool Scalar(const Json& v, std::string& out) {
  if (v.kind == Json::STRING) out = v.s;
  else if (v.kind == Json::NUMBER) out = v.numberText;
  else return false;
  return true;
}

}  // namespace

// Null when the path is not listed, which is allowed for a camera's root. The pointer goes into
// roots and is good only until that vector changes.
const RootConfig* RecorderConfig::RootOf(const std::string& path) const {
  for (const RootConfig& r : roots)
    if (AbsolutePath(r.path) == AbsolutePath(path)) return &r;
  return nullptr;
}

bool LoadRecorderConfig(const std::string& file, RecorderConfig& out, std::string& error) {
  out = RecorderConfig();
  out.file = file;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = file + ": " + strerror(errno);
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  Json top;
  std::string e;
  if (!JsonParser(ss.str()).Parse(top, e)) {
    error = file + ":" + e;
    return false;
  }
  // Always returns false, so each check can set the message and leave in one statement.
  auto at = [&](int line, const std::string& what) {
    error = file + ":" + std::to_string(line) + ": " + what;
    return false;
  };
  if (top.kind != Json::OBJECT) return at(top.line, "the list is a JSON object with \"cameras\"");
  // Only remembered here and read after the loop, so the keys of the file may come in any order.
  const Json* cameras = nullptr;
  for (size_t i = 0; i < top.members.size(); ++i) {
    const std::string& k = top.members[i].first;
    const Json& v = top.members[i].second;
    const int line = top.keyLines[i];
    if (k == "cameras") {
      if (v.kind != Json::ARRAY) return at(line, "\"cameras\" is a list of cameras");
      cameras = &v;
    } else if (k == "catalog") {
      if (v.kind != Json::STRING) return at(line, "\"catalog\" is a text: sqlite:PATH or postgresql://...");
      out.catalog = v.s;
    } else if (k == "roots") {
      if (v.kind != Json::ARRAY) return at(line, "\"roots\" is a list of roots");
      for (const Json& r : v.items) {
        if (r.kind != Json::OBJECT) return at(r.line, "a root is an object with \"path\"");
        RootConfig rc;
        rc.line = r.line;
        for (size_t j = 0; j < r.members.size(); ++j) {
          const std::string& rk = r.members[j].first;
          std::string val;
          if (!Scalar(r.members[j].second, val)) return at(r.keyLines[j], "\"" + rk + "\" needs a text or a number");
          if (rk == "path") {
            rc.path = val;
          } else if (rk == "keep-size" || rk == "keep-days" || rk == "keep-free" || rk == "catalog") {
            rc.options[rk] = val;
          } else {
            return at(r.keyLines[j], "unknown key \"" + rk + "\" in a root (path, keep-size, keep-days, keep-free, catalog)");
          }
        }
        if (rc.path.empty()) return at(r.line, "a root without \"path\"");
        // Must come before the push_back below, or the root would find itself.
        if (out.RootOf(rc.path)) return at(r.line, "the root " + rc.path + " is listed twice");
        // Parsed only to check it; the option stays text and CameraArgs passes it on as written.
        int64_t size;
        for (const char* key : {"keep-size", "keep-free"})
          if (rc.options.count(key) && !ParseSize(rc.options[key], size))
            return at(r.line, std::string("\"") + key + "\" needs a size such as 500G, not \"" + rc.options[key] + "\"");
        uint32_t days;
        if (rc.options.count("keep-days") && (!ParseU32(rc.options["keep-days"], days) || days == 0))
          return at(r.line, "\"keep-days\" needs a whole number of days above 0");
        out.roots.push_back(rc);
      }
    } else {
      return at(line, "unknown key \"" + k + "\" (cameras, roots, catalog)");
    }
  }
  if (!cameras) return at(top.line, "no \"cameras\" list");
  std::set<std::string> names;
  for (const Json& c : cameras->items) {
    if (c.kind != Json::OBJECT) return at(c.line, "a camera is an object with \"name\", \"input\" and \"root\"");
    CameraConfig cc;
    cc.line = c.line;
    for (size_t j = 0; j < c.members.size(); ++j) {
      const std::string& k = c.members[j].first;
      const Json& v = c.members[j].second;
      const int line = c.keyLines[j];
      auto opt = CameraOptions().find(k);
      if (opt != CameraOptions().end() && !opt->second) {
        if (v.kind != Json::BOOL) return at(line, "\"" + k + "\" is true or false");
        // A switch is stored by its presence, with an empty value; false stores nothing, as if the
        // key were absent.
        if (v.b) cc.options[k] = "";
        continue;
      }
      std::string val;
      if (!Scalar(v, val)) return at(line, "\"" + k + "\" needs a text or a number");
      if (k == "name") cc.name = val;
      else if (k == "input" || k == "url") cc.input = val;
      else if (k == "root") cc.root = val;
      else if (k == "output") cc.output = val;
      else if (opt != CameraOptions().end()) cc.options[k] = val;
      else
        return at(line, "unknown key \"" + k + "\" in camera" + (cc.name.empty() ? "" : " \"" + cc.name + "\"") +
                            " (name, input, root, output, format, size-mb, time-s, naming, split, start, duration, "
                            "timeout, reconnect, realtime, sync, rtsp-transport, credentials-file)");
    }
    if (cc.name.empty()) return at(c.line, "a camera without \"name\"");
    // CameraArgs uses the name as one folder level under the root, so it must not add levels or
    // step out of the root.
    if (cc.name.find('/') != std::string::npos || cc.name == "." || cc.name == "..")
      return at(c.line, "the camera name \"" + cc.name + "\" names a folder: no '/'");
    // With a shared name, two cameras under one root would get the same default folder.
    if (!names.insert(cc.name).second) return at(c.line, "the camera name \"" + cc.name + "\" is used twice");
    if (cc.input.empty()) return at(c.line, "camera \"" + cc.name + "\" has no \"input\"");
    if (cc.root.empty()) return at(c.line, "camera \"" + cc.name + "\" has no \"root\"");
    struct stat st;
    if (stat(cc.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return at(c.line, "the root " + cc.root + " of camera \"" + cc.name + "\" is not a folder");
    if (access(cc.root.c_str(), W_OK) != 0)
      return at(c.line, "the root " + cc.root + " of camera \"" + cc.name + "\" cannot be written");
    out.cameras.push_back(cc);
  }
  // A second pass, since CameraArgs needs the roots and the catalog. The arguments built here
  // serve the checks only and are dropped.
  for (const CameraConfig& cc : out.cameras) {
    Args a = CameraArgs(out, cc);
    // The checks record makes, with the camera's line before their message.
    std::string why;
    if (!ValidateCatalogOptions(a, why)) return at(cc.line, "camera \"" + cc.name + "\": " + why);
    if (CheckRecordArgs(a) != EXIT_OK) return at(cc.line, "camera \"" + cc.name + "\" has the bad option above");
  }
  return true;
}

// Looks at the clock and the disk when the camera has no output of its own, so two calls can name
// different files. The input must be added before the output, as both are positional.
Args CameraArgs(const RecorderConfig& config, const CameraConfig& c) {
  Args a;
  a.AddPositional(c.input);
  // The default here only picks the file extension; "format" itself is passed on only if the
  // camera gave it.
  std::string format = c.options.count("format") ? c.options.at("format") : "dav";
  std::string output = c.output;
  if (output.empty()) {
    // A fresh name each start, so that a camera started again never writes
    // over what it recorded before: the time of day, as the following
    // segments are named.
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &lt);
    std::string base = c.root + "/" + c.name + "/" + stamp;
    output = base + "." + format;
    struct stat st;
    // Two starts within one second share a stamp. If 20240501T100000.dav exists,
    // 20240501T100000_2.dav is tried next, then _3 and so on.
    for (int n = 2; stat(output.c_str(), &st) == 0 && n < 1000; ++n)
      output = base + "_" + std::to_string(n) + "." + format;
    // Applies to generated names only; a naming the camera chose itself is set with its other
    // options below.
    if (!c.options.count("naming")) a.Set("naming", "0");
  }
  a.AddPositional(output);
  for (const auto& kv : c.options) a.Set(kv.first, kv.second);
  a.Set("root", c.root);
  a.Set("camera", c.name);
  const RootConfig* r = config.RootOf(c.root);
  // Held back until the root has been looked at, so that a root's own catalog replaces the one of
  // the whole list.
  std::string catalog = config.catalog;
  if (r) {
    for (const auto& kv : r->options) {
      if (kv.first == "catalog") catalog = kv.second;
      else a.Set(kv.first, kv.second);
    }
  }
  if (!catalog.empty()) a.Set("catalog", catalog);
  return a;
}

}  // namespace zrtool
