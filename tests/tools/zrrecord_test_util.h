// Helpers of the zrrecord tests: running a program with its output captured,
// scratch folders, the flat JSON objects of `info --json`, and the lines of
// `play` and of ffmpeg's framemd5.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace zrtest {

struct RunResult {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out, err;
};

// The whole file as text.
inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs argv[0] (searched in PATH) with extra environment entries (NAME=VALUE;
// an entry "NAME=" with nothing after it removes NAME).
inline RunResult Run(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env = {}) {
  RunResult res;
  char outName[] = "/tmp/zrrecord-test-out-XXXXXX";
  char errName[] = "/tmp/zrrecord-test-err-XXXXXX";
  int outFd = mkstemp(outName), errFd = mkstemp(errName);
  if (outFd < 0 || errFd < 0) return res;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, 1);
    dup2(errFd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    for (const std::string& e : env) {
      size_t eq = e.find('=');
      std::string name = e.substr(0, eq), value = e.substr(eq + 1);
      if (value.empty())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) res.status = WEXITSTATUS(st);
  close(outFd);
  close(errFd);
  res.out = ReadText(outName);
  res.err = ReadText(errName);
  unlink(outName);
  unlink(errName);
  return res;
}

// A scratch folder. Its name holds no "_".
class TempDir : public ScratchDir {
public:
  TempDir() : ScratchDir("zrrecord-test-") {}
};

// A run's exit status and what it printed, for a failure's message.
inline std::string Show(const RunResult& r) {
  return "exit " + std::to_string(r.status) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// One flat JSON object: strings and numbers as their text, null as "null".
using JsonObject = std::map<std::string, std::string>;

// Parses an array of flat objects; false on anything else.
inline bool ParseJsonArray(const std::string& text, std::vector<JsonObject>& out) {
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && isspace((unsigned char)text[i])) ++i;
  };
  auto str = [&](std::string& s) {
    if (i >= text.size() || text[i] != '"') return false;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') {
        if (++i >= text.size()) return false;
        char c = text[i];
        if (c == 'u') {
          if (i + 4 >= text.size()) return false;
          s += (char)strtol(text.substr(i + 1, 4).c_str(), nullptr, 16);
          i += 4;
        } else {
          s += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        }
      } else {
        s += text[i];
      }
    }
    if (i >= text.size()) return false;
    ++i;
    return true;
  };
  skip();
  if (i >= text.size() || text[i++] != '[') return false;
  for (;;) {
    skip();
    if (i < text.size() && text[i] == ']') break;
    if (i >= text.size() || text[i++] != '{') return false;
    JsonObject obj;
    for (;;) {
      skip();
      std::string key, value;
      if (!str(key)) return false;
      skip();
      if (i >= text.size() || text[i++] != ':') return false;
      skip();
      if (i < text.size() && text[i] == '"') {
        if (!str(value)) return false;
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '}' && !isspace((unsigned char)text[i]))
          value += text[i++];
        if (value.empty()) return false;
      }
      obj[key] = value;
      skip();
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < text.size() && text[i] == '}') {
        ++i;
        break;
      }
      return false;
    }
    out.push_back(obj);
    skip();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    skip();
    if (i < text.size() && text[i] == ']') break;
    return false;
  }
  return true;
}

// Milliseconds of "YYYY-MM-DDTHH:MM:SS.mmm" since that day's midnight; the
// tests keep every recording within one day.
inline long long DayMs(const std::string& t) {
  int y, mo, d, h, mi, s, ms = 0;
  if (sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms) < 6) return -1;
  return ((h * 60LL + mi) * 60 + s) * 1000 + ms;
}

// A packet line of `zrrecord play`: type codec bytes time timestamp extra.
struct PlayedPacket {
  std::string type, codec, time, extra;
  unsigned long long bytes = 0, timestamp = 0;
};

inline std::vector<PlayedPacket> PlayedPackets(const std::string& out) {
  std::vector<PlayedPacket> packets;
  for (const std::string& line : Lines(out)) {
    std::vector<std::string> w = Words(line);
    if (w.size() != 6 || (w[0] != "video-key" && w[0] != "video" && w[0] != "audio")) continue;
    PlayedPacket p;
    p.type = w[0];
    p.codec = w[1];
    p.bytes = strtoull(w[2].c_str(), nullptr, 10);
    p.time = w[3];
    p.timestamp = strtoull(w[4].c_str(), nullptr, 10);
    p.extra = w[5];
    packets.push_back(p);
  }
  return packets;
}

// The frame checksums that ffmpeg gives for the video of a file, in order.
// Decoding errors make the list empty and land in error.
inline std::vector<std::string> FrameMd5(const std::vector<std::string>& inputArgs,
                                         std::string* error = nullptr) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-xerror"};
  argv.insert(argv.end(), inputArgs.begin(), inputArgs.end());
  for (const char* a : {"-map", "0:v:0", "-f", "framemd5", "-"}) argv.push_back(a);
  RunResult r = Run(argv);
  if (r.status != 0 || !r.err.empty()) {
    if (error) *error = "ffmpeg exit " + std::to_string(r.status) + ": " + r.err;
    return {};
  }
  return FrameMd5Sums(r.out);
}

}  // namespace zrtest
