// zrrecord: a host program of the recording module. It loads libZrRecord.so
// and drives the module only through its exports and interface classes.
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "module_loader.h"
#if defined(ZRTOOL_CATALOG)
#  include "catalog_commands.h"
#endif
#include "zr_print.h"

#if defined(_WIN32)
#  include <windows.h>
#  include <shellapi.h>
#endif

namespace zrtool {

Module* LoadedModule() {
  static Module module;
  static bool tried = false, loaded = false;
  if (!tried) {
    tried = true;
    std::string error;
    loaded = LoadModule(module, error);
    if (!loaded) Fail(EXIT_FAILED, "%s", error.c_str());
  }
  return loaded ? &module : nullptr;
}

}  // namespace zrtool

namespace {

const char kHelp[] =
    "usage: zrrecord COMMAND [ARGS...]\n"
    "\n"
    "A host of the recording module libZrRecord.so: records media into DAV (and\n"
    "the other formats the module builds), plays recordings back and describes them.\n"
    "\n"
    "commands:\n"
    "  record INPUT OUTPUT [--format dav|jpg|...] [--size-mb N] [--time-s N]\n"
    "         [--naming 0|1|2] [--split] [--start ISO8601] [--duration S]\n"
    "         [--timeout S] [--reconnect]   (INPUT: a file, a URL or an .sdp file)\n"
    "  play FILE [--from ISO8601] [--len S] [--seek ISO8601 | --seek-frame N |\n"
    "         --seek-ratio R] [--backward] [--dump-video OUT] [--quiet]\n"
    "  info FILE... [--json]\n"
    "  convert IN OUT [--format dav|avi|mp4] [--from ISO8601] [--len S]\n"
    "         [--size-mb N] [--time-s N] [--split]\n"
    "  repair FILE.avi\n"
    "  list ROOT [--camera C] [--from T] [--to T] [--json]\n"
    "  index ROOT\n"
    "  play ROOT --camera C --from T [--len S]\n"
    "  export ROOT --camera C --from T --len S OUT.mp4|avi|dav\n"
    "  protect ROOT --camera C --from T --to T [--unprotect]\n"
    "         (catalogued roots: record ... --root ROOT; not in the Windows build)\n"
    "  serve ROOT [--listen HOST:PORT] [--token T]   (the recordings on a web page)\n"
    "  demo [DIR]\n"
    "\n"
    "zrrecord COMMAND --help tells more. Exit status: 0 success, 1 failure, 2 bad\n"
    "arguments. The module is loaded from ZRRECORD_LIB if set, else from beside\n"
    "the program (../lib), the build or the installed lib folder.\n";

}  // namespace

// The module's debug texts are for its developers: shown on standard error
// only when ZRRECORD_DEBUG is set, so that the program's own output and its
// JSON stay clean.
void DropDebugText(void*, const char*) {}

#if defined(_WIN32)
// The command line in UTF-8, the encoding of every path the module takes
// (the narrow argv holds the system's code page, which not every name fits).
std::vector<std::string> Utf8CommandLine(int argc, char** argv) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!w) return std::vector<std::string>(argv, argv + argc);
  for (int i = 0; i < n; ++i) out.push_back(zrtool::WideToUtf8(w[i]));
  LocalFree(w);
  return out;
}
#endif

int main(int argc, char** argv) {
  using namespace zrtool;
#if defined(_WIN32)
  std::vector<std::string> utf8Args = Utf8CommandLine(argc, argv);
  std::vector<char*> utf8Argv;
  for (std::string& a : utf8Args) utf8Argv.push_back(&a[0]);
  utf8Argv.push_back(nullptr);
  argc = (int)utf8Args.size();
  argv = utf8Argv.data();
  // Names are printed in UTF-8 too.
  SetConsoleOutputCP(CP_UTF8);
#endif
  const char* debug = getenv("ZRRECORD_DEBUG");
  if (!debug || !*debug || strcmp(debug, "0") == 0) ZrSetPrintSink(DropDebugText, nullptr);
  if (argc < 2) {
    fputs(kHelp, stderr);
    return EXIT_USAGE;
  }
  std::string cmd = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    if (!rest.empty()) {
      const std::string& c = rest[0];
      const char* text = c == "record" ? kRecordHelp : c == "play" ? kPlayHelp
                         : c == "info" ? kInfoHelp : c == "demo" ? kDemoHelp
                         : c == "convert" ? kConvertHelp : c == "repair" ? kRepairHelp
#if defined(ZRTOOL_CATALOG)
                         : c == "list" ? kListHelp : c == "index" ? kIndexHelp
                         : c == "export" ? kExportHelp : c == "protect" ? kProtectHelp
#endif
#if defined(ZRRECORD_HAVE_SERVE)
                         : c == "serve" ? kServeHelp
#endif
                         : nullptr;
      if (!text) return Fail(EXIT_USAGE, "unknown command \"%s\"", c.c_str());
      fputs(text, stdout);
      return EXIT_OK;
    }
    fputs(kHelp, stdout);
    return EXIT_OK;
  }
  if (cmd == "--version") {
    printf("zrrecord %s\n", ZRRECORD_VERSION);
    return EXIT_OK;
  }
#if defined(ZRTOOL_CATALOG)
  if (cmd == "list") return ListMain(rest);
  if (cmd == "index") return IndexMain(rest);
  if (cmd == "export") return ExportMain(rest);
  if (cmd == "protect") return ProtectMain(rest);
  if (cmd == "play" && IsCataloguePlay(rest)) return CataloguePlayMain(rest);
#endif
  if (cmd == "record") return RecordMain(rest);
  if (cmd == "play") return PlayMain(rest);
  if (cmd == "info") return InfoMain(rest);
  if (cmd == "demo") return DemoMain(rest);
  if (cmd == "convert") return ConvertMain(rest);
  if (cmd == "repair") return RepairMain(rest);
#if defined(ZRRECORD_HAVE_SERVE)
  if (cmd == "serve") return ServeMain(rest);
#endif
  return Fail(EXIT_USAGE, "unknown command \"%s\" (see zrrecord --help)", cmd.c_str());
}
