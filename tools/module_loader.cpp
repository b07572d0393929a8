/*
 * Finds the recording library, loads it, and answers from it which formats there are and what a
 * recorded file holds. LoadedModule runs the search once per process; the first library that opens
 * goes through Resolve and ReadFormats, so a Module that is handed out has its entry points and a
 * copied table of formats. The lookups by name, by extension and for an output work on that copy,
 * while DescribeFile calls into the library with a reader URL. KeyFrameSearch stands apart: it
 * does no seeks itself, but takes each landing from its caller and answers with the next target.
 */
#include "module_loader.h"

#include "cli.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <unistd.h>
#endif

#include <cstdlib>
#include <sstream>
#include <vector>

#include "zr_fs.h"

namespace zrtool {

#if defined(_WIN32)
namespace {

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in text, hence the
  // cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are given for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string s = n && text ? WideToUtf8(text) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string ProgramDir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), (DWORD)buf.size());
    if (n == 0) return "";
    // A result equal to the buffer's size means the path was cut; a complete one is shorter, since
    // its terminator needs room too.
    if (n < buf.size()) break;
    buf.resize(buf.size() * 2);  // cut short: a longer path
  }
  std::string path = WideToUtf8(buf.data());
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "" : path.substr(0, slash);
}
#else
std::string ProgramDir() {
  char buf[4096];
  // readlink writes no terminator, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  std::string path(buf);
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}
#endif

namespace {
std::string g_arg0;
}  // namespace

void SetProgramArg0(const char* arg0) { g_arg0 = arg0 ? arg0 : ""; }

std::string ProgramCommand() {
  // The shell passes a bare name on as typed when it found the program on the PATH, so the same
  // word works again.
  const bool bare = !g_arg0.empty() && g_arg0.find_first_of("/\\") == std::string::npos;
  const std::string dir = ProgramDir();
  if (bare || dir.empty()) return g_arg0.empty() ? "zrrecord" : g_arg0;
#if defined(_WIN32)
  return dir + "\\zrrecord.exe";
#else
  return dir + "/zrrecord";
#endif
}

namespace {

#if defined(_WIN32)
const char kLibName[] = "ZrRecord.dll";

void* Symbol(void* handle, const char* name) {
  // The cast to void* gives both platforms the same Symbol, so that Resolve is written once.
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
#else
const char kLibName[] = "libZrRecord.so";

void* Symbol(void* handle, const char* name) { return dlsym(handle, name); }
#endif

// The module's table of formats, copied.
bool ReadFormats(Module& m, std::string& error) {
  // Needs m.getInterface and m.path, which the callers set first. The rows are copied into
  // m.formats, so nothing here points into the table after its Release.
  IZrInterface* o = m.getInterface("IZrFormatTable", "table://local?format=all&");
  if (!o) {
    error = m.path + " gives no table of its formats (IZrFormatTable): a module older than this program";
    return false;
  }
  IZrFormatTable* table = static_cast<IZrFormatTable*>(o);
  m.formats.clear();
  for (uint32_t i = 0; i < table->GetCount(); ++i) {
    const ZrFormatInfo* row = table->GetRow(i);
    if (!row || !row->name || !row->extensions) continue;
    FormatInfo f;
    f.name = row->name;
    std::istringstream words(row->extensions);
    // Extensions are parted by white space: "jpg jpeg" gives two, the first being the usual one.
    for (std::string e; words >> e;) f.extensions.push_back(e);
    f.splitExtension = row->splitExtension ? row->splitExtension : "";
    f.lacks = row->lacks;
    // A row whose extensions are blank is dropped. Choices and OutputFormat rely on this when they
    // take extensions[0] without a test.
    if (!f.extensions.empty()) m.formats.push_back(f);
  }
  o->Release();
  return true;
}

// Expects handle and path to be set. On failure m is left half filled; LoadModule then unloads the
// library and resets m.
bool Resolve(Module& m, std::string& error) {
  // A data pointer from the loader becomes a function pointer here, as POSIX
  // and Windows allow.
  m.getAPI = reinterpret_cast<ZrRecordGetAPIFn>(Symbol(m.handle, "ZrRecordGetAPI"));
  m.getInterface = reinterpret_cast<ZrRecordGetInterfaceFn>(Symbol(m.handle, "ZrRecordGetInterface"));
  m.getFileDesc = reinterpret_cast<ZrRecordGetFileDescFn>(Symbol(m.handle, "ZrRecordGetFileDesc"));
  const char* missing = !m.getAPI ? "ZrRecordGetAPI"
                        : !m.getInterface ? "ZrRecordGetInterface"
                        : !m.getFileDesc ? "ZrRecordGetFileDesc"
                                         : nullptr;
  if (missing) {
    error = m.path + " does not export " + missing;
    return false;
  }
  // The table's get-interface entry is the export itself; use it as a host
  // that only knows the table would, and check that it is filled.
  ZrRecordAPI api = {};
  // api was zeroed above, so an entry that the call left out shows as null here.
  if (m.getAPI(&api) != 0 || !api.getInterface) {
    error = m.path + ": ZrRecordGetAPI did not fill the function table";
    return false;
  }
  m.getInterface = api.getInterface;
  return ReadFormats(m, error);
}

}  // namespace

#if defined(_WIN32)
bool LoadModule(Module& m, std::string& error) {
  // ZrRecord.dll beside the program (where Windows installs keep every DLL
  // and program together), or the one ZRRECORD_LIB names.
  std::vector<std::string> candidates;
  const wchar_t* env = _wgetenv(L"ZRRECORD_LIB");
  if (env && *env) {
    // A set variable replaces the folder of the program; it is not merely tried first.
    candidates.push_back(WideToUtf8(env));
  } else {
    std::string dir = ProgramDir();
    if (!dir.empty()) candidates.push_back(dir + "\\" + kLibName);
  }
  std::string tried;
  for (const std::string& c : candidates) {
    const std::wstring w = Utf8ToWide(c);
    if (w.empty() || GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) {
      tried += "\n  " + c + ": no such file";
      continue;
    }
    // Its own folder first for the DLLs it needs (ZrBase.dll, ...).
    HMODULE h = LoadLibraryExW(w.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!h) {
      tried += "\n  " + c + ": " + SystemMessage(GetLastError());
      continue;
    }
    m.handle = h;
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(w.c_str(), MAX_PATH, full, nullptr);
    // A result of MAX_PATH or more is the size that would be needed and full holds no path, so the
    // candidate's own spelling is kept.
    m.path = n > 0 && n < MAX_PATH ? WideToUtf8(full) : c;
    if (!Resolve(m, error)) {
      // A library that loads but does not resolve ends the search with Resolve's message. m is
      // reset because its pointers lead into the unloaded library.
      FreeLibrary(h);
      m = Module();
      return false;
    }
    return true;
  }
  error = std::string("cannot load ") + kLibName + "; tried:" + tried;
  return false;
}
#else
bool LoadModule(Module& m, std::string& error) {
  std::vector<std::string> candidates;
  const char* env = getenv("ZRRECORD_LIB");
  if (env && *env) {
    // With the variable set this is the sole candidate, so a wrong path is reported instead of
    // another library being loaded quietly.
    candidates.push_back(env);
  } else {
    std::string dir = ProgramDir();
    if (!dir.empty()) {
      candidates.push_back(dir + "/../lib/" + kLibName);
      candidates.push_back(dir + "/../" ZRRECORD_REL_LIBDIR "/" + kLibName);
    }
    candidates.push_back(std::string(ZRRECORD_BUILD_LIBDIR "/") + kLibName);
    candidates.push_back(std::string(ZRRECORD_INSTALL_LIBDIR "/") + kLibName);
  }
  std::string tried;
  for (const std::string& c : candidates) {
    // Tested apart from dlopen so that a missing file is told from one that exists but cannot be
    // loaded.
    if (access(c.c_str(), F_OK) != 0) {
      tried += "\n  " + c + ": no such file";
      continue;
    }
    // RTLD_NOW binds every function at once, so an unresolved symbol fails here and not in a later
    // call; RTLD_LOCAL keeps the library's symbols from serving libraries loaded after it.
    void* h = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = dlerror();
      tried += "\n  " + c + ": " + (why ? why : "cannot be loaded");
      continue;
    }
    m.handle = h;
    char* real = realpath(c.c_str(), nullptr);
    // The resolved path has no ".." or symbolic link left; InputLibrary takes its folder from it.
    // realpath allocates the result, and free accepts the null of a failure.
    m.path = real ? real : c;
    free(real);
    if (!Resolve(m, error)) {
      dlclose(h);
      m = Module();
      return false;
    }
    return true;
  }
  error = std::string("cannot load ") + kLibName + "; tried:" + tried;
  return false;
}
#endif

Module* LoadedModule() {
  // Loaded once, whichever thread asks first; the others wait for it.
  static Module module;
  // A failure is kept like a success: the message comes once, and later calls return null without
  // another attempt.
  static const bool loaded = [] {
    std::string error;
    bool ok = LoadModule(module, error);
    if (!ok) Fail(EXIT_FAILED, "%s", error.c_str());
    return ok;
  }();
  return loaded ? &module : nullptr;
}

// ---- Formats

const FormatInfo* Module::Find(const std::string& name) const {
  // The match is exact, case included. The pointer leads into formats and holds as long as that
  // vector is not changed.
  for (const FormatInfo& f : formats)
    if (name == f.name) return &f;
  return nullptr;
}

namespace {

// The extension of the file name, lower case, or "".
std::string ExtensionOf(const std::string& path) {
#if defined(_WIN32)
  const size_t slash = path.find_last_of("/\\");
#else
  const size_t slash = path.find_last_of('/');
#endif
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "/rec.d/clip" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  // The cast matters for bytes above 127, since tolower is undefined for negative values other
  // than EOF.
  for (char& c : ext) c = (char)tolower((unsigned char)c);
  return ext;
}

}  // namespace

const FormatInfo* Module::OfPath(const std::string& path) const {
  const std::string ext = ExtensionOf(path);
  if (ext.empty()) return nullptr;
  // If two formats list the same extension, the earlier row wins.
  for (const FormatInfo& f : formats)
    for (const std::string& e : f.extensions)
      if (ext == e) return &f;
  return nullptr;
}

std::string FormatOfPath(const std::string& path) {
  const Module* m = LoadedModule();
  const FormatInfo* f = m ? m->OfPath(path) : nullptr;
  return f ? f->name : "";
}

std::string Module::Choices(bool (FormatInfo::*keep)() const, bool dots) const {
  std::vector<std::string> names;
  for (const FormatInfo& f : formats)
    if ((f.*keep)()) names.push_back((dots ? "." : "") + f.extensions[0]);
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name is joined by " or ", the others by commas: "dav or avi", "dav, avi or mp4".
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

const FormatInfo* OutputFormat(const Module& m, const std::string& output, const std::string& formatOption,
                               bool segmentsOnly, std::string& error) {
  // Accepts null as "does not fit", so the results of Find and OfPath can be passed in unchecked.
  auto fits = [&](const FormatInfo* f) { return f && (segmentsOnly ? f->Records() : f->Writes()); };
  const std::string choices = m.Choices(segmentsOnly ? &FormatInfo::Records : &FormatInfo::Writes, false);
  const FormatInfo* chosen = nullptr;
  if (!formatOption.empty()) {
    chosen = m.Find(formatOption);
    if (!fits(chosen)) {
      error = "--format is " + choices + ", not \"" + formatOption + "\"";
      return nullptr;
    }
  }
  // A sink takes what it is given.
  if (IsCharDevice(output)) return chosen ? chosen : m.Find("dav");
  const FormatInfo* named = m.OfPath(output);
  if (!fits(named)) {
    std::string dotted = m.Choices(segmentsOnly ? &FormatInfo::Records : &FormatInfo::Writes, true);
    error = "OUTPUT " + output + " does not end in " + dotted + ", the extensions of what the module writes";
    return nullptr;
  }
  // Both pointers lead into m.formats, so comparing addresses compares formats: clip.avi with
  // --format mp4 is refused here.
  if (chosen && chosen != named) {
    error = "OUTPUT " + output + " is named as " + named->name + ", not as the " + chosen->name +
            " that --format asks for (." + chosen->extensions[0] + "): players would take it for " +
            named->name;
    return nullptr;
  }
  return named;
}

// ---- Recorded files

bool ReaderUrl(const std::string& path, const std::string& format, std::string& url,
               bool recordedClock) {
  if (path.find("&from=") != std::string::npos || path.find("&len=") != std::string::npos)
    return false;
  // The key goes before the file name, which runs up to the next key a
  // reader knows.
  url = "filer://local?format=" + format + (recordedClock ? "&clock=recorded" : "") + "&filename=" + path;
  return true;
}

std::string OpenProblem(const std::string& path) {
  const std::string why = FileProblem(path);
  return why.empty() ? "" : "cannot open " + path + ": " + why;
}

std::string NoRecording(const std::string& path) { return "no recording found in " + path; }

bool DescribeFile(Module& m, const std::string& path, const std::string& format, Recording& out,
                  std::string& error, bool recordedClock) {
  error = OpenProblem(path);
  if (!error.empty()) return false;
  std::string url;
  if (!ReaderUrl(path, format, url, recordedClock)) {
    error = path + " cannot be named in a reader URL (it holds \"&from=\" or \"&len=\")";
    return false;
  }
  CZrFileDescList list;
  CZrFileDesc* d = list.AddTail(new CZrFileDesc(url.c_str()));
  m.getFileDesc(&list);
  // The outcome is judged by the entry and not by the call: no start time means no recording. out
  // is untouched until this has passed.
  if (d->GetTimeS().IsEmpty()) {
    error = NoRecording(path);
    return false;
  }
  out.start = d->GetTimeS();
  out.end = d->GetTimeE().IsEmpty() ? out.start : d->GetTimeE();
  out.videoCodec = d->videoCodec;
  out.audioCodec = d->audioCodec;
  return true;
}


// ---- Positioning at a key frame

CZrTime KeyFrameSearch::Start(const CZrTime& at, const CZrTime& fileStart) {
  m_at = m_target = at;
  m_fileStart = fileStart;
  m_stepMs = 1000;
  // m_good and m_bad need no reset: m_haveGood guards the first, and a bad probe sets the second
  // before the halving reads it.
  m_haveGood = m_halving = false;
  m_probes = 0;
  return m_target;
}

bool KeyFrameSearch::Next(bool landed, const CZrTime& key, CZrTime* next, bool* here) {
  // Good means a key frame at or before the wanted time; landing behind it, or on nothing, is bad.
  const bool good = landed && !(key > m_at);
  if (good) {
    m_good = m_target;
    m_haveGood = true;
  } else {
    m_bad = m_target;
  }
  ++m_probes;
  if (!m_halving) {
    if (!good && m_target > m_fileStart && m_probes < 64) {
      // Further back, twice as far each time.
      m_target = m_bad;
      // The steps add up to 1, 3, 7, 15 seconds back. For a wanted time of 10 s and key frames at
      // 4.5 s and 12 s, targets 10, 9 and 7 land on 12, and 3 lands on 4.5.
      m_target.Sub(m_stepMs);
      // Once held at the file's start, the target fails the test above, which ends the stepping
      // back.
      if (m_target < m_fileStart) m_target = m_fileStart;
      m_stepMs *= 2;
      *next = m_target;
      return true;
    }
    // The date-time itself lands at or before it, or nothing before it does
    // (the file's start then), or a first probe behind is good.
    if (!m_haveGood || m_probes == 1) {
      *next = m_haveGood ? m_good : m_target;
      *here = landed;
      // The last seek went to this very target, so the key frame in hand, if there is one, is its
      // landing.
      return false;
    }
    // From here m_good lies before m_bad, and each probe moves one of them toward the other.
    m_halving = true;
  }
  const int64_t span = CZrTime::GetTimeSpan(m_bad, m_good);
  if (span > 1 && m_probes < 128) {
    // In the example, good 3 s and bad 7 s give 5 s, which is bad, then 4 s, which is good, and so
    // on until the two are 1 apart, with good at 4.5 s.
    m_target = m_good;
    m_target.Add(span / 2);
    *next = m_target;
    return true;
  }
  *next = m_good;
  *here = good && !(m_target > m_good) && !(m_target < m_good);
  // If the last probe was bad, the caller holds the landing of another target and has to seek to
  // *next once more.
  return false;
}

}  // namespace zrtool
