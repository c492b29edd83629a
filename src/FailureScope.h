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

}  // namespace korveth

#endif  // KORVETH_FAILURE_SCOPE_H
