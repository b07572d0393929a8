// Helpers every test layer uses: a scratch folder, whole files read into
// memory, shell commands with their output captured, and the checksums of
// ffmpeg's framemd5 output.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zrtest {

// A scratch folder under $TMPDIR (else /tmp), removed with everything in it.
// Its name is the prefix and six random characters.
class ScratchDir {
public:
  explicit ScratchDir(const char* prefix) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) m_path = buf.data();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
  std::string m_path;
};

// The whole file; empty when it cannot be opened.
inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// Runs a shell command; its standard output, and its exit status in *status
// (-1 when it could not be started).
inline std::string RunCommand(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  if (status) *status = st;
  return out;
}

// The checksum column of ffmpeg's framemd5 output, one entry a frame, in
// order; comment lines are skipped.
inline std::vector<std::string> FrameMd5Sums(const std::string& framemd5) {
  std::vector<std::string> sums;
  size_t at = 0;
  while (at < framemd5.size()) {
    size_t end = framemd5.find('\n', at);
    if (end == std::string::npos) end = framemd5.size();
    std::string line = framemd5.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    const size_t first = line.find_first_not_of(' ', comma + 1);
    if (first == std::string::npos) continue;
    const size_t last = line.find_last_not_of(' ');
    sums.push_back(line.substr(first, last + 1 - first));
  }
  return sums;
}

}  // namespace zrtest
