// Helpers shared by the benchmark cases: where the store files live, the
// payload bytes, the size sequences and a clock that gives every write its
// own second.
#ifndef KORVETH_BENCH_BENCH_COMMON_H
#define KORVETH_BENCH_BENCH_COMMON_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korveth {
namespace bench {

// The directory for every file a case creates: $KORVETH_BENCH_DIR when set,
// else the build's bench-data directory. Created on first use. It must be on
// a disk file system, not tmpfs, for the figures to mean anything.
const std::string& DataDir();
// DataDir() + "/" + name, with any earlier file of that name removed.
std::string FreshPath(const std::string& name);

// 2 MiB of pseudo-random bytes, the source of every payload.
const char* Payload();
constexpr std::int64_t kPayloadCapacity = 2 << 20;

// The sizes of a case, one per write, repeated cyclically. Same-size cases
// write `size` every time; mixed cases draw sizes uniformly from
// [size / 2, size * 3 / 2] (mean `size`), so that a slot's old chunk is
// often too small and the store recycles chunks through its free list.
std::vector<std::int64_t> SizeSequence(std::int64_t size, bool mixed);
// The largest entry of a sequence.
std::int64_t MaxSize(const std::vector<std::int64_t>& sizes);

// Ring length for the write cases: enough slots for the ring to matter, but
// bounded so that a ring of large payloads stays around 64 MiB.
std::int64_t WriteRingSlots(std::int64_t size);

// A clock that returns a new second on every call, starting well after the
// real clock's past values. Installed with platform::SetTimeSource while a
// case builds a ring whose slots must carry distinct stamps.
std::int64_t CountingClock();
// The last value CountingClock returned.
std::int64_t CountingClockNow();

// The payload sizes of the write and read cases.
inline const std::vector<std::int64_t>& WriteSizes() {
  static const std::vector<std::int64_t> sizes = {0, 200, 4096, 65536, 1 << 20};
  return sizes;
}
inline const std::vector<std::int64_t>& ReadSizes() {
  static const std::vector<std::int64_t> sizes = {200, 4096, 65536, 1 << 20};
  return sizes;
}
// The ring lengths of the positioning cases.
inline const std::vector<std::int64_t>& SeekRings() {
  static const std::vector<std::int64_t> slots = {3600, 111600, 1000000};
  return slots;
}
// Slots of the reading and extraction rings.
constexpr std::int64_t kReadSlots = 3600;
// How many times the ring of a write case is written around before it is
// measured.
constexpr int kWarmPasses = 3;

// A case's state, built on the case's first run and kept for its later runs
// (Google Benchmark calls a case several times to settle on an iteration
// count, and once per repetition), so that a ring is built and wrapped once.
template <typename T>
T& Cached(const std::string& key, const std::function<std::unique_ptr<T>()>& make) {
  static std::map<std::string, std::unique_ptr<T>> cache;
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, make()).first;
  return *it->second;
}

// Registers `fn` as the case `name`, reporting wall time in microseconds.
benchmark::internal::Benchmark* Register(const std::string& name,
                                         std::function<void(benchmark::State&)> fn);

// "<size>" as the case names spell it: 0, 200, 4K, 64K, 1M.
std::string SizeName(std::int64_t size);

// Throws a message with errno's text when `ok` is false.
void Check(bool ok, const char* what);

}  // namespace bench
}  // namespace korveth

#endif  // KORVETH_BENCH_BENCH_COMMON_H
