// What a failure says: the library's failure record (operation, path, the
// system's reason) and the exceptions of korveth::Store, for each way a file
// can be refused.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "korveth/Failure.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/Store.h"
#include "korveth/StoreFormat.h"
#include "korveth/WriterClaim.h"
#include "support/fake_clock.h"
#include "support/fault_env.h"
#include "support/forwarding_file.h"
#include "support/store_image.h"
#include "support/temp_dir.h"
#include "test_util.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/child_process.h"
#endif

namespace korveth {
namespace {

using std::chrono::seconds;
using ulv::Persistence;

void make_store(const std::string& path, std::int64_t total = 5, int slots_written = 3) {
  Persistence store(path, Persistence::create_mode, total, 1);
  for (int i = 0; i < slots_written; ++i) store.Write("abcd", 4);
}

// One way a file is refused, as the record and the facade tell it.
struct RefusalCase {
  const char* name;
  // Prepares `path` and returns false to skip the case on this platform.
  std::function<bool(const std::string& path)> prepare;
  Persistence::open_type mode;
  const char* message;    // what Persistence throws
  const char* operation;  // the record's operation
  int error;              // the record's errno, 0 for none
  const char* reason;     // the record's reason
};

class FailureRecord : public ::testing::Test {
 protected:
  // Tests of a suite may run at once in processes of their own.
  test::ScratchDir _dir{std::string("failure_record_") +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(FailureRecord, NamesTheFileAndTheSystemsReason) {
  const std::vector<RefusalCase> cases = {
      {"missing file", [](const std::string&) { return true; }, Persistence::read_mode,
       "Can't open file for read.", "open for reading", ENOENT, std::strerror(ENOENT)},
      {"directory",
       [](const std::string& path) {
#ifdef _WIN32
         (void)path;
         return false;
#else
         return ::mkdir(path.c_str(), 0700) == 0;
#endif
       },
       Persistence::read_mode, "Can't open file for read.", "open for reading", EISDIR,
       std::strerror(EISDIR)},
      {"fifo",
       [](const std::string& path) {
#ifdef _WIN32
         (void)path;
         return false;
#else
         return ::mkfifo(path.c_str(), 0600) == 0;
#endif
       },
       Persistence::read_mode, "Can't open file for read.", "open for reading", 0,
       "not a regular file"},
      {"file shorter than its header says",
       [](const std::string& path) {
         make_store(path);
         std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(50, 'x');
         return true;
       },
       Persistence::read_mode, "Can't read all data", "open for reading", 0,
       "the file ends before the data it names"},
      {"damaged header",
       [](const std::string& path) {
         // A header size other than the format's.
         make_store(path);
         std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(8);
         f.write("\x07\0\0\0\0\0\0\0", 8);
         return true;
       },
       Persistence::read_mode, "Damaged store header.", "open for reading", 0, ""},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = _dir.Path(std::string("case-") + std::to_string(&c - &cases[0]));
    if (!c.prepare(path)) continue;
    ClearLastFailure();
    EXPECT_EQ(test::Thrown([&] { Persistence store(path, c.mode, 5, 1); }), c.message);
    const Failure& f = LastFailure();
    EXPECT_EQ(f.operation, c.operation);
    EXPECT_EQ(f.path, path);
    EXPECT_EQ(f.error, c.error);
    EXPECT_EQ(f.reason, c.reason);
    EXPECT_EQ(f.Describe(c.message),
              path + ": " + (std::string(c.reason).empty() ? c.message : c.reason));
  }
}

TEST_F(FailureRecord, SuccessLeavesTheRecordAndANestedFailureNamesItsOwnFile) {
  const std::string store_path = _dir.Path("s.ulv");
  make_store(store_path);
  ClearLastFailure();
  EXPECT_EQ(test::Thrown([&] { Persistence missing(_dir.Path("nope.ulv"), Persistence::read_mode, 5, 1); }),
            "Can't open file for read.");
  {
    Persistence fine(store_path, Persistence::read_mode, 5, 1);
    EXPECT_TRUE(fine.SetInitialTime(1));
  }
  EXPECT_EQ(LastFailure().path, _dir.Path("nope.ulv"));

#ifndef _WIN32
  // The target of an extraction in a folder that does not exist: the record
  // names the target, not the store being read.
  Persistence source(store_path, Persistence::read_mode, 5, 1);
  const std::string target = _dir.Path("no-such-dir/clip.ulv");
  EXPECT_NE(test::Thrown([&] { source.ExtractFile(1, source.FirstTime(), target.c_str()); }), "");
  EXPECT_EQ(LastFailure().path, target);
  EXPECT_EQ(LastFailure().error, ENOENT);
#endif
}

#ifndef _WIN32
// Runs `body` in a child process and returns its exit code.
int in_child(const std::function<int()>& body) {
  return test::WaitChild(test::RunInChild(body));
}

TEST_F(FailureRecord, AFileSizeLimitIsToldAsFileTooLarge) {
  const std::string path = _dir.Path("big.ulv");
  make_store(path, 5, 0);
  const int status = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    try {
      Persistence store(path, Persistence::append_mode, 5, 1);
      const std::string big(8192, 'x');
      store.Write(big.data(), static_cast<std::int64_t>(big.size()));
      return 11;
    } catch (const char*) {
      const Failure& f = LastFailure();
      if (f.error != EFBIG) return 12;
      if (f.operation != "write" || f.call != "write" || f.path != path) return 13;
    }
    try {
      Store store = Store::Open(path, Store::Mode::kAppend);
      store.Write(std::string(8192, 'y'));
      return 14;
    } catch (const StoreSystemError& e) {
      if (e.code() != std::errc::file_too_large) return 15;
      if (std::string(e.what()).find(path) == std::string::npos) return 16;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(FailureRecord, PermissionDeniedForAnotherUser) {
  const std::string path = _dir.Path("private.ulv");
  make_store(path);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  if (::geteuid() != 0) {
    // Only root can be another user here; the owner's own refusal stands in.
    ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
  }
  const int status = in_child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
    try {
      Persistence store(path, Persistence::read_mode, 5, 1);
      return 11;
    } catch (const char*) {
      if (LastFailure().error != EACCES) {
        std::fprintf(stderr, "%s\n", LastFailure().Describe().c_str());
        return 12;
      }
    }
    try {
      Store::Open(path, Store::Mode::kRead);
      return 13;
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::permission_denied) return 14;
    }
    return 0;
  });
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(status, 0);
}
#endif

// ---------------------------------------------------------------------------
// The facade

std::int64_t count(SlotRange range) {
  std::int64_t n = 0;
  for (const Slot& slot : range) n += slot.seconds != 0;
  return n;
}

class StoreFacade : public ::testing::Test {
 protected:
  test::ScratchDir _dir{std::string("store_facade_") +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(StoreFacade, RefusalsAreStandardExceptionsWithThePath) {
  const std::string missing = _dir.Path("missing.ulv");
  try {
    Store::Open(missing, Store::Mode::kRead);
    FAIL() << "opened a missing file";
  } catch (const std::system_error& e) {
    // By value: a Windows build whose runtime is linked into the library and
    // the program apiece has two generic categories.
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(std::string(e.what()), missing + ": " + std::strerror(ENOENT));
  }

  const std::string store_path = _dir.Path("s.ulv");
  make_store(store_path);
  // Another geometry than the store's is named, both figures.
  try {
    Store::Open(store_path, Store::Mode::kAppend, {seconds(10), seconds(1)});
    FAIL() << "opened with another total time";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("total time 10 s differs from the store's 5 s"),
              std::string::npos)
        << e.what();
  }
  // A new store without its geometry.
  EXPECT_THROW(Store::Open(_dir.Path("new.ulv"), Store::Mode::kAppend), StoreArgumentError);
  // kCreate refuses an existing file; its bytes stay.
  try {
    Store::Open(store_path, Store::Mode::kCreate, {seconds(5), seconds(1)});
    FAIL() << "created over an existing store";
  } catch (const StoreSystemError& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
    EXPECT_EQ(e.path(), store_path);
  }
  EXPECT_EQ(Store::Open(store_path, Store::Mode::kRead).Size(), 3);

  // Garbage is a damaged store, and every failure is a std::runtime_error
  // or a std::invalid_argument: one catch of std::exception sees them all.
  const std::string junk = _dir.Path("junk.bin");
  std::ofstream(junk, std::ios::binary) << std::string(300, '\x01');
  try {
    Store::Open(junk, Store::Mode::kRead);
    FAIL() << "opened junk";
  } catch (const DamagedStoreError& e) {
    EXPECT_EQ(e.path(), junk);
    EXPECT_NE(std::string(e.what()).find("not a store file"), std::string::npos) << e.what();
  }

  // A store opened for reading refuses writes before touching the file.
  Store reader = Store::Open(store_path, Store::Mode::kRead);
  EXPECT_THROW(reader.Write("x"), StoreError);
  EXPECT_EQ(Store::Open(store_path, Store::Mode::kRead).Size(), 3);
}

TEST_F(StoreFacade, WritesIteratesAndExtractsByTime) {
  const std::string path = _dir.Path("cam.ulv");
  Store store = Store::Open(path, Store::Mode::kCreate, {seconds(8), seconds(1)});
  EXPECT_FALSE(store.FirstTime().has_value());
  EXPECT_EQ(count(store.Slots()), 0);
  std::vector<std::int64_t> stamps;
  for (int i = 0; i < 5; ++i) {
    stamps.push_back(store.Write("slot" + std::to_string(i)).time_since_epoch().count());
  }
  EXPECT_EQ(store.Size(), 5);
  ASSERT_TRUE(store.FirstTime().has_value());
  EXPECT_EQ(store.FirstTime()->time_since_epoch().count(), stamps.front());
  EXPECT_EQ(store.LastTime()->time_since_epoch().count(), stamps.back());

  // Every slot, oldest first, from an open range.
  std::vector<std::string> all;
  for (const Slot& slot : store.Slots()) all.emplace_back(slot.bytes());
  EXPECT_EQ(all, (std::vector<std::string>{"slot0", "slot1", "slot2", "slot3", "slot4"}));

  // A range by chrono times that reaches past the oldest: what is stored.
  const Seconds last = *store.LastTime();
  std::vector<std::string> head, expected;
  for (const Slot& slot : store.Slots(last - std::chrono::hours(1), Seconds(seconds(stamps[1])))) {
    head.emplace_back(slot.bytes());
  }
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    if (stamps[i] <= stamps[1]) expected.push_back("slot" + std::to_string(i));
  }
  EXPECT_EQ(head, expected);
  // Backwards and beyond the newest: nothing, no exception.
  EXPECT_EQ(count(store.Slots(stamps[3] + 1, stamps[3])), 0);
  EXPECT_EQ(count(store.Slots(stamps.back() + 1, stamps.back() + 9)), 0);

  // Extraction: refuses an existing target unless asked, counts what it copied.
  const std::string clip = _dir.Path("clip.ulv");
  EXPECT_EQ(store.Extract(INT64_MIN, INT64_MAX, clip).slots, 5);
  EXPECT_THROW(store.Extract(INT64_MIN, INT64_MAX, clip), StoreSystemError);
  EXPECT_EQ(store.Extract(INT64_MIN, INT64_MAX, clip, true).slots, 5);
  EXPECT_THROW(store.Extract(INT64_MIN, INT64_MAX, path, true), StoreArgumentError);
  EXPECT_EQ(store.Extract(stamps.back() + 10, stamps.back() + 20, _dir.Path("none.ulv")).slots, 0);
  std::FILE* none = std::fopen(_dir.Path("none.ulv").c_str(), "rb");
  EXPECT_EQ(none, nullptr);
  if (none) std::fclose(none);
  std::vector<std::string> copied;
  for (const Slot& slot : Store::Open(clip, Store::Mode::kRead).Slots()) {
    copied.emplace_back(slot.bytes());
  }
  EXPECT_EQ(copied, all);

  store.Close();
  EXPECT_THROW(store.Write("late"), StoreError);
}

TEST_F(StoreFacade, PassesHandOverPayloadsAndShareAnIdleReader) {
  const std::string path = _dir.Path("cam.ulv");
  Store store = Store::Open(path, Store::Mode::kCreate, {seconds(8), seconds(1)});
  for (int i = 0; i < 4; ++i) store.Write("slot" + std::to_string(i));
  // Other contiguous byte containers; a literal without its NUL.
  Store other = Store::Open(_dir.Path("other.ulv"), Store::Mode::kCreate, {seconds(8), seconds(1)});
  other.Write(std::vector<std::uint8_t>{1, 2, 3});
  other.Write(std::array<char, 2>{{'a', 'b'}});
  other.Write("abc");
  std::vector<std::size_t> sizes;
  for (const Slot& slot : other.Slots()) sizes.push_back(slot.size);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 2, 3}));

  // A range-for step and Next() go on from one another; the payloads that
  // Next() handed over outlive the range and the store.
  std::vector<OwnedSlot> taken;
  {
    SlotRange range = store.Slots();
    auto it = range.begin();
    ASSERT_NE(it, range.end());
    EXPECT_EQ(it->bytes(), "slot0");
    OwnedSlot slot;
    while (range.Next(&slot)) taken.push_back(std::move(slot));
    EXPECT_TRUE(range.Done());
    EXPECT_FALSE(range.Next(&slot));
  }

  // A finished pass leaves its reader for the next: the second pass of a
  // store opens the file fewer times than the first, and both read the same.
  {
    test::FaultEnv env;
    test::ScopedEnv scoped(&env);
    Store reader = Store::Open(path, Store::Mode::kRead);
    std::int64_t opens[2];
    for (std::int64_t& n : opens) {
      env.Arm(1000000, test::FaultEnv::Action::kFail, test::FaultEnv::kOpen);
      EXPECT_EQ(count(reader.Slots()), 4);
      n = env.operations();
    }
    EXPECT_LT(opens[1], opens[0]);
  }

  // A range made before the store closes reads on.
  SlotRange late = store.Slots();
  store.Close();
  EXPECT_EQ(count(std::move(late)), 4);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].payload.bytes(), "slot1");
  EXPECT_EQ(taken[2].payload.bytes(), "slot3");
  EXPECT_EQ(taken[2].seconds, taken[2].time().time_since_epoch().count());
}

// A read or a positioning that fails names its own operation and the file,
// and a call that succeeds after it leaves the record alone.
TEST_F(FailureRecord, ReadingAndPositioningNameTheirOperation) {
  const std::string path = _dir.Path("store");
  make_store(path);
  test::FaultEnv env;
  test::ScopedEnv scoped(&env);
  Persistence reader(path, Persistence::read_mode, 0, 1);
  char* data = nullptr;
  std::int64_t size = 0, time = 0;
  struct Case {
    const char* operation;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"read", [&] { reader.ReadChunk(&data, size, time); }},
      {"position", [&] { reader.SetInitialTime(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    env.Disarm();
    ASSERT_TRUE(reader.SetInitialTime(1));
    ClearLastFailure();
    env.Arm(1, test::FaultEnv::Action::kFail, test::FaultEnv::kRead);
    EXPECT_NE(test::Thrown(c.call), "");
    EXPECT_EQ(LastFailure().operation, c.operation);
    EXPECT_EQ(LastFailure().path, path);
    env.Disarm();
    ASSERT_TRUE(reader.SetInitialTime(1));
    ASSERT_TRUE(reader.ReadChunk(&data, size, time));
    EXPECT_EQ(LastFailure().operation, c.operation);
  }
  reader.FreeMemory(data);
}

// A recorder's whole-run claim: the store opened under it is the only writer
// until it closes, even once the claim is released, and a second store under
// the same claim is refused at once.
TEST_F(StoreFacade, AClaimedStoreKeepsOtherWritersOutUntilItCloses) {
  const std::string path = _dir.Path("cam.ulv");
  make_store(path, 8, 0);
  WriterClaim claim(path, WriterClaim::Scope::kAllWriters);
  ASSERT_TRUE(claim.Held()) << claim.Refusal();
  StoreOptions under;
  under.claim = &claim;
  Store holder = Store::Open(path, Store::Mode::kAppend, Geometry(), under);
  EXPECT_THROW(Store::Open(path, Store::Mode::kAppend, Geometry(), under), std::runtime_error);
  holder.Write("x");
  claim.Release();

  std::atomic<bool> opened{false};
  std::thread other([&] {
    StoreOptions shared;
    shared.shared_writer = true;
    Store late = Store::Open(path, Store::Mode::kAppend, Geometry(), shared);
    opened = true;
    late.Write("z");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(opened.load());
  holder.Write("y");
  holder.Close();
  other.join();
  std::string order;
  for (const Slot& slot : Store::Open(path, Store::Mode::kRead).Slots()) order += slot.bytes();
  EXPECT_EQ(order, "xyz");
}

// The writers' lock calls of the files opened through it.
class LockCountingEnv : public test::FaultEnv {
 public:
  std::unique_ptr<platform::File> Open(const char* name, platform::OpenMode mode) override {
    std::unique_ptr<platform::File> file = FaultEnv::Open(name, mode);
    if (!file) return file;
    return std::make_unique<Counted>(std::move(file), &write_locks);
  }
  std::atomic<int> write_locks{0};

 private:
  class Counted : public test::ForwardingFile {
   public:
    Counted(std::unique_ptr<platform::File> base, std::atomic<int>* count)
        : ForwardingFile(std::move(base)), _count(count) {}
    LockResult Lock(std::int64_t offset, bool exclusive, bool wait) override {
      if (offset == format::kWriteLockAt && exclusive) ++*_count;
      return ForwardingFile::Lock(offset, exclusive, wait);
    }

   private:
    std::atomic<int>* _count;
  };
};

// A store opened for writing is the file's only writer: its writes take no
// lock, and a second writer that would claim the file too is refused at
// once, while a shared writer takes the
// lock per write and writes in turn with other shared writers.
TEST_F(StoreFacade, AWritingStoreClaimsTheFileUnlessItShares) {
  const std::string path = _dir.Path("cam.ulv");
  LockCountingEnv env;
  test::ScopedEnv scoped(&env);
  StoreOptions shared;
  shared.shared_writer = true;
  {
    Store only = Store::Open(path, Store::Mode::kAppend, {seconds(8), seconds(1)});
    const int at_open = env.write_locks.load();
    for (int i = 0; i < 3; ++i) only.Write("a");
    EXPECT_EQ(env.write_locks.load(), at_open);
    try {
      Store::Open(path, Store::Mode::kAppend);
      ADD_FAILURE() << "a second claiming writer was let in";
    } catch (const StoreBusyError& e) {
      EXPECT_EQ(e.message(), "busy");
      EXPECT_NE(std::string(e.what()).find("the store is busy ("), std::string::npos) << e.what();
    }
    only.Write("b");
  }
  {
    Store one = Store::Open(path, Store::Mode::kAppend, Geometry(), shared);
    Store two = Store::Open(path, Store::Mode::kAppend, Geometry(), shared);
    EXPECT_THROW(Store::Open(path, Store::Mode::kAppend), StoreBusyError);
    const int before = env.write_locks.load();
    one.Write("c");
    two.Write("d");
    one.Write("e");
    EXPECT_EQ(env.write_locks.load(), before + 3);
  }
  std::string order;
  for (const Slot& slot : Store::Open(path, Store::Mode::kRead).Slots()) order += slot.bytes();
  EXPECT_EQ(order, "aaabcde");
}

// Each sync policy hands the writes to the device when it says, and a policy
// that cannot be kept is refused before any file is made.
TEST_F(StoreFacade, TheSyncPolicyDecidesWhichWritesAreSynced) {
  struct Case {
    const char* name;
    SyncPolicy policy;
    std::vector<int> syncs;  // the syncs counted after each of writes at 0, 1, 2, 12 s
  };
  // A write that syncs syncs its chunk first, then its slot and header.
  const Case cases[] = {
      {"none", {}, {0, 0, 0, 0}},
      {"every write", {SyncPolicy::Kind::kEveryWrite, seconds(0)}, {2, 4, 6, 8}},
      {"every 10 s", {SyncPolicy::Kind::kInterval, seconds(10)}, {0, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = _dir.Path(std::string("s-") + c.name + ".ulv");
    make_store(path, 20, 0);
    test::FakeClock clock(1'700'000'000);
    test::FaultEnv env;
    test::ScopedEnv scoped(&env);
    StoreOptions options;
    options.sync = c.policy;
    Store store = Store::Open(path, Store::Mode::kAppend, Geometry(), options);
    env.Arm(1000000, test::FaultEnv::Action::kFail, test::FaultEnv::kSync);
    std::vector<int> syncs;
    for (int at : {0, 1, 2, 12}) {
      clock.Set(1'700'000'000 + at);
      store.Write("abcd");
      syncs.push_back(static_cast<int>(env.operations()));
    }
    EXPECT_EQ(syncs, c.syncs);
  }

  StoreOptions unkept;
  unkept.sync = {SyncPolicy::Kind::kInterval, seconds(0)};
  const std::string fresh = _dir.Path("fresh.ulv");
  EXPECT_THROW(Store::Open(fresh, Store::Mode::kCreate, {seconds(8), seconds(1)}, unkept),
               StoreArgumentError);
  EXPECT_THROW(Store::Open(fresh, Store::Mode::kRead), StoreSystemError);
}

// A power cut after the header of the last write reached the disk and its
// chunk, appended at the end, did not: a reader refuses the store, a writer
// mends it as it opens and keeps every slot before the lost one.
TEST_F(StoreFacade, AppendingMendsAnInterruptedWrite) {
  const std::string path = _dir.Path("cam.ulv");
  test::FakeClock clock(1'700'000'000, true);
  make_store(path, 10, 3);
  Store::Open(path, Store::Mode::kAppend).Write(std::string(500, 'z'));
  const test::StoreImage image = test::StoreImage::FromFile(path);
  const format::Ring ring = image.ring();
  std::filesystem::resize_file(
      path, static_cast<std::uintmax_t>(image.slot(ring.RankOf(ring.Newest()))._offset));
  EXPECT_THROW(Store::Open(path, Store::Mode::kRead), DamagedStoreError);

  Store::Open(path, Store::Mode::kAppend).Close();
  Store mended = Store::Open(path, Store::Mode::kRead);
  std::string kept;
  for (const Slot& slot : mended.Slots()) kept += slot.bytes();
  EXPECT_EQ(kept, "abcdabcdabcd");
}

// A new store is seen at its path only once it is whole: given up, it leaves
// the path as it was and no temporary file; committed, it replaces the file
// there, and a link is replaced rather than written through.
// Says the target is not there the first time it is asked, as when another
// process makes it right after a creation has looked.
class LateComerEnv : public test::FaultEnv {
 public:
  explicit LateComerEnv(std::string target) : _target(std::move(target)) {}
  bool Identify(const char* name, platform::FileId* id) override {
    if (name == _target && !_lied) {
      _lied = true;
      return false;
    }
    return FaultEnv::Identify(name, id);
  }
  int RenameNew(const char* from, const char* to) override {
    return platform::DefaultEnv()->RenameNew(from, to);
  }

 private:
  std::string _target;
  bool _lied = false;
};

// A creation never empties or writes through what is at the name by the time
// it puts the new store there: another process's file made after the check,
// or a dangling link.
TEST_F(StoreFacade, ACreationLeavesWhatAppearedAtTheNameAlone) {
  const std::string raced = _dir.Path("raced.ulv");
  std::ofstream(raced, std::ios::binary) << "theirs";
  {
    LateComerEnv env(raced);
    test::ScopedEnv scoped(&env);
    try {
      Store::Open(raced, Store::Mode::kCreate, {seconds(5), seconds(1)});
      FAIL() << "created over a file made after the check";
    } catch (const StoreSystemError& e) {
      EXPECT_EQ(e.code().value(), EEXIST);
      EXPECT_EQ(e.path(), raced);
    }
  }
  std::ifstream kept(raced, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "theirs");
  EXPECT_FALSE(test::TemporaryFileLeft(raced));

#ifndef _WIN32
  const std::string link = _dir.Path("link.ulv"), aim = _dir.Path("aim.ulv");
  std::filesystem::create_symlink(aim, link);
  EXPECT_THROW(Store::Open(link, Store::Mode::kCreate, {seconds(5), seconds(1)}),
               StoreSystemError);
  EXPECT_FALSE(std::filesystem::exists(aim));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_FALSE(test::TemporaryFileLeft(link));
#endif

  // Where nothing is, the store is made and opened for writing.
  const std::string fresh = _dir.Path("fresh.ulv");
  Store made = Store::Open(fresh, Store::Mode::kCreate, {seconds(5), seconds(1)});
  made.Write("abc");
  EXPECT_EQ(Store::Open(fresh, Store::Mode::kRead).Size(), 1);
}

TEST_F(StoreFacade, ANewStoreAppearsOnlyWhenCommitted) {
  const std::string path = _dir.Path("copy.ulv");
  {
    NewStore abandoned(path, {seconds(8), seconds(1)});
    abandoned.Write("lost");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(test::TemporaryFileLeft(path));

  const std::string other = _dir.Path("other.bin");
  std::ofstream(other, std::ios::binary) << "keep";
#ifndef _WIN32
  std::filesystem::create_symlink(other, path);
#endif
  StoreOptions options;
  options.checksums = true;
  NewStore made(path, {seconds(8), seconds(1)}, options);
  made.Write("one");
  made.Write(std::string_view());
  made.Commit();
  made.Commit();
  EXPECT_THROW(made.Write("late"), StoreError);
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_FALSE(test::TemporaryFileLeft(path));
  std::ifstream kept(other, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  Store store = Store::Open(path, Store::Mode::kRead);
  EXPECT_TRUE(store.checksums());
  EXPECT_EQ(store.geometry().total_time, seconds(8));
  std::vector<std::size_t> sizes;
  for (const Slot& slot : store.Slots()) sizes.push_back(slot.size);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 0}));

  EXPECT_THROW(NewStore(_dir.Path("bad.ulv"), {seconds(7), seconds(2)}), StoreArgumentError);
  EXPECT_THROW(NewStore(_dir.Path("nodir/x.ulv"), {seconds(8), seconds(1)}), StoreSystemError);
}

// A creation that fails at any of its file operations, the opening of the
// store it put in place included, leaves no file at the name: nothing of a
// new name, and no temporary file.
TEST_F(StoreFacade, AFailedCreationLeavesNoFile) {
  const std::string path = _dir.Path("new.ulv");
  for (Store::Mode mode : {Store::Mode::kCreate, Store::Mode::kReplace}) {
    std::int64_t refused = 0;
    for (std::int64_t at = 1;; ++at) {
      SCOPED_TRACE("operation " + std::to_string(at));
      test::FaultEnv env;
      bool threw = false;
      {
        test::ScopedEnv scoped(&env);
        env.Arm(at, test::FaultEnv::Action::kFail, test::FaultEnv::kEvery, false);
        try {
          Store::Open(path, mode, {seconds(8), seconds(1)}).Close();
        } catch (const std::exception&) {
          threw = true;
        }
      }
      if (!env.fired()) {
        std::filesystem::remove(path);
        break;
      }
      if (threw) {
        ++refused;
        EXPECT_FALSE(std::filesystem::exists(path));
      } else {
        // The fault was one the creation rides out: the store is whole.
        EXPECT_EQ(Store::Open(path, Store::Mode::kRead).geometry().total_time, seconds(8));
        std::filesystem::remove(path);
      }
      EXPECT_FALSE(test::TemporaryFileLeft(path));
    }
    EXPECT_GT(refused, 0);
  }
}

#ifndef _WIN32
// A compaction, or a new store renamed into place, puts another file under
// the name: the next pass of a store opened before reads that file, not the
// one its last pass read. (Windows renames nothing over a file held open.)
TEST_F(StoreFacade, APassAfterTheFileIsReplacedReadsTheNewFile) {
  test::FakeClock clock(1'700'000'000, true);
  const std::string path = _dir.Path("cam.ulv");
  make_store(path, 8, 3);
  Store reader = Store::Open(path, Store::Mode::kRead);
  EXPECT_EQ(count(reader.Slots()), 3);
  const std::string fresh = _dir.Path("fresh.ulv");
  {
    Persistence made(fresh, Persistence::create_mode, 8, 1);
    for (int i = 0; i < 5; ++i) made.Write("wxyz", 4);
  }
  ASSERT_EQ(platform::CurrentEnv()->Rename(fresh.c_str(), path.c_str()), 0);
  std::string seen;
  for (const Slot& slot : reader.Slots()) seen += slot.bytes();
  EXPECT_EQ(seen, "wxyzwxyzwxyzwxyzwxyz");
}
#endif

}  // namespace
}  // namespace korveth
