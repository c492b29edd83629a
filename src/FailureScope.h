// The scope of one store operation for the failure record (korveth/Failure.h).
//
// An operation declares one on entry. The outermost scope of a thread clears
// the system's last error; the scope that an exception leaves first writes
// the record (operation, path, what the system said since the operation
// began), so that a nested operation (the target of an extraction) names its
// own file and the operations around it leave that record alone.
#ifndef KORVETH_FAILURE_SCOPE_H
#define KORVETH_FAILURE_SCOPE_H

#include <cstdint>
#include <string>

namespace korveth {

class failure_scope {
 public:
  failure_scope(const std::string& path, const char* operation);
  ~failure_scope();
  failure_scope(const failure_scope&) = delete;
  failure_scope& operator=(const failure_scope&) = delete;

 private:
  const std::string& _path;
  const char* _operation;
  int _uncaught;
  std::uint64_t _records;
};

// The same scope for the operations made once per slot or per interval, as
// a call that runs `body`: the record is written where the exception is
// caught on its way out, so that a call that does not fail asks the runtime
// nothing (failure_scope asks it for the exceptions in flight on entry and on
// exit, each a lookup of thread-local storage in the C++ runtime).
class failure_entry {
 public:
  failure_entry();
  ~failure_entry();
  failure_entry(const failure_entry&) = delete;
  failure_entry& operator=(const failure_entry&) = delete;
  // Writes the record of the failure leaving the operation, unless a scope
  // inside it has.
  void failed(const std::string& path, const char* operation) noexcept;

 private:
  std::uint64_t _records;
};

template <typename Body>
auto in_failure_scope(const std::string& path, const char* operation, Body&& body)
    -> decltype(body()) {
  failure_entry entry;
  try {
    return body();
  } catch (...) {
    entry.failed(path, operation);
    throw;
  }
}

}  // namespace korveth

#endif  // KORVETH_FAILURE_SCOPE_H
