// zrrecord list: what a recording root holds, from its catalogue.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "catalog_commands.h"
#include "commands.h"
#include "retention.h"
#include "segment_catalog.h"

namespace zrtool {

// Prints the segments a root's catalogue holds and the spans they form, as text or as one JSON
// object. ListMain checks the arguments, opens the root, runs one query and passes the rows to
// MergeSpans. Both forms gather their output in a string that goes to stdout in pieces, so each
// must end with flush(true). OpenRootArg and ParseTimeArg report their own errors and stand
// outside the unnamed namespace, so other commands can call them.
const char kListHelp[] =
    "usage: zrrecord list ROOT [--camera C] [--from T] [--to T] [--json] [--catalog URL]\n"
    "\n"
    "Lists the segments recorded under ROOT, as its catalogue holds them, and\n"
    "the recorded spans of each camera: segments that touch are merged, and the\n"
    "gaps between spans are shown. T is a local date-time (2024-05-01T10:00:00);\n"
    "--from and --to keep the segments that overlap them. With --json one object:\n"
    "{\"segments\": [{\"camera\", \"path\", \"format\", \"start\", \"end\", \"bytes\",\n"
    "\"frames\", ...}], \"spans\": [{\"camera\", \"start\", \"end\"}]}. The catalogue is\n"
    "ROOT/recordings.db unless --catalog names another (sqlite:PATH or\n"
    "postgresql://...).\n";

namespace {

// Segments of one camera closer than this belong to one span.
const int64_t kTouchMs = 1500;

struct Span {
  std::string camera;
  int64_t startMs, endMs;
};

// Sorts the rows by camera and sweeps each camera once. With a span ending at 10000, a segment
// starting at 11500 joins it and one at 11501 begins a new span. The result runs by camera name
// and then by start, which the gap lines in ListMain rely on.
std::vector<Span> MergeSpans(const std::vector<ZrSegmentRow>& rows) {
  std::map<std::string, std::vector<const ZrSegmentRow*>> by;
  for (const ZrSegmentRow& r : rows) by[r.camera].push_back(&r);
  std::vector<Span> out;
  // A camera is in the map because a row was put there, so element 0 exists.
  for (auto& kv : by) {
    // Rows come ordered by start.
    Span cur{kv.first, kv.second[0]->startMs, kv.second[0]->endMs};
    for (size_t i = 1; i < kv.second.size(); ++i) {
      const ZrSegmentRow* r = kv.second[i];
      if (r->startMs <= cur.endMs + kTouchMs) {
        // A segment may lie inside the span: 20000 to 30000 must not shorten a span that reaches
        // 60000.
        cur.endMs = std::max(cur.endMs, r->endMs);
      } else {
        out.push_back(cur);
        cur = Span{kv.first, r->startMs, r->endMs};
      }
    }
    // The loop stores a span when the next one begins, so the last is still in hand here.
    out.push_back(cur);
  }
  return out;
}

std::string Seconds(int64_t ms) {
  char b[32];
  snprintf(b, sizeof b, "%.1f s", (double)ms / 1000.0);
  return b;
}

}  // namespace

// The caller must have checked that there is a positional argument. exitCode is written on failure
// and left alone on success.
bool OpenRootArg(const Args& args, CatalogRoot& r, const char* cmd, int& exitCode) {
  std::string error;
  if (!OpenCatalogRoot(args.Positional()[0], args.Get("catalog"), r, error)) {
    exitCode = Fail(EXIT_USAGE, "%s: %s", cmd, error.c_str());
    return false;
  }
  return true;
}

// An absent option is a success and leaves ms as the caller set it, so the query keeps its default
// for that side.
bool ParseTimeArg(const Args& args, const char* key, int64_t& ms, const char* cmd) {
  if (!args.Has(key)) return true;
  if (ParseUserTime(args.Get(key), ms)) return true;
  Fail(EXIT_USAGE, "%s: --%s needs a local date-time such as 2024-05-01T10:00:00, not \"%s\"", cmd, key,
       args.Get(key).c_str());
  return false;
}

int ListMain(const std::vector<std::string>& argv) {
  Args args;
  std::string error;
  if (!args.Parse(argv, {{"camera", true}, {"from", true}, {"to", true}, {"json", false}, {"catalog", true},
                         {"help", false}},
                  error))
    return Fail(EXIT_USAGE, "list: %s (see zrrecord list --help)", error.c_str());
  if (args.Has("help")) {
    fputs(kListHelp, stdout);
    return EXIT_OK;
  }
  if (args.Positional().size() != 1) return Fail(EXIT_USAGE, "list: needs ROOT (see zrrecord list --help)");
  ZrSegmentQuery q;
  // The || stops at the first bad time, so one message is printed.
  if (!ParseTimeArg(args, "from", q.fromMs, "list") || !ParseTimeArg(args, "to", q.toMs, "list"))
    return EXIT_USAGE;
  CatalogRoot r;
  int code;
  if (!OpenRootArg(args, r, "list", code)) return code;
  q.root = r.key;
  q.camera = args.Get("camera");
  std::vector<ZrSegmentRow> rows;
  if (!r.cat->Query(q, rows, error)) return Fail(EXIT_FAILED, "list: %s", error.c_str());
  std::vector<Span> spans = MergeSpans(rows);

  // Written out in pieces: a buffer of the whole listing costs more in
  // fresh pages than the writes do.
  std::string o;
  // A piece is written after the entry that takes it to 64 KiB; the 16 KiB above that let such an
  // entry fit without growing the buffer.
  o.reserve(80 << 10);
  auto flush = [&](bool last) {
    if (!last && o.size() < (64 << 10)) return;
    fwrite(o.data(), 1, o.size(), stdout);
    o.clear();
  };
  char buf[512];
  if (args.Has("json")) {
    // Built by hand into one buffer: a root of months answers at once.
    auto key = [&](const char* k) {
      // The comma comes first, so an object's first member has to be written without this helper,
      // as camera is below.
      o += ", \"";
      o += k;
      o += "\": ";
    };
    auto num = [&](const char* k, int64_t v) {
      key(k);
      char b[24];
      // to_chars writes no terminator, so the length comes from the returned pointer. A signed
      // 64-bit number needs at most 20 characters, sign included.
      o.append(b, (size_t)(std::to_chars(b, b + sizeof b, v).ptr - b));
    };
    auto str = [&](const char* k, const std::string& v) {
      key(k);
      AppendJson(o, v);
    };
    o += "{\"root\": ";
    AppendJson(o, r.root);
    o += ", \"segments\": [";
    for (size_t i = 0; i < rows.size(); ++i) {
      const ZrSegmentRow& s = rows[i];
      // The separator goes before each entry but the first, which leaves no trailing comma.
      o += i ? ",\n  {\"camera\": " : "\n  {\"camera\": ";
      AppendJson(o, s.camera);
      str("path", s.path);
      str("format", s.format);
      str("start", s.startLocal);
      str("end", s.endLocal);
      num("start_ms", s.startMs);
      num("end_ms", s.endMs);
      num("bytes", s.bytes);
      num("frames", s.frames);
      str("video_codec", VideoCodecName(s.videoCodec));
      str("audio_codec", s.audioCodec ? AudioCodecName(s.audioCodec) : "-");
      num("width", s.width);
      num("height", s.height);
      str("reason", s.reason);
      key("protected");
      o += s.isProtected ? "true}" : "false}";
      flush(false);
    }
    o += rows.empty() ? "], \"spans\": [" : "\n], \"spans\": [";
    for (size_t i = 0; i < spans.size(); ++i) {
      o += i ? ",\n  {\"camera\": " : "\n  {\"camera\": ";
      AppendJson(o, spans[i].camera);
      str("start", LocalText(spans[i].startMs));
      str("end", LocalText(spans[i].endMs));
      num("start_ms", spans[i].startMs);
      num("end_ms", spans[i].endMs);
      o += '}';
    }
    o += spans.empty() ? "]}\n" : "\n]}\n";
    flush(true);
    return EXIT_OK;
  }
  // JSON output has returned by now, so an empty answer there is still a whole object with two
  // empty arrays. No match is not an error in either form.
  if (rows.empty()) {
    printf("no segment in the catalogue of %s%s%s\n", r.root.c_str(), q.camera.empty() ? "" : " for camera ",
           q.camera.c_str());
    return EXIT_OK;
  }
  o += "segments:\n";
  for (const ZrSegmentRow& s : rows) {
    snprintf(buf, sizeof buf, "  %-12s %s  %s  %-4s %10s %7lld frames  %s%s\n", s.camera.c_str(),
             s.startLocal.c_str(), s.endLocal.c_str(), s.format.c_str(), SizeText(s.bytes).c_str(),
             (long long)s.frames, s.path.c_str(), s.isProtected ? "  [protected]" : "");
    o += buf;
    flush(false);
  }
  o += "spans:\n";
  for (size_t i = 0; i < spans.size(); ++i) {
    const Span& sp = spans[i];
    // A gap needs two neighbouring spans of the same camera. One ending at 10000 and the next
    // starting at 15000 print a gap of 5.0 s; merging has joined whatever lay 1500 ms or less
    // apart.
    if (i > 0 && spans[i - 1].camera == sp.camera) {
      snprintf(buf, sizeof buf, "  %-12s gap   %s  %s  (%s)\n", sp.camera.c_str(),
               LocalText(spans[i - 1].endMs).c_str(), LocalText(sp.startMs).c_str(),
               Seconds(sp.startMs - spans[i - 1].endMs).c_str());
      o += buf;
    }
    snprintf(buf, sizeof buf, "  %-12s span  %s  %s  (%s)\n", sp.camera.c_str(), LocalText(sp.startMs).c_str(),
             LocalText(sp.endMs).c_str(), Seconds(sp.endMs - sp.startMs).c_str());
    o += buf;
    flush(false);
  }
  // Writes what is left below the 64 KiB mark, which for a short listing is all of it.
  flush(true);
  return EXIT_OK;
}

}  // namespace zrtool
