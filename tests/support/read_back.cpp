/*
 * Runs one pass of ReadChunk over a store, handing each slot to a callback; the collecting
 * function is that same pass with a callback that copies each slot into a vector.
 */
#include "support/read_back.h"

namespace korveth {
namespace test {

std::int64_t ForEachSlot(
    ulv::Persistence& store, std::int64_t from, std::int64_t bound,
    const std::function<void(std::int64_t time, const char* data, std::int64_t size)>& visit) {
  if (!store.SetInitialTime(from)) return 0;
  // ReadChunk gets this same pointer on each turn and it is released when the pass ends, so a
  // visitor must copy what it wants to keep.
  char* data = nullptr;
  std::int64_t size = 0, time = 0, n = 0;
  try {
    for (; (bound < 0 || n < bound) && store.ReadChunk(&data, size, time); ++n)
      visit(time, data, size);
  } catch (...) {
    store.FreeMemory(data);
    throw;
  }
  store.FreeMemory(data);
  return n;
}

std::vector<ReadSlot> ReadBack(ulv::Persistence& store, std::int64_t from, std::int64_t bound) {
  std::vector<ReadSlot> out;
  ForEachSlot(store, from, bound, [&out](std::int64_t time, const char* data, std::int64_t size) {
    ReadSlot s;
    s.time = time;
    s.null = data == nullptr;
    if (data) s.data.assign(data, static_cast<std::size_t>(size));
    out.push_back(std::move(s));
  });
  return out;
}

}  // namespace test
}  // namespace korveth
