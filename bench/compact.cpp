// How long compaction takes, next to the floor of copying the live bytes in
// the kernel: a 111,600-slot ring of one-second slots (31 hours) written for
// several laps with sizes around 4 KiB (normal, spread 30 %), so that chunks
// are recycled and the free list is long; then CompactStore, timed whole
// (read, write, sync, rename), against copy_file_range of the live bytes
// into a new file followed by fsync. The compaction runs as a recorder's
// does (ulvstore record --compact-above): under its claim, its store closed
// before and opened again after, and that pause is printed too.
//
//   korveth_bench_compact [--laps N] [--from STORE] [DIR]
//
// --from STORE compacts a hard link to a store written so before (a run
// takes minutes to write one: first fit over a long free list) and leaves
// STORE as it was.
//
// Linux only (copy_file_range). Runs once and prints one line per figure.
#include "korveth/Compact.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"
#include "korveth/WriterClaim.h"
#include "korveth/logs/Logger.h"

namespace {

using korveth::ulv::Persistence;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kSlots = Persistence::TIME_LIMIT;

std::int64_t g_clock = 1'700'000'000;
std::int64_t Tick() { return ++g_clock; }

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// copy_file_range of `length` bytes from `from` at `offset` into a new file
// `to`, then fsync; seconds taken.
double KernelCopy(const std::string& from, std::int64_t offset, std::int64_t length,
                  const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) {
    std::perror("open");
    std::exit(1);
  }
  const auto start = Clock::now();
  loff_t at = offset;
  std::int64_t left = length;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(in, &at, out, nullptr, static_cast<std::size_t>(left), 0);
    if (n <= 0) {
      std::perror("copy_file_range");
      std::exit(1);
    }
    left -= n;
  }
  ::fsync(out);
  const auto end = Clock::now();
  ::close(in);
  ::close(out);
  ::unlink(to.c_str());
  return Seconds(start, end);
}

}  // namespace

int main(int argc, char** argv) {
  int laps = 5;
  std::string dir = ".";
  std::string from;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--laps" && i + 1 < argc) {
      laps = std::atoi(argv[++i]);
    } else if (a == "--from" && i + 1 < argc) {
      from = argv[++i];
    } else {
      dir = a;
    }
  }
  korveth::logs::Logger_::Instance().SetLogging(false);
  korveth::platform::SetTimeSource(&Tick);
  const std::string path = dir + "/compact-bench.ulv";

  std::mt19937_64 random(15);
  std::normal_distribution<double> size_of(4096.0, 4096.0 * 0.3);
  const std::vector<char> payload(4096 * 3, 'p');
  const auto written_start = Clock::now();
  if (!from.empty()) {
    std::remove(path.c_str());
    if (::link(from.c_str(), path.c_str()) != 0) {
      std::perror("link");
      return 1;
    }
  } else {
    Persistence store(path, Persistence::create_mode, kSlots, 1);
    for (std::int64_t i = 0; i < laps * kSlots; ++i) {
      const double s = std::round(size_of(random));
      const std::int64_t size = s < 1 ? 1 : s > 3 * 4096 ? 3 * 4096 : static_cast<std::int64_t>(s);
      store.Write(payload.data(), size);
    }
    store.close();
  }
  const auto written_end = Clock::now();
  std::printf("store: %lld slots, %d laps written in %.1f s\n", (long long)kSlots, laps,
              Seconds(written_start, written_end));

  // As a recorder compacts: under its claim, with its store closed first
  // and opened again after; the pause is from closing to reopening.
  korveth::WriterClaim claim(path);
  auto recorder = std::make_unique<Persistence>(path, Persistence::append_mode, kSlots, 1);
  const auto paused = Clock::now();
  recorder->close();
  recorder.reset();
  const auto start = Clock::now();
  const korveth::CompactResult r = korveth::CompactStore(path.c_str(), claim);
  const auto end = Clock::now();
  recorder = std::make_unique<Persistence>(path, Persistence::append_mode, kSlots, 1);
  const auto resumed = Clock::now();
  recorder.reset();
  claim.Release();
  if (r.status != korveth::CompactStatus::kCompacted) {
    std::fprintf(stderr, "%s\n", r.summary.c_str());
    return 1;
  }
  const double compact = Seconds(start, end);
  const double live = static_cast<double>(r.before.live_bytes);
  std::printf("before: file %lld bytes, live %lld bytes, file/live %.3f\n",
              (long long)r.before.file_bytes, (long long)r.before.live_bytes,
              r.before.file_bytes / live);
  std::printf("after:  file %lld bytes, file/live %.3f\n", (long long)r.after.file_bytes,
              r.after.file_bytes / live);
  // The floor: the live bytes copied in the kernel, from the compacted file's
  // data area (as warm in the page cache as the original was).
  const korveth::format::Header h(kSlots, 1);
  const double floor = KernelCopy(path, h._end_index_offset, r.before.live_bytes, path + ".copy");
  std::printf("CompactStore: %.3f s (%.0f MB/s of live bytes)\n", compact, live / compact / 1e6);
  std::printf("copy_file_range + fsync of the live bytes: %.3f s (%.0f MB/s)\n", floor,
              live / floor / 1e6);
  std::printf("compaction / copy: %.2f (goal: at most 1.5)\n", compact / floor);
  std::printf("recorder's pause (close, compact under its claim, reopen): %.3f s\n",
              Seconds(paused, resumed));
  std::remove(path.c_str());
  return 0;
}
