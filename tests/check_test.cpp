// The integrity check on store files built byte by byte here, so that each
// invariant can be broken on its own.
#include "korveth/Check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "korveth/StoreFormat.h"
#include "test_util.h"

namespace korveth {
namespace {

// Checks CheckStore against store files whose every field the test controls. A test builds an
// image in memory, by Image for a new store or WrappedStore for one with chunks and a free list,
// changes fields through Put64, SetSlot or the raw bytes, and saves it; the check then reads the
// file by its path. Results are compared by status or verdict, by the offset of a finding and by
// words in its text, so a rule that fires at the wrong place fails too. Damage has to be done
// before Save, and expected offsets come from the same image.
std::string TempPath(const std::string& name) { return test::TempPath(name); }

namespace at = format::at;
using test::StoreImage;

// A new store image of `slots` slots of `interval` seconds, saved under `name`.
StoreImage Image(std::int64_t slots, std::int32_t interval = 1) {
  // The total time is a whole multiple of the interval by construction: Image(5, 2) asks for 10
  // seconds in steps of 2, which gives 5 slots.
  return StoreImage::Empty(slots * interval, interval);
}
// The file gets the image as it is at this call; later changes to the image do not reach it.
std::string Save(const StoreImage& img, const std::string& name) {
  std::string path = TempPath(name);
  img.Save(path);
  return path;
}
// The chunk that the slot of rank `k` names.
std::int64_t ChunkOf(const StoreImage& img, std::int64_t k) { return img.slot(k)._offset; }

// A wrapped ring of 4 slots: cursor on slot 1 (the oldest, stamp 102), slot 0
// the newest (105); slots 1 and 3 hold chunks, slot 2 has no data; the free
// list holds one filled item and one empty one.
StoreImage WrappedStore() {
  // Cases below rely on this layout: the chunk of slot 3 is directly followed by that of slot 0,
  // and the filled item heads the free list with the empty one next.
  StoreImage img = Image(4);
  // The arguments are stamp, capacity and bytes held: this chunk has room for 10 bytes and holds
  // 7, so a length of 11 is the first one too long.
  std::int64_t c1 = img.AddChunk(102, 10, 7);
  std::int64_t c3 = img.AddChunk(104, 20, 20);
  std::int64_t c0 = img.AddChunk(105, 5, 0);
  std::int64_t freed = img.AddChunk(101, 30, 30);
  // A filled item carries the capacity of its chunk, here 30, and an item without a chunk carries
  // size 0.
  img.AddFreeItem(freed, 30);
  img.AddFreeItem(0, 0);
  // A slot repeats the stamp of its chunk; an offset of 0, as in slot 2, means no data.
  img.SetSlot(0, 105, c0);
  img.SetSlot(1, 102, c1);
  img.SetSlot(2, 103, 0);
  img.SetSlot(3, 104, c3);
  // Cursor slot, wrap count, first time and last time. Read from the cursor the ring goes 1, 2, 3,
  // 0 with stamps 102, 103, 104, 105, so the times must be 102 and 105.
  img.SetCursor(1, 3, 102, 105);
  return img;
}

std::string Describe(const CheckResult& r) {
  std::string s = r.summary + "\n";
  for (const CheckFinding& f : r.findings)
    s += "  " + std::to_string(f.offset) + ": " + f.text + "\n";
  return s;
}

TEST(CheckStore, SoundStores) {
  struct Case {
    const char* name;
    std::function<StoreImage()> build;
  };
  const Case cases[] = {
      {"new", [] { return Image(8); }},
      {"new_interval_2", [] { return Image(5, 2); }},
      {"filling",
       [] {
         // Slots 3 to 5 stay unwritten, which is right for a cursor on 3 and a wrap count of 0.
         // Equal stamps (100, 100), a gap longer than the interval (100 to 107) and a chunk of
         // capacity 0 must all pass.
         StoreImage img = Image(6);
         img.SetSlot(0, 100, img.AddChunk(100, 3, 3));
         img.SetSlot(1, 100, 0);
         img.SetSlot(2, 107, img.AddChunk(107, 0, 0));
         img.SetCursor(3, 0, 100, 107);
         return img;
       }},
      {"full_not_yet_wrapped_cursor_back",
       [] {
         // With the cursor back on slot 0 and a wrap count of 1, every slot has to be written;
         // slot 0 is the oldest at 50 and slot 1 the newest at 51.
         StoreImage img = Image(2);
         img.SetSlot(0, 50, 0);
         img.SetSlot(1, 51, 0);
         img.SetCursor(0, 1, 50, 51);
         return img;
       }},
      {"wrapped", WrappedStore},
      {"one_slot",
       [] {
         // The single slot is both oldest and newest, so first and last time are the same stamp.
         StoreImage img = Image(1);
         img.SetSlot(0, 9, img.AddChunk(9, 4, 4));
         img.SetCursor(0, 7, 9, 9);
         return img;
       }},
  };
  for (const Case& c : cases) {
    StoreImage img = c.build();
    CheckResult r = CheckStore(Save(img, c.name).c_str());
    EXPECT_EQ(r.status, CheckStatus::kSound) << c.name << "\n" << Describe(r);
    EXPECT_EQ(r.total_findings, 0) << c.name;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.summary.rfind("sound: ", 0), 0u) << r.summary;
  }
  // Slot 2 counts as written though it has no data, and slot 0 counts as having data though its
  // chunk holds 0 bytes.
  CheckResult r = CheckStore(Save(WrappedStore(), "counts").c_str());
  EXPECT_EQ(r.slots, 4);
  EXPECT_EQ(r.written_slots, 4);
  EXPECT_EQ(r.slots_with_data, 3);
  EXPECT_EQ(r.free_items, 2);
  EXPECT_EQ(r.filled_free_items, 1);
}

// Each case breaks one invariant of the wrapped store and names the offset
// and the words the finding must carry.
TEST(CheckStore, EachViolationIsFoundAtItsOffset) {
  struct Case {
    const char* name;
    std::function<std::int64_t(StoreImage&)> damage;  // returns the offset expected
    const char* words;
  };
  const Case cases[] = {
      {"header_size",
       [](StoreImage& i) {
         i.Put64(at::kHeaderSizeField, 100);
         return at::kHeaderSizeField;
       },
       "header size"},
      {"total_time_zero",
       [](StoreImage& i) {
         i.Put64(at::kTotalTime, 0);
         return at::kTotalTime;
       },
       "multiple"},
      {"ring_end",
       [](StoreImage& i) {
         // Four slots end where a fifth would start; this end leaves room for three, against a
         // total time that asks for four.
         i.Put64(at::kEndIndex, i.SlotAt(3));
         return at::kEndIndex;
       },
       "end of the ring"},
      {"cursor_misaligned",
       [](StoreImage& i) {
         i.Put64(at::kIndex, i.SlotAt(0) + 6);
         return at::kIndex;
       },
       "cursor"},
      {"cursor_past_ring",
       [](StoreImage& i) {
         // The end offset is one past the last slot, so the upper bound for the cursor is
         // exclusive.
         i.Put64(at::kIndex, i.header()._end_index_offset);
         return at::kIndex;
       },
       "cursor"},
      {"data_end_past_file",
       [](StoreImage& i) {
         i.Put64(at::kFirstFreeSpace, 1 << 20);
         return at::kFirstFreeSpace;
       },
       "data area"},
      {"free_head_outside",
       [](StoreImage& i) {
         i.Put64(at::kFreeList, 50);
         return at::kFreeList;
       },
       "free list head"},
      {"slot_chunk_outside",
       [](StoreImage& i) {
         // An offset of 40 lies inside the header. It must not be 0, which would mean no data, and
         // the finding is placed at the slot because there is no chunk to point to.
         i.Put64(i.SlotAt(3) + at::kSlotOffset, 40);
         return i.SlotAt(3);
       },
       "outside the data area"},
      {"chunk_capacity_too_long",
       [](StoreImage& i) {
         std::int64_t c = ChunkOf(i, 1);
         i.Put64(c + at::kChunkCapacity, 1 << 20);
         return c;
       },
       "capacity"},
      {"chunk_data_len_over_capacity",
       [](StoreImage& i) {
         std::int64_t c = ChunkOf(i, 1);
         i.Put64(c + at::kChunkDataLen, 11);
         return c;
       },
       "holds 11 bytes"},
      {"chunk_data_len_negative",
       [](StoreImage& i) {
         // A test against the capacity alone would let -1 pass, so the lower bound needs its own
         // case.
         std::int64_t c = ChunkOf(i, 1);
         i.Put64(c + at::kChunkDataLen, -1);
         return c;
       },
       "holds -1 bytes"},
      {"chunk_stamp",
       [](StoreImage& i) {
         std::int64_t c = ChunkOf(i, 3);
         i.Put64(c + at::kChunkTimestamp, 99);
         return c;
       },
       "stamp"},
      {"two_slots_one_chunk",
       [](StoreImage& i) {
         i.Put64(i.SlotAt(0) + at::kSlotOffset, ChunkOf(i, 3));
         // One chunk can match only one of its two slots: 105 suits slot 0 and disagrees with slot
         // 3 at 104. Further findings are therefore possible beside the one looked for.
         i.Put64(ChunkOf(i, 3) + at::kChunkTimestamp, 105);
         return ChunkOf(i, 3);
       },
       "named twice"},
      {"slot_and_free_item_one_chunk",
       [](StoreImage& i) {
         std::int64_t item = i.header()._free_list;
         std::int64_t c = ChunkOf(i, 1);
         i.Put64(item + at::kFreeData, c);
         // The size is set to 10, the capacity of the chunk of slot 1, so that the item agrees
         // with its new chunk and only the sharing is wrong.
         i.Put64(item + at::kFreeSize, 10);
         return c;
       },
       "named twice"},
      {"chunk_overlaps_next_chunk",
       [](StoreImage& i) {
         // Growing the capacity from 20 to 40 runs over the start of the chunk that follows. The
         // finding is placed at the later chunk, the one run into.
         i.Put64(ChunkOf(i, 3) + at::kChunkCapacity, 40);
         return ChunkOf(i, 0);
       },
       "overlaps"},
      {"unwritten_slot_in_written_part",
       [](StoreImage& i) {
         i.SetSlot(2, 0, 0);
         return i.SlotAt(2);
       },
       "never been written"},
      {"times_out_of_order",
       [](StoreImage& i) {
         // Slot 2 itself is later than slot 1 and so in order; the break shows at slot 3, whose
         // 104 comes after 200.
         i.Put64(i.SlotAt(2) + at::kSlotTimestamp, 200);
         return i.SlotAt(3);
       },
       "earlier"},
      {"first_time",
       [](StoreImage& i) {
         i.Put64(at::kFirstTime, 101);
         return at::kFirstTime;
       },
       "first time"},
      {"last_time",
       [](StoreImage& i) {
         i.Put64(at::kLastTime, 106);
         return at::kLastTime;
       },
       "last time"},
      {"free_cycle",
       [](StoreImage& i) {
         std::int64_t a = i.header()._free_list, b = i.free_item(a)._next;
         // The walk goes a, b, a. The finding belongs to b, whose link closes the cycle, and not
         // to the item reached twice.
         i.Put64(b + at::kFreeNext, a);
         return b;
       },
       "cycle"},
      {"free_self_cycle",
       [](StoreImage& i) {
         std::int64_t a = i.header()._free_list;
         i.Put64(a + at::kFreeNext, a);
         return a;
       },
       "cycle"},
      {"free_next_outside",
       [](StoreImage& i) {
         std::int64_t b = i.free_item(i.header()._free_list)._next;
         i.Put64(b + at::kFreeNext, 8);
         return b;
       },
       "outside the data area"},
      {"free_item_own_offset",
       [](StoreImage& i) {
         std::int64_t a = i.header()._free_list;
         i.Put64(a + at::kFreeOffset, 0);
         return a;
       },
       "its offset"},
      {"free_item_size",
       [](StoreImage& i) {
         std::int64_t a = i.header()._free_list;
         i.Put64(a + at::kFreeSize, 29);
         return a;
       },
       "size 29"},
      {"empty_free_item_with_size",
       [](StoreImage& i) {
         std::int64_t b = i.free_item(i.header()._free_list)._next;
         i.Put64(b + at::kFreeSize, 5);
         return b;
       },
       "empty"},
      {"free_chunk_outside",
       [](StoreImage& i) {
         std::int64_t a = i.header()._free_list;
         // The first free offset is where the data area ends, so a chunk may not start there.
         i.Put64(a + at::kFreeData, i.header()._first_free_space);
         return a;
       },
       "outside the data area"},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh image, so no damage carries over into the next.
    StoreImage img = WrappedStore();
    std::int64_t offset = c.damage(img);
    CheckResult r = CheckStore(Save(img, c.name).c_str());
    EXPECT_EQ(r.status, CheckStatus::kDamaged) << c.name << "\n" << Describe(r);
    bool found = false;
    // Offset and words must meet in the same finding, but it may stand anywhere in the list, since
    // one damaged field can break several rules.
    for (const CheckFinding& f : r.findings)
      found = found || (f.offset == offset && f.text.find(c.words) != std::string::npos);
    EXPECT_TRUE(found) << c.name << ": no finding at " << offset << " with \"" << c.words << "\"\n"
                       << Describe(r);
    // These cases stay under the cap on listed findings, so the total and the list agree.
    EXPECT_EQ(r.total_findings, static_cast<std::int64_t>(r.findings.size()));
    EXPECT_EQ(r.summary.rfind("damaged: ", 0), 0u) << r.summary;
  }
}

TEST(CheckStore, SplitOfWrittenSlotsFollowsWrapCount) {
  // A ring that has not wrapped must have nothing written from the cursor on.
  StoreImage img = Image(4);
  img.SetSlot(0, 10, 0);
  img.SetSlot(1, 11, 0);
  img.SetSlot(2, 12, 0);
  // The cursor is on slot 1 with a wrap count of 0, so only slot 0 may be written. Slots 1 and 2
  // both break that, and the first finding is at slot 1.
  img.SetCursor(1, 0, 10, 10);
  CheckResult r = CheckStore(Save(img, "unwrapped").c_str());
  // Stops the test here on another status, since findings[0] must not be read from an empty list.
  ASSERT_EQ(r.status, CheckStatus::kDamaged);
  EXPECT_EQ(r.findings[0].offset, img.SlotAt(1));
  EXPECT_NE(r.findings[0].text.find("has not wrapped"), std::string::npos) << Describe(r);

  // A wrapped ring must have every slot written.
  StoreImage full = Image(3);
  full.SetSlot(0, 10, 0);
  full.SetSlot(1, 11, 0);
  // A wrap count of 1 calls for three written slots, and slot 2 was left untouched.
  full.SetCursor(0, 1, 10, 11);
  r = CheckStore(Save(full, "wrapped").c_str());
  ASSERT_EQ(r.status, CheckStatus::kDamaged);
  EXPECT_EQ(r.findings[0].offset, full.SlotAt(2));
}

TEST(CheckStore, UnreadableFiles) {
  EXPECT_EQ(CheckStore(nullptr).status, CheckStatus::kUnreadable);
  CheckResult missing = CheckStore(TempPath("does_not_exist").c_str());
  EXPECT_EQ(missing.status, CheckStatus::kUnreadable);
  EXPECT_EQ(missing.summary, "unreadable: cannot open the file for reading");

  StoreImage img = Image(4);
  // Too short to hold a header, yet the result still has to report the file's size.
  img.bytes().resize(50);
  CheckResult short_file = CheckStore(Save(img, "short").c_str());
  EXPECT_EQ(short_file.status, CheckStatus::kUnreadable);
  EXPECT_EQ(short_file.file_size, 50);
  EXPECT_NE(short_file.summary.find("shorter"), std::string::npos);

  // A read that fails part way through the file.
  std::string path = Save(WrappedStore(), "read_fails");
  // The file is saved before the faulty environment is installed, so saving does not use up the
  // armed fault.
  test::FaultEnv env;
  test::ScopedEnv installed(&env);
  env.Arm(5, test::FaultEnv::Action::kFail, test::FaultEnv::kRead);
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kUnreadable);
  // Shows that the check got as far as the failing read, and was not refused earlier for another
  // reason.
  EXPECT_TRUE(env.fired());
}

// The verdict is the one naming of every front end: a file that holds no
// store is told apart from a damaged store, and a finding names its rule.
TEST(CheckStore, VerdictNamesWhatIsNoStore) {
  struct Case {
    const char* name;
    std::function<void(StoreImage&)> damage;
    CheckVerdict verdict;
    const char* rule;  // of the first finding, "" for none
  };
  // The short and empty files give no finding, as there is no whole header to judge. The 300 bytes
  // of junk are long enough for one, so there the header rule is named.
  const Case cases[] = {
      {"sound", [](StoreImage&) {}, CheckVerdict::kSound, ""},
      {"short", [](StoreImage& i) { i.bytes().resize(50); }, CheckVerdict::kNotAStore, ""},
      {"empty", [](StoreImage& i) { i.bytes().clear(); }, CheckVerdict::kNotAStore, ""},
      {"junk", [](StoreImage& i) { i.bytes().assign(300, 1); }, CheckVerdict::kNotAStore, "header"},
      {"ring_elsewhere", [](StoreImage& i) { i.Put64(at::kBeginIndex, 112); },
       CheckVerdict::kNotAStore, "header"},
      // A store whose other header fields broke is a damaged store.
      {"total_time_zero", [](StoreImage& i) { i.Put64(at::kTotalTime, 0); },
       CheckVerdict::kDamaged, "header"},
      // What a write cut short leaves, which the next writer mends.
      {"stamp", [](StoreImage& i) { i.Put64(ChunkOf(i, 1) + at::kChunkTimestamp, 99); },
       CheckVerdict::kInterruptedWrite,
       "chunk-stamp"},
  };
  for (const Case& c : cases) {
    StoreImage img = WrappedStore();
    c.damage(img);
    const CheckResult r = CheckStore(Save(img, std::string("verdict_") + c.name).c_str());
    EXPECT_EQ(VerdictOf(r), c.verdict) << c.name << ": " << r.summary;
    EXPECT_EQ(r.not_a_store.empty(), c.verdict != CheckVerdict::kNotAStore) << c.name;
    // A case without a rule expects no findings at all, and one with a rule expects at least one.
    ASSERT_EQ(r.findings.empty(), std::string(c.rule).empty()) << c.name;
    if (!r.findings.empty()) {
      EXPECT_EQ(r.findings[0].rule, c.rule) << c.name;
    }
  }
  // A missing file and a file that is too short share the status kUnreadable; only the verdict
  // tells them apart.
  EXPECT_EQ(VerdictOf(CheckStore(TempPath("verdict_missing").c_str())), CheckVerdict::kUnreadable);
  EXPECT_STREQ(CheckVerdictName(CheckVerdict::kNotAStore), "not-a-store");
  EXPECT_STREQ(CheckVerdictName(CheckVerdict::kInterruptedWrite), "interrupted");
}

TEST(CheckStore, DamagedHeaderStopsBeforeTheRing) {
  // A ring that does not fit in the file says nothing trustworthy about slots.
  StoreImage img = Image(4);
  // Total time and ring end are raised together to 1000 slots, so the header agrees with itself
  // and only the file's length contradicts it. The slot count of 0 below shows that the ring was
  // not walked.
  img.Put64(at::kTotalTime, 1000);
  img.Put64(at::kEndIndex, img.SlotAt(1000));
  CheckResult r = CheckStore(Save(img, "ring_too_long").c_str());
  EXPECT_EQ(r.status, CheckStatus::kDamaged);
  EXPECT_EQ(r.slots, 0);
  ASSERT_FALSE(r.findings.empty());
  EXPECT_EQ(r.findings.back().offset, at::kEndIndex);

  // Found by fuzzing: offsets far apart must not overflow the arithmetic.
  StoreImage far = Image(4);
  // The distance between the two offsets is about 1.66e19, beyond the 9.22e18 that a signed 64-bit
  // value can hold, so a plain subtraction would overflow.
  far.Put64(at::kBeginIndex, -8319119876378787841);
  far.Put64(at::kEndIndex, 8319119876397239436);
  r = CheckStore(Save(far, "far_offsets").c_str());
  EXPECT_EQ(r.status, CheckStatus::kDamaged);
  EXPECT_EQ(r.findings[0].offset, at::kBeginIndex);

  // A total time so large that the ring it asks for cannot end in 64 bits:
  // compared as slot counts, it is still found to disagree with the ring.
  StoreImage huge = Image(4);
  // At an interval of 1 this asks for more than 2^60 slots. A slot has two 64-bit fields, at least
  // 16 bytes, so the ring's length would pass 2^64.
  huge.Put64(at::kTotalTime, (std::int64_t(1) << 60) + 24);
  const std::string huge_path = Save(huge, "huge_total_time");
  r = CheckStore(huge_path.c_str());
  EXPECT_EQ(r.status, CheckStatus::kDamaged);
  ASSERT_FALSE(r.findings.empty());
  EXPECT_EQ(r.findings[0].offset, at::kEndIndex);
  // Stays null if opening the store does not throw, which the assertion after the block turns into
  // a failure. The store itself must refuse the header that the check calls damaged.
  const char* refusal = nullptr;
  try {
    test::P store(huge_path, test::P::read_mode, 0, 1);
  } catch (const char* e) {
    refusal = e;
  }
  ASSERT_NE(refusal, nullptr);
  EXPECT_STREQ(refusal, "Damaged store header.");

  StoreImage zero_interval = Image(4);
  // Both fields are 0, and the finding on the interval has to come first: the total time can be
  // divided by the interval only once that is known not to be 0.
  zero_interval.Put64(at::kTotalTime, 0);
  zero_interval.Put32(at::kInterval, 0);
  r = CheckStore(Save(zero_interval, "zero_interval").c_str());
  EXPECT_EQ(r.status, CheckStatus::kDamaged);
  EXPECT_EQ(r.findings[0].offset, at::kInterval);
}

TEST(CheckStore, FindingsAreCappedButCounted) {
  // More slots than the list of findings may hold. Each slot gives exactly one finding, so the
  // total must come to 3000 while the list stops at its cap.
  const std::int64_t n = 3000;
  StoreImage img = Image(n);
  for (std::int64_t k = 0; k < n; ++k) img.SetSlot(k, 0, 8);  // unwritten slots naming chunks
  CheckResult r = CheckStore(Save(img, "many").c_str());
  EXPECT_EQ(r.status, CheckStatus::kDamaged);
  EXPECT_EQ(r.findings.size(), CheckResult::kMaxFindings);
  EXPECT_EQ(r.total_findings, n);
}

TEST(CheckStore, ProgressCountsTheRingAndChangesNoVerdict) {
  const std::string path = Save(WrappedStore(), "progress");
  for (inspect::Scope scope : {inspect::Scope::kAll, inspect::Scope::kPayloads}) {
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    CheckOptions options;
    options.scope = scope;
    options.progress = [&](std::int64_t done, std::int64_t total) {
      calls.emplace_back(done, total);
    };
    const CheckResult with = CheckStore(path.c_str(), options);
    // The same scope without a callback gives the summary to compare with.
    const CheckResult without = CheckStore(path.c_str(), scope);
    EXPECT_EQ(with.status, CheckStatus::kSound) << Describe(with);
    EXPECT_EQ(with.summary, without.summary);
    // One call for each slot with the number already done, so the last is 3 of 4 and no call
    // reports 4 of 4. The two free items add nothing to the total.
    const std::vector<std::pair<std::int64_t, std::int64_t>> want = {
        {0, 4}, {1, 4}, {2, 4}, {3, 4}};
    EXPECT_EQ(calls, want);
  }
}

}  // namespace
}  // namespace korveth
