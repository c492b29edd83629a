// The process-wide diagnostic logger.
//
// Code that emits a message tests `Enabled(severity)` first, so that a
// message below the threshold costs one check and no formatting. A message
// is emitted under the logger's lock as a set of record fields (SetField)
// followed by the formatted text (Log). The record then goes to the sink: a
// function set with SetSink, or standard error when none is set.
//
// Logging is off by default; SetLogging(true) turns it on and SetSeverity
// sets the threshold (a message of severity s passes when the threshold is at
// most s).
#ifndef KORVETH_LOGS_LOGGER_H
#define KORVETH_LOGS_LOGGER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "korveth/Export.h"

namespace korveth {

// A plain lock, taken with Acquire and given back with Release.
class KORVETH_EXPORT ThreadMutex {
 public:
  ThreadMutex();
  ~ThreadMutex();
  ThreadMutex(const ThreadMutex&) = delete;
  ThreadMutex& operator=(const ThreadMutex&) = delete;
  void Acquire();
  void Release();

 private:
  std::mutex _mutex;
};

// A record field's value: a string, an int, an unsigned int, or a double
// paired with a char.
class KORVETH_EXPORT Variant {
 public:
  enum class Type { kString, kInt, kUInt, kDouble };
  explicit Variant(const char* text);
  explicit Variant(int value);
  explicit Variant(unsigned int value);
  Variant(double value, char tag);

  Type type() const { return _type; }
  const std::string& AsString() const { return _text; }
  int AsInt() const { return _int; }
  unsigned int AsUInt() const { return _uint; }
  double AsDouble() const { return _double; }
  char Tag() const { return _tag; }

 private:
  Type _type;
  std::string _text;
  int _int = 0;
  unsigned int _uint = 0;
  double _double = 0.0;
  char _tag = 0;
};

class KORVETH_EXPORT TimeStamp {
 public:
  // Seconds since the Unix epoch, with the fraction.
  static double Now();
};

namespace logs {

// Record keys.
KORVETH_EXPORT extern const char* const LOG;
KORVETH_EXPORT extern const char* const VERSION;
KORVETH_EXPORT extern const char* const EMAIL;
KORVETH_EXPORT extern const char* const TIMESTAMP;
KORVETH_EXPORT extern const char* const FILE;
KORVETH_EXPORT extern const char* const LINE;
KORVETH_EXPORT extern const char* const SEVERITY;
KORVETH_EXPORT extern const char* const EXPRESSION;
KORVETH_EXPORT extern const char* const MESSAGE;
KORVETH_EXPORT extern const char* const THREAD_ID;
KORVETH_EXPORT extern const char* const TRACE_TYPE;

// One emitted message with the fields set before it.
struct LogRecord {
  unsigned int severity = 0;
  std::string file;
  int line = 0;
  double timestamp = 0.0;
  std::uint32_t thread_id = 0;
  std::string message;  // the formatted bytes exactly as emitted
};

class KORVETH_EXPORT Logger_ {
 public:
  using Sink = std::function<void(const LogRecord&)>;

  // The process-wide logger.
  static Logger_& Instance();

  bool IsLogging() const { return _logging.load(std::memory_order_relaxed); }
  int GetSeverity() const { return _severity.load(std::memory_order_relaxed); }
  // True when a message of `severity` would be emitted.
  bool Enabled(unsigned int severity) const {
    return IsLogging() && GetSeverity() <= static_cast<long long>(severity);
  }
  // The lock that makes a record's fields and its message one unit.
  ThreadMutex& GetLock() { return _lock; }

  // Sets a field of the record being built. Call with the lock held.
  virtual void SetField(const char* key, const Variant& value);
  // Formats the message (printf-style), hands the record to the sink and
  // starts a new record. Call with the lock held.
  virtual void Log(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;

  void SetLogging(bool on) { _logging.store(on, std::memory_order_relaxed); }
  void SetSeverity(int threshold) { _severity.store(threshold, std::memory_order_relaxed); }
  // Sends every later record to `sink`; an empty function restores standard error.
  void SetSink(Sink sink);

  virtual ~Logger_();

 protected:
  Logger_();

 private:
  std::atomic<bool> _logging{false};
  std::atomic<int> _severity{0};
  ThreadMutex _lock;
  Sink _sink;
  LogRecord _record;
};

}  // namespace logs
}  // namespace korveth

#endif  // KORVETH_LOGS_LOGGER_H
