// The inspection layer on store files built byte by byte: the snapshot, the
// walks in ring and age order, the free-list walk, the judgements of single
// records and the space figures.
#include "korveth/Inspect.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"

namespace korveth {
namespace {

using inspect::Inspection;
using inspect::Rule;
using test::StoreImage;

// A wrapped ring of 4 slots: cursor on slot 1 (the oldest), slot 0 the
// newest; slot 2 has no data; the free list holds one filled item and one
// empty one.
StoreImage Wrapped() {
  // The live records are slots 0 to 3 with times 105, 102, 103 and 104. The expected figures in
  // the tests below follow from the capacities and sizes given here, so a change to one must be
  // carried through to them.
  StoreImage img = StoreImage::Empty(4, 1);
  const std::int64_t c1 = img.AddChunk(102, 10, 7);
  const std::int64_t c3 = img.AddChunk(104, 20, 20);
  // A chunk that holds no data still counts as live: it adds 5 to the capacity and 0 to the size.
  const std::int64_t c0 = img.AddChunk(105, 5, 0);
  const std::int64_t freed = img.AddChunk(101, 30, 30);
  // The item's size repeats the chunk's capacity of 30, and the empty item after it names no
  // chunk. That gives two free items but one free chunk of 30 bytes.
  img.AddFreeItem(freed, 30);
  img.AddFreeItem(0, 0);
  img.SetSlot(0, 105, c0);
  img.SetSlot(1, 102, c1);
  img.SetSlot(2, 103, 0);
  img.SetSlot(3, 104, c3);
  // Three full laps and the cursor on slot 1 make 3 * 4 + 1 = 13 writes. The times 102 and 105 are
  // those of the oldest slot and the newest.
  img.SetCursor(1, 3, 102, 105);
  return img;
}

// Saves the image under `name` and opens it. The status check does not end the test, since a
// function that returns a value cannot use a fatal assertion, so callers must assert the pointer
// before using it.
std::unique_ptr<Inspection> Look(const StoreImage& img, const std::string& name) {
  const std::string path = test::TempPath(name);
  img.Save(path);
  inspect::OpenStatus status;
  std::unique_ptr<Inspection> look = Inspection::Open(path.c_str(), &status);
  EXPECT_EQ(status, inspect::OpenStatus::kOpen);
  return look;
}

TEST(Inspection, WalksASoundStoreInRingAndAgeOrder) {
  StoreImage img = Wrapped();
  auto look = Look(img, "wrapped");
  ASSERT_TRUE(look);
  EXPECT_EQ(look->file_size(), img.size());
  EXPECT_TRUE(look->header_verdict().Sound());
  EXPECT_EQ(look->Slots(), 4);
  EXPECT_EQ(look->Written(), 4);
  EXPECT_EQ(look->WriteCount(), 3 * 4 + 1);

  std::vector<std::int64_t> by_rank, by_age;
  ASSERT_TRUE(look->ForEachSlot(false, [&](const inspect::SlotView& s) {
    by_rank.push_back(s.timestamp);
    return true;
  }));
  ASSERT_TRUE(look->ForEachSlot(true, [&](const inspect::SlotView& s) {
    by_age.push_back(s.timestamp);
    return true;
  }));
  // Rank is the position in the ring, so the newest slot comes first here. Age order starts at the
  // cursor and wraps round to slot 0. Slot 2 appears in both, though it has no chunk.
  EXPECT_EQ(by_rank, (std::vector<std::int64_t>{105, 102, 103, 104}));
  EXPECT_EQ(by_age, (std::vector<std::int64_t>{102, 103, 104, 105}));

  const inspect::FreeWalk walk = look->WalkFreeList();
  EXPECT_TRUE(walk.Whole());
  ASSERT_EQ(walk.items.size(), 2u);
  EXPECT_EQ(look->JudgeFreeItem(walk.items[0]), Rule::kNone);

  EXPECT_TRUE(look->Judge().Sound());
  inspect::SpaceFigures f;
  ASSERT_TRUE(look->Space(&f));
  EXPECT_EQ(f.file_bytes, img.size());
  // Slot 2 adds nothing, which leaves capacities of 10 + 20 + 5 = 35 and sizes of 7 + 20 + 0 = 27.
  // The held figure adds one chunk header for each of the three.
  EXPECT_EQ(f.live_chunks, 3);
  EXPECT_EQ(f.live_capacity, 35);
  EXPECT_EQ(f.live_size, 27);
  EXPECT_EQ(f.live_held, 35 + 3 * format::kChunkHeaderSize);
  EXPECT_EQ(f.free_items, 2);
  EXPECT_EQ(f.free_chunks, 1);
  EXPECT_EQ(f.free_bytes, 30);
}

// Each case breaks one rule; the judgement names it, and the space figures
// are refused wherever the structure broke.
TEST(Inspection, NamesTheRuleABrokenRecordBreaks) {
  struct Case {
    const char* name;
    Rule rule;
    void (*damage)(StoreImage&);
  };
  // A damage may break a second rule as well. In "twice", slot 3 keeps the time 104 while the
  // chunk it now shares is stamped 102. The expected rule is therefore looked for among all
  // violations, not just at the front.
  const Case cases[] = {
      {"stamp", Rule::kChunkStamp,
       [](StoreImage& img) { img.Put64(img.slot(3)._offset + format::at::kChunkTimestamp, 99); }},
      {"twice", Rule::kChunkNamedTwice,
       [](StoreImage& img) { img.SetSlot(3, 104, img.slot(1)._offset); }},
      {"capacity_max", Rule::kChunkCapacity,
       [](StoreImage& img) { img.Put64(img.slot(3)._offset + format::at::kChunkCapacity, INT64_MAX); }},
      {"free_names_live", Rule::kChunkNamedTwice,
       [](StoreImage& img) {
         // The size is set to 20, the capacity of slot 3's chunk, so that the item fits the chunk
         // it names and the double naming is what stands out.
         const std::int64_t head = img.header()._free_list;
         img.Put64(head + format::at::kFreeData, img.slot(3)._offset);
         img.Put64(head + format::at::kFreeSize, 20);
       }},
      {"cycle", Rule::kFreeCycle,
       [](StoreImage& img) {
         // Pointing the second item back at the head closes a loop of two, which a walk that only
         // waits for a zero link would never leave.
         const std::int64_t head = img.header()._free_list;
         const std::int64_t second = img.free_item(head)._next;
         img.Put64(second + format::at::kFreeNext, head);
       }},
      {"past_end", Rule::kChunkOutside,
       [](StoreImage& img) { img.SetSlot(3, 104, img.size() + 1000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreImage img = Wrapped();
    c.damage(img);
    auto look = Look(img, c.name);
    ASSERT_TRUE(look);
    const inspect::Judgement all = look->Judge();
    ASSERT_FALSE(all.Sound());
    bool named = false;
    for (const inspect::Violation& v : all.violations) named = named || v.rule == c.rule;
    EXPECT_TRUE(named) << all.First().text;
    // For the stamp case this holds whatever the structure scope says; every other case must fail
    // within that scope alone.
    EXPECT_FALSE(look->Judge(inspect::Scope::kStructure).Sound() && c.rule != Rule::kChunkStamp);
    inspect::SpaceFigures f;
    inspect::Violation why;
    if (c.rule != Rule::kChunkStamp) {
      EXPECT_FALSE(look->Space(&f, &why));
      EXPECT_NE(why.rule, Rule::kNone);
    }
  }
}

// The overlap test in parts of the data area, as a store that names more
// records than the budget is tested, finds what one sweep finds: each
// overlap once, in the order of the file.
TEST(Inspection, OverlapsFoundInPartsAreTheOnesFoundAtOnce) {
  StoreImage img = Wrapped();
  // Slot 3 names slot 1's chunk, a free item names slot 0's, and the chunk
  // of slot 1 reaches over slot 0's.
  img.SetSlot(3, 104, img.slot(1)._offset);
  const std::int64_t head = img.header()._free_list;
  img.Put64(head + format::at::kFreeData, img.slot(0)._offset);
  img.Put64(head + format::at::kFreeSize, 5);
  // Chunk 1 was added before chunks 3 and 0, so a capacity of 100 instead of 10 carries its end
  // past both starts.
  img.Put64(img.slot(1)._offset + format::at::kChunkCapacity, 100);
  auto look = Look(img, "overlaps_in_parts");
  ASSERT_TRUE(look);
  // Rule, offset and text go into one string, so comparing the lists also catches a changed order
  // or a repeated finding.
  auto described = [](const inspect::Judgement& j) {
    std::vector<std::string> out;
    for (const inspect::Violation& v : j.violations)
      out.push_back(std::string(inspect::RuleName(v.rule)) + " " + std::to_string(v.offset) + " " +
                    v.text);
    return out;
  };
  const std::vector<std::string> at_once = described(look->Judge());
  // Guards against an empty comparison: the three damages must yield at least three overlap
  // findings before the budgets are tried.
  std::size_t overlaps = 0;
  for (const std::string& v : at_once)
    overlaps += v.rfind("overlap", 0) == 0 || v.rfind("chunk-named-twice", 0) == 0;
  ASSERT_GE(overlaps, 3u);
  for (std::int64_t budget : {1, 2, 3, 5}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    look->SetOverlapBudget(budget);
    EXPECT_EQ(described(look->Judge()), at_once);
  }
}

TEST(Inspection, SingleRecordJudgements) {
  StoreImage img = Wrapped();
  img.Put64(img.slot(3)._offset + format::at::kChunkTimestamp, 99);
  auto look = Look(img, "single");
  ASSERT_TRUE(look);
  ASSERT_TRUE(look->LoadRing());
  inspect::Violation why;
  // Rank 3 is slot 3, whose time 104 disagrees with the stamp 99. The violation's offset is that
  // of the chunk, not of the slot.
  EXPECT_EQ(look->JudgeSlot(look->SlotAtRank(3), nullptr, &why), Rule::kChunkStamp);
  EXPECT_EQ(why.offset, img.slot(3)._offset);
  EXPECT_EQ(look->JudgeSlot(look->SlotAtRank(1)), Rule::kNone);
  EXPECT_EQ(look->JudgeSlot(look->SlotAtRank(2)), Rule::kNone);  // no chunk
  inspect::ChunkView c;
  // One byte before the end of the file there is no room for a chunk header.
  EXPECT_EQ(look->ReadChunk(img.size() - 1, &c, &why), Rule::kChunkOutside);
  EXPECT_EQ(std::string(inspect::RuleName(Rule::kChunkStamp)), "chunk-stamp");
}

TEST(Inspection, RefusesWhatIsNoStoreFile) {
  inspect::OpenStatus status;
  const std::string missing = test::TempPath("missing");
  EXPECT_FALSE(Inspection::Open(missing.c_str(), &status));
  EXPECT_EQ(status, inspect::OpenStatus::kCannotOpen);
  EXPECT_FALSE(Inspection::Open(test::TempPath("").c_str(), &status));
  EXPECT_EQ(status, inspect::OpenStatus::kCannotOpen);
  const std::string shorter = test::TempPath("short");
  test::WriteFile(shorter, test::Bytes(50, 0));
  // Starts at -1 so that the 50 below proves Open reports the size even when it refuses the file.
  std::int64_t size = -1;
  EXPECT_FALSE(Inspection::Open(shorter.c_str(), &status, &size));
  EXPECT_EQ(status, inspect::OpenStatus::kTooShort);
  EXPECT_EQ(size, 50);
}

TEST(Inspection, WriteCountThatDoesNotFitIsUnknown) {
  StoreImage img = Wrapped();
  // Half of INT64_MAX fits as a lap count, but times four slots it exceeds 64 bits. The count is
  // then given as -1, while the store still opens.
  img.Put64(format::at::kRecycling, INT64_MAX / 2);
  auto look = Look(img, "wraps");
  ASSERT_TRUE(look);
  EXPECT_EQ(look->WriteCount(), -1);
}

}  // namespace
}  // namespace korveth
