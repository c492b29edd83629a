// The one loop that reads a store's slots back through the library.
#ifndef KORVETH_TOOLS_ULVSTORE_READ_LOOP_H
#define KORVETH_TOOLS_ULVSTORE_READ_LOOP_H

#include <cstdint>
#include <functional>

#include "korveth/Store.h"

namespace ulvstore {

// Called with each slot's time and payload (`data` null when `size` is 0);
// returns false to stop the reading.
using SlotReader = std::function<bool(std::int64_t time, const char* data, std::int64_t size)>;

// Hands every slot of `store` stamped from `from` to `to` to `take`, oldest
// first, through a pass of korveth::Store::Slots (bounded by the ring's size
// there). Throws the facade's exceptions; the pass's buffer is released on
// every path.
// What a reading took: the slots handed to `take`, and those the pass read
// past because they hold nothing (korveth::SlotRange::ReadPast).
struct ReadOutcome {
  std::int64_t slots = 0;
  std::int64_t read_past = 0;
};
ReadOutcome ReadSlots(const korveth::Store& store, std::int64_t from, std::int64_t to,
                      const SlotReader& take);

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_READ_LOOP_H
