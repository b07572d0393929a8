/*
 * Deletes the oldest unprotected segments of a catalogued root until its age, size and free-space
 * limits hold or nothing deletable is left. EnforceRetention fetches candidate rows in small
 * batches and passes them one by one to DeleteRow, which removes the catalogue row and the
 * segment's files and adds to the caller's result. One process-wide mutex is held for a whole
 * pass, whichever root it serves. The size and free-space helpers also serve option parsing and
 * messages.
 */
#include "retention.h"

#include <sys/statvfs.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "cli.h"
#include "zr_fs.h"

namespace zrtool {

bool ParseSize(const std::string& text, int64_t& bytes) {
  // Requiring a digit first keeps out what strtod would accept by itself: leading spaces, a sign,
  // "inf" or "nan".
  if (text.empty() || !(isdigit((unsigned char)text[0]))) return false;
  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
  std::string unit = end ? end : "";
  double mult = 1;
  if (unit == "" || unit == "B" || unit == "b") mult = 1;
  else if (unit == "K" || unit == "k" || unit == "KiB") mult = 1024.0;
  else if (unit == "M" || unit == "m" || unit == "MiB") mult = 1024.0 * 1024;
  else if (unit == "G" || unit == "g" || unit == "GiB") mult = 1024.0 * 1024 * 1024;
  else if (unit == "T" || unit == "t" || unit == "TiB") mult = 1024.0 * 1024 * 1024 * 1024;
  else return false;
  double b = v * mult;
  // The bound lies below the int64_t maximum of about 9.22e18, so llround cannot overflow. "1.5K"
  // gives 1536.
  if (!(b >= 0) || b > 9.0e18) return false;
  bytes = (int64_t)std::llround(b);
  return true;
}

std::string SizeText(int64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = (double)bytes;
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

int64_t FreeBytesOf(const std::string& folder) {
  struct statvfs s;
  if (statvfs(folder.c_str(), &s) != 0 || s.f_blocks == 0) return -1;
  // f_bavail counts the blocks open to unprivileged processes, which can be fewer than all free
  // ones.
  return (int64_t)((uint64_t)s.f_bavail * (uint64_t)s.f_frsize);
}

int64_t FreeFloor(const RetentionRules& rules) {
  // A negative keepFreeBytes means no floor was given; 0 is a real floor.
  return rules.keepFreeBytes >= 0 ? rules.keepFreeBytes : (int64_t)ZrFSGetDiskReserve();
}

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One deletion at a time per process: recorders of one root would otherwise
// pick the same oldest rows.
std::mutex g_deleting;

bool DeleteRow(CatalogRoot& r, const ZrSegmentRow& row, const std::string& why, RetentionResult& result,
               std::string& error) {
  std::string e;
  const std::string path = JoinRoot(r, row.path);
  if (!r.cat->RemoveSegments(r.key, {row.path}, error)) {
    // A catalogue on a disk so full that it cannot write even a deletion:
    // the file goes first to make room, then the row. Stopped in between,
    // the row names a missing file, which a reconcile removes and clips
    // pass over.
    const int64_t free = FreeBytesOf(r.root);
    // Only a known free space under 1 MiB points to a full disk; after any other catalogue failure
    // the file is kept.
    if (free < 0 || free >= (1 << 20) || !RemoveSegmentFiles(path, row.format, e)) return false;
    if (!r.cat->RemoveSegments(r.key, {row.path}, error)) return false;
    // The first attempt's message must not outlive the successful second one.
    error.clear();
  } else if (!RemoveSegmentFiles(path, row.format, e)) {
    Progress::ClearLine();
    fprintf(stderr, "zrrecord: retention: %s could not be deleted: %s\n", path.c_str(), e.c_str());
    return true;
  }
  ++result.deleted;
  result.bytes += row.bytes;
  Progress::ClearLine();
  fprintf(stderr, "zrrecord: retention: deleted %s (camera %s, %s to %s, %s): %s\n", row.path.c_str(),
          row.camera.c_str(), row.startLocal.c_str(), row.endLocal.c_str(), SizeText(row.bytes).c_str(),
          why.c_str());
  return true;
}

// The oldest deletable rows, a few at a time.
bool Oldest(CatalogRoot& r, int64_t beforeMs, std::vector<ZrSegmentRow>& out, std::string& error) {
  ZrSegmentQuery q;
  q.root = r.key;
  q.unprotectedOnly = true;
  q.limit = 32;
  if (beforeMs) q.toMs = beforeMs;
  return r.cat->Query(q, out, error);
}

}  // namespace

// False means a query or a deletion failed. Running out of deletable rows still returns true, so a
// caller that needs room must look at result.deleted.
bool EnforceRetention(CatalogRoot& r, const RetentionRules& rules, int64_t extraFree,
                      RetentionResult& result, std::string& error, int64_t nowMs) {
  std::lock_guard<std::mutex> g(g_deleting);
  if (!nowMs) nowMs = NowMs();
  std::vector<ZrSegmentRow> rows;
  if (rules.keepDays > 0) {
    const int64_t cutoff = nowMs - rules.keepDays * 86400000;
    for (;;) {
      if (!Oldest(r, cutoff, rows, error)) return false;
      int n = 0;
      for (const ZrSegmentRow& row : rows) {
        // A segment that reaches past the cutoff is kept whole, even if it began before it.
        if (row.endMs >= cutoff) continue;
        if (!DeleteRow(r, row, "older than --keep-days " + std::to_string(rules.keepDays), result, error))
          return false;
        ++n;
      }
      // A batch without a deletion would come back the same from the next query, so the loop ends
      // here.
      if (n == 0) break;
    }
  }
  if (rules.keepSizeBytes > 0) {
    int64_t bytes = 0;
    if (!r.cat->Totals(r.key, &bytes, nullptr, error)) return false;
    while (bytes > rules.keepSizeBytes) {
      if (!Oldest(r, 0, rows, error)) return false;
      if (rows.empty()) break;
      for (const ZrSegmentRow& row : rows) {
        // Checked before each row, so a batch is not used up needlessly: with a limit of 100, a
        // total of 130 and rows of 20, two go and 90 remain.
        if (bytes <= rules.keepSizeBytes) break;
        if (!DeleteRow(r, row, "the root holds " + SizeText(bytes) + ", more than --keep-size " +
                                   SizeText(rules.keepSizeBytes), result, error))
          return false;
        bytes -= row.bytes;
      }
    }
  }
  const int64_t floor = FreeFloor(rules) + (extraFree > 0 ? extraFree : 0);
  int64_t free = FreeBytesOf(r.root);
  // An unknown free space (-1) deletes nothing.
  while (free >= 0 && free < floor) {
    if (!Oldest(r, 0, rows, error)) return false;
    if (rows.empty()) break;
    for (const ZrSegmentRow& row : rows) {
      if (free >= floor) break;
      if (!DeleteRow(r, row, SizeText(free) + " free, less than " + SizeText(floor), result, error))
        return false;
      // Measured again rather than computed, since other writers change the free space meanwhile.
      free = FreeBytesOf(r.root);
    }
  }
  return true;
}

}  // namespace zrtool
