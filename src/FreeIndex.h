// The free-list index of a writing object: the list's items in list order,
// as the file held them when the object last read or wrote them, with a
// tree over their positions that answers the two questions a write asks of
// the list without walking it.
//
// Private to the library. The tree is a segment tree over list positions:
// each node holds the largest capacity of a filled item below it and whether
// an empty item lies below it, so the first filled item of at least a size
// and the first empty item, both in list order, are found by one descent
// from the root (O(log n)); changing an item updates its path to the root.
// The index also keeps the list's records: the filled items larger than
// every filled item before them, in list order. They are kept in step with
// each change (a change at one position redoes the records from there to
// the first record that stays one, one descent each), so that a writer can
// compare them with the file without a descent per record.
// Header-only, so that the library's tests can use it without the library
// exporting it.
#ifndef KORVETH_SRC_FREEINDEX_H
#define KORVETH_SRC_FREEINDEX_H

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "korveth/Persistence.h"

namespace korveth {
namespace ulv {

class FreeIndex {
 public:
  using item_type = Persistence::reg_free;

  // No item.
  static constexpr std::int64_t kNone = -1;

  // Forgets every item.
  void Clear() {
    _items.clear();
    _leaves = 0;
    _key.clear();
    _empty.clear();
    _records.clear();
  }

  std::int64_t Size() const { return static_cast<std::int64_t>(_items.size()); }
  const item_type& At(std::int64_t position) const {
    return _items[static_cast<std::size_t>(position)];
  }

  // Appends `item` after the last item of the list.
  void Push(const item_type& item) {
    _items.push_back(item);
    if (Size() > _leaves) {
      grow();
    } else {
      update(Size() - 1);
    }
    const std::int64_t key = KeyOf(item);
    if (key > (_records.empty() ? 0 : KeyOf(At(_records.back())))) _records.push_back(Size() - 1);
  }

  // Replaces the item at `position` (its contents changed in the file).
  void Set(std::int64_t position, const item_type& item) {
    _items[static_cast<std::size_t>(position)] = item;
    update(position);
    redo_records(position);
  }

  // The positions of the records, in list order: each filled item of a
  // capacity of at least 1 that is larger than every filled item before it.
  // FirstFit(size) for any size is one of them.
  const std::vector<std::int64_t>& Records() const { return _records; }

  // The position of the first filled item (one that names a chunk) whose
  // capacity is at least `size`, or kNone.
  std::int64_t FirstFit(std::int64_t size) const {
    if (_leaves == 0 || _key[1] < size) return kNone;
    std::size_t node = 1;
    while (node < static_cast<std::size_t>(_leaves)) {
      node = _key[2 * node] >= size ? 2 * node : 2 * node + 1;
    }
    return static_cast<std::int64_t>(node) - _leaves;
  }

  // The position of the first empty item, or kNone.
  std::int64_t FirstEmpty() const {
    if (_leaves == 0 || !_empty[1]) return kNone;
    std::size_t node = 1;
    while (node < static_cast<std::size_t>(_leaves)) {
      node = _empty[2 * node] ? 2 * node : 2 * node + 1;
    }
    return static_cast<std::int64_t>(node) - _leaves;
  }

  // The key by which a filled item is found: its capacity; an empty item
  // (and a leaf past the last item) is never found by size.
  static std::int64_t KeyOf(const item_type& item) {
    return item._data != 0 ? item._size : kNoKey;
  }

 private:
  static constexpr std::int64_t kNoKey = std::numeric_limits<std::int64_t>::min();

  void grow() {
    std::int64_t leaves = _leaves == 0 ? 64 : _leaves;
    while (leaves < Size()) leaves *= 2;
    _leaves = leaves;
    _key.assign(static_cast<std::size_t>(2 * leaves), kNoKey);
    _empty.assign(static_cast<std::size_t>(2 * leaves), 0);
    for (std::int64_t i = 0; i < Size(); ++i) set_leaf(i);
    for (std::size_t node = static_cast<std::size_t>(leaves) - 1; node >= 1; --node) pull(node);
  }

  void set_leaf(std::int64_t position) {
    const std::size_t leaf = static_cast<std::size_t>(_leaves + position);
    const item_type& item = At(position);
    _key[leaf] = KeyOf(item);
    _empty[leaf] = item._data == 0 ? 1 : 0;
  }

  void pull(std::size_t node) {
    const std::int64_t a = _key[2 * node], b = _key[2 * node + 1];
    _key[node] = a > b ? a : b;
    _empty[node] = static_cast<unsigned char>(_empty[2 * node] | _empty[2 * node + 1]);
  }

  // The records after a change at `position`: those before it stay; from it
  // on, each next one is the first item larger than the one before, up to
  // the first record that was one before the change (all after it stay).
  void redo_records(std::int64_t position) {
    const auto from = std::lower_bound(_records.begin(), _records.end(), position);
    std::int64_t largest = from == _records.begin() ? 0 : KeyOf(At(*(from - 1)));
    _old.assign(from, _records.end());
    _records.erase(from, _records.end());
    const std::int64_t key = KeyOf(At(position));
    if (key > largest) {
      _records.push_back(position);
      largest = key;
    }
    std::size_t old = 0;
    while (largest < std::numeric_limits<std::int64_t>::max()) {
      while (old < _old.size() && (_old[old] <= position || KeyOf(At(_old[old])) <= largest)) ++old;
      const std::int64_t next = FirstFit(largest + 1);
      if (next == kNone) break;
      if (old < _old.size() && _old[old] == next) {
        _records.insert(_records.end(), _old.begin() + static_cast<std::ptrdiff_t>(old), _old.end());
        break;
      }
      _records.push_back(next);
      largest = KeyOf(At(next));
    }
  }

  void update(std::int64_t position) {
    set_leaf(position);
    for (std::size_t node = static_cast<std::size_t>(_leaves + position) / 2; node >= 1;
         node /= 2) {
      pull(node);
    }
  }

  std::vector<item_type> _items;
  std::int64_t _leaves = 0;         // leaves of the tree, a power of two
  std::vector<std::int64_t> _key;   // nodes from 1; leaves from _leaves
  std::vector<unsigned char> _empty;
  std::vector<std::int64_t> _records;  // positions, in list order
  std::vector<std::int64_t> _old;      // redo_records' copy of the records it redoes
};

}  // namespace ulv
}  // namespace korveth

#endif  // KORVETH_SRC_FREEINDEX_H
