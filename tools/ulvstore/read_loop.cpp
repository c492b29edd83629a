/*
 * Passes each slot in the range to a callback and reports the counts.
 */
#include "read_loop.h"

namespace ulvstore {

ReadOutcome ReadSlots(const korveth::Store& store, std::int64_t from, std::int64_t to,
                      const SlotReader& take) {
  ReadOutcome outcome;
  korveth::SlotRange range = store.Slots(from, to);
  for (const korveth::Slot& slot : range) {
    // Counted before the call, so the slot that stops the reading is included.
    ++outcome.slots;
    if (!take(slot.seconds, slot.size == 0 ? nullptr : slot.data,
              static_cast<std::int64_t>(slot.size)))
      break;
  }
  outcome.read_past = range.ReadPast();
  return outcome;
}

}  // namespace ulvstore
