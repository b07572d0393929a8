// The AVI bytes that the AVI muxer writes and the AVI reader reads: the
// fixed header area with the movi list head at its end, the chunk tags of
// the two streams, the 16-byte index entry with its key-frame flag, and the
// recording time in the header ("IDIT" in the header list, "ICRD" in an
// INFO list). Both directions take them from here, so that they cannot
// disagree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zr_byte_reader.h"
#include "zr_civil.h"
#include "zr_byte_writer.h"

// Bytes before the first chunk; the movi list head ("LIST" size "movi")
// takes its last 12.
constexpr uint32_t kAviHeaderArea = 2048;
// File offset of the "movi" tag: index entry offsets count from it, so the
// first chunk (at kAviHeaderArea) has the offset 4.
constexpr uint32_t kAviMoviTagAt = kAviHeaderArea - 4;
constexpr uint32_t kAviMoviListAt = kAviHeaderArea - 12;

constexpr uint32_t kAviTagVideo = ZrFourCC("00dc");
constexpr uint32_t kAviTagAudio = ZrFourCC("01wb");
constexpr uint32_t kAviTagRiff = ZrFourCC("RIFF");
constexpr uint32_t kAviTagList = ZrFourCC("LIST");
constexpr uint32_t kAviTagMovi = ZrFourCC("movi");
constexpr uint32_t kAviTagIdx1 = ZrFourCC("idx1");
constexpr uint32_t kAviTagIdit = ZrFourCC("IDIT");
constexpr uint32_t kAviTagInfo = ZrFourCC("INFO");
constexpr uint32_t kAviTagIcrd = ZrFourCC("ICRD");

// One index entry of "idx1" (and of the writer's side file): tag, flags,
// chunk offset from the "movi" tag, payload length; little-endian numbers,
// the tag as its characters.
constexpr uint32_t kAviIndexEntrySize = 16;
constexpr uint32_t kAviKeyFrameFlag = 0x10;

struct AviIndexEntry {
  uint32_t tag = 0;
  uint32_t flags = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
};

inline void AviStoreIndexEntry(uint8_t* out, const AviIndexEntry& e) {
  ZrStoreU32BE(out, e.tag);
  ZrStoreU32LE(out + 4, e.flags);
  ZrStoreU32LE(out + 8, e.offset);
  ZrStoreU32LE(out + 12, e.size);
}

[[nodiscard]] inline bool AviReadIndexEntry(ZrByteReader& r, AviIndexEntry* e) {
  return r.ReadFourCC(&e->tag) && r.ReadU32LE(&e->flags) && r.ReadU32LE(&e->offset) && r.ReadU32LE(&e->size);
}

// ---- the recording time

// "IDIT" holds the time in the C runtime's date form ("Thu Dec 31 14:36:06
// 2026", newline, zero: 26 bytes), which other players show; "ICRD" holds
// the same time with its milliseconds ("2026-12-31T14:36:06.123Z", zero:
// 25 bytes). Both are UTC.
constexpr size_t kAviIditSize = 26;
constexpr size_t kAviIcrdSize = 25;
// Until the header is written (a segment still open, or one whose writer was
// killed) the zeroed header area holds the same two chunks here, where the
// finished header has its JUNK: "IDIT" 26 text, "ICRD" 25 text and a padding byte.
constexpr uint32_t kAviEarlyTimeAt = 1900;
constexpr uint32_t kAviEarlyTimeSize = 8 + 26 + 8 + 26;

namespace avi_layout_detail {

struct Utc {
  int64_t year;
  unsigned month, day, hour, minute, second, ms, weekday;  // weekday 0 = Sunday
};

inline Utc UtcOf(int64_t ms) {
  Utc u;
  const int64_t secs = ZrFloorDiv(ms, 1000);
  const int64_t days = ZrFloorDiv(secs, 86400);
  const int64_t rest = secs - days * 86400;
  ZrCivilFromDays(days, &u.year, &u.month, &u.day);
  u.hour = (unsigned)(rest / 3600);
  u.minute = (unsigned)(rest / 60 % 60);
  u.second = (unsigned)(rest % 60);
  u.ms = (unsigned)(ms - secs * 1000);
  u.weekday = (unsigned)((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  return u;
}

constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

inline bool Digits(const char* p, size_t n, unsigned* out) {
  unsigned v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (unsigned)(p[i] - '0');
  }
  *out = v;
  return true;
}

inline bool SameLetters(const char* a, const char* b) {
  for (int i = 0; i < 3; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = (char)(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = (char)(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

inline bool Valid(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return y >= 1970 && y <= 9999 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && s <= 59;
}

inline int64_t MsOf(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, unsigned ms) {
  return ((ZrDaysFromCivil(y, mo, d) * 86400) + h * 3600 + mi * 60 + s) * 1000 + ms;
}

}  // namespace avi_layout_detail

namespace avi_layout_detail {
// v's last n decimal digits at p.
inline char* PutDigits(char* p, unsigned v, int n) {
  for (int i = n - 1; i >= 0; --i, v /= 10) p[i] = (char)('0' + v % 10);
  return p + n;
}
inline char* PutText(char* p, const char* t) {
  while (*t) *p++ = *t++;
  return p;
}
}  // namespace avi_layout_detail

// The IDIT text of a UTC time in milliseconds since 1970 (kAviIditSize bytes).
inline void AviFormatIdit(int64_t utcMs, char (&out)[kAviIditSize]) {
  using namespace avi_layout_detail;
  const Utc u = UtcOf(utcMs);
  char* p = PutText(out, kDays[u.weekday]);
  *p++ = ' ';
  p = PutText(p, kMonths[u.month - 1]);
  *p++ = ' ';
  if (u.day < 10) {
    *p++ = ' ';
    p = PutDigits(p, u.day, 1);
  } else {
    p = PutDigits(p, u.day, 2);
  }
  *p++ = ' ';
  p = PutDigits(p, u.hour, 2);
  *p++ = ':';
  p = PutDigits(p, u.minute, 2);
  *p++ = ':';
  p = PutDigits(p, u.second, 2);
  *p++ = ' ';
  p = PutDigits(p, (unsigned)(u.year % 10000), 4);
  *p++ = '\n';
  *p = 0;
}

// The ICRD text of the same time (kAviIcrdSize bytes).
inline void AviFormatIcrd(int64_t utcMs, char (&out)[kAviIcrdSize]) {
  using namespace avi_layout_detail;
  const Utc u = UtcOf(utcMs);
  char* p = PutDigits(out, (unsigned)(u.year % 10000), 4);
  *p++ = '-';
  p = PutDigits(p, u.month, 2);
  *p++ = '-';
  p = PutDigits(p, u.day, 2);
  *p++ = 'T';
  p = PutDigits(p, u.hour, 2);
  *p++ = ':';
  p = PutDigits(p, u.minute, 2);
  *p++ = ':';
  p = PutDigits(p, u.second, 2);
  *p++ = '.';
  p = PutDigits(p, u.ms, 3);
  *p++ = 'Z';
  *p = 0;
}

// The time of an ICRD text ("YYYY-MM-DDTHH:MM:SS", optionally ".mmm", then
// "Z" or nothing: UTC) or of an IDIT text ("Www Mmm dd HH:MM:SS YYYY",
// taken as UTC). False for any other text, a date before 1970 or a field
// out of range.
inline bool AviParseRecordedTime(const char* text, size_t n, int64_t* utcMs) {
  using namespace avi_layout_detail;
  if (!text || !utcMs) return false;
  while (n > 0 && (text[n - 1] == 0 || text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) --n;
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (n >= 19 && text[4] == '-' && text[7] == '-' && (text[10] == 'T' || text[10] == ' ') && text[13] == ':' &&
      text[16] == ':') {
    if (!Digits(text, 4, &y) || !Digits(text + 5, 2, &mo) || !Digits(text + 8, 2, &d) ||
        !Digits(text + 11, 2, &h) || !Digits(text + 14, 2, &mi) || !Digits(text + 17, 2, &s))
      return false;
    size_t at = 19;
    if (at < n && text[at] == '.') {
      if (n < at + 4 || !Digits(text + at + 1, 3, &ms)) return false;
      at += 4;
    }
    if (at < n && text[at] == 'Z') ++at;
    if (at != n) return false;
  } else if (n == 24 && text[3] == ' ' && text[7] == ' ' && text[10] == ' ' && text[13] == ':' &&
             text[16] == ':' && text[19] == ' ') {
    mo = 0;
    for (unsigned i = 0; i < 12; ++i)
      if (SameLetters(text + 4, kMonths[i])) mo = i + 1;
    const char* day = text + 8;
    if (day[0] == ' ') {
      if (!Digits(day + 1, 1, &d)) return false;
    } else if (!Digits(day, 2, &d)) {
      return false;
    }
    if (!Digits(text + 11, 2, &h) || !Digits(text + 14, 2, &mi) || !Digits(text + 17, 2, &s) ||
        !Digits(text + 20, 4, &y))
      return false;
  } else {
    return false;
  }
  if (!Valid(y, mo, d, h, mi, s)) return false;
  *utcMs = MsOf(y, mo, d, h, mi, s, ms);
  return true;
}
