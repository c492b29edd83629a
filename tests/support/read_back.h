// Reading a store back the way a program does: one pass through ReadChunk.
#ifndef KORVETH_TESTS_SUPPORT_READ_BACK_H
#define KORVETH_TESTS_SUPPORT_READ_BACK_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "korveth/Persistence.h"

namespace korveth {
namespace test {

// One slot as ReadChunk returned it.
struct ReadSlot {
  std::int64_t time = 0;
  std::string data;   // the payload; empty for a slot without data
  bool null = false;  // ReadChunk gave a null buffer
  bool operator==(const ReadSlot& o) const {
    return time == o.time && data == o.data && null == o.null;
  }
};

// Positions `store` at `from` (1: the oldest stored time) and hands each slot
// of the pass to `visit` (its stamp, its buffer, null for a slot without data,
// and its length), up to ReadChunk's false result or `bound` slots (negative:
// no bound). Returns the slots visited; 0 when the position cannot be set. The
// buffer is released also when ReadChunk throws; the failure is passed on.
std::int64_t ForEachSlot(
    ulv::Persistence& store, std::int64_t from, std::int64_t bound,
    const std::function<void(std::int64_t time, const char* data, std::int64_t size)>& visit);

// The same, keeping every slot: positions `store` at `from` (1: the oldest stored time) and returns
// every slot of the pass, up to ReadChunk's false result or `bound` slots (negative: no bound).
// Nothing when the position cannot be set. The buffer is released also when ReadChunk throws; the
// failure is passed on.
std::vector<ReadSlot> ReadBack(ulv::Persistence& store, std::int64_t from = 1,
                               std::int64_t bound = -1);

}  // namespace test
}  // namespace korveth

#endif  // KORVETH_TESTS_SUPPORT_READ_BACK_H
