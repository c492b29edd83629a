// Where a chunk ends, as every reader of a chunk judges its lengths.
#ifndef KORVETH_SRC_CHUNK_BOUNDS_H
#define KORVETH_SRC_CHUNK_BOUNDS_H

#include <cstdint>
#include <limits>

#include "korveth/StoreFormat.h"

namespace korveth {
namespace ulv {

// The end of the chunk whose header lies at `at` (in the data area, so not
// negative) and says `data_len` bytes in use of `capacity`; -1 when the
// lengths are impossible (negative, past the capacity, or past 64 bits):
// no reader allocates for such a chunk or reads it.
inline std::int64_t chunk_end_of(std::int64_t at, std::int64_t data_len, std::int64_t capacity) {
  const std::int64_t room =
      std::numeric_limits<std::int64_t>::max() - at - format::kChunkHeaderSize;
  if (data_len < 0 || data_len > capacity || data_len > room) return -1;
  return at + format::kChunkHeaderSize + data_len;
}

}  // namespace ulv
}  // namespace korveth

#endif  // KORVETH_SRC_CHUNK_BOUNDS_H
