// Damaged stores, bad clocks and special files: a damaged store is refused
// for writing before intact data is overwritten, a clock at or before the
// epoch never stamps the mark of an unwritten slot, and nothing but a
// regular file is taken for a store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/fault_env.h"
#include "korveth/Check.h"
#include "korveth/StoreFormat.h"
#include "test_util.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korveth {
namespace {

using test::Thrown;
using test::Bytes;
using test::P;
namespace at = format::at;

// The slot at `rank` of a store image.
format::Slot SlotOf(const Bytes& b, std::int64_t rank) {
  return test::RecordAt<format::Slot>(
      b, static_cast<std::size_t>(format::kRingBegin + rank * format::kSlotSize));
}

TEST(Constants, BindToAReference) {
  // Taking a reference needs the definitions, not only the in-class values.
  const int& limit = P::TIME_LIMIT;
  EXPECT_EQ(limit, 111600);
  EXPECT_EQ(std::min(200000, P::TIME_LIMIT), 111600);
  EXPECT_EQ(std::max(0, P::TEST_LIMIT), 25200);
  EXPECT_EQ(&std::max(0, P::INTERVAL_TIME), &P::INTERVAL_TIME);
}

TEST(Clock, AtOrBeforeTheEpochStampsOne) {
  for (std::int64_t now : {std::int64_t(0), std::int64_t(-5)}) {
    SCOPED_TRACE(now);
    const std::string path = test::TempPath("epoch");
    test::FakeClock clock(now);
    {
      P store(path, P::create_mode, 3, 1);
      EXPECT_EQ(store.Write("abc", 3), 1);
      EXPECT_EQ(store.Write(nullptr, 0), 1);
    }
    EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);
    P reader(path, P::read_mode, 3, 1);
    ASSERT_TRUE(reader.SetInitialTime(1));
    char* data = nullptr;
    std::int64_t size = 0, time = 0;
    ASSERT_TRUE(reader.ReadChunk(&data, size, time));
    EXPECT_EQ(time, 1);
    EXPECT_EQ(std::string(data, static_cast<std::size_t>(size)), "abc");
    reader.FreeMemory(data);
  }
}

// A 3-slot store: slot 0 without data, slot 1 naming the 30-byte chunk at
// the end of the data area, slot 2 (under the cursor) a 5-byte chunk; the
// free list holds the 10- and 20-byte chunks that slots 0 and 1 gave up.
Bytes StoreWithAFreeList(const std::string& path) {
  test::FakeClock clock(1000);
  P store(path, P::create_mode, 3, 1);
  for (std::int64_t size : {10, 20, 5, 0, 30}) {
    clock.Advance();
    const std::string data = test::Payload(size, 1);
    store.Write(data.data(), size);
  }
  store.close();
  return test::ReadFile(path);
}

TEST(DamagedStore, RefusedForWritingWithTheFileUnchanged) {
  struct Case {
    const char* name;
    void (*damage)(Bytes& b);
    const char* refusal;
  };
  const Case cases[] = {
      // New chunks would be appended over the tail of the last one.
      {"end of the data area short of the last chunk",
       [](Bytes& b) {
         test::Put64(b, at::kFirstFreeSpace, test::Get64(b, at::kFirstFreeSpace) - 4);
       },
       "Damaged data chunk."},
      // The next write that needs space would take a live slot's chunk.
      {"a free item names a chunk a slot names",
       [](Bytes& b) {
         const std::size_t item = static_cast<std::size_t>(test::Get64(b, at::kFreeList));
         test::Put64(b, item + at::kFreeData, SlotOf(b, 1)._offset);
         test::Put64(b, item + at::kFreeSize, 30);
       },
       "Damaged free list."},
      {"two slots name one chunk",
       [](Bytes& b) { test::Put64(b, format::kRingBegin + at::kSlotOffset, SlotOf(b, 1)._offset); },
       "Damaged data chunk."},
      // Recovery empties the first item (as if the oldest slot's write had
      // given its chunk up and stopped), then reads the "chunk" the second
      // names, whose header covers that emptied item: the mend must still
      // not reach the file before the refusal.
      {"a free item names the oldest slot's chunk, the next names bytes over it",
       [](Bytes& b) {
         const std::int64_t first = test::Get64(b, at::kFreeList);
         const std::int64_t next = test::Get64(b, first + at::kFreeNext);
         test::Put64(b, first + at::kFreeData, SlotOf(b, 2)._offset);
         test::Put64(b, first + at::kFreeSize, 5);
         test::Put64(b, next + at::kFreeData, first - 16);
       },
       "Damaged free list."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test::TempPath("damaged");
    Bytes bytes = StoreWithAFreeList(path);
    ASSERT_EQ(SlotOf(bytes, 1)._offset + format::kChunkHeaderSize + 30,
              test::Get64(bytes, at::kFirstFreeSpace));
    ASSERT_EQ(test::Get64(bytes, at::kIndex), format::kRingBegin + 2 * format::kSlotSize);
    c.damage(bytes);
    test::WriteFile(path, bytes);
    EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kDamaged);
    // Not what an interrupted write leaves: no writer mends it.
    EXPECT_FALSE(CheckStore(path.c_str()).interrupted_write);
    EXPECT_EQ(Thrown([&] { P store(path, P::append_mode, 3, 1); }), c.refusal);
    EXPECT_EQ(test::ReadFile(path), bytes);
    // Reading is still allowed.
    EXPECT_EQ(Thrown([&] { P store(path, P::read_mode, 3, 1); }), "");
  }
}

// A damaged store whose recovery reads a record it has a mend of in part
// (a fuzz input): the mends are laid over what is read, never written ahead
// of the verdict, so the refused store keeps its bytes.
TEST(DamagedStore, ARefusalAfterReadingPartOfAHeldMendKeepsTheFile) {
  const Bytes bytes = {
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x4e, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x0c, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xa9, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x1b, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x09, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x61, 0xfb, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0xa9, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xb1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x63, 0x63, 0x63, 0x35, 0x63, 0x74, 0x79, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0xc1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x04, 0x63, 0x63,
      0x63,
  };
  const std::string path = test::TempPath("held-mend");
  test::WriteFile(path, bytes);
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kDamaged);
  EXPECT_NE(Thrown([&] { P store(path, P::append_mode, 1, 1); }), "");
  EXPECT_EQ(test::ReadFile(path), bytes);
}

// A wrapped ring of 300,000 slots whose chunks all lie past the end of the
// file, where the header's end of the data area says they were appended:
// what a power cut leaves when no chunk reached the device. Recovery drops
// every slot, more mends than a write batch holds before it flushes; the
// header's size field is wrong, so the mended store is refused, and none of
// those mends may have reached the file.
TEST(DamagedStore, RefusedAfterMoreMendsThanABatchHoldsWithTheFileUnchanged) {
  const std::int64_t n = 300000;
  test::StoreImage image = test::StoreImage::Empty(n);
  const std::int64_t end = image.ring().End();
  for (std::int64_t r = 0; r < n; ++r) image.SetSlot(r, 1000 + r, end + r * format::kChunkHeaderSize);
  image.SetCursor(0, 1, 1000, 1000 + n - 1);
  image.Put64(at::kFirstFreeSpace, end + n * format::kChunkHeaderSize);
  const std::string path = test::TempPath("many_mends");
  image.Save(path);
  // Without the damaged size field the store is mended and opens.
  EXPECT_EQ(Thrown([&] { P store(path, P::append_mode, n, 1); }), "");
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);

  image.Put64(at::kHeaderSizeField, format::kHeaderSize - 1);
  image.Save(path);
  EXPECT_EQ(Thrown([&] { P store(path, P::append_mode, n, 1); }), "Damaged store header.");
  EXPECT_EQ(test::ReadFile(path), image.bytes());
}

// Random damage to the records of a store: either the store is refused for
// writing, or every chunk that the writes to come do not replace keeps its
// bytes through them.
TEST(DamagedStore, IntactChunksSurviveTheWritesOfAnAcceptedStore) {
  const std::string path = test::TempPath("random");
  const std::int64_t slots = 5;
  Bytes base;
  {
    test::FakeClock clock(1000);
    P store(path, P::create_mode, slots, 1);
    const std::int64_t sizes[] = {10, 0, 20, 5, 30, 11, 12, 0, 15, 40, 8, 0, 4};
    for (std::int64_t size : sizes) {
      clock.Advance();
      const std::string data = test::Payload(size, static_cast<std::uint32_t>(size));
      store.Write(data.data(), size);
    }
  }
  base = test::ReadFile(path);
  std::mt19937_64 random(20261222);
  int accepted = 0, refused = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    Bytes bytes = base;
    // One to three 8-byte fields get a value near another field's value, or
    // a small one: the damage that looks most like a sound store.
    const int damages = 1 + static_cast<int>(random() % 3);
    for (int d = 0; d < damages; ++d) {
      const std::size_t field = 8 * static_cast<std::size_t>(random() % (bytes.size() / 8));
      const std::size_t source = 8 * static_cast<std::size_t>(random() % (bytes.size() / 8));
      const std::int64_t delta = static_cast<std::int64_t>(random() % 97) - 48;
      test::Put64(bytes, field, random() % 2 ? test::Get64(bytes, source) + delta / 8 : delta);
    }
    test::WriteFile(path, bytes);
    test::FakeClock clock(2000);
    std::unique_ptr<P> store;
    try {
      store.reset(new P(path, P::append_mode, slots, 1));
    } catch (const char*) {
      ++refused;
      continue;
    }
    ++accepted;
    // The chunks named by slots the next two writes do not reach.
    const Bytes opened = test::ReadFile(path);
    const format::Header h = test::RecordAt<format::Header>(opened, 0);
    const format::Ring ring(h);
    struct Kept {
      std::int64_t at, length;
      Bytes bytes;
    };
    std::vector<Kept> kept;
    for (std::int64_t age = 2; age < ring.Slots(); ++age) {
      const format::Slot s = test::RecordAt<format::Slot>(
          opened, static_cast<std::size_t>(ring.SlotAt((ring.CursorRank() + age) % ring.Slots())));
      if (s._timestamp == 0 || s._offset == 0) continue;
      const format::Chunk c =
          test::RecordAt<format::Chunk>(opened, static_cast<std::size_t>(s._offset));
      const std::int64_t length = format::kChunkHeaderSize + c._data_len;
      kept.push_back({s._offset, length,
                      Bytes(opened.begin() + s._offset, opened.begin() + s._offset + length)});
    }
    for (std::int64_t size : {25, 3}) {
      const std::string data = test::Payload(size, 7);
      try {
        store->Write(data.data(), size);
      } catch (const char*) {
      }
    }
    store.reset();
    const Bytes after = test::ReadFile(path);
    for (const Kept& k : kept) {
      ASSERT_LE(static_cast<std::size_t>(k.at + k.length), after.size());
      EXPECT_TRUE(std::equal(k.bytes.begin(), k.bytes.end(), after.begin() + k.at))
          << "trial " << trial << ": chunk at " << k.at << " was overwritten";
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

TEST(Recovery, LeavesASoundStoreOutOfOrderAlone) {
  // Another writer whose clock stepped back, and that did not keep its
  // stamps monotonic, left the ring out of order: 1003, 1004, 1005, then
  // 950, 951. The slot under the cursor is later than the newest.
  const std::string path = test::TempPath("unsorted");
  {
    test::FakeClock clock(1000);
    P store(path, P::create_mode, 5, 1);
    for (int i = 0; i < 7; ++i) {
      clock.Advance();
      store.Write(nullptr, 0);
    }
  }
  Bytes bytes = test::ReadFile(path);
  test::Put64(bytes, format::kRingBegin + at::kSlotTimestamp, 950);
  test::Put64(bytes, format::kRingBegin + format::kSlotSize + at::kSlotTimestamp, 951);
  test::Put64(bytes, at::kLastTime, 951);
  test::WriteFile(path, bytes);
  ASSERT_EQ(test::Get64(bytes, at::kIndex), format::kRingBegin + 2 * format::kSlotSize);
  { P reopened(path, P::append_mode, 5, 1); }
  EXPECT_EQ(test::ReadFile(path), bytes);
}

TEST(Recovery, LeavesACompleteStoreWhoseClockSteppedBackByteForByte) {
  // As a writer that stores its clock as it is leaves a ring after its
  // clock stepped back: the slots after the cursor are later than the
  // newest, in order, with or without data, over one or two stepped writes.
  // Nothing of it is a lost write: the header's first time still names the
  // slot under its cursor.
  struct Case {
    const char* name;
    bool data;
    int stepped;
  };
  const Case cases[] = {{"without data, one write", false, 1},
                        {"without data, two writes", false, 2},
                        {"with data, one write", true, 1},
                        {"with data, two writes", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test::TempPath("stepped");
    {
      test::FakeClock clock(1000);
      P store(path, P::create_mode, 5, 1);
      for (int i = 0; i < 7; ++i) {
        clock.Advance();
        if (c.data) {
          store.Write("payload", 7);
        } else {
          store.Write(nullptr, 0);
        }
      }
    }
    // Slots 0 and 1 hold the last two writes (1006, 1007); the cursor is on
    // slot 2, the oldest (1003).
    Bytes bytes = test::ReadFile(path);
    for (int k = 2 - c.stepped; k < 2; ++k) {
      const std::int64_t stamp = 950 + k;
      const std::int64_t slot = format::kRingBegin + k * format::kSlotSize;
      test::Put64(bytes, slot + at::kSlotTimestamp, stamp);
      const std::int64_t chunk = test::Get64(bytes, slot + at::kSlotOffset);
      if (chunk != 0) test::Put64(bytes, chunk + at::kChunkTimestamp, stamp);
    }
    test::Put64(bytes, at::kLastTime, 951);
    test::WriteFile(path, bytes);
    { P reopened(path, P::append_mode, 5, 1); }
    EXPECT_EQ(test::ReadFile(path), bytes);
  }
}

TEST(FailedWrite, ThatWroteNothingLeavesTheStoreAsItWas) {
  // The list of a 2-slot store holds two empty items; the write that gives
  // up the next chunk refills the first of them. A write that failed before
  // it wrote anything must not change that.
  const auto run = [](const std::string& path, bool fail) {
    test::FakeClock clock(1000);
    test::FaultEnv env;
    test::ScopedEnv installed(&env);
    std::unique_ptr<P> store(new P(path, P::create_mode, 2, 1));
    store->Write("0123456789", 10);
    store->Write("abcdefghijklmnopqrst", 20);
    store->Write(nullptr, 0);                  // gives up the 10-byte chunk
    store->Write(nullptr, 0);                  // and the 20-byte one
    store->Write("0123456789", 10);            // takes the 10-byte chunk back
    store->Write("abcdefghijklmnopqrst", 20);  // and the 20-byte one: two empty items
    if (fail) {
      env.Arm(1, test::FaultEnv::Action::kFail, test::FaultEnv::kAll, false);
      EXPECT_STREQ(Thrown([&] { store->Write(nullptr, 0); }).c_str(), "Can't fseek");
      env.Disarm();
    }
    store->Write(nullptr, 0);
    store->close();
    const Bytes bytes = test::ReadFile(path);
    return std::make_pair(bytes, test::ClosingStatistics(store).free_sizes);
  };
  const auto sound = run(test::TempPath("sound"), false);
  const auto failed = run(test::TempPath("failed"), true);
  EXPECT_EQ(failed.first, sound.first);
  EXPECT_EQ(test::Get64(failed.first, at::kFirstFreeSpace),
            test::Get64(sound.first, at::kFirstFreeSpace));
  // The statistics keep the sizes whose count came back to zero.
  EXPECT_EQ(failed.second, sound.second);
}

TEST(HostileOffsets, ASlotNearTheLargestOffsetIsRefused) {
  // Through the operating system's file: the mapped read must not overflow.
  const std::string path = test::TempPath("far");
  {
    test::FakeClock clock(1000);
    P store(path, P::create_mode, 3, 1);
    store.Write("abc", 3);
  }
  Bytes bytes = test::ReadFile(path);
  for (std::int64_t far : {INT64_MAX, INT64_MAX - 20, INT64_MAX - 48, INT64_MAX / 2}) {
    SCOPED_TRACE(far);
    test::Put64(bytes, format::kRingBegin + at::kSlotOffset, far);
    test::WriteFile(path, bytes);
    EXPECT_EQ(Thrown([&] { P store(path, P::append_mode, 3, 1); }), "Damaged data chunk.");
    P reader(path, P::read_mode, 3, 1);
    ASSERT_TRUE(reader.SetInitialTime(1));
    char* data = nullptr;
    std::int64_t size = 0, time = 0;
    EXPECT_NE(Thrown([&] { reader.ReadChunk(&data, size, time); }), "");
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kDamaged);
  }
}

#ifndef _WIN32
TEST(SpecialFiles, AreRefusedWithoutBlocking) {
  const std::string fifo = test::TempPath("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = test::TempPath("dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  for (const std::string& path : {fifo, dir, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Thrown([&] { P store(path, P::create_mode, 3, 1); }),
              "Can't open file for creation.");
    EXPECT_EQ(Thrown([&] { P store(path, P::append_mode, 3, 1); }),
              "Can't open file for append or creation.");
    EXPECT_EQ(Thrown([&] { P store(path, P::read_mode, 3, 1); }), "Can't open file for read.");
    EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kUnreadable);
  }
  struct stat st;
  EXPECT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ::unlink(fifo.c_str());
  ::rmdir(dir.c_str());
}
#endif

}  // namespace
}  // namespace korveth
