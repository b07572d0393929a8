// zrrecord index: the catalogue of a root made to match its files.
#include "catalog_commands.h"
#include "commands.h"
#include "module_loader.h"

namespace zrtool {

// Brings a root's catalogue into line with the files under it and prints what changed. IndexMain
// settles help and usage errors first, then opens the root, then fetches the module whose readers
// describe new files. It hands both to Reconcile, whose callback drives the progress bar.
const char kIndexHelp[] =
    "usage: zrrecord index ROOT [--catalog URL]\n"
    "\n"
    "Rebuilds or reconciles the catalogue of ROOT from the files under it: rows\n"
    "whose file is gone are removed, and every .dav, .avi and .mp4 recording\n"
    "without a row is described by the module's readers and entered (its camera\n"
    "is its folder below ROOT, or for a file in ROOT itself its name without a\n"
    "_N number). Segments that a recorder has open are left to it. A deleted or\n"
    "damaged recordings.db is made again this way.\n";

int IndexMain(const std::vector<std::string>& argv) {
  Args args;
  std::string error;
  if (!args.Parse(argv, {{"catalog", true}, {"help", false}}, error))
    return Fail(EXIT_USAGE, "index: %s (see zrrecord index --help)", error.c_str());
  if (args.Has("help")) {
    fputs(kIndexHelp, stdout);
    return EXIT_OK;
  }
  if (args.Positional().size() != 1) return Fail(EXIT_USAGE, "index: needs ROOT (see zrrecord index --help)");
  CatalogRoot r;
  int code;
  // On failure the message has been given by then, and code holds the exit status to return.
  if (!OpenRootArg(args, r, "index", code)) return code;
  Module* m = LoadedModule();
  if (!m) return EXIT_FAILED;
  ReconcileCounts n;
  Progress bar("indexing", 1.0);
  bool ok = Reconcile(*m, r, n, error, [&](size_t done, size_t total) {
    if (!bar.Due()) return;
    // The total becomes known inside Reconcile, so it replaces the 1.0 given to the constructor
    // here.
    bar.SetTotal((double)total);
    bar.Update((double)done);
  });
  // The bar is ended before the error or the summary line is written.
  bar.Finish();
  if (!ok) return Fail(EXIT_FAILED, "index: %s", error.c_str());
  printf("indexed %s: %d row%s kept, %d added, %d removed (file gone)", r.root.c_str(), n.kept,
         n.kept == 1 ? "" : "s", n.added, n.removed);
  if (n.unreadable) printf(", %d file%s without a recording", n.unreadable, n.unreadable == 1 ? "" : "s");
  printf("\n");
  return EXIT_OK;
}

}  // namespace zrtool
