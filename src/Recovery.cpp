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
//
// After a power cut the device may hold any subset of the writes handed to
// it since the last sync, in any order: a header ahead of the records it
// commits, a slot whose chunk never arrived, a chunk or free item that never
// arrived, a slot that kept its former contents among newer ones. When the
// mends of one interrupted write do not leave a sound store, the file is
// judged for those traces (recover_lost_writes): a slot whose records did not
// all reach the device is dropped (it keeps a stamp that keeps the ring in
// order and names no chunk), the cursor and the end of the data area are
// derived from the slots and the list, and a free list that names what never
// arrived or what a slot still holds is mended; every other slot keeps its
// chunk. What no lost write can leave (a chunk straddling the end of the
// data area, two slots holding one chunk, a list that links backwards) is
// damage, and the store is refused with its bytes untouched.

#include <algorithm>
#include <cstring>
#include <limits>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "Structure.h"
#include "Trace.h"
#include "WriteBatch.h"
#include "korveth/Inspect.h"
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
    } else if ((slot._timestamp > h._last_time || slot._timestamp == h._last_time) &&
               (slot._timestamp != h._first_time || h._first_time == h._last_time)) {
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
  bool cut = false;
  for (std::int64_t at = h._free_list; at != 0; at = item._next) {
    if (static_cast<std::int64_t>(list.size()) >= bound) return;
    if (!item_at(at)) {
      // An item at the end of the data area is one the write in flight
      // linked before writing it (the link goes first), and it never
      // arrived: the list ends before it.
      if (at != h._first_free_space || list.empty()) return;
      cut = true;
      break;
    }
    list.push_back({at, item});
  }
  if (cut) {
    TRACE("Recovery: the free list ends before an item that did not reach the file.\n");
    list.back()._item._next = 0;
    fseek(list.back()._at);
    fwrite(reinterpret_cast<const char*>(&list.back()._item), kFreeItemSize);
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

inspect::Judgement Persistence::judge_mended() {
  // The store as recovery's mends, still held in the batch, lay over it.
  const WriteBatch* held = _batch.get();
  inspect::Inspection look(_file, _header, _file->Size(),
                           [held](std::int64_t offset, void* buffer, std::int64_t length) {
                             if (held) held->Overlay(offset, static_cast<char*>(buffer), length);
                           });
  return look.Judge(inspect::Scope::kAll);
}

bool Persistence::confirm_mended(const reg_idx_header& loaded) {
  // One judgement of every rule serves the whole confirmation of a sound
  // store, the common case: a store that holds every rule holds the
  // structural ones too. Only a store that breaks some rule is judged for
  // its structure as well, so that the refusal names the structural fault
  // first, as a writer depends on those rules most.
  const inspect::Judgement verdict = judge_mended();
  if (verdict.Sound()) return true;
  confirm_structure();
  confirm_rules(loaded, verdict);
  return false;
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

void Persistence::confirm_rules(const reg_idx_header& loaded, const inspect::Judgement& verdict) {
  // A store reopened for writing must be one the checker finds sound once
  // recovery's mends are laid over it: a writer that went on would bury
  // the damage under new slots. Two rules are left out. The header's times
  // are recovery's to derive from the ring, and it has. The order of the
  // slots' times: another writer whose clock stepped back leaves it broken,
  // and every write and read still holds; but a store that was in order
  // before recovery must be after it.
  for (const inspect::Violation& v : verdict.violations) {
    if (v.rule == inspect::Rule::kFirstTime || v.rule == inspect::Rule::kLastTime) continue;
    if (v.rule == inspect::Rule::kSlotOrder) {
      inspect::Inspection before(_file, loaded, _file->Size());
      bool was_out_of_order = false;
      for (const inspect::Violation& w : before.Judge(inspect::Scope::kAll).violations)
        was_out_of_order = was_out_of_order || w.rule == inspect::Rule::kSlotOrder;
      if (was_out_of_order) continue;
    }
    TRACE("Refusing a damaged store: %s at " LD " (%s).\n", inspect::RuleName(v.rule), v.offset,
          v.text.c_str());
    throw inspect::DamageMessage(v);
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
  // Every size counted so far stays, at its new count, while tracing is on:
  // the statistics keep sizes whose count came back to zero.
  for (auto& entry : _free_info_items) entry.second = 0;
  const std::int64_t bound = free_list_bound();
  reg_free item;
  std::int64_t number = 0;
  for (std::int64_t at = _header._free_list; at != 0; at = item._next) {
    check_free_link(at, ++number, bound);
    read_free_item(at, item);
    if (item._size != 0) _free_info_items[item._size] += 1;
  }
  // Untraced, sizes no item has any more go (see the member).
  if (_free_info_items.size() <= kExactStatistics || tracing()) return;
  for (auto it = _free_info_items.begin(); it != _free_info_items.end();)
    it = it->second == 0 ? _free_info_items.erase(it) : std::next(it);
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

void Persistence::mend_creation(std::int64_t file_size) {
  // A new store's header reached the file and its ring did not, all of it:
  // the missing slots are zeros. Nothing but that header can be destroyed
  // here, and it is rewritten as it is.
  const reg_idx_header& h = _header;
  // The header must be sound as a header (its size field too): the open
  // would refuse any other after the mend, with the file changed.
  if (file_size >= h._end_index_offset || !format::JudgeHeader(h, -1).ring_usable ||
      !format::JudgeHeader(h, -1).Sound())
    return;
  // Exactly the header a new store of this geometry is created with, and
  // nothing a write would have changed (the reserved field may carry the
  // store's options).
  reg_idx_header fresh(h._total_time, static_cast<int>(h._interval_time));
  fresh._reserved2 = h._reserved2;
  if (std::memcmp(&h, &fresh, sizeof fresh) != 0) return;
  // Only a geometry a creation accepts: no new store is larger.
  if (h._total_time > format::kMaxNewTotalTime) return;
  // A ring cut short holds only zeros: anything else there is damage, which
  // the open refuses with the file as it was.
  if (!zeros_between(h._begin_index_offset, file_size)) return;
  KLOG(1u, "Recovery: the store's creation was cut short; its ring is completed.\n");
  // Extended, as a new store's ring is made, where the file allows; else the
  // zeros are written.
  if (_file->Extend(h._end_index_offset) == 0) return;
  const std::int64_t piece = 1 << 20;
  std::int64_t remaining = h._end_index_offset - file_size;
  const std::vector<char> zeros(static_cast<std::size_t>(std::min(remaining, piece)), 0);
  fseek(file_size);
  while (remaining > 0) {
    const std::int64_t n = std::min(remaining, piece);
    fwrite(zeros.data(), n);
    remaining -= n;
  }
}

void Persistence::recover_on_open() {
  mend_creation(_file->Size());
  const std::int64_t file_size = _file->Size();
  const reg_idx_header loaded = _header;
  // The mends are held back in the batch until the store is found sound: a
  // store that is refused keeps its bytes.
  const char* refusal = nullptr;
  if (format::JudgeHeader(_header, file_size).Sound()) {
    begin_batch(true);
    bool sound = false;
    try {
      recover_interrupted_write();
      sound = confirm_mended(loaded);
    } catch (const char* e) {
      refusal = e;
    }
    if (sound) {
      const bool mends = !_batch->Empty();
      end_batch();
      sync_mends(mends | drop_torn_payloads());
      return;
    }
    _batch.reset();
    _header = loaded;
  } else {
    refusal = "Damaged store header.";
  }

  // Not what one interrupted write leaves: writes lost in a power cut, or
  // damage.
  begin_batch(true);
  bool mended = false;
  try {
    mended = recover_lost_writes(file_size);
    if (mended) confirm_mended(loaded);
  } catch (const char*) {
    mended = false;
  }
  if (mended) {
    end_batch();
    drop_torn_payloads();
    sync_mends(true);
    return;
  }
  _batch.reset();
  _header = loaded;
  if (refusal) throw refusal;
  // Sound in structure, only out of order in a way no lost write explains
  // (a writer whose clock stepped back): the one interrupted write's mends.
  check_header(file_size);
  begin_batch(true);
  recover_interrupted_write();
  confirm_mended(loaded);
  const bool mends = !_batch->Empty();
  end_batch();
  sync_mends(mends | drop_torn_payloads());
}

void Persistence::sync_mends(bool mends) {
  // The mended records reach the device before the header that commits
  // them, so that a recovery cut anywhere leaves what the next one takes
  // up; a device that cannot sync still gets them in this order.
  if (!mends) return;
  _file->Flush();
  _file->Sync();
}

bool Persistence::drop_torn_payloads() {
  // A payload whose pages arrived from two writes (a chunk reused in place,
  // or one whose header reached the device and part of its payload did not)
  // fails its sum. Each slot whose payload fails keeps its time and names no
  // chunk, and the chunk is left unused.
  if (!format::HasChecksums(_header)) return false;
  constexpr std::int64_t kRecentSlots = 16;
  const std::int64_t file_size = _file->Size();
  const format::Ring ring(_header);
  const std::int64_t written = ring.Written();
  if (written <= 0) return false;
  // The newest, which the last writes stored, and the oldest, whose chunks
  // the writes after them reuse in place.
  std::vector<std::int64_t> ages;
  for (std::int64_t age = written - 1; age >= 0 && age >= written - kRecentSlots; --age)
    ages.push_back(age);
  for (std::int64_t age = 0; age < kRecentSlots && age < written - kRecentSlots; ++age)
    ages.push_back(age);
  bool dropped = false;
  std::vector<char> payload;
  for (const std::int64_t age : ages) {
    const std::int64_t at = ring.ByAge(age);
    reg_idx slot;
    read_slot(at, slot);
    if (slot._timestamp == 0 || slot._offset == 0) continue;
    reg_data chunk;
    // A chunk the structure rules refuse, or another slot's, is theirs to
    // judge.
    if (!read_chunk_within(slot._offset, file_size, chunk) ||
        chunk._timestamp != slot._timestamp)
      continue;
    payload.resize(static_cast<std::size_t>(chunk._data_len) + 1);
    if (chunk._data_len > 0) {
      fseek(slot._offset + kChunkHeaderSize);
      fread(payload.data(), chunk._data_len);
    }
    if (format::ChunkMatches(chunk, payload.data())) continue;
    KLOG(1u,
         "Recovery: slot " LD " (time " LD
         ") is dropped: its payload does not match its checksum.\n",
         at, slot._timestamp);
    slot._offset = 0;
    fseek(at);
    fwrite(reinterpret_cast<const char*>(&slot), format::kSlotSize);
    dropped = true;
  }
  return dropped;
}

bool Persistence::recover_lost_writes(std::int64_t file_size) {
  reg_idx_header& h = _header;
  const reg_idx_header loaded = h;
  if (!format::JudgeHeader(h, -1).ring_usable || h._end_index_offset > file_size ||
      h._recycling < 0) {
    throw "Damaged store header.";
  }
  const std::int64_t end = h._end_index_offset;
  // The header names its list's head together with the end of the data
  // area, so no lost write puts the head past that end.
  if (h._free_list != 0 &&
      (h._free_list < end || h._free_list > h._first_free_space - kFreeItemSize))
    throw "Damaged store header.";
  const format::Ring ring(h);
  const std::int64_t n = ring.Slots();
  // A header whose data area ends past the file is explained only by a
  // record it commits that never arrived.
  bool header_ahead = h._first_free_space > file_size;
  std::int64_t missing_from =
      std::numeric_limits<std::int64_t>::max();  // the first record that never arrived
  std::vector<reg_idx> slots(static_cast<std::size_t>(n));
  fseek(ring.Begin());
  fread(reinterpret_cast<const char*>(slots.data()), n * format::kSlotSize);
  const auto ts = [&](std::int64_t rank) {
    return slots[static_cast<std::size_t>(rank)]._timestamp;
  };

  // The chunk header each slot names, where it lies inside the file.
  std::vector<reg_data> chunks(static_cast<std::size_t>(n));
  std::vector<char> present(static_cast<std::size_t>(n), 0);
  for (std::int64_t r = 0; r < n; ++r) {
    const reg_idx& s = slots[static_cast<std::size_t>(r)];
    if (s._timestamp == 0 || s._offset == 0) continue;
    if (s._offset < end || s._offset > file_size - kChunkHeaderSize) continue;
    fseek(s._offset);
    fread(reinterpret_cast<const char*>(&chunks[static_cast<std::size_t>(r)]), kChunkHeaderSize);
    present[static_cast<std::size_t>(r)] = 1;
  }
  const auto matches = [&](std::int64_t r) {
    return present[static_cast<std::size_t>(r)] &&
           chunks[static_cast<std::size_t>(r)]._timestamp == ts(r);
  };

  std::vector<std::int64_t> named_at(static_cast<std::size_t>(n));
  for (std::int64_t r = 0; r < n; ++r)
    named_at[static_cast<std::size_t>(r)] = slots[static_cast<std::size_t>(r)]._offset;
  const bool wrapped = h._recycling > 0 || ts(n - 1) != 0;
  // Whether slots the header commits lost their writes: what those writes
  // appended lies from the end of what survived on.
  bool committed_lost = false;
  std::int64_t cursor = ring.CursorRank();
  std::int64_t recycling = h._recycling;
  // The slots a lost write left with their former contents, from `c`:
  // in a ring that has not wrapped, unwritten slots before the last
  // written one; in a wrapped ring, a run of slots older than the slot
  // before them that the slots after it climb out of again, or that ends
  // the ring before the newest time the header committed. False when the
  // order breaks in another way.
  std::vector<char> stale(static_cast<std::size_t>(n), 0);
  const auto find_stale = [&](std::int64_t c, std::int64_t committed) {
    std::fill(stale.begin(), stale.end(), 0);
    const std::int64_t count = wrapped ? n : c;
    std::int64_t level = 0, run_max = 0;
    bool in_run = false;
    for (std::int64_t age = 0; age < count; ++age) {
      const std::int64_t r = wrapped ? (c + age) % n : age;
      const std::int64_t t = ts(r);
      // An unwritten oldest slot of a wrapped ring reads as empty and
      // breaks no order.
      if (wrapped && age == 0 && t == 0) continue;
      if (t == 0 || t < level) {
        if (t != 0 && !wrapped) return false;
        stale[static_cast<std::size_t>(r)] = 1;
        in_run = true;
        run_max = std::max(run_max, t);
        continue;
      }
      in_run = false;
      run_max = 0;
      level = t;
    }
    return !in_run || committed > run_max || run_max == 0;
  };

  if (!wrapped) {
    // Past the last written slot lie slots whose writes were lost, and the
    // cursor goes back over them; written slots past the header's cursor
    // must be the writes after its own, as in a wrapped ring.
    std::int64_t end_of_written = 0;
    for (std::int64_t r = 0; r < n; ++r)
      if (ts(r) != 0) end_of_written = r + 1;
    std::int64_t committed = h._last_time;
    std::int64_t previous = cursor > 0 ? ts(cursor - 1) : 0;
    for (std::int64_t step = 0; cursor < end_of_written; ++step) {
      const std::int64_t t = ts(cursor);
      const std::int64_t chunk_at = slots[static_cast<std::size_t>(cursor)]._offset;
      // A slot still unwritten among them is a write lost whole while a
      // later one arrived (or of which only the half naming its chunk did,
      // across a sector boundary).
      if (t == 0) {
        ++cursor;
        continue;
      }
      const bool candidate = t != 0 && t >= committed && t >= previous &&
                             (chunk_at == 0 || matches(cursor) || t > committed);
      if (!candidate || (step > 1 && chunk_at != 0 && !matches(cursor))) break;
      committed = t;
      previous = t;
      ++cursor;
    }
    if (cursor < end_of_written) return false;
    committed_lost = end_of_written < cursor;
    cursor = end_of_written;
    if (!find_stale(cursor, committed)) return false;
  } else {
    if (recycling == 0) recycling = 1;
    // Slots written after the last header that reached the file: each
    // continues the newest time, carries its chunk, and leaves the ring
    // after it in an order that lost writes explain.
    struct position {
      std::int64_t cursor, committed, recycling;
    };
    std::vector<position> path{{cursor, h._last_time, recycling}};
    // The header names the stamp of the oldest slot: a slot under its cursor
    // that still holds that stamp was not overwritten since, however late
    // it is (a writer whose clock stepped back leaves the oldest slot later
    // than the newest).
    const bool oldest_kept = ts(cursor) == h._first_time && h._first_time != h._last_time &&
                             ts(cursor) >= h._last_time;
    for (std::int64_t step = 0; step + 1 < n && !oldest_kept; ++step) {
      const position& p = path.back();
      const std::int64_t r = p.cursor, next = (r + 1) % n, before = (r + n - 1) % n;
      const std::int64_t t = ts(r);
      const bool candidate =
          t != 0 && t >= p.committed && t >= ts(before) && (t > p.committed || ts(next) < t) &&
          (slots[static_cast<std::size_t>(r)]._offset == 0 || matches(r) || t > p.committed);
      // Two headers lost (one lost, one in flight) is what one lost write
      // leaves; a device that keeps pages in any order can lose the headers
      // of any number of writes whose slots arrived, and beyond two a slot
      // is taken only with its chunk (or without data).
      const std::int64_t chunk_at = slots[static_cast<std::size_t>(r)]._offset;
      // A write whose slot never arrived while the next one's did: the slot
      // keeps its former stamp, older than the newest committed, and the
      // slot after it is newer than that. It is passed over (and dropped).
      const bool passed_over = !candidate && t != 0 && t < p.committed && ts(next) > p.committed &&
                               !(step > 0 && path.back().committed == path[path.size() - 2].committed);
      if (passed_over) {
        path.push_back({next, p.committed, p.recycling + (next == 0 ? 1 : 0)});
        continue;
      }
      if (!candidate || (step > 1 && chunk_at != 0 && !matches(r))) break;
      path.push_back({next, t, p.recycling + (next == 0 ? 1 : 0)});
    }
    // The furthest of them that leaves the ring in an explained order.
    bool found = false;
    for (std::size_t i = path.size(); i-- > 0 && !found;) {
      if (find_stale(path[i].cursor, path[i].committed)) {
        cursor = path[i].cursor;
        recycling = path[i].recycling;
        found = true;
      }
    }
    if (!found) return false;
  }

  // The chunks of the slots that stay: a chunk whose stamp is not its
  // slot's never arrived (or its rewrite did not), unless another slot
  // holds it.
  const std::int64_t oldest = wrapped ? cursor : 0;
  std::map<std::int64_t, std::int64_t> holders;  // chunk offset -> slot rank
  for (std::int64_t r = 0; r < n; ++r) {
    if (stale[static_cast<std::size_t>(r)] || ts(r) == 0 ||
        slots[static_cast<std::size_t>(r)]._offset == 0)
      continue;
    if (!matches(r)) continue;
    const reg_data& c = chunks[static_cast<std::size_t>(r)];
    const std::int64_t at = slots[static_cast<std::size_t>(r)]._offset;
    if (c._total_data_len < 0 || c._data_len < 0 || c._data_len > c._total_data_len)
      throw "Damaged data chunk.";
    // A payload that runs past the end of the file was cut short with the
    // write that carried it (one write can carry a slot and its chunk when
    // a whole store is written at once).
    if (c._total_data_len > file_size - kChunkHeaderSize - at) {
      // It still lies inside the data area the header names.
      if (h._first_free_space <= file_size ||
          c._total_data_len > h._first_free_space - kChunkHeaderSize - at)
        throw "Damaged data chunk.";
      present[static_cast<std::size_t>(r)] = 0;
      continue;
    }
    const std::int64_t chunk_end = at + kChunkHeaderSize + c._total_data_len;
    if (h._first_free_space <= file_size && at < h._first_free_space &&
        chunk_end > h._first_free_space)
      throw "Damaged data chunk.";
    if (!holders.emplace(at, r).second) throw "Damaged data chunk.";
  }
  // The slots that writes after the header's cursor reached, in a wrapped
  // ring: from that cursor on, each slot newer than the header's newest time,
  // or whose chunk such a write rewrote in place.
  std::vector<char> overtaken(static_cast<std::size_t>(n), 0);
  if (wrapped) {
    // The chunks the list names, as far as it reads as a list: a write
    // after the cursor that gave up its slot's chunk recorded it there.
    std::set<std::int64_t> freed;
    {
      reg_free it;
      std::int64_t count = 0;
      const std::int64_t bound = (file_size - end) / kFreeItemSize + 1;
      for (std::int64_t at = h._free_list; at != 0 && count < bound; at = it._next, ++count) {
        if (at < end || at > file_size - kFreeItemSize) break;
        fseek(at);
        fread(reinterpret_cast<const char*>(&it), kFreeItemSize);
        if (it._offset != at) break;
        if (it._data != 0) freed.insert(it._data);
      }
    }
    std::int64_t last_overtaken = -1;
    for (std::int64_t age = 0; age < n; ++age) {
      const std::int64_t r = (ring.CursorRank() + age) % n;
      const bool newer = ts(r) > h._last_time;
      const bool rewritten = present[static_cast<std::size_t>(r)] &&
                             chunks[static_cast<std::size_t>(r)]._timestamp > ts(r) &&
                             chunks[static_cast<std::size_t>(r)]._timestamp > h._last_time;
      const bool given_up =
          slots[static_cast<std::size_t>(r)]._offset != 0 &&
          freed.count(slots[static_cast<std::size_t>(r)]._offset) != 0;
      // A slot without data keeps no trace of the write that reached it.
      const bool traceless = slots[static_cast<std::size_t>(r)]._offset == 0;
      if (!newer && !rewritten && !given_up && !traceless) break;
      if (traceless && !newer) continue;
      for (std::int64_t back = last_overtaken + 1; back <= age; ++back)
        overtaken[static_cast<std::size_t>((ring.CursorRank() + back) % n)] = 1;
      last_overtaken = age;
    }
  }
  // Records that never arrived lie where the writes that lost them
  // appended: inside the data area the header or the file tells.
  const std::int64_t reach = std::max(h._first_free_space, file_size);
  std::int64_t dropped = 0, emptied = 0, cleared = 0;
  for (std::int64_t r = 0; r < n; ++r) {
    reg_idx& s = slots[static_cast<std::size_t>(r)];
    if (stale[static_cast<std::size_t>(r)] || s._timestamp == 0 || s._offset == 0 || matches(r))
      continue;
    // The oldest slot may still name the chunk its lost write gave up and a
    // later write took; any other slot naming a chunk another holds is
    // damage.
    const bool oldest_slot =
        wrapped && (r == oldest || overtaken[static_cast<std::size_t>(r)]);
    if ((holders.count(s._offset) && !oldest_slot) || s._offset < end || s._offset > reach)
      throw "Damaged data chunk.";
    // A chunk stamped later than its slot was rewritten in place by a write
    // whose slot never arrived: one of the writes after the header's cursor.
    if (present[static_cast<std::size_t>(r)] &&
        chunks[static_cast<std::size_t>(r)]._timestamp > s._timestamp && !oldest_slot &&
        !overtaken[static_cast<std::size_t>(r)]) {
      throw "Damaged data chunk.";
    }
    KLOG(1u, "Recovery: slot " LD " (time " LD ") is dropped: its chunk did not reach the file.\n",
         ring.SlotAt(r), s._timestamp);
    if (!present[static_cast<std::size_t>(r)] ||
        chunks[static_cast<std::size_t>(r)]._total_data_len == 0)
      missing_from = std::min(missing_from, s._offset);
    s._offset = 0;
    ++dropped;
    fseek(ring.SlotAt(r));
    fwrite(reinterpret_cast<const char*>(&s), format::kSlotSize);
  }
  // Dropped slots name no chunk and take the stamp before them (or after
  // them, for the oldest), so that the ring stays in order.
  {
    const std::int64_t count = wrapped ? n : cursor;
    std::int64_t fill = 0;
    for (std::int64_t age = 0; age < count && fill == 0; ++age) {
      const std::int64_t r = wrapped ? (cursor + age) % n : age;
      if (!stale[static_cast<std::size_t>(r)]) fill = ts(r);
    }
    for (std::int64_t age = 0; age < count; ++age) {
      const std::int64_t r = wrapped ? (cursor + age) % n : age;
      reg_idx& s = slots[static_cast<std::size_t>(r)];
      if (!stale[static_cast<std::size_t>(r)]) {
        fill = s._timestamp;
        continue;
      }
      KLOG(1u,
           "Recovery: slot " LD " (time " LD ") is dropped: its write did not reach the file.\n",
           ring.SlotAt(r), s._timestamp);
      s._timestamp = fill != 0 ? fill : 1;
      s._offset = 0;
      ++dropped;
      fseek(ring.SlotAt(r));
      fwrite(reinterpret_cast<const char*>(&s), format::kSlotSize);
    }
    // Slots past the cursor of a ring that has not wrapped are unwritten.
    if (!wrapped) {
      for (std::int64_t r = cursor; r < n; ++r) {
        reg_idx& s = slots[static_cast<std::size_t>(r)];
        if (s._timestamp == 0 && s._offset == 0) continue;
        // Half of it may have arrived: a slot across a page boundary.
        KLOG(1u, "Recovery: slot " LD " is cleared: its write did not reach the file whole.\n",
             ring.SlotAt(r));
        ++cleared;
        s = reg_idx();
        fseek(ring.SlotAt(r));
        fwrite(reinterpret_cast<const char*>(&s), format::kSlotSize);
      }
    }
  }

  // A walk of the data area record by record from its start, over the
  // records a slot (as the file held it) or the list names, loose free
  // items and loose chunks: where it stops (at bytes that are no record:
  // one that never arrived), whether it steps on `target`, and how many
  // loose chunks it passed.
  struct walk_result {
    std::int64_t stop = 0;
    bool reached = false;
    std::int64_t loose_chunks = 0;
  };
  const auto walk = [&](const std::vector<free_entry>& list, std::int64_t target) {
    std::map<std::int64_t, std::int64_t> named;  // begin -> end
    const auto name = [&](std::int64_t at, std::int64_t length) {
      std::int64_t& e = named[at];
      e = std::max(e, at + length);
    };
    for (std::int64_t r = 0; r < n; ++r) {
      if (!present[static_cast<std::size_t>(r)]) continue;
      const reg_data& c = chunks[static_cast<std::size_t>(r)];
      if (c._total_data_len >= 0 && c._total_data_len <= file_size)
        name(named_at[static_cast<std::size_t>(r)], kChunkHeaderSize + c._total_data_len);
    }
    for (const free_entry& e : list) {
      name(e._at, kFreeItemSize);
      if (e._item._data != 0 && e._item._size >= 0 && e._item._size <= file_size)
        name(e._item._data, kChunkHeaderSize + e._item._size);
    }
    walk_result w;
    const std::int64_t limit = std::min(h._first_free_space, file_size);
    std::int64_t at = end;
    while (at < limit) {
      if (at == target) w.reached = true;
      auto it = named.find(at);
      if (it != named.end()) {
        at = it->second;
        continue;
      }
      if (at <= file_size - kChunkHeaderSize) {
        reg_data c;
        fseek(at);
        fread(reinterpret_cast<const char*>(&c), kChunkHeaderSize);
        std::int64_t own;
        std::memcpy(&own, reinterpret_cast<const char*>(&c) + 8, sizeof own);
        if (own == at) {  // a free item records its own offset there
          at += kFreeItemSize;
          continue;
        }
        if (c._type == 0 && c._flags_len == 4 && c._total_data_len >= 0 && c._data_len >= 0 &&
            c._data_len <= c._total_data_len &&
            c._total_data_len <= limit - kChunkHeaderSize - at) {
          ++w.loose_chunks;
          at += kChunkHeaderSize + c._total_data_len;
          continue;
        }
      } else if (at <= file_size - kFreeItemSize) {
        reg_free item;
        fseek(at);
        fread(reinterpret_cast<const char*>(&item), kFreeItemSize);
        if (item._offset == at) {
          at += kFreeItemSize;
          continue;
        }
      }
      w.stop = at;
      return w;
    }
    if (at == target) w.reached = true;
    w.stop = limit;
    return w;
  };

  // The free list: links only ever point forward, to items appended after
  // the one linking; an item that is not where its link says never arrived,
  // and the list ends before it. A filled item naming a chunk that never
  // arrived, or the chunk the oldest slot still holds (its new write was
  // lost), is emptied; one naming a chunk another slot holds is damage.
  std::int64_t first_free = end;
  {
    std::vector<free_entry> list;
    reg_free item;
    const std::int64_t bound = (file_size - end) / kFreeItemSize + 1;
    std::int64_t previous = 0;
    bool cut = false;
    for (std::int64_t at = h._free_list; at != 0; at = item._next) {
      if (at < end || (previous != 0 && at <= previous) ||
          static_cast<std::int64_t>(list.size()) >= bound) {
        throw "Damaged free list.";
      }
      if (at > reach) throw "Damaged free list.";
      if (at > file_size - kFreeItemSize) {
        cut = true;
        missing_from = std::min(missing_from, at);
        break;
      }
      fseek(at);
      fread(reinterpret_cast<const char*>(&item), kFreeItemSize);
      if (item._offset != at) {
        // Inside the file, the item that never arrived starts where the
        // records before it end.
        if (!walk(list, at).reached) throw "Damaged free list.";
        cut = true;
        missing_from = std::min(missing_from, at);
        break;
      }
      list.push_back({at, item});
      previous = at;
    }
    if (cut) {
      KLOG(1u, "Recovery: the free list ends before an item that did not reach the file.\n");
      ++emptied;
      if (list.empty()) {
        h._free_list = 0;
      } else {
        list.back()._item._next = 0;
        fseek(list.back()._at);
        fwrite(reinterpret_cast<const char*>(&list.back()._item), kFreeItemSize);
      }
    }
    for (free_entry& e : list) {
      first_free = std::max(first_free, e._at + kFreeItemSize);
      reg_free& it = e._item;
      if (it._data == 0) {
        if (it._size != 0) throw "Damaged free list.";
        continue;
      }
      bool empty_it = false;
      auto held = holders.find(it._data);
      if (held != holders.end()) {
        // The oldest slot's write was lost after it gave up its chunk; or a
        // later write took the chunk and its emptying of the item was lost,
        // which frees nothing: then no chunk of the data area is loose.
        // Damage that makes an item name a live chunk leaves the chunk it
        // named loose.
        if (!(wrapped && (held->second == oldest ||
                          overtaken[static_cast<std::size_t>(held->second)])) &&
            walk(list, -1).loose_chunks != 0)
          throw "Damaged free list.";
        empty_it = true;
      } else if (it._data < end || it._data > file_size - kChunkHeaderSize) {
        empty_it = true;
        missing_from = std::min(missing_from, it._data);
      } else {
        reg_data c;
        fseek(it._data);
        fread(reinterpret_cast<const char*>(&c), kChunkHeaderSize);
        static const reg_data kNothing = [] {
          reg_data z;
          std::memset(static_cast<void*>(&z), 0, sizeof z);
          return z;
        }();
        if (c._total_data_len != it._size || it._size < 0 ||
            it._size > file_size - kChunkHeaderSize - it._data) {
          if (std::memcmp(&c, &kNothing, sizeof c) != 0) throw "Damaged free list.";
          empty_it = true;
          missing_from = std::min(missing_from, it._data);
        } else {
          first_free = std::max(first_free, it._data + kChunkHeaderSize + it._size);
        }
      }
      if (empty_it) {
        KLOG(1u,
             "Recovery: free item " LD
             " is emptied: a slot holds its chunk, or it never reached the file.\n",
             e._at);
        it._data = 0;
        it._size = 0;
        ++emptied;
        fseek(e._at);
        fwrite(reinterpret_cast<const char*>(&it), kFreeItemSize);
      }
    }
  }
  for (const auto& held : holders) {
    const reg_data& c = chunks[static_cast<std::size_t>(held.second)];
    first_free = std::max(first_free, held.first + kChunkHeaderSize + c._total_data_len);
  }
  if (!header_ahead) {
    first_free = std::max(first_free, h._first_free_space);
  } else {
    // The same when the file ends right where the records that arrived end
    // and the header names room for at least one record more: an earlier
    // recovery may have dropped the slots that named the rest, and been cut
    // before the header.
    if (committed_lost || std::count(stale.begin(), stale.end(), 1) != 0 ||
        (file_size == first_free && h._first_free_space - first_free >= kFreeItemSize))
      missing_from = std::min(missing_from, first_free);
    if (missing_from < first_free || missing_from >= h._first_free_space)
      throw "Damaged store header.";
  }

  h._first_free_space = first_free;
  h._index_offset = ring.SlotAt(cursor % n);
  h._recycling = wrapped ? recycling : 0;
  // A store that is mended is left sound: an unwritten oldest slot of a
  // wrapped ring (the first write to it was lost) becomes a slot without
  // data at the time after it.
  if (wrapped && ts(cursor % n) == 0 &&
      (dropped != 0 || emptied != 0 || std::memcmp(&loaded, &h, sizeof h) != 0)) {
    std::int64_t next = 0;
    for (std::int64_t age = 1; age < n && next == 0; ++age) next = ts((cursor + age) % n);
    reg_idx& s = slots[static_cast<std::size_t>(cursor % n)];
    s._timestamp = next != 0 ? next : 1;
    s._offset = 0;
    ++dropped;
    fseek(ring.SlotAt(cursor % n));
    fwrite(reinterpret_cast<const char*>(&s), format::kSlotSize);
  }
  {
    const format::Ring now(h);
    const std::int64_t written = now.Written();
    h._first_time = written > 0 ? ts(now.RankOf(now.Oldest())) : 0;
    h._last_time = written > 0 ? ts(now.RankOf(now.Newest())) : 0;
  }
  const bool changed =
      dropped != 0 || emptied != 0 || cleared != 0 || std::memcmp(&loaded, &h, sizeof h) != 0;
  if (changed) {
    KLOG(1u, "Recovery after lost writes: " LD " slot(s) dropped, " LD " free list mend(s).\n",
         dropped, emptied);
  }
  return changed;
}

}  // namespace ulv
}  // namespace korveth
