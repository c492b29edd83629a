// Work in a child process, for the tests that need another process beside
// them: a writer of another process, a process that ends part way. POSIX
// only (fork); on Windows the functions are not declared.
#ifndef KORVETH_TESTS_SUPPORT_CHILD_PROCESS_H
#define KORVETH_TESTS_SUPPORT_CHILD_PROCESS_H

#ifndef _WIN32
#include <sys/types.h>

#include <functional>

namespace korveth {
namespace test {

// Runs `body` in a forked child, which exits with its return value (98 when
// it throws a library message, which goes to stderr; 99 for any other
// exception). Standard streams are flushed before the fork, so nothing
// buffered is written twice. Returns the child's pid, or -1 when fork failed.
pid_t RunInChild(const std::function<int()>& body);

// Waits for the child `pid` and returns its exit code, or 200 plus the
// signal that ended it.
int WaitChild(pid_t pid);

}  // namespace test
}  // namespace korveth

#endif  // _WIN32
#endif  // KORVETH_TESTS_SUPPORT_CHILD_PROCESS_H
