// salvage and cat --skip-damaged: each kind of damage costs exactly the
// slots it touches.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "korveth/Persistence.h"
#include "korveth/StoreFormat.h"
#include "run_tool.h"
#include "support/fake_clock.h"
#include "support/store_image.h"
#include "support/temp_dir.h"

#ifndef _WIN32

namespace {

using korveth::test::FakeClock;
using korveth::test::ReadSlot;
using korveth::test::StoreImage;
using korveth::test::ToolRun;
using korveth::ulv::Persistence;
namespace format = korveth::format;
namespace at = korveth::format::at;

constexpr std::int64_t kT0 = 1797933600;  // 2026-12-22T10:00:00Z
// At one slot a second, 47 writes leave numbers 27 to 46 in the ring, so age 0 is write 27.
constexpr int kRing = 20;

// A written slot of the fixture, by age.
struct Live {
  // rank is the slot's position in the ring, not its age. chunk is the file offset of its data, 0
  // when it has none; used and capacity then stay 0 too.
  std::int64_t rank, time, chunk, used, capacity;
};

class SalvageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the folder's name, which keeps the fixtures of different tests
    // apart.
    _dir = std::make_unique<korveth::test::ScratchDir>(
        std::string("salvage-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_FALSE(_dir->path().empty());
    // 47 writes into a ring of 20 one-second slots, sizes going up and down
    // so that chunks are recycled and the free list holds filled items;
    // every seventh write is empty.
    FakeClock clock(kT0);
    Persistence store(Path("s.ulv"), Persistence::create_mode, kRing, 1);
    for (int i = 0; i < 47; ++i) {
      clock.Set(kT0 + i);
      // Sizes lie between 20 and 199: write 27 has 20 + 1809 % 180 = 29 bytes, write 28 has 96 and
      // write 29 has 163.
      const std::string p = i % 7 == 3 ? "" : std::string(20 + (i * 67) % 180, static_cast<char>('A' + i % 26));
      store.Write(p.data(), static_cast<std::int64_t>(p.size()));
    }
    store.close();
    // The image is taken after close, and the tests damage copies of it, so s.ulv stays whole for
    // comparison.
    _image = StoreImage::FromFile(Path("s.ulv"));
    const format::Ring ring = _image.ring();
    for (std::int64_t age = 0; age < ring.Written(); ++age) {
      // Going by age puts _live in the same order as _slots, so one index serves both.
      const std::int64_t rank = ring.RankOf(ring.ByAge(age));
      const format::Slot s = _image.slot(rank);
      Live l{rank, s._timestamp, s._offset, 0, 0};
      if (s._offset != 0) {
        l.used = _image.chunk(s._offset)._data_len;
        l.capacity = _image.chunk(s._offset)._total_data_len;
      }
      _live.push_back(l);
    }
    _slots = korveth::test::ReadStore(Path("s.ulv"));
    ASSERT_EQ(_slots.size(), static_cast<std::size_t>(kRing));
  }
  std::string Path(const std::string& name) const { return _dir->Path(name); }
  ToolRun Run(const std::string& args) { return korveth::test::RunTool(_dir->path(), args); }

  // The first live slot by age from `age` on that has a chunk.
  std::size_t WithChunk(std::size_t age) const {
    while (_live[age].chunk == 0) ++age;
    // The loop has no end check and relies on a slot with a chunk at or after the given age.
    // Writes 31, 38 and 45 are empty, so ages 4, 11 and 18 are passed over.
    return age;
  }

  std::unique_ptr<korveth::test::ScratchDir> _dir;
  // Starts out with no bytes; SetUp puts the real image in its place.
  StoreImage _image{korveth::test::Bytes()};
  std::vector<Live> _live;
  std::vector<ReadSlot> _slots;  // read back, oldest first
};

TEST_F(SalvageTest, EachDamageCostsExactlyTheSlotsItTouches) {
  const std::size_t a = WithChunk(5), b = WithChunk(a + 1), c = WithChunk(b + 1),
                    d = WithChunk(c + 1), e = WithChunk(12);
  const std::vector<format::FreeItem> free_list = _image.free_list();
  ASSERT_FALSE(free_list.empty());
  const std::int64_t end = _image.header()._end_index_offset;
  auto cut = [](std::int64_t size) {
    return [size](StoreImage& i) { i.bytes().resize(static_cast<std::size_t>(size)); };
  };
  // Survives a cut at `size` when its bytes in use lie before it.
  auto before = [this](std::int64_t size) {
    return [this, size](std::size_t age) {
      const Live& l = _live[age];
      return format::Ring(_image.header()).SlotAt(l.rank) + format::kSlotSize <= size &&
             (l.chunk == 0 || l.chunk + format::kChunkHeaderSize + l.used <= size);
    };
  };
  auto all_but = [](std::set<std::size_t> lost) {
    return [lost](std::size_t age) { return lost.count(age) == 0; };
  };
  const std::int64_t mid_chunk = _live[e].chunk + format::kChunkHeaderSize + _live[e].used / 2;
  struct Case {
    const char* name;
    std::function<void(StoreImage&)> damage;
    std::function<bool(std::size_t age)> kept;
    const char* header_note;  // what the report says of the header, "" for nothing
  } cases[] = {
      {"cut inside a chunk", cut(mid_chunk), before(mid_chunk), "end of the data area"},
      {"cut at the end of the ring", cut(end), before(end), "end of the data area"},
      {"cut inside the ring", cut(format::kRingBegin + 7 * format::kSlotSize + 5),
       before(format::kRingBegin + 7 * format::kSlotSize + 5), ""},
      // The ring past the end of the file is still the store's: one slot
      // naming a chunk inside the ring is damage to that slot alone.
      {"cut inside the ring, a slot naming a chunk in it",
       [&](StoreImage& i) {
         i.Put64(format::Ring(i.header()).SlotAt(_live[a].rank) + at::kSlotOffset, 200);
         i.bytes().resize(static_cast<std::size_t>(format::kRingBegin + 17 * format::kSlotSize + 5));
       },
       [&](std::size_t age) {
         return age != a && before(format::kRingBegin + 17 * format::kSlotSize + 5)(age);
       },
       ""},
      {"a chunk header overwritten",
       [&](StoreImage& i) {
         std::fill_n(i.bytes().begin() + _live[a].chunk, format::kChunkHeaderSize, 0xEE);
       },
       all_but({a}), ""},
      {"a chunk's stamp changed",
       [&](StoreImage& i) { i.Put64(_live[b].chunk + at::kChunkTimestamp, kT0 - 1); },
       all_but({b}), ""},
      {"a slot naming the next slot's chunk",
       [&](StoreImage& i) {
         i.Put64(format::Ring(i.header()).SlotAt(_live[c].rank) + at::kSlotOffset, _live[d].chunk);
       },
       all_but({c}), ""},
      // The slot reads whole; the item is what is wrong, and a new store
      // gets a free list of its own.
      {"a free item naming a live chunk",
       [&](StoreImage& i) {
         i.Put64(free_list.front()._offset + at::kFreeData, _live[d].chunk);
         i.Put64(free_list.front()._offset + at::kFreeSize, _live[d].capacity);
       },
       all_but({}), ""},
      {"total time broken", [](StoreImage& i) { i.Put64(at::kTotalTime, 0); }, all_but({}),
       "total time 20 from the ring's end and the interval"},
      {"interval broken", [](StoreImage& i) { i.Put32(at::kInterval, -4); }, all_but({}),
       "interval 1 from the total time and the ring's end"},
      {"ring end broken", [](StoreImage& i) { i.Put64(at::kEndIndex, 7); }, all_but({}),
       "ring end"},
      {"cursor broken", [](StoreImage& i) { i.Put64(at::kIndex, 3); }, all_but({}),
       "in ring order from the first slot"},
      {"header size broken", [](StoreImage& i) { i.Put64(at::kHeaderSizeField, 0); }, all_but({}),
       "104, as in every store"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StoreImage damaged = _image;
    k.damage(damaged);
    damaged.Save(Path("d.ulv"));
    std::remove(Path("n.ulv").c_str());
    ToolRun r = Run("salvage d.ulv n.ulv");
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<ReadSlot> expected;
    std::size_t lost = 0;
    for (std::size_t age = 0; age < _live.size(); ++age) {
      if (k.kept(age))
        expected.push_back(_slots[age]);
      else if (damaged.size() >= format::Ring(_image.header()).SlotAt(_live[age].rank) + format::kSlotSize)
        ++lost;
    }
    EXPECT_EQ(korveth::test::ReadStore(Path("n.ulv")), expected);
    const format::Header h = StoreImage::FromFile(Path("n.ulv")).header();
    EXPECT_EQ(h._total_time, kRing);
    EXPECT_EQ(h._interval_time, 1);
    // Lost slots in ring order, a run of them on one line.
    std::size_t lost_named = 0;
    std::int64_t last_position = -1;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      long long first = 0, last = 0, count = 0;
      if (std::sscanf(line.c_str(), "lost: slots %lld-%lld (%lld slots)", &first, &last, &count) == 3) {
        EXPECT_EQ(last - first + 1, count) << line;
      } else if (std::sscanf(line.c_str(), "lost: slot %lld ", &first) == 1) {
        last = first;
        count = 1;
      } else {
        continue;
      }
      EXPECT_GT(first, last_position) << r.out;
      last_position = last;
      lost_named += static_cast<std::size_t>(count);
    }
    EXPECT_EQ(lost_named, lost) << r.out;
    if (*k.header_note) {
      EXPECT_NE(r.out.find(k.header_note), std::string::npos) << r.out;
    }
  }
}

TEST_F(SalvageTest, CatSkipsDamagedSlotsAndNamesThem) {
  const std::size_t a = WithChunk(4);
  StoreImage damaged = _image;
  // Lengths no chunk can have.
  damaged.Put64(_live[a].chunk + at::kChunkDataLen, _live[a].capacity + 1000);
  damaged.Save(Path("d.ulv"));
  ToolRun plain = Run("cat d.ulv");
  EXPECT_EQ(plain.code, 4);
  EXPECT_NE(plain.err.find("damaged store: chunk-length at offset"), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("--skip-damaged"), std::string::npos) << plain.err;

  ToolRun r = Run("cat --skip-damaged d.ulv");
  ASSERT_EQ(r.code, 0) << r.err;
  std::string expected;
  for (std::size_t age = 0; age < _slots.size(); ++age)
    if (age != a) expected += _slots[age].data;
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(r.err.find("skipped damaged slot " + std::to_string(_live[a].rank)), std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

  // A range, and the whole of a sound store, read the same as without the option.
  EXPECT_EQ(Run("cat --skip-damaged s.ulv").out, Run("cat s.ulv").out);
  EXPECT_EQ(Run("cat --skip-damaged s.ulv --from oldest+3 --to oldest+9").out,
            Run("cat s.ulv --from oldest+3 --to oldest+9").out);
}

TEST_F(SalvageTest, ARingThatCannotBeFoundIsRefused) {
  StoreImage damaged = _image;
  // Either field can be worked out from the other and the ring's end, as the cases above show.
  // With both at 0 there is nothing to start from.
  damaged.Put64(at::kTotalTime, 0);
  damaged.Put32(at::kInterval, 0);
  damaged.Save(Path("d.ulv"));
  ToolRun r = Run("salvage d.ulv n.ulv");
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("damaged store: cannot find the ring"), std::string::npos) << r.err;
  // A refusal must come before the new file is created.
  EXPECT_FALSE(std::filesystem::exists(Path("n.ulv")));
  // A ring end at the lowest offset there is: no slot counted from it
  // (an overflow under the sanitizers before).
  damaged.Put64(at::kEndIndex, INT64_MIN);
  // The changes add up here: total time and interval are still 0 in this image, which is why the
  // message speaks of the interval.
  damaged.Save(Path("d.ulv"));
  r = Run("salvage d.ulv n.ulv");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err,
            "ulvstore: d.ulv: damaged store: cannot find the ring: interval is 0, not positive\n");
  EXPECT_FALSE(std::filesystem::exists(Path("n.ulv")));
  // 50 bytes are fewer than the 104 of a header, so no field is worth reading.
  damaged.bytes().resize(50);
  damaged.Save(Path("d.ulv"));
  r = Run("salvage d.ulv n.ulv");
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("not a store file (shorter than a header)"), std::string::npos) << r.err;
}

// A store of 5 one-second slots holding 3 written ones, built byte by byte,
// with one kind of damage each: salvage keeps all 3 slots, in a store of the
// geometry they were written in, and says what it repaired.
TEST(SalvageRepairs, EachKeepsEveryIntactSlot) {
  korveth::test::ScratchDir dir("salvage-repairs");
  ASSERT_FALSE(dir.path().empty());
  auto store = [] {
    StoreImage i = StoreImage::Empty(5, 1);
    for (int k = 0; k < 3; ++k)
      i.SetSlot(k, kT0 + k, i.AddChunk(kT0 + k, 60, 60, static_cast<unsigned char>('a' + k)));
    i.SetCursor(3, 0, kT0, kT0 + 2);
    return i;
  };
  const StoreImage sound = store();
  const std::int64_t second = sound.slot(1)._offset;
  struct Case {
    const char* name;
    std::function<void(StoreImage&)> damage;
    const char* note;  // what the report says it did
  } cases[] = {
      // Only the total time can be wrong: a ring end rebuilt from it would
      // put the first chunk inside the ring.
      {"total time alone changed", [](StoreImage& i) { i.Put64(at::kTotalTime, 6); },
       "took total time 5 from the ring's end and the interval"},
      // Both repairs give the same ring; the stamps step by 1 s.
      {"interval alone changed", [](StoreImage& i) { i.Put32(at::kInterval, 2); },
       "took interval 1 from the total time and the ring's end"},
      // A ring of one slot would fit too, but ends short of the first chunk.
      {"interval changed to the total time", [](StoreImage& i) { i.Put32(at::kInterval, 5); },
       "took interval 1 from the total time and the ring's end"},
      {"a checksums flag over sums of 0",
       [](StoreImage& i) { i.Put64(at::kChecksums, format::kChecksumsCrc32c); },
       "took the store as one without checksums"},
      // The first chunk's capacity reaches over the second chunk's header,
      // but its bytes in use end where the second begins.
      {"capacities overlapping where no data lies",
       [second](StoreImage& i) { i.Put64(second - 108 + at::kChunkCapacity, 200); }, ""},
      // Every ring field agrees on the largest ring a new store may have,
      // which the 508-byte file cannot hold: its slots would be chunk bytes.
      {"a header asking for the largest ring",
       [](StoreImage& i) {
         i.Put64(at::kTotalTime, format::kMaxNewTotalTime);
         i.Put64(at::kEndIndex, format::kRingBegin + format::kMaxNewTotalTime * format::kSlotSize);
       },
       "took ring end 184 from the chunks the slots name"},
  };
  sound.Save(dir.Path("s.ulv"));
  const std::vector<ReadSlot> expected = korveth::test::ReadStore(dir.Path("s.ulv"));
  ASSERT_EQ(expected.size(), 3u);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StoreImage damaged = sound;
    k.damage(damaged);
    damaged.Save(dir.Path("d.ulv"));
    std::remove(dir.Path("n.ulv").c_str());
    const ToolRun r = korveth::test::RunTool(dir.path(), "salvage d.ulv n.ulv");
    EXPECT_EQ(r.code, 0) << r.err;
    if (r.code != 0) continue;
    EXPECT_NE(r.out.find("saved 3 of 3 slots"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(k.note), std::string::npos) << r.out;
    EXPECT_EQ(korveth::test::ReadStore(dir.Path("n.ulv")), expected);
    const StoreImage saved = StoreImage::FromFile(dir.Path("n.ulv"));
    EXPECT_EQ(saved.header()._total_time, 5);
    EXPECT_EQ(saved.header()._interval_time, 1);
    EXPECT_LT(saved.size(), 1000);
    // Read past damage, the same slots.
    const ToolRun cat = korveth::test::RunTool(dir.path(), "cat --skip-damaged d.ulv");
    EXPECT_EQ(cat.code, 0) << cat.err;
    EXPECT_EQ(cat.out, expected[0].data + expected[1].data + expected[2].data);
  }
}

// Stamps before 1970 are read past damage as every reader reads them; a new
// store cannot hold them, so salvage names each as lost.
TEST(SalvageRepairs, StampsBefore1970AreReadAndNamedWhenNotSaved) {
  korveth::test::ScratchDir dir("salvage-negative");
  ASSERT_FALSE(dir.path().empty());
  StoreImage i = StoreImage::Empty(5, 1);
  const std::int64_t stamps[] = {-30, -20, kT0};
  for (int k = 0; k < 3; ++k)
    i.SetSlot(k, stamps[k], i.AddChunk(stamps[k], 4, 4, static_cast<unsigned char>('a' + k)));
  i.SetCursor(3, 0, -30, kT0);
  i.Save(dir.Path("d.ulv"));
  const ToolRun cat = korveth::test::RunTool(dir.path(), "cat --skip-damaged d.ulv");
  EXPECT_EQ(cat.code, 0) << cat.err;
  EXPECT_EQ(cat.out, "aaaabbbbcccc");
  EXPECT_EQ(cat.err, "");
  const ToolRun r = korveth::test::RunTool(dir.path(), "salvage d.ulv n.ulv");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("saved 1 of 3 slots"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("lost: slots 0-1 (2 slots)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stamp -30 lies before the first time a store holds (1)"),
            std::string::npos)
      << r.out;
  const std::vector<ReadSlot> saved = korveth::test::ReadStore(dir.Path("n.ulv"));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].data, "cccc");
}

}  // namespace

#endif
