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
// Header-only, so that the library's tests can use it without the library
// exporting it.
#ifndef KORVETH_SRC_FREEINDEX_H
#define KORVETH_SRC_FREEINDEX_H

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
  }

  // Replaces the item at `position` (its contents changed in the file).
  void Set(std::int64_t position, const item_type& item) {
    _items[static_cast<std::size_t>(position)] = item;
    update(position);
  }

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
};

}  // namespace ulv
}  // namespace korveth

#endif  // KORVETH_SRC_FREEINDEX_H
