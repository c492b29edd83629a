/*
 * Checks the turning of typed times into epoch seconds and back. ParseTime makes a TimeSpec from
 * the text, and ResolveTime turns that into seconds, given the oldest and newest stored times and
 * the present; absolute times can be read straight from the parsed value. Durations, refused input
 * and the two formatters are tested beside this. Expected values come from fixed numbers, from the
 * system's date command and from the C library. Tests that depend on the local zone change TZ for
 * the whole process, call tzset so that it takes effect, and put the old value back at their end.
 */
#include "korveth/Time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <utility>
#include <string>

namespace korveth {
namespace civil {
namespace {

// The three anchors differ, so a form resolved against the wrong one gives a wrong number: the
// oldest is 3600 seconds before the newest, and the present 6400 seconds after it.
constexpr std::int64_t kOldest = 1797930000;
constexpr std::int64_t kNewest = 1797933600;  // 2026-12-22T10:00:00Z
constexpr std::int64_t kNow = 1797940000;

// Each text goes through both steps, parse and resolve. Offsets add up by unit, so
// "newest-1h30m5s" is 3600 + 1800 + 5 = 5405 seconds before the newest. Fractions round toward the
// past, not toward zero: "@-1.5" gives -2. Results are not clamped to the stored range, as
// "oldest+1d" lands after both the newest time and the present.
TEST(TimeSpecTest, ResolvesEveryForm) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"1797933600", 1797933600},
      {"0", 0},
      {"2026-12-22T10:00:00Z", 1797933600},
      {"2026-12-22t10:00:00z", 1797933600},
      {"2026-12-22 10:00:00Z", 1797933600},
      {"2026-12-22T11:30:00+01:30", 1797933600},
      {"2026-12-22T08:00:00-02:00", 1797933600},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"oldest", kOldest},
      {"newest", kNewest},
      {"newest-10m", kNewest - 600},
      {"newest-1h30m5s", kNewest - 5405},
      {"newest+2", kNewest + 2},
      {"oldest+1d", kOldest + 86400},
      {"-90s", kNow - 90},
      {"-90", kNow - 90},
      {"-1w", kNow - 7 * 86400},
      {"now", kNow},
      {"now-1h", kNow - 3600},
      {"now+2d3h", kNow + 2 * 86400 + 3 * 3600},
      {"2026-12-22T11:30:00+0130", 1797933600},
      {"2026-12-22T12:00:00+02", 1797933600},
      {"2026-12-22T10:00Z", 1797933600},
      {"2026-12-22 10:00", 1797933600},
      {"2026-12-22T10:00:00", 1797933600},
      {"2026-12-22", 1797897600},
      // journalctl's forms: epoch seconds after @, a duration from now,
      // days, times of day, zone names, fractions rounded down.
      {"@1797933600", 1797933600},
      {"@-5", -5},
      {"@-1.5", -2},
      {"1797933600.999", 1797933600},
      {"@1797933600.5", 1797933600},
      {"2026-12-22T10:00:05.750Z", 1797933605},
      {"2026-12-22 10:00:00 UTC", 1797933600},
      {"+5s", kNow + 5},
      {"+1h30m", kNow + 5400},
      {"1h ago", kNow - 3600},
      {"2 hours ago", kNow - 7200},
      {"1 hour 30 min ago", kNow - 5400},
      {"90 sec ago", kNow - 90},
      {"5min left", kNow + 300},
      {"now-2 days", kNow - 2 * 86400},
      {"today", 1797897600},  // kNow is 2026-12-22T11:46:40Z
      {"yesterday", 1797897600 - 86400},
      {"tomorrow", 1797897600 + 86400},
      {"yesterday 10:00", 1797933600 - 86400},
      {"10:00", 1797933600},
      {"9:05:07.5", 1797897600 + 9 * 3600 + 5 * 60 + 7},
  };
  // Times without a zone read as UTC here; LocalTimeWithoutAZone reads them as local.
  for (const Case& c : cases) {
    TimeSpec parsed;
    // Stops at the first text that fails to parse, since resolving its spec would tell nothing.
    // The same present goes to both calls, so that day words and offsets count from one moment.
    ASSERT_TRUE(ParseTime(c.text, &parsed, true, kNow)) << c.text;
    EXPECT_EQ(ResolveTime(parsed, kOldest, kNewest, kNow), c.want) << c.text;
  }
}

#ifndef _WIN32
// In a POSIX TZ value the sign is reversed: "XYZ-2" is two hours ahead of UTC. Local 12:00 is
// therefore 10:00 UTC, and local midnight is 7200 seconds before UTC midnight.
TEST(TimeSpecTest, LocalTimeWithoutAZone) {
  // Two hours east of UTC, with no daylight saving, and no zone database needed.
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the string getenv returned. From here on the pointer only
  // tells whether TZ was set at all.
  const std::string before = saved != nullptr ? saved : "";
  ::setenv("TZ", "XYZ-2", 1);
  ::tzset();
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"2026-12-22 12:00:00", 1797933600},
      {"2026-12-22T12:00", 1797933600},
      {"2026-12-22", 1797897600 - 7200},
      {"2026-12-22T10:00:00Z", 1797933600},  // a zone is taken as given
      {"2026-12-22T12:00:00+02:00", 1797933600},
  };
  for (const Case& c : cases) {
    TimeSpec parsed;
    // EXPECT rather than ASSERT, because a fatal failure would return before TZ is restored.
    // Without the third argument, times that name no zone are read as local.
    EXPECT_TRUE(ParseTime(c.text, &parsed)) << c.text;
    // These are all absolute times, so the value is final without ResolveTime.
    EXPECT_EQ(parsed._value, c.want) << c.text;
  }
  // An unset TZ and an empty one mean different things to the C library, so a variable that was
  // not there is removed again, not set to "".
  if (saved != nullptr) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}
#endif

// Near misses of the accepted forms. A fraction is allowed in a timestamp but not in a duration
// ("1.5h"), a date may not stop at the hour, a duration takes one leading sign ("-1h-2m" fails),
// and text left over after a valid time refuses the whole. The row of twenty nines is beyond 64
// bits and must fail, not wrap.
TEST(TimeSpecTest, RefusesMalformedTimes) {
  for (const char* text : {"",
                           "-",
                           "abc",
                           "12x",
                           "newest-",
                           "newest-10x",
                           "newest*2",
                           "newer",
                           "oldest10",
                           "2026-13-01T00:00:00Z",
                           "2026-02-30T00:00:00Z",
                           "1.5h",
                           "now-1.5h",
                           "-0.5s",
                           "2026-12-22T10",
                           "2026-12-22T10:00:0",
                           "2026-12-22 ",
                           "nowish",
                           "now-",
                           "1y",
                           "2026-12-22T24:00:00Z",
                           "2026-12-22T10:00:00Zjunk",
                           "2026-12-22T10:00:00+1",
                           "99999999999999999999",
                           "-1h-2m",
                           "newest-m",
                           "@",
                           "@x",
                           "1.",
                           "@1.",
                           "ago",
                           "1h  ago junk",
                           "1hago",
                           "1 fortnight ago",
                           "today 25:00",
                           "todayx",
                           "10:60",
                           "123:00",
                           "10:00:00.",
                           "+",
                           "+1.5s"}) {
    TimeSpec parsed;
    EXPECT_FALSE(ParseTime(text, &parsed)) << text;
  }
}

// Exact marks a moment that was written out, not one worked out from a word or an offset. "10:00"
// counts as exact although its day comes from the present, while "today" does not.
TEST(TimeSpecTest, ExactOnlyForMomentsTypedOut) {
  // The pair's deduction turns each literal into a const char*, so texts of different lengths
  // still share one element type, as the braced list requires.
  for (auto [text, exact] : {std::pair{"1797933600", true}, std::pair{"@1797933600", true},
                             std::pair{"2026-12-22", true}, std::pair{"10:00", true},
                             std::pair{"newest-1m", false}, std::pair{"-1h", false},
                             std::pair{"1h ago", false}, std::pair{"today", false},
                             std::pair{"now", false}}) {
    TimeSpec parsed;
    ASSERT_TRUE(ParseTime(text, &parsed, true, kNow)) << text;
    EXPECT_EQ(parsed._exact, exact) << text;
  }
}

// A number without a unit is seconds, and units add up with or without spaces: "1h30m" is 3600 +
// 1800 = 5400, and "3 weeks" is 3 x 7 x 86400 = 1814400.
TEST(TimeSpecTest, DurationsSpelledOut) {
  for (auto [text, want] : {std::pair{"90", 90}, std::pair{"1h30m", 5400},
                            std::pair{"1 hour 30 min", 5400}, std::pair{"2 days", 172800},
                            std::pair{"3 weeks", 1814400}, std::pair{"10 secs", 10}}) {
    std::int64_t seconds = 0;
    ASSERT_TRUE(ParseDuration(text, &seconds)) << text;
    EXPECT_EQ(seconds, want) << text;
  }
  std::int64_t seconds = 0;
  // A number after a unit needs a unit of its own ("1 h 3" fails), a unit needs a number, and the
  // capital "M" is not taken for a unit.
  for (const char* text : {"", " ", "1 h 3", "1.5h", "1y", "1 M", "h"})
    EXPECT_FALSE(ParseDuration(text, &seconds)) << text;
}

#ifndef _WIN32
// The forms that date(1) also reads, in a zone with daylight saving, give
// the second that `date -d` gives. Relative forms are compared within a
// second, as the two clocks are read apart.
TEST(TimeSpecTest, AgreesWithDateMinusD) {
  // The -d option is not in POSIX, so the test first tries it. This comes before TZ is touched, so
  // skipping leaves nothing to restore.
  if (std::system("date -d @0 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no date -d";
  const char* saved = std::getenv("TZ");
  const std::string before = saved != nullptr ? saved : "";
  // One hour ahead of UTC in winter and two in summer, from the last Sunday of March to the last
  // Sunday of October. "2026-03-29 03:30" falls just after the spring change, when 02:00 jumps to
  // 03:00, so it is 01:30 UTC.
  const char* zone = "CET-1CEST,M3.5.0,M10.5.0/3";
  ::setenv("TZ", zone, 1);
  ::tzset();
  // Ours, and date's words for it where they differ: date's "today" is now,
  // journalctl's (and ours) midnight.
  for (auto [text, date] :
       {std::pair{"2026-12-22 10:00:05", ""}, {"2026-07-01 10:00", ""}, {"2026-12-22", ""},
        {"2026-12-22T10:00:05Z", ""}, {"2026-12-22 10:00:00 UTC", ""}, {"2026-03-29 03:30", ""},
        {"@1797933600", ""}, {"@1797933600.7", ""}, {"today", "today 00:00"},
        {"yesterday", "yesterday 00:00"}, {"tomorrow", "tomorrow 00:00"},
        {"yesterday 10:00", ""}, {"10:00", ""}, {"23:59:59", ""}, {"1 hour ago", ""},
        {"90 sec ago", ""}, {"2 days ago", ""}, {"+5 min", "5 min"}, {"-90s", "90 sec ago"},
        {"now", ""}}) {
    // An empty second text means that date gets the same words as ParseTime. The single quotes
    // hold only while no text in the table contains one.
    std::string command = std::string("TZ='") + zone + "' date -d '" +
                          (*date != '\0' ? date : text) + "' +%s";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64] = {};
    // The result is kept and checked after pclose, so a failed read cannot leave the pipe open.
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    ::pclose(p);
    ASSERT_TRUE(got) << text;
    const std::int64_t want = std::stoll(line);
    TimeSpec parsed;
    ASSERT_TRUE(ParseTime(text, &parsed)) << text;
    // Read after date has run, so our present may be a second later than the one date used.
    const std::int64_t now = NowSeconds();
    // No text here names the oldest or newest time, so zeros do for both.
    const std::int64_t have = ResolveTime(parsed, 0, 0, now);
    EXPECT_LE(std::abs(have - want), parsed._base == TimeSpec::Base::kNow ? 1 : 0) << text;
  }
  // Shown in local time with the offset, read back as the same second.
  for (std::int64_t t : {1797933600LL, 1782900000LL}) {
    const std::string shown = FormatLocal(t);
    EXPECT_NE(shown.back(), 'Z') << shown;
    TimeSpec parsed;
    ASSERT_TRUE(ParseTime(shown, &parsed)) << shown;
    EXPECT_EQ(parsed._value, t) << shown;
  }
  // The same zone shows both offsets: 10:00 UTC is 11:00 in December and 12:00 in July.
  EXPECT_EQ(FormatLocal(1797933600), "2026-12-22T11:00:00+01:00");
  EXPECT_EQ(FormatLocal(1782900000), "2026-07-01T12:00:00+02:00");
  if (saved != nullptr) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // A zero offset is written as Z, not as +00:00.
  EXPECT_EQ(FormatLocal(1797933600), "2026-12-22T10:00:00Z");
  // TZ was set once more for the UTC check, so it needs a second restore; the copy still holds the
  // value from before the test.
  if (saved != nullptr) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}
#endif

TEST(TimeSpecTest, FormatsIsoInUtc) {
  EXPECT_EQ(FormatIso(1797933600), "2026-12-22T10:00:00Z");
  EXPECT_EQ(FormatIso(0), "1970-01-01T00:00:00Z");
}

// Each row is checked in both directions. 1900-03-01 is 59 days after the start of that year, 31 +
// 28, so counting a leap day would put it 86400 seconds off. The 2038 row is 2147483648, one more
// than a signed 32-bit integer holds.
TEST(TimeSpecTest, CalendarEdges) {
  // Leap rules (1900 no, 2000 yes), times before the epoch, the largest
  // four-digit year: the same on every platform, whatever its C runtime.
  struct Case {
    const char* iso;
    std::int64_t seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"1900-03-01T00:00:00Z", -2203891200},
      {"2000-02-29T12:00:00Z", 951825600},
      {"2038-01-19T03:14:08Z", 2147483648},
      {"3001-01-01T00:00:00Z", 32535216000},
      {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const Case& c : cases) {
    TimeSpec parsed;
    ASSERT_TRUE(ParseTime(c.iso, &parsed)) << c.iso;
    EXPECT_EQ(parsed._value, c.seconds) << c.iso;
    EXPECT_EQ(FormatIso(c.seconds), c.iso);
  }
  TimeSpec parsed;
  // 1900 divides by 100 but not by 400, so its February ends on the 28th.
  EXPECT_FALSE(ParseTime("1900-02-29T00:00:00Z", &parsed));
  EXPECT_FALSE(ParseTime("2023-04-31T00:00:00Z", &parsed));
  // Years below 1000 print unpadded, as glibc's strftime prints them.
  ASSERT_TRUE(ParseTime("0000-01-01T00:00:00Z", &parsed));
  EXPECT_EQ(parsed._value, -62167219200);
  EXPECT_EQ(FormatIso(-62167219200), "0-01-01T00:00:00Z");
  // One second before year 0 begins is the last second of year -1: years are counted through zero.
  EXPECT_EQ(FormatIso(-62167219201), "-1-12-31T23:59:59Z");
  // Beyond what a struct tm holds, the seconds themselves.
  EXPECT_EQ(FormatIso(INT64_MAX), std::to_string(INT64_MAX));
}

#ifndef _WIN32
TEST(TimeSpecTest, AgreesWithTheCLibrary) {
  // Every few days over five centuries, at a time of day that varies.
  for (std::int64_t t = -6000000000; t < 10000000000; t += 86400 * 3 + 3607) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ASSERT_NE(::gmtime_r(&tt, &tm), nullptr);
    char want[64];
    std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%SZ", &tm);
    ASSERT_EQ(FormatIso(t), want) << t;
    TimeSpec parsed;
    ASSERT_TRUE(ParseTime(want, &parsed)) << want;
    // timegm is the inverse of gmtime_r, so the text must parse back to the second it was made
    // from.
    ASSERT_EQ(parsed._value, static_cast<std::int64_t>(::timegm(&tm))) << want;
  }
}
#endif

}  // namespace
}  // namespace civil
}  // namespace korveth
