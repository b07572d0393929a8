// Wall-clock date-time in local time, with milliseconds.
#pragma once

#include "zr_types.h"

class ZRBASE_API CZrTime {
public:
  // (nullptr, 0) builds an empty time.
  CZrTime();
  CZrTime(const void* unused, int zero);
  CZrTime(ZRTIME t, uint16_t ms = 0);

  void Empty();
  bool IsEmpty() const;
  // Sets the time to now; utc = false gives local time.
  void FillCurrentTime(bool utc = false);

  void SetTime(ZRTIME t, uint16_t ms = 0);
  ZRTIME GetTime() const;          // packed; 0 when empty
  int64_t GetTime64() const;       // calendar seconds (time_t) of the local time; 0 when empty
  void SetTime64(int64_t seconds, uint16_t ms = 0);  // from calendar seconds, in local time
  int64_t GetMilliseconds() const; // GetTime64() * 1000 + ms; 0 when empty

  // Moves the time by milliseconds, across minutes, days, months, years and
  // daylight-saving changes (elapsed time, not wall-clock fields). A move
  // that stays within the second of a valid time only changes the
  // milliseconds, without a local-time conversion.
  void Add(int64_t ms);
  void Sub(int64_t ms);
  void SetMonth(int month);
  void SetDay(int day);
  void SetYear(int year);

  // "2023-05-01T10:00:00", optionally ".mmm", optionally "Z" or "+hh:mm"/"-hh:mm"
  // (then converted to local time). A space may stand for the "T". False on
  // any other text; the time is then unchanged.
  bool ParseISO8601(const char* text);
  // "2023-05-01T10:00:00.000" into buf (at least 24 bytes); returns buf.
  char* FormatISO8601(char* buf, size_t size) const;

  bool operator==(const CZrTime& o) const;
  bool operator!=(const CZrTime& o) const { return !(*this == o); }
  bool operator<(const CZrTime& o) const;
  bool operator>(const CZrTime& o) const { return o < *this; }
  bool operator<=(const CZrTime& o) const { return !(o < *this); }
  bool operator>=(const CZrTime& o) const { return !(*this < o); }
  // Against a packed time: this time's milliseconds count, the packed time has none.
  bool operator==(ZRTIME t) const;
  bool operator<(ZRTIME t) const;
  bool operator>(ZRTIME t) const;

  // a - b in milliseconds.
  static int64_t GetTimeSpan(const CZrTime& a, const CZrTime& b);

  // Every field names a date and time that exist: month 1-12, a day of that
  // month, hour 0-23, minute and second 0-59, milliseconds 0-999. The empty
  // time is not valid.
  bool IsValid() const;

  // Fields, read directly by writers and readers.
  uint16_t year;        // 2000-2063 for packable times; 0 when empty
  uint8_t month;        // 1-12
  uint8_t day;          // 1-31
  uint8_t hour;
  uint8_t minute;
  uint8_t second;       // 0-59 (60 only when set from such a packed time)
  uint16_t millisecond; // 0-999
};

// Whether a packed date-time names a date and time that exist (as
// CZrTime::IsValid); a packed 0 does not.
ZRBASE_API bool ZrPackedTimeIsValid(ZRTIME t);

// The C runtime's local-time conversions (mktime, localtime) made through
// this library in this process so far. Conversions are the costly part of
// date arithmetic (the C runtime may look at the zone's file each time);
// tests count them to show that a loop over packets makes none per packet.
ZRBASE_API uint64_t ZrLocalTimeConversions();

// Local date-times along a line of milliseconds from an origin, for clocks
// that stamp packet after packet: the C runtime converts at most once per
// second of the line (the fields of the last second asked for are kept, and
// the milliseconds are set arithmetically), instead of once per packet. The
// answers are those of CZrTime::Add on the origin. Not thread-safe: one
// line per clock.
class ZRBASE_API CZrTimeLine {
public:
  // Without an origin, At gives the empty time (AtCalendar still works).
  CZrTimeLine();
  explicit CZrTimeLine(const CZrTime& origin);
  // One conversion: the origin's calendar milliseconds.
  void SetOrigin(const CZrTime& origin);
  const CZrTime& Origin() const { return m_origin; }
  bool HasOrigin() const { return m_hasOrigin; }
  // Calendar milliseconds of the origin, as CZrTime::GetMilliseconds counts
  // them; 0 without an origin.
  int64_t OriginMilliseconds() const { return m_originMs; }
  // The local date-time ms milliseconds after the origin (before it when
  // negative); empty without an origin or when it cannot be formed.
  CZrTime At(int64_t ms);
  // The local date-time of calendar milliseconds (CZrTime::GetMilliseconds
  // of the result gives them back).
  CZrTime AtCalendar(int64_t calendarMs);

private:
  CZrTime m_origin;
  bool m_hasOrigin;
  int64_t m_originMs;
  int64_t m_second;   // calendar second of m_fields; INT64_MIN: none yet
  CZrTime m_fields;   // that second's local fields, milliseconds 0
};
