// The free list: the chunks that writes gave up, as items in the file that
// name them, and the summary of their sizes that a writer keeps. Giving a
// chunk up, finding one that fits a new payload, and rebuilding the summary
// when a store is reopened for writing.
#include <cstdint>
#include <map>
#include <vector>

#include "Structure.h"
#include "Trace.h"
#include "korveth/Persistence.h"
#include "korveth/StoreFormat.h"

namespace korveth {
namespace ulv {

namespace {

using format::kFreeItemSize;

}  // namespace

// ---------------------------------------------------------------------------
// Free-list summary: rebuilt when a store is reopened for writing

bool Persistence::fill_free_info_items_map() {
  TRACE("Persistence::fill_free_info_items_map\n");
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
  TRACE("creating first free item at " LD "\n", item._offset);
  _header._first_free_space += kFreeItemSize;
}

void Persistence::save_free_chunk() {
  TRACE("Persistence::save_free_chunk\n");
  if (_last_free_item != 0) TRACE("HEY! There is a free item already!\n");
  const std::int64_t bound = free_list_bound();
  reg_free item;
  reg_data chunk;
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

}  // namespace ulv
}  // namespace korveth
