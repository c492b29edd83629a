// Recovery from an interrupted write.
//
// A write hands its records to the file one after the other: the chunk
// (header and payload), then the free items, then the slot, then the header,
// and a write that stops part way leaves a prefix of them. What such a
// prefix can leave, and what recovery makes of it:
//
// - The slot under the header's cursor holds the new stamp (it is later than
//   or equal to the newest stored time, or the ring has not wrapped and the
//   slot should be empty), and any chunk it names carries that stamp: the
//   slot was written and only the header is missing. The write is rolled
//   forward: the cursor, the times and the end of the data area are brought
//   up to date as the header would have had them.
// - Otherwise the slot keeps its former contents and the write is rolled
//   back. Two of its traces need mending. A chunk given up to the free list
//   is still named by the slot: its item is emptied again. A chunk rewritten
//   in place (its stamp is no longer the slot's) has lost the oldest data it
//   held to the new, possibly partial, payload: the slot keeps its time but
//   names no chunk any more, and the chunk is left unused.
// - Records appended beyond the header's end of the data area (a new chunk,
//   free items) are kept when the slot or the free list names them, by moving
//   the end of the data area past them, and are otherwise left to be
//   overwritten. A free list that was started but never reached the header
//   is taken on when its one item lies at the end of the data area. (A new
//   item is written before the item that links to it, so no link can name an
//   item that was never written.)
// - The wrap count and the times of a header written only in part are
//   derived from the ring again.
//
// Every step reads before it writes and decides from what it reads, so an
// interrupted recovery is taken up again by the next one. A store written
// without interruption has nothing to mend, and recovery writes nothing.

#include <algorithm>
#include <cstring>
#include <vector>

#include "Structure.h"
#include "Trace.h"
#include "WriteBatch.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"

namespace korveth {
namespace ulv {

using format::kChunkHeaderSize;
using format::kFreeItemSize;

bool Persistence::read_chunk_within(std::int64_t offset, std::int64_t file_size, reg_data& chunk) {
  if (offset < _header._end_index_offset || offset > file_size - kChunkHeaderSize) return false;
  fseek(offset);
  fread(reinterpret_cast<const char*>(&chunk), kChunkHeaderSize);
  return chunk._total_data_len >= 0 &&
         chunk._total_data_len <= file_size - kChunkHeaderSize - offset && chunk._data_len >= 0 &&
         chunk._data_len <= chunk._total_data_len;
}

void Persistence::recover_interrupted_write() {
  const std::int64_t file_size = _file->Size();
  if (file_size < 0) return;
  reg_idx_header& h = _header;
  const format::Ring ring(h);

  // A ring whose last slot is written has wrapped, whatever a header written
  // in part says (unless that slot is the one in flight).
  reg_idx slot;
  read_slot(ring.Last(), slot);
  if (h._recycling == 0 && h._index_offset != ring.Last() && slot._timestamp != 0) {
    TRACE("Recovery: the ring has wrapped.\n");
    h._recycling = 1;
  }

  const std::int64_t at = h._index_offset;
  read_slot(at, slot);
  reg_data chunk;
  const bool has_chunk = slot._timestamp != 0 && slot._offset != 0;
  const bool chunk_whole = has_chunk && read_chunk_within(slot._offset, file_size, chunk);
  const bool consistent = !has_chunk || (chunk_whole && chunk._timestamp == slot._timestamp);
  // Whether the write in flight wrote the slot under the cursor. The file's
  // structure tells first: a written slot at the cursor of a ring that has
  // not wrapped, or one naming a chunk at or beyond the end of the data
  // area, can only be the write in flight. Otherwise, in a wrapped ring, the
  // slot is the oldest or the write in flight replaced it: that write
  // stamped it no earlier than the newest, and left the rest of the ring in
  // order before it. A ring whose times are out of order elsewhere was left
  // so by a writer whose clock stepped back, and is left alone. Where every
  // time is equal the two cannot be told apart, and the ring is sorted
  // either way: the slot is taken as the oldest.
  bool newer = false;
  if (slot._timestamp != 0 && consistent) {
    if (h._recycling == 0 || (has_chunk && slot._offset >= h._first_free_space)) {
      newer = true;
    } else if (slot._timestamp > h._last_time || slot._timestamp == h._last_time) {
      reg_idx after;
      read_slot(ring.Next(at), after);
      newer = (slot._timestamp > h._last_time || after._timestamp < slot._timestamp) &&
              ring_in_order_after(at);
    }
  }
  if (newer) {
    TRACE("Recovery: rolling forward the write of slot " LD ".\n", at);
    if (has_chunk) {
      const std::int64_t chunk_end = slot._offset + kChunkHeaderSize + chunk._total_data_len;
      if (chunk_end > h._first_free_space) h._first_free_space = chunk_end;
    }
    h._index_offset = ring.Next(at);
    if (h._index_offset == ring.Begin()) h._recycling += 1;
  } else if (has_chunk && chunk_whole && !consistent) {
    TRACE("Recovery: slot " LD " loses the chunk rewritten in place.\n", at);
    slot._offset = 0;
    fseek(at);
    fwrite(reinterpret_cast<const char*>(&slot), format::kSlotSize);
  }

  // The times, as the ring now stands.
  const format::Ring now(h);
  reg_idx probe;
  read_slot(now.Cursor(), probe);
  if (probe._timestamp == 0) read_slot(now.Begin(), probe);
  const std::int64_t first = probe._timestamp;
  read_slot(now.Newest(), probe);
  const std::int64_t last = probe._timestamp;
  if (h._first_time != first || h._last_time != last) {
    TRACE("Recovery: times " LD ".." LD ".\n", first, last);
    h._first_time = first;
    h._last_time = last;
  }

  repair_free_list(file_size, slot._timestamp != 0 ? slot._offset : 0);
}

void Persistence::repair_free_list(std::int64_t file_size, std::int64_t in_flight_chunk) {
  reg_idx_header& h = _header;
  const std::int64_t end = h._end_index_offset;
  reg_free item;
  reg_data chunk;
  const auto item_at = [&](std::int64_t at) {
    if (at < end || at > file_size - kFreeItemSize) return false;
    fseek(at);
    fread(reinterpret_cast<const char*>(&item), kFreeItemSize);
    return item._offset == at;
  };
  const auto chunk_fits = [&](const reg_free& it) {
    return read_chunk_within(it._data, file_size, chunk) && chunk._total_data_len == it._size;
  };

  // A list whose first item was written, but not the header naming it.
  if (h._free_list == 0 && item_at(h._first_free_space) && item._next == 0 &&
      (item._data == 0 ? item._size == 0 : chunk_fits(item))) {
    TRACE("Recovery: taking on the free list at " LD ".\n", h._first_free_space);
    h._free_list = h._first_free_space;
  }

  // The list is read whole first: a damaged one (a link outside the file, a
  // cycle) is left as it is, for the list's own checks to refuse.
  std::vector<free_entry> list;
  const std::int64_t bound = (file_size - end) / kFreeItemSize + 1;
  for (std::int64_t at = h._free_list; at != 0; at = item._next) {
    if (static_cast<std::int64_t>(list.size()) >= bound || !item_at(at)) return;
    list.push_back({at, item});
  }
  std::int64_t first_free = h._first_free_space;
  for (free_entry& e : list) {
    if (e._at + kFreeItemSize > first_free) first_free = e._at + kFreeItemSize;
    if (e._item._data == 0 || !chunk_fits(e._item)) continue;
    if (e._item._data == in_flight_chunk) {
      TRACE("Recovery: emptying free item " LD ".\n", e._at);
      e._item._data = 0;
      e._item._size = 0;
      fseek(e._at);
      fwrite(reinterpret_cast<const char*>(&e._item), kFreeItemSize);
    } else if (e._item._data + kChunkHeaderSize + chunk._total_data_len > first_free) {
      first_free = e._item._data + kChunkHeaderSize + chunk._total_data_len;
    }
  }
  h._first_free_space = first_free;
}

void Persistence::confirm_structure() {
  // Recovery leaves the traces of an interrupted write mended; anything the
  // structural rules still find is damage, and writing could destroy intact
  // data.
  const std::int64_t file_size = _file->Size();
  check_header(file_size);
  const WriteBatch* held = _batch.get();
  const structure::Overlay overlay = [held](std::int64_t offset, void* buffer,
                                            std::int64_t length) {
    if (held) held->Overlay(offset, static_cast<char*>(buffer), length);
  };
  switch (structure::CheckStructure(_file, _header, file_size, overlay)) {
    case structure::Fault::kNone:
      return;
    case structure::Fault::kChunk:
      throw "Damaged data chunk.";
    case structure::Fault::kFreeList:
      throw "Damaged free list.";
  }
}

bool Persistence::ring_in_order_after(std::int64_t at) {
  // The slots after `at` in age order, read in blocks.
  const format::Ring ring(_header);
  const std::int64_t count = ring.Slots() - 1;
  const std::int64_t block = 4096;
  std::vector<reg_idx> slots;
  std::int64_t previous = 0;
  std::int64_t rank = ring.RankOf(ring.Next(at));
  for (std::int64_t done = 0; done < count;) {
    std::int64_t n = std::min(block, std::min(count - done, ring.Slots() - rank));
    slots.resize(static_cast<std::size_t>(n));
    fseek(ring.SlotAt(rank));
    fread(reinterpret_cast<const char*>(slots.data()), n * format::kSlotSize);
    for (const reg_idx& s : slots) {
      if (s._timestamp < previous) return false;
      previous = s._timestamp;
    }
    done += n;
    rank = (rank + n) % ring.Slots();
  }
  return true;
}

void Persistence::count_free_items() {
  // Every size counted so far stays, at its new count: the statistics keep
  // sizes whose count came back to zero.
  for (auto& entry : _free_info_items) entry.second = 0;
  const std::int64_t bound = free_list_bound();
  reg_free item;
  std::int64_t number = 0;
  for (std::int64_t at = _header._free_list; at != 0; at = item._next) {
    check_free_link(at, ++number, bound);
    read_free_item(at, item);
    if (item._size != 0) _free_info_items[item._size] += 1;
  }
}

void Persistence::recover_after_failure() {
  quiet_scope quiet(_quiet);
  _index_valid = false;
  load_header();
  check_header(_file ? _file->Size() : -1);
  const reg_idx_header loaded = _header;
  recover_interrupted_write();
  // Only what the failed write left is mended: the list keeps its empty
  // items (unlinking them belongs to reopening), and its summary is counted
  // again from the file.
  count_free_items();
  if (std::memcmp(&loaded, &_header, sizeof loaded) != 0) write_header();
  _needs_recovery = false;
}

}  // namespace ulv
}  // namespace korveth
