#include "time_text.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

namespace zrserve {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (int64_t)doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = (unsigned)(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = (int64_t)yoe + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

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
      int sign = text[at++] == '-' ? -1 : 1, oh, om = 0;
      if (!Digits(text, at, 2, oh)) return false;
      if (at < text.size() && text[at] == ':') ++at;
      if (at < text.size() && !Digits(text, at, 2, om)) return false;
      if (oh > 23 || om > 59) return false;
      offsetMin = sign * (oh * 60 + om);
    }
  }
  if (at != text.size()) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
  int64_t days = DaysFromCivil(y, (unsigned)mo, (unsigned)d);
  ms = ((days * 86400 + h * 3600 + mi * 60 + s) - (int64_t)offsetMin * 60) * 1000 + frac;
  return true;
}

std::string FormatUtcTime(int64_t ms) {
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int rem = (int)(ms - secs * 1000);
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int daySecs = (int)(secs - days * 86400);
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char out[80];
  snprintf(out, sizeof out, "%04" PRId64 "-%02u-%02uT%02d:%02d:%02d.%03dZ", y, m, d, daySecs / 3600,
           daySecs / 60 % 60, daySecs % 60, rem);
  return out;
}

}  // namespace zrserve
