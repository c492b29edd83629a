// Binary search over a sorted sequence that has been rotated: `count`
// elements whose first element in order sits at array position `start`, with
// order going on cyclically (start, start + 1, ..., count - 1, 0, ...,
// start - 1), as in a ring buffer whose oldest entry is not at position 0.
//
// A subclass supplies the comparisons; this class supplies the position
// arithmetic and a search over such an array in memory.
#ifndef KORVETH_BINARYSEARCH_H
#define KORVETH_BINARYSEARCH_H

#include <cstdint>

#include "korveth/Export.h"

namespace korveth {

class KORVETH_EXPORT BinarySearch {
 public:
  // The result of a search that finds nothing.
  static const std::int64_t CBSNotFound = -1;

  BinarySearch() {}
  BinarySearch(const BinarySearch&) {}
  // Copies nothing; there is no state.
  BinarySearch& operator=(const BinarySearch&) { return *this; }
  virtual ~BinarySearch();

  // Both comparisons take an element first and a key (or another element)
  // second, and return a negative value, zero or a positive value as the
  // first orders before, equal to or after the second.
  virtual std::int64_t CompareFunction(const void* first, const void* second) = 0;
  virtual std::int64_t CompareFunctionKey(const void* first, const void* second) = 0;

 protected:
  // The linear rank of array `position`: how many elements come before it in
  // order. Valid when position and start both lie in 0 .. count - 1.
  static std::int64_t CBSCyclicToLinear(std::int64_t position, std::int64_t count,
                                        std::int64_t start);
  // The array position of the element of linear `rank`: (rank + start) mod
  // count, so rank `count` maps back to the position of rank 0.
  static std::int64_t CBSLinearToCyclic(std::int64_t rank, std::int64_t count, std::int64_t start);
  // Searches `count` elements of `element_size` bytes at `array`, sorted
  // cyclically from `start` (0 or more), for one that CompareFunction finds
  // equal to `key`. Returns its array position, or CBSNotFound. At most
  // floor(log2(count + 1)) + 1 comparisons; nothing is allocated or copied.
  std::int64_t CyclicBinarySearch(const void* key, const void* array, std::int64_t count,
                                  std::uint32_t element_size, std::int64_t start);
};

}  // namespace korveth

#endif  // KORVETH_BINARYSEARCH_H
