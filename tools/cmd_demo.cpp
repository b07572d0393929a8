// zrrecord demo: the bundled sample recorded, described and played back.
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#  include <windows.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "commands.h"
#include "module_loader.h"

namespace zrtool {

// Runs the record, info and play commands in one process on a sample clip, each step fed by what
// the one before it left. DemoMain settles the sample, the folder and the module first, then fills
// an Args by hand for each command and calls its Run function directly. The list of files in
// RecordSummary drives the later steps: info takes them all, play takes one. A step that does not
// answer EXIT_OK ends the demo with that step's code. The recorded files stay in the folder.
const char kDemoHelp[] =
    "usage: zrrecord demo [DIR]\n"
    "\n"
    "Records the bundled sample (6 s of H.264 with G.711 audio) into DAV segments\n"
    "of about 2 seconds in DIR (a new temporary folder when omitted), lists them\n"
    "with info, plays one back into an H.264 elementary stream, and says where\n"
    "the files are. The sample is looked for in ZRRECORD_SAMPLE, then beside the\n"
    "program (../share/zrrecord/sample.mkv), then where it was installed or built.\n";

namespace {

std::string FindSample() {
  std::vector<std::string> candidates;
  const char* env = getenv("ZRRECORD_SAMPLE");
  // Returned without the Readable test below, so a path set here is final: a wrong one does not
  // fall back to the bundled copies.
  if (env && *env) return env;
  std::string dir = ProgramDir();
  if (!dir.empty()) candidates.push_back(dir + "/../share/zrrecord/sample.mkv");
  candidates.push_back(ZRRECORD_INSTALL_SAMPLE);
  candidates.push_back(ZRRECORD_SOURCE_SAMPLE);
  for (const std::string& c : candidates) {
    if (Readable(c)) return c;
  }
  // Empty tells the caller that no candidate could be read.
  return "";
}

#if defined(_WIN32)
// A new folder "zrrecord-demo-<n>" in the user's temporary folder (TMP or
// TEMP, as the system says); its name in UTF-8.
std::string NewTempDir() {
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
  if (n == 0 || n > MAX_PATH) return "";
  // The process id goes into the upper bits, so that two processes starting in the same tick are
  // likely to begin at different numbers.
  const unsigned base = GetTickCount() ^ (GetCurrentProcessId() << 16);
  for (unsigned i = 0; i < 1000; ++i) {
    std::wstring dir = std::wstring(tmp) + L"zrrecord-demo-" + std::to_wstring(base + i);
    if (CreateDirectoryW(dir.c_str(), nullptr)) {
      return WideToUtf8(dir.c_str());
    }
    // A name already taken moves on to the next number. Another error would most likely recur for
    // each name, so the search ends there.
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  // The caller prints strerror(errno), while the Win32 calls report through GetLastError, so errno
  // is set by hand.
  errno = EACCES;
  return "";
}
#else
std::string NewTempDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zrrecord-demo-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable, null-terminated
  // copy of the pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return "";
  return buf.data();
}
#endif

// Cuts at the last dot of the whole path: "/tmp/x/demo_1.dav" gives "/tmp/x/demo_1". The file name
// must have an extension, or a dot in a folder's name would be taken for it.
std::string Stem(const std::string& path) {
  size_t dot = path.find_last_of('.');
  return dot == std::string::npos ? path : path.substr(0, dot);
}

}  // namespace

int DemoMain(const std::vector<std::string>& argv) {
  Args args;
  std::string error;
  if (!args.Parse(argv, {{"help", false}}, error))
    return Fail(EXIT_USAGE, "demo: %s (see zrrecord demo --help)", error.c_str());
  if (args.Has("help")) {
    fputs(kDemoHelp, stdout);
    return EXIT_OK;
  }
  if (args.Positional().size() > 1) return Fail(EXIT_USAGE, "demo: takes at most one DIR");

  std::string sample = FindSample();
  if (sample.empty())
    return Fail(EXIT_FAILED, "the bundled sample is missing (looked in ZRRECORD_SAMPLE, %s and %s)",
                ZRRECORD_INSTALL_SAMPLE, ZRRECORD_SOURCE_SAMPLE);
  std::string dir;
  if (args.Positional().empty()) {
    dir = NewTempDir();
    if (dir.empty()) return Fail(EXIT_FAILED, "cannot create a temporary folder: %s", strerror(errno));
  } else {
    dir = args.Positional()[0];
    std::error_code ec;
    // Missing parents are made too, and a folder that already exists is no error. With ec the call
    // reports failure there instead of throwing.
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(EXIT_FAILED, "cannot create %s: %s", dir.c_str(), ec.message().c_str());
  }
  if (!LoadedModule()) return EXIT_FAILED;

  // The split rule names the segments demo.dav, demo_1.dav, demo_2.dav, ...
  // whatever the folder's name holds.
  std::string output = dir + "/demo.dav";
  printf("== Recording %s into DAV segments of about 2 seconds\n", sample.c_str());
  // When stdout is a pipe or a file it is buffered; flushing keeps this heading ahead of whatever
  // the command writes to stderr.
  fflush(stdout);
  Args rec;
  rec.AddPositional(sample);
  rec.AddPositional(output);
  rec.Set("format", "dav");
  rec.Set("time-s", "2");
  // A flag has no value, so an empty text marks it as given.
  rec.Set("split", "");
  RecordSummary recorded;
  int r = RunRecord(rec, &recorded);
  if (r != EXIT_OK) return r;
  // The steps below index files[0], so an empty list has to end here.
  if (recorded.files.empty()) return Fail(EXIT_FAILED, "the writer announced no segment");

  printf("\n== Describing the segments (zrrecord info)\n");
  fflush(stdout);
  Args info;
  for (const std::string& f : recorded.files) info.AddPositional(f);
  r = RunInfo(info);
  if (r != EXIT_OK) return r;

  // The second segment is played when there is one; a sample too short to be split leaves only the
  // first.
  const std::string& played = recorded.files.size() > 1 ? recorded.files[1] : recorded.files[0];
  std::string dump = Stem(played) + ".h264";
  printf("\n== Playing %s back (zrrecord play --quiet --dump-video)\n", played.c_str());
  fflush(stdout);
  Args play;
  play.AddPositional(played);
  play.Set("quiet", "");
  play.Set("dump-video", dump);
  PlaySummary playSum;
  r = RunPlay(play, &playSum);
  if (r != EXIT_OK) return r;

  printf("\n== What happened\n");
  printf("  1. The sample (%s, %.1f s) was read with libavformat and\n"
         "     handed packet by packet to the DAV writer of the module\n"
         "     %s,\n"
         "     which cut it at key frames into %zu segments in %s.\n",
         recorded.inputDesc.c_str(), recorded.mediaSeconds, LoadedModule()->path.c_str(),
         recorded.files.size(), dir.c_str());
  printf("  2. The module's file descriptions gave each segment's times (the table).\n");
  printf("  3. The DAV reader delivered %llu video and %llu audio packets of\n"
         "     %s; its video is in %s.\n",
         (unsigned long long)playSum.videoPackets, (unsigned long long)playSum.audioPackets,
         played.c_str(), dump.c_str());
  const std::string self = ProgramCommand();
  printf("\nTry: %s play %s\n"
         "     %s info --json %s/*.dav\n"
         "     ffplay %s\n",
         self.c_str(), recorded.files[0].c_str(), self.c_str(), dir.c_str(), dump.c_str());
  return EXIT_OK;
}

}  // namespace zrtool
