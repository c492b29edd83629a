/*
 * Checks that time texts parse into a TimeSpec, that the spec resolves to epoch seconds against a
 * store's oldest and newest times, and that epoch seconds format back as UTC.
 */
#include "time_spec.h"

#include <gtest/gtest.h>

namespace ulvstore {
namespace {

constexpr std::int64_t kOldest = 1797930000;
constexpr std::int64_t kNewest = 1797933600;  // 2026-12-22T10:00:00Z

TEST(TimeSpecTest, ResolvesEveryForm) {
  // A bare number is absolute, but a signed one counts from newest. Units add up: 1h30m5s is 3600
  // + 1800 + 5 = 5405 seconds. A zone offset is subtracted, so 11:30 at +01:30 is 10:00 UTC.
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
      {"-90s", kNewest - 90},
      {"-90", kNewest - 90},
  };
  for (const Case& c : cases) {
    TimeSpec spec;
    // Stops at the first refused text, as its spec would not be worth resolving.
    ASSERT_TRUE(ParseTime(c.text, &spec)) << c.text;
    EXPECT_EQ(ResolveTime(spec, kOldest, kNewest), c.want) << c.text;
  }
}

TEST(TimeSpecTest, RefusesMalformedTimes) {
  // With these two arguments, a date without a zone is refused; the twenty nines overflow 64 bits.
  for (const char* text :
       {"", "-", "abc", "12x", "newest-", "newest-10x", "newest*2", "newer", "oldest10",
        "2026-12-22T10:00:00", "2026-12-22", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
        "2026-12-22T24:00:00Z", "2026-12-22T10:00:00Zjunk", "2026-12-22T10:00:00+1",
        "99999999999999999999", "-1h-2m", "newest-m"}) {
    TimeSpec spec;
    EXPECT_FALSE(ParseTime(text, &spec)) << text;
  }
}

TEST(TimeSpecTest, FormatsIsoInUtc) {
  EXPECT_EQ(FormatIso(1797933600), "2026-12-22T10:00:00Z");
  EXPECT_EQ(FormatIso(0), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace ulvstore
