#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands.h"
#include "common.h"
#include "korveth/Persistence.h"
#include "store_file.h"

namespace ulvstore {

using korveth::ulv::Persistence;

namespace {

std::int64_t NowMs() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Each write happens this long after an interval boundary of the wall clock,
// so that the second the library stamps is the boundary's, with room for
// scheduling delays.
constexpr std::int64_t kPhaseMs = 200;

std::int64_t NextBoundaryMs(std::int64_t now_ms, std::int64_t interval) {
  const std::int64_t period = interval * 1000;
  std::int64_t next = (now_ms - kPhaseMs) / period * period + period + kPhaseMs;
  while (next <= now_ms) next += period;
  return next;
}

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

}  // namespace

std::vector<RecordedChunk> RecordStream(int fd, const std::string& file, std::int64_t total,
                                        std::int64_t interval, const std::atomic<bool>* stop) {
  std::vector<RecordedChunk> written;
  Persistence store(file, Persistence::append_mode, total, static_cast<int>(interval));
  std::string pending;
  char buffer[65536];
  bool eof = false;
  while (true) {
    const std::int64_t deadline = NextBoundaryMs(NowMs(), interval);
    bool stopped = false;
    for (std::int64_t now = NowMs(); now < deadline; now = NowMs()) {
      if (stop != nullptr && stop->load()) {
        stopped = true;
        break;
      }
      if (eof) {
        // Wait out the interval so that the last chunk gets its own second.
        ::usleep(static_cast<useconds_t>(std::min<std::int64_t>(deadline - now, 50) * 1000));
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      // Short waits keep a stop request answered promptly.
      int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(deadline - now, 100)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw ToolError{std::string("cannot read standard input: ") + std::strerror(errno)};
      }
      if (ready == 0) continue;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw ToolError{std::string("cannot read standard input: ") + std::strerror(errno)};
      }
      if (n == 0) {
        eof = true;
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    std::int64_t stamp = store.Write(pending.data(), static_cast<std::int64_t>(pending.size()));
    written.push_back({stamp, static_cast<std::int64_t>(pending.size())});
    pending.clear();
    if (eof || stopped) break;
  }
  store.close();
  return written;
}

int Record(const RecordOptions& o) {
  CheckTimes(o.total, o.interval);
  if (FileExists(o.file)) {
    // Refuse a file that is not a store before the library opens it for writing.
    StoreFile existing(o.file);
    if (existing.header()._interval_time != o.interval)
      throw ToolError{o.file + ": the store has an interval of " +
                      std::to_string(existing.header()._interval_time) + " s, not " +
                      std::to_string(o.interval)};
  } else {
    CheckNewFile(o.file, false);
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  WithFile(o.file, [&] { RecordStream(0, o.file, o.total, o.interval, &g_stop); });
  return kExitOk;
}

}  // namespace ulvstore
