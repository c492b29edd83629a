#include "korveth/BinarySearch.h"

namespace korveth {

const std::int64_t BinarySearch::CBSNotFound;

BinarySearch::~BinarySearch() {}

std::int64_t BinarySearch::CBSCyclicToLinear(std::int64_t position, std::int64_t count,
                                             std::int64_t start) {
  if (position < start) return count - (start - position);
  return position - start;
}

std::int64_t BinarySearch::CBSLinearToCyclic(std::int64_t rank, std::int64_t count,
                                             std::int64_t start) {
  return (rank + start) % count;
}

std::int64_t BinarySearch::CyclicBinarySearch(const void* key, const void* array,
                                              std::int64_t count, std::uint32_t element_size,
                                              std::int64_t start) {
  if (count == 0) return CBSNotFound;
  // The upper bound is count, not count - 1: rank count maps back to rank 0,
  // so a key after every element ends with a last look at the first one.
  std::int64_t low = 0;
  std::int64_t high = count;
  while (low <= high) {
    std::int64_t mid = (low + high) / 2;
    std::int64_t position = CBSLinearToCyclic(mid, count, start);
    const char* element = static_cast<const char*>(array) + position * element_size;
    std::int64_t c = CompareFunction(element, key);
    if (c == 0) return position;
    if (c < 0) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return CBSNotFound;
}

}  // namespace korveth
