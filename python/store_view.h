// What the Python module reads of a store file besides its slots, through
// the library's inspection layer (korveth/Inspect.h): the header snapshot,
// and the space use that `Store.info()` reports. Nothing here writes.
#ifndef KORVETH_PYTHON_STORE_VIEW_H
#define KORVETH_PYTHON_STORE_VIEW_H

#include <cstdint>
#include <string>

#include "korveth/StoreFormat.h"

namespace korveth_python {

// A header as read from a file.
struct HeaderRead {
  bool present = false;  // the file opened and holds a whole header
  korveth::format::Header header{1, 1};
  std::int64_t file_size = 0;
};

// Reads the header of `path`: loaded until two loads agree, then the file's
// size, so that a writer appending meanwhile cannot make a sound header look
// as if it ran past the file. Never throws: `present` is false when the file
// cannot be opened or is shorter than a header.
HeaderRead ReadHeader(const std::string& path);

// Space use of a store, from its header, its ring, the chunk headers the
// ring names and the free list: the figures of `ulvstore info`.
struct SpaceUse {
  HeaderRead read;
  std::int64_t slots = 0;          // slots in the ring
  std::int64_t written_slots = 0;  // slots written so far
  bool wrapped = false;            // the writer's cursor has wrapped at least once
  std::int64_t live_chunks = 0;    // chunks that the written slots name
  std::int64_t live_held = 0;      // bytes those chunks take, their headers included
  std::int64_t live_capacity = 0;  // their capacity (`_total_data_len`)
  std::int64_t live_size = 0;      // their payload (`_data_len`)
  std::int64_t free_chunks = 0;    // free-list items that record a freed chunk
  std::int64_t free_bytes = 0;     // capacity of those chunks
};

// Throws as korveth::Store does (korveth/Store.h), naming the file:
// StoreSystemError for a file the system refuses, DamagedStoreError for a
// file that holds no store ("not a store file (...)") and for a store that
// breaks any rule the checker applies, with the library's message for it:
// "Damaged data chunk." for the ring and its chunks, "Damaged free list."
// for the list and what it names, "Damaged store header." for the header's
// times; StoreError for a read that failed. Damage seen while a writer was
// writing is looked at again, so a sound store being written never raises
// it.
SpaceUse ReadSpaceUse(const std::string& path);

}  // namespace korveth_python

#endif  // KORVETH_PYTHON_STORE_VIEW_H
