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

using namespace zrtool;

namespace {

// play FILE, or play ROOT --camera C of a catalogued root.
int PlayEntry(const std::vector<std::string>& argv) {
#if defined(ZRTOOL_CATALOG)
  if (IsCataloguePlay(argv)) return CataloguePlayMain(argv);
#endif
  return PlayMain(argv);
}

// The commands, in the order the help lists them. A command is one row: its
// name, its entry, its --help text and its line in the list of commands.
struct Command {
  const char* name;
  int (*main)(const std::vector<std::string>& argv);
  const char* help;
  const char* synopsis;
};

const Command kCommands[] = {
    {"record", &RecordMain, kRecordHelp,
     "record INPUT OUTPUT [--format dav|avi|mp4|jpg] [--size-mb N] [--time-s N]\n"
     "       [--naming 0|1|2] [--split] [--start ISO8601] [--duration S] [--realtime] [--sync]\n"
     "       [--timeout S] [--reconnect] [--reserve-mb N]   (INPUT: a file, a URL or an .sdp file)"},
    {"play", &PlayEntry, kPlayHelp,
     "play FILE [--from ISO8601] [--len S] [--seek ISO8601 | --seek-frame N |\n"
     "       --seek-ratio R] [--backward] [--dump-video OUT] [--quiet] [--clock recorded]"},
    {"info", &InfoMain, kInfoHelp, "info FILE... [--json] [--clock recorded]"},
    {"convert", &ConvertMain, kConvertHelp,
     "convert IN OUT [--format dav|avi|mp4] [--from ISO8601] [--len S]\n"
     "       [--size-mb N] [--time-s N] [--split] [--reserve-mb N] [--clock recorded]"},
    {"repair", &RepairMain, kRepairHelp, "repair FILE.avi | FILE.mp4"},
#if defined(ZRTOOL_CATALOG)
    {"list", &ListMain, kListHelp, "list ROOT [--camera C] [--from T] [--to T] [--json]"},
    {"index", &IndexMain, kIndexHelp, "index ROOT"},
    {"export", &ExportMain, kExportHelp, "export ROOT --camera C --from T --len S OUT.mp4|avi|dav"},
    {"protect", &ProtectMain, kProtectHelp,
     "protect ROOT --camera C --from T --to T [--unprotect]\n"
     "       (catalogued roots: record ... --root ROOT; play ROOT --camera C --from T [--len S];\n"
     "       not in the Windows build)"},
#endif
#if defined(ZRRECORD_HAVE_SERVE)
    {"serve", &ServeMain, kServeHelp, "serve ROOT [--listen HOST:PORT] [--token T]   (the recordings on a web page)"},
#endif
    {"demo", &DemoMain, kDemoHelp, "demo [DIR]"},
};

const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

void PrintHelp(FILE* out) {
  fputs("usage: zrrecord COMMAND [ARGS...]\n"
        "\n"
        "A host of the recording module libZrRecord.so: records media into DAV (and\n"
        "the other formats the module builds), plays recordings back and describes them.\n"
        "\n"
        "commands:\n",
        out);
  for (const Command& c : kCommands) fprintf(out, "  %s\n", c.synopsis);
  fputs("\n"
        "zrrecord COMMAND --help tells more. Exit status: 0 success, 1 failure, 2 bad\n"
        "arguments. The module is loaded from ZRRECORD_LIB if set, else from beside\n"
        "the program (../lib), the build or the installed lib folder.\n",
        out);
}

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
  SetProgramArg0(argc > 0 ? argv[0] : nullptr);
  const char* debug = getenv("ZRRECORD_DEBUG");
  if (!debug || !*debug || strcmp(debug, "0") == 0) ZrSetPrintSink(DropDebugText, nullptr);
  if (argc < 2) {
    PrintHelp(stderr);
    return EXIT_USAGE;
  }
  std::string cmd = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    if (!rest.empty()) {
      const Command* c = FindCommand(rest[0]);
      if (!c) return Fail(EXIT_USAGE, "unknown command \"%s\"", rest[0].c_str());
      fputs(c->help, stdout);
      return EXIT_OK;
    }
    PrintHelp(stdout);
    return EXIT_OK;
  }
  if (cmd == "--version") {
    printf("zrrecord %s\n", ZRRECORD_VERSION);
    return EXIT_OK;
  }
  if (const Command* c = FindCommand(cmd)) return c->main(rest);
  return Fail(EXIT_USAGE, "unknown command \"%s\" (see zrrecord --help)", cmd.c_str());
}
