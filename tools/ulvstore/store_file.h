// A read-only view of a store file, read straight from its bytes with the
// format of korveth/StoreFormat.h. The tool uses it for what the
// library does not expose (header fields, slot positions, the free list); it
// never writes.
#ifndef KORVETH_TOOLS_ULVSTORE_STORE_FILE_H
#define KORVETH_TOOLS_ULVSTORE_STORE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "file_access.h"
#include "korveth/Inspect.h"
#include "korveth/StoreFormat.h"
#include "tool_error.h"

namespace ulvstore {

using Header = korveth::format::Header;
using Slot = korveth::format::Slot;
using ChunkHeader = korveth::format::Chunk;
using FreeItem = korveth::format::FreeItem;

// One written slot with what its chunk header says.
struct SlotInfo {
  std::int64_t _position = 0;  // index in the ring, 0 for the first slot
  std::int64_t _time = 0;
  std::int64_t _offset = 0;     // of the chunk header, 0 for a slot without data
  std::int64_t _used = 0;       // the chunk's _data_len
  std::int64_t _capacity = 0;   // the chunk's _total_data_len
  bool _chunk_readable = true;  // false when the chunk header lies outside the file
};

struct FreeListSummary {
  std::int64_t _items = 0;
  std::int64_t _filled = 0;      // items that record a freed chunk
  std::int64_t _free_bytes = 0;  // capacity of the recorded chunks
  std::vector<FreeItem> _list;   // in list order
  std::string _problem;          // empty when the walk went well
};

// Throws ToolError with `code` unless `path` names a regular file this
// process can open for reading: "FILE: <the OS's reason>", "FILE: is a
// directory" or "FILE: not a regular file". Every command words a missing or
// unreadable file so. Never waits, not even on a FIFO.
void RequireReadable(const std::string& path, int code);

// How every command names a file that holds no sound store, with
// kExitDamaged. "FILE: not a store file (REASON)": the file holds no store at
// all (too short, or its header's size or the place of its ring is wrong).
ToolError NotAStoreError(const std::string& path, const std::string& reason);
// "FILE: damaged store: RULE at offset N: TEXT (...)" for a store that breaks
// the rule `v` (RULE is the inspection layer's name of it), pointing to
// check, salvage and cat --skip-damaged.
ToolError DamagedStore(const std::string& path, const korveth::inspect::Violation& v);
// The same for damage that the library met while reading (its message, and
// where, when known), when no rule of a fresh look names it.
ToolError DamagedStore(const std::string& path, const std::string& what);
// The error for a header that breaks `v`: not a store file when the header
// describes no store at all, a damaged store otherwise.
ToolError HeaderError(const std::string& path, const korveth::format::HeaderViolation& v);

// Why the header read from a file of `file_size` bytes does not describe a
// store at all (its size field or the place of its ring is wrong, as in any
// file that is not a store), or "" when it does. Other broken rules are
// damage to a store.
std::string NotAStore(const Header& header, std::int64_t file_size);
// The header of the store in `path`, judged only by the fields fixed at
// creation (sizes, ring bounds, times): what a writer needs to open it.
// Throws ToolError for a file that is no store ("not a store file (...)").
Header FixedFieldsOf(const std::string& path);

// kBeforeHeader: `path` names a file shorter than a header, as a creation
// cut short before its header leaves it (an empty file among them).
enum class CutShort { kNo, kBeforeHeader };
CutShort CutShortCreation(const std::string& path);

class StoreFile {
 public:
  // Opens `path` and reads its header. Throws ToolError when the file cannot
  // be read or its header does not describe a store.
  explicit StoreFile(const std::string& path);
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  const std::string& path() const { return _path; }
  const Header& header() const { return _header; }
  std::int64_t file_size() const { return _file_size; }
  // Slots in the ring, and how many of them have been written.
  std::int64_t ring_slots() const;
  std::int64_t written_slots() const;
  // Ring position of the writer's cursor.
  std::int64_t cursor_position() const;
  bool empty() const { return written_slots() == 0; }

  // The slot at ring `position`, from the ring as loaded.
  Slot ReadSlot(std::int64_t position);
  // The chunk header at `offset`; false when it lies outside the file.
  bool ReadChunkHeader(std::int64_t offset, ChunkHeader* chunk);
  // The written slots, oldest first (slots stamped 0 are left out), with
  // what their chunk headers say. The ring is read in one piece.
  std::vector<SlotInfo> SlotsInOrder();
  // The first rule that a slot listed by SlotsInOrder breaks with its chunk
  // (its place, lengths or stamp); kNone when each holds.
  const korveth::inspect::Violation& slot_damage() const { return _slot_damage; }
  // Walks the free list, at most as many items as the data area can hold,
  // stopping at a cycle.
  FreeListSummary ReadFreeList();

 private:
  // The inspection of this file with the header read at open; its ring loaded.
  korveth::inspect::Inspection& Look();

  bool ReadAt(std::int64_t offset, void* buffer, std::size_t length);

  std::string _path;
  FileHandle _file;
  std::unique_ptr<korveth::inspect::Inspection> _look;
  std::int64_t _file_size = 0;
  Header _header{1, 1};
  korveth::inspect::Violation _slot_damage;
};

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_STORE_FILE_H
