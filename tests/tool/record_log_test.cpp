// record's log on a standard error that is not a terminal: one line for each
// event of the run, with its syslog priority when the stream is systemd's
// journal.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "run_tool.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using korveth::test::RunShell;
using korveth::test::ToolRun;

TEST(RecordLog, SaysWhenItStartsAndStopsOnAPipe) {
  korveth::test::ScratchDir dir("record_log_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  const ToolRun run = RunShell(dir.path(), "printf abc | $U record s.ulv --total 10");
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err,
            "ulvstore: s.ulv: recording standard input, one slot per 1 s, keeping 10 s\n"
            "ulvstore: s.ulv: stopped at end of input: 1 slot written\n");
}

TEST(RecordLog, GivesEachLineItsPriorityInTheJournal) {
  korveth::test::ScratchDir dir("record_log_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  // The journal's stream is named by device and inode; a standard error
  // appended to the same file is that stream, another file is not.
  const ToolRun run = RunShell(
      dir.path(),
      ": > log && export JOURNAL_STREAM=$(stat -c %d:%i log) && "
      "printf abcdef | $U record s.ulv --total 10 --max-chunk 4 2>>log; "
      "echo \"exit $?\" >> log; printf x | $U record t.ulv --total 10 2>other; cat log other");
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string out = run.out;
  EXPECT_NE(out.find("<6>ulvstore: s.ulv: recording standard input"), std::string::npos) << out;
  EXPECT_NE(out.find("<4>ulvstore: s.ulv: the interval stored at "), std::string::npos) << out;
  EXPECT_NE(out.find("<6>ulvstore: s.ulv: stopped at end of input: 1 slot written\n"),
            std::string::npos)
      << out;
  // The failure that ends the run (input was dropped), as an error.
  EXPECT_NE(out.find("\n<3>ulvstore: s.ulv: dropped 2 bytes in 1 interval over --max-chunk"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("exit 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nulvstore: t.ulv: recording standard input"), std::string::npos) << out;
  EXPECT_EQ(out.find("<6>ulvstore: t.ulv"), std::string::npos) << out;
}

TEST(RecordLog, TellsTheServiceManagerWhenReadyAndEachInterval) {
  korveth::test::ScratchDir dir("record_log_notify");
  // A notification socket of the test's own, in the abstract namespace.
  const std::string name = "@korveth-notify-" + std::to_string(::getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  address.sun_path[0] = '\0';
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size())),
            0);
  const ToolRun run =
      RunShell(dir.path(), "(printf abc; sleep 1; printf def) | NOTIFY_SOCKET=" + name +
                               " WATCHDOG_USEC=10000000 $U record s.ulv --total 10");
  ASSERT_EQ(run.code, 0) << run.err;
  std::vector<std::string> messages;
  char buffer[256];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
    messages.emplace_back(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // Ready first, stopping last, and a ping for each stored interval between.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(), "READY=1");
  EXPECT_EQ(messages.back(), "STOPPING=1");
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i], "WATCHDOG=1");
}

}  // namespace

#endif
