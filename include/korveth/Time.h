// Times as people write and read them: civil dates of the proleptic
// Gregorian calendar, "2026-12-22T10:00:00Z", the time forms the tool takes
// on its command line, and durations. One implementation for the library's
// log records, the tool and the Python module, so that each prints and reads
// a time the same way on every platform.
//
// Every function here is plain arithmetic on 64-bit seconds, with none of the
// range limits of the C runtimes' timegm or _mkgmtime; only local time asks
// the C runtime (for the zone's offset). All are safe to call from any thread.
#ifndef KORVETH_TIME_H
#define KORVETH_TIME_H

#include <cstdint>
#include <string>

#include "korveth/Export.h"

namespace korveth {
namespace civil {

// A moment in UTC broken into its civil parts.
struct DateTime {
  std::int64_t year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0, minute = 0, second = 0;
};

// Days from 1970-01-01 to the date `year`-`month`-`day` (month 1 to 12, day
// 1 to 31; the day is not checked against the month), negative before it.
KORVETH_EXPORT std::int64_t DaysFromCivil(std::int64_t year, int month, int day);

// The civil date and time of `seconds` since the epoch in UTC, rounded down
// to the second before it (-1 is 1969-12-31T23:59:59).
KORVETH_EXPORT DateTime ToCivil(std::int64_t seconds);

// The days in `month` (1 to 12) of `year`.
KORVETH_EXPORT int DaysInMonth(std::int64_t year, int month);

// "2026-12-22T10:00:00Z" for `seconds` since the epoch, the year as a plain
// number ("10000-01-01T00:00:00Z", "-1-12-31T00:00:00Z"); for a year that a C
// struct tm cannot hold, the seconds as a decimal number instead.
KORVETH_EXPORT std::string FormatIso(std::int64_t seconds);

// The same moment in local time with the zone's offset,
// "2026-12-22T11:00:00+01:00", which ParseTime reads back as it is; "Z"
// where the offset is zero, and FormatIso's form where the offset is not a
// whole number of minutes or the C runtime cannot tell it.
KORVETH_EXPORT std::string FormatLocal(std::int64_t seconds);

// Seconds that the local zone is ahead of UTC at `seconds`; false when the C
// runtime cannot tell.
KORVETH_EXPORT bool LocalOffset(std::int64_t seconds, std::int64_t* offset);

// FormatIso with `utc`, FormatLocal without: how the tool shows a time.
KORVETH_EXPORT std::string FormatTime(std::int64_t seconds, bool utc);

// The system clock in whole seconds since the epoch.
KORVETH_EXPORT std::int64_t NowSeconds();

// A parsed time: an absolute second, or an offset from now or from a store's
// oldest or newest stored time. `_exact` says that the text named a moment
// (a date, a time of day, seconds since the epoch), not a point counted from
// now, today or the store's ends: a range that an exact time makes reach
// past the store is worth a note, one of the others is not.
struct TimeSpec {
  enum class Base { kAbsolute, kNow, kOldest, kNewest };
  Base _base = Base::kAbsolute;
  std::int64_t _value = 0;  // seconds since the epoch, or the offset from the base
  bool _exact = false;
};

// The forms ParseTime takes, one per line, for help texts.
constexpr const char* kTimeForms =
    "  1797933600, @1797933600          seconds since the epoch\n"
    "  2026-12-22, 2026-12-22 10:00[:05], 2026-12-22T10:00[:05]\n"
    "                                   local time (UTC with --utc)\n"
    "  2026-12-22T10:00:05Z, ...+01:00, ... UTC   with a zone, as given\n"
    "  10:00, 10:00:05                  that time today\n"
    "  today, yesterday, tomorrow       midnight; may be followed by a time of day\n"
    "  now, oldest, newest              each may add or take away a duration:\n"
    "                                   now-1h, newest-10m, oldest+1h30m\n"
    "  -90s, +5m, 1h ago, 2 hours ago   a duration before or after now\n"
    "  Fractions of a second (1797933600.5, 10:00:05.250) are rounded down.\n";

// Parses seconds since the epoch ("1797933600", "@1797933600", "@-5"); a
// date ("2026-12-22", its local midnight), a date and time ("2026-12-22
// 10:00", "2026-12-22T10:00:05") in local time, or in UTC when `utc`;
// either with a zone ("...Z", "...+01:00", "... UTC"), as given; a time of
// day ("10:00", "10:00:05"), that time on the day of `now`; "today",
// "yesterday", "tomorrow", midnight of that day, optionally followed by a
// time of day ("yesterday 10:00"); "now", "oldest", "newest", each with a
// duration added or taken away ("now-1h", "newest-10m", "oldest+1h30m");
// a bare signed duration, counted from now ("-90s", "+5m"); or a duration
// followed by "ago" or "left" ("1h ago", "5 min left"). A fraction of a
// second on seconds or on a time ("1797933600.75", "10:00:05.5") is rounded
// down (towards the past). Returns false, leaving `*out` alone, for
// anything else, the empty string included. The days that "today" and a
// bare time of day name are those of the local clock (UTC's with `utc`) at
// `now`.
KORVETH_EXPORT bool ParseTime(const std::string& text, TimeSpec* out, bool utc,
                              std::int64_t now);
// The same, now being the system clock.
KORVETH_EXPORT bool ParseTime(const std::string& text, TimeSpec* out, bool utc = false);

// Parses a duration: a number of seconds ("90"), or whole numbers with the
// units s, m, h, d and w, combined ("90s", "10m", "1h30m", "2w"), into
// seconds. The units may also be spelled out as journalctl takes them
// ("sec", "min", "hours", "days", "weeks"), with spaces between the parts
// ("1 hour 30 min"). Returns false for anything else, and for more seconds than
// INT64_MAX / 1000.
KORVETH_EXPORT bool ParseDuration(const std::string& text, std::int64_t* seconds);

// The second that `parsed` names, now being `now`, in a store whose times run
// from `oldest` to `newest`; an offset that would pass the end of 64 bits
// stops at it.
KORVETH_EXPORT std::int64_t ResolveTime(const TimeSpec& parsed, std::int64_t oldest,
                                        std::int64_t newest, std::int64_t now);

}  // namespace civil
}  // namespace korveth

#endif  // KORVETH_TIME_H
