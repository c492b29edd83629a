// Compaction: a store that recycling has spread out, rewritten as a store
// written afresh with the same slots.
#include "korveth/Compact.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korveth/Check.h"
#include "korveth/StoreFormat.h"
#include "test_util.h"

namespace korveth {
namespace {

using test::Bytes;
using test::P;
using test::ReadBack;
using test::ReadFile;
using test::ReadSlot;
using test::StoreImage;

constexpr std::int64_t kT0 = 1800000000;

struct Written {
  std::int64_t stamp;
  std::string data;
};

// Writes `writes` slots into a new store: sizes that grow and shrink, so
// that chunks are given up, recycled and appended; every 5th slot without
// data; the clock moving on only every 3rd write, so that several slots share
// a second. Returns the slots the ring holds after, oldest first.
std::vector<Written> WriteScenario(const std::string& path, std::int64_t total, int interval,
                                   int writes) {
  test::FakeClock clock(kT0);
  std::vector<Written> all;
  {
    P store(path, P::create_mode, total, interval);
    for (int i = 0; i < writes; ++i) {
      if (i % 3 == 0) clock.Advance(interval);
      const std::int64_t size = i % 5 == 4 ? 0 : 1 + (i * 37) % 300 + (i % 7 == 0 ? 900 : 0);
      const std::string data = test::Payload(size, static_cast<std::uint32_t>(i));
      all.push_back({store.Write(data.data(), size), data});
    }
    store.close();
  }
  const std::size_t slots = static_cast<std::size_t>(total / interval);
  if (all.size() > slots) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(slots));
  return all;
}

// The bytes of a new store given `slots` by writes at their stamps.
Bytes WrittenAfresh(const std::string& path, std::int64_t total, int interval,
                    const std::vector<Written>& slots) {
  {
    test::FakeClock clock(kT0);
    P store(path, P::create_mode, total, interval);
    for (const Written& w : slots) {
      clock.Set(w.stamp);
      store.Write(w.data.data(), static_cast<std::int64_t>(w.data.size()));
    }
    store.close();
  }
  return ReadFile(path);
}

struct Scenario {
  const char* name;
  std::int64_t total;
  int interval;
  int writes;
};

class CompactScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(CompactScenario, ReadsBackTheSameAndHoldsWhatAFreshStoreHolds) {
  const Scenario& s = GetParam();
  const std::string path = test::TempPath("store.ulv");
  const std::string copy = test::TempPath("original.ulv");
  const std::vector<Written> live = WriteScenario(path, s.total, s.interval, s.writes);
  const Bytes original = ReadFile(path);
  test::WriteFile(copy, original);

  std::vector<ReadSlot> before;
  std::int64_t first_before;
  {
    P store(path, P::read_mode, 0, s.interval);
    before = ReadBack(store);
    first_before = store.FirstTime();
  }

  const CompactResult r = CompactStore(path.c_str());
  ASSERT_EQ(r.status, CompactStatus::kCompacted) << r.summary;
  EXPECT_FALSE(test::TemporaryFileLeft(path));
  const Bytes compacted = ReadFile(path);
  EXPECT_EQ(compacted, WrittenAfresh(test::TempPath("fresh.ulv"), s.total, s.interval, live));
  EXPECT_EQ(r.before.file_bytes, static_cast<std::int64_t>(original.size()));
  EXPECT_EQ(r.after.file_bytes, static_cast<std::int64_t>(compacted.size()));
  EXPECT_EQ(r.after.live_bytes, r.before.live_bytes);
  EXPECT_EQ(r.after.live_capacity, r.after.live_bytes);
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);

  {
    P store(path, P::read_mode, 0, s.interval);
    EXPECT_EQ(ReadBack(store), before);
    EXPECT_EQ(store.FirstTime(), first_before);
  }
  // The next write replaces the same slot in both.
  {
    test::FakeClock clock(live.empty() ? kT0 : live.back().stamp + 1);
    for (const std::string& p : {path, copy}) {
      P store(p, P::append_mode, 0, s.interval);
      store.Write("next", 4);
    }
  }
  P a(path, P::read_mode, 0, s.interval), b(copy, P::read_mode, 0, s.interval);
  EXPECT_EQ(ReadBack(a), ReadBack(b));
  EXPECT_EQ(a.FirstTime(), b.FirstTime());
}

INSTANTIATE_TEST_SUITE_P(
    Stores, CompactScenario,
    ::testing::Values(Scenario{"WrappedManyTimes", 20, 1, 173},
                      Scenario{"WrappedOnce", 20, 1, 20},
                      Scenario{"NotWrapped", 20, 1, 13},
                      Scenario{"IntervalOfTwoWithItsTail", 40, 2, 57},
                      Scenario{"Empty", 10, 1, 0}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(Compact, ShrinksARecycledStore) {
  const std::string path = test::TempPath("store.ulv");
  WriteScenario(path, 20, 1, 173);
  const StoreImage img = StoreImage::FromFile(path);
  ASSERT_NE(img.header()._free_list, 0);
  const CompactResult r = CompactStore(path.c_str());
  ASSERT_EQ(r.status, CompactStatus::kCompacted) << r.summary;
  EXPECT_LT(r.after.file_bytes, r.before.file_bytes);
  EXPECT_GT(r.before.live_capacity, r.before.live_bytes);
  // Header, ring, and one chunk of exactly its data per slot with data.
  EXPECT_EQ(r.after.file_bytes, format::kHeaderSize + 20 * format::kSlotSize +
                                    r.after.slots_with_data * format::kChunkHeaderSize +
                                    r.after.live_bytes);
  EXPECT_EQ(StoreImage::FromFile(path).header()._free_list, 0);
}

// Every file operation of a compaction fails in turn: the file holds either
// the original or the whole compacted store, and no temporary file is left.
TEST(Compact, AFailureAtAnyFileOperationLeavesOneWholeStore) {
  const std::string path = test::TempPath("store.ulv");
  WriteScenario(path, 20, 1, 61);
  const Bytes original = ReadFile(path);
  ASSERT_EQ(CompactStore(path.c_str()).status, CompactStatus::kCompacted);
  const Bytes compacted = ReadFile(path);
  ASSERT_NE(compacted, original);

  for (test::FaultEnv::Action action :
       {test::FaultEnv::Action::kFail, test::FaultEnv::Action::kShortWrite}) {
    int failures = 0;
    for (std::int64_t at = 1;; ++at) {
      test::WriteFile(path, original);
      test::FaultEnv env;
      CompactResult r;
      {
        test::ScopedEnv scoped(&env);
        env.Arm(at, action, test::FaultEnv::kEvery, /*sticky=*/false);
        r = CompactStore(path.c_str());
      }
      EXPECT_FALSE(test::TemporaryFileLeft(path)) << "operation " << at;
      if (!env.fired()) {
        EXPECT_EQ(r.status, CompactStatus::kCompacted) << r.summary;
        EXPECT_EQ(ReadFile(path), compacted);
        break;
      }
      ++failures;
      if (r.status == CompactStatus::kCompacted) {
        // Only a step after the rename may fail unseen.
        EXPECT_EQ(ReadFile(path), compacted) << "operation " << at;
      } else {
        EXPECT_EQ(ReadFile(path), original) << "operation " << at << ": " << r.summary;
        EXPECT_NE(r.summary, "");
      }
      ASSERT_LT(at, 10000);
    }
    EXPECT_GT(failures, 5);
  }
}

TEST(Compact, RefusesWhatIsNoSoundStoreAndLeavesIt) {
  const std::string missing = test::TempPath("missing.ulv");
  EXPECT_EQ(CompactStore(missing.c_str()).status, CompactStatus::kUnreadable);
  EXPECT_FALSE(test::FileExists(missing));
  EXPECT_EQ(CompactStore(nullptr).status, CompactStatus::kUnreadable);

  const std::string path = test::TempPath("store.ulv");
  test::WriteFile(path, Bytes(50, 7));
  EXPECT_EQ(CompactStore(path.c_str()).status, CompactStatus::kUnreadable);

  // A slot naming a chunk past the data area: no reopening mends that.
  StoreImage img = StoreImage::Empty(4);
  const std::int64_t chunk = img.AddChunk(kT0, 8, 8, 'a');
  img.SetSlot(0, kT0, chunk);
  img.SetSlot(1, kT0 + 1, chunk + 1000);
  img.SetCursor(2, 0, kT0, kT0 + 1);
  img.Save(path);
  const CompactResult r = CompactStore(path.c_str());
  EXPECT_EQ(r.status, CompactStatus::kDamaged) << r.summary;
  EXPECT_EQ(ReadFile(path), img.bytes());
  EXPECT_FALSE(test::TemporaryFileLeft(path));
}

TEST(Compact, MendsWhatAnInterruptedWriteLeftFirst) {
  // The slot and its chunk are written, the header is not: reopening rolls
  // the write forward, and so does compaction before it copies.
  const std::string path = test::TempPath("store.ulv");
  const std::vector<Written> live = WriteScenario(path, 10, 1, 24);
  StoreImage img = StoreImage::FromFile(path);
  const format::Header h = img.header();
  const std::int64_t cursor = format::Ring(h).CursorRank();
  const std::int64_t chunk = img.AddChunk(h._last_time + 5, 3, 3, 'n');
  // The chunk goes past the end of the data area, as an append does.
  format::Header unmoved = img.header();
  unmoved._first_free_space = h._first_free_space;
  img.SetHeader(unmoved);
  img.SetSlot(cursor, h._last_time + 5, chunk);
  img.Save(path);

  const CompactResult r = CompactStore(path.c_str());
  ASSERT_EQ(r.status, CompactStatus::kCompacted) << r.summary;
  P store(path, P::read_mode, 0, 1);
  const std::vector<ReadSlot> back = ReadBack(store);
  ASSERT_EQ(back.size(), 10u);
  EXPECT_EQ(back.back().time, h._last_time + 5);
  EXPECT_EQ(back.back().data, "nnn");
  EXPECT_EQ(back.front().time, live[1].stamp);
}

}  // namespace
}  // namespace korveth
