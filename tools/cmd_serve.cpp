// zrrecord serve: the recordings of a root on a web page, through the HTTP
// server of libZrRecordServe.so. The catalogue says what was recorded where;
// clips and pictures come from the module's readers and writers.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "commands.h"
#include "module_loader.h"
#include "serve/serve_api.h"
#include "serve_backend.h"
#include "segment_catalog.h"

namespace zrtool {

// Turns a command line into a running web server: ServeMain checks every option, then opens the
// catalogue, loads the web library, makes a cache folder and blocks in the library's run until it
// returns. Two globals carry the server and its function table to the signal handler, which has no
// other way to reach them. The order matters at both ends: the globals are set before the handlers
// are installed, and the server pointer is cleared before the server is destroyed. Bad arguments
// end with EXIT_USAGE, later failures with EXIT_FAILED.
const char kServeHelp[] =
    "usage: zrrecord serve ROOT [options]\n"
    "\n"
    "Serves the recordings catalogued in ROOT on a web page: per camera a\n"
    "timeline of each day with what was recorded and the gaps, pictures along\n"
    "it, a player that plays from the clicked moment across segments, and the\n"
    "shown span as an MP4 download. The page's API is JSON under /api/ (the\n"
    "README describes it).\n"
    "\n"
    "  --listen HOST:PORT  where to listen (default 127.0.0.1:8080; port 0 takes\n"
    "                   a free one and prints it)\n"
    "  --token T        every request must carry T (an Authorization: Bearer T\n"
    "                   header or ?token=T); needed for any address that is not\n"
    "                   loopback\n"
    "  --token-file F   the token is F's first line (keeps it out of ps)\n"
    "  --catalog URL    the catalogue (default: sqlite:ROOT/recordings.db)\n"
    "  --max-clip-s N   the longest clip a request may ask for (default 3600)\n"
    "  --cache-mb N     disk kept for recent clips (default 256)\n"
    "\n"
    "Ends on SIGINT or SIGTERM.\n";

namespace {

const char kServeLib[] = "libZrRecordServe.so";

// Looks for the web library beside the loaded module: a module at /opt/zr/lib/x.so gives
// /opt/zr/lib/libZrRecordServe.so. Without a module, or with no slash in its path, the bare name
// is left to dlopen's own search. The handle stays open because the caller keeps calling through
// the returned table.
const zrserve::ServeApi* ServeLibrary(std::string& error) {
  std::string path = kServeLib;
  if (Module* m = LoadedModule()) {
    size_t slash = m->path.find_last_of('/');
    if (slash != std::string::npos) path = m->path.substr(0, slash + 1) + kServeLib;
  }
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto get = h ? reinterpret_cast<zrserve::ZrServeApiFn>(dlsym(h, "ZrServeApi")) : nullptr;
  const zrserve::ServeApi* api = get ? get() : nullptr;
  // A table of another version is refused, since its layout may not match the header compiled in
  // here.
  if (api && api->version == zrserve::ZR_SERVE_API_VERSION) return api;
  // dlerror is asked only when dlopen failed; a missing symbol or a version mismatch gives the
  // message without a reason.
  const char* e = h ? nullptr : dlerror();
  error = "cannot load the web library " + path + (e ? std::string(": ") + e : std::string());
  return nullptr;
}

// True for an address only this machine reaches (127.0.0.0/8, ::1, localhost).
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  unsigned a, b, c, d;
  char tail;
  if (sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4) return a == 127 && b < 256 && c < 256 && d < 256;
  return false;
}

std::atomic<zrserve::WebServer*> g_server{nullptr};
const zrserve::ServeApi* g_api = nullptr;

void OnStopSignal(int) {
  // The server's stop only sets a flag and shuts the listening socket: safe here.
  if (zrserve::WebServer* s = g_server.load()) g_api->stop(s);
}

void PrintListening(void* ctx, int port) {
  const std::string& host = *static_cast<const std::string*>(ctx);
  bool v6 = host.find(':') != std::string::npos;
  printf("serving on http://%s%s%s:%d/\n", v6 ? "[" : "", host.c_str(), v6 ? "]" : "", port);
  fflush(stdout);
}

// Splits at the last colon, as an IPv6 host has colons of its own: "[::1]:8080" gives ::1 and
// 8080. An empty host or a port above 65535 fails; port 0 passes.
bool SplitListen(const std::string& text, std::string& host, int& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  uint32_t p = 0;
  if (host.empty() || !ParseU32(text.substr(colon + 1), p) || p > 65535) return false;
  port = (int)p;
  return true;
}

}  // namespace

int ServeMain(const std::vector<std::string>& argv) {
  Args args;
  std::string error;
  if (!args.Parse(argv, {{"listen", true}, {"token", true}, {"token-file", true}, {"catalog", true},
                         {"max-clip-s", true}, {"cache-mb", true}, {"help", false}}, error))
    return Fail(EXIT_USAGE, "serve: %s (zrrecord serve --help)", error.c_str());
  if (args.Has("help")) {
    fputs(kServeHelp, stdout);
    return EXIT_OK;
  }
  if (args.Positional().size() != 1) return Fail(EXIT_USAGE, "serve: one ROOT folder, please (zrrecord serve --help)");
  const std::string root = args.Positional()[0];
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(EXIT_USAGE, "serve: %s is not a folder", root.c_str());

  zrserve::ServeOptions options;
  if (args.Has("listen") && !SplitListen(args.Get("listen"), options.host, options.port))
    return Fail(EXIT_USAGE, "serve: --listen takes HOST:PORT, e.g. 127.0.0.1:8080");
  options.token = args.Get("token");
  if (args.Has("token-file")) {
    std::ifstream in(args.Get("token-file"));
    if (!in) return Fail(EXIT_USAGE, "serve: cannot read the token file %s", args.Get("token-file").c_str());
    // The file's line replaces any --token value.
    std::getline(in, options.token);
    while (!options.token.empty() && (options.token.back() == '\r' || options.token.back() == ' '))
      options.token.pop_back();
    // Refused here because on a loopback address the check below would let an empty token through.
    if (options.token.empty()) return Fail(EXIT_USAGE, "serve: the token file %s is empty", args.Get("token-file").c_str());
  }
  if (!IsLoopbackHost(options.host) && options.token.empty())
    return Fail(EXIT_USAGE, "serve: %s is reachable from other machines: give --token or --token-file",
                options.host.c_str());
  if (args.Has("max-clip-s")) {
    uint32_t n = 0;
    if (!ParseU32(args.Get("max-clip-s"), n) || n == 0) return Fail(EXIT_USAGE, "serve: --max-clip-s takes whole seconds above 0");
    options.maxClipS = n;
  }
  if (args.Has("cache-mb")) {
    uint32_t n = 0;
    if (!ParseU32(args.Get("cache-mb"), n)) return Fail(EXIT_USAGE, "serve: --cache-mb takes a whole number");
    // Megabytes to bytes: 256 becomes 268435456. The cast comes first so that the shift is done in
    // size_t, not in 32 bits.
    options.clipCacheBytes = (size_t)n << 20;
  }

  CatalogRoot catalog;
  if (!OpenCatalogRoot(root, args.Get("catalog"), catalog, error)) return Fail(EXIT_FAILED, "serve: %s", error.c_str());
  Module* module = LoadedModule();
  if (!module) return EXIT_FAILED;
  const zrserve::ServeApi* api = ServeLibrary(error);
  if (!api) return Fail(EXIT_FAILED, "serve: %s", error.c_str());

  // Clips are kept in a folder of their own while they are cached.
  const char* tmpEnv = getenv("TMPDIR");
  std::string cacheTmpl = std::string(tmpEnv && *tmpEnv ? tmpEnv : "/tmp") + "/zrserve-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in a zero
  // byte.
  std::vector<char> cacheBuf(cacheTmpl.begin(), cacheTmpl.end());
  cacheBuf.push_back(0);
  if (!mkdtemp(cacheBuf.data())) return Fail(EXIT_FAILED, "serve: cannot make a folder for clips in %s", cacheTmpl.c_str());
  options.cacheDir = cacheBuf.data();

  // The server is given a pointer to this backend, so the backend has to outlive it; destroy runs
  // before this scope ends.
  ServeBackend backend(*module, catalog);
  zrserve::WebServer* server = api->create(&backend, &options);
  g_api = api;
  // Set after g_api, so a handler that sees a server also has the table to stop it with.
  g_server = server;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Otherwise writing to a connection the browser has closed could end the whole process.
  signal(SIGPIPE, SIG_IGN);
  char why[256] = "";
  bool ok = api->run(server, &PrintListening, &options.host, why, sizeof why);
  error = why;
  // From here on a signal finds null and does nothing, instead of touching a server being
  // destroyed.
  g_server = nullptr;
  api->destroy(server);
  // rmdir removes only an empty folder; its result does not affect the exit status.
  rmdir(options.cacheDir.c_str());
  if (!ok) return Fail(EXIT_FAILED, "serve: %s", error.c_str());
  return EXIT_OK;
}

}  // namespace zrtool
