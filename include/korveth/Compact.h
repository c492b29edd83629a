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
#include <functional>
#include <string>

#include "korveth/Export.h"

namespace korveth {

class WriterClaim;

enum class CompactStatus {
  kCompacted = 0,   // the file now holds the compacted store
  kDamaged = 1,     // the store breaks a rule it must keep; the file is as it was
  kUnreadable = 2,  // the file cannot be opened or read, or is no store; untouched
  kFailed = 3,      // writing, syncing or renaming the new file failed; untouched
  kBusy = 4,        // another program or object writes or claims the store; untouched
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
  // bytes; file 41984004 -> 14860904 bytes" or "failed: cannot finish
  // s.ulv: No space left on device".
  std::string summary;
  // The store before and after; `after` is only filled when compacted.
  CompactFigures before;
  CompactFigures after;
  std::int64_t slots = 0;          // slots in the ring
  std::int64_t written_slots = 0;  // slots written, all of them kept
};

// Compacts the store in the file `path` (null counts as unreadable). Never
// throws. Files are reached through the current platform Env: the original
// is read, the new store is written to a NewFile beside it (korveth/NewFile.h:
// created exclusively, private until it is whole), synced and renamed over
// the original. When `path` is a link, the file it names is compacted in its
// own directory and the link stays. On any status but kCompacted the
// original is as it was (or as the mend below left it) and the temporary
// file is gone, unless removing it
// failed too (the summary says so); a process that ends part way leaves at
// most that temporary file, which the next writer of a new file for the same
// store removes once the process is gone.
//
// The store is judged first, reading only, by the rules `CheckStore`
// applies. A store that breaks one is reopened for writing once: that
// reopening mends the traces a writer that stopped part way leaves, and
// refuses, before it writes anything, a store that its mends leave damaged.
// A store refused so, or still unsound after the mend, is refused with
// kDamaged, naming the violation lowest in the file; `CheckStore` lists
// them all. A refused store's file is as it was. A mend that the reopening
// made stays when the compaction fails later, as it stays after any
// writer's open: the file is then the mended store.
//
// Writers are kept out for the whole operation. The compaction takes the
// store's WriterClaim and, on its own open file, the shared lock of open
// writers exclusively and the lock of a writing operation, all without
// waiting but the last, and holds them until the rename is done. It is
// refused with kBusy ("busy: s.ulv is claimed by another writer (pid 4242)",
// "busy: s.ulv is open for writing by another program or object") while
// another claims the store or any object, in this process or another, has
// it open in create_mode or append_mode: such a writer would go on writing
// to the replaced file and lose every later write. A writer that opens the
// store meanwhile waits, and then opens the compacted file. A reader takes
// no lock and is never refused: one that has the original open goes on
// reading the original's slots as they were when it opened them (the
// replaced file lives on until its last reader closes it); reopening reads
// the compacted store. Where the file system has no locks nothing is kept
// out, and a write that changes the store's header during the compaction
// still makes it fail. On Windows, which replaces no file that is open, a
// reader (or a writer that opened just before the rename) that has the
// original open makes the rename fail: the status is kFailed and the
// original is as it was.
//
// The compacted file gets the original's permission bits, and, where the
// process may give them (root), its owner and group (POSIX).
//
// Memory: one entry per slot and a buffer of a few MiB.
KORVETH_EXPORT CompactResult CompactStore(const char* path);

// The same for a caller that holds the store's claim itself, such as a
// recorder compacting between two writes: `claim` must be held on the file
// `path` names (else kBusy), and the caller's own objects must have the
// store closed. On kCompacted the claim has moved to the compacted file
// without a gap, so no other claimant gets in; otherwise it stays as it
// was. A claim of Scope::kAllWriters already keeps writers out, and the
// reopening that mends an interrupted write cannot run under it: such a
// store is reported kDamaged.
KORVETH_EXPORT CompactResult CompactStore(const char* path, WriterClaim& claim);

// What a compaction may change besides the room it gives back.
struct CompactOptions {
  // The compacted store keeps a CRC-32C of every chunk (Persistence::
  // Options::checksums), computed from the payloads as they are copied. A
  // store that has checksums keeps them in any case, and a chunk that does
  // not match its checksum makes the compaction refuse the store (kDamaged).
  bool add_checksums = false;
  // Called, when set, as the payloads are copied: `done` of `total` slots,
  // on the calling thread, from within CompactStore (for a progress line).
  std::function<void(std::int64_t done, std::int64_t total)> progress;
};

// CompactStore(path) with `options`.
KORVETH_EXPORT CompactResult CompactStore(const char* path, const CompactOptions& options);

// "compacted", "damaged", "unreadable", "failed" or "busy".
KORVETH_EXPORT const char* CompactStatusName(CompactStatus status);

}  // namespace korveth

#endif  // KORVETH_COMPACT_H
