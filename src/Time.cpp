#include "korveth/Time.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>

namespace korveth {
namespace civil {

namespace {

constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Digits to a number no larger than kMaxSeconds.
bool ToNumber(const std::string& s, std::int64_t* out) {
  if (!AllDigits(s) || s.size() > 15) return false;
  *out = std::stoll(s);
  return *out <= kMaxSeconds;
}

// Reads exactly `width` digits of `s` at `*at`.
bool Fixed(const std::string& s, std::size_t* at, std::size_t width, int* out) {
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

// The civil calendar algorithms of H. Hinnant: days to and from a date of
// the proleptic Gregorian calendar.
void CivilFromDays(std::int64_t z, std::int64_t* year, int* month, int* day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

bool Expect(const std::string& s, std::size_t* at, char c) {
  if (*at >= s.size() || s[*at] != c) return false;
  ++*at;
  return true;
}

// Seconds that the local time zone is ahead of UTC at the second `t`, from
// the C runtime's local time; false when it cannot tell.
bool LocalOffsetAt(std::int64_t t, std::int64_t* offset) {
  if (t < std::numeric_limits<std::time_t>::min() || t > std::numeric_limits<std::time_t>::max())
    return false;
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
#ifdef _WIN32
  if (::localtime_s(&local, &tt) != 0) return false;
#else
  if (::localtime_r(&tt, &local) == nullptr) return false;
#endif
  const std::int64_t as_utc =
      DaysFromCivil(std::int64_t{local.tm_year} + 1900, local.tm_mon + 1, local.tm_mday) * 86400 +
      local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  *offset = as_utc - t;
  return true;
}

// The second at which the local clock shows `wall` (a local time counted as
// if it were UTC). The offset is looked up twice, so that a time on the far
// side of a daylight-saving change gets that side's offset.
bool LocalToUtc(std::int64_t wall, std::int64_t* out) {
  std::int64_t offset;
  if (!LocalOffsetAt(wall, &offset)) return false;
  std::int64_t again;
  if (!LocalOffsetAt(wall - offset, &again)) return false;
  *out = wall - again;
  return true;
}

// A fraction of a second at `*at` (".5", ".250"), skipped: the times
// here are whole seconds, and a fraction of a time at or after the epoch
// rounds down by being left out. False for a point without digits.
bool SkipFraction(const std::string& s, std::size_t* at) {
  if (*at >= s.size() || s[*at] != '.') return true;
  std::size_t end = *at + 1;
  while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
  if (end == *at + 1) return false;
  *at = end;
  return true;
}

// A time of day, H:MM, HH:MM, HH:MM:SS, each with a fraction of a second
// that is dropped, as seconds after midnight; the whole of `s`.
bool ParseClock(const std::string& s, std::int64_t* out) {
  std::size_t at = 0;
  int hour = 0, minute = 0, second = 0;
  const std::size_t colon = s.find(':');
  if (colon != 1 && colon != 2) return false;
  if (!Fixed(s, &at, colon, &hour) || !Expect(s, &at, ':') || !Fixed(s, &at, 2, &minute))
    return false;
  if (at < s.size() && s[at] == ':' && !(++at, Fixed(s, &at, 2, &second))) return false;
  if (!SkipFraction(s, &at) || at != s.size()) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  *out = hour * 3600 + minute * 60 + second;
  return true;
}

// Seconds since the epoch, optionally negative (`sign`), with a fraction
// of a second that rounds down: "1797933600.5" is 1797933600, "-1.5" is -2.
bool ParseEpoch(const std::string& s, bool sign, std::int64_t* out) {
  std::size_t at = 0;
  const bool negative = sign && !s.empty() && s[0] == '-';
  if (negative) ++at;
  std::size_t digits = at;
  while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
  std::int64_t whole;
  if (!ToNumber(s.substr(at, digits - at), &whole)) return false;
  at = digits;
  bool fraction = false;
  if (at < s.size()) {
    const std::size_t point = at;
    if (!SkipFraction(s, &at) || at != s.size()) return false;
    fraction = s.find_first_not_of('0', point + 1) != std::string::npos;
  }
  *out = negative ? -whole - (fraction ? 1 : 0) : whole;
  return true;
}

// YYYY-MM-DD, optionally followed by T or a space and HH:MM[:SS], optionally
// followed by Z, +HH:MM, +HHMM or +HH. Without a zone the time is local, or
// UTC when `utc`.
bool ParseIso(const std::string& s, bool utc, std::int64_t* out) {
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Fixed(s, &at, 4, &year) || !Expect(s, &at, '-') || !Fixed(s, &at, 2, &month) ||
      !Expect(s, &at, '-') || !Fixed(s, &at, 2, &day))
    return false;
  if (at < s.size()) {
    if (s[at] != 'T' && s[at] != 't' && s[at] != ' ') return false;
    ++at;
    if (!Fixed(s, &at, 2, &hour) || !Expect(s, &at, ':') || !Fixed(s, &at, 2, &minute))
      return false;
    if (at < s.size() && s[at] == ':' && !(++at, Fixed(s, &at, 2, &second))) return false;
    if (!SkipFraction(s, &at)) return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return false;
  bool zoned = false;
  std::int64_t zone = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
    zoned = true;
  } else if (s.compare(at, std::string::npos, " UTC") == 0 ||
             s.compare(at, std::string::npos, "UTC") == 0) {
    at = s.size();
    zoned = true;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-') && s.size() - at > 1) {
    int sign = s[at] == '+' ? 1 : -1;
    ++at;
    int zh, zm = 0;
    if (!Fixed(s, &at, 2, &zh)) return false;
    if (at < s.size() && s[at] == ':') ++at;
    if (at < s.size() && !Fixed(s, &at, 2, &zm)) return false;
    if (zh > 23 || zm > 59) return false;
    zone = sign * (zh * 3600 + zm * 60);
    zoned = true;
  }
  if (at != s.size()) return false;
  if (day > DaysInMonth(year, month)) return false;
  const std::int64_t wall =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  if (zoned || utc) {
    *out = wall - zone;
    return true;
  }
  return LocalToUtc(wall, out);
}

}  // namespace

std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                                    // [0, 399]
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

int DaysInMonth(std::int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

DateTime ToCivil(std::int64_t seconds) {
  // Floor division: the second -1 is 23:59:59 of the day before the epoch.
  std::int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  DateTime t;
  CivilFromDays(days, &t.year, &t.month, &t.day);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

namespace {

// The seconds of a unit of a duration: one letter, or spelled out as
// journalctl takes it. 0 for a word that is no unit.
std::int64_t UnitSeconds(const std::string& word) {
  static const std::pair<const char*, std::int64_t> kUnits[] = {
      {"s", 1},        {"sec", 1},     {"secs", 1},       {"second", 1},     {"seconds", 1},
      {"m", 60},       {"min", 60},    {"mins", 60},      {"minute", 60},    {"minutes", 60},
      {"h", 3600},     {"hr", 3600},   {"hrs", 3600},     {"hour", 3600},    {"hours", 3600},
      {"d", 86400},    {"day", 86400}, {"days", 86400},   {"w", 7 * 86400},  {"week", 7 * 86400},
      {"weeks", 7 * 86400}};
  for (const auto& [name, seconds] : kUnits)
    if (word == name) return seconds;
  return 0;
}

// The text without the spaces at either end.
std::string Trimmed(const std::string& s) {
  const std::size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Midnight, on the clock of the local zone (UTC with `utc`), of the day
// `days` after the day of `now`, with `clock` seconds added.
bool DayTime(std::int64_t now, int days, std::int64_t clock, bool utc, std::int64_t* out) {
  std::int64_t offset = 0;
  if (!utc && !LocalOffsetAt(now, &offset)) return false;
  std::int64_t local = now + offset;
  std::int64_t day = local / 86400 - (local % 86400 < 0 ? 1 : 0);
  const std::int64_t wall = (day + days) * 86400 + clock;
  if (utc) {
    *out = wall;
    return true;
  }
  return LocalToUtc(wall, out);
}

}  // namespace

bool ParseDuration(const std::string& text, std::int64_t* seconds) {
  if (text.empty()) return false;
  if (AllDigits(text)) return ToNumber(text, seconds);
  std::int64_t total = 0;
  std::size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  if (at == text.size()) return false;
  while (at < text.size()) {
    std::size_t digits = at;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits == at) return false;
    std::int64_t n;
    if (!ToNumber(text.substr(at, digits - at), &n)) return false;
    std::size_t word = digits;
    while (word < text.size() && text[word] == ' ') ++word;
    std::size_t word_end = word;
    while (word_end < text.size() && std::isalpha(static_cast<unsigned char>(text[word_end])))
      ++word_end;
    const std::int64_t unit = UnitSeconds(text.substr(word, word_end - word));
    if (unit == 0) return false;
    if (n > kMaxSeconds / unit) return false;
    total += n * unit;
    if (total > kMaxSeconds) return false;
    at = word_end;
    while (at < text.size() && text[at] == ' ') ++at;
  }
  *seconds = total;
  return true;
}

bool ParseTime(const std::string& text, TimeSpec* out, bool utc) {
  return ParseTime(text, out, utc, NowSeconds());
}

bool ParseTime(const std::string& text, TimeSpec* out, bool utc, std::int64_t now) {
  TimeSpec parsed;
  if (text.empty()) return false;
  if (std::isdigit(static_cast<unsigned char>(text[0])) &&
      text.find_first_not_of("0123456789.") == std::string::npos) {
    if (!ParseEpoch(text, false, &parsed._value)) return false;
    parsed._exact = true;
    *out = parsed;
    return true;
  }
  if (text[0] == '@') {
    if (!ParseEpoch(text.substr(1), true, &parsed._value)) return false;
    parsed._exact = true;
    *out = parsed;
    return true;
  }
  for (auto [word, base] :
       {std::pair{"now", TimeSpec::Base::kNow}, std::pair{"oldest", TimeSpec::Base::kOldest},
        std::pair{"newest", TimeSpec::Base::kNewest}}) {
    std::string w = word;
    if (text.compare(0, w.size(), w) != 0) continue;
    parsed._base = base;
    std::string rest = text.substr(w.size());
    if (rest.empty()) {
      *out = parsed;
      return true;
    }
    if (rest[0] != '+' && rest[0] != '-') return false;
    std::int64_t d;
    if (!ParseDuration(rest.substr(1), &d)) return false;
    parsed._value = rest[0] == '+' ? d : -d;
    *out = parsed;
    return true;
  }
  // Days named as journalctl names them: midnight, or a time of that day.
  for (auto [word, days] : {std::pair{"today", 0}, std::pair{"yesterday", -1},
                            std::pair{"tomorrow", 1}}) {
    std::string w = word;
    if (text.compare(0, w.size(), w) != 0) continue;
    std::int64_t clock = 0;
    if (text.size() > w.size() &&
        (text[w.size()] != ' ' || !ParseClock(text.substr(w.size() + 1), &clock)))
      return false;
    if (!DayTime(now, days, clock, utc, &parsed._value)) return false;
    *out = parsed;
    return true;
  }
  // "1h ago", "5 min left": a duration from now, as journalctl reads them.
  for (auto [word, sign] : {std::pair{"ago", -1}, std::pair{"left", 1}}) {
    std::string w = word;
    if (text.size() <= w.size() || text.compare(text.size() - w.size(), w.size(), w) != 0)
      continue;
    std::int64_t d;
    const std::string rest = Trimmed(text.substr(0, text.size() - w.size()));
    if (rest.empty() || rest.size() == text.size() - w.size() || !ParseDuration(rest, &d))
      return false;
    parsed._base = TimeSpec::Base::kNow;
    parsed._value = sign * d;
    *out = parsed;
    return true;
  }
  // A bare signed duration counts from now, as journalctl's --since and
  // rrdtool's --start read it.
  if ((text[0] == '-' || text[0] == '+') && text.size() > 1) {
    std::int64_t d;
    if (!ParseDuration(text.substr(1), &d)) return false;
    parsed._base = TimeSpec::Base::kNow;
    parsed._value = text[0] == '-' ? -d : d;
    *out = parsed;
    return true;
  }
  std::int64_t clock;
  if (ParseClock(text, &clock)) {
    if (!DayTime(now, 0, clock, utc, &parsed._value)) return false;
    parsed._exact = true;
    *out = parsed;
    return true;
  }
  if (!ParseIso(text, utc, &parsed._value)) return false;
  parsed._exact = true;
  *out = parsed;
  return true;
}

std::int64_t ResolveTime(const TimeSpec& parsed, std::int64_t oldest, std::int64_t newest,
                         std::int64_t now) {
  std::int64_t base = 0;
  switch (parsed._base) {
    case TimeSpec::Base::kNow:
      base = now;
      break;
    case TimeSpec::Base::kOldest:
      base = oldest;
      break;
    case TimeSpec::Base::kNewest:
      base = newest;
      break;
    case TimeSpec::Base::kAbsolute:
      return parsed._value;
  }
  // A store's times come from its file: an offset from one near the end of
  // 64 bits stops there.
  std::int64_t t;
  if (__builtin_add_overflow(base, parsed._value, &t))
    return parsed._value > 0 ? std::numeric_limits<std::int64_t>::max()
                             : std::numeric_limits<std::int64_t>::min();
  return t;
}

std::int64_t NowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string FormatIso(std::int64_t seconds) {
  const DateTime t = ToCivil(seconds);
  // Years that a struct tm cannot hold are printed as seconds.
  if (t.year - 1900 < std::numeric_limits<int>::min() ||
      t.year - 1900 > std::numeric_limits<int>::max())
    return std::to_string(seconds);
  // The year as a plain number, as glibc's strftime prints it.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%lld-%02d-%02dT%02d:%02d:%02dZ",
                static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  return buffer;
}

std::string FormatLocal(std::int64_t seconds) {
  std::int64_t zone = 0, wall = 0;
  if (!LocalOffsetAt(seconds, &zone) || zone == 0 || zone % 60 != 0 ||
      __builtin_add_overflow(seconds, zone, &wall))
    return FormatIso(seconds);
  const DateTime t = ToCivil(wall);
  const std::int64_t minutes = (zone < 0 ? -zone : zone) / 60;
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "%lld-%02d-%02dT%02d:%02d:%02d%c%02lld:%02lld",
                static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second,
                zone < 0 ? '-' : '+', static_cast<long long>(minutes / 60),
                static_cast<long long>(minutes % 60));
  return buffer;
}

bool LocalOffset(std::int64_t seconds, std::int64_t* offset) {
  return LocalOffsetAt(seconds, offset);
}

std::string FormatTime(std::int64_t seconds, bool utc) {
  return utc ? FormatIso(seconds) : FormatLocal(seconds);
}

}  // namespace civil
}  // namespace korveth
