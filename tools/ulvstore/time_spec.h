// Times as the user writes them on the command line, and as the tool prints
// them.
#ifndef KORVETH_TOOLS_ULVSTORE_TIME_SPEC_H
#define KORVETH_TOOLS_ULVSTORE_TIME_SPEC_H

#include <cstdint>
#include <string>

namespace ulvstore {

// A parsed time: an absolute second, or an offset from now or from the
// store's oldest or newest stored time.
struct TimeSpec {
  enum class Base { kAbsolute, kNow, kOldest, kNewest };
  Base _base = Base::kAbsolute;
  std::int64_t _value = 0;  // seconds since the epoch, or the offset from the base
};

// The forms ParseTime takes, for help texts and error messages.
constexpr const char* kTimeForms =
    "seconds since the epoch (1797933600); YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS] or "
    "YYYY-MM-DDTHH:MM[:SS] in local time (UTC with --utc), or with a zone (Z, +01:00); "
    "now, oldest, newest, each with a duration added or taken away (now-1h, newest-10m, "
    "oldest+1h30m); a bare -DURATION counts back from now (-90s); "
    "durations: whole numbers with the units s m h d w, combined (1h30m), plain seconds (90)";

// Parses seconds since the epoch ("1797933600"); a date ("2026-12-22", its
// local midnight), a date and time ("2026-12-22 10:00", "2026-12-22T10:00:05")
// in local time, or in UTC when `utc`; either with a zone ("...Z",
// "...+01:00"), as given; "now", "oldest", "newest", each with a duration
// added or taken away ("now-1h", "newest-10m", "oldest+1h30m"); or a bare
// negative duration, counted back from now ("-90s"). Returns false for
// anything else, the empty string and fractions included.
bool ParseTime(const std::string& text, TimeSpec* out, bool utc = false);

// Parses a duration: a number of seconds ("90"), or whole numbers with the
// units s, m, h, d and w, combined ("90s", "10m", "1h30m", "2w"), into
// seconds. Returns false for anything else.
bool ParseDuration(const std::string& text, std::int64_t* seconds);

// The second that `parsed` names, now being `now`, in a store whose times run
// from `oldest` to `newest`.
std::int64_t ResolveTime(const TimeSpec& parsed, std::int64_t oldest, std::int64_t newest,
                         std::int64_t now);

// The system clock in whole seconds since the epoch.
std::int64_t NowSeconds();

// "2026-12-22T10:00:00Z" for a time in seconds since the epoch.
std::string FormatIso(std::int64_t seconds);

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_TIME_SPEC_H
