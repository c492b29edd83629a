// The failure record of each thread, and the scopes of store operations
// that write it.
#include "korveth/Failure.h"

#include <cstring>
#include <exception>

#include "FailureScope.h"
#include "korveth/Platform.h"

namespace korveth {
namespace {

// Initial-exec: reached without a call into the dynamic linker on every
// operation (the library is linked, not loaded late).
#if defined(__GNUC__) && !defined(_WIN32)
#define KORVETH_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define KORVETH_FAST_TLS
#endif

thread_local Failure t_failure;
// Records written on this thread, so that a scope can tell that an inner one
// has already written the record of the failure leaving it.
thread_local std::uint64_t t_records KORVETH_FAST_TLS = 0;
thread_local int t_depth KORVETH_FAST_TLS = 0;

}  // namespace

std::string Failure::Describe(const char* message) const {
  std::string why = reason;
  if (why.empty() && message) why = message;
  if (path.empty()) return why;
  if (why.empty()) return path;
  return path + ": " + why;
}

const Failure& LastFailure() { return t_failure; }

void ClearLastFailure() { t_failure = Failure(); }

failure_scope::failure_scope(const std::string& path, const char* operation)
    : _path(path), _operation(operation), _uncaught(std::uncaught_exceptions()), _records(t_records) {
  if (t_depth++ == 0) platform::ClearOsError();
}

namespace {

// Writes the record of a failure leaving the operation named.
void write_record(const std::string& path, const char* operation) noexcept {
  ++t_records;
  try {
    Failure failure;
    failure.operation = operation;
    failure.path = path;
    const platform::OsError os = platform::LastOsError();
    if (os.call) {
      failure.call = os.call;
      failure.error = os.error;
      if (os.reason) {
        failure.reason = os.reason;
      } else if (os.error != 0) {
        failure.reason = std::strerror(os.error);
      }
    }
    t_failure = std::move(failure);
  } catch (...) {
    // Out of memory while unwinding: the message still reaches the caller.
  }
}

}  // namespace

failure_scope::~failure_scope() {
  --t_depth;
  if (std::uncaught_exceptions() <= _uncaught || t_records != _records) return;
  write_record(_path, _operation);
}

failure_entry::failure_entry() : _records(t_records) {
  if (t_depth++ == 0) platform::ClearOsError();
}

failure_entry::~failure_entry() { --t_depth; }

void failure_entry::failed(const std::string& path, const char* operation) noexcept {
  if (t_records == _records) write_record(path, operation);
}

}  // namespace korveth
