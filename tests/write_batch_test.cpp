/*
 * Checks how a batch of pending writes joins them into runs, answers reads from them and hands
 * them to a flush callback. Runs are keyed by start offset, and a later write wins where two
 * overlap. The table-driven cases compare the run map after a series of adds; the tests after them
 * cover reads, flush order, a flush that throws and the limit that makes a batch full.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "WriteBatch.h"

namespace korveth {
namespace {

using ulv::WriteBatch;
using Runs = std::map<std::int64_t, std::string>;

struct AddCase {
  // Becomes part of the generated test name, so it must be unique in the list and hold only
  // characters gtest accepts there.
  const char* name;
  // Added in this order, which matters: the later write's bytes replace earlier ones.
  std::vector<std::pair<std::int64_t, std::string>> writes;
  Runs runs;
};

class WriteBatchRuns : public ::testing::TestWithParam<AddCase> {};

TEST_P(WriteBatchRuns, MergeOverlappingAndTouchingWrites) {
  WriteBatch batch;
  for (const auto& w : GetParam().writes) {
    batch.Add(w.first, w.second.data(), static_cast<std::int64_t>(w.second.size()));
  }
  EXPECT_EQ(batch.Runs(), GetParam().runs);
}

// Two runs join once no byte lies between them: "ab" at 10 ends before 12, so a write at 12
// extends it, while one at 13 leaves byte 12 unheld and stays apart. In CoversSeveral, 12 bytes at
// 9 reach through 20 and swallow three runs, but not the one at 30.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteBatchRuns,
    ::testing::Values(
        AddCase{"Apart", {{10, "ab"}, {20, "cd"}}, {{10, "ab"}, {20, "cd"}}},
        AddCase{"GapOfOneByte", {{10, "ab"}, {13, "c"}}, {{10, "ab"}, {13, "c"}}},
        AddCase{"RightAfter", {{10, "ab"}, {12, "cd"}}, {{10, "abcd"}}},
        AddCase{"RightBefore", {{12, "cd"}, {10, "ab"}}, {{10, "abcd"}}},
        AddCase{"Inside", {{10, "abcdef"}, {12, "XY"}}, {{10, "abXYef"}}},
        AddCase{"SameRange", {{10, "abcd"}, {10, "WXYZ"}}, {{10, "WXYZ"}}},
        AddCase{"OverTheTail", {{10, "abcd"}, {12, "XYZ"}}, {{10, "abXYZ"}}},
        AddCase{"OverTheHead", {{10, "abcd"}, {8, "XYZ"}}, {{8, "XYZbcd"}}},
        AddCase{"BridgesTwoTouching", {{10, "ab"}, {14, "ef"}, {12, "cd"}}, {{10, "abcdef"}}},
        AddCase{"ExtendsIntoTheNext", {{10, "ab"}, {15, "z"}, {12, "cde"}}, {{10, "abcdez"}}},
        AddCase{"CoversSeveral",
                {{10, "ab"}, {14, "cd"}, {18, "ef"}, {30, "q"}, {9, "0123456789AB"}},
                {{9, "0123456789AB"}, {30, "q"}}},
        AddCase{
            "OverlapsOneTouchesNext", {{10, "abcd"}, {16, "gh"}, {12, "WXYZ"}}, {{10, "abWXYZgh"}}},
        AddCase{"Empty", {{10, ""}}, {}}),
    [](const ::testing::TestParamInfo<AddCase>& info) { return std::string(info.param.name); });

TEST(WriteBatch, ReadServesOnlyARangeOneRunHolds) {
  WriteBatch batch;
  batch.Add(10, "abcd", 4);
  batch.Add(20, "ef", 2);
  struct Case {
    std::int64_t offset;
    std::int64_t length;
    WriteBatch::Found found;
    std::string bytes;
  };
  // The runs hold 10 to 13 and 20 to 21. Reading 6 bytes at 14 fits exactly in the gap, so nothing
  // is found; 8 bytes at 13 touch both runs but cross the gap, so only part is.
  const Case cases[] = {
      {11, 2, WriteBatch::Found::kAll, "bc"},   {10, 4, WriteBatch::Found::kAll, "abcd"},
      {0, 5, WriteBatch::Found::kNothing, ""},  {14, 6, WriteBatch::Found::kNothing, ""},
      {22, 8, WriteBatch::Found::kNothing, ""}, {8, 4, WriteBatch::Found::kPart, ""},
      {13, 8, WriteBatch::Found::kPart, ""},    {19, 2, WriteBatch::Found::kPart, ""},
  };
  for (const Case& c : cases) {
    std::string into(static_cast<std::size_t>(c.length), '.');
    EXPECT_EQ(batch.Read(c.offset, &into[0], c.length), c.found) << c.offset << "+" << c.length;
    // For the other results the buffer's content is left unchecked.
    if (c.found == WriteBatch::Found::kAll) {
      EXPECT_EQ(into, c.bytes);
    }
  }
}

TEST(WriteBatch, FlushWritesFromTheHighestOffsetDown) {
  WriteBatch batch;
  batch.Add(0, "header", 6);
  batch.Add(200, "chunk", 5);
  batch.Add(100, "slot", 4);
  std::vector<std::pair<std::int64_t, std::string>> written;
  batch.Flush([&](std::int64_t offset, const char* data, std::int64_t length) {
    written.emplace_back(offset, std::string(data, static_cast<std::size_t>(length)));
  });
  // Offset order decides, not the order of adding, so the bytes at 0 go last.
  const std::vector<std::pair<std::int64_t, std::string>> expected = {
      {200, "chunk"}, {100, "slot"}, {0, "header"}};
  EXPECT_EQ(written, expected);
  EXPECT_TRUE(batch.Empty());
}

TEST(WriteBatch, FailedFlushKeepsTheRunsNotWritten) {
  WriteBatch batch;
  batch.Add(0, "a", 1);
  batch.Add(10, "b", 1);
  batch.Add(20, "c", 1);
  int calls = 0;
  EXPECT_THROW(batch.Flush([&](std::int64_t, const char*, std::int64_t) {
    if (++calls == 2) throw "Can't read all data";
  }),
               const char*);
  // The run at 20 was handed over first and is gone; the one at 10, whose callback threw, stays
  // with the one at 0.
  EXPECT_EQ(batch.Runs(), (Runs{{0, "a"}, {10, "b"}}));
}

TEST(WriteBatch, FullAfterFourMebibytesUntilFlushed) {
  WriteBatch batch;
  const std::string piece(1 << 20, 'x');
  for (int i = 0; i < 3; ++i) batch.Add(0, piece.data(), 1 << 20);
  // Rewrites of held bytes count: the holder flushes by bytes handed in.
  EXPECT_FALSE(batch.Full());
  batch.Add(0, piece.data(), 1 << 20);
  EXPECT_TRUE(batch.Full());
  // Four adds of 1 MiB at one offset fill the batch although it holds a single 1 MiB run.
  EXPECT_EQ(batch.Runs().size(), 1u);
  batch.Flush([](std::int64_t, const char*, std::int64_t) {});
  EXPECT_FALSE(batch.Full());
}

}  // namespace
}  // namespace korveth
