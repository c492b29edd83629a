// Every command that writes a file, against what another local user can put
// in the directory, against its own input as its output, against a file size
// limit and against being killed part way.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "korveth/Persistence.h"
#include "korveth/StoreFormat.h"
#include "run_tool.h"
#include "support/fake_clock.h"
#include "support/store_image.h"
#include "support/temp_dir.h"

#ifndef _WIN32

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using korveth::test::FakeClock;
using korveth::test::RunShell;
using korveth::test::ScratchDir;
using korveth::test::Slurp;
using korveth::test::TemporaryFileLeft;
using korveth::test::ToolRun;
using korveth::ulv::Persistence;

constexpr std::int64_t kT0 = 1797933600;  // 2026-12-22T10:00:00Z
// Another user, for the files an attacker plants and a store's owner.
constexpr uid_t kOther = 4242;
constexpr gid_t kOtherGroup = 4343;

// One writing command: the shell line that runs it and the file it writes.
struct Writer {
  const char* name;
  const char* line;
  const char* target;
};

const Writer kWriters[] = {
    {"compact", "\"$U\" compact s.ulv", "s.ulv"},
    {"create", "\"$U\" create x.ulv --total 100 --force", "x.ulv"},
    {"extract", "\"$U\" extract s.ulv x.ulv --force", "x.ulv"},
    {"restore", "\"$U\" restore d.txt x.ulv --force", "x.ulv"},
    {"salvage", "\"$U\" salvage s.ulv x.ulv --force", "x.ulv"},
    {"plot", "\"$U\" plot s.ulv -o x.svg --force", "x.svg"},
};

class FileSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    _scratch = std::make_unique<ScratchDir>("safety-" + std::string(info->name()));
    ASSERT_FALSE(_scratch->path().empty());
    _dir = _scratch->path();
    // A store with room to spare, so that compaction has work, and its dump.
    {
      FakeClock clock(kT0);
      Persistence store(Path("s.ulv"), Persistence::create_mode, 50, 1);
      for (int i = 0; i < 80; ++i) {
        clock.Set(kT0 + i);
        const std::string p(static_cast<std::size_t>(1 + (i * 53) % 400), 'a' + i % 26);
        store.Write(p.data(), static_cast<std::int64_t>(p.size()));
      }
    }
    ASSERT_EQ(Sh("\"$U\" dump s.ulv > d.txt").code, 0);
  }

  std::string Path(const std::string& name) const { return _dir + "/" + name; }
  ToolRun Sh(const std::string& line) { return RunShell(_dir, line); }

  static bool Root() { return ::geteuid() == 0; }

  std::unique_ptr<ScratchDir> _scratch;
  std::string _dir;
};

struct stat Lstat(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

TEST_F(FileSafety, NoCommandWritesThroughWhatAnotherUserPlants) {
  // The names the commands used to write at (".NAME.compact", ".NAME.tmp-PID-N")
  // and names in the form of today's temporary files, of a process that is
  // alive (pid 1): each holds one of the things an attacker plants. None is
  // opened, followed, emptied or removed; the command does its work beside
  // them, and the file it replaces keeps its owner and mode.
  const std::string victim = Path("victim");
  korveth::test::WriteFile(victim, {'s', 'e', 'c', 'r', 'e', 't'});
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    const std::string target = Path(w.target);
    if (std::string(w.target) != "s.ulv") korveth::test::WriteFile(target, {'o', 'l', 'd'});
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    if (Root()) {
      ASSERT_EQ(::chown(target.c_str(), kOther, kOtherGroup), 0);
    }

    const std::string base = Path("." + std::string(w.target));
    const std::vector<std::string> plants = {
        base + ".compact",           base + ".tmp-1-0",          base + ".tmp-1-0000000000000001",
        base + ".tmp-1-0000000000000002", base + ".tmp-1-0000000000000003",
        base + ".tmp-1-0000000000000004", base + ".tmp-1-0000000000000005"};
    ASSERT_EQ(::symlink(victim.c_str(), plants[0].c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), plants[1].c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), plants[2].c_str()), 0);
    ASSERT_EQ(::symlink(Path("nowhere").c_str(), plants[3].c_str()), 0);
    korveth::test::WriteFile(plants[4], {'p'});
    if (Root()) {
      ASSERT_EQ(::chown(plants[4].c_str(), kOther, kOtherGroup), 0);
    }
    ASSERT_EQ(::mkfifo(plants[5].c_str(), 0666), 0);
    ASSERT_EQ(::mkdir(plants[6].c_str(), 0777), 0);

    const ToolRun r = Sh(std::string("timeout 20 ") + w.line);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Slurp(victim), "secret");
    EXPECT_FALSE(fs::exists(Path("nowhere")));
    EXPECT_TRUE(S_ISLNK(Lstat(plants[0]).st_mode));
    EXPECT_TRUE(S_ISLNK(Lstat(plants[3]).st_mode));
    EXPECT_EQ(Slurp(plants[4]), "p");
    EXPECT_TRUE(S_ISFIFO(Lstat(plants[5]).st_mode));
    EXPECT_TRUE(S_ISDIR(Lstat(plants[6]).st_mode));
    const struct stat st = Lstat(target);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (Root()) {
      EXPECT_EQ(st.st_uid, kOther);
      EXPECT_EQ(st.st_gid, kOtherGroup);
    }
    // Only the plants are left beside the target.
    int left = 0;
    for (const auto& entry : fs::directory_iterator(_dir))
      if (entry.path().filename().string().rfind("." + std::string(w.target) + ".", 0) == 0) ++left;
    EXPECT_EQ(left, static_cast<int>(plants.size()));
    for (const std::string& p : plants) {
      ::unlink(p.c_str());
      ::rmdir(p.c_str());
    }
  }
  if (!Root()) GTEST_SKIP() << "not root: the owner of a replaced file was not checked";
}

TEST_F(FileSafety, EveryCommandRefusesItsInputOrALinkToItAsItsOutput) {
  ASSERT_EQ(::symlink("s.ulv", Path("l.ulv").c_str()), 0);
  ASSERT_EQ(::link(Path("s.ulv").c_str(), Path("h.ulv").c_str()), 0);
  const std::string store = Slurp(Path("s.ulv"));
  const std::string dump = Slurp(Path("d.txt"));
  for (const char* line : {
           "\"$U\" extract s.ulv s.ulv --force",
           "\"$U\" extract s.ulv l.ulv --force",
           "\"$U\" extract l.ulv h.ulv --force",
           "\"$U\" salvage s.ulv s.ulv --force",
           "\"$U\" salvage s.ulv l.ulv --force",
           "\"$U\" plot s.ulv -o s.ulv --force",
           "\"$U\" plot s.ulv -o l.ulv --force",
           "\"$U\" plot l.ulv -o h.ulv --force",
           "\"$U\" restore d.txt d.txt --force",
       }) {
    const ToolRun r = Sh(line);
    EXPECT_EQ(r.code, 1) << line;
    EXPECT_NE(r.err.find(": is the "), std::string::npos) << line << ": " << r.err;
    EXPECT_EQ(Slurp(Path("s.ulv")), store) << line;
    EXPECT_EQ(Slurp(Path("d.txt")), dump) << line;
    EXPECT_TRUE(S_ISLNK(Lstat(Path("l.ulv")).st_mode)) << line;
  }
}

TEST_F(FileSafety, AFileSizeLimitFailsTheWriteNamingTheFile) {
  // Past `ulimit -f` a write fails with EFBIG rather than killing the tool:
  // the message names the file, nothing is left, the original is intact.
  korveth::test::WriteFile(Path("x.ulv"), {'o', 'l', 'd'});
  const std::string store = Slurp(Path("s.ulv"));
  for (const Writer& w : kWriters) {
    if (std::string(w.name) == "plot") continue;  // an SVG of a few KB: below any limit set here
    SCOPED_TRACE(w.name);
    const ToolRun r = Sh(std::string("ulimit -f 2; ") + w.line);
    EXPECT_EQ(r.code, 1);
    if (std::string(w.name) == "compact") {
      EXPECT_NE(r.err.find("s.ulv (its temporary copy): File too large"), std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.err, std::string("ulvstore: ") + w.target + ": File too large\n");
    }
    EXPECT_FALSE(TemporaryFileLeft(Path(w.target)));
    EXPECT_EQ(Slurp(Path("s.ulv")), store);
    EXPECT_EQ(Slurp(Path("x.ulv")), "old");
  }
  // A dump or store whose new store's empty ring alone passes the limit:
  // the new store's creation fails, and is named after the target too.
  const std::string wide =
      "{\"format\":\"ulvstore-dump\",\"version\":1,\"total_time\":1000,\"interval\":1}\n"
      "{\"end\":true,\"slots\":0,\"bytes\":0,\"crc32\":\"00000000\"}\n";
  korveth::test::WriteFile(Path("wide.txt"), korveth::test::Bytes(wide.begin(), wide.end()));
  ASSERT_EQ(Sh("\"$U\" create wide.ulv --total 1000").code, 0);
  for (const char* line : {"restore wide.txt x.ulv --force", "salvage wide.ulv x.ulv --force"}) {
    SCOPED_TRACE(line);
    const ToolRun r = Sh(std::string("ulimit -f 2; \"$U\" ") + line);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ulvstore: x.ulv: File too large\n");
    EXPECT_FALSE(TemporaryFileLeft(Path("x.ulv")));
    EXPECT_EQ(Slurp(Path("x.ulv")), "old");
  }
}

TEST_F(FileSafety, AKilledCommandLeavesNoTemporaryFileAfterTheNextRun) {
  // Killed at moments spread over its run: an ending signal takes the
  // temporary file at once; after SIGKILL the next run removes it.
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    for (int k = 0; k < 6; ++k) {
      const char* sig = k % 3 == 0 ? "KILL" : k % 3 == 1 ? "TERM" : "INT";
      const std::string delay = std::to_string(0.002 * k);
      Sh(std::string(w.line) + " & pid=$!; sleep " + delay + "; kill -" + sig +
         " $pid; wait $pid; true");
      if (std::string(sig) != "KILL") {
        EXPECT_FALSE(TemporaryFileLeft(Path(w.target))) << sig;
      }
      const ToolRun again = Sh(std::string("timeout 20 ") + w.line);
      EXPECT_EQ(again.code, 0) << again.err;
      EXPECT_FALSE(TemporaryFileLeft(Path(w.target))) << sig << " after " << delay << " s";
    }
  }
}

TEST_F(FileSafety, OutputThatCannotBeWrittenFailsTheCommand) {
  // Success means standard output holds everything: a full device says so
  // in one line; a reader that went away (EPIPE, SIGPIPE ignored) quietly.
  for (const char* command : {"slots s.ulv", "slots s.ulv --json", "info s.ulv",
                              "info s.ulv --json", "check s.ulv", "check s.ulv --json",
                              "dump s.ulv", "cat s.ulv", "salvage s.ulv y.ulv --force"}) {
    const ToolRun full = Sh(std::string("\"$U\" ") + command + " >/dev/full");
    EXPECT_EQ(full.code, 1) << command;
    EXPECT_EQ(full.err, "ulvstore: standard output: No space left on device\n") << command;
    const ToolRun gone = Sh(std::string("trap '' PIPE; { sleep 0.2; \"$U\" ") + command +
                            "; echo $? >rc; } | true; exit $(cat rc)");
    EXPECT_EQ(gone.code, 1) << command;
    EXPECT_EQ(gone.err, "") << command;
  }
}

TEST_F(FileSafety, JsonOutputParsesWhateverTheFileName) {
  // A name that is not UTF-8 comes out with U+FFFD, before compact or
  // salvage has done its work.
  const std::string odd = "odd\xff.ulv";
  ASSERT_EQ(Sh("cp s.ulv '" + odd + "'").code, 0);
  for (const std::string& command :
       {"info '" + odd + "' --json", "slots '" + odd + "' --json", "check '" + odd + "' --json",
        "compact '" + odd + "' --json", "salvage '" + odd + "' y.ulv --force --json"}) {
    const ToolRun r = Sh("\"$U\" " + command);
    EXPECT_EQ(r.code, 0) << command << ": " << r.err;
    EXPECT_NE(r.out.find("odd\xef\xbf\xbd.ulv"), std::string::npos) << command;
  }
}

TEST_F(FileSafety, EveryCommandRefusesAFifoAtOnce) {
  // Opening one would wait for a writer that never comes.
  ASSERT_EQ(::mkfifo(Path("f.ulv").c_str(), 0666), 0);
  for (const char* command :
       {"info f.ulv", "slots f.ulv", "cat f.ulv", "cat f.ulv --skip-damaged", "dump f.ulv",
        "compact f.ulv", "extract f.ulv y.ulv", "salvage f.ulv y.ulv", "plot f.ulv -o y.svg",
        "record f.ulv"}) {
    const ToolRun r = Sh(std::string("timeout 20 \"$U\" ") + command);
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_EQ(r.err, "ulvstore: f.ulv: not a regular file\n") << command;
  }
  EXPECT_EQ(Sh("timeout 20 \"$U\" check f.ulv").code, 1);
}

TEST_F(FileSafety, CraftedInputsCostOnlyWhatTheirFilesHold) {
  namespace at = korveth::format::at;
  // A header that names 2^40 slots on a file of a few KB: the slots past
  // the end are counted, not visited, and no store of that geometry is made.
  korveth::test::Bytes huge = korveth::test::ReadFile(Path("s.ulv"));
  const std::int64_t slots = std::int64_t{1} << 40;
  korveth::test::Put64(huge, at::kTotalTime, slots);
  korveth::test::Put64(huge, at::kEndIndex, korveth::format::kRingBegin + slots * 16);
  korveth::test::WriteFile(Path("huge.ulv"), huge);
  // The slots the file holds name chunks inside that ring: they are no
  // store's, and no repair finds a ring the file holds.
  ToolRun r = Sh("timeout 20 \"$U\" salvage huge.ulv y.ulv");
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_NE(r.err.find("huge.ulv: damaged store: cannot find the ring: ring ends at "
                       "17592186044520, past the end of the file"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(Path("y.ulv")));
  r = Sh("timeout 20 \"$U\" cat huge.ulv --skip-damaged >/dev/null");
  EXPECT_NE(r.code, 124) << "cat --skip-damaged ran for 20 s";

  // A dump of a few bytes asking for 2^32 seconds: refused, nothing made.
  const std::string tiny =
      "{\"format\":\"ulvstore-dump\",\"version\":1,\"total_time\":4294967294,"
      "\"interval\":2147483647,\"ring_slots\":2,\"whole\":true}\n";
  korveth::test::WriteFile(Path("tiny.txt"), korveth::test::Bytes(tiny.begin(), tiny.end()));
  r = Sh("\"$U\" restore tiny.txt big.ulv");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("more than the largest new store"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(Path("big.ulv")));
  EXPECT_FALSE(TemporaryFileLeft(Path("big.ulv")));

  // Ten weeks of one-day slots: the empty ring takes no room on the disk.
  r = Sh("\"$U\" create weeks.ulv --total 10w --interval 1d");
  ASSERT_EQ(r.code, 0) << r.err;
  const struct stat st = Lstat(Path("weeks.ulv"));
  EXPECT_EQ(st.st_size, 104 + 6048000 * 16);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  EXPECT_EQ(Sh("\"$U\" check weeks.ulv").code, 0);
  // Compacted, its zero tail stays unwritten too.
  {
    FakeClock clock(kT0);
    Persistence weeks(Path("weeks.ulv"), Persistence::append_mode, 6048000, 86400);
    weeks.Write("abc", 3);
  }
  r = Sh("\"$U\" compact weeks.ulv");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lstat(Path("weeks.ulv")).st_size, 104 + 6048000 * 16);
  EXPECT_LT(Lstat(Path("weeks.ulv")).st_blocks * 512, 1 << 20);

  // Stamps near the end of the 64-bit range: plot ends at once, refusing a
  // range it cannot draw.
  {
    FakeClock clock(INT64_MAX - 1000);
    Persistence late(Path("late.ulv"), Persistence::create_mode, 10, 1);
    for (int i = 0; i < 5; ++i) late.Write("abc", i);
  }
  r = Sh("timeout 20 \"$U\" plot late.ulv -o late.svg");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("lies too far from the epoch to plot"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(Path("late.svg")));
}

// A total time past what 64-bit offsets reach, from a damaged header or a
// dump, is refused with words that say so (the byte count wrapped before).
TEST_F(FileSafety, ATotalPastSixtyFourBitFilesIsRefusedInWords) {
  namespace at = korveth::format::at;
  // 2^62 seconds in 2^32 slots of 2^30 seconds: a ring whose fields agree.
  const std::string total = "4611686018427387904";
  const std::string dump = "{\"format\":\"ulvstore-dump\",\"version\":1,\"total_time\":" + total +
                           ",\"interval\":1,\"ring_slots\":2,\"whole\":true}\n";
  korveth::test::WriteFile(Path("far.txt"), korveth::test::Bytes(dump.begin(), dump.end()));
  korveth::test::Bytes far = korveth::test::ReadFile(Path("s.ulv"));
  korveth::test::Put64(far, at::kTotalTime, std::stoll(total));
  korveth::test::Put32(far, at::kInterval, std::int32_t{1} << 30);
  korveth::test::Put64(far, at::kEndIndex, korveth::format::kRingBegin + (std::int64_t{1} << 36));
  korveth::test::WriteFile(Path("far.ulv"), far);
  const std::string refused = "--total " + total +
                              " s makes a file of over 9223372036854775807 bytes, more than the "
                              "largest new store (34359738368 bytes)\n";
  // The store's ring lies past its file with slots no store holds there:
  // salvage finds no ring rather than a geometry to refuse.
  for (const auto& [command, err, code] :
       {std::tuple<std::string, std::string, int>{"restore far.txt y.ulv",
                                                  "far.txt: line 1: " + refused, 1},
        {"salvage far.ulv y.ulv",
         "far.ulv: damaged store: cannot find the ring: ring ends at 68719476840, past the end of "
         "the file (17475), and no repair of the total time, interval and ring end finds slots "
         "that lie in the file\n",
         4}}) {
    const ToolRun r = Sh("\"$U\" " + command);
    EXPECT_EQ(r.code, code) << command;
    EXPECT_EQ(r.err, "ulvstore: " + err) << command;
    EXPECT_FALSE(fs::exists(Path("y.ulv"))) << command;
  }
}

}  // namespace

#endif
