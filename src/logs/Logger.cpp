/*
 * Collects one log record field by field and delivers it as a whole. A caller fills the single
 * logger's record through SetField and then calls Log, which formats the message, hands the record
 * to the installed sink or to standard error, and clears the record. That record is shared state,
 * so the fields of one record must be set before its Log call, with no other record's calls in
 * between. The small value, mutex and clock types used along the way are defined here too.
 */
#include "korveth/logs/Logger.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "korveth/Platform.h"
#include "korveth/Time.h"
#include "logs/Format.h"

namespace korveth {

ThreadMutex::ThreadMutex() {}
ThreadMutex::~ThreadMutex() {}
void ThreadMutex::Acquire() { _mutex.lock(); }
void ThreadMutex::Release() { _mutex.unlock(); }

// A null pointer becomes an empty text, because a std::string must not be built from null.
Variant::Variant(const char* text) : _type(Type::kString), _text(text ? text : "") {}
Variant::Variant(int value) : _type(Type::kInt), _int(value) {}
Variant::Variant(unsigned int value) : _type(Type::kUInt), _uint(value) {}
Variant::Variant(double value, char tag) : _type(Type::kDouble), _double(value), _tag(tag) {}

double TimeStamp::Now() { return platform::CurrentEnv()->Now(); }

namespace logs {

const char* const LOG = "LOG";
const char* const VERSION = "VERSION";
const char* const EMAIL = "EMAIL";
const char* const TIMESTAMP = "TIMESTAMP";
const char* const FILE = "FILE";
const char* const LINE = "LINE";
const char* const SEVERITY = "SEVERITY";
const char* const EXPRESSION = "EXPRESSION";
const char* const MESSAGE = "MESSAGE";
const char* const THREAD_ID = "THREAD_ID";
const char* const TRACE_TYPE = "TRACE_TYPE";

namespace {

// The sink used when none is set: one line per record on standard error.
void WriteToStderr(const LogRecord& record) {
  // The cast cuts off the fraction, which then gives the milliseconds: 12.25 becomes 12 seconds
  // and 250 ms.
  const std::int64_t seconds = static_cast<std::int64_t>(record.timestamp);
  int millis = static_cast<int>((record.timestamp - static_cast<double>(seconds)) * 1000.0);
  const civil::DateTime utc = civil::ToCivil(seconds);
  char when[64];
  std::snprintf(when, sizeof when, "%lld-%02d-%02dT%02d:%02d:%02d",
                static_cast<long long>(utc.year), utc.month, utc.day, utc.hour, utc.minute,
                utc.second);
  const std::string& m = record.message;
  // The emptiness test comes first because back() on an empty string is undefined; an empty
  // message still gets its line end.
  bool has_newline = !m.empty() && m.back() == '\n';
  std::fprintf(stderr, "%s.%03dZ [%u] tid %u %s:%d %s%s", when, millis, record.severity,
               static_cast<unsigned>(record.thread_id), record.file.c_str(), record.line, m.c_str(),
               has_newline ? "" : "\n");
}

}  // namespace

Logger_::Logger_() {}
Logger_::~Logger_() {}

Logger_& Logger_::Instance() {
  static Logger_* logger = new Logger_();  // never destroyed: usable during exit
  return *logger;
}

// Keys are compared by content, not by pointer. A null key, or one without a branch here such as
// MESSAGE, changes nothing.
void Logger_::SetField(const char* key, const Variant& value) {
  std::string k = key ? key : "";
  if (k == SEVERITY) {
    _record.severity = value.type() == Variant::Type::kUInt ? value.AsUInt()
                                                            : static_cast<unsigned>(value.AsInt());
  } else if (k == FILE) {
    _record.file = value.AsString();
  } else if (k == LINE) {
    _record.line = value.AsInt();
  } else if (k == TIMESTAMP) {
    _record.timestamp = value.AsDouble();
  } else if (k == THREAD_ID) {
    _record.thread_id = value.type() == Variant::Type::kUInt
                            ? value.AsUInt()
                            : static_cast<std::uint32_t>(value.AsInt());
  }
}

void FormatInto(std::string& out, const char* format, va_list args) {
  char small[512];
  va_list again;
  // The first vsnprintf uses up `args`, so the copy for a second pass has to be made before it.
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  // A formatting error leaves `out` empty.
  if (n < 0) n = 0;
  // vsnprintf returns the full length without the terminator, so 511 characters still fit here and
  // 512 take the second pass.
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.assign(small, static_cast<std::size_t>(n));
  } else {
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    out.assign(big.data(), static_cast<std::size_t>(n));
  }
  va_end(again);
}

void Logger_::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatInto(_record.message, format, args);
  va_end(args);
  if (_sink) {
    _sink(_record);
  } else {
    WriteToStderr(_record);
  }
  // Back to defaults, so that a field the next caller leaves unset does not carry this record's
  // value.
  _record = LogRecord();
}

void Logger_::SetSink(Sink sink) {
  _lock.Acquire();
  // An empty sink brings back the output to standard error, since Log tests the sink before it
  // calls it.
  _sink = std::move(sink);
  _lock.Release();
}

}  // namespace logs
}  // namespace korveth
