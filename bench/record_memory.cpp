// The resident memory of `record` over a long run whose interval sizes
// rarely repeat: the recorder's loop (RecordStream, as `ulvstore record`
// runs it, under its whole-run claim) on a pipe, with a clock that jumps to
// the end of an interval as soon as the interval's input has been read, so
// that years of intervals pass in a minute.
//
// Each interval after the first lap gets a size of its own from a
// permutation of 1..--sizes (65,536 by default: a size comes back only after
// that many intervals), written into the pipe after the previous interval
// was stored. The first lap writes every slot at the largest size, so that
// each later interval fits its slot's chunk in place and the file keeps its
// size: what could grow is only what the writer keeps. The resident memory
// of the process's own (not the file's pages that its mapping shows) is
// printed after two laps and every --every intervals, with the growth from
// the first figure to the last. --compact-above RATIO compacts as `ulvstore record
// --compact-above` does (off by default, as there).
//
//   korveth_bench_record_memory [--intervals N] [--sizes N] [--slots N]
//                               [--every N] [--compact-above RATIO] [--dir DIR]
// Exit status 0; the figures are for reading, not a verdict.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "commands.h"
#include "korveth/Store.h"
#include "korveth/WriterClaim.h"

namespace {

// The resident memory the process holds of its own (RssAnon): the pages of
// the store file that its mapping shows count in the resident size too, and
// are the file's, not the recorder's.
std::int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 8, "RssAnon:") == 0) return std::atoll(line.c_str() + 8) * 1024;
  }
  return 0;
}

std::int64_t FileBytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

std::int64_t Unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

void WriteAll(int fd, const char* data, std::int64_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, static_cast<std::size_t>(size));
    if (n <= 0) {
      std::perror("write to the pipe");
      std::exit(1);
    }
    data += n;
    size -= n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t intervals = 1'000'000, sizes = 65'536, slots = 600, every = 50'000;
  double compact_above = 0;
  std::string dir = KORVETH_BENCH_DATA_DIR;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--intervals") intervals = std::atoll(value.c_str());
    else if (flag == "--sizes") sizes = std::atoll(value.c_str());
    else if (flag == "--slots") slots = std::atoll(value.c_str());
    else if (flag == "--every") every = std::atoll(value.c_str());
    else if (flag == "--dir") dir = value;
    else if (flag == "--compact-above") compact_above = std::atof(value.c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (intervals < 1 || sizes < 1 || sizes > 1'000'000 || slots < 1 || every < 1) {
    std::fprintf(stderr, "bad figures\n");
    return 2;
  }
  std::string mkdir = "mkdir -p '" + dir + "'";
  if (std::system(mkdir.c_str()) != 0) return 1;
  const std::string file = dir + "/record_memory.ulv";
  ::unlink(file.c_str());

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  // One interval's input fits in the pipe, so that it is written whole
  // before the recorder reads it.
  if (::fcntl(pipe_fds[1], F_SETPIPE_SZ, static_cast<int>(sizes)) < sizes) {
    std::fprintf(stderr, "the pipe cannot hold %lld bytes\n", static_cast<long long>(sizes));
    return 1;
  }
  const std::vector<char> payload(static_cast<std::size_t>(sizes), 'r');
  // The size of interval i: a permutation of 1..sizes, walked with a stride
  // prime to it.
  std::int64_t stride = sizes / 2 + 1;
  auto gcd = [](std::int64_t a, std::int64_t b) {
    while (b != 0) {
      const std::int64_t t = a % b;
      a = b;
      b = t;
    }
    return a;
  };
  while (gcd(stride, sizes) != 1) ++stride;
  auto size_of = [&](std::int64_t i) { return i < slots ? sizes : (i * stride) % sizes + 1; };

  std::int64_t clock = 1'700'000'000'000;
  std::int64_t done = 0, first = -1, last = 0;
  std::atomic<bool> stop{false};
  ulvstore::RecordHooks hooks;
  hooks._max_chunk = sizes;
  // As `ulvstore record` runs: the store made first, then the only writer
  // for the whole run.
  korveth::Store::Open(file, korveth::Store::Mode::kAppend,
                       korveth::Geometry{std::chrono::seconds(slots), std::chrono::seconds(1)})
      .Close();
  korveth::WriterClaim claim(file, korveth::WriterClaim::Scope::kAllWriters);
  if (!claim.Held()) {
    std::fprintf(stderr, "%s\n", claim.Refusal().c_str());
    return 1;
  }
  hooks._claim = &claim;
  hooks._compact_above = compact_above;
  // Time stands while input waits in the pipe and jumps to the next second
  // once it has all been read.
  hooks._clock_ms = [&] {
    if (Unread(pipe_fds[0]) == 0) clock = (clock / 1000 + 1) * 1000;
    return clock;
  };
  hooks._stored = [&](korveth::Store&, const ulvstore::RecordedChunk& chunk) {
    ++done;
    if (chunk._size != size_of(done - 1)) {
      std::fprintf(stderr, "interval %lld stored %lld bytes, not %lld\n",
                   static_cast<long long>(done), static_cast<long long>(chunk._size),
                   static_cast<long long>(size_of(done - 1)));
      std::exit(1);
    }
    if (done % every == 0 || done == 2 * slots) {
      last = ResidentBytes();
      if (first < 0) first = last;
      std::printf("%10lld intervals  %8.2f MiB resident (anonymous)  file %8.1f MiB\n",
                  static_cast<long long>(done), static_cast<double>(last) / (1 << 20),
                  static_cast<double>(FileBytes(file)) / (1 << 20));
      std::fflush(stdout);
    }
    if (done == intervals) {
      stop.store(true);
      return;
    }
    WriteAll(pipe_fds[1], payload.data(), size_of(done));
  };
  WriteAll(pipe_fds[1], payload.data(), size_of(0));
  ulvstore::RecordStream(pipe_fds[0], file, slots, 1, &stop, hooks);
  ::unlink(file.c_str());
  if (first >= 0)
    std::printf("growth from the first figure to the last: %+.3f MiB\n",
                static_cast<double>(last - first) / (1 << 20));
  return 0;
}
