// The verdict table of docs/design.md: each kind of damage, and what each
// part of the library does with a store that has it. The checker reports
// it, the append open refuses it (or recovery mends it), compaction refuses
// it, the inspection's figures are not made, and wherever the verdict is a
// refusal the file's bytes are as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korveth/Check.h"
#include "korveth/Compact.h"
#include "korveth/Inspect.h"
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

}  // namespace
}  // namespace korveth
