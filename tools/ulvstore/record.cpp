#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "commands.h"
#include "common.h"
#include "korveth/Persistence.h"
#include "os.h"
#include "store_file.h"

#ifdef _WIN32
#include <condition_variable>
#include <memory>
#include <mutex>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace ulvstore {

using korveth::ulv::Persistence;

namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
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

[[noreturn]] void ReadFailed(int error) {
  throw ToolError{std::string("cannot read standard input: ") + std::strerror(error)};
}

#ifdef _WIN32

// Windows cannot wait on a pipe or a console with a timeout the way poll()
// does, so a thread reads the descriptor with blocking reads and hands the
// bytes over.
class InputReader {
 public:
  explicit InputReader(int fd) : _shared(std::make_shared<Shared>()) {
    _thread = std::thread([fd, shared = _shared] {
      char buffer[65536];
      while (true) {
        std::int64_t n = os::Read(fd, buffer, sizeof buffer);
        const int error = n < 0 ? errno : 0;
        std::lock_guard<std::mutex> lock(shared->_mutex);
        if (n > 0) {
          shared->_bytes.append(buffer, static_cast<std::size_t>(n));
        } else {
          // A broken pipe is how Windows reports that the writer has gone.
          if (n < 0 && error != EPIPE) shared->_error = error;
          shared->_done = true;
        }
        shared->_ready.notify_one();
        if (n <= 0) return;
      }
    });
  }
  ~InputReader() {
    bool done;
    {
      std::lock_guard<std::mutex> lock(_shared->_mutex);
      done = _shared->_done;
    }
    // A reader still blocked (stopped by the user) keeps the shared state
    // alive and ends with the process.
    if (done) {
      _thread.join();
    } else {
      _thread.detach();
    }
  }

  // Waits up to `timeout_ms` for input, moving whatever came into `*pending`;
  // returns false at end of input.
  bool Wait(std::int64_t timeout_ms, std::string* pending) {
    std::unique_lock<std::mutex> lock(_shared->_mutex);
    _shared->_ready.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return !_shared->_bytes.empty() || _shared->_done; });
    pending->append(_shared->_bytes);
    _shared->_bytes.clear();
    if (_shared->_error != 0) ReadFailed(_shared->_error);
    return !_shared->_done;
  }

 private:
  struct Shared {
    std::mutex _mutex;
    std::condition_variable _ready;
    std::string _bytes;
    bool _done = false;
    int _error = 0;
  };
  std::shared_ptr<Shared> _shared;
  std::thread _thread;
};

#else

class InputReader {
 public:
  explicit InputReader(int fd) : _fd(fd) {}

  // Waits up to `timeout_ms` for input, appending what came to `*pending`;
  // returns false at end of input.
  bool Wait(std::int64_t timeout_ms, std::string* pending) {
    pollfd p{_fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout_ms));
    if (ready < 0) {
      if (errno == EINTR) return true;
      ReadFailed(errno);
    }
    if (ready == 0) return true;
    ssize_t n = ::read(_fd, _buffer, sizeof _buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return true;
      ReadFailed(errno);
    }
    if (n == 0) return false;
    pending->append(_buffer, static_cast<std::size_t>(n));
    return true;
  }

 private:
  int _fd;
  char _buffer[65536];
};

#endif

std::atomic<bool> g_stop{false};

}  // namespace

std::vector<RecordedChunk> RecordStream(int fd, const std::string& file, std::int64_t total,
                                        std::int64_t interval, const std::atomic<bool>* stop) {
  std::vector<RecordedChunk> written;
  Persistence store(file, Persistence::append_mode, total, static_cast<int>(interval));
  InputReader input(fd);
  std::string pending;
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
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min<std::int64_t>(deadline - now, 50)));
        continue;
      }
      // Short waits keep a stop request answered promptly.
      eof = !input.Wait(std::min<std::int64_t>(deadline - now, 100), &pending);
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
  CheckTimes(o._total, o._interval);
  if (os::FileExists(o._file)) {
    // Refuse a file that is not a store before the library opens it for writing.
    StoreFile existing(o._file);
    if (existing.header()._interval_time != o._interval)
      throw ToolError{o._file + ": the store has an interval of " +
                      std::to_string(existing.header()._interval_time) + " s, not " +
                      std::to_string(o._interval)};
  } else {
    CheckNewFile(o._file, false);
  }
  os::StopOnInterrupt(&g_stop);
  os::SetBinary(0);  // the input is bytes, not lines
  WithFile(o._file, [&] { RecordStream(0, o._file, o._total, o._interval, &g_stop); });
  return kExitOk;
}

}  // namespace ulvstore
