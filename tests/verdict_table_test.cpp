// The verdict table of docs/design.md: each kind of damage, and what each
// part of the library does with a store that has it. The checker reports
// it, the append open refuses it (or recovery mends it), compaction refuses
// it, the inspection's figures are not made, and wherever the verdict is a
// refusal the file's bytes are as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "korveth/Check.h"
#include "korveth/Compact.h"
#include "korveth/Inspect.h"
#include "korveth/Store.h"
#include "support/fake_clock.h"
#include "test_util.h"

namespace korveth {
namespace {

using test::Bytes;
using test::StoreImage;
namespace at = format::at;

constexpr std::int64_t kT0 = 1800000000;

// A filling store of 5 slots: slots 0..2 written with chunks, the cursor on
// slot 3; the free list holds a filled item and an empty one, and the chunk
// of slot 2 is the last record of the data area.
struct Fixture {
  StoreImage img = StoreImage::Empty(5, 1);
  std::int64_t chunk[3] = {0, 0, 0};
  std::int64_t freed = 0, item = 0, empty_item = 0;
  Fixture() {
    chunk[0] = img.AddChunk(kT0, 8, 8, 'a');
    chunk[1] = img.AddChunk(kT0 + 1, 8, 6, 'b');
    freed = img.AddChunk(kT0 - 10, 16, 16, 'f');
    item = img.AddFreeItem(freed, 16);
    empty_item = img.AddFreeItem(0, 0);
    chunk[2] = img.AddChunk(kT0 + 2, 8, 8, 'c');
    for (int k = 0; k < 3; ++k) img.SetSlot(k, kT0 + k, chunk[k]);
    img.SetCursor(3, 0, kT0, kT0 + 2);
  }
};

struct Case {
  const char* name;
  void (*damage)(Fixture&);
  // The rule the inspection names for it.
  inspect::Rule rule;
  // Whether the structure a writer depends on is broken (the space figures
  // are then refused) or only a rule a reader depends on.
  bool structural;
};

const Case kCases[] = {
    {"two_slots_name_one_chunk",
     [](Fixture& f) {
       f.img.SetSlot(2, kT0 + 1, f.chunk[1]);
       f.img.Put64(at::kLastTime, kT0 + 1);
     },
     inspect::Rule::kChunkNamedTwice, true},
    {"chunk_stamp_differs",
     [](Fixture& f) { f.img.Put64(f.chunk[1] + at::kChunkTimestamp, kT0 + 50); },
     inspect::Rule::kChunkStamp, false},
    {"free_item_names_a_live_chunk",
     [](Fixture& f) {
       f.img.Put64(f.item + at::kFreeData, f.chunk[1]);
       f.img.Put64(f.item + at::kFreeSize, 8);
     },
     inspect::Rule::kChunkNamedTwice, true},
    {"cursor_reset_in_a_filling_store",
     [](Fixture& f) { f.img.Put64(at::kIndex, format::kRingBegin); },
     inspect::Rule::kSlotPastCursor, false},
    {"chunk_past_the_end_of_the_file",
     [](Fixture& f) { f.img.SetSlot(1, kT0 + 1, f.img.size() + 100); },
     inspect::Rule::kChunkOutside, true},
    {"free_list_cycle",
     [](Fixture& f) { f.img.Put64(f.empty_item + at::kFreeNext, f.item); },
     inspect::Rule::kFreeCycle, true},
    {"end_of_data_short_of_the_last_chunk",
     [](Fixture& f) { f.img.Put64(at::kFirstFreeSpace, f.chunk[2] + 10); },
     inspect::Rule::kChunkOutside, true},
    {"chunk_capacity_int64_max",
     [](Fixture& f) { f.img.Put64(f.chunk[1] + at::kChunkCapacity, INT64_MAX); },
     inspect::Rule::kChunkCapacity, true},
};

bool Names(const inspect::Judgement& j, inspect::Rule rule) {
  for (const inspect::Violation& v : j.violations)
    if (v.rule == rule) return true;
  return false;
}

TEST(VerdictTable, SoundFixture) {
  Fixture f;
  const std::string path = test::TempPath("sound");
  f.img.Save(path);
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound) << CheckStore(path.c_str()).summary;
}

TEST(VerdictTable, EveryPartRefusesWhatTheCheckerCallsDamaged) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.damage(f);
    const std::string path = test::TempPath(c.name);
    f.img.Save(path);
    const Bytes before = f.img.bytes();

    // check: damaged.
    const CheckResult checked = CheckStore(path.c_str());
    EXPECT_EQ(checked.status, CheckStatus::kDamaged) << checked.summary;

    // The inspection names the rule; the figures are made only for a store
    // whose structure holds.
    {
      inspect::OpenStatus status;
      auto look = inspect::Inspection::Open(path.c_str(), &status);
      ASSERT_TRUE(look);
      const inspect::Judgement j = look->Judge();
      EXPECT_TRUE(Names(j, c.rule)) << j.First().text;
      inspect::SpaceFigures figures;
      EXPECT_EQ(look->Space(&figures), !c.structural);
      EXPECT_EQ(look->Judge(inspect::Scope::kStructure).Sound(), !c.structural);
    }

    // append open: refused, the file untouched.
    const std::string thrown =
        test::Thrown([&] { test::P store(path, test::P::append_mode, 5, 1); });
    EXPECT_NE(thrown.rfind("Damaged", 0), std::string::npos) << thrown;
    EXPECT_EQ(test::ReadFile(path), before);

    // compact: refused, the file untouched, no temporary file left.
    const CompactResult compacted = CompactStore(path.c_str());
    EXPECT_EQ(compacted.status, CompactStatus::kDamaged) << compacted.summary;
    EXPECT_EQ(test::ReadFile(path), before);
    EXPECT_FALSE(test::TemporaryFileLeft(path));
  }
}

// The readers' columns: on each kind of damage the reading pass, the
// facade's passes and its extraction either give every intact slot (in
// order; past what an interrupted write left, which they count), or fail
// with the damage message after the slots before it.
struct ReaderCase {
  const char* name;
  void (*damage)(Fixture&);
  // The payloads' letters the readers give, in order, and whether they
  // then fail.
  const char* read;
  bool fails;
  // Slots read past: a slot never written inside the written part.
  std::int64_t read_past;
};

const ReaderCase kReaderCases[] = {
    {"two_slots_name_one_chunk", kCases[0].damage, "ab", true, 0},
    {"chunk_stamp_differs", kCases[1].damage, "a", true, 0},
    {"free_item_names_a_live_chunk", kCases[2].damage, "abc", false, 0},
    {"free_list_cycle", kCases[5].damage, "abc", false, 0},
    {"stamps_out_of_order",
     [](Fixture& f) {
       f.img.SetSlot(1, kT0 + 2, f.chunk[1]);
       f.img.Put64(f.chunk[1] + at::kChunkTimestamp, kT0 + 2);
       f.img.SetSlot(2, kT0 + 1, f.chunk[2]);
       f.img.Put64(f.chunk[2] + at::kChunkTimestamp, kT0 + 1);
       f.img.Put64(at::kLastTime, kT0 + 1);
     },
     "a", true, 0},
    {"stamps_out_of_order_before_the_newest",
     [](Fixture& f) {
       f.img.SetSlot(0, kT0 + 1, f.chunk[0]);
       f.img.Put64(f.chunk[0] + at::kChunkTimestamp, kT0 + 1);
       f.img.SetSlot(1, kT0, f.chunk[1]);
       f.img.Put64(f.chunk[1] + at::kChunkTimestamp, kT0);
       f.img.Put64(at::kFirstTime, kT0 + 1);
     },
     "a", true, 0},
    {"never_written_slot_inside_the_written_part", [](Fixture& f) { f.img.SetSlot(1, 0, 0); },
     "ac", false, 1},
    {"never_written_first_slot", [](Fixture& f) { f.img.SetSlot(0, 0, 0); }, "bc", false, 1},
};

TEST(VerdictTable, ReadersGiveEveryIntactSlotOrFail) {
  const char* const payload[] = {"aaaaaaaa", "bbbbbb", "cccccccc"};
  for (const ReaderCase& c : kReaderCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.damage(f);
    const std::string path = test::TempPath(c.name);
    f.img.Save(path);
    const Bytes before = f.img.bytes();
    std::string expected;
    for (const char* k = c.read; *k; ++k) expected += payload[*k - 'a'];

    // The reading pass, from the oldest slot and from the first time.
    for (const std::int64_t from : {std::int64_t{1}, f.img.header()._first_time}) {
      test::P reader(path, test::P::read_mode, 5, 1);
      std::string got;
      const std::string thrown = test::Thrown([&] {
        test::ForEachSlot(reader, from, -1, [&](std::int64_t, const char* data, std::int64_t size) {
          got.append(data ? data : "", static_cast<std::size_t>(size));
        });
      });
      EXPECT_EQ(got, expected) << from;
      EXPECT_EQ(thrown, c.fails ? "Damaged data chunk." : "") << from;
      if (!c.fails) {
        EXPECT_EQ(reader.SlotsReadPast(), c.read_past);
      }
    }

    // The facade: a pass, and an extraction of the whole store.
    Store store = Store::Open(path, Store::Mode::kRead);
    std::string got;
    bool damaged = false;
    std::int64_t read_past = 0;
    try {
      SlotRange range = store.Slots();
      for (const Slot& slot : range) got.append(slot.data, slot.size);
      read_past = range.ReadPast();
    } catch (const DamagedStoreError& e) {
      damaged = true;
      EXPECT_EQ(e.message(), "Damaged data chunk.");
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(damaged, c.fails);
    if (!c.fails) {
      EXPECT_EQ(read_past, c.read_past);
    }
    const std::string clip = path + ".clip";
    std::remove(clip.c_str());
    try {
      const ExtractResult r = store.Extract(INT64_MIN, INT64_MAX, clip);
      EXPECT_FALSE(c.fails);
      EXPECT_EQ(r.slots, static_cast<std::int64_t>(std::strlen(c.read)));
      EXPECT_EQ(r.read_past, c.read_past);
      test::P copy(clip, test::P::read_mode, 5, 1);
      std::string copied;
      for (const test::ReadSlot& s : test::ReadBack(copy)) copied += s.data;
      EXPECT_EQ(copied, expected);
    } catch (const DamagedStoreError& e) {
      EXPECT_TRUE(c.fails) << e.what();
      EXPECT_FALSE(test::FileExists(clip));
    }
    store.Close();
    EXPECT_EQ(test::ReadFile(path), before);
  }
}

// The row of a store with checksums whose chunk does not match its sum: the
// structure holds, so plain check, the append open and the space figures
// take it; the payload judgement names the rule, the reading pass calls it
// damage, and compaction refuses it untouched, whatever else a reopening
// could mend.
struct Summed {
  std::string path;
  std::int64_t chunk = 0;  // of the second slot
  Bytes good;
  explicit Summed(const char* name) : path(test::TempPath(name)) {
    test::FakeClock clock(kT0);
    ulv::Persistence::Options options;
    options.checksums = true;
    {
      test::P store(path, test::P::create_mode, 5, 1, options);
      for (int i = 0; i < 3; ++i) {
        clock.Advance();
        store.Write(std::string(8, static_cast<char>('a' + i)).data(), 8);
      }
    }
    good = test::ReadFile(path);
    chunk = StoreImage::FromFile(path).slot(1)._offset;
  }
  void Flip(std::int64_t byte_in_chunk) {
    Bytes bad = good;
    bad[static_cast<std::size_t>(chunk + byte_in_chunk)] ^= 0x10;
    test::WriteFile(path, bad);
  }
};

// A pass told to skip damage returns every intact slot the plain pass
// fails before, and names the one it leaves out, by its place, its slot's
// offset and the rule it breaks.
TEST(VerdictTable, ASkippingPassNamesEverySlotItLeavesOut) {
  struct SkipCase {
    const char* name;
    bool checksums;
    const char* rule;
  };
  for (const SkipCase& c : {SkipCase{"skip_chunk_stamp", false, "chunk-stamp"},
                            SkipCase{"skip_checksum", true, "chunk-checksum"}}) {
    SCOPED_TRACE(c.name);
    std::string path;
    std::string expected;
    if (c.checksums) {
      Summed s(c.name);
      s.Flip(format::kChunkHeaderSize + 3);
      path = s.path;
      expected = std::string(8, 'a') + std::string(8, 'c');
    } else {
      Fixture f;
      f.img.Put64(f.chunk[1] + at::kChunkTimestamp, kT0 + 50);
      path = test::TempPath(c.name);
      f.img.Save(path);
      expected = "aaaaaaaacccccccc";
    }
    const Bytes before = test::ReadFile(path);
    Store store = Store::Open(path, Store::Mode::kRead);
    std::string plain;
    EXPECT_THROW(
        {
          for (const Slot& slot : store.Slots()) plain.append(slot.data, slot.size);
        },
        DamagedStoreError);
    EXPECT_EQ(plain, expected.substr(0, 8));

    ReadOptions options;
    options.skip_damaged = true;
    std::vector<std::string> told;
    options.on_skipped = [&](const SkippedSlot& s) { told.push_back(s.rule); };
    SlotRange range = store.Slots(INT64_MIN, INT64_MAX, options);
    std::string got;
    std::vector<std::int64_t> stamps;
    for (const Slot& slot : range) {
      got.append(slot.data, slot.size);
      stamps.push_back(slot.seconds);
    }
    EXPECT_EQ(got, expected);
    const std::int64_t first = StoreImage::FromFile(path).header()._first_time;
    EXPECT_EQ(stamps, (std::vector<std::int64_t>{first, first + 2}));
    ASSERT_EQ(range.Skipped().size(), 1u);
    const SkippedSlot& s = range.Skipped()[0];
    EXPECT_EQ(s.rank, 1);
    EXPECT_EQ(s.offset, format::kRingBegin + format::kSlotSize);
    EXPECT_EQ(s.seconds, first + 1);
    EXPECT_EQ(s.rule, c.rule);
    EXPECT_FALSE(s.why.empty());
    EXPECT_EQ(told, std::vector<std::string>{c.rule});

    // A range that leaves the damaged slot out names nothing; Next hands
    // over the same slots.
    SlotRange last = store.Slots(first + 2, INT64_MAX, options);
    OwnedSlot owned;
    ASSERT_TRUE(last.Next(&owned));
    EXPECT_EQ(owned.payload.bytes(), std::string(8, 'c'));
    EXPECT_FALSE(last.Next(&owned));
    EXPECT_TRUE(last.Skipped().empty());
    store.Close();
    EXPECT_EQ(test::ReadFile(path), before);
  }
}

TEST(VerdictTable, AChunkThatDoesNotMatchItsSum) {
  Summed s("summed");
  inspect::OpenStatus status;
  {
    auto look = inspect::Inspection::Open(s.path.c_str(), &status);
    ASSERT_TRUE(look);
    const inspect::Judgement j = look->Judge(inspect::Scope::kPayloads);
    EXPECT_TRUE(j.Sound()) << j.First().text;
    EXPECT_EQ(j.payloads_compared, 3);
  }
  s.Flip(format::kChunkHeaderSize + 3);
  const Bytes before = test::ReadFile(s.path);

  EXPECT_EQ(CheckStore(s.path.c_str()).status, CheckStatus::kSound);
  {
    auto look = inspect::Inspection::Open(s.path.c_str(), &status);
    ASSERT_TRUE(look);
    EXPECT_TRUE(look->Judge(inspect::Scope::kAll).Sound());
    inspect::SpaceFigures figures;
    EXPECT_TRUE(look->Space(&figures));
    const inspect::Judgement j = look->Judge(inspect::Scope::kPayloads);
    ASSERT_EQ(j.total, 1);
    const inspect::Violation v = j.First();
    EXPECT_STREQ(inspect::RuleName(v.rule), "chunk-checksum");
    EXPECT_EQ(v.offset, s.chunk);
    EXPECT_EQ(v.text, "slot 1 (time " + std::to_string(kT0 + 2) +
                          "): chunk does not match its checksum");
    EXPECT_STREQ(inspect::DamageMessage(v), "Damaged data chunk.");
    EXPECT_EQ(j.payloads_compared, 2);
    // One chunk judged alone says the same.
    inspect::ChunkView c;
    ASSERT_EQ(look->JudgeSlot(look->SlotAtRank(1), &c), inspect::Rule::kNone);
    std::uint32_t crc = 0;
    EXPECT_EQ(look->JudgePayload(c, nullptr, &crc), inspect::Rule::kChunkChecksum);
    EXPECT_NE(crc, 0u);
  }
  {
    test::P reader(s.path, test::P::read_mode, 5, 1);
    EXPECT_EQ(test::Thrown([&] { test::ReadBack(reader); }), "Damaged data chunk.");
  }
  const CompactResult compacted = CompactStore(s.path.c_str());
  EXPECT_EQ(compacted.status, CompactStatus::kDamaged) << compacted.summary;
  EXPECT_NE(compacted.summary.find("does not match its checksum"), std::string::npos);
  EXPECT_EQ(test::ReadFile(s.path), before);
  EXPECT_FALSE(test::TemporaryFileLeft(s.path));
}

// Compaction reopens a damaged store with checksums to mend what recovery
// mends, unless a chunk does not match: then the store is refused before
// the reopening writes a byte.
TEST(VerdictTable, CompactionMendsAStoreWithChecksumsOnlyWhenEveryChunkMatches) {
  for (const bool mismatch : {false, true}) {
    SCOPED_TRACE(mismatch ? "a chunk does not match" : "every chunk matches");
    Summed s("summed-mend");
    if (mismatch) s.Flip(format::kChunkHeaderSize);
    // The header's last time wrong: recovery derives it from the ring again.
    StoreImage img = StoreImage::FromFile(s.path);
    img.Put64(at::kLastTime, kT0 + 1);
    img.Save(s.path);
    const Bytes before = test::ReadFile(s.path);
    const CompactResult compacted = CompactStore(s.path.c_str());
    if (!mismatch) {
      EXPECT_EQ(compacted.status, CompactStatus::kCompacted) << compacted.summary;
      test::P reader(s.path, test::P::read_mode, 5, 1);
      EXPECT_EQ(test::ReadBack(reader).size(), 3u);
      continue;
    }
    EXPECT_EQ(compacted.status, CompactStatus::kDamaged) << compacted.summary;
    EXPECT_EQ(test::ReadFile(s.path), before);
    EXPECT_FALSE(test::TemporaryFileLeft(s.path));
  }
}

}  // namespace
}  // namespace korveth
