// The catalogue: `zrrecord list` of a root of 10,000 segments (whole
// processes, text and JSON, SQLite in the root and a PostgreSQL server when
// one is given), the query alone in process, and rows added one transaction
// at a time as recorders add them.
//   catalog_bench --zrrecord PATH [--segments N] [--rounds N] [--postgres CONNINFO]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "zr_catalog.h"

using namespace zrbench;

namespace {

// Rows are dealt to the cameras in turn. Row 35, for example, is cam3 (35 % 16) with k = 2, so its
// path is cam3/2.dav and it starts 120000 ms after t0. The camera and k together make each path
// unique, which removal by path relies on.
std::vector<ZrSegmentRow> MakeRows(const std::string& rootKey, int n) {
  std::vector<ZrSegmentRow> rows;
  const int cameras = 16;
  const int64_t t0 = 1714557600000;  // 2024-05-01T10:00:00Z
  for (int i = 0; i < n; ++i) {
    ZrSegmentRow r;
    r.root = rootKey;
    const int cam = i % cameras, k = i / cameras;
    r.camera = "cam" + std::to_string(cam);
    r.path = r.camera + "/" + std::to_string(k) + ".dav";
    r.format = "dav";
    r.startMs = t0 + (int64_t)k * 60000;
    // 1500 frames in a minute are 40 ms apart, so the last one begins at 1499 * 40 = 59960 ms.
    r.endMs = r.startMs + 59960;
    r.startLocal = "2024-05-01T10:00:00.000";
    r.endLocal = "2024-05-01T10:00:59.960";
    r.bytes = 30 << 20;
    r.frames = 1500;
    r.videoCodec = 1;
    r.audioCodec = 4;
    r.width = 1920;
    r.height = 1080;
    r.reason = "next";
    rows.push_back(std::move(r));
  }
  return rows;
}

// One failed run discards the rest and gives -1, so a negative time in the report means that the
// command failed.
double MedianCommandMs(const std::string& cmd, int rounds) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    double s = TimedCommand(cmd);
    if (s < 0) return -1;
    t.push_back(s * 1000);
  }
  return Median(t);
}

}  // namespace

int main(int argc, char** argv) {
  std::string zrrecord, pg;
  int segments = 10000, rounds = 15;
  // Options are read as name and value pairs; a last word without a value and pairs with unknown
  // names are passed over silently.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--zrrecord")) zrrecord = argv[i + 1];
    else if (!strcmp(argv[i], "--segments")) segments = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--postgres")) pg = argv[i + 1];
  }
  if (zrrecord.empty()) {
    fprintf(stderr, "usage: catalog_bench --zrrecord PATH [--segments N] [--rounds N] [--postgres CONNINFO]\n");
    return 2;
  }
  std::string dir = MakeRunDir(TempBase(), "zrcatalog-bench-");
  if (dir.empty()) return 1;
  std::string error;
  // key is the root under which rows are stored, queried and removed; listArgs leads the zrrecord
  // process to the same catalogue that this program fills.
  struct Backend {
    const char* name;
    std::string url, key, listArgs;
  };
  std::vector<Backend> backends = {{"sqlite", ZrCatalogDefaultUrl(dir), "", ""}};
  if (!pg.empty()) backends.push_back({"postgresql", "postgresql:" + pg, dir, " --catalog 'postgresql:" + pg + "'"});
  for (const Backend& b : backends) {
    std::unique_ptr<IZrCatalog> cat = ZrCatalogOpen(b.url, error);
    if (!cat) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::vector<ZrSegmentRow> rows = MakeRows(b.key, segments);
    // The lambda is called on the spot to build the list of paths. This removal comes before the
    // clock starts, so it is not part of any figure.
    cat->RemoveSegments(b.key, [&] {
      std::vector<std::string> p;
      for (const ZrSegmentRow& r : rows) p.push_back(r.path);
      return p;
    }(), error);
    Clock::time_point t = Clock::now();
    const int single = 500;
    for (int i = 0; i < single; ++i)
      if (!cat->AddSegment(rows[(size_t)i], error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
    const double perRowMs = Since(t) * 1000 / single;
    // Copied before the clock restarts, so the batch figure holds only AddSegments. With 10000
    // segments, 9500 are left for it.
    std::vector<ZrSegmentRow> rest(rows.begin() + single, rows.end());
    t = Clock::now();
    if (!cat->AddSegments(rest, error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const double batchMs = Since(t) * 1000;
    std::vector<double> q;
    for (int i = 0; i < rounds; ++i) {
      ZrSegmentQuery all;
      // Only the root is set, so the query is expected to return the rows of both insert steps.
      all.root = b.key;
      std::vector<ZrSegmentRow> got;
      t = Clock::now();
      cat->Query(all, got, error);
      q.push_back(Since(t) * 1000);
      // A wrong count is only reported; the time of that round still enters the median.
      if ((int)got.size() != segments) fprintf(stderr, "query gave %zu rows\n", got.size());
    }
    // The quotes keep a path with spaces as one shell word.
    const std::string list = "'" + zrrecord + "' list '" + dir + "'" + b.listArgs;
    const double textMs = MedianCommandMs(list + " >/dev/null", rounds);
    const double jsonMs = MedianCommandMs(list + " --json >/dev/null", rounds);
    // With 10000 segments, cam3 holds 625 of them, one in 16.
    const double camMs = MedianCommandMs(list + " --camera cam3 --json >/dev/null", rounds);
    printf("%-10s %d segments: list %.1f ms, list --json %.1f ms, one camera --json %.1f ms (whole processes, "
           "median of %d); query alone %.2f ms; a row in its own transaction %.2f ms, %d rows in one %.0f ms\n",
           b.name, segments, textMs, jsonMs, camMs, rounds, Median(q), perRowMs, segments - single, batchMs);
    // Being set is enough, even to an empty value: the rows stay here and the folder stays below.
    if (!getenv("ZR_BENCH_KEEP"))
      cat->RemoveSegments(b.key, [&] {
        std::vector<std::string> p;
        for (const ZrSegmentRow& r : rows) p.push_back(r.path);
        return p;
      }(), error);
  }
  if (getenv("ZR_BENCH_KEEP")) {
    printf("kept %s\n", dir.c_str());
    return 0;
  }
  std::error_code ec;
  // With ec passed, a failed removal does not throw, and the exit status stays 0.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
