/*
 * Tests the binary search over sorted arrays that are rotated, so that the smallest element sits
 * at a start position instead of at 0. A subclass supplies the comparison and records each probe,
 * which lets the tests check the path and the cost of a search as well as its result. Find resets
 * those records, so they describe the latest search.
 */
#include <gtest/gtest.h>

#include <vector>

#include "korveth/BinarySearch.h"

namespace korveth {
namespace {

// Searches int64 arrays by value and counts its comparisons.
class CountingSearch : public BinarySearch {
 public:
  // The array element arrives first and the key second, so `probed` lists the elements visited.
  std::int64_t CompareFunction(const void* first, const void* second) override {
    ++comparisons;
    probed.push_back(*static_cast<const std::int64_t*>(first));
    std::int64_t a = *static_cast<const std::int64_t*>(first);
    std::int64_t b = *static_cast<const std::int64_t*>(second);
    // Only the sign matters to the order, and the small test values keep the difference from
    // overflowing.
    return a - b;
  }
  std::int64_t CompareFunctionKey(const void* first, const void* second) override {
    return CompareFunction(first, second);
  }
  // A count of -2 stands for the whole array, which leaves 0 and -3 free to be passed on as real
  // counts.
  std::int64_t Find(std::int64_t key, const std::vector<std::int64_t>& a, std::int64_t start,
                    std::int64_t count = -2) {
    comparisons = 0;
    probed.clear();
    return CyclicBinarySearch(&key, a.data(), count == -2 ? std::int64_t(a.size()) : count,
                              sizeof(std::int64_t), start);
  }
  using BinarySearch::CBSCyclicToLinear;
  using BinarySearch::CBSLinearToCyclic;

  int comparisons = 0;
  std::vector<std::int64_t> probed;
};

TEST(CyclicBinarySearch, WorkedExample) {
  CountingSearch s;
  // From position 2 the order is 10, 20, 30, 40, so 40 has rank 3 and lies at (3 + 2) % 4 = 1. The
  // probes are rank 2, then rank 3.
  EXPECT_EQ(s.Find(40, {30, 40, 10, 20}, 2), 1);
  EXPECT_EQ(s.probed, (std::vector<std::int64_t>{30, 40}));
}

TEST(CyclicBinarySearch, ConversionTable) {
  // The rank is (position - start + count) % count: position 0 gives (0 - 3 + 5) % 5 = 2.
  const std::int64_t rank_of_position[] = {2, 3, 4, 0, 1};
  for (std::int64_t position = 0; position < 5; ++position) {
    EXPECT_EQ(CountingSearch::CBSCyclicToLinear(position, 5, 3), rank_of_position[position]);
  }
  // The way back is (rank + start) % count. Rank 5, one past the last, wraps to position 3 like
  // rank 0.
  const std::int64_t position_of_rank[] = {3, 4, 0, 1, 2, 3};
  for (std::int64_t rank = 0; rank <= 5; ++rank) {
    EXPECT_EQ(CountingSearch::CBSLinearToCyclic(rank, 5, 3), position_of_rank[rank]);
  }
  EXPECT_EQ(CountingSearch::CBSCyclicToLinear(3, 5, 3), 0);
  EXPECT_EQ(CountingSearch::CBSCyclicToLinear(2, 5, 3), 4);
}

TEST(CyclicBinarySearch, EmptyAndNegativeCountsCompareNothing) {
  CountingSearch s;
  std::vector<std::int64_t> a = {1, 2, 3};
  // The key 2 is in the array, so only the count can make this search fail.
  EXPECT_EQ(s.Find(2, a, 0, 0), BinarySearch::CBSNotFound);
  EXPECT_EQ(s.comparisons, 0);
  EXPECT_EQ(s.Find(2, a, 0, -3), BinarySearch::CBSNotFound);
  EXPECT_EQ(s.comparisons, 0);
}

TEST(CyclicBinarySearch, EndsAndOutsideKeys) {
  CountingSearch s;
  const std::vector<std::int64_t> a = {50, 60, 70, 10, 20, 30, 40};  // start 3
  EXPECT_EQ(s.Find(10, a, 3), 3);                                    // rank 0
  EXPECT_EQ(s.Find(70, a, 3), 2);                                    // rank count - 1
  EXPECT_EQ(s.Find(5, a, 3), BinarySearch::CBSNotFound);
  EXPECT_EQ(s.probed.back(), 10);  // down to rank 0
  EXPECT_EQ(s.Find(75, a, 3), BinarySearch::CBSNotFound);
  EXPECT_EQ(s.probed.back(), 10);  // rank count is rank 0 again
  EXPECT_EQ(s.Find(35, a, 3), BinarySearch::CBSNotFound);
  // A start of count or more behaves as start mod count.
  EXPECT_EQ(s.Find(60, a, 3 + 7), 1);
}

TEST(CyclicBinarySearch, ComparisonsStayWithinLogBound) {
  CountingSearch s;
  for (std::int64_t count : {1, 2, 3, 7, 8, 100, 1000}) {
    std::vector<std::int64_t> a(static_cast<std::size_t>(count));
    const std::int64_t start = count / 3;
    // Rank r holds the value 2r, so each odd key falls in a gap or outside. With count 7 and start
    // 2, rank 5 puts 10 at position 0.
    for (std::int64_t r = 0; r < count; ++r)
      a[static_cast<std::size_t>((r + start) % count)] = r * 2;
    // For count 7 the loop stops at 4, as 16 > 8; for count 100 it stops at 7, as 128 > 101.
    int bound = 1;
    while ((std::int64_t(1) << bound) <= count + 1) ++bound;  // floor(log2(count + 1)) + 1
    // The largest element is 2 * count - 2, so the keys run from below the smallest to above the
    // largest and meet each element and gap.
    for (std::int64_t key = -1; key <= 2 * count; ++key) {
      std::int64_t found = s.Find(key, a, start);
      EXPECT_LE(s.comparisons, bound) << count << " " << key;
      if (key >= 0 && key % 2 == 0 && key < 2 * count) {
        EXPECT_EQ(found, (key / 2 + start) % count);
      } else {
        EXPECT_EQ(found, BinarySearch::CBSNotFound);
      }
    }
  }
}

}  // namespace
}  // namespace korveth
