// Times as the user writes them on the command line, and as the tool prints
// them.
#ifndef KORVETH_TOOLS_ULVSTORE_TIME_SPEC_H
#define KORVETH_TOOLS_ULVSTORE_TIME_SPEC_H

#include <cstdint>
#include <string>

namespace ulvstore {

// A parsed time: an absolute second, or an offset from the store's oldest or
// newest stored time.
struct TimeSpec {
  enum class Base { kAbsolute, kOldest, kNewest };
  Base _base = Base::kAbsolute;
  std::int64_t _value = 0;  // seconds since the epoch, or the offset from the base
};

// Parses seconds since the epoch ("1797933600"), ISO 8601 in UTC or with an
// offset ("2026-12-22T10:00:00Z", "2026-12-22T11:00:00+01:00"), "oldest",
// "newest", either of these with a duration added or taken away
// ("newest-10m", "oldest+1h30m"), or a bare negative duration relative to the
// newest ("-90s"). Durations are numbers with the units s, m, h or d (a
// number without a unit is seconds). Returns false for anything else.
bool ParseTime(const std::string& text, TimeSpec* out);

// Parses a duration such as "90", "90s", "10m" or "1h30m" into seconds.
// Returns false for anything else.
bool ParseDuration(const std::string& text, std::int64_t* seconds);

// The second that `parsed` names in a store whose times run from `oldest` to `newest`.
std::int64_t ResolveTime(const TimeSpec& parsed, std::int64_t oldest, std::int64_t newest);

// "2026-12-22T10:00:00Z" for a time in seconds since the epoch.
std::string FormatIso(std::int64_t seconds);

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_TIME_SPEC_H
