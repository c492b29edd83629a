/*
 * Turns command-line text into whole seconds and formats seconds as UTC text. ParseTime tries
 * plain digits, then the words oldest and newest with an optional signed duration, then a bare
 * negative duration, and last an ISO date and time with a zone. A relative time stays an offset
 * with its base in the TimeSpec until ResolveTime is given the store's bounds. The parsers report
 * bad text by returning false, and ParseTime writes its result only on success.
 */
#include "time_spec.h"

#include <cctype>
#include <ctime>
#include <limits>

namespace ulvstore {

namespace {

// A number of seconds up to this limit can be multiplied by 1000 and still fit in 64 bits.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;

// The empty string is refused here, so callers need no check of their own. The cast matters
// because isdigit is undefined for negative char values.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Digits to a number no larger than kMaxSeconds.
bool ToNumber(const std::string& s, std::int64_t* out) {
  // Fifteen digits give at most 999999999999999, so stoll cannot overflow and throw. Leading zeros
  // count towards the fifteen.
  if (!AllDigits(s) || s.size() > 15) return false;
  *out = std::stoll(s);
  return *out <= kMaxSeconds;
}

// Reads exactly `width` digits of `s` at `*at`.
bool Fixed(const std::string& s, std::size_t* at, std::size_t width, int* out) {
  // On failure neither `*at` nor `*out` has been changed.
  if (*at + width > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = s[*at + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  *at += width;
  *out = v;
  return true;
}

// Steps past `c` only when it matches, so calls can be chained with || and stop at the first
// mismatch.
bool Expect(const std::string& s, std::size_t* at, char c) {
  if (*at >= s.size() || s[*at] != c) return false;
  ++*at;
  return true;
}

bool ParseIso(const std::string& s, std::int64_t* out) {
  std::size_t at = 0;
  int year, month, day, hour, minute, second;
  if (!Fixed(s, &at, 4, &year) || !Expect(s, &at, '-') || !Fixed(s, &at, 2, &month) ||
      !Expect(s, &at, '-') || !Fixed(s, &at, 2, &day))
    return false;
  if (at >= s.size() || (s[at] != 'T' && s[at] != 't' && s[at] != ' ')) return false;
  ++at;
  if (!Fixed(s, &at, 2, &hour) || !Expect(s, &at, ':') || !Fixed(s, &at, 2, &minute) ||
      !Expect(s, &at, ':') || !Fixed(s, &at, 2, &second))
    return false;
  // Day 31 passes for every month here; the check after timegm catches the short months. A leap
  // second, written as 60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return false;
  std::int64_t zone = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int sign = s[at] == '+' ? 1 : -1;
    ++at;
    int zh, zm;
    if (!Fixed(s, &at, 2, &zh) || !Expect(s, &at, ':') || !Fixed(s, &at, 2, &zm) || zh > 23 ||
        zm > 59)
      return false;
    // The offset is how far local time runs ahead of UTC, so it is subtracted at the end:
    // 10:00:00+01:00 has zone 3600 and gives 09:00:00 UTC.
    zone = sign * (zh * 3600 + zm * 60);
  } else {
    return false;  // a time without a zone is ambiguous
  }
  // Text left over after the zone makes the whole time invalid.
  if (at != s.size()) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC and rewrites `tm` in place: 30 February comes back as 2 March,
  // which is how the next check notices it.
  std::time_t t = ::timegm(&tm);
  // timegm normalises a day past the month's end; refuse such dates.
  if (tm.tm_mday != day || tm.tm_mon != month - 1) return false;
  *out = static_cast<std::int64_t>(t) - zone;
  return true;
}

}  // namespace

// Sums number and unit pairs: "1h30m" gives 3600 + 1800 = 5400. Units may come in any order and
// may repeat.
bool ParseDuration(const std::string& text, std::int64_t* seconds) {
  if (text.empty()) return false;
  if (AllDigits(text)) return ToNumber(text, seconds);
  std::int64_t total = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t digits = at;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    // Refuses a unit without a number and, once units are in use, a last number without a unit, as
    // in "1h30".
    if (digits == at || digits == text.size()) return false;
    std::int64_t n;
    if (!ToNumber(text.substr(at, digits - at), &n)) return false;
    std::int64_t unit;
    switch (text[digits]) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        return false;
    }
    // Dividing first keeps n * unit within kMaxSeconds. The sum is then at most twice that limit,
    // so it cannot overflow before it is checked.
    if (n > kMaxSeconds / unit) return false;
    total += n * unit;
    if (total > kMaxSeconds) return false;
    at = digits + 1;
  }
  *seconds = total;
  return true;
}

bool ParseTime(const std::string& text, TimeSpec* out) {
  TimeSpec spec;
  // Digits are tried first, so "2026" means second 2026 and not a year.
  if (AllDigits(text)) {
    if (!ToNumber(text, &spec.value)) return false;
    *out = spec;
    return true;
  }
  for (auto [word, base] : {std::pair{"oldest", TimeSpec::Base::kOldest},
                            std::pair{"newest", TimeSpec::Base::kNewest}}) {
    std::string w = word;
    if (text.compare(0, w.size(), w) != 0) continue;
    spec.base = base;
    std::string rest = text.substr(w.size());
    if (rest.empty()) {
      *out = spec;
      return true;
    }
    // The sign is taken off here because ParseDuration knows no signs: "newest-10m" becomes base
    // kNewest with value -600.
    if (rest[0] != '+' && rest[0] != '-') return false;
    std::int64_t d;
    if (!ParseDuration(rest.substr(1), &d)) return false;
    spec.value = rest[0] == '+' ? d : -d;
    *out = spec;
    return true;
  }
  // For an empty string text[0] is the terminating null, so the text falls through to ParseIso,
  // which refuses it.
  if (text[0] == '-' && text.size() > 1) {
    std::int64_t d;
    if (!ParseDuration(text.substr(1), &d)) return false;
    spec.base = TimeSpec::Base::kNewest;
    spec.value = -d;
    *out = spec;
    return true;
  }
  if (!ParseIso(text, &spec.value)) return false;
  *out = spec;
  return true;
}

std::int64_t ResolveTime(const TimeSpec& spec, std::int64_t oldest, std::int64_t newest) {
  switch (spec.base) {
    case TimeSpec::Base::kOldest:
      return oldest + spec.value;
    case TimeSpec::Base::kNewest:
      return newest + spec.value;
    case TimeSpec::Base::kAbsolute:
      break;
  }
  return spec.value;
}

std::string FormatIso(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fails when the year does not fit in an int; the bare number is returned then.
  if (::gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

}  // namespace ulvstore
