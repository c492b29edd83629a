// A store must survive a writer that fails or dies at any point of a write:
// after recovery the store is sound, every write that returned reads back
// byte for byte, and the write in flight is wholly there or wholly absent.
//
// The one loss beyond the write in flight: a write that goes in place into
// the chunk of the slot it replaces (the oldest) destroys that oldest data
// as it goes. Stopped there, the slot keeps its time but no data; the tests
// allow exactly that, for exactly that slot.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "korveth/Check.h"
#include "test_util.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "support/child_process.h"
#endif

namespace korveth {
namespace {

using test::FaultEnv;
using test::P;

struct Entry {
  std::int64_t stamp;
  std::string data;
  bool operator==(const Entry& o) const { return stamp == o.stamp && data == o.data; }
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{" << e.stamp << ", " << e.data.size() << " bytes}";
}

// The payload of write number `i`.
std::string Data(std::int64_t i, std::int64_t size) {
  return test::Payload(size, static_cast<std::uint32_t>(i * 7919 + 1));
}

// The slots that a ring of `slots` holds after `history`, oldest first.
std::vector<Entry> Window(const std::vector<Entry>& history, std::size_t slots) {
  std::size_t n = history.size() < slots ? history.size() : slots;
  return std::vector<Entry>(history.end() - static_cast<std::ptrdiff_t>(n), history.end());
}

// Every slot of the store, oldest first, as a reader gets them.
std::vector<Entry> ReadBack(const std::string& path, std::int64_t slots) {
  P store(path, P::read_mode, slots, 1);
  std::vector<Entry> out;
  for (const test::ReadSlot& s : test::ReadBack(store, 1, 2 * slots + 2)) {
    if (s.time != 0) out.push_back({s.time, s.data});
  }
  return out;
}

std::string Findings(const CheckResult& r) {
  std::string s = r.summary;
  for (const CheckFinding& f : r.findings) s += "\n  " + std::to_string(f.offset) + ": " + f.text;
  return s;
}

struct Tally {
  std::int64_t faults = 0;       // faults that happened
  std::int64_t interrupted = 0;  // writes that threw
  std::int64_t present = 0;      // interrupted writes found whole after recovery
  std::int64_t absent = 0;       // interrupted writes found absent
  std::int64_t lost_oldest = 0;  // of those, ones that took the oldest slot's data along
};

// Compares what the store holds with `history` and the interrupted write
// `in_flight`, and brings `history` up to what the store holds. False when the
// store holds neither outcome.
bool Settle(const std::vector<Entry>& got, std::vector<Entry>& history, const Entry& in_flight,
            std::size_t slots, Tally& tally) {
  std::vector<Entry> with = history;
  with.push_back(in_flight);
  if (got == Window(with, slots)) {
    history.push_back(in_flight);
    ++tally.present;
    return true;
  }
  std::vector<Entry> without = Window(history, slots);
  if (got == without) {
    ++tally.absent;
    return true;
  }
  // Where every time is equal, a write whose slot replaced the oldest cannot
  // be told from that oldest slot, and stays where it is: the oldest.
  bool one_time = history.size() >= slots && !without.empty();
  for (const Entry& e : without) one_time = one_time && e.stamp == in_flight.stamp;
  if (one_time) {
    std::vector<Entry> replaced = without;
    replaced[0] = in_flight;
    if (got == replaced) {
      history[history.size() - slots] = in_flight;
      ++tally.present;
      return true;
    }
  }
  if (history.size() >= slots && !without.empty() && !without[0].data.empty()) {
    without[0].data.clear();
    if (got == without) {
      history[history.size() - slots].data.clear();
      ++tally.absent;
      ++tally.lost_oldest;
      return true;
    }
  }
  return false;
}

// The scripted workload on a ring of 5 slots: seven wraps, every branch of
// Write (appended, zero size with and without a chunk, in place, recycled,
// no fit with and without a free list, free list created and grown).
const std::int64_t kSlots = 5;
std::vector<std::int64_t> WorkloadSizes() {
  // Pass by pass: appends; no fit without a list, recycled, zero size with a
  // chunk, no fit with a list; in place, recycled into a slot without chunk;
  // no free chunk for a slot without chunk; then mixed sizes.
  std::vector<std::int64_t> sizes = {10, 0,  20, 5, 30,  11, 12, 0, 15, 40, 8, 0,
                                     4,  20, 41, 0, 200, 0,  11, 0, 33, 1,  0, 60};
  std::uint32_t x = 12345;
  while (sizes.size() < 36) {
    x = x * 1103515245u + 12345u;
    sizes.push_back((x >> 16) % 3 == 0 ? 0 : static_cast<std::int64_t>((x >> 8) % 70));
  }
  return sizes;
}

// Creates a store, runs the workload with the fault armed at operation `at`,
// recovers (reopening in append_mode when the fault is sticky, going on with
// the same object otherwise), checks, reads back, then writes the rest of the
// workload and checks again. The clock moves on a second every
// `writes_per_second` writes, never when it is 0. Returns false when the
// fault never came.
bool RunWorkload(FaultEnv& env, std::int64_t at, FaultEnv::Action action, unsigned kinds,
                 bool sticky, Tally& tally, std::size_t writes_per_second = 1) {
  const std::string path = test::TempPath("sweep");
  test::FakeClock clock(1000);
  const std::vector<std::int64_t> sizes = WorkloadSizes();
  std::vector<Entry> history;
  { P created(path, P::create_mode, kSlots, 1); }
  test::ScopedEnv installed(&env);
  std::unique_ptr<P> store(new P(path, P::append_mode, kSlots, 1));
  env.Arm(at, action, kinds, sticky);
  std::size_t i = 0;
  bool thrown = false;
  Entry in_flight;
  const auto tick = [&](std::size_t k) {
    if (writes_per_second > 0 && k % writes_per_second == 0) clock.Advance();
  };
  for (; i < sizes.size() && !thrown; ++i) {
    tick(i);
    std::string data = Data(static_cast<std::int64_t>(i), sizes[i]);
    try {
      std::int64_t stamp = store->Write(data.data(), sizes[i]);
      EXPECT_EQ(stamp, clock.Now());
      history.push_back({stamp, data});
    } catch (const char* e) {
      thrown = true;
      in_flight = {clock.Now(), data};
      EXPECT_TRUE(std::strcmp(e, "Can't read all data") == 0 || std::strcmp(e, "Can't fseek") == 0)
          << e;
    }
  }
  if (!env.fired()) {
    env.Disarm();
    return false;
  }
  ++tally.faults;
  tally.interrupted += thrown ? 1 : 0;
  if (sticky) {
    store.reset();
    env.Disarm();
    store.reset(new P(path, P::append_mode, kSlots, 1));
  } else {
    env.Disarm();
  }

  CheckResult check = CheckStore(path.c_str());
  EXPECT_EQ(check.status, CheckStatus::kSound) << "fault at " << at << ": " << Findings(check);
  std::vector<Entry> got = ReadBack(path, kSlots);
  if (thrown) {
    EXPECT_TRUE(Settle(got, history, in_flight, kSlots, tally))
        << "fault at " << at << " in write " << i - 1 << ": the store holds neither outcome";
  } else {
    EXPECT_EQ(got, Window(history, kSlots)) << "fault at " << at;
  }

  for (; i < sizes.size(); ++i) {
    tick(i);
    std::string data = Data(static_cast<std::int64_t>(i), sizes[i]);
    history.push_back({store->Write(data.data(), sizes[i]), data});
  }
  store.reset();
  check = CheckStore(path.c_str());
  EXPECT_EQ(check.status, CheckStatus::kSound)
      << "after fault at " << at << ": " << Findings(check);
  EXPECT_EQ(ReadBack(path, kSlots), Window(history, kSlots)) << "after fault at " << at;
  std::remove(path.c_str());
  return true;
}

void Report(const char* what, std::int64_t operations, const Tally& t) {
  std::printf(
      "%s: %lld operations fault-injected, %lld faults, %lld writes interrupted (%lld found "
      "whole, %lld absent, %lld of them with the oldest slot's data lost in place)\n",
      what, static_cast<long long>(operations), static_cast<long long>(t.faults),
      static_cast<long long>(t.interrupted), static_cast<long long>(t.present),
      static_cast<long long>(t.absent), static_cast<long long>(t.lost_oldest));
}

TEST(FaultInjection, WorkloadTakesEveryBranchOfWrite) {
  const std::string path = test::TempPath("branches");
  test::FakeClock clock(1000);
  test::LogCapture log;
  {
    P store(path, P::create_mode, kSlots, 1);
    std::vector<std::int64_t> sizes = WorkloadSizes();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      clock.Advance();
      store.Write(Data(static_cast<std::int64_t>(i), sizes[i]).data(), sizes[i]);
    }
    EXPECT_GE(test::StoredHeader(path)._recycling, 7);
  }
  for (const char* branch :
       {"There is NO free list, adding data to end.\n", "There is NO free list, creating one.\n",
        "The data fits in the current chunk.\n", "There is a free chunk to store the data.\n",
        "[1] There is NO free chunk, store the data at end.\n",
        "[2] There is NO free chunk, store the data at end.\n",
        "Persistence::add_only_header_data\n", "Persistence::create_free_list\n",
        "there is not free list items, store it (the reg_free) at end.\n"}) {
    EXPECT_GT(log.Count(branch), 0) << branch;
  }
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);
}

TEST(FaultInjection, RecoveryLeavesASoundStoreAlone) {
  // Reopened after every write of the workload, an uninterrupted store has
  // nothing to recover: no repair is made, and the store stays sound.
  const std::string path = test::TempPath("alone");
  test::FakeClock clock(1000);
  test::LogCapture log;
  { P created(path, P::create_mode, kSlots, 1); }
  const std::vector<std::int64_t> sizes = WorkloadSizes();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    clock.Advance();
    P store(path, P::append_mode, kSlots, 1);
    store.Write(Data(static_cast<std::int64_t>(i), sizes[i]).data(), sizes[i]);
  }
  int repairs = 0;
  for (const std::string& m : log.Messages()) repairs += m.rfind("Recovery:", 0) == 0 ? 1 : 0;
  EXPECT_EQ(repairs, 0);
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);
}

TEST(FaultInjection, RecoveryLeavesAWrappedRingOfOneTimeAlone) {
  // Every slot stamped in the same second: the slot under the cursor is the
  // oldest, though its time equals the newest.
  const std::string path = test::TempPath("one_time");
  test::FakeClock clock(1000);
  {
    P store(path, P::create_mode, kSlots, 1);
    for (int i = 0; i < 7; ++i) store.Write("abc", 3);
  }
  const test::Bytes before = test::ReadFile(path);
  { P reopened(path, P::append_mode, kSlots, 1); }
  EXPECT_EQ(test::ReadFile(path), before);
}

// The longest sweeps are split into shards that the test runner can run side
// by side: shard `k` of kSweepShards takes every kSweepShards-th stop point
// from the k-th on, so the shards together take every one. Each shard's
// floors are the whole sweep's, shared out.
constexpr std::int64_t kSweepShards = 8;

class FaultInjectionSweep : public ::testing::TestWithParam<std::int64_t> {
 protected:
  std::int64_t shard() const { return GetParam(); }
  // A floor of the whole sweep, for one shard.
  static std::int64_t Share(std::int64_t whole) { return whole / kSweepShards; }
};

INSTANTIATE_TEST_SUITE_P(Shard, FaultInjectionSweep, ::testing::Range<std::int64_t>(0, kSweepShards));

TEST_P(FaultInjectionSweep, EveryOperationFailsInTurn) {
  FaultEnv env;
  Tally tally;
  std::int64_t tried = 0;
  for (std::int64_t at = 1 + shard();
       RunWorkload(env, at, FaultEnv::Action::kFail, FaultEnv::kAll, true, tally) && !HasFailure();
       at += kSweepShards) {
    ++tried;
  }
  Report("fail and stop", tried, tally);
  EXPECT_GT(tally.faults, Share(300));
  EXPECT_GT(tally.present, 0);
  EXPECT_GT(tally.absent, 0);
}

// Several writes in one second, and every write in one second: the slot in
// flight then carries the same stamp as the slots around it, and recovery
// must tell from the file whether it was written.
TEST_P(FaultInjectionSweep, EveryOperationFailsInTurnWithEqualStamps) {
  for (std::size_t per_second : {std::size_t(0), std::size_t(3)}) {
    SCOPED_TRACE(per_second == 0 ? "every write in one second" : "three writes a second");
    FaultEnv env;
    Tally tally;
    std::int64_t tried = 0;
    for (std::int64_t at = 1 + shard();
         RunWorkload(env, at, FaultEnv::Action::kFail, FaultEnv::kAll, true, tally, per_second) &&
         !HasFailure();
         at += kSweepShards) {
      ++tried;
    }
    Report(per_second == 0 ? "fail and stop, one second" : "fail and stop, three a second", tried,
           tally);
    EXPECT_GT(tally.faults, Share(300));
  }
}

TEST(FaultInjection, EveryWriteIsCutShortInTurn) {
  FaultEnv env;
  Tally tally;
  std::int64_t at = 1;
  while (RunWorkload(env, at, FaultEnv::Action::kShortWrite, FaultEnv::kWrite, true, tally) &&
         !HasFailure()) {
    ++at;
  }
  Report("short write and stop", at - 1, tally);
  EXPECT_GT(tally.faults, 80);
}

// Recovery itself may be stopped at any of its operations (the reopening
// that recovers fails in turn at each one); the next reopening then finishes
// the work.
TEST_P(FaultInjectionSweep, RecoveryStoppedAtEveryOperation) {
  FaultEnv env;
  Tally tally;
  std::int64_t reopenings = 0;
  const std::vector<std::int64_t> sizes = WorkloadSizes();
  for (std::int64_t at = 2 + 7 * shard();; at += 7 * kSweepShards) {
    const std::string path = test::TempPath("nested");
    test::FakeClock clock(1000);
    std::vector<Entry> history;
    Entry in_flight;
    bool thrown = false;
    { P created(path, P::create_mode, kSlots, 1); }
    {
      test::ScopedEnv installed(&env);
      P store(path, P::append_mode, kSlots, 1);
      env.Arm(at, FaultEnv::Action::kFail);
      for (std::size_t i = 0; i < sizes.size() && !thrown; ++i) {
        clock.Advance();
        std::string data = Data(static_cast<std::int64_t>(i), sizes[i]);
        try {
          history.push_back({store.Write(data.data(), sizes[i]), data});
        } catch (const char*) {
          thrown = true;
          in_flight = {clock.Now(), data};
        }
      }
    }
    env.Disarm();
    if (!thrown) break;
    const test::Bytes interrupted = test::ReadFile(path);
    for (std::int64_t m = 1;; ++m) {
      test::WriteFile(path, interrupted);
      {
        test::ScopedEnv installed(&env);
        env.Arm(m, FaultEnv::Action::kFail);
        try {
          P reopened(path, P::append_mode, kSlots, 1);
        } catch (const char*) {
        }
      }
      const bool fired = env.fired();
      env.Disarm();
      if (!fired) break;
      ++reopenings;
      { P reopened(path, P::append_mode, kSlots, 1); }
      CheckResult check = CheckStore(path.c_str());
      ASSERT_EQ(check.status, CheckStatus::kSound)
          << "write fault at " << at << ", recovery fault at " << m << ": " << Findings(check);
      std::vector<Entry> expected = history;
      ASSERT_TRUE(Settle(ReadBack(path, kSlots), expected, in_flight, kSlots, tally))
          << "write fault at " << at << ", recovery fault at " << m;
    }
    std::remove(path.c_str());
  }
  std::printf("recovery stopped: %lld reopenings faulted\n", static_cast<long long>(reopenings));
  EXPECT_GT(reopenings, Share(1000));
}

TEST_P(FaultInjectionSweep, EveryOperationFailsOnceAndTheSameStoreGoesOn) {
  FaultEnv env;
  Tally tally;
  std::int64_t tried = 0;
  for (std::int64_t at = 1 + shard();
       RunWorkload(env, at, FaultEnv::Action::kFail, FaultEnv::kAll, false, tally) &&
       !HasFailure();
       at += kSweepShards) {
    ++tried;
  }
  Report("fail once, same object", tried, tally);
  EXPECT_GT(tally.interrupted, Share(50));
}

#ifndef _WIN32

// A word of memory that a child process shares with the test.
struct Shared {
  Shared() {
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    words = static_cast<volatile std::int64_t*>(p == MAP_FAILED ? nullptr : p);
  }
  ~Shared() {
    if (words) ::munmap(const_cast<std::int64_t*>(words), 4096);
  }
  volatile std::int64_t* words;
};

TEST(FaultInjection, TheProcessStopsAtOperationsOfTheWorkload) {
  Tally tally;
  Shared shared;
  ASSERT_NE(shared.words, nullptr);
  const std::vector<std::int64_t> sizes = WorkloadSizes();
  std::int64_t at = 1;
  for (;; at += 3) {
    const std::string path = test::TempPath("exit");
    { P created(path, P::create_mode, kSlots, 1); }
    shared.words[0] = 0;  // writes returned
    const pid_t pid = test::RunInChild([&] {
      FaultEnv env;
      test::ScopedEnv installed(&env);
      test::FakeClock clock(1000);
      try {
        P store(path, P::append_mode, kSlots, 1);
        env.Arm(at, FaultEnv::Action::kExit, FaultEnv::kAll, true, 86);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
          clock.Advance();
          store.Write(Data(static_cast<std::int64_t>(i), sizes[i]).data(), sizes[i]);
          shared.words[0] = static_cast<std::int64_t>(i) + 1;
        }
      } catch (...) {
        return 3;
      }
      return 0;
    });
    ASSERT_GE(pid, 0);
    const int code = test::WaitChild(pid);
    if (code == 0) break;
    ASSERT_EQ(code, 86);
    ++tally.faults;
    std::vector<Entry> history;
    const std::int64_t returned = shared.words[0];
    for (std::int64_t i = 0; i < returned; ++i)
      history.push_back({1001 + i, Data(i, sizes[static_cast<std::size_t>(i)])});
    { P recovered(path, P::append_mode, kSlots, 1); }
    CheckResult check = CheckStore(path.c_str());
    ASSERT_EQ(check.status, CheckStatus::kSound) << "stopped at " << at << ": " << Findings(check);
    if (returned < static_cast<std::int64_t>(sizes.size())) {
      ++tally.interrupted;
      Entry in_flight{1001 + returned, Data(returned, sizes[static_cast<std::size_t>(returned)])};
      ASSERT_TRUE(Settle(ReadBack(path, kSlots), history, in_flight, kSlots, tally))
          << "stopped at " << at;
    }
    std::remove(path.c_str());
  }
  Report("process stopped", at, tally);
  EXPECT_GT(tally.faults, 100);
}

// A child writes in a loop; the test kills it with SIGKILL at random moments,
// then reopens, checks and reads everything back, and lets a new child go on.
TEST(Kill, WriterKilledAtRandomMoments) {
  unsigned seed = static_cast<unsigned>(::time(nullptr));
  if (const char* s = std::getenv("KORVETH_KILL_SEED")) seed = static_cast<unsigned>(std::atol(s));
  std::printf("SIGKILL test seed: %u (set KORVETH_KILL_SEED to repeat)\n", seed);
  RecordProperty("seed", static_cast<int>(seed));
  std::mt19937 rng(seed);
  const std::int64_t slots = 6;
  const auto size_of = [seed](std::int64_t i) -> std::int64_t {
    std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u ^ seed;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h % 4 == 0 ? 0 : static_cast<std::int64_t>(h % 300);
  };
  const std::string path = test::TempPath("kill");
  { P created(path, P::create_mode, slots, 1); }
  Shared shared;
  ASSERT_NE(shared.words, nullptr);
  std::vector<Entry> history;
  Tally tally;
  std::int64_t next = 0;  // the write number the next child starts with
  const int kRounds = 40;
  int killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    shared.words[0] = next;  // one past the last write that returned
    const pid_t pid = test::RunInChild([&] {
      test::FakeClock clock(0);
      try {
        P store(path, P::append_mode, slots, 1);
        for (std::int64_t i = next; i < next + 1000000; ++i) {
          clock.Set(1000 + i);
          store.Write(Data(i, size_of(i)).data(), size_of(i));
          shared.words[0] = i + 1;
        }
      } catch (...) {
        return 3;
      }
      return 0;
    });
    ASSERT_GE(pid, 0);
    // Sometimes while the child is still reopening and recovering.
    std::uniform_int_distribution<int> delay_us(0, round % 5 == 0 ? 300 : 20000);
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(pid, SIGKILL);
    const int code = test::WaitChild(pid);
    ASSERT_EQ(code, 200 + SIGKILL) << "the writer ended by itself, exit code " << code;
    ++killed;
    const std::int64_t returned_to = shared.words[0];
    for (std::int64_t i = next; i < returned_to; ++i)
      history.push_back({1000 + i, Data(i, size_of(i))});
    { P recovered(path, P::append_mode, slots, 1); }
    CheckResult check = CheckStore(path.c_str());
    ASSERT_EQ(check.status, CheckStatus::kSound)
        << "seed " << seed << ", round " << round << ": " << Findings(check);
    Entry in_flight{1000 + returned_to, Data(returned_to, size_of(returned_to))};
    std::size_t before = history.size();
    ASSERT_TRUE(Settle(ReadBack(path, slots), history, in_flight, slots, tally))
        << "seed " << seed << ", round " << round;
    next = returned_to + (history.size() > before ? 1 : 0);
    if (history.size() > 64) history.erase(history.begin(), history.end() - 32);
  }
  std::printf(
      "SIGKILL: %d kills survived, %lld writes in all (%lld in flight found whole, %lld absent, "
      "%lld with the oldest slot's data lost)\n",
      killed, static_cast<long long>(next), static_cast<long long>(tally.present),
      static_cast<long long>(tally.absent), static_cast<long long>(tally.lost_oldest));
  std::remove(path.c_str());
}

// The store's file may not grow past a limit (RLIMIT_FSIZE, in a child): the
// writes that need more space fail with the library's message, the others go
// on, and after every failure the store is sound.
TEST(DiskFull, WritesFailAndTheStoreStaysSound) {
  const std::int64_t slots = 8;
  const std::string path = test::TempPath("full");
  { P created(path, P::create_mode, slots, 1); }
  const std::int64_t created_size = static_cast<std::int64_t>(test::ReadFile(path).size());
  const int kWrites = 120;
  const auto size_of = [](std::int64_t i) -> std::int64_t {
    return i % 5 == 3 ? 0 : 20 + (i * 53) % 230;
  };
  Shared shared;  // words[i]: 1 when write i returned, 2 when it failed
  ASSERT_NE(shared.words, nullptr);
  for (int i = 0; i < kWrites; ++i) shared.words[i] = 0;
  const pid_t pid = test::RunInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(created_size + 3000);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
    test::FakeClock clock(1000);
    int failed = 0;
    try {
      P store(path, P::append_mode, slots, 1);
      for (int i = 0; i < kWrites; ++i) {
        clock.Advance();
        try {
          store.Write(Data(i, size_of(i)).data(), size_of(i));
          shared.words[i] = 1;
        } catch (const char* e) {
          shared.words[i] = 2;
          ++failed;
          if (std::strcmp(e, "Can't read all data") != 0) return 6;
          CheckResult check = CheckStore(path.c_str());
          if (check.status != CheckStatus::kSound) {
            std::fprintf(stderr, "after failed write %d: %s\n", i, Findings(check).c_str());
            return 7;
          }
        }
      }
    } catch (...) {
      return 8;
    }
    return failed > 0 ? 0 : 9;
  });
  ASSERT_GE(pid, 0);
  ASSERT_EQ(test::WaitChild(pid), 0);
  EXPECT_LE(static_cast<std::int64_t>(test::ReadFile(path).size()), created_size + 3000);

  std::vector<Entry> history;
  int failures = 0;
  for (int i = 0; i < kWrites; ++i) {
    if (shared.words[i] == 1) history.push_back({1001 + i, Data(i, size_of(i))});
    failures += shared.words[i] == 2 ? 1 : 0;
  }
  std::printf("disk full: %d of %d writes failed, the rest stored\n", failures, kWrites);
  EXPECT_GT(history.size(), static_cast<std::size_t>(slots));
  ASSERT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);
  EXPECT_EQ(ReadBack(path, slots), Window(history, slots));

  // With room again, the store takes every write.
  test::FakeClock clock(5000);
  {
    P store(path, P::append_mode, slots, 1);
    for (int i = 0; i < 20; ++i) {
      clock.Advance();
      std::string data = Data(1000 + i, 150 + i);
      history.push_back({store.Write(data.data(), 150 + i), data});
    }
  }
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);
  EXPECT_EQ(ReadBack(path, slots), Window(history, slots));
}

#endif  // _WIN32

}  // namespace
}  // namespace korveth
