// The store's messages: one formatting routine for every message the store
// emits, with the fields the log sink expects.
#include "Trace.h"

#include <atomic>
#include <cstdarg>
#include <string>

#include "korveth/Platform.h"
#include "logs/Format.h"

namespace korveth {
namespace ulv {

logs::Logger_& g_logger = logs::Logger_::Instance();

namespace {

// The source path that every record of the store carries.
const char kSourcePath[] = "..\\src\\Persistence";

}  // namespace

void emit(unsigned int severity, int line, const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  logs::FormatInto(text, format, args);
  va_end(args);

  logs::Logger_& logger = g_logger;
  ThreadMutex& lock = logger.GetLock();
  lock.Acquire();
  try {
    logger.SetField(logs::SEVERITY, Variant(severity));
    logger.SetField(logs::FILE, Variant(kSourcePath));
    logger.SetField(logs::LINE, Variant(line));
    logger.SetField(logs::TIMESTAMP, Variant(TimeStamp::Now(), static_cast<char>(255)));
    logger.SetField(logs::THREAD_ID, Variant(static_cast<int>(platform::CurrentThreadId())));
    logger.Log("%s", text.c_str());
  } catch (...) {
    lock.Release();
    throw;
  }
  lock.Release();
}

void tell_no_lock(bool quiet) {
  static std::atomic<bool> told{false};
  if (quiet || !g_logger.Enabled(1u) || told.exchange(true)) return;
  emit(1u, __LINE__, "The file system refuses the lock; writers are not serialised.\n");
}

}  // namespace ulv
}  // namespace korveth
