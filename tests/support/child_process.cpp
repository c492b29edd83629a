/*
 * Runs a test body in a forked process and folds the way it ended into one number.
 */
#include "support/child_process.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace korveth {
namespace test {

pid_t RunInChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  int code = 99;
  try {
    code = body();
  } catch (const char* m) {
    std::fprintf(stderr, "child: %s\n", m);
    code = 98;
  } catch (...) {
    code = 99;
  }
  ::_exit(code);
}

int WaitChild(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    // A signal can interrupt the wait before the child has ended, so EINTR asks again.
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return 255;
  // A child killed by signal 9 gives 209.
  return WIFEXITED(status) ? WEXITSTATUS(status)
                           : 200 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace test
}  // namespace korveth
#endif  // _WIN32
