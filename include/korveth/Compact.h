// Compaction of a store file: the store rewritten without the room that
// recycling has left behind.
//
// A store's file only grows: a chunk keeps the capacity it was appended
// with, and the free list holds chunks that no slot names. `CompactStore`
// writes the store afresh into a temporary file beside it: the same total
// time and interval, every written slot with its stamp and bytes in ring
// order from the oldest, each chunk with a capacity equal to its data, no
// free list. Those are exactly the bytes that a new store given the same
// writes in the same order would hold. The temporary file is synced and then
// renamed over the original, so a reader or a later opening finds either
// the original or the whole compacted store, never a mixture.
//
// The compacted store reads back slot for slot as the original did (stamps,
// bytes, `FirstTime`, the order of a pass), and the next `Write` overwrites
// the same slot (the oldest, once the ring is full) that it would have
// overwritten in the original. The wrap count becomes 1 for a full ring and
// 0 otherwise, as in a store written afresh.
#ifndef KORVETH_COMPACT_H
#define KORVETH_COMPACT_H

#include <cstdint>
#include <string>

#include "korveth/Export.h"

namespace korveth {

enum class CompactStatus {
  kCompacted = 0,   // the file now holds the compacted store
  kDamaged = 1,     // the store breaks a rule it must keep; the file is as it was
  kUnreadable = 2,  // the file cannot be opened or read, or is no store; untouched
  kFailed = 3,      // writing, syncing or renaming the new file failed; untouched
};

// The figures of a store file that tell how much of it holds data.
struct CompactFigures {
  std::int64_t file_bytes = 0;       // size of the file
  std::int64_t live_bytes = 0;       // payload of the written slots (their chunks' `_data_len`)
  std::int64_t live_capacity = 0;    // capacity of the chunks the written slots name
  std::int64_t slots_with_data = 0;  // written slots that name a chunk
};

struct CompactResult {
  CompactStatus status = CompactStatus::kUnreadable;
  // One line without line end, e.g. "compacted: 3600 slots, 14745600 live
  // bytes; file 41984004 -> 14860904 bytes" or "failed: cannot sync
  // s.ulv.compact (...)".
  std::string summary;
  // The store before and after; `after` is only filled when compacted.
  CompactFigures before;
  CompactFigures after;
  std::int64_t slots = 0;          // slots in the ring
  std::int64_t written_slots = 0;  // slots written, all of them kept
};

// Compacts the store in the file `path` (null counts as unreadable). Never
// throws. Files are reached through the current platform Env: the original
// is read, the new store is written to `TemporaryPathOf(path)`, synced and
// renamed over the original. On any status but kCompacted the original is
// as it was and the temporary file is gone, unless removing it failed too
// (the summary says so); a process that ends part way leaves at most that
// temporary file, which the next compaction replaces.
//
// A store that a writer left part way (the traces an interrupted write
// leaves, which reopening for writing mends) is first mended as that
// reopening would mend it. A store still unsound after that is refused with
// kDamaged; `CheckStore` lists its faults.
//
// No writer may use the store meanwhile: a writer that holds the file open
// goes on writing to the replaced file, and its later writes are lost.
// Memory: one entry per slot and a buffer of a few MiB.
KORVETH_EXPORT CompactResult CompactStore(const char* path);

// The temporary file a compaction of `path` writes: hidden, beside it.
KORVETH_EXPORT std::string TemporaryPathOf(const std::string& path);

// "compacted", "damaged", "unreadable" or "failed".
KORVETH_EXPORT const char* CompactStatusName(CompactStatus status);

}  // namespace korveth

#endif  // KORVETH_COMPACT_H
