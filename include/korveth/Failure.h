// What went wrong, and where: the details beside the store's messages.
//
// The store throws its failures as `const char*` messages ("Can't open file
// for read.", "Damaged data chunk."). Those say what failed, not on which
// file or why. Each failure of a store operation also leaves a record on the
// calling thread: the operation, the file's path, and the operating system's
// reason when the system gave one. Read it after the catch, before the thread
// runs another store operation:
//
//   try {
//     korveth::ulv::Persistence store(path, korveth::ulv::Persistence::read_mode, 0, 1);
//   } catch (const char* message) {
//     const korveth::Failure& f = korveth::LastFailure();
//     std::fprintf(stderr, "%s\n", f.Describe().c_str());  // "cam.ulv: No such file or directory"
//   }
#ifndef KORVETH_FAILURE_H
#define KORVETH_FAILURE_H

#include <string>

#include "korveth/Export.h"

namespace korveth {

struct KORVETH_EXPORT Failure {
  // The store operation that failed: "open for reading", "open for append",
  // "create", "write", "position", "read", "first time", "extract". Empty
  // when no store operation has failed on this thread.
  std::string operation;
  // The file the failure is about (the target, when an extraction fails on
  // it). Empty when the operation names no file.
  std::string path;
  // The operating system's error number (errno; on Windows the errno that
  // matches GetLastError), 0 when the system reported none: the store
  // judged the file itself (damage, a bad argument), or the file simply
  // ended early.
  int error = 0;
  // The system call that failed ("open", "read", "write", "sync", "size",
  // "lock", "extend"), empty with no system error.
  std::string call;
  // Why, in words: the system's text for `error` ("No space left on
  // device"), or the library's ("not a regular file", "the file ends before
  // the data it names"). Empty when the message alone says it.
  std::string reason;

  // "PATH: reason" for the tool's and a caller's messages; "PATH: MESSAGE"
  // when there is no reason and `message` is given; just the reason or
  // message when there is no path.
  std::string Describe(const char* message = nullptr) const;
};

// The record of the last failed store operation on the calling thread. A
// store operation that succeeds leaves the record alone; one that fails
// replaces it. The reference is valid until the thread's next store
// operation.
KORVETH_EXPORT const Failure& LastFailure();

// Forgets the calling thread's record.
KORVETH_EXPORT void ClearLastFailure();

}  // namespace korveth

#endif  // KORVETH_FAILURE_H
