#include "zr_time.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <tuple>

#include "zr_civil.h"

namespace {

std::atomic<uint64_t> g_localConversions{0};

// Thread-safe broken-down conversions of the C runtime.
bool ToLocal(time_t t, std::tm* out) {
  g_localConversions.fetch_add(1, std::memory_order_relaxed);
#if defined(_WIN32)
  return localtime_s(out, &t) == 0;
#else
  return localtime_r(&t, out) != nullptr;
#endif
}

bool ToUtc(time_t t, std::tm* out) {
#if defined(_WIN32)
  return gmtime_s(out, &t) == 0;
#else
  return gmtime_r(&t, out) != nullptr;
#endif
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits.
bool Digits(const char*& p, int n, int* out) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  p += n;
  *out = v;
  return true;
}

bool Expect(const char*& p, char c) {
  if (*p != c) return false;
  ++p;
  return true;
}

// The fields of a broken-down time; milliseconds above 999 are capped.
void SetFields(CZrTime& t, const std::tm& tm, uint16_t ms) {
  t.year = (uint16_t)(tm.tm_year + 1900);
  t.month = (uint8_t)(tm.tm_mon + 1);
  t.day = (uint8_t)tm.tm_mday;
  t.hour = (uint8_t)tm.tm_hour;
  t.minute = (uint8_t)tm.tm_min;
  t.second = (uint8_t)tm.tm_sec;
  t.millisecond = ms < 1000 ? ms : 999;
}

const ZRTIME kFirstPacked = ZrPackTime(2000, 1, 1, 0, 0, 0);
const ZRTIME kLastPacked = ZrPackTime(2063, 12, 31, 23, 59, 59);

}  // namespace

CZrTime::CZrTime() { Empty(); }

CZrTime::CZrTime(const void*, int) { Empty(); }

CZrTime::CZrTime(ZRTIME t, uint16_t ms) { SetTime(t, ms); }

void CZrTime::Empty() {
  year = 0;
  month = day = hour = minute = second = 0;
  millisecond = 0;
}

bool CZrTime::IsEmpty() const {
  return year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0 &&
         millisecond == 0;
}

void CZrTime::FillCurrentTime(bool utc) {
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const int64_t secs = ZrFloorDiv(nowMs, 1000);
  const uint16_t ms = (uint16_t)(nowMs - secs * 1000);
  if (!utc) {
    SetTime64(secs, ms);
    return;
  }
  std::tm tm{};
  if (!ToUtc((time_t)secs, &tm)) {
    Empty();
    return;
  }
  SetFields(*this, tm, ms);
}

// A packed 0 carries no date (month and day 0) and gives the empty time. The
// fields are taken as packed, without normalising, so that GetTime gives the
// same value back.
void CZrTime::SetTime(ZRTIME t, uint16_t ms) {
  if (t == 0) {
    Empty();
    return;
  }
  year = (uint16_t)ZrTimeYear(t);
  month = (uint8_t)ZrTimeMonth(t);
  day = (uint8_t)ZrTimeDay(t);
  hour = (uint8_t)ZrTimeHour(t);
  minute = (uint8_t)ZrTimeMinute(t);
  second = (uint8_t)ZrTimeSecond(t);
  millisecond = ms < 1000 ? ms : 999;
}

// Years the packed form cannot hold saturate at its first or last second, so
// that packed times keep the order of the times they stand for.
ZRTIME CZrTime::GetTime() const {
  if (IsEmpty()) return 0;
  if (year < 2000) return kFirstPacked;
  if (year > 2063) return kLastPacked;
  return ZrPackTime(year, month, day, hour, minute, second);
}

namespace {

// The last answers of LocalSeconds on this thread. The C runtime reads the
// zone's rules again on every mktime (glibc looks at /etc/localtime each
// time, a system call), and writers and converters ask for the second of
// every packet, some thirty times for each second of media, beside a
// segment's start and the second before: the same fields under the same TZ
// setting get the answer kept.
struct LastLocal {
  uint64_t key = 0;     // the fields, packed; 0: nothing kept
  int64_t seconds = 0;
  bool hasZone = false; // TZ was set
  char zone[64] = {};   // its value (longer ones are not kept)
};
constexpr int kLastLocals = 4;
thread_local LastLocal t_lastLocal[kLastLocals];
thread_local int t_nextLocal = 0;

uint64_t LocalKey(const CZrTime& t) {
  return ((uint64_t)t.year << 40) | ((uint64_t)t.month << 32) | ((uint64_t)t.day << 24) |
         ((uint64_t)t.hour << 16) | ((uint64_t)t.minute << 8) | (uint64_t)t.second;
}

bool SameZone(const LastLocal& last, const char* tz) {
  if (!tz) return !last.hasZone;
  return last.hasZone && std::strncmp(last.zone, tz, sizeof last.zone) == 0;
}

// Calendar seconds of a non-empty time's fields read as local time; the C
// runtime decides whether daylight saving applies and normalises fields out
// of range (second 60 is the next minute).
bool LocalSeconds(const CZrTime& t, int64_t* out) {
  const uint64_t key = LocalKey(t);
  const char* tz = std::getenv("TZ");
  for (const LastLocal& kept : t_lastLocal) {
    if (key != 0 && key == kept.key && SameZone(kept, tz)) {
      *out = kept.seconds;
      return true;
    }
  }
  std::tm tm{};
  tm.tm_year = (int)t.year - 1900;
  tm.tm_mon = (int)t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;
  g_localConversions.fetch_add(1, std::memory_order_relaxed);
  const time_t r = std::mktime(&tm);
  // -1 is also 1969-12-31 23:59:59 UTC; the normalised fields tell them apart.
  if (r == (time_t)-1 && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) return false;
  *out = (int64_t)r;
  LastLocal& last = t_lastLocal[t_nextLocal];
  t_nextLocal = (t_nextLocal + 1) % kLastLocals;
  last.key = 0;
  if (!tz || std::strlen(tz) < sizeof last.zone) {
    last.hasZone = tz != nullptr;
    if (tz) std::memcpy(last.zone, tz, std::strlen(tz) + 1);
    last.seconds = (int64_t)r;
    last.key = key;
  }
  return true;
}

}  // namespace

int64_t CZrTime::GetTime64() const {
  int64_t s = 0;
  if (IsEmpty() || !LocalSeconds(*this, &s)) return 0;
  return s;
}

// A second count that the C runtime cannot convert, or whose year does not fit
// the field, gives the empty time.
void CZrTime::SetTime64(int64_t seconds, uint16_t ms) {
  std::tm tm{};
  if (seconds < (int64_t)std::numeric_limits<time_t>::min() ||
      seconds > (int64_t)std::numeric_limits<time_t>::max() || !ToLocal((time_t)seconds, &tm) ||
      tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 65535) {
    Empty();
    return;
  }
  SetFields(*this, tm, ms);
}

int64_t CZrTime::GetMilliseconds() const {
  int64_t s = 0;
  if (IsEmpty() || !LocalSeconds(*this, &s)) return 0;
  return s * 1000 + millisecond;
}

// An empty time has nothing to move and stays empty; so does a move that
// would overflow the millisecond count.
void CZrTime::Add(int64_t ms) {
  // Within the second nothing but the milliseconds changes.
  if (ms > -1000 && ms < 1000) {
    const int64_t within = (int64_t)millisecond + ms;
    if (within >= 0 && within < 1000 && IsValid()) {
      millisecond = (uint16_t)within;
      return;
    }
  }
  int64_t s = 0;
  if (IsEmpty() || !LocalSeconds(*this, &s)) return;
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  if (s > kMax / 1000 - 1 || s < kMin / 1000 + 1) return;
  const int64_t now = s * 1000 + millisecond;
  if ((ms > 0 && now > kMax - ms) || (ms < 0 && now < kMin - ms)) return;
  const int64_t total = now + ms;
  const int64_t secs = ZrFloorDiv(total, 1000);
  SetTime64(secs, (uint16_t)(total - secs * 1000));
}

void CZrTime::Sub(int64_t ms) {
  if (ms == std::numeric_limits<int64_t>::min()) return;  // cannot be negated; would overflow anyway
  Add(-ms);
}

// Setting a field of an empty time starts from year 2000, the year that a
// packed year field of 0 stands for, so Empty, SetMonth (1), SetDay (1) gives
// 2000-01-01 00:00:00.
void CZrTime::SetMonth(int m) {
  if (IsEmpty()) year = 2000;
  month = (uint8_t)m;
}

void CZrTime::SetDay(int d) {
  if (IsEmpty()) year = 2000;
  day = (uint8_t)d;
}

void CZrTime::SetYear(int y) { year = (uint16_t)y; }

bool CZrTime::ParseISO8601(const char* text) {
  if (!text) return false;
  const char* p = text;
  int y, mo, d, h, mi, s;
  if (!Digits(p, 4, &y) || !Expect(p, '-') || !Digits(p, 2, &mo) || !Expect(p, '-') ||
      !Digits(p, 2, &d))
    return false;
  if (*p != 'T' && *p != ' ') return false;
  ++p;
  if (!Digits(p, 2, &h) || !Expect(p, ':') || !Digits(p, 2, &mi) || !Expect(p, ':') ||
      !Digits(p, 2, &s))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || s > 59)
    return false;

  // Fraction: any number of digits, the first three give the milliseconds.
  int ms = 0;
  if (*p == '.') {
    ++p;
    int n = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++n) {
      if (n < 3) ms = ms * 10 + (*p - '0');
    }
    if (n == 0) return false;
    for (; n < 3; ++n) ms *= 10;
  }

  bool zoned = false;
  int offsetMin = 0;  // local time of the text minus UTC
  if (*p == 'Z') {
    zoned = true;
    ++p;
  } else if (*p == '+' || *p == '-') {
    const int sign = *p == '-' ? -1 : 1;
    ++p;
    int oh, om;
    if (!Digits(p, 2, &oh) || !Expect(p, ':') || !Digits(p, 2, &om) || oh > 23 || om > 59)
      return false;
    zoned = true;
    offsetMin = sign * (oh * 60 + om);
  }
  if (*p != '\0') return false;

  if (!zoned) {
    year = (uint16_t)y;
    month = (uint8_t)mo;
    day = (uint8_t)d;
    hour = (uint8_t)h;
    minute = (uint8_t)mi;
    second = (uint8_t)s;
    millisecond = (uint16_t)ms;
    return true;
  }
  const int64_t utcSecs = ZrDaysFromCivil(y, (unsigned)mo, (unsigned)d) * 86400 + h * 3600 +
                          mi * 60 + s - (int64_t)offsetMin * 60;
  CZrTime local;
  local.SetTime64(utcSecs, (uint16_t)ms);
  if (local.IsEmpty()) return false;
  *this = local;
  return true;
}

char* CZrTime::FormatISO8601(char* buf, size_t size) const {
  if (!buf || size == 0) return buf;
  std::snprintf(buf, size, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", (unsigned)year,
                (unsigned)month, (unsigned)day, (unsigned)hour, (unsigned)minute,
                (unsigned)second, (unsigned)millisecond);
  return buf;
}

namespace {

using Fields = std::tuple<unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned>;

Fields Of(const CZrTime& t) {
  return Fields(t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
}

// A packed 0 is the empty time, as GetTime gives it.
Fields Of(ZRTIME t) {
  if (t == 0) return Fields(0, 0, 0, 0, 0, 0, 0);
  return Fields(ZrTimeYear(t), ZrTimeMonth(t), ZrTimeDay(t), ZrTimeHour(t), ZrTimeMinute(t),
                ZrTimeSecond(t), 0);
}

}  // namespace

// Field by field in calendar order: cheap, and exact except inside the hour
// that a daylight-saving change repeats.
bool CZrTime::operator==(const CZrTime& o) const { return Of(*this) == Of(o); }
bool CZrTime::operator<(const CZrTime& o) const { return Of(*this) < Of(o); }
bool CZrTime::operator==(ZRTIME t) const { return Of(*this) == Of(t); }
bool CZrTime::operator<(ZRTIME t) const { return Of(*this) < Of(t); }
bool CZrTime::operator>(ZRTIME t) const { return Of(t) < Of(*this); }

int64_t CZrTime::GetTimeSpan(const CZrTime& a, const CZrTime& b) {
  return a.GetMilliseconds() - b.GetMilliseconds();
}

bool CZrTime::IsValid() const {
  return year > 0 && month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) && hour <= 23 &&
         minute <= 59 && second <= 59 && millisecond <= 999;
}

bool ZrPackedTimeIsValid(ZRTIME t) { return t != 0 && CZrTime(t, 0).IsValid(); }

uint64_t ZrLocalTimeConversions() { return g_localConversions.load(std::memory_order_relaxed); }

// ---- time line

CZrTimeLine::CZrTimeLine() : m_hasOrigin(false), m_originMs(0), m_second(INT64_MIN) {}

CZrTimeLine::CZrTimeLine(const CZrTime& origin) : CZrTimeLine() { SetOrigin(origin); }

void CZrTimeLine::SetOrigin(const CZrTime& origin) {
  m_origin = origin;
  m_hasOrigin = false;
  m_originMs = 0;
  int64_t s = 0;
  if (origin.IsEmpty() || !LocalSeconds(origin, &s)) return;
  const int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000 - 1;
  if (s > kLimit || s < -kLimit) return;
  m_originMs = s * 1000 + (origin.millisecond < 1000 ? origin.millisecond : 999);
  m_hasOrigin = true;
}

CZrTime CZrTimeLine::At(int64_t ms) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  if (!m_hasOrigin || (ms > 0 && m_originMs > kMax - ms) || (ms < 0 && m_originMs < kMin - ms)) return CZrTime();
  return AtCalendar(m_originMs + ms);
}

CZrTime CZrTimeLine::AtCalendar(int64_t calendarMs) {
  const int64_t secs = ZrFloorDiv(calendarMs, 1000);
  if (secs != m_second) {
    m_fields.SetTime64(secs, 0);
    m_second = secs;
  }
  CZrTime out = m_fields;
  if (!out.IsEmpty()) out.millisecond = (uint16_t)(calendarMs - secs * 1000);
  return out;
}
