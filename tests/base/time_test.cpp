// Packed time, local date arithmetic across calendar and daylight-saving
// boundaries, ISO 8601 text and comparisons. Every test sets TZ itself.
#include "zr_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace {

// Sets TZ for the calling test; false when the zone is not installed.
bool UseZone(const char* zone) {
  // The C library treats a zone name it can't find as UTC, so a missing zone would give wrong
  // numbers instead of an error. Looking for the zone file first turns that into a skip. UTC
  // itself needs no file.
  if (std::string(zone) != "UTC") {
    struct stat st;
    if (stat((std::string("/usr/share/zoneinfo/") + zone).c_str(), &st) != 0) return false;
  }
  // The last argument of setenv replaces a value left by an earlier test. The runtime's own zone
  // data follows TZ once tzset has run, so the two calls belong together.
  setenv("TZ", zone, 1);
  tzset();
  return true;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and let the test body run on. The do/while makes it one statement, usable
// after an if without braces.
#define USE_ZONE(zone)                                                   \
  do {                                                                   \
    if (!UseZone(zone)) GTEST_SKIP() << "time zone " << zone << " is not installed"; \
  } while (0)

// Writes the fields directly, with no check and no carry, so a test can build values such as
// 09:59:60 or 1000 ms. The casts cut a value that is too wide for its field.
CZrTime Make(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
             unsigned ms = 0) {
  CZrTime t;
  t.year = (uint16_t)y;
  t.month = (uint8_t)mo;
  t.day = (uint8_t)d;
  t.hour = (uint8_t)h;
  t.minute = (uint8_t)mi;
  t.second = (uint8_t)s;
  t.millisecond = (uint16_t)ms;
  return t;
}

// Comparing text rather than packed values brings the milliseconds into the check and makes a
// failure readable. The result is a string of its own, so nothing refers to buf after the return.
std::string Text(const CZrTime& t) {
  char buf[32];
  return t.FormatISO8601(buf, sizeof buf);
}

TEST(ZrTime, PackedRoundTrips) {
  USE_ZONE("UTC");
  // The year takes the top 6 bits, so 2000 and 2063 (2000 + 63) are the ends of the packed range.
  // The second also has 6 bits, up to 63, which is why 60 fits and comes back unchanged.
  const ZRTIME cases[] = {
      ZrPackTime(2000, 1, 1, 0, 0, 0),    ZrPackTime(2063, 12, 31, 23, 59, 59),
      ZrPackTime(2023, 5, 1, 10, 0, 0),   ZrPackTime(2024, 2, 29, 12, 34, 56),
      ZrPackTime(2023, 5, 1, 10, 59, 60),  // a leap-second style value stays as packed
  };
  for (ZRTIME p : cases) {
    CZrTime t(p, 250);
    EXPECT_EQ(t.GetTime(), p) << std::hex << p;
    EXPECT_EQ(t.year, ZrTimeYear(p));
    EXPECT_EQ(t.month, ZrTimeMonth(p));
    EXPECT_EQ(t.day, ZrTimeDay(p));
    EXPECT_EQ(t.hour, ZrTimeHour(p));
    EXPECT_EQ(t.minute, ZrTimeMinute(p));
    EXPECT_EQ(t.second, ZrTimeSecond(p));
    EXPECT_EQ(t.millisecond, 250);
  }
  // The bit layout itself, from the low bit: second, minute, hour, day, month, year - 2000.
  EXPECT_EQ(ZrPackTime(2023, 5, 1, 10, 20, 30),
            (23u << 26) | (5u << 22) | (1u << 17) | (10u << 12) | (20u << 6) | 30u);
}

TEST(ZrTime, EmptyTime) {
  USE_ZONE("UTC");
  // Emptiness depends on the date and time fields alone: c has 500 ms and no date, and still
  // counts as empty.
  CZrTime a, b(nullptr, 0), c(0, 500), d(ZrPackTime(2023, 5, 1, 10, 0, 0), 1);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_FALSE(d.IsEmpty());
  // An emptied time converts to 0 in all three forms, and 0 is also the number for the start of
  // 1970 in UTC. A caller that must tell the two apart has to ask IsEmpty.
  d.Empty();
  EXPECT_TRUE(d.IsEmpty());
  EXPECT_EQ(d.GetTime(), 0u);
  EXPECT_EQ(d.GetTime64(), 0);
  EXPECT_EQ(d.GetMilliseconds(), 0);
  EXPECT_TRUE(d == (ZRTIME)0);
  d.Add(5000);  // nothing to move
  EXPECT_TRUE(d.IsEmpty());
}

TEST(ZrTime, CalendarSecondsAreLocal) {
  USE_ZONE("UTC");
  CZrTime t(ZrPackTime(2023, 5, 1, 10, 0, 0), 250);
  EXPECT_EQ(t.GetTime64(), 1682935200);
  EXPECT_EQ(t.GetMilliseconds(), 1682935200250);
  // Second 60 counts as the next minute.
  EXPECT_EQ(CZrTime(ZrPackTime(2023, 5, 1, 9, 59, 60)).GetTime64(), 1682935200);

  // The fields of t stay as they are while the zone changes under it. 10:00 in Berlin's summer is
  // 08:00 UTC, so the same object now gives a number 7200 smaller: GetTime64 has to use the zone
  // in force when it is called.
  USE_ZONE("Europe/Berlin");
  EXPECT_EQ(t.GetTime64(), 1682935200 - 2 * 3600);  // summer time, UTC+2
  EXPECT_EQ(CZrTime(ZrPackTime(2023, 1, 1, 10, 0, 0)).GetTime64(), 1672563600);  // UTC+1
  CZrTime back;
  // The opposite direction: 1682935200 is 10:00 UTC, which becomes the local fields 12:00 in
  // Berlin. The milliseconds are handed over separately and kept as given.
  back.SetTime64(1682935200, 999);
  EXPECT_EQ(Text(back), "2023-05-01T12:00:00.999");
}

// One move: start at the local time from, go ms forward (negative goes back), and expect the local
// text to, all read in zone.
struct MoveCase {
  const char* zone;
  CZrTime from;
  int64_t ms;
  const char* to;
};

TEST(ZrTime, AddAndSubMoveElapsedTime) {
  // Moves are in elapsed time, not clock time. 25 March 12:00 in Berlin is 11:00 UTC; 24 hours
  // later it is 11:00 UTC again, but the clock is at UTC+2 by then and shows 13:00. The row with 0
  // ms shows that even an empty move carries second 60 into the next minute. The LL suffix matters
  // because 366 days in milliseconds overflow a 32-bit int.
  const MoveCase cases[] = {
      {"UTC", Make(2023, 5, 1, 10, 59, 59, 900), 200, "2023-05-01T11:00:00.100"},
      {"UTC", Make(2023, 1, 31, 23, 59, 59, 500), 1000, "2023-02-01T00:00:00.500"},
      {"UTC", Make(2023, 4, 30, 12, 0, 0), 86400000, "2023-05-01T12:00:00.000"},
      {"UTC", Make(2024, 2, 28, 23, 0, 0), 3600000, "2024-02-29T00:00:00.000"},
      {"UTC", Make(2023, 2, 28, 23, 0, 0), 3600000, "2023-03-01T00:00:00.000"},
      {"UTC", Make(2023, 12, 31, 23, 59, 59, 999), 1, "2024-01-01T00:00:00.000"},
      {"UTC", Make(2024, 1, 1, 0, 0, 0, 0), -1, "2023-12-31T23:59:59.999"},
      {"UTC", Make(2024, 3, 1, 0, 0, 0), -86400000LL * 366, "2023-03-01T00:00:00.000"},
      {"UTC", Make(2023, 5, 1, 9, 59, 60), 0, "2023-05-01T10:00:00.000"},
      // Europe/Berlin springs forward at 02:00 on 2023-03-26 and falls back
      // from 03:00 to 02:00 on 2023-10-29.
      {"Europe/Berlin", Make(2023, 3, 26, 1, 59, 59, 500), 1000, "2023-03-26T03:00:00.500"},
      {"Europe/Berlin", Make(2023, 3, 26, 1, 30, 0), 3600000, "2023-03-26T03:30:00.000"},
      {"Europe/Berlin", Make(2023, 3, 26, 3, 0, 0), -1, "2023-03-26T01:59:59.999"},
      {"Europe/Berlin", Make(2023, 3, 25, 12, 0, 0), 86400000, "2023-03-26T13:00:00.000"},
      {"Europe/Berlin", Make(2023, 10, 29, 1, 30, 0), 3 * 3600000, "2023-10-29T03:30:00.000"},
      {"Europe/Berlin", Make(2023, 10, 29, 4, 0, 0), -3 * 3600000, "2023-10-29T02:00:00.000"},
      {"Europe/Berlin", Make(2023, 10, 28, 12, 0, 0), 86400000, "2023-10-29T11:00:00.000"},
  };
  for (const MoveCase& c : cases) {
    if (!UseZone(c.zone)) GTEST_SKIP() << "time zone " << c.zone << " is not installed";
    CZrTime t = c.from;
    t.Add(c.ms);
    EXPECT_EQ(Text(t), c.to) << c.zone << " " << Text(c.from) << " + " << c.ms;
    // Sub with the negated amount must land on the same time as Add. It starts from a fresh copy
    // of c.from, as t has already moved.
    CZrTime u = c.from;
    u.Sub(-c.ms);
    EXPECT_EQ(Text(u), c.to) << c.zone << " " << Text(c.from) << " - " << -c.ms;
  }
}

TEST(ZrTime, TimeSpanCountsElapsedMilliseconds) {
  // The span is the first argument minus the second. On 26 March 01:00 in Berlin is 00:00 UTC and
  // 03:00 is 01:00 UTC, which leaves 3600000 ms; swapping the arguments changes the sign.
  USE_ZONE("Europe/Berlin");
  // Two hours on the clock, one elapsed: the clock skipped 02:00-03:00.
  EXPECT_EQ(CZrTime::GetTimeSpan(Make(2023, 3, 26, 3, 0, 0), Make(2023, 3, 26, 1, 0, 0)), 3600000);
  EXPECT_EQ(CZrTime::GetTimeSpan(Make(2023, 3, 26, 1, 0, 0), Make(2023, 3, 26, 3, 0, 0)), -3600000);
  // Three hours on the clock, four elapsed.
  EXPECT_EQ(CZrTime::GetTimeSpan(Make(2023, 10, 29, 3, 0, 0), Make(2023, 10, 28, 23, 0, 0)),
            5 * 3600000);
  EXPECT_EQ(CZrTime::GetTimeSpan(Make(2024, 1, 1, 0, 0, 0, 10), Make(2023, 12, 31, 23, 59, 59, 990)),
            20);
}

TEST(ZrTime, PackingSaturatesOutsideItsYears) {
  USE_ZONE("UTC");
  // The year field is wider than the packed year, so the object itself moves on to 1999 while
  // GetTime answers the nearest value it can pack. Two different times outside the range can
  // therefore pack to the same number.
  CZrTime t(ZrPackTime(2000, 1, 1, 0, 0, 0));
  t.Sub(1000);
  EXPECT_EQ(Text(t), "1999-12-31T23:59:59.000");
  EXPECT_EQ(t.GetTime(), ZrPackTime(2000, 1, 1, 0, 0, 0));
  CZrTime u(ZrPackTime(2063, 12, 31, 23, 59, 59));
  // One second past the last packable moment lies in 2064, and GetTime stays at the end of 2063
  // instead of wrapping round to 2000.
  u.Add(1000);
  EXPECT_EQ(u.GetTime(), ZrPackTime(2063, 12, 31, 23, 59, 59));
}

TEST(ZrTime, FieldSettersStartAnEmptyTimeAtYear2000) {
  USE_ZONE("UTC");
  CZrTime t;
  t.SetMonth(1);
  t.SetDay(1);
  EXPECT_EQ(t.GetTime(), ZrPackTime(2000, 1, 1, 0, 0, 0));
  // On a time that already has a date, a setter changes its own field and leaves the others. The
  // clock fields, which no setter here touched, are still zero at the end.
  t.SetYear(2023);
  t.SetMonth(5);
  t.SetDay(17);
  EXPECT_EQ(t.GetTime(), ZrPackTime(2023, 5, 17, 0, 0, 0));
}

// A text to parse in zone, and the local time it must give.
struct ParseCase {
  const char* zone;
  const char* text;
  const char* local;  // null: rejected
};

TEST(ZrTime, ParseISO8601) {
  // Seconds are required, and an offset needs both hours and minutes with a colon. A fraction
  // counts as a decimal part, so .5 means 500 ms. An offset is taken off to reach UTC: 10:00 at
  // -05:30 is 15:30 UTC. On 29 October 01:30Z falls after Berlin's change at 01:00 UTC, so it
  // reads 02:30 at UTC+1. Second 60 is refused here, although packing accepts it.
  const ParseCase cases[] = {
      {"UTC", "2023-05-01T10:00:00", "2023-05-01T10:00:00.000"},
      {"UTC", "2023-05-01 10:00:00", "2023-05-01T10:00:00.000"},
      {"UTC", "2023-05-01T10:00:00.250", "2023-05-01T10:00:00.250"},
      {"UTC", "2023-05-01T10:00:00.5", "2023-05-01T10:00:00.500"},
      {"UTC", "2023-05-01T10:00:00.123456", "2023-05-01T10:00:00.123"},
      {"UTC", "2024-02-29T23:59:59", "2024-02-29T23:59:59.000"},
      {"UTC", "2023-05-01T10:00:00Z", "2023-05-01T10:00:00.000"},
      {"UTC", "2023-05-01T10:00:00+02:00", "2023-05-01T08:00:00.000"},
      {"UTC", "2023-05-01T10:00:00.750-05:30", "2023-05-01T15:30:00.750"},
      {"UTC", "2023-12-31T23:30:00-01:00", "2024-01-01T00:30:00.000"},
      {"UTC", "2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00.000"},
      // Offsets are converted to the local zone, daylight saving included.
      {"Europe/Berlin", "2023-05-01T10:00:00Z", "2023-05-01T12:00:00.000"},
      {"Europe/Berlin", "2023-01-01T10:00:00Z", "2023-01-01T11:00:00.000"},
      {"Europe/Berlin", "2023-10-29T01:30:00Z", "2023-10-29T02:30:00.000"},
      {"Europe/Berlin", "2023-05-01T10:00:00", "2023-05-01T10:00:00.000"},
      // Rejected.
      {"UTC", "", nullptr},
      {"UTC", "2023-05-01", nullptr},
      {"UTC", "2023-05-01T10:00", nullptr},
      {"UTC", "2023-5-01T10:00:00", nullptr},
      {"UTC", "2023-05-01X10:00:00", nullptr},
      {"UTC", "2023-13-01T10:00:00", nullptr},
      {"UTC", "2023-00-01T10:00:00", nullptr},
      {"UTC", "2023-02-29T10:00:00", nullptr},
      {"UTC", "2023-04-31T10:00:00", nullptr},
      {"UTC", "2023-05-01T24:00:00", nullptr},
      {"UTC", "2023-05-01T10:60:00", nullptr},
      {"UTC", "2023-05-01T10:00:60", nullptr},
      {"UTC", "2023-05-01T10:00:00.", nullptr},
      {"UTC", "2023-05-01T10:00:00+2", nullptr},
      {"UTC", "2023-05-01T10:00:00+02", nullptr},
      {"UTC", "2023-05-01T10:00:00+24:00", nullptr},
      {"UTC", "2023-05-01T10:00:00Zx", nullptr},
      {"UTC", "2023-05-01T10:00:00&len=60", nullptr},
      {"UTC", " 2023-05-01T10:00:00", nullptr},
  };
  for (const ParseCase& c : cases) {
    if (!UseZone(c.zone)) GTEST_SKIP() << "time zone " << c.zone << " is not installed";
    // Starts from a date that no row expects, with every field set, so a rejected text that had
    // already overwritten part of the time would show up.
    CZrTime t = Make(2011, 11, 11, 11, 11, 11, 111);
    const bool ok = t.ParseISO8601(c.text);
    if (c.local) {
      EXPECT_TRUE(ok) << c.text;
      EXPECT_EQ(Text(t), c.local) << c.zone << " " << c.text;
    } else {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_EQ(Text(t), "2011-11-11T11:11:11.111") << "changed by rejected " << c.text;
    }
  }
  CZrTime t;
  EXPECT_FALSE(t.ParseISO8601(nullptr));
  EXPECT_TRUE(t.IsEmpty());
}

TEST(ZrTime, FormatFitsItsBuffer) {
  USE_ZONE("UTC");
  CZrTime t = Make(2023, 5, 1, 9, 8, 7, 6);
  // The full text has 23 characters, so 24 bytes are the exact fit with the terminator.
  char buf[24];
  EXPECT_STREQ(t.FormatISO8601(buf, sizeof buf), "2023-05-01T09:08:07.006");
  // A short buffer gets a cut but terminated text: 7 characters and the final zero in 8 bytes.
  char small[8];
  EXPECT_STREQ(t.FormatISO8601(small, sizeof small), "2023-05");
  CZrTime back;
  ASSERT_TRUE(back.ParseISO8601(buf));
  EXPECT_TRUE(back == t);
}

TEST(ZrTime, ComparisonsGoFieldByField) {
  USE_ZONE("UTC");
  const CZrTime base = Make(2023, 5, 1, 10, 20, 30, 400);
  // Each row but the last is ahead in one field and behind base in at least one lower field.
  // 2024-01-01 has a smaller month and hour than base, so a comparison that looked at the lower
  // fields first would give the wrong answer.
  const CZrTime later[] = {
      Make(2024, 1, 1, 0, 0, 0, 0),     Make(2023, 6, 1, 0, 0, 0, 0),
      Make(2023, 5, 2, 0, 0, 0, 0),     Make(2023, 5, 1, 11, 0, 0, 0),
      Make(2023, 5, 1, 10, 21, 0, 0),   Make(2023, 5, 1, 10, 20, 31, 0),
      Make(2023, 5, 1, 10, 20, 30, 401),
  };
  for (const CZrTime& l : later) {
    SCOPED_TRACE(Text(l));
    EXPECT_TRUE(base < l);
    EXPECT_TRUE(l > base);
    EXPECT_TRUE(base <= l);
    EXPECT_TRUE(l >= base);
    EXPECT_FALSE(l < base);
    EXPECT_FALSE(base == l);
    EXPECT_TRUE(base != l);
  }
  EXPECT_TRUE(base == Make(2023, 5, 1, 10, 20, 30, 400));
  EXPECT_TRUE(base <= Make(2023, 5, 1, 10, 20, 30, 400));
  EXPECT_FALSE(base < Make(2023, 5, 1, 10, 20, 30, 400));

  // Against a packed time, which has no milliseconds.
  const ZRTIME p = ZrPackTime(2023, 5, 1, 10, 20, 30);
  // A packed time compares as if it had 0 ms. With its 400 ms, base is therefore later than p and
  // not equal to it, yet still earlier than the packed second that follows.
  EXPECT_TRUE(CZrTime(p, 0) == p);
  EXPECT_FALSE(CZrTime(p, 0) < p);
  EXPECT_FALSE(CZrTime(p, 0) > p);
  EXPECT_FALSE(base == p);
  EXPECT_TRUE(base > p);
  EXPECT_FALSE(base < p);
  EXPECT_TRUE(base < ZrPackTime(2023, 5, 1, 10, 20, 31));
  EXPECT_TRUE(base > ZrPackTime(2022, 12, 31, 23, 59, 59));
  EXPECT_TRUE(CZrTime() < p);
}

TEST(ZrTime, CurrentTime) {
  USE_ZONE("Europe/Berlin");
  const time_t before = std::time(nullptr);
  CZrTime local, utc;
  local.FillCurrentTime(false);
  utc.FillCurrentTime(true);
  const time_t after = std::time(nullptr);
  // time() reads the system's coarse clock, which may still show the
  // previous second when the precise one has passed it: one second of slack.
  EXPECT_GE(local.GetTime64(), (int64_t)before - 1);
  EXPECT_LE(local.GetTime64(), (int64_t)after + 1);
  // The UTC fields read as Berlin local time lie one or two hours later.
  const int64_t ahead = local.GetTime64() - utc.GetTime64();
  // In summer, at 10:00 UTC, the local fields say 12:00 and mean 10:00 UTC, while the UTC fields
  // say 10:00 and, read as Berlin time, mean 08:00 UTC: a difference of 7200. The 2 seconds of
  // play cover the clock moving between the two fills.
  EXPECT_TRUE((ahead >= 3600 - 2 && ahead <= 3600 + 2) || (ahead >= 7200 - 2 && ahead <= 7200 + 2))
      << ahead;
}

}  // namespace

TEST(ZrTime, ValidityOfFields) {
  // Packing doesn't check its fields: the hour has 5 bits, so 26 fits, and the month has 4, so 13
  // does too. Validity is a separate question, and the packed and unpacked forms must answer it
  // alike. The empty time counts as invalid.
  struct Case {
    ZRTIME packed;
    bool valid;
  } cases[] = {
      {ZrPackTime(2023, 5, 1, 10, 0, 0), true},
      {ZrPackTime(2024, 2, 29, 23, 59, 59), true},
      {ZrPackTime(2023, 2, 29, 10, 0, 0), false},   // no such day in 2023
      {ZrPackTime(2023, 5, 1, 26, 0, 3), false},    // hour 26
      {ZrPackTime(2023, 5, 1, 10, 60, 0), false},
      {ZrPackTime(2023, 5, 1, 10, 0, 60), false},
      {ZrPackTime(2023, 13, 1, 10, 0, 0), false},
      {ZrPackTime(2023, 0, 1, 10, 0, 0), false},
      {ZrPackTime(2023, 5, 0, 10, 0, 0), false},
      {0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZrPackedTimeIsValid(c.packed), c.valid) << std::hex << c.packed;
    EXPECT_EQ(CZrTime(c.packed, 0).IsValid(), c.valid) << std::hex << c.packed;
  }
  // Milliseconds exist only in the unpacked form, where the 16-bit field has room for 1000, one
  // more than the largest valid value.
  CZrTime ms = Make(2023, 5, 1, 10, 0, 0, 1000);
  EXPECT_FALSE(ms.IsValid());
}

// The time line answers what Add on the origin answers, across minutes,
// days and both daylight-saving changes, converting once per second at most.
TEST(ZrTime, TimeLineStepsAsAddDoes) {
  // The origins lie at most two seconds before a change. From 23:59:58.970 the step of 1030 ms
  // lands exactly on the new year, and from 01:59:58.500 the step of 2000 ms is already past the
  // spring change.
  struct Case {
    const char* zone;
    CZrTime origin;
  } cases[] = {
      {"UTC", Make(2023, 12, 31, 23, 59, 58, 970)},
      {"Europe/Berlin", Make(2023, 3, 26, 1, 59, 58, 500)},
      {"Europe/Berlin", Make(2023, 10, 29, 2, 59, 58, 0)},
  };
  for (const Case& c : cases) {
    if (!UseZone(c.zone)) GTEST_SKIP() << "time zone " << c.zone << " is not installed";
    CZrTimeLine line(c.origin);
    ASSERT_TRUE(line.HasOrigin());
    const uint64_t before = ZrLocalTimeConversions();
    // 40 ms steps over 4 s, then a jump back and one far ahead.
    for (int64_t ms : {0, 40, 1000, 1030, 1070, 2000, 3999, -30, 86400000}) {
      // The reference starts from the origin for every step, because At counts from the origin and
      // not from the step before it. That is also why -30 may follow 3999.
      CZrTime want = c.origin;
      want.Add(ms);
      EXPECT_EQ(Text(line.At(ms)), Text(want)) << c.zone << " " << Text(c.origin) << " + " << ms;
    }
    // Conversions of the line alone, the references' left out.
    CZrTimeLine stepping(c.origin);
    const uint64_t start = ZrLocalTimeConversions();
    // The 250 steps reach 9960 ms. From 58.970 that runs to 68.930 and touches 11 different
    // seconds, which gives the limit of 11 conversions below.
    for (int64_t ms = 0; ms < 10000; ms += 40) (void)stepping.At(ms);
    EXPECT_LE(ZrLocalTimeConversions() - start, 11u) << c.zone;
    EXPECT_GT(ZrLocalTimeConversions(), before);
    EXPECT_EQ(stepping.At(-1).IsEmpty(), false);
  }
  CZrTimeLine none;
  EXPECT_FALSE(none.HasOrigin());
  EXPECT_TRUE(none.At(5).IsEmpty());
}

TEST(ZrTime, AddWithinTheSecondConvertsNothing) {
  USE_ZONE("UTC");
  CZrTime t = Make(2023, 5, 1, 10, 0, 0, 0);
  const uint64_t before = ZrLocalTimeConversions();
  // 24 times 40 ms is 960 ms, which stays inside 10:00:00, and the Sub returns to its start. Only
  // the 1000 ms further down leave the second and need a conversion.
  for (int i = 0; i < 24; ++i) t.Add(40);
  t.Sub(960);
  EXPECT_EQ(ZrLocalTimeConversions(), before);
  EXPECT_EQ(Text(t), "2023-05-01T10:00:00.000");
  t.Add(1000);
  EXPECT_GT(ZrLocalTimeConversions(), before);
  EXPECT_EQ(Text(t), "2023-05-01T10:00:01.000");
}

// A second asked again, also between asks for another one (a segment's
// start beside its packets), is answered without another conversion, and the
// answer follows TZ when it changes between the asks, back and forth.
TEST(ZrTime, RepeatedSecondsConvertOnceAndFollowTheZone) {
  // The first rows ask for the same local second in one zone after another. An answer kept without
  // regard to the zone would be hours off in the next row.
  struct Step {
    const char* zone;  // nullptr: TZ unset (the system's zone)
    CZrTime t;
  } steps[] = {
      {"UTC", Make(2023, 5, 1, 10, 0, 0, 250)},
      {"Europe/Berlin", Make(2023, 5, 1, 10, 0, 0, 250)},
      {"UTC", Make(2023, 5, 1, 10, 0, 0, 250)},
      {"America/New_York", Make(2023, 5, 1, 10, 0, 0, 999)},
      {nullptr, Make(2023, 5, 1, 10, 0, 0, 0)},
      {"Europe/Berlin", Make(2023, 10, 29, 3, 0, 0)},
      {"Europe/Berlin", Make(2023, 10, 29, 3, 0, 1)},
      {"UTC", Make(2024, 2, 29, 23, 59, 59, 1)},
  };
  for (const Step& s : steps) {
    if (s.zone) {
      if (!UseZone(s.zone)) GTEST_SKIP() << "time zone " << s.zone << " is not installed";
    } else {
      unsetenv("TZ");
      tzset();
    }
    // An independent reference through mktime. A negative tm_isdst leaves the choice of summer or
    // winter time to the runtime, and the milliseconds are added afterwards because mktime works
    // in whole seconds.
    auto byRuntime = [](const CZrTime& t) {
      std::tm tm{};
      tm.tm_year = t.year - 1900;
      tm.tm_mon = t.month - 1;
      tm.tm_mday = t.day;
      tm.tm_hour = t.hour;
      tm.tm_min = t.minute;
      tm.tm_sec = t.second;
      tm.tm_isdst = -1;
      return (int64_t)std::mktime(&tm) * 1000 + t.millisecond;
    };
    const CZrTime other = Make(2020, 6, 15, 12, 0, 0);
    const int64_t want = byRuntime(s.t);
    const char* zone = s.zone ? s.zone : "(unset)";
    EXPECT_EQ(s.t.GetMilliseconds(), want) << zone << " " << Text(s.t);
    EXPECT_EQ(other.GetMilliseconds(), byRuntime(other)) << zone;
    // Both seconds have been asked for once by now, so the loop must get along without any further
    // conversion.
    const uint64_t before = ZrLocalTimeConversions();
    for (int i = 0; i < 30; ++i) {
      CZrTime again = s.t;
      again.millisecond = (uint16_t)(i * 33);
      // The largest i * 33 is 957, so the time never leaves its second. want includes the
      // milliseconds of s.t, which come off before the new ones are added.
      EXPECT_EQ(again.GetMilliseconds(), want - s.t.millisecond + i * 33) << zone << " " << Text(s.t);
      EXPECT_EQ(CZrTime::GetTimeSpan(other, again), byRuntime(other) - byRuntime(again)) << zone;
    }
    EXPECT_EQ(ZrLocalTimeConversions(), before) << zone << " " << Text(s.t);
  }
  UseZone("UTC");
}
