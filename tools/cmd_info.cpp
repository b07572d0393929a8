// zrrecord info: descriptions of recorded files through ZrRecordGetFileDesc.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>

#include "commands.h"
#include "module_loader.h"
#include "zr_civil.h"
#include "zr_fs.h"
#include "zr_record.h"

namespace zrtool {

// Turns file names into descriptions and prints them as a table or as JSON. RunInfo makes one Row
// per argument, in order; a name that passes the checks also gets a CZrFileDesc in a list, which a
// single getFileDesc call then fills in. A row that failed has a null description or one without a
// start time, so both printers ask HasTimes before they read it. The list must outlive the rows,
// because their pointers lead into it.
const char kInfoHelp[] =
    "usage: zrrecord info FILE... [--json]\n"
    "\n"
    "Describes recorded files (.dav, .avi, .mp4) with the module's file\n"
    "descriptions: name, format, start and end time, duration, video codec,\n"
    "picture size, frame rate, audio codec and bytes.\n"
    "\n"
    "  --json           the same as a JSON array, one object per file, with the\n"
    "                   recording time a file states (recorded_at, UTC)\n"
    "  --clock recorded show an AVI file on the time line of its recording time\n"
    "                   (which its writer states) instead of 2000-01-01\n"
    "\n"
    "AVI and MP4 files are placed on a time line that starts at\n"
    "2000-01-01T00:00:00: they start there and end after their duration, to the\n"
    "millisecond.\n";

namespace {

// error is set either by the checks before the module is asked, with desc left null, or
// afterwards, when no start time came back.
struct Row {
  std::string file, format, error;
  CZrFileDesc* desc = nullptr;  // owned by the list
};

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8Length(const std::string& s, size_t i) {
  const unsigned char c = (unsigned char)s[i];
  // The lead byte gives the length. A continuation byte in this place, such as 0x80, matches no
  // pattern and gives 0, as does a sequence cut off by the end of the string.
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte; each further byte adds six. For C3 A9 this is 0x03,
  // then 0x03 << 6 | 0x29 = 0xE9.
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    const unsigned char b = (unsigned char)s[i + k];
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// A JSON string of s. A file name need not be UTF-8; each byte that is not
// part of a well-formed sequence becomes U+FFFD, so the output stays JSON.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = (unsigned char)s[i];
    if (c >= 0x80) {
      size_t n = Utf8Length(s, i);
      if (n == 0) {
        out += "\\ufffd";
        // Steps over one byte, not the length the lead byte promised, so a good character right
        // after a broken one is kept.
        ++i;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          // Control characters may not stand bare in a JSON string. The six characters and the
          // terminator fit in the 8 bytes.
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += (char)c;
        }
    }
  }
  return out + "\"";
}

std::string JsonTimeOrNull(const CZrTime& t) {
  return t.IsEmpty() ? "null" : JsonString(FormatTime(t));
}

// Milliseconds since 1970 as 2026-12-31T14:33:15.123Z (the civil date by
// arithmetic, so that no C runtime's time zone is involved).
std::string UtcText(int64_t ms) {
  int64_t days = ms / 86400000, rest = ms % 86400000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest. For ms = -1, days 0
  // and rest -1 become days -1 and rest 86399999, which is 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  int64_t year;
  unsigned month, day;
  ZrCivilFromDays(days, &year, &month, &day);
  char buf[64];
  snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", (long long)year,
           (long long)month, (long long)day, (long long)(rest / 3600000), (long long)(rest / 60000 % 60),
           (long long)(rest / 1000 % 60), (long long)(rest % 1000));
  return buf;
}

// A start time is the sign that the module found a recording. Null is accepted, so rows that
// failed early can be passed as they are.
bool HasTimes(const CZrFileDesc* d) { return d && !d->GetTimeS().IsEmpty(); }

// Seconds from start to end, or -1 when either time is missing. Both printers take a negative
// value as unknown.
double Duration(const CZrFileDesc* d) {
  if (!HasTimes(d) || d->GetTimeE().IsEmpty()) return -1;
  return (double)CZrTime::GetTimeSpan(d->GetTimeE(), d->GetTimeS()) / 1000.0;
}

// Each object has the same keys, with null for what is unknown; error alone is left out when there
// is none. The strings made inside a printf call live until that call ends, which is long enough
// for their c_str().
void PrintJson(const std::vector<Row>& rows) {
  printf("[\n");
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const CZrFileDesc* d = r.desc;
    bool found = HasTimes(d);
    printf("  {\"file\": %s, \"format\": %s", JsonString(r.file).c_str(),
           r.format.empty() ? "null" : JsonString(r.format).c_str());
    if (!r.error.empty()) printf(", \"error\": %s", JsonString(r.error).c_str());
    printf(", \"start\": %s, \"end\": %s", found ? JsonTimeOrNull(d->GetTimeS()).c_str() : "null",
           found ? JsonTimeOrNull(d->GetTimeE()).c_str() : "null");
    double dur = Duration(d);
    if (dur >= 0)
      printf(", \"duration_s\": %.3f", dur);
    else
      printf(", \"duration_s\": null");
    // found has to be tested first: d may be null, and the && keeps it from being read.
    if (found && d->videoCodec) {
      printf(", \"video_codec\": %s, \"width\": %u, \"height\": %u, \"frame_rate\": %u",
             JsonString(VideoCodecName(d->videoCodec)).c_str(), d->width, d->height, d->frameRate);
    } else {
      printf(", \"video_codec\": null, \"width\": null, \"height\": null, \"frame_rate\": null");
    }
    printf(", \"audio_codec\": %s",
           found && d->audioCodec ? JsonString(AudioCodecName(d->audioCodec)).c_str() : "null");
    // A recording time of 0 or less counts as not stated and is printed as null.
    printf(", \"recorded_at\": %s",
           found && d->recordedAtMs > 0 ? JsonString(UtcText(d->recordedAtMs)).c_str() : "null");
    // The size of a file in which no recording was found says nothing.
    if (found)
      printf(", \"bytes\": %llu}", (unsigned long long)d->fileSize);
    else
      printf(", \"bytes\": null}");
    printf("%s\n", i + 1 < rows.size() ? "," : "");
  }
  printf("]\n");
}

void PrintTable(const std::vector<Row>& rows) {
  // The column is at least as wide as its heading, FILE. The other widths are repeated in the
  // heading's and the rows' format strings, which must be changed together.
  size_t w = 4;
  for (const Row& r : rows) w = std::max(w, r.file.size());
  printf("%-*s  %-6s  %-23s  %-23s  %9s  %-5s  %-9s  %3s  %-6s  %10s\n", (int)w, "FILE", "FORMAT",
         "START", "END", "DURATION", "VIDEO", "SIZE", "FPS", "AUDIO", "BYTES");
  for (const Row& r : rows) {
    const CZrFileDesc* d = r.desc;
    bool found = HasTimes(d);
    // Each cell starts as a dash and is overwritten once its value is known.
    char dur[32] = "-", size[24] = "-", fps[12] = "-", bytes[24] = "-";
    double s = Duration(d);
    if (s >= 0) snprintf(dur, sizeof dur, "%.3fs", s);
    if (found && d->videoCodec) {
      snprintf(size, sizeof size, "%ux%u", d->width, d->height);
      snprintf(fps, sizeof fps, "%u", d->frameRate);
    }
    if (found) snprintf(bytes, sizeof bytes, "%llu", (unsigned long long)d->fileSize);
    printf("%-*s  %-6s  %-23s  %-23s  %9s  %-5s  %-9s  %3s  %-6s  %10s\n", (int)w, r.file.c_str(),
           r.format.empty() ? "-" : r.format.c_str(),
           found ? FormatTime(d->GetTimeS()).c_str() : "-",
           found ? FormatTime(d->GetTimeE()).c_str() : "-", dur,
           found ? VideoCodecName(d->videoCodec) : "-", size, fps,
           found ? AudioCodecName(d->audioCodec) : "-", bytes);
  }
}

}  // namespace

// A bad file does not stop the others: it keeps its place in the output with its own message, and
// the command ends with EXIT_FAILED after all rows are printed.
int RunInfo(const Args& args) {
  Module* m = LoadedModule();
  if (!m) return EXIT_FAILED;
  std::vector<Row> rows;
  CZrFileDescList list;
  for (const std::string& file : args.Positional()) {
    Row r;
    r.file = file;
    const FormatInfo* f = m->OfPath(file);
    std::string url;
    if (!f || !f->Reads()) {
      r.error = "cannot tell the format of " + file + " (" + m->Choices(&FormatInfo::Reads, true) + ")";
    } else if (!(r.error = OpenProblem(file)).empty()) {
      // The condition above has stored OpenProblem's answer in r.error; an empty answer lets the
      // chain go on to the URL.
      r.format = f->name;
    } else if (!ReaderUrl(file, f->name, url, args.Get("clock") == "recorded")) {
      r.format = f->name;
      r.error = file + " cannot be named in a reader URL (it holds \"&from=\" or \"&len=\")";
    } else {
      r.format = f->name;
      // The list owns the description; the row keeps a plain pointer, through which the results
      // are read after the module call.
      r.desc = list.AddTail(new CZrFileDesc(url.c_str()));
    }
    rows.push_back(r);
  }
  m->getFileDesc(&list);

  int result = EXIT_OK;
  for (Row& r : rows) {
    // Rows that have an error keep it, since it is more exact than NoRecording, and their desc may
    // be null.
    if (r.error.empty() && !HasTimes(r.desc)) r.error = NoRecording(r.file);
    if (!r.error.empty()) {
      Fail(EXIT_FAILED, "%s", r.error.c_str());
      result = EXIT_FAILED;
    }
  }
  if (args.Has("json"))
    PrintJson(rows);
  else
    PrintTable(rows);
  return result;
}

int InfoMain(const std::vector<std::string>& argv) {
  Args args;
  std::string error;
  if (!args.Parse(argv, {{"json", false}, {"clock", true}, {"help", false}}, error))
    return Fail(EXIT_USAGE, "info: %s (see zrrecord info --help)", error.c_str());
  // "file" is accepted as the name of the default; RunInfo compares with "recorded" alone.
  if (args.Has("clock") && args.Get("clock") != "recorded" && args.Get("clock") != "file")
    return Fail(EXIT_USAGE, "info: --clock takes recorded or file, not \"%s\"", args.Get("clock").c_str());
  if (args.Has("help")) {
    fputs(kInfoHelp, stdout);
    return EXIT_OK;
  }
  if (args.Positional().empty())
    return Fail(EXIT_USAGE, "info: needs at least one FILE (see zrrecord info --help)");
  return RunInfo(args);
}

}  // namespace zrtool
