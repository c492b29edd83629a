/*
 * Sends the library's log records to standard error as UTF-8 lines. StartTrace installs Print as
 * the logger's sink, and Print passes each record's message and file name through ToUtf8, which
 * converts only text that ValidUtf8 refuses.
 */
#include "trace.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "korveth/logs/Logger.h"
#include "korveth/Time.h"

namespace ulvstore {

using namespace korveth::civil;

namespace {

// Checks the lead byte, the length and the continuation bits of each sequence. Lead bytes 0xc0 and
// 0xc1 could only start overlong forms, and those above 0xf4 lie past the last code point.
bool ValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
    } else {
      return false;
    }
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

void Print(const korveth::logs::LogRecord& r) {
  // The default sink's layout, in UTF-8.
  const std::int64_t seconds = static_cast<std::int64_t>(r.timestamp);
  // The fraction is cut, not rounded, so it cannot reach 1000.
  const int millis = static_cast<int>((r.timestamp - static_cast<double>(seconds)) * 1000.0);
  std::string when = FormatIso(seconds);
  when.pop_back();  // the Z goes after the milliseconds
  const std::string message = ToUtf8(r.message);
  const bool has_newline = !message.empty() && message.back() == '\n';
  // A single call writes the whole record, so lines from different threads do not mix.
  std::fprintf(stderr, "%s.%03dZ [%u] tid %u %s:%d %s%s", when.c_str(), millis, r.severity,
               static_cast<unsigned>(r.thread_id), ToUtf8(r.file).c_str(), r.line, message.c_str(),
               has_newline ? "" : "\n");
}

}  // namespace

std::string ToUtf8(const std::string& text) {
  if (ValidUtf8(text)) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // A Latin-1 byte is its own code point and needs two bytes: 0xe9 becomes 0xc3 0xa9.
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

void StartTrace() {
  auto& logger = korveth::logs::Logger_::Instance();
  logger.SetSink(Print);
  logger.SetSeverity(0);
  // Switched on last, once the sink and severity are in place.
  logger.SetLogging(true);
}

}  // namespace ulvstore
