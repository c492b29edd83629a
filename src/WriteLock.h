// The lock of the store's writers, taken by each operation that writes.
#ifndef KORVETH_SRC_WRITE_LOCK_H
#define KORVETH_SRC_WRITE_LOCK_H

#include "Trace.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"

namespace korveth {
namespace ulv {

// The exclusive lock that an operation writing the file holds from its start
// (before it reloads the header) to its end, so that writers in this process
// and others take turns. Readers never take it.
class write_lock {
 public:
  write_lock(platform::File* file, bool quiet) : _file(file) {
    if (!_file) return;
    _held = _file->Lock(format::kWriteLockAt, true, true) == platform::File::LockResult::kLocked;
    if (!_held) tell_no_lock(quiet);
  }
  ~write_lock() {
    if (_held) _file->Unlock(format::kWriteLockAt);
  }
  // Whether the lock is held: no other writer can store anything until it
  // is released (false without a file, and where the file has no locks).
  bool held() const { return _held; }
  write_lock(const write_lock&) = delete;
  write_lock& operator=(const write_lock&) = delete;

 private:
  platform::File* _file;
  bool _held = false;
};

}  // namespace ulv
}  // namespace korveth

#endif  // KORVETH_SRC_WRITE_LOCK_H
