// The free list: the chunks that writes gave up, as items in the file that
// name them, and the summary of their sizes that a writer keeps. Giving a
// chunk up, finding one that fits a new payload, and rebuilding the summary
// when a store is reopened for writing; and the index that answers a
// write's two questions of the list (the first filled item that fits, the
// first empty item, both in list order) without walking it.
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "FreeIndex.h"
#include "Structure.h"
#include "Trace.h"
#include "korveth/Persistence.h"
#include "korveth/StoreFormat.h"

namespace korveth {
namespace ulv {

namespace {

using format::kFreeItemSize;

// The check of index_answer_holds done in place: the items an answer rests
// on, as index_item_matches reads them, by loads from the file under one
// guard. `_in_step` is its answer.
struct index_check {
  const FreeIndex* _index;
  const format::Header* _header;
  bool _records;
  std::int64_t _found;
  std::int64_t _empty;
  bool _in_step;
  // With `_load_chunk`, the chunk header that the item found names, where
  // read_stored_chunk would read it.
  bool _load_chunk;
  bool _chunk_loaded;
  format::Chunk _chunk;
};

// 1 when the item at `position` holds the indexed bytes, 0 when it does not
// (or lies outside the data area), -1 when it lies past the bytes in place.
int item_in_place(const char* base, std::int64_t length, const index_check& r,
                  std::int64_t position) {
  const format::FreeItem& indexed = r._index->At(position);
  if (indexed._offset < r._header->_end_index_offset ||
      indexed._offset > r._header->_first_free_space - kFreeItemSize) {
    return 0;
  }
  if (indexed._offset > length - kFreeItemSize) return -1;
  return std::memcmp(base + indexed._offset, &indexed, kFreeItemSize) == 0 ? 1 : 0;
}

std::int64_t index_check_body(const char* base, std::int64_t length, void* context) {
  index_check& r = *static_cast<index_check*>(context);
  const FreeIndex& index = *r._index;
  r._in_step = false;
  int m;
  if (r._found != FreeIndex::kNone && (m = item_in_place(base, length, r, r._found)) != 1) {
    return m;
  }
  if (r._empty != FreeIndex::kNone) {
    if ((m = item_in_place(base, length, r, r._empty)) != 1) return m;
    if (r._empty > 0 && (m = item_in_place(base, length, r, r._empty - 1)) != 1) return m;
  }
  if (r._records) {
    for (const std::int64_t record : index.Records()) {
      if ((m = item_in_place(base, length, r, record)) != 1) return m;
    }
  }
  r._in_step = true;
  if (r._load_chunk && r._found != FreeIndex::kNone) {
    const std::int64_t chunk_at = index.At(r._found)._data;
    if (chunk_at >= r._header->_end_index_offset &&
        chunk_at <= r._header->_first_free_space - format::kChunkHeaderSize &&
        chunk_at <= length - format::kChunkHeaderSize) {
      format::LoadRecord(base + chunk_at, &r._chunk);
      r._chunk_loaded = true;
    }
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Free-list summary: rebuilt when a store is reopened for writing

bool Persistence::fill_free_info_items_map() {
  TRACE("Persistence::fill_free_info_items_map\n");
  _index_valid = false;
  if (_header._free_list == 0) return false;
  TRACE("begin by offset " LD "\n", _header._free_list);

  // The whole list is read and checked before anything is unlinked, so a
  // damaged list is refused with the file untouched.
  using entry = free_entry;
  std::vector<entry> list;
  std::int64_t bound = free_list_bound();
  for (std::int64_t at = _header._free_list; at != 0;) {
    check_free_link(at, static_cast<std::int64_t>(list.size()) + 1, bound);
    entry e{at, reg_free()};
    read_free_item(at, e._item);
    list.push_back(e);
    at = e._item._next;
  }

  entry* kept = nullptr;
  for (entry& e : list) {
    if (e._item._size != 0) {
      _free_info_items[e._item._size] += 1;
      kept = &e;
    } else if (!kept) {
      _header._free_list = e._item._next;
    } else {
      kept->_item._next = e._item._next;
      fseek(kept->_at);
      fwrite(reinterpret_cast<const char*>(&kept->_item), kFreeItemSize);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Free list: its bounds and items in the file

std::int64_t Persistence::free_list_bound() const {
  return (_header._first_free_space - _header._end_index_offset) / kFreeItemSize;
}

void Persistence::check_free_link(std::int64_t at, std::int64_t number, std::int64_t bound) const {
  // A sound list has no more items than the data area can hold, each inside
  // it; a cycle or a link outside shows up as a break of one of the two.
  if (number > bound || at < _header._end_index_offset ||
      at > _header._first_free_space - kFreeItemSize) {
    throw "Damaged free list.";
  }
}

void Persistence::read_free_item(std::int64_t at, reg_free& item) {
  fseek(at);
  fread(reinterpret_cast<const char*>(&item), kFreeItemSize);
  // Items are written back at their own offset, which must be where they lie.
  if (item._offset != at) throw "Damaged free list.";
}

void Persistence::write_free_item(const reg_free& item) {
  fseek(item._offset);
  fwrite(reinterpret_cast<const char*>(&item), kFreeItemSize);
}

// ---------------------------------------------------------------------------
// Free list: giving up chunks and finding one that fits

void Persistence::create_free_list() {
  TRACE("Persistence::create_free_list\n");
  _header._free_list = _header._first_free_space;
  reg_free item;
  item._offset = _header._first_free_space;
  write_free_item(item);
  if (_index_valid) {
    _free_index->Clear();
    _free_index->Push(item);
  }
  TRACE("creating first free item at " LD "\n", item._offset);
  _header._first_free_space += kFreeItemSize;
}

void Persistence::save_free_chunk() {
  TRACE("Persistence::save_free_chunk\n");
  if (_last_free_item != 0) TRACE("HEY! There is a free item already!\n");
  reg_free item;
  reg_data chunk;
  for (int attempt = 0; attempt < 2 && use_free_index(); ++attempt) {
    FreeIndex& index = *_free_index;
    const std::int64_t empty = index.FirstEmpty();
    if (empty != FreeIndex::kNone) {
      if (index_answer_holds(FreeIndex::kNone, empty)) {
        item = index.At(empty);
        read_stored_chunk(_idx._offset, chunk);
        item._data = _idx._offset;
        item._size = chunk._total_data_len;
        _free_info_items[item._size] += 1;
        _last_free_item = item._offset;
        write_free_item(item);
        index.Set(empty, item);
        return;
      }
    } else if (index.Size() > 0 && index.At(index.Size() - 1)._next == 0 &&
               index_answer_holds(index.Size() - 1, FreeIndex::kNone)) {
      item = index.At(index.Size() - 1);
      item._next = _header._first_free_space;
      read_stored_chunk(_idx._offset, chunk);
      reg_free added;
      added._next = 0;
      added._offset = _header._first_free_space;
      added._data = _idx._offset;
      added._size = chunk._total_data_len;
      _free_info_items[added._size] += 1;
      fseek(added._offset);
      fwrite(reinterpret_cast<const char*>(&added), kFreeItemSize);
      write_free_item(item);
      _header._first_free_space += kFreeItemSize;
      index.Set(index.Size() - 1, item);
      index.Push(added);
      return;
    }
    rebuild_free_index();
  }
  _index_valid = false;

  const std::int64_t bound = free_list_bound();
  std::int64_t number = 0;
  for (std::int64_t at = _header._free_list;; at = item._next) {
    check_free_link(at, ++number, bound);
    read_free_item(at, item);
    TRACE("[" LD "] readed offset " LD ", next " LD ", data " LD ", size " LD "\n", number,
          item._offset, item._next, item._data, item._size);
    if (item._data == 0) {
      read_stored_chunk(_idx._offset, chunk);
      item._data = _idx._offset;
      item._size = chunk._total_data_len;
      std::int64_t& count = _free_info_items[item._size];
      count += 1;
      TRACE("MARK[0] size " LD " in the free list (" LD " times)\n", item._size, count);
      _last_free_item = item._offset;
      write_free_item(item);
      return;
    }
    if (item._next == 0) break;
  }

  TRACE("there is not free list items, store it (the reg_free) at end.\n");
  TRACE("this means at " LD ". ", _header._first_free_space);
  item._next = _header._first_free_space;
  read_stored_chunk(_idx._offset, chunk);
  TRACE("The size of " LD " is " LD "\n", _idx._offset, chunk._total_data_len);
  reg_free added;
  added._next = 0;
  added._offset = _header._first_free_space;
  added._data = _idx._offset;
  added._size = chunk._total_data_len;
  std::int64_t& count = _free_info_items[added._size];
  count += 1;
  TRACE("MARK[1] size " LD " in the free list (" LD " times)\n", added._size, count);
  // The new item is written before the last item links to it: a write that
  // stops in between leaves the list whole, and the item beyond its end.
  fseek(added._offset);
  fwrite(reinterpret_cast<const char*>(&added), kFreeItemSize);
  write_free_item(item);
  _header._first_free_space += kFreeItemSize;
}

bool Persistence::look_for_free_chunk(reg_free& item, std::int64_t size) {
  TRACE("Persistence::look_for_free_chunk\n");
  if (_header._free_list == 0) return false;
  _last_free_item = 0;

  // The summary proves, without reading the file, that some filled item can
  // take the data.
  bool some_fits = false;
  if (!_quiet && g_logger.Enabled(0)) {
    for (const auto& entry : _free_info_items) {
      TRACE("looking for " LD ", found " LD " (" LD " times).\n", size, entry.first, entry.second);
      if (entry.first >= size && entry.second > 0) {
        TRACE("Now we know for sure there are al least one free chunk.\n");
        some_fits = true;
        break;
      }
    }
  } else {
    // Untraced, the sizes below the request need no visit.
    for (auto it = _free_info_items.lower_bound(size); it != _free_info_items.end(); ++it) {
      if (it->second > 0) {
        some_fits = true;
        break;
      }
    }
  }
  if (!some_fits) {
    TRACE("The size we are looking for isn't in the list, or it is empty.\n");
    return false;
  }

  for (int attempt = 0; attempt < 2 && use_free_index(); ++attempt) {
    const FreeIndex& index = *_free_index;
    const std::int64_t found = index.FirstFit(size);
    const std::int64_t empty = index.FirstEmpty();
    // A walk passes the first empty item when it lies before the item found.
    const bool passed = empty != FreeIndex::kNone && (found == FreeIndex::kNone || empty < found);
    if (index_answer_holds(found, passed ? empty : FreeIndex::kNone)) {
      _last_free_item = passed ? index.At(empty)._offset : 0;
      if (found == FreeIndex::kNone) return false;
      item = index.At(found);
      _index_taken = found;
      return true;
    }
    rebuild_free_index();
  }
  _index_valid = false;

  TRACE("begin by offset " LD "\n", _header._free_list);
  const std::int64_t bound = free_list_bound();
  std::int64_t number = 0;
  for (std::int64_t at = _header._free_list;; at = item._next) {
    check_free_link(at, ++number, bound);
    read_free_item(at, item);
    TRACE("[" LD "] found item " LD " with size " LD " (next " LD ") (they ask for " LD ")\n",
          number, item._offset, item._size, item._next, size);
    if (_last_free_item == 0 && item._data == 0) {
      _last_free_item = item._offset;
      TRACE("found a free item (" LD ")\n", _last_free_item);
    }
    // First fit in list order.
    if (item._data != 0 && item._size >= size) return true;
    if (item._next == 0) return false;
  }
}

// ---------------------------------------------------------------------------
// Free list: the index that answers without walking
//
// The index is the list as this object last read or wrote it. It is sound
// to answer from it when the file's list is still that list, as far as the
// answer goes; that is what the checks below establish, at the cost of a
// few item reads rather than a walk.
//
// - Every write that completes changes the header (the cursor moves, and the
//   wrap count grows when it comes round), and a list that grows moves the
//   end of the data area. So when the header at the start of an operation
//   is not byte for byte the one this object left, another object wrote:
//   the index is read again from the file.
// - With the header unchanged, another object can still have changed the
//   list in two ways only. Its reopening unlinks every empty item (and
//   writes the header back as it was); its write that failed or stopped
//   after taking a chunk, and was rolled back, leaves the item it found
//   empty. Neither fills an item, adds one or changes a capacity.
// - An item found is read from the file and must be as indexed. Items
//   before it were empty or too small, and can only have been emptied or
//   unlinked since: the walk finds that same item.
// - The first empty item is used only when it and the item before it (a
//   filled one, or the header's head for the first item) read as indexed:
//   the filled item was not emptied, so it is still linked, and links to
//   the empty one, which therefore was not unlinked.
// - A rolled-back write emptied the first item that fitted its size in the
//   list this object indexes: the first filled item of at least some size,
//   which is an item larger than every filled item before it. Those items
//   (a handful: about ln n for sizes in no order) are read once per
//   operation that uses the index; one that reads otherwise makes the
//   index be read again. Any later change of that kind starts from a list
//   in which such an item was emptied first, so none goes unseen.
// Reading the list again checks every link as a walk does.

bool Persistence::use_free_index() {
  // A traced operation walks, so that its messages show every item visited.
  if (_index_off || (!_quiet && g_logger.Enabled(0))) {
    _index_valid = false;
    return false;
  }
  if (!free_index_in_step()) rebuild_free_index();
  return true;
}

bool Persistence::free_index_in_step() {
  if (!_index_valid) return false;
  if (_index_checked) return true;
  _index_checked = true;
  // Under a claim that keeps every other writer out, only this object has
  // written since it last checked.
  _index_records_match = _claim_hold != nullptr;
  const FreeIndex& index = *_free_index;
  return (index.Size() > 0 ? index.At(0)._offset : 0) == _header._free_list;
}

bool Persistence::index_answer_holds(std::int64_t found, std::int64_t empty) {
  if (_index_records_match && _claim_hold) return true;
  const FreeIndex& index = *_free_index;
  // The empty item is linked: the item before it (not emptied, as read)
  // links to it, or the header's head names it.
  if (empty != FreeIndex::kNone) {
    if (empty == 0 ? _header._free_list != index.At(0)._offset
                   : index.At(empty - 1)._next != index.At(empty)._offset) {
      return false;
    }
  }
  // The records are read once per operation, before it changes the index.
  const bool records = !_index_records_match;
  if (!_batch) {
    // The chunk found is rewritten next; while nobody else can store it, it
    // is loaded here.
    index_check check{&index, &_header, records, found, empty, false, _ahead._alone, false, {}};
    if (_file->LoadInPlace(index_check_body, &check)) {
      if (check._in_step) _index_records_match = true;
      if (check._in_step && check._chunk_loaded) {
        _chunk_cache._known = check._chunk;
        _chunk_cache._known_at = index.At(found)._data;
      }
      return check._in_step;
    }
  }
  if (found != FreeIndex::kNone && !index_item_matches(found)) return false;
  if (empty != FreeIndex::kNone &&
      (!index_item_matches(empty) || (empty > 0 && !index_item_matches(empty - 1)))) {
    return false;
  }
  if (records) {
    for (const std::int64_t record : index.Records()) {
      if (!index_item_matches(record)) return false;
    }
  }
  _index_records_match = true;
  return true;
}

void Persistence::rebuild_free_index() {
  if (!_free_index) _free_index.reset(new FreeIndex());
  FreeIndex& index = *_free_index;
  _index_valid = false;
  index.Clear();
  const std::int64_t bound = free_list_bound();
  reg_free item;
  std::int64_t number = 0;
  for (std::int64_t at = _header._free_list; at != 0; at = item._next) {
    check_free_link(at, ++number, bound);
    read_free_item(at, item);
    index.Push(item);
  }
  _index_taken = FreeIndex::kNone;
  _index_valid = true;
  _index_checked = true;
  _index_records_match = true;
}

bool Persistence::index_item_matches(std::int64_t position) {
  const reg_free& indexed = _free_index->At(position);
  if (indexed._offset < _header._end_index_offset ||
      indexed._offset > _header._first_free_space - kFreeItemSize) {
    return false;
  }
  reg_free stored;
  fseek(indexed._offset);
  fread(reinterpret_cast<const char*>(&stored), kFreeItemSize);
  return std::memcmp(&stored, &indexed, sizeof stored) == 0;
}

void Persistence::free_index_wrote(const reg_free& item) {
  if (!_index_valid) return;
  FreeIndex& index = *_free_index;
  const std::int64_t taken = _index_taken;
  _index_taken = FreeIndex::kNone;
  if (taken != FreeIndex::kNone && taken < index.Size() && index.At(taken)._offset == item._offset) {
    index.Set(taken, item);
  } else {
    _index_valid = false;
  }
}

void Persistence::end_free_index_operation(bool done) {
  if (done && _index_valid) {
    _index_header = _header;
  } else {
    _index_valid = false;
  }
  _index_taken = FreeIndex::kNone;
}

}  // namespace ulv
}  // namespace korveth
