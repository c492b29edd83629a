#include "read_loop.h"

namespace ulvstore {

void ReadSlots(const korveth::Store& store, std::int64_t from, std::int64_t to,
               const SlotReader& take) {
  for (const korveth::Slot& slot : store.Slots(from, to)) {
    if (!take(slot.seconds, slot.size == 0 ? nullptr : slot.data,
              static_cast<std::int64_t>(slot.size)))
      break;
  }
}

}  // namespace ulvstore
