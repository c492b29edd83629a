// The structural rules of a store, for the store itself: before it writes
// into a store it reopened, every record that the ring and the free list
// name must lie where writing cannot destroy another. The same rules as
// `CheckStore` reports, from the same code (src/Check.cpp).
#ifndef KORVETH_SRC_STRUCTURE_H
#define KORVETH_SRC_STRUCTURE_H

#include <cstdint>
#include <functional>

#include "korveth/Inspect.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"

namespace korveth {
namespace structure {

// The first structural rule a store breaks.
enum class Fault {
  kNone,
  kChunk,     // a chunk a slot names lies outside the data area, has impossible
              // lengths, or overlaps a chunk another slot names
  kFreeList,  // a free item is misplaced or names such a chunk, or a chunk a
              // slot names; or the list itself is broken
};

// Copies into `buffer` the bytes of [offset, offset + length) that the caller
// holds newer than the file.
using Overlay = inspect::Overlay;

// Judges the store that `header` (already found sound for `file_size`)
// describes, reading `file` and laying `overlay` over what it reads: every
// chunk a slot or a free item names lies inside the data area with sound
// lengths, no two records overlap, and no free item names a chunk a slot
// names. Reads the ring, one chunk header per slot and free item, and the
// list: bounded by the file's records. Moves the file's position.
Fault CheckStructure(platform::File* file, const format::Header& header, std::int64_t file_size,
                     const Overlay& overlay);

// Whether the store breaks none of the rules that `CheckStore` reports, read
// as CheckStructure reads it.
bool Sound(platform::File* file, const format::Header& header, std::int64_t file_size,
           const Overlay& overlay);

}  // namespace structure
}  // namespace korveth

#endif  // KORVETH_SRC_STRUCTURE_H
