// The store's messages: the logger they go to, the formatting routine, and
// the macros that test the threshold before anything is formatted.
//
// Private to the library. The macros are used inside member functions of
// `Persistence`, where `_quiet` silences an object while a dry run or a
// recovery goes on.
#ifndef KORVETH_SRC_TRACE_H
#define KORVETH_SRC_TRACE_H

#include <cinttypes>

#include "korveth/logs/Logger.h"

namespace korveth {
namespace ulv {

// The process-wide logger, looked up once.
extern logs::Logger_& g_logger;

// Formats one message and hands it to the logger with the store's fields:
// severity, source path, `line`, time and thread.
void emit(unsigned int severity, int line, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Says once per process, at severity 1, that the file system refuses the
// writers' locks and writers go on unserialised; nothing when `quiet`.
void tell_no_lock(bool quiet);

// Silences an object's messages while it lives.
struct quiet_scope {
  bool& _flag;
  bool _was;
  explicit quiet_scope(bool& flag) : _flag(flag), _was(flag) { _flag = true; }
  ~quiet_scope() { _flag = _was; }
  quiet_scope(const quiet_scope&) = delete;
  quiet_scope& operator=(const quiet_scope&) = delete;
};

}  // namespace ulv
}  // namespace korveth

// The threshold is tested before anything is formatted, so a message that
// does not pass costs one check.
#define KLOG(severity, ...)                      \
  do {                                           \
    if (!_quiet && g_logger.Enabled(severity)) { \
      emit(severity, __LINE__, __VA_ARGS__);     \
    }                                            \
  } while (0)
#if defined(KORVETH_NO_TRACE)
// The benchmarks' build without trace calls, to show what they cost when off.
#define TRACE(...) \
  do {             \
  } while (0)
#else
#define TRACE(...) KLOG(0u, __VA_ARGS__)
#endif
#define LD "%" PRId64

#endif  // KORVETH_SRC_TRACE_H
