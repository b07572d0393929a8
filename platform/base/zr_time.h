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
  // daylight-saving changes (elapsed time, not wall-clock fields).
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

  // Fields, read directly by writers and readers.
  uint16_t year;        // 2000-2063 for packable times; 0 when empty
  uint8_t month;        // 1-12
  uint8_t day;          // 1-31
  uint8_t hour;
  uint8_t minute;
  uint8_t second;       // 0-59 (60 only when set from such a packed time)
  uint16_t millisecond; // 0-999
};
