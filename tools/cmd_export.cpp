// zrrecord export and play ROOT: clips across the catalogued segments.
#include <sys/stat.h>

#include "catalog_commands.h"
#include "clip_export.h"
#include "commands.h"
#include "module_loader.h"
#include "packet.h"

namespace zrtool {

// Turns command lines into clip requests on a catalogue root, either to write one output file or
// to play the packets without keeping them. Both commands take the same path: ParseClipArgs fills
// a ClipRequest, OpenRootArg opens the catalogue, LoadedModule gives the module, and ExportClip or
// PlayClip does the work and fills the ClipResult printed at the end. Options are checked before
// the catalogue and the module are opened. IsCataloguePlay looks at the raw arguments to tell
// whether a play command belongs to CataloguePlayMain.
const char kExportHelp[] =
    "usage: zrrecord export ROOT --camera C --from T --len S OUT.mp4|OUT.avi|OUT.dav\n"
    "       [--catalog URL]\n"
    "\n"
    "Writes S seconds of camera C's recording from T (a local date-time) into\n"
    "one file: the segments of the catalogue that hold the span are played one\n"
    "after another, whatever their formats, from the key frame at or before T.\n"
    "The times in OUT run on without a break; a gap between segments (the camera\n"
    "was off) is closed up, so S counts recorded media.\n";

namespace {

// On false the message has already been printed, so callers just return EXIT_USAGE. Without --len,
// lenMs keeps its 0, which means to the end of the recording.
bool ParseClipArgs(const Args& args, ClipRequest& req, const char* cmd) {
  if (!args.Has("camera") || !args.Has("from")) {
    Fail(EXIT_USAGE, "%s: needs --camera and --from (see zrrecord %s --help)", cmd, cmd);
    return false;
  }
  req.camera = args.Get("camera");
  if (!ParseTimeArg(args, "from", req.fromMs, cmd)) return false;
  if (args.Has("len")) {
    float s = 0;
    // Written as !(s > 0) rather than s <= 0 so that a NaN is refused too.
    if (!ParseFloat(args.Get("len"), s) || !(s > 0)) {
      Fail(EXIT_USAGE, "%s: --len needs a number of seconds above 0, not \"%s\"", cmd, args.Get("len").c_str());
      return false;
    }
    // Adding a half rounds to the nearest millisecond. As a float 0.7 is slightly less than 0.7,
    // giving 699.99999 ms: the cast alone would make 699, with the half it makes 700.
    req.lenMs = (int64_t)((double)s * 1000.0 + 0.5);
  }
  return true;
}

}  // namespace

int ExportMain(const std::vector<std::string>& argv) {
  Args args;
  std::string error;
  if (!args.Parse(argv, {{"camera", true}, {"from", true}, {"len", true}, {"catalog", true}, {"help", false}},
                  error))
    return Fail(EXIT_USAGE, "export: %s (see zrrecord export --help)", error.c_str());
  if (args.Has("help")) {
    fputs(kExportHelp, stdout);
    return EXIT_OK;
  }
  if (args.Positional().size() != 2)
    return Fail(EXIT_USAGE, "export: needs ROOT and OUT (see zrrecord export --help)");
  ClipRequest req;
  if (!ParseClipArgs(args, req, "export")) return EXIT_USAGE;
  // Play may leave --len out and run to the end of the recording; an export has to state its
  // length.
  if (!args.Has("len")) return Fail(EXIT_USAGE, "export: needs --len S");
  const std::string out = args.Positional()[1];
  const std::string fmt = FormatOfPath(out);
  if (fmt != "mp4" && fmt != "avi" && fmt != "dav")
    return Fail(EXIT_USAGE, "export: OUT is an .mp4, .avi or .dav file, not \"%s\"", out.c_str());
  CatalogRoot r;
  int code;
  // OpenRootArg sets code when it fails; code has no value before that and is read only then.
  if (!OpenRootArg(args, r, "export", code)) return code;
  Module* m = LoadedModule();
  if (!m) return EXIT_FAILED;
  ClipResult res;
  // The total is 1.0 because ExportClip reports its progress as a fraction.
  Progress bar("exporting", 1.0);
  bool ok = ExportClip(*m, r, req, out, fmt, res, [&](double f) { bar.Update(f); });
  // Ended before the result is looked at, so that neither the error nor the summary is printed
  // into the bar's line.
  bar.Finish();
  if (!ok) return Fail(EXIT_FAILED, "export: %s", res.error.c_str());
  printf("exported %llu packets (%llu video frames, %llu audio packets) from %zu segment%s into %s: %s to %s\n",
         (unsigned long long)res.packets, (unsigned long long)res.videoFrames,
         (unsigned long long)res.audioPackets, res.segments.size(), res.segments.size() == 1 ? "" : "s",
         out.c_str(), LocalText(res.firstMs).c_str(), LocalText(res.lastMs).c_str());
  return EXIT_OK;
}

// Works on the raw arguments, before any parsing, and knows both spellings, "--camera C" and
// "--camera=C". The nine characters compared include the equals sign, so "--cameras" does not
// match.
bool IsCataloguePlay(const std::vector<std::string>& argv) {
  // A folder of its own may be named like a file (cam.dav): the camera
  // option is what tells a root.
  for (const std::string& a : argv)
    if (a == "--camera" || a.compare(0, 9, "--camera=") == 0) return true;
  return false;
}

int CataloguePlayMain(const std::vector<std::string>& argv) {
  Args args;
  std::string error;
  if (!args.Parse(argv, {{"camera", true}, {"from", true}, {"len", true}, {"catalog", true}, {"quiet", false},
                         {"help", false}},
                  error))
    return Fail(EXIT_USAGE, "play: %s (see zrrecord play --help)", error.c_str());
  if (args.Positional().size() != 1)
    return Fail(EXIT_USAGE, "play: needs ROOT with --camera (see zrrecord play --help)");
  ClipRequest req;
  if (!ParseClipArgs(args, req, "play")) return EXIT_USAGE;
  CatalogRoot r;
  int code;
  if (!OpenRootArg(args, r, "play", code)) return code;
  Module* m = LoadedModule();
  if (!m) return EXIT_FAILED;
  ClipResult res;
  const bool quiet = args.Has("quiet");
  size_t lastSegments = 0;
  // Reads res while PlayClip is still filling it. The first-packet line depends on res.packets
  // still being 0 when the sink gets that packet, so a packet must be counted after its sink call.
  ClipSink sink = [&](CPacket* p, int64_t outMs) {
    // A changed count means that another segment has begun. Only the newest is named: if two were
    // added between two packets, the earlier one gets no line.
    if (!quiet && res.segments.size() != lastSegments) {
      lastSegments = res.segments.size();
      printf("segment %s\n", res.segments.back().c_str());
    }
    if (!quiet && res.packets == 0)
      printf("first packet %s %s\n", FrameTypeName(p->FrameGetType()), LocalText(outMs).c_str());
    // Never asks to stop, so the clip runs to its own end. With --quiet the lines above are left
    // out, but the closing summary is still printed.
    return true;
  };
  if (!PlayClip(*m, r, req, sink, res)) return Fail(EXIT_FAILED, "play: %s", res.error.c_str());
  printf("played %llu video and %llu audio packets (%llu bytes) from %zu segment%s, %s to %s\n",
         (unsigned long long)res.videoFrames, (unsigned long long)res.audioPackets,
         (unsigned long long)res.bytes, res.segments.size(), res.segments.size() == 1 ? "" : "s",
         LocalText(res.firstMs).c_str(), LocalText(res.lastMs).c_str());
  return EXIT_OK;
}

}  // namespace zrtool
