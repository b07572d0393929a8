// zrrecord protect: segments that retention keeps (a clip held as evidence).
#include "catalog_commands.h"
#include "commands.h"

namespace zrtool {

// Sets or clears the protected mark on a catalogue's segments by camera and time span: the
// arguments are checked before the catalogue is opened, and a single SetProtected call then makes
// the change and counts it.
const char kProtectHelp[] =
    "usage: zrrecord protect ROOT --camera C --from T --to T [--unprotect] [--catalog URL]\n"
    "\n"
    "Marks the segments of camera C that overlap the span from T to T (local\n"
    "date-times) as protected: retention (--keep-size, --keep-days, --keep-free)\n"
    "never deletes them. --unprotect clears the mark. --camera all marks every\n"
    "camera's segments.\n";

int ProtectMain(const std::vector<std::string>& argv) {
  Args args;
  std::string error;
  if (!args.Parse(argv, {{"camera", true}, {"from", true}, {"to", true}, {"unprotect", false},
                         {"catalog", true}, {"help", false}},
                  error))
    return Fail(EXIT_USAGE, "protect: %s (see zrrecord protect --help)", error.c_str());
  // Tested before the required arguments, so that --help works without ROOT or a span.
  if (args.Has("help")) {
    fputs(kProtectHelp, stdout);
    return EXIT_OK;
  }
  if (args.Positional().size() != 1 || !args.Has("camera") || !args.Has("from") || !args.Has("to"))
    return Fail(EXIT_USAGE, "protect: needs ROOT, --camera, --from and --to (see zrrecord protect --help)");
  int64_t from = 0, to = 0;
  if (!ParseTimeArg(args, "from", from, "protect") || !ParseTimeArg(args, "to", to, "protect")) return EXIT_USAGE;
  // Equal times pass, giving a span of one instant.
  if (to < from) return Fail(EXIT_USAGE, "protect: --to is before --from");
  CatalogRoot r;
  int code;
  if (!OpenRootArg(args, r, "protect", code)) return code;
  std::string camera = args.Get("camera");
  // From here on an empty name stands for every camera, in the call and in the message.
  if (camera == "all") camera.clear();
  int64_t changed = 0;
  const bool on = !args.Has("unprotect");
  if (!r.cat->SetProtected(r.key, camera, from, to, on, &changed, error))
    return Fail(EXIT_FAILED, "protect: %s", error.c_str());
  // The string built for "camera NAME" lives until printf returns, so its c_str() stays valid.
  printf("%s %lld segment%s of %s\n", on ? "protected" : "unprotected", (long long)changed,
         changed == 1 ? "" : "s", camera.empty() ? "every camera" : ("camera " + camera).c_str());
  // A count of 0 is printed above and still ends in EXIT_FAILED, so a script notices a span that
  // matched nothing.
  if (changed == 0) return Fail(EXIT_FAILED, "protect: no segment of that camera overlaps that span");
  return EXIT_OK;
}

}  // namespace zrtool
