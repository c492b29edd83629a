#include "read_loop.h"

namespace ulvstore {

namespace {

// Owns the buffer that ReadChunk hands out, until the next ReadChunk or the
// end of the scope, so that a throw from ReadChunk leaks nothing.
class ChunkBuffer {
 public:
  explicit ChunkBuffer(korveth::ulv::Persistence& store) : _store(store) {}
  ~ChunkBuffer() { _store.FreeMemory(_data); }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  char** slot() { return &_data; }
  const char* data() const { return _data; }

 private:
  korveth::ulv::Persistence& _store;
  char* _data = nullptr;
};

}  // namespace

bool ReadSlots(korveth::ulv::Persistence& store, std::int64_t from, std::int64_t to,
               std::int64_t ring_slots, const SlotReader& take) {
  if (!store.SetInitialTime(from)) return false;
  ChunkBuffer buffer(store);
  std::int64_t size = 0, time = 0;
  // A pass never returns more slots than the ring holds; the bound guards
  // against a store whose slots all carry one time.
  for (std::int64_t n = 0; n < ring_slots && store.ReadChunk(buffer.slot(), size, time); ++n) {
    if (time > to) break;
    // The position may be the last slot before `from`.
    if (time < from) continue;
    if (!take(time, size == 0 ? nullptr : buffer.data(), size)) break;
  }
  return true;
}

void ReadSlots(const korveth::Store& store, std::int64_t from, std::int64_t to,
               const SlotReader& take) {
  for (const korveth::Slot& slot : store.Slots(from, to)) {
    if (!take(slot.seconds, slot.size == 0 ? nullptr : slot.data,
              static_cast<std::int64_t>(slot.size)))
      break;
  }
}

}  // namespace ulvstore
