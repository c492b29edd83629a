// NewFile: the temporary file beside a target, and what it never does to a
// name it did not create.
#include "korveth/NewFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "korveth/Compact.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "test_util.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace korveth {
namespace {

using test::Bytes;
using test::ReadFile;
using test::ScratchDir;
using test::TemporaryFileLeft;
using ulv::Persistence;

// The first NewFile leaves scope without Commit, so its destructor must remove the temporary file.
// The second is still alive when the target is read, which shows that Commit itself, not the
// destructor, gives the file its name.
TEST(NewFile, AppearsOnlyOnCommitAndLeavesNothingOtherwise) {
  ScratchDir dir("new_file_commit");
  const std::string target = dir.Path("out.bin");
  {
    NewFile out(target);
    EXPECT_EQ(out.file()->Write("abc", 3), 3u);
    EXPECT_FALSE(test::FileExists(target));
    EXPECT_TRUE(TemporaryFileLeft(target));
  }
  EXPECT_FALSE(test::FileExists(target));
  EXPECT_FALSE(TemporaryFileLeft(target));

  NewFile out(target);
  ASSERT_EQ(out.file()->Write("abc", 3), 3u);
  out.Commit();
  EXPECT_EQ(ReadFile(target), (Bytes{'a', 'b', 'c'}));
  EXPECT_FALSE(TemporaryFileLeft(target));
}

// Stores the same payload twice, once through a path and once through a NewFile, and compares the
// files byte for byte. Geometry, payload and clock must therefore match in both halves.
TEST(NewFile, ANewStoreInItReadsAsOneMadeInPlace) {
  // The ring is made by extending the file: the bytes are the same zeros.
  ScratchDir dir("new_file_store");
  test::FakeClock clock(1797933600, true);
  {
    Persistence in_place(dir.Path("a.ulv"), Persistence::create_mode, 600, 2);
    in_place.Write("xy", 2);
  }
  NewFile out(dir.Path("b.ulv"));
  {
    Persistence aside(out, 600, 2);
    // Both slots need the same stamp, so the clock goes back to the second at which the first
    // store started.
    clock.Set(1797933600);
    aside.Write("xy", 2);
    // The store is closed before Commit, so that all its bytes are in the temporary file when that
    // takes the target's name.
    aside.close();
  }
  out.Commit();
  EXPECT_EQ(ReadFile(dir.Path("a.ulv")), ReadFile(dir.Path("b.ulv")));
}

#ifndef _WIN32

// Uses lstat, so a link reports its own mode and not that of the file it names. The mask drops the
// file type but keeps the setuid, setgid and sticky bits. A failed lstat gives 0, which cannot
// match the nonzero modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(NewFile, ExclusiveCreationRefusesEveryNameThatExists) {
  // What another user may plant at a name: none is opened, followed or
  // emptied, and the file a link names stays as it was.
  ScratchDir dir("new_file_exclusive");
  const std::string victim = dir.Path("victim");
  test::WriteFile(victim, Bytes{'k', 'e', 'e', 'p'});
  const std::string name = dir.Path("planted");
  struct Plant {
    const char* what;
    std::function<void()> make;
  };
  // Each entry puts a different kind of object at the one shared name. The lambdas return void
  // because ASSERT_EQ needs that; a failed one leaves the lambda, not the test.
  const Plant plants[] = {
      {"link to a file", [&] { ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0); }},
      {"dangling link",
       [&] { ASSERT_EQ(::symlink(dir.Path("nowhere").c_str(), name.c_str()), 0); }},
      {"plain file", [&] { test::WriteFile(name, Bytes{'x'}); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0); }},
      {"directory", [&] { ASSERT_EQ(::mkdir(name.c_str(), 0777), 0); }},
  };
  for (const Plant& p : plants) {
    p.make();
    // Cleared so that EEXIST below can come from this Open and not from an earlier call.
    errno = 0;
    std::unique_ptr<platform::File> f =
        platform::DefaultEnv()->Open(name.c_str(), platform::OpenMode::kCreateNew);
    EXPECT_EQ(f, nullptr) << p.what;
    EXPECT_EQ(errno, EEXIST) << p.what;
    EXPECT_EQ(ReadFile(victim), (Bytes{'k', 'e', 'e', 'p'})) << p.what;
    // Matters for the dangling link: a creating open that followed it would make "nowhere".
    EXPECT_FALSE(test::FileExists(dir.Path("nowhere"))) << p.what;
    ::unlink(name.c_str());
    ::rmdir(name.c_str());
  }
}

// Checks the mode, the refusal of a taken name, and removal. In the link cases the directory calls
// must act on the name itself, never on what the link points to.
TEST(PrivateDir, MadeForTheOwnerAloneAndNeverOverWhatIsThere) {
  ScratchDir dir("private_dir");
  platform::Env* env = platform::DefaultEnv();
  const std::string victim = dir.Path("victim");
  test::WriteFile(victim, Bytes{'k'});
  const std::string name = dir.Path("scratch");
  // A umask that would take the owner's bits away does not.
  const mode_t old_mask = ::umask(0277);
  // Under umask 0277 a plain mkdir with 0700 would give 0700 & ~0277 = 0500, so the 0700 expected
  // below has to hold whatever the umask is. The result is kept and asserted later because a
  // failing ASSERT returns, and the process would keep the changed umask.
  const int made = env->MakePrivateDir(name.c_str());
  ::umask(old_mask);
  ASSERT_EQ(made, 0);
  struct stat st;
  ASSERT_EQ(::lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  errno = 0;
  EXPECT_EQ(env->MakePrivateDir(name.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  // A directory with a file in it stays; empty, it goes.
  test::WriteFile(name + "/f", Bytes{'x'});
  EXPECT_EQ(env->RemoveDir(name.c_str()), -1);
  ASSERT_EQ(env->Remove((name + "/f").c_str()), 0);
  EXPECT_EQ(env->RemoveDir(name.c_str()), 0);
  EXPECT_FALSE(test::FileExists(name));

  // What another user may plant at the name: nothing is made through it.
  ASSERT_EQ(::symlink(dir.Path("nowhere").c_str(), name.c_str()), 0);
  errno = 0;
  EXPECT_EQ(env->MakePrivateDir(name.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(test::FileExists(dir.Path("nowhere")));
  ::unlink(name.c_str());
  ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
  EXPECT_EQ(env->MakePrivateDir(name.c_str()), -1);
  // A link to a file is not a directory, so removal fails and both the link and its victim stay.
  EXPECT_EQ(env->RemoveDir(name.c_str()), -1);
  EXPECT_EQ(ReadFile(victim), (Bytes{'k'}));
  ::unlink(name.c_str());
}

TEST(NewFile, PrivateFromCreationThenGivenTheTargetsModeAndOwner) {
  ScratchDir dir("new_file_mode");
  const std::string target = dir.Path("t.ulv");
  // With a umask of 0 no bits are masked: the 0600 seen before Commit must come from the creation
  // itself, and a new target ends at 0666 & ~0 = 0666.
  const mode_t old_mask = ::umask(0);
  {
    NewFile fresh(dir.Path("fresh"));
    EXPECT_EQ(ModeOf(fresh.temporary()), 0600u);
    fresh.Commit();
    // A file that did not exist gets what a file created now would.
    EXPECT_EQ(ModeOf(dir.Path("fresh")), 0666u);
  }
  ::umask(old_mask);

  test::WriteFile(target, Bytes{'o'});
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // Changing a file's owner takes root, so the owner and group checks depend on it. The skip comes
  // after the mode check, which therefore runs for every user.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);
  }
  NewFile out(target);
  EXPECT_EQ(ModeOf(out.temporary()), 0600u);
  out.Commit();
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (!root) GTEST_SKIP() << "not root: the owner and group cannot be given away here";
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
}

// Four names differ from each other in one part: process id, target name or ending. Just the one
// with this target's name, a dead process's id and the usual ending may go.
TEST(NewFile, StaleTemporaryFilesOfDeadProcessesAreRemoved) {
  ScratchDir dir("new_file_stale");
  const std::string target = dir.Path("t.ulv");
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Until it is waited for, an exited child is a zombie whose id still counts as existing. Reaping
  // it makes the id that of a dead process; id 1, used below, belongs to a running one.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = dir.Path(".t.ulv.tmp-" + std::to_string(child) + "-00000000deadbeef");
  const std::string alive = dir.Path(".t.ulv.tmp-1-00000000deadbeef");
  const std::string other = dir.Path(".u.ulv.tmp-" + std::to_string(child) + "-00000000deadbeef");
  const std::string unlike = dir.Path(".t.ulv.tmp-" + std::to_string(child) + "-notours");
  for (const std::string& p : {dead, alive, other, unlike}) test::WriteFile(p, Bytes{'s'});
  { NewFile out(target); }
  EXPECT_FALSE(test::FileExists(dead));
  EXPECT_TRUE(test::FileExists(alive));
  EXPECT_TRUE(test::FileExists(other));
  EXPECT_TRUE(test::FileExists(unlike));
}

// For each signal a child holds an uncommitted NewFile and waits to be killed. The byte on the
// pipe tells the parent that the temporary file exists, so the signal cannot arrive too early.
TEST(NewFile, AnEndingSignalTakesTheTemporaryFileWithIt) {
  ScratchDir dir("new_file_signal");
  const std::string target = dir.Path("t.ulv");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::signal(sig, SIG_DFL);
      // Comes after the reset to SIG_DFL, which would otherwise replace a handler set here.
      NewFile::CleanUpOnSignals();
      NewFile out(target);
      if (::write(ready[1], "r", 1) != 1) _exit(3);
      // The child never leaves this loop, so the destructor of `out` cannot be what removes the
      // file.
      for (;;) ::pause();
    }
    ASSERT_GT(child, 0);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_TRUE(TemporaryFileLeft(target));
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must die of the signal itself; a handler that cleaned up and then called exit
    // would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
    EXPECT_FALSE(TemporaryFileLeft(target)) << sig;
    ::close(ready[0]);
    ::close(ready[1]);
  }
}

TEST(NewFile, CompactingThroughALinkCompactsTheFileItNames) {
  ScratchDir dir("new_file_link");
  const std::string real = dir.Path("real.ulv");
  {
    test::FakeClock clock(1797933600, true);
    Persistence s(real, Persistence::create_mode, 10, 1);
    // Fifteen writes of 1 to 6 bytes into a ring of ten slots, so the store has wrapped before it
    // is compacted.
    for (int i = 0; i < 15; ++i) s.Write("abcdef", 1 + i % 6);
  }
  ASSERT_EQ(::symlink("real.ulv", dir.Path("link.ulv").c_str()), 0);
  ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
  const CompactResult r = CompactStore(dir.Path("link.ulv").c_str());
  ASSERT_EQ(r.status, CompactStatus::kCompacted) << r.summary;
  struct stat st;
  ASSERT_EQ(::lstat(dir.Path("link.ulv").c_str(), &st), 0);
  // Renaming the new file over the link's own name would have left a regular file here and the
  // real store uncompacted.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ModeOf(real), 0604u);
  EXPECT_EQ(test::ReadFile(real).size(), static_cast<std::size_t>(r.after.file_bytes));
  EXPECT_FALSE(TemporaryFileLeft(real));
}

TEST(NewStore, AHalfCreatedStoreIsFinishedByTheNextAppend) {
  // A creation killed after its header (or before it) left a short file.
  ScratchDir dir("new_store_half");
  const format::Header fresh(60, 2);
  Bytes header(format::kHeaderSize);
  format::StoreRecord(header.data(), fresh);
  test::FakeClock clock(1797933600, true);
  // The cuts stand for a creation stopped before the header, 40 bytes into it, and after it but
  // before the ring. The bytes present are a prefix of the header that a 60 s, 2 s store starts
  // with, matching the geometry passed to append mode.
  for (std::size_t cut : {std::size_t{0}, std::size_t{40}, header.size()}) {
    const std::string path = dir.Path("half" + std::to_string(cut) + ".ulv");
    test::WriteFile(path, Bytes(header.begin(), header.begin() + static_cast<long>(cut)));
    {
      Persistence s(path, Persistence::append_mode, 60, 2);
      s.Write("ab", 2);
    }
    Persistence r(path, Persistence::read_mode, 60, 2);
    ASSERT_TRUE(r.SetInitialTime(1)) << cut;
    EXPECT_EQ(test::ReadBack(r).size(), 1u) << cut;
  }
  // A short file with any other header is damage, refused and kept.
  Bytes other = header;
  // One flipped bit in a file of full header length: the size equals that of the last accepted
  // case, so the contents alone decide the refusal.
  other[format::at::kFirstFreeSpace] ^= 1;
  test::WriteFile(dir.Path("other.ulv"), other);
  EXPECT_ANY_THROW(Persistence(dir.Path("other.ulv"), Persistence::append_mode, 60, 2));
  EXPECT_EQ(ReadFile(dir.Path("other.ulv")), other);
}

TEST(NewStore, AGeometryLargerThanTheLimitOrTheFreeSpaceIsRefusedWithBothNumbers) {
  ScratchDir dir("new_store_bounds");
  const std::string path = dir.Path("big.ulv");
  try {
    // At one slot a second the size is a 104-byte header plus 16 bytes a slot: 104 + 16 * 2^40 =
    // 17592186044520.
    Persistence s(path, Persistence::create_mode, std::int64_t{1} << 40, 1);
    FAIL() << "created";
  } catch (const char* message) {
    EXPECT_EQ(std::string(message),
              "a store of total time 1099511627776 s needs 17592186044520 bytes, more than the "
              "largest new store (34359738368 bytes)");
  }
  EXPECT_FALSE(test::FileExists(path));

  // Free space as the file system tells it.
  struct SmallDisk : platform::Env {
    // Calls are forwarded to the default environment; FreeBytes alone is answered here, with 1000.
    platform::Env* base = platform::DefaultEnv();
    std::unique_ptr<platform::File> Open(const char* n, platform::OpenMode m) override {
      return base->Open(n, m);
    }
    bool Identify(const char* n, platform::FileId* id) override { return base->Identify(n, id); }
    int FreeBytes(const char*, std::int64_t* bytes) override {
      *bytes = 1000;
      return 0;
    }
    std::int64_t Time64() override { return base->Time64(); }
    double Now() override { return base->Now(); }
    std::uint32_t ThreadId() override { return base->ThreadId(); }
  } small;
  // The environment is global and `small` is local, so it is taken out again on both paths: before
  // FAIL, which returns, and first thing in the handler.
  platform::SetEnv(&small);
  try {
    // Needs 104 + 16 * 100 = 1704 bytes, far below the fixed limit but above the 1000 reported
    // free. The check must come before creation, as no file may be left at the path.
    Persistence s(path, Persistence::create_mode, 100, 1);
    platform::SetEnv(nullptr);
    FAIL() << "created";
  } catch (const char* message) {
    platform::SetEnv(nullptr);
    EXPECT_EQ(std::string(message),
              "a store of total time 100 s needs 1704 bytes, more than the 1000 bytes free on its "
              "file system");
  }
  EXPECT_FALSE(test::FileExists(path));
}

#endif

}  // namespace
}  // namespace korveth
