/*
 * Converts between UTC milliseconds and ISO 8601 text with plain calendar arithmetic. Parsing
 * moves one cursor through the text, from the date over the optional clock time and fraction to
 * the optional zone, and checks the ranges once all of it is consumed; the result is written only
 * on success. Formatting goes the other way and rounds down at each step, so that times before
 * 1970 work too.
 */
#include "time_text.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "zr_civil.h"

namespace zrserve {

namespace {

// Reads exactly n digits and moves the cursor only on success. The cursor must not be past the
// end, or the unsigned subtraction would wrap.
bool Digits(const std::string& s, size_t& at, size_t n, int& out) {
  if (s.size() - at < n) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!isdigit((unsigned char)s[at + i])) return false;
    out = out * 10 + (s[at + i] - '0');
  }
  at += n;
  return true;
}

}  // namespace

bool ParseUtcTime(const std::string& text, int64_t& ms) {
  if (text.empty()) return false;
  // Sixteen digits fit an int64_t without overflow. A date without dashes such as 20261231 is
  // therefore read as milliseconds, and a longer run of digits fails below at the missing dash.
  bool allDigits = text.size() <= 16;
  for (char c : text) allDigits = allDigits && isdigit((unsigned char)c);
  if (allDigits) {
    ms = 0;
    for (char c : text) ms = ms * 10 + (c - '0');
    return true;
  }
  size_t at = 0;
  int y, mo, d, h = 0, mi = 0, s = 0, frac = 0;
  if (!Digits(text, at, 4, y) || at >= text.size() || text[at++] != '-' || !Digits(text, at, 2, mo) ||
      at >= text.size() || text[at++] != '-' || !Digits(text, at, 2, d))
    return false;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    ++at;
    if (!Digits(text, at, 2, h) || at >= text.size() || text[at++] != ':' || !Digits(text, at, 2, mi)) return false;
    if (at < text.size() && text[at] == ':') {
      ++at;
      if (!Digits(text, at, 2, s)) return false;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        ++at;
        int scale = 100, digits = 0;
        while (at < text.size() && isdigit((unsigned char)text[at])) {
          // Digits after the third are read but dropped: ".25" gives 200 + 50 = 250, and ".1239"
          // gives 123.
          if (digits++ < 3) frac += (text[at] - '0') * scale, scale /= 10;
          ++at;
        }
        if (!digits) return false;
      }
    }
  }
  int offsetMin = 0;
  if (at < text.size()) {
    if (text[at] == 'Z' || text[at] == 'z') {
      ++at;
    } else if (text[at] == '+' || text[at] == '-') {
      // The forms +01:00, +0100 and +01 are all accepted. The offset is subtracted at the end, so
      // 10:00+01:00 becomes 09:00 UTC.
      int sign = text[at++] == '-' ? -1 : 1, oh, om = 0;
      if (!Digits(text, at, 2, oh)) return false;
      if (at < text.size() && text[at] == ':') ++at;
      if (at < text.size() && !Digits(text, at, 2, om)) return false;
      if (oh > 23 || om > 59) return false;
      offsetMin = sign * (oh * 60 + om);
    }
  }
  if (at != text.size()) return false;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
  int64_t days = ZrDaysFromCivil(y, (unsigned)mo, (unsigned)d);
  ms = ((days * 86400 + h * 3600 + mi * 60 + s) - (int64_t)offsetMin * 60) * 1000 + frac;
  return true;
}

std::string FormatUtcTime(int64_t ms) {
  // Rounds down: -1 ms becomes second -1 with a rest of 999, then day -1 with 86399 s, which
  // prints as 1969-12-31T23:59:59.999Z.
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int rem = (int)(ms - secs * 1000);
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int daySecs = (int)(secs - days * 86400);
  int64_t y;
  unsigned m, d;
  ZrCivilFromDays(days, &y, &m, &d);
  char out[80];
  snprintf(out, sizeof out, "%04" PRId64 "-%02u-%02uT%02d:%02d:%02d.%03dZ", y, m, d, daySecs / 3600,
           daySecs / 60 % 60, daySecs % 60, rem);
  return out;
}

}  // namespace zrserve
