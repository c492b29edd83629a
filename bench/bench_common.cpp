/*
 * Supplies what the benchmark cases share: a place for their files, repeatable payload bytes and
 * sizes, artificial time stamps, and registration. The directory and the payload are set up on
 * first use and then kept for the life of the process. The generators have fixed seeds, so
 * repeated runs of one build see the same input. Failures travel as exceptions: Check throws, and
 * the wrapper that Register puts around a case turns the throw into a skipped case.
 */
#include "bench_common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#ifndef KORVETH_BENCH_DATA_DIR
#define KORVETH_BENCH_DATA_DIR "bench-data"
#endif

namespace korveth {
namespace bench {

const std::string& DataDir() {
  static const std::string dir = [] {
    const char* env = std::getenv("KORVETH_BENCH_DIR");
    std::string d = env != nullptr && *env != '\0' ? env : KORVETH_BENCH_DATA_DIR;
    // mkdir -p
    for (std::size_t pos = 1; pos <= d.size(); ++pos) {
      // Starting at 1 keeps a leading slash from yielding an empty name. For "a/b" the loop makes
      // "a", then "a/b".
      if (pos == d.size() || d[pos] == '/') {
        std::string part = d.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
          Check(false, ("mkdir " + part).c_str());
        }
      }
    }
    return d;
  }();
  return dir;
}

std::string FreshPath(const std::string& name) {
  std::string path = DataDir() + "/" + name;
  ::unlink(path.c_str());
  return path;
}

const char* Payload() {
  static const std::vector<char> bytes = [] {
    std::vector<char> b(kPayloadCapacity);
    std::mt19937_64 gen(42);
    for (auto& c : b) c = static_cast<char>(gen());
    return b;
  }();
  return bytes.data();
}

std::vector<std::int64_t> SizeSequence(std::int64_t size, bool mixed) {
  if (!mixed) return {size};
  // A length prime to every ring length used, so that a slot sees a new size
  // on each pass.
  std::vector<std::int64_t> sizes(4099);
  std::mt19937_64 gen(7);
  // Both ends are included: size 200 draws from 100 to 300.
  std::uniform_int_distribution<std::int64_t> dist(size / 2, size + size / 2);
  for (auto& s : sizes) s = dist(gen);
  return sizes;
}

std::int64_t MaxSize(const std::vector<std::int64_t>& sizes) {
  // The sequence must not be empty, because the end iterator is dereferenced otherwise.
  return *std::max_element(sizes.begin(), sizes.end());
}

std::int64_t WriteRingSlots(std::int64_t size) {
  const std::int64_t budget = 64 << 20;
  // Size 0 counts as 1 to avoid dividing by zero. 1 MiB gives 64 slots and 64 KiB gives 1024,
  // while 4 KiB would give 16384 and is cut to 3600.
  return std::clamp<std::int64_t>(budget / std::max<std::int64_t>(size, 1), 64, 3600);
}

namespace {
std::atomic<std::int64_t> counting_clock{1'000'000'000};
}

// fetch_add returns the old value, so adding 1 gives the value now stored; the first call returns
// 1'000'000'001.
std::int64_t CountingClock() { return counting_clock.fetch_add(1) + 1; }
std::int64_t CountingClockNow() { return counting_clock.load(); }

benchmark::internal::Benchmark* Register(const std::string& name,
                                         std::function<void(benchmark::State&)> fn) {
  return benchmark::RegisterBenchmark(name.c_str(),
                                      [fn](benchmark::State& state) {
                                        // Cases throw plain string literals as well as standard
                                        // exceptions, so both kinds need a handler.
                                        try {
                                          fn(state);
                                        } catch (const char* message) {
                                          state.SkipWithError(message);
                                        } catch (const std::exception& e) {
                                          state.SkipWithError(e.what());
                                        }
                                      })
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
}

std::string SizeName(std::int64_t size) {
  // Only exact multiples are shortened: 1536 stays "1536", and 1.5 MiB becomes "1536K".
  if (size >= (1 << 20) && size % (1 << 20) == 0) return std::to_string(size >> 20) + "M";
  if (size >= 1024 && size % 1024 == 0) return std::to_string(size >> 10) + "K";
  return std::to_string(size);
}

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace bench
}  // namespace korveth
