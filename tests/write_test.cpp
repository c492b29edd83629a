// The index ring and writing: where each write puts its data, what the file
// holds afterwards, and how given-up chunks are recycled.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <set>

#include "FreeIndex.h"
#include "korveth/Check.h"
#include "korveth/WriterClaim.h"
#include "test_util.h"

namespace korveth {
namespace test {
namespace {

namespace at = format::at;
using format::kChunkHeaderSize;
using format::kFreeItemSize;
using format::kRingBegin;
using format::kSlotSize;

class WriteTest : public ::testing::Test {
 protected:
  WriteTest() : clock(1000) {}
  P& Open(std::int64_t total, int interval = 1) {
    path = TempPath("store");
    // The last store is closed first: a new store never replaces one that
    // is open for writing.
    store.reset();
    store.reset(new P(path, P::create_mode, total, interval));
    return *store;
  }
  // Writes `n` bytes of a payload that depends on `seed`, one second later.
  std::int64_t Put(std::int64_t n, std::uint32_t seed = 1) {
    clock.Advance();
    std::string data = Payload(n, seed);
    return store->Write(n ? data.data() : nullptr, n);
  }
  StoreImage Read() const { return StoreImage::FromFile(path); }

  FakeClock clock;
  std::string path;
  std::unique_ptr<P> store;
};

TEST_F(WriteTest, ThreeSlotRingWrapsAndKeepsTimes) {
  Open(3);
  std::int64_t t1 = Put(1), t2 = Put(1), t3 = Put(1);
  format::Header h = StoredHeader(path);
  EXPECT_EQ(h._index_offset, kRingBegin);
  EXPECT_EQ(h._recycling, 1);
  EXPECT_EQ(h._first_time, t1);
  EXPECT_EQ(h._last_time, t3);
  std::int64_t t4 = Put(1);
  StoreImage img = Read();
  EXPECT_EQ(img.header()._index_offset, kRingBegin + kSlotSize);
  EXPECT_EQ(img.header()._first_time, t2);
  EXPECT_EQ(img.header()._last_time, t4);
  EXPECT_EQ(img.slot(0)._timestamp, t4);
  // The cursor at the first slot makes the newest slot the ring's last one.
  Put(1);
  Put(1);
  h = StoredHeader(path);
  EXPECT_EQ(h._index_offset, kRingBegin);
  EXPECT_EQ(format::Ring(h).Newest(), kRingBegin + 2 * kSlotSize);
  EXPECT_EQ(h._last_time, Read().slot(2)._timestamp);
}

TEST_F(WriteTest, OneSlotRingWrapsOnEveryWrite) {
  Open(1);
  for (int k = 1; k <= 4; ++k) {
    std::int64_t t = Put(k % 2 ? 10 : 0);
    const format::Header h = StoredHeader(path);
    EXPECT_EQ(h._recycling, k);
    EXPECT_EQ(h._first_time, t);
    EXPECT_EQ(h._last_time, t);
  }
}

TEST_F(WriteTest, FirstWriteAppendsAtEndAndStampsNow) {
  Open(4);
  const std::int64_t end = kRingBegin + 4 * kSlotSize;
  std::int64_t t = Put(10, 7);
  EXPECT_EQ(t, clock.Now());
  StoreImage img = Read();
  EXPECT_EQ(img.header()._first_time, t);
  EXPECT_EQ(img.header()._last_time, t);
  EXPECT_EQ(img.header()._first_free_space, end + kChunkHeaderSize + 10);
  EXPECT_EQ(img.slot(0)._offset, end);
  EXPECT_EQ(img.slot(0)._timestamp, t);
  P::reg_data c = img.chunk(end);
  EXPECT_EQ(c._type, 0);
  EXPECT_EQ(c._timestamp, t);
  EXPECT_EQ(c._flags_len, 4);
  EXPECT_EQ(c._flags, 0);
  EXPECT_EQ(c._total_data_len, 10);
  EXPECT_EQ(c._data_len, 10);
  EXPECT_EQ(c._reserved, 0);
  // Padding of a record built here is zero.
  for (std::size_t at : {2u, 3u, 4u, 5u, 6u, 7u, 17u, 18u, 19u, 44u, 45u, 46u, 47u}) {
    EXPECT_EQ(img.bytes()[static_cast<std::size_t>(end) + at], 0) << at;
  }
  EXPECT_EQ(img.payload(end, 10), Payload(10, 7));
  // The cursor is now on the empty second slot.
  EXPECT_EQ(img.header()._index_offset, kRingBegin + kSlotSize);
  EXPECT_EQ(img.slot(1)._timestamp, 0);
}

// The header's stored times bound what an extraction takes, both ends in.
TEST_F(WriteTest, StoredTimesBoundExtractionsAtBothEnds) {
  Open(4);
  const std::string target = TempPath("target");
  const auto extracts = [&](std::int64_t from, std::int64_t to) {
    return store->ExtractFile(from, to, target.c_str()) == 1;
  };
  // A store with nothing written holds the time 0 only.
  EXPECT_TRUE(extracts(0, 0));
  EXPECT_FALSE(extracts(0, 1));
  std::int64_t a = Put(1), b = Put(1);
  for (auto [t, inside] : std::vector<std::pair<std::int64_t, bool>>{
           {a - 1, false}, {a, true}, {b, true}, {b + 1, false}}) {
    EXPECT_EQ(extracts(t, t), inside) << t;
  }
}

TEST_F(WriteTest, FirstTimeOnReaderSeesAnotherObjectsWrites) {
  Open(2);
  Put(3);
  P reader(path, P::read_mode, 2, 1);
  std::int64_t first = reader.FirstTime();
  Put(3);
  EXPECT_EQ(reader.FirstTime(), first);
  std::int64_t third = Put(3);
  EXPECT_EQ(reader.FirstTime(), third - 1);
}

// A slot stamped 0 under the cursor was never written, so the ring never
// wrapped and the first slot holds the oldest time. (A writer never stamps
// 0: a wrapped ring holds such a slot only after damage or a write that
// stopped part way, which reopening for writing deals with first.)
TEST_F(WriteTest, SlotStampedZeroUnderCursorCountsAsEmpty) {
  Open(3);
  const std::int64_t first = Put(1);
  for (std::int64_t cursor = 1; cursor < 3; ++cursor) {
    const StoreImage img = Read();
    ASSERT_EQ(img.header()._index_offset, kRingBegin + cursor * kSlotSize);
    ASSERT_EQ(img.slot(cursor)._timestamp, 0);
    EXPECT_EQ(img.header()._first_time, first) << cursor;
    Put(1);
  }
}

TEST_F(WriteTest, ZeroSizeWrites) {
  Open(1);
  const std::int64_t end = kRingBegin + kSlotSize;
  // A1: no chunk, nothing written to the data area.
  std::int64_t t = Put(0);
  StoreImage img = Read();
  EXPECT_EQ(img.slot(0)._timestamp, t);
  EXPECT_EQ(img.slot(0)._offset, 0);
  EXPECT_EQ(img.header()._first_free_space, end);
  // B1 without a free list: the list is created and the chunk given up.
  Put(20);
  Put(0);
  img = Read();
  EXPECT_EQ(img.slot(0)._offset, 0);
  EXPECT_EQ(img.header()._free_list, end + kChunkHeaderSize + 20);
  ASSERT_EQ(img.free_list().size(), 1u);
  EXPECT_EQ(img.free_list()[0]._data, end);
  EXPECT_EQ(img.free_list()[0]._size, 20);
  EXPECT_EQ(img.header()._first_free_space, end + kChunkHeaderSize + 20 + kFreeItemSize);
  // Both writes of size 0 count as requested, and the given-up chunk as free.
  const SizeStatistics stats = ClosingStatistics(store);
  EXPECT_EQ(stats.requested, (std::map<std::int64_t, std::int64_t>{{0, 2}, {20, 1}}));
  EXPECT_EQ(stats.free_sizes, (std::map<std::int64_t, std::int64_t>{{20, 1}}));
}

TEST_F(WriteTest, ExactFitStaysInPlaceOneByteMoreMoves) {
  Open(1);
  const std::int64_t end = kRingBegin + kSlotSize;
  Put(100, 1);
  Put(60, 2);  // shorter: in place, the old bytes stay behind
  StoreImage img = Read();
  EXPECT_EQ(img.slot(0)._offset, end);
  EXPECT_EQ(img.chunk(end)._total_data_len, 100);
  EXPECT_EQ(img.chunk(end)._data_len, 60);
  EXPECT_EQ(img.payload(end, 60), Payload(60, 2));
  EXPECT_EQ(img.payload(end, 100).substr(60), Payload(100, 1).substr(60));
  Put(100, 3);  // exact fit
  EXPECT_EQ(Read().slot(0)._offset, end);
  EXPECT_EQ(Read().header()._first_free_space, end + kChunkHeaderSize + 100);
  // One byte more, no free list: list at the old end, then the new chunk.
  Put(101, 4);
  img = Read();
  EXPECT_EQ(img.header()._free_list, end + kChunkHeaderSize + 100);
  EXPECT_EQ(img.slot(0)._offset, end + kChunkHeaderSize + 100 + kFreeItemSize);
  EXPECT_EQ(img.header()._first_free_space,
            end + kChunkHeaderSize + 100 + kFreeItemSize + kChunkHeaderSize + 101);
  EXPECT_EQ(img.free_list()[0]._data, end);
  EXPECT_EQ(img.free_list()[0]._size, 100);
  EXPECT_EQ(img.payload(end + kChunkHeaderSize + 100 + kFreeItemSize, 101), Payload(101, 4));
  EXPECT_EQ(ClosingStatistics(store).free_sizes,
            (std::map<std::int64_t, std::int64_t>{{100, 1}}));
}

TEST_F(WriteTest, RecycledChunkAndOldChunkRefillsEmptiedItem) {
  Open(1);
  const std::int64_t end = kRingBegin + kSlotSize;
  Put(100, 1);
  Put(101, 2);  // gives up the 100-byte chunk; list of one item
  const std::int64_t item = end + kChunkHeaderSize + 100;
  const std::int64_t chunk101 = item + kFreeItemSize;
  const std::int64_t size_before = Read().header()._first_free_space;
  Put(90, 3);   // fits in place (101)
  Put(150, 4);  // gives up 101, appends 150; list grows to two items
  StoreImage img = Read();
  ASSERT_EQ(img.free_list().size(), 2u);
  const std::int64_t chunk150 = img.slot(0)._offset;
  Put(80, 5);  // fits in place
  Put(0, 6);   // gives up 150: a third item
  ASSERT_EQ(Read().free_list().size(), 3u);
  // A slot without chunk and 100 bytes: first fit takes the 100-byte chunk.
  Put(100, 7);
  img = Read();
  EXPECT_EQ(img.slot(0)._offset, end);
  EXPECT_EQ(img.chunk(end)._data_len, 100);
  EXPECT_EQ(img.payload(end, 100), Payload(100, 7));
  std::vector<P::reg_free> list = img.free_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]._data, 0);  // emptied, still linked
  EXPECT_EQ(list[1]._data, chunk101);
  EXPECT_EQ(list[2]._data, chunk150);
  // Data that does not fit and a free chunk that does: the slot moves to it,
  // and the old chunk fills the item just emptied.
  Put(120, 8);
  img = Read();
  EXPECT_EQ(img.slot(0)._offset, chunk150);
  list = img.free_list();
  EXPECT_EQ(list[0]._data, end);
  EXPECT_EQ(list[0]._size, 100);
  EXPECT_EQ(list[0]._offset, item);
  EXPECT_EQ(list[2]._data, 0);
  EXPECT_EQ(img.header()._first_free_space,
            size_before + kChunkHeaderSize + 150 + 2 * kFreeItemSize);
  EXPECT_EQ(img.chunk(chunk150)._total_data_len, 150);
  EXPECT_EQ(img.chunk(chunk150)._data_len, 120);
  // The count of 100 went to 0 when its chunk was taken and back to 1 when
  // the old chunk was given up; 150's count stays, at 0.
  EXPECT_EQ(ClosingStatistics(store).free_sizes,
            (std::map<std::int64_t, std::int64_t>{{100, 1}, {101, 1}, {150, 0}}));
}

TEST_F(WriteTest, FirstFitInListOrderAndGatePassesOverZeroCounts) {
  Open(3);
  const std::int64_t end = kRingBegin + 3 * kSlotSize;
  const std::int64_t chunk50 = end + kChunkHeaderSize + 100;
  Put(100, 1);  // slot 0
  Put(50, 2);   // slot 1
  Put(0);       // slot 2, no chunk
  Put(0);       // slot 0 gives up 100 (item 1)
  Put(0);       // slot 1 gives up 50 (item 2)
  {
    LogCapture log;
    Put(40, 3);  // slot 2, no chunk: gate stops at 50, the walk takes 100 first
    EXPECT_EQ(log.Count("looking for 40, found 50 (1 times).\n"), 1);
    EXPECT_EQ(log.Count("Now we know for sure there are al least one free chunk.\n"), 1);
  }
  StoreImage img = Read();
  EXPECT_EQ(img.slot(2)._offset, end);  // the 100-byte chunk, first in the list
  // A search that no counted size can take fails at the gate, without
  // reading the list: the data goes at the end.
  const std::int64_t old_end = img.header()._first_free_space;
  {
    LogCapture log;
    Put(60, 4);  // slot 0, no chunk
    EXPECT_EQ(log.Count("looking for 60, found 50 (1 times).\n"), 1);
    EXPECT_EQ(log.Count("looking for 60, found 100 (0 times).\n"), 1);
    EXPECT_EQ(log.Count("The size we are looking for isn't in the list, or it is empty.\n"), 1);
    EXPECT_EQ(log.Count("begin by offset " + std::to_string(img.header()._free_list) + "\n"), 0);
  }
  img = Read();
  EXPECT_EQ(img.slot(0)._offset, old_end);
  ASSERT_EQ(img.free_list().size(), 2u);
  EXPECT_EQ(img.free_list()[1]._data, chunk50);
  // A size equal to the first filled item's capacity takes that item (the
  // walk, which a write takes while tracing).
  {
    LogCapture log;
    Put(50, 5);  // slot 1, no chunk
    EXPECT_EQ(log.Count("begin by offset " + std::to_string(img.header()._free_list) + "\n"), 1);
  }
  img = Read();
  EXPECT_EQ(img.slot(1)._offset, chunk50);
  EXPECT_EQ(img.free_list()[1]._data, 0);
  EXPECT_EQ(img.payload(chunk50, 50), Payload(50, 5));
}

TEST_F(WriteTest, ReusedChunkGivenUpAgainKeepsFullCapacity) {
  Open(1);
  Put(100, 1);
  Put(10, 2);  // in place: 10 of 100 in use
  Put(0);
  EXPECT_EQ(Read().free_list()[0]._size, 100);
  EXPECT_EQ(ClosingStatistics(store).free_sizes,
            (std::map<std::int64_t, std::int64_t>{{100, 1}}));
}

TEST_F(WriteTest, MessagesOfARecycledWrite) {
  Open(1);
  Put(10, 1);
  Put(20, 2);  // gives up 10: an item after its chunk
  Put(0);      // gives up 20: appends a second item
  LogCapture log;
  Put(5, 3);  // no chunk; the 10-byte chunk is recycled
  std::vector<std::string> m = log.Messages();
  auto from = std::find(m.begin(), m.end(), "Trying to store 5 bytes of data.\n");
  auto to = std::find(m.begin(), m.end(), "Persistence::write_index\n");
  ASSERT_NE(from, m.end());
  std::vector<std::string> decision(from, to);
  EXPECT_EQ(
      decision,
      (std::vector<std::string>{
          "Trying to store 5 bytes of data.\n", "The offset of index is 0.\n",
          "There is a free list.\n", "Persistence::look_for_free_chunk\n",
          "looking for 5, found 10 (1 times).\n",
          "Now we know for sure there are al least one free chunk.\n", "begin by offset 178\n",
          "[1] found item 178 with size 10 (next 278) (they ask for 5)\n",
          "There is a free chunk to store the data.\n",
          "UNMARK size 10 in the free list (0 times)\n", "Persistence::store_data_at_free_pos\n",
          "store the 5 bytes data at 120 (from 178)\n"}));
}

TEST_F(WriteTest, MessagesOfAGrowingFreeList) {
  Open(1);
  Put(10, 1);
  Put(20, 2);
  LogCapture log;
  Put(30, 3);  // 20 does not fit: the list's only item is filled, so it grows
  std::vector<std::string> m = log.Messages();
  auto from = std::find(m.begin(), m.end(), "The data does NOT fit in the current chunk.\n");
  auto to = std::find(m.begin(), m.end(), "Persistence::add_new_data_at_end\n");
  ASSERT_NE(from, m.end());
  EXPECT_EQ(
      std::vector<std::string>(from, to + 1),
      (std::vector<std::string>{
          "The data does NOT fit in the current chunk.\n", "There is a free list.\n",
          "Persistence::look_for_free_chunk\n", "looking for 30, found 10 (1 times).\n",
          "The size we are looking for isn't in the list, or it is empty.\n",
          "[2] There is NO free chunk, store the data at end.\n", "Persistence::save_free_chunk\n",
          "[1] readed offset 178, next 0, data 120, size 10\n",
          "there is not free list items, store it (the reg_free) at end.\n", "this means at 278. ",
          "The size of 210 is 20\n", "MARK[1] size 20 in the free list (1 times)\n",
          "Persistence::add_new_data_at_end\n"}));
}

TEST_F(WriteTest, RefusedArgumentsWriteAndCountNothing) {
  Open(2);
  Put(4);
  const Bytes before = ReadFile(path);
  auto thrown = [&](const char* data, std::int64_t size) -> std::string {
    try {
      store->Write(data, size);
    } catch (const char* m) {
      return m;
    }
    return "";
  };
  EXPECT_EQ(thrown("x", -1), "Invalid data size.");
  EXPECT_EQ(thrown(nullptr, 3), "Invalid data buffer.");
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(ClosingStatistics(store).requested,
            (std::map<std::int64_t, std::int64_t>{{4, 1}}));
}

TEST_F(WriteTest, ClockSteppedBackKeepsStampsSorted) {
  Open(4);
  clock.Set(500);
  EXPECT_EQ(store->Write("a", 1), 500);
  clock.Set(400);
  EXPECT_EQ(store->Write("b", 1), 500);
  clock.Set(501);
  EXPECT_EQ(store->Write("c", 1), 501);
  StoreImage img = Read();
  EXPECT_EQ(img.slot(1)._timestamp, 500);
  EXPECT_EQ(img.chunk(img.slot(1)._offset)._timestamp, 500);
}

TEST_F(WriteTest, DamagedFreeListThrowsInsteadOfLooping) {
  Open(1);
  Put(10, 1);
  Put(20, 2);  // list of one item
  store.reset();
  Bytes b = ReadFile(path);
  const std::int64_t item = Read().header()._free_list;
  Put64(b, item + at::kFreeNext, item);  // the item links to itself
  WriteFile(path, b);
  // Reopening refuses it; a store that another process damaged after the
  // open makes the write throw.
  EXPECT_THROW(P(path, P::append_mode, 1, 1), const char*);
  store.reset(new P(path, P::read_mode, 1, 1));
  Bytes good = b;
  Put64(good, item + at::kFreeNext, 0);
  WriteFile(path, good);
  store.reset(new P(path, P::append_mode, 1, 1));
  WriteFile(path, b);
  try {
    Put(30, 3);
    FAIL() << "no throw";
  } catch (const char* m) {
    EXPECT_STREQ(m, "Damaged free list.");
  }
}

// A writer sees the free list as another object on the same file left it:
// a chunk that the other object took from the list is not handed out again.
TEST_F(WriteTest, SecondWriterTakingAFreeChunkIsSeen) {
  Open(2);
  Put(50, 1);
  Put(50, 2);
  Put(0);  // both chunks given up: the list holds A then B
  Put(0);
  {
    P other(path, P::append_mode, 2, 1);
    clock.Advance();
    std::string d = Payload(40, 3);
    other.Write(d.data(), 40);  // slot 0 takes chunk A
  }
  Put(40, 4);  // slot 1 must take chunk B
  StoreImage img = Read();
  EXPECT_NE(img.slot(0)._offset, 0);
  EXPECT_NE(img.slot(1)._offset, 0);
  EXPECT_NE(img.slot(0)._offset, img.slot(1)._offset);
  EXPECT_EQ(img.payload(img.slot(0)._offset, 40), Payload(40, 3));
  EXPECT_EQ(img.payload(img.slot(1)._offset, 40), Payload(40, 4));
}

// A long run of random sizes against a model of what each slot must hold.
TEST_F(WriteTest, RandomRunAgainstModel) {
  struct Mix {
    const char* name;
    std::int64_t slots;
    std::function<std::int64_t(std::mt19937&)> size;
  };
  const Mix mixes[] = {
      {"uniform 0..300", 7, [](std::mt19937& g) { return std::int64_t(g() % 301); }},
      {"few sizes with zeros", 5,
       [](std::mt19937& g) {
         static const std::int64_t sizes[] = {0, 16, 64, 64, 200};
         return sizes[g() % 5];
       }},
      {"mostly small, some large", 9,
       [](std::mt19937& g) {
         static const std::int64_t large[] = {1000, 2500, 4000};
         return g() % 10 ? std::int64_t(g() % 3) * 20 : large[g() % 3];
       }},
  };
  for (const Mix& mix : mixes) {
    SCOPED_TRACE(mix.name);
    Open(mix.slots);
    std::mt19937 gen(12345);
    std::vector<std::pair<std::int64_t, std::uint32_t>> model(static_cast<std::size_t>(mix.slots),
                                                              {-1, 0});
    std::int64_t cursor = 0;
    const int writes = 100 * static_cast<int>(mix.slots);
    for (int w = 0; w < writes; ++w) {
      std::int64_t n = mix.size(gen);
      std::uint32_t seed = static_cast<std::uint32_t>(w + 1);
      Put(n, seed);
      model[static_cast<std::size_t>(cursor)] = {n, seed};
      cursor = (cursor + 1) % mix.slots;

      if (w > 300 && w % 7 != 0) continue;
      StoreImage img = Read();
      std::set<std::int64_t> chunks;
      for (std::int64_t k = 0; k < mix.slots; ++k) {
        auto [size, s] = model[static_cast<std::size_t>(k)];
        P::reg_idx slot = img.slot(k);
        if (size < 0) {
          ASSERT_EQ(slot._timestamp, 0);
          continue;
        }
        if (size == 0) {
          ASSERT_EQ(slot._offset, 0) << "write " << w << " slot " << k;
          continue;
        }
        ASSERT_TRUE(chunks.insert(slot._offset).second) << "shared chunk, write " << w;
        P::reg_data c = img.chunk(slot._offset);
        ASSERT_EQ(c._data_len, size);
        ASSERT_LE(c._data_len, c._total_data_len);
        ASSERT_LE(slot._offset + kChunkHeaderSize + c._total_data_len,
                  img.header()._first_free_space);
        ASSERT_EQ(img.payload(slot._offset, size), Payload(size, s)) << "write " << w;
      }
      // Every byte of the data area is a live chunk, a free item or a free
      // chunk: nothing leaks. A chunk of a capacity is appended only when
      // every chunk of that capacity is in use, so no capacity has more
      // chunks than the ring has slots: the file's growth is bounded.
      std::map<std::int64_t, int> per_capacity;
      std::int64_t accounted = 0;
      for (std::int64_t at : chunks) {
        std::int64_t cap = img.chunk(at)._total_data_len;
        accounted += kChunkHeaderSize + cap;
        per_capacity[cap] += 1;
      }
      for (const P::reg_free& f : img.free_list()) {
        accounted += kFreeItemSize;
        if (!f._data) continue;
        ASSERT_TRUE(chunks.insert(f._data).second) << "free item names a live chunk";
        ASSERT_EQ(img.chunk(f._data)._total_data_len, f._size);
        accounted += kChunkHeaderSize + f._size;
        per_capacity[f._size] += 1;
      }
      ASSERT_EQ(accounted, img.header()._first_free_space - img.header()._end_index_offset)
          << "write " << w;
      for (auto [cap, n] : per_capacity) ASSERT_LE(n, mix.slots) << "capacity " << cap;
    }
  }
}

// The free-list index against the walk it replaces: two stores take the
// same writes, one answering from its index and one walking, and must hold
// the same bytes after every step. Other objects write the same stores in
// between, reopen them (which unlinks empty items and writes the header
// back unchanged), and fail part way through a write that is rolled back
// (which can leave an item emptied under an unchanged header).
TEST(FreeListIndex, WritesTheBytesOfTheWalkWithOtherWritersInBetween) {
  struct Lane {
    std::string path;
    bool walk;
    std::unique_ptr<P> store;
    P& Open(std::unique_ptr<P>& into) {
      into.reset(new P(path, P::append_mode, 40, 1));
      if (walk) ulv::PersistenceInspector(*into).walk_free_list();
      return *into;
    }
  };
  Lane lanes[2] = {{TempPath("index"), false, nullptr}, {TempPath("walk"), true, nullptr}};
  for (Lane& lane : lanes) {
    { P created(lane.path, P::create_mode, 40, 1); }
    lane.Open(lane.store);
  }
  FakeClock clock(1000);
  std::mt19937 gen(2024);
  auto size_of = [&](std::uint32_t r) -> std::int64_t {
    if (r % 10 == 0) return 0;
    if (r % 37 == 0) return 1000 + r % 500;
    return 100 + static_cast<std::int64_t>(r % 201);
  };
  int failed_writes = 0;
  for (int step = 0; step < 3000; ++step) {
    const std::uint32_t op = gen() % 100, r = gen(), r2 = gen();
    std::int64_t now = 1000 + step;
    for (Lane& lane : lanes) {
      clock.Set(now);
      const std::string data = Payload(size_of(r), r2);
      const auto n = static_cast<std::int64_t>(data.size());
      if (op < 80) {
        lane.store->Write(data.data(), n);
      } else if (op < 87) {
        std::unique_ptr<P> other;
        lane.Open(other);
        for (std::uint32_t k = 0; k <= r % 3; ++k) other->Write(data.data(), n);
      } else if (op < 92) {
        std::unique_ptr<P> other;
        lane.Open(other);
      } else if (op < 97) {
        FaultEnv env;
        ScopedEnv installed(&env);
        std::unique_ptr<P> other;
        lane.Open(other);
        env.Arm(1 + r2 % 6, FaultEnv::Action::kFail, FaultEnv::kFlush, false);
        try {
          other->Write(data.data(), n);
        } catch (const char*) {
          if (!lane.walk) ++failed_writes;
        }
        env.Disarm();
      } else {
        lane.store.reset();
        lane.Open(lane.store);
      }
    }
    ASSERT_EQ(ReadFile(lanes[0].path), ReadFile(lanes[1].path)) << "step " << step << " op " << op;
  }
  EXPECT_GT(failed_writes, 0);
  for (Lane& lane : lanes) lane.store.reset();
  EXPECT_EQ(CheckStore(lanes[0].path.c_str()).status, CheckStatus::kSound);
}

// A writer under a claim of all writers takes the header and the cursor's
// slot from its own last write instead of loading them: the file must hold
// the same bytes after every step as a writer's without a claim, also when
// the same object positions, reads and asks the first time between writes
// (which move its in-memory cursor), and through recycling.
TEST_F(WriteTest, UnderAClaimEveryWriteLeavesTheBytesOfOneWithout) {
  const std::string plain = TempPath("plain");
  const std::string claimed = TempPath("claimed");
  { P a(plain, P::create_mode, 12, 1); }
  { P b(claimed, P::create_mode, 12, 1); }
  WriterClaim claim(claimed, WriterClaim::Scope::kAllWriters);
  ASSERT_TRUE(claim.Held());
  P a(plain, P::append_mode, 12, 1);
  P b(claimed, P::append_mode, 12, 1, claim);
  char* da = nullptr;
  char* db = nullptr;
  for (std::uint32_t k = 0; k < 60; ++k) {
    SCOPED_TRACE(k);
    clock.Advance(k % 4 == 0 ? 0 : 1);
    const std::int64_t n = (k * 37) % 500 * (k % 7 == 3 ? 0 : 1);
    const std::string data = Payload(n, k);
    ASSERT_EQ(a.Write(data.data(), n), b.Write(data.data(), n));
    ASSERT_EQ(ReadFile(plain), ReadFile(claimed));
    if (k % 3 == 0) {
      ASSERT_EQ(a.SetInitialTime(1), b.SetInitialTime(1));
      std::int64_t sa = 0, sb = 0, ta = 0, tb = 0;
      ASSERT_EQ(a.ReadChunk(&da, sa, ta), b.ReadChunk(&db, sb, tb));
      EXPECT_EQ(ta, tb);
    }
    if (k % 5 == 0) {
      EXPECT_EQ(a.FirstTime(), b.FirstTime());
    }
  }
  a.FreeMemory(da);
  b.FreeMemory(db);
}

// The index's records (each filled item larger than every filled item before
// it) stay those of the list through appends, fills and emptyings anywhere,
// as a scan of the list finds them; and every first fit is one of them.
TEST(FreeListIndex, RecordsStayThoseOfAScanOfTheList) {
  std::mt19937 gen(7);
  ulv::FreeIndex index;
  std::vector<P::reg_free> list;
  auto item_of = [&](std::uint32_t r) {
    P::reg_free item;
    item._offset = 1000 + static_cast<std::int64_t>(list.size()) * kFreeItemSize;
    // Empty items, and sizes with many repeats and a few large ones.
    if (r % 4 != 0) {
      item._data = 5000;
      item._size = r % 23 == 0 ? 1000 + r % 100 : static_cast<std::int64_t>(r % 40);
    }
    return item;
  };
  for (int step = 0; step < 4000; ++step) {
    const std::uint32_t r = gen();
    if (list.empty() || r % 5 == 0) {
      list.push_back(item_of(gen()));
      index.Push(list.back());
    } else {
      const std::size_t at = gen() % list.size();
      P::reg_free item = item_of(gen());
      item._offset = list[at]._offset;
      list[at] = item;
      index.Set(static_cast<std::int64_t>(at), item);
    }
    std::vector<std::int64_t> scan;
    std::int64_t largest = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i]._data != 0 && list[i]._size > largest) {
        scan.push_back(static_cast<std::int64_t>(i));
        largest = list[i]._size;
      }
    }
    ASSERT_EQ(index.Records(), scan) << "step " << step;
    const std::int64_t fit = index.FirstFit(1 + static_cast<std::int64_t>(gen() % 1200));
    if (fit != ulv::FreeIndex::kNone) {
      EXPECT_TRUE(std::binary_search(scan.begin(), scan.end(), fit)) << "step " << step;
    }
  }
}

// A write that no other writer can interleave with starts from the header and
// cursor slot its object's last write left, where the file still holds them
// byte for byte. Another object's write that stopped after rewriting the
// cursor's chunk in place is mended on reopening by leaving the slot without
// a chunk, under the same header: a writer kept open meanwhile must write
// what one opened afresh writes.
TEST_F(WriteTest, AWriterKeptOpenSeesTheSlotAFailedWriteElsewhereMended) {
  const std::string kept = TempPath("kept");
  const std::string fresh = TempPath("fresh");
  { P created(kept, P::create_mode, 3, 1); }
  { P created(fresh, P::create_mode, 3, 1); }
  P a(kept, P::append_mode, 3, 1);
  {
    P b(fresh, P::append_mode, 3, 1);
    for (std::uint32_t k = 0; k < 5; ++k) {
      clock.Advance();
      const std::string data = Payload(100, k);
      a.Write(data.data(), 100);
      b.Write(data.data(), 100);
    }
  }
  const std::string failing = Payload(50, 7);
  for (const std::string& name : {kept, fresh}) {
    {
      FaultEnv env;
      ScopedEnv installed(&env);
      P other(name, P::append_mode, 3, 1);
      // The chunk is rewritten in place; the slot that would name it is not.
      env.Arm(2, FaultEnv::Action::kFail, FaultEnv::kWrite);
      EXPECT_THROW(other.Write(failing.data(), 50), const char*);
    }
    // Reopening mends the store and writes its header back as it was.
    P mending(name, P::append_mode, 3, 1);
  }
  ASSERT_EQ(ReadFile(kept), ReadFile(fresh));
  const StoreImage mended = StoreImage::FromFile(kept);
  ASSERT_EQ(mended.slot(2)._offset, 0);
  ASSERT_NE(mended.slot(2)._timestamp, 0);

  clock.Advance();
  const std::string data = Payload(200, 9);
  a.Write(data.data(), 200);
  {
    P b(fresh, P::append_mode, 3, 1);
    b.Write(data.data(), 200);
  }
  EXPECT_EQ(ReadFile(kept), ReadFile(fresh));
}

}  // namespace
}  // namespace test
}  // namespace korveth
