// Compaction among other writers: refused while another object or process
// writes or claims the store, never in a reader's way, and a writer that
// opens meanwhile waits and writes into the compacted file; the compacted
// file keeps the store's permission bits. Fork-based
// cases are bounded in time; POSIX only.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "korveth/Check.h"
#include "korveth/Compact.h"
#include "korveth/WriterClaim.h"
#include "test_util.h"

namespace korveth {
namespace test {
namespace {

constexpr std::int64_t kT0 = 1800000000;

// A wrapped store with a free list: compaction changes its bytes.
void WriteRecycled(const std::string& path) {
  FakeClock clock(kT0);
  P store(path, P::create_mode, 10, 1);
  for (int i = 0; i < 37; ++i) {
    clock.Advance(1);
    const std::string p = Payload(1 + (i * 53) % 400, static_cast<std::uint32_t>(i));
    store.Write(p.data(), static_cast<std::int64_t>(p.size()));
  }
}

// Runs `body` in a child process, which tells through a pipe when it has
// done its setup and then waits until the pipe to it is closed.
class Holder {
 public:
  explicit Holder(const std::function<bool()>& setup) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    _pid = ::fork();
    if (_pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      char c = setup() ? 1 : 0;
      if (::write(ready[1], &c, 1) != 1) ::_exit(2);
      // Bounded: a parent that never releases is outlived by at most this.
      ::alarm(20);
      (void)::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    _release = release[1];
    char c = 0;
    _ready = ::read(ready[0], &c, 1) == 1 && c == 1;
    ::close(ready[0]);
  }
  ~Holder() { End(); }
  bool ready() const { return _ready; }
  pid_t pid() const { return _pid; }
  int End() {
    if (_pid <= 0) return _status;
    ::close(_release);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = 0;
    _status = WIFEXITED(status) ? WEXITSTATUS(status) : 200;
    return _status;
  }

 private:
  pid_t _pid = 0;
  int _release = -1;
  bool _ready = false;
  int _status = -1;
};

TEST(CompactAmongWriters, RefusedWhileAnotherWriterHasTheStoreOpenOrClaimsIt) {
  const std::string path = TempPath("store.ulv");
  WriteRecycled(path);
  const Bytes original = ReadFile(path);
  const std::string self = std::to_string(::getpid());

  auto refused = [&](const std::string& summary, const std::string& why) {
    const CompactResult r = CompactStore(path.c_str());
    EXPECT_EQ(r.status, CompactStatus::kBusy) << why;
    EXPECT_EQ(r.summary, summary) << why;
    EXPECT_EQ(ReadFile(path), original) << why;
    EXPECT_FALSE(TemporaryFileLeft(path)) << why;
  };
  const std::string open = "busy: " + path + " is open for writing by another program or object";
  for (P::open_type mode : {P::append_mode, P::create_mode}) {
    if (mode == P::create_mode) test::WriteFile(path, original);
    P writer(path, mode, 10, 1);
    const Bytes held = ReadFile(path);
    const CompactResult r = CompactStore(path.c_str());
    EXPECT_EQ(r.status, CompactStatus::kBusy);
    EXPECT_EQ(r.summary, open);
    EXPECT_EQ(ReadFile(path), held);
  }
  test::WriteFile(path, original);
  {
    WriterClaim claim(path);
    ASSERT_TRUE(claim.Held());
    refused("busy: " + path + " is claimed by another writer (pid " + self + ")", "claim here");
  }
  {
    std::unique_ptr<P> kept;
    Holder child([&] {
      kept.reset(new P(path, P::append_mode, 10, 1));
      return true;
    });
    ASSERT_TRUE(child.ready());
    refused(open, "writer in another process");
    EXPECT_EQ(child.End(), 0);
  }
  {
    std::unique_ptr<WriterClaim> kept;
    Holder child([&] {
      kept.reset(new WriterClaim(path));
      return kept->Held();
    });
    ASSERT_TRUE(child.ready());
    refused(
        "busy: " + path + " is claimed by another writer (pid " + std::to_string(child.pid()) + ")",
        "claim in another process");
    EXPECT_EQ(child.End(), 0);
  }
  // With every writer gone it runs.
  EXPECT_EQ(CompactStore(path.c_str()).status, CompactStatus::kCompacted);
}

TEST(CompactAmongWriters, AReaderKeepsReadingTheOriginalAndIsNoObstacle) {
  const std::string path = TempPath("store.ulv");
  WriteRecycled(path);
  P reader(path, P::read_mode, 0, 1);
  const std::vector<ReadSlot> before = ReadBack(reader);
  ASSERT_EQ(CompactStore(path.c_str()).status, CompactStatus::kCompacted);
  EXPECT_EQ(ReadBack(reader), before);
  P again(path, P::read_mode, 0, 1);
  EXPECT_EQ(ReadBack(again), before);
}

// Calls `on_rename` before it forwards a rename to the default Env.
class RenameHookEnv : public platform::Env {
 public:
  std::function<void()> on_rename;  // called at the first rename only
  std::atomic<int> opens{0};
  std::unique_ptr<platform::File> Open(const char* name, platform::OpenMode mode) override {
    std::unique_ptr<platform::File> f = platform::DefaultEnv()->Open(name, mode);
    if (f && _watched == name) {
      ++opens;
      std::lock_guard<std::mutex> lock(_mutex);
      _opened.notify_all();
    }
    return f;
  }
  bool Identify(const char* name, platform::FileId* id) override {
    return platform::DefaultEnv()->Identify(name, id);
  }
  int Rename(const char* from, const char* to) override {
    if (on_rename && !_renamed.exchange(true)) on_rename();
    return platform::DefaultEnv()->Rename(from, to);
  }
  int Remove(const char* name) override { return platform::DefaultEnv()->Remove(name); }
  std::int64_t Time64() override { return platform::DefaultEnv()->Time64(); }
  double Now() override { return platform::DefaultEnv()->Now(); }
  std::uint32_t ThreadId() override { return platform::DefaultEnv()->ThreadId(); }

  // Counts the opens of `name` from now on.
  void Watch(const std::string& name) {
    _watched = name;
    opens = 0;
  }
  // Waits up to a few seconds until `n` opens of the watched name returned.
  bool WaitForOpens(int n) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _opened.wait_for(lock, std::chrono::seconds(5), [&] { return opens >= n; });
  }

 private:
  std::string _watched;
  std::atomic<bool> _renamed{false};
  std::mutex _mutex;
  std::condition_variable _opened;
};

TEST(CompactAmongWriters, AWriterThatOpensMeanwhileWaitsAndWritesIntoTheCompactedFile) {
  const std::string path = TempPath("store.ulv");
  WriteRecycled(path);
  RenameHookEnv env;
  ScopedEnv scoped(&env);
  FakeClock clock(kT0 + 100);
  std::thread writer;
  std::atomic<bool> wrote{false};
  env.on_rename = [&] {
    env.Watch(path);
    // The writer opens the original and then waits for the open writers'
    // lock, which the compaction holds until after the rename.
    writer = std::thread([&] {
      P store(path, P::append_mode, 10, 1);
      store.Write("late", 4);
      wrote = true;
    });
    ASSERT_TRUE(env.WaitForOpens(1));
    EXPECT_FALSE(wrote);
  };
  const CompactResult r = CompactStore(path.c_str());
  ASSERT_TRUE(writer.joinable());
  writer.join();
  ASSERT_EQ(r.status, CompactStatus::kCompacted) << r.summary;
  // It opened the name again, once the rename had put the compacted file there.
  EXPECT_EQ(env.opens, 2);
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);
  P store(path, P::read_mode, 0, 1);
  const std::vector<ReadSlot> back = ReadBack(store);
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.back().data, "late");
  EXPECT_EQ(back.back().time, kT0 + 100);
}

TEST(CompactAmongWriters, TheClaimsHolderCompactsAndKeepsTheClaimOnTheNewFile) {
  const std::string path = TempPath("store.ulv");
  WriteRecycled(path);
  const std::string other = TempPath("other.ulv");
  WriteRecycled(other);
  WriterClaim claim(path);
  ASSERT_TRUE(claim.Held());
  {
    WriterClaim elsewhere(other);
    const CompactResult r = CompactStore(path.c_str(), elsewhere);
    EXPECT_EQ(r.status, CompactStatus::kBusy);
    EXPECT_EQ(r.summary, "busy: " + path + " is not the file the claim is held on");
  }
  {
    // The holder's own writer must be closed first.
    P mine(path, P::append_mode, 10, 1);
    EXPECT_EQ(CompactStore(path.c_str(), claim).status, CompactStatus::kBusy);
  }
  const Bytes original = ReadFile(path);
  const CompactResult r = CompactStore(path.c_str(), claim);
  ASSERT_EQ(r.status, CompactStatus::kCompacted) << r.summary;
  EXPECT_NE(ReadFile(path), original);
  EXPECT_TRUE(claim.Held());
  EXPECT_TRUE(claim.Covers(path));
  EXPECT_FALSE(WriterClaim(path).Held());
  {
    P mine(path, P::append_mode, 10, 1);
    mine.Write("on", 2);
  }
  claim.Release();
  EXPECT_TRUE(WriterClaim(path).Held());
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);
}

TEST(CompactAmongWriters, TheCompactedFileKeepsThePermissionBits) {
  const std::string path = TempPath("store.ulv");
  WriteRecycled(path);
  for (mode_t bits : {0600, 0640, 0604}) {
    ASSERT_EQ(::chmod(path.c_str(), bits), 0);
    ASSERT_EQ(CompactStore(path.c_str()).status, CompactStatus::kCompacted);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, bits);
  }
}

}  // namespace
}  // namespace test
}  // namespace korveth

#endif  // _WIN32
