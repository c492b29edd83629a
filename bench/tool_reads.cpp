// How long the tool's whole-store readers take on a large store, next to
// check: a ring of 1,000,000 one-second slots written one and a half times
// around with chunks of 16 to 79 bytes (so the free list is in use), then
// `ulvstore info`, `slots --csv` and `check` each run several times as the
// built tool, output to /dev/null; the best of the runs is printed, with
// each reader's time over check's.
//
//   korveth_bench_tool_reads [--slots N] [--runs N] [--keep] [DIR]
//
// --keep leaves the store (DIR/tool-reads.ulv) for a profiler.
//
// Runs once and prints one line per command. The store is written again on
// every run (a few seconds).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korveth/Persistence.h"
#include "korveth/Platform.h"

namespace {

using korveth::ulv::Persistence;
using Clock = std::chrono::steady_clock;

std::int64_t g_clock = 1'700'000'000;
std::int64_t Tick() { return ++g_clock; }

// Best wall time of `runs` runs of the shell line `line`, in seconds.
double Best(const std::string& line, int runs) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point start = Clock::now();
    if (std::system(line.c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", line.c_str());
      std::exit(1);
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (took < best) best = took;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t slots = 1'000'000;
  int runs = 5;
  bool keep = false;
  std::string dir = KORVETH_BENCH_DATA_DIR;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--slots" && i + 1 < argc) {
      slots = std::atoll(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--keep") {
      keep = true;
    } else {
      dir = arg;
    }
  }
  std::system(("mkdir -p '" + dir + "'").c_str());
  const std::string path = dir + "/tool-reads.ulv";
  std::remove(path.c_str());
  korveth::platform::SetTimeSource(&Tick);
  {
    Persistence store(path, Persistence::create_mode, slots, 1);
    const std::string payload(80, 'x');
    for (std::int64_t i = 0; i < slots + slots / 2; ++i)
      store.Write(payload.data(), static_cast<std::int64_t>(16 + i * 7919 % 64));
  }
  korveth::platform::SetTimeSource(nullptr);

  const std::string tool = std::string("'") + ULVSTORE_BIN + "' ";
  const std::string quiet = " >/dev/null";
  const double check = Best(tool + "check '" + path + "'" + quiet, runs);
  struct Case {
    const char* name;
    std::string args;
  } cases[] = {{"info", "info '" + path + "'"},
               {"info --json", "info --json '" + path + "'"},
               {"slots --csv", "slots --csv '" + path + "'"},
               {"slots --json", "slots --json '" + path + "'"}};
  std::printf("store: %lld slots, written %lld times\n", static_cast<long long>(slots),
              static_cast<long long>(slots + slots / 2));
  std::printf("%-14s %8.3f s\n", "check", check);
  for (const Case& c : cases) {
    const double took = Best(tool + c.args + quiet, runs);
    std::printf("%-14s %8.3f s  %5.2fx check\n", c.name, took, took / check);
  }
  if (!keep) std::remove(path.c_str());
  return 0;
}
