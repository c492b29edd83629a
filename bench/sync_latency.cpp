// The latency of Write under each sync policy, in steady state (a wrapped
// ring of 4 KiB chunks on the build's disk): p50, p99 and the largest, in
// microseconds. The store's clock is driven so that the writes come at a
// recorder's pace (one or ten a second) without waiting for it.
//
//   korveth_bench_sync [DIR] [WRITES]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korveth/Persistence.h"
#include "korveth/Platform.h"

namespace {

using P = korveth::ulv::Persistence;

std::int64_t g_writes = 0;
std::int64_t g_per_second = 1;
std::int64_t Clock() { return 1800000000 + g_writes / g_per_second; }

struct Row {
  const char* name;
  P::SyncPolicy::Kind kind;
  std::int64_t seconds;
  std::int64_t per_second;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef KORVETH_BENCH_DATA_DIR
  std::string dir = KORVETH_BENCH_DATA_DIR;
#else
  std::string dir = ".";
#endif
  if (const char* d = std::getenv("KORVETH_BENCH_DIR")) dir = d;
  if (argc > 1) dir = argv[1];
  const int writes = argc > 2 ? std::atoi(argv[2]) : 2000;
  korveth::platform::SetTimeSource(&Clock);
  const std::string payload(4096, 'x');
  const Row rows[] = {
      {"none, 1 write/s", P::SyncPolicy::kNone, 0, 1},
      {"every 1 s, 1 write/s", P::SyncPolicy::kInterval, 1, 1},
      {"every 1 s, 10 writes/s", P::SyncPolicy::kInterval, 1, 10},
      {"every write", P::SyncPolicy::kEveryWrite, 0, 1},
  };
  std::printf("%-24s %10s %10s %10s %8s\n", "policy", "p50 us", "p99 us", "max us", "syncs/s");
  for (const Row& row : rows) {
    const std::string path = dir + "/sync-latency.ulv";
    std::remove(path.c_str());
    g_per_second = row.per_second;
    g_writes = 0;
    P store(path, P::create_mode, 600, 1);
    // One lap first: every measured write recycles a chunk.
    for (int i = 0; i < 600; ++i, ++g_writes) store.Write(payload.data(), 4096);
    P::SyncPolicy policy;
    policy.kind = row.kind;
    policy.seconds = row.seconds;
    store.SetSyncPolicy(policy);
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(writes));
    for (int i = 0; i < writes; ++i, ++g_writes) {
      const auto start = std::chrono::steady_clock::now();
      store.Write(payload.data(), 4096);
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
    store.close();
    std::sort(us.begin(), us.end());
    const double syncs_per_s = row.kind == P::SyncPolicy::kNone ? 0
                               : row.kind == P::SyncPolicy::kEveryWrite
                                   ? static_cast<double>(row.per_second)
                                   : 1.0 / static_cast<double>(row.seconds);
    std::printf("%-24s %10.1f %10.1f %10.1f %8.1f\n", row.name, us[us.size() / 2],
                us[us.size() * 99 / 100], us.back(), syncs_per_s);
    std::remove(path.c_str());
  }
  korveth::platform::SetTimeSource(nullptr);
  return 0;
}
