// Retention of a recording root: the oldest closed, unprotected segments are
// deleted (the catalogue row first, then the file) until every rule holds.
// Segments still being written have no row, so they are never deleted.
#pragma once

#include <cstdint>
#include <string>

#include "segment_catalog.h"

namespace zrtool {

struct RetentionRules {
  int64_t keepSizeBytes = 0;  // 0: no limit on what the root's rows hold
  int64_t keepDays = 0;       // 0: no age limit
  int64_t keepFreeBytes = -1; // free space floor; -1: the disk check's reserve
  bool Any() const { return keepSizeBytes > 0 || keepDays > 0; }
};

// "500G", "20M", "64m", "1.5T", "4096" (bytes); powers of 1024. False for
// anything else.
bool ParseSize(const std::string& text, int64_t& bytes);
std::string SizeText(int64_t bytes);

// Free bytes of the file system that holds folder, or -1.
int64_t FreeBytesOf(const std::string& folder);
// The floor that rules set: keepFreeBytes, or the disk check's reserve.
int64_t FreeFloor(const RetentionRules& rules);

struct RetentionResult {
  int deleted = 0;
  int64_t bytes = 0;
};

// Applies the rules to the root, deleting until free space is at least the
// floor plus extraFree. Each deletion is logged on stderr with its reason.
// False only when the catalogue fails; what could not be freed because
// nothing more is deletable is no error.
bool EnforceRetention(CatalogRoot& r, const RetentionRules& rules, int64_t extraFree,
                      RetentionResult& result, std::string& error, int64_t nowMs = 0);

}  // namespace zrtool
