/*
 * Turns a command's arguments into options and positionals by its option table, reads numbers and
 * times strictly, looks at files by path, and writes errors and progress to stderr. The parsers
 * fill their output only on success, and a command can end through Fail, which prints one line and
 * hands back the exit code. Progress objects share one pointer to the bar now on screen, so that
 * Fail can wipe that bar before its message. On Windows the file checks convert paths to UTF-16
 * first.
 */
#include "cli.h"

#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#  include <windows.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "packet.h"
#include "zr_result.h"

namespace zrtool {

// Adds to what the object already holds and stops at the first error, so the options before the
// bad one stay stored. A flag is stored with an empty value, which is enough for Has.
bool Args::Parse(const std::vector<std::string>& argv, const std::vector<OptionDef>& options,
                 std::string& error) {
  bool optionsEnded = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Only a leading "--" makes an option: "-" and "-5" are positionals, and so is everything
    // after a bare "--".
    if (optionsEnded || a.size() < 2 || a.compare(0, 2, "--") != 0) {
      m_positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = a.substr(2), value;
    bool inlineValue = false;
    // The first '=' splits, so "--a=b=c" gives the name "a" and the value "b=c".
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    const OptionDef* known = nullptr;
    for (const OptionDef& s : options) {
      if (name == s.name) known = &s;
    }
    if (!known) {
      error = "unknown option --" + name;
      return false;
    }
    if (known->takesValue && !inlineValue) {
      if (i + 1 >= argv.size()) {
        error = "option --" + name + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like: "--start --end" gives start the value
      // "--end".
      value = argv[++i];
    } else if (!known->takesValue && inlineValue) {
      error = "option --" + name + " takes no value";
      return false;
    }
    m_values[name] = value;
    m_all[name].push_back(value);
  }
  return true;
}

std::vector<std::string> Args::GetAll(const std::string& name) const {
  auto it = m_all.find(name);
  return it == m_all.end() ? std::vector<std::string>() : it->second;
}

std::string Args::Get(const std::string& name, const std::string& fallback) const {
  auto it = m_values.find(name);
  return it == m_values.end() ? fallback : it->second;
}

bool ParseU32(const std::string& text, uint32_t& out) {
  // strtoull would accept leading spaces and a sign, and would wrap "-1" to a huge number, so the
  // first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 10);
  // 4294967296 sets no errno in 64 bits; the comparison with UINT32_MAX refuses it. The test of
  // *end refuses "12x".
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  out = (uint32_t)v;
  return true;
}

bool ParseFloat(const std::string& text, float& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  float v = strtof(text.c_str(), &end);
  // "inf" and "nan" parse without an error, hence isfinite. For "abc" end stays at the start of
  // the text, so *end is not the terminator.
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool ParseTime(const std::string& text, CZrTime& out) {
  CZrTime t;
  if (!t.ParseISO8601(text.c_str())) return false;
  // The packed time of the records holds the years 2000 to 2063 only.
  if (t.year < 2000 || t.year > 2063) return false;
  out = t;
  return true;
}

std::string FormatTime(const CZrTime& t) {
  if (t.IsEmpty()) return "-";
  char buf[40];
  t.FormatISO8601(buf, sizeof buf);
  return buf;
}

int Fail(int code, const char* fmt, ...) {
  // The bar goes first, or the message would be appended to it; flushing stdout puts earlier
  // output ahead of the error.
  Progress::ClearLine();
  fflush(stdout);
  fputs("zrrecord: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  return code;
}

std::string ResultText(int32_t result) {
  return std::string(ZrResultName(result)) + " (" + std::to_string(result) + ")";
}

const char* VideoCodecName(int codec) {
  switch (codec) {
    case ZR_CODEC_H264: return "h264";
    case ZR_CODEC_H265: return "h265";
    case ZR_CODEC_JPEG: return "jpeg";
    default: return "-";
  }
}

const char* AudioCodecName(int codec) {
  switch (codec) {
    case ZR_CODEC_G711A: return "g711a";
    case ZR_CODEC_G711U: return "g711u";
    case ZR_CODEC_AAC: return "aac";
    case ZR_CODEC_PCM16: return "pcm16";
    case ZR_CODEC_G726_32K: return "g726-32k";
    case ZR_CODEC_G726_16K: return "g726-16k";
    default: return "-";
  }
}

const char* FrameTypeName(int type) {
  switch (type) {
    case ZR_FRAME_VIDEO_KEY: return "video-key";
    case ZR_FRAME_VIDEO: return "video";
    case ZR_FRAME_AUDIO: return "audio";
    case ZR_FRAME_JPEG: return "jpeg";
    default: return "other";
  }
}

#if defined(_WIN32)
std::wstring Utf8ToWide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  // With length -1 the count includes the terminator: 0 is a failure and 1 an empty text. The
  // final resize drops that terminator again.
  if (n <= 1) return L"";
  std::wstring w((size_t)n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], n);
  w.resize((size_t)n - 1);
  return w;
}

std::string WideToUtf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string s((size_t)n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
  s.resize((size_t)n - 1);
  return s;
}

namespace {

// The volume and file index that name a file whatever the path (the C
// runtime's stat gives no inode here).
bool FileId(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  // Access 0 asks for attributes only, the share flags admit files that others hold open for
  // writing, and FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened.
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  return ok;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!FileId(a, ia) || !FileId(b, ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

bool Readable(const std::string& path) {
  const std::wstring w = Utf8ToWide(path);
  // A path that converts to nothing is tried as plain bytes instead.
  return w.empty() ? access(path.c_str(), R_OK) == 0 : _waccess(w.c_str(), R_OK) == 0;
}
#else
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool Readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }
#endif

namespace {

#if defined(_WIN32)
typedef struct _stat64 FileStat;
int StatPath(const std::string& path, FileStat& st) {
  const std::wstring w = Utf8ToWide(path);
  return w.empty() ? _stat64(path.c_str(), &st) : _wstat64(w.c_str(), &st);
}
#else
typedef struct stat FileStat;
int StatPath(const std::string& path, FileStat& st) { return stat(path.c_str(), &st); }
#endif

}  // namespace

// The order decides the reason given: a folder is named as such before the general test for
// regular files, and the size counts only once the file proved readable.
std::string FileProblem(const std::string& path) {
  FileStat st;
  if (StatPath(path, st) != 0) return strerror(errno);
  if (S_ISDIR(st.st_mode)) return "is a folder";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (!Readable(path)) return strerror(errno);
  if (st.st_size == 0) return "is empty";
  return "";
}

bool IsCharDevice(const std::string& path) {
  FileStat st;
  return StatPath(path, st) == 0 && S_ISCHR(st.st_mode);
}

namespace {

// A steady clock keeps the drawing interval right when the system time is changed.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace {
Progress* g_drawn = nullptr;  // the bar now on the terminal's last line
}  // namespace

namespace {
// A host of several recordings draws status lines of its own instead.
std::atomic<bool> g_barsOff{false};
}  // namespace

void Progress::TurnOffBars() { g_barsOff.store(true); }

Progress::Progress(const char* label, double total, bool enabled)
    : m_label(label), m_total(total), m_active(enabled && !g_barsOff.load() && isatty(STDERR_FILENO)) {}

void Progress::ClearLine() {
  if (!g_drawn) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  // Resetting m_drawn lets the owner's next Update draw at once, without waiting out the 100 ms.
  g_drawn->m_drawn = false;
  g_drawn = nullptr;
}

bool Progress::Due() const {
  // Written as !(m_total > 0) so that a NaN total is refused along with zero, which Update would
  // divide by.
  if (!m_active || !(m_total > 0)) return false;
  return !m_drawn || NowMs() - m_lastDrawMs >= 100;
}

void Progress::Update(double done) {
  if (!m_active || !(m_total > 0)) return;
  int64_t now = NowMs();
  if (m_drawn && now - m_lastDrawMs < 100) return;
  m_lastDrawMs = now;
  double f = done / m_total;
  if (f < 0) f = 0;
  if (f > 1) f = 1;
  const int width = 30;
  // For done 50 of 200, f is 0.25: 7 of the 30 cells are filled and 25% is shown.
  int filled = (int)(f * width);
  char bar[width + 1];
  for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
  bar[width] = '\0';
  // Bars with the same label have equal length, so "\r" alone overwrites the last one; Text must
  // also erase to the end of the line.
  fprintf(stderr, "\r%s [%s] %3d%%", m_label.c_str(), bar, (int)(f * 100));
  fflush(stderr);
  m_drawn = true;
  g_drawn = this;
}

void Progress::Text(const std::string& text) {
  if (!m_active) return;
  int64_t now = NowMs();
  if (m_drawn && now - m_lastDrawMs < 100) return;
  m_lastDrawMs = now;
  fprintf(stderr, "\r\033[K%s", text.c_str());
  fflush(stderr);
  m_drawn = true;
  g_drawn = this;
}

// May be called repeatedly, as the destructor does. Dropping g_drawn here keeps ClearLine from
// reaching a destroyed object, and clearing m_active ends all later drawing.
void Progress::Finish() {
  if (m_drawn) {
    fputs("\r\033[K", stderr);
    fflush(stderr);
    m_drawn = false;
    if (g_drawn == this) g_drawn = nullptr;
  }
  m_active = false;
}

}  // namespace zrtool
