// The tool's writers against a running recorder: a replacement is refused
// naming it, a recorder whose file is replaced, renamed or removed stops
// saying so, and a second recorder may wait for the first.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "run_tool.h"
#include "support/temp_dir.h"

namespace {

using korveth::test::RunShell;
using korveth::test::ScratchDir;
using korveth::test::ToolRun;

#ifndef _WIN32
class NameRace : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    _scratch = std::make_unique<ScratchDir>("race-" + std::string(info->name()));
  }
  ToolRun Sh(const std::string& line) { return RunShell(_scratch->path(), line); }
  std::unique_ptr<ScratchDir> _scratch;
};

// A recorder of r.ulv fed through a FIFO the shell holds open, then `then`,
// then the input closed; prints "pid N" and "recorder RC".
std::string WithRecorder(const std::string& then) {
  return "mkfifo in; \"$U\" record r.ulv --total 60 <in 2>rec.err & pid=$!; exec 3>in; "
         "printf abc >&3; sleep 1.2; " +
         then + "; rc=$?; echo \"pid $pid\"; printf def >&3; sleep 1.2; exec 3>&-; wait $pid; "
                "echo \"recorder $?\"; cat rec.err; exit $rc";
}

std::string PidOf(const ToolRun& r) {
  const std::size_t at = r.out.find("pid ");
  return r.out.substr(at + 4, r.out.find('\n', at) - at - 4);
}

TEST_F(NameRace, NoForceReplacesAStoreBeingRecorded) {
  const char* const commands[] = {
      "\"$U\" create r.ulv --total 10 --force",
      "\"$U\" extract s.ulv r.ulv --force",
      "\"$U\" dump s.ulv | \"$U\" restore - r.ulv --force",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    ASSERT_EQ(Sh("rm -f r.ulv in; printf x | \"$U\" record s.ulv --total 10").code, 0);
    const ToolRun r = Sh(WithRecorder(command));
    const std::string pid = PidOf(r);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("r.ulv: busy: claimed by another writer (pid " + pid + ")"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("recorder 0"), std::string::npos) << r.out;
    EXPECT_EQ(Sh("\"$U\" cat r.ulv").out, "abcdef");
  }
}

TEST_F(NameRace, ARecorderStopsWhenItsFileIsTakenFromItsName) {
  struct Case {
    const char* what;
    const char* line;
    const char* says;
  };
  const Case cases[] = {
      {"removed", "rm r.ulv", "r.ulv: the file was removed"},
      {"renamed", "mv r.ulv moved.ulv", "r.ulv: the file was renamed away"},
      {"replaced", "cp r.ulv copy.ulv && mv copy.ulv r.ulv",
       "r.ulv: the file was replaced: its name now names another file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sh("rm -f r.ulv in moved.ulv");
    const ToolRun r = Sh(WithRecorder(c.line));
    EXPECT_NE(r.out.find("recorder 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

TEST_F(NameRace, ASecondRecorderWaitsWithWait) {
  // Refused at once without --wait; with it, it records once the first ends.
  const ToolRun r = Sh(
      "mkfifo in; \"$U\" record r.ulv --total 60 <in & pid=$!; exec 3>in; printf abc >&3; "
      "sleep 1.2; printf no | \"$U\" record r.ulv; echo \"first $?\"; "
      "(exec 3>&-; printf xyz | \"$U\" record r.ulv --wait 20s; echo \"second $?\") & w=$!; sleep 1; "
      "exec 3>&-; wait $pid; wait $w");
  EXPECT_NE(r.out.find("first 1"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("second 0"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(Sh("\"$U\" cat r.ulv").out, "abcxyz");
}

TEST_F(NameRace, ACreationWithoutForceNeverReplacesWhatAppearedMeanwhile) {
  // Planted at the name after the check: a dangling link, which a check by
  // name misses.
  ASSERT_EQ(Sh("ln -s nowhere y.ulv").code, 0);
  const ToolRun r = Sh("\"$U\" create y.ulv --total 10");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Sh("readlink y.ulv").out, "nowhere\n");
  EXPECT_EQ(Sh("ls -a | grep -c tmp").out, "0\n");
}

TEST_F(NameRace, ANameWithControlCharactersReachesATerminalQuoted) {
  if (!korveth::test::HaveProgram("script")) GTEST_SKIP() << "no script(1) to provide a terminal";
  // A title-setting sequence and a carriage return in a missing file's name.
  const ToolRun r = Sh("script -qec '\"'\"$U\"'\" info \"$(printf \"a\\033]0;x\\007\\rb.ulv\")\"' "
                       "/dev/null");
  EXPECT_NE(r.out.find("a$'\\033']0;x$'\\a\\r'b.ulv"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\033]0;"), std::string::npos) << r.out;
  // Into a pipe the bytes go as they are.
  const ToolRun piped = Sh("\"$U\" info \"$(printf \"a\\033b.ulv\")\"");
  EXPECT_NE(piped.err.find("a\033b.ulv"), std::string::npos) << piped.err;
}

TEST_F(NameRace, FollowingEndsOnAnOutputThatFailsNamingWhy) {
  ASSERT_EQ(Sh("printf abc | \"$U\" record f.ulv --total 10").code, 0);
  for (const char* command : {"slots", "cat"}) {
    SCOPED_TRACE(command);
    const ToolRun r = Sh(std::string("timeout 10 \"$U\" ") + command + " --follow f.ulv >/dev/full");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ulvstore: standard output: No space left on device\n");
  }
}

TEST_F(NameRace, NumbersOutOfRangeAreNamedTooLarge) {
  struct Case {
    const char* line;
    const char* says;
  };
  const Case cases[] = {
      {"\"$U\" create c.ulv --total 10 --interval 2147483648",
       "--interval 2147483648 s is too large (at most 2147483647 s)"},
      {"\"$U\" dump s.ulv | sed 's/\"time\":[0-9]*/\"time\":9223372036854775808/' | "
       "\"$U\" restore - c.ulv",
       "\"time\" 9223372036854775808 is too large (at most 9223372036854775807)"},
      // Refused within its first few KiB, not after gigabytes.
      {"\"$U\" restore - c.ulv </dev/zero",
       "standard input: line 1: longer than 4096 bytes, the longest first line of a dump"},
  };
  ASSERT_EQ(Sh("printf x | \"$U\" record s.ulv --total 10").code, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ToolRun r = Sh(c.line);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(Sh("ls c.ulv 2>/dev/null").out, "");
  }
}
#endif

}  // namespace
