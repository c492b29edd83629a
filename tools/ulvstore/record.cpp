#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "korveth/Store.h"
#include "korveth/WriterClaim.h"
#include "store_file.h"
#include "korveth/Time.h"

#ifdef _WIN32
#include <condition_variable>
#include <memory>
#include <mutex>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace ulvstore {

using namespace korveth::civil;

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

// Where the cap of an interval cuts the input. Input is cut only where a
// unit of `_align` bytes ends, counted from the first byte read (188 keeps
// MPEG-TS packets whole): the stored part of an interval ends at a unit's
// end, and the dropped part runs on to a unit's end, into the next
// interval when it must, so that what is stored is whole units.
struct Cutter {
  std::int64_t _cap = kDefaultMaxChunk;  // most bytes stored per interval
  std::int64_t _align = 1;
  std::int64_t _read = 0;      // bytes read so far
  bool _cutting = false;       // this interval's input passed the cap
  std::int64_t _skip = 0;      // bytes of a unit cut in the last interval still to drop

  // A new interval begins: the rest of a unit cut in the last one is
  // dropped with it.
  void NewInterval() {
    if (_cutting) _skip = (_align - _read % _align) % _align;
    _cutting = false;
  }
};

// Appends to `*pending` what `cut` keeps of the `length` bytes at `bytes`,
// and counts the rest in `*dropped`.
void Keep(const char* bytes, std::size_t length, Cutter* cut, std::string* pending,
          std::int64_t* dropped) {
  const std::int64_t n = static_cast<std::int64_t>(length);
  const std::int64_t before = cut->_read;
  cut->_read += n;
  std::int64_t at = std::min(cut->_skip, n);
  cut->_skip -= at;
  *dropped += at;
  if (at == n) return;
  const std::int64_t held = static_cast<std::int64_t>(pending->size());
  // Where in the input the bytes held for this interval begin.
  const std::int64_t start = before + at - held;
  if (!cut->_cutting && held + (n - at) <= cut->_cap) {
    pending->append(bytes + at, static_cast<std::size_t>(n - at));
    return;
  }
  // The cap cuts: keep up to the last end of a unit within it, taking back
  // the start of a unit already held when it would not fit whole.
  std::int64_t keep = held;
  if (!cut->_cutting) {
    std::int64_t end = start + cut->_cap;
    end -= end % cut->_align;
    keep = std::max<std::int64_t>(0, end - start);
    cut->_cutting = true;
  }
  if (keep < held) {
    *dropped += held - keep;
    pending->resize(static_cast<std::size_t>(keep));
  } else if (keep > held) {
    pending->append(bytes + at, static_cast<std::size_t>(keep - held));
    at += keep - held;
  }
  *dropped += n - at;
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
        std::int64_t n = console::Read(fd, buffer, sizeof buffer);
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

  // Waits up to `timeout_ms` for input, moving whatever came into `*pending`
  // as `cut` keeps it and counting the rest in `*dropped`; returns false at
  // end of input.
  bool Wait(std::int64_t timeout_ms, std::string* pending, Cutter* cut, std::int64_t* dropped) {
    std::unique_lock<std::mutex> lock(_shared->_mutex);
    _shared->_ready.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return !_shared->_bytes.empty() || _shared->_done; });
    Keep(_shared->_bytes.data(), _shared->_bytes.size(), cut, pending, dropped);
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

  // Waits up to `timeout_ms` for input, appending what came to `*pending` up
  // as `cut` keeps it and counting the rest in `*dropped`; returns false at
  // end of input.
  bool Wait(std::int64_t timeout_ms, std::string* pending, Cutter* cut, std::int64_t* dropped) {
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
    Keep(_buffer, static_cast<std::size_t>(n), cut, pending, dropped);
    return true;
  }

 private:
  int _fd;
  char _buffer[65536];
};

#endif

std::atomic<bool> g_stop{false};

// One line on standard error for an event of the run (a start, a stop, a
// compaction, dropped input), whatever standard error is: under systemd,
// nohup or a pipe the log is where an operator learns of it. In the journal
// the line starts with its syslog priority (6 info, 4 warning); on a
// terminal it first clears the status line.
#if defined(__GNUC__)
void LogEvent(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
#endif
void LogEvent(int priority, const char* format, ...) {
  static const bool terminal = console::IsTerminal(2), journal = console::IsJournal(2);
  if (terminal) std::fputs("\r\033[K", stderr);
  if (journal) std::fprintf(stderr, "<%d>", priority);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// The store's file bytes over its live payload, followed between writes
// without reading the store again: the payload sizes of the written slots,
// oldest first, read once, and then each write's size, which replaces the
// oldest once the ring is full. Writes of other writers are not seen; the
// compaction's own figures are exact.
class SpaceWatch {
 public:
  explicit SpaceWatch(const std::string& file) : _file(file) {
    StoreFile store(file);
    _slots = store.ring_slots();
    for (const SlotInfo& s : store.SlotsInOrder()) Wrote(s._used);
  }
  void Wrote(std::int64_t size) {
    _sizes.push_back(size);
    _live += size;
    if (static_cast<std::int64_t>(_sizes.size()) > _slots) {
      _live -= _sizes.front();
      _sizes.pop_front();
    }
  }
  // File bytes over live bytes; 0 while there is no payload.
  double Ratio() const {
    if (_live <= 0) return 0;
    FileHandle file(
        korveth::platform::CurrentEnv()->Open(_file.c_str(), korveth::platform::OpenMode::kRead));
    const std::int64_t size = file ? file->Size() : -1;
    if (size < 0) return 0;
    return static_cast<double>(size) / static_cast<double>(_live);
  }

 private:
  std::string _file;
  std::int64_t _slots = 0;
  std::int64_t _live = 0;
  std::deque<std::int64_t> _sizes;
};

// Intervals without a compaction after one that failed.
constexpr int kCompactBackoff = 60;

}  // namespace

RecordTotals RecordStream(int fd, const std::string& file, std::int64_t total,
                          std::int64_t interval, const std::atomic<bool>* stop,
                          const RecordHooks& hooks) {
  RecordTotals totals;
  korveth::StoreOptions options;
  options.sync = hooks._sync;
  options.claim = hooks._claim;
  const korveth::Geometry geometry{std::chrono::seconds(total), std::chrono::seconds(interval)};
  const auto open = [&] {
    return korveth::Store::Open(file, korveth::Store::Mode::kAppend, geometry, options);
  };
  const auto now_ms = [&] { return hooks._clock_ms ? hooks._clock_ms() : NowMs(); };
  std::optional<korveth::Store> store(open());
  std::unique_ptr<SpaceWatch> space;
  if (hooks._compact_above > 0 && hooks._claim != nullptr) space.reset(new SpaceWatch(file));
  int backoff = 0;
  InputReader input(fd);
  Cutter cut;
  cut._cap = hooks._max_chunk;
  cut._align = std::max<std::int64_t>(1, hooks._align);
  std::string pending;
  bool eof = false;
  while (true) {
    if (space && backoff > 0) --backoff;
    if (space && backoff == 0 && space->Ratio() > hooks._compact_above) {
      // Between two writes: the store is closed for the compaction, which
      // needs every writer out, and opened again on the compacted file.
      // Input waits in the pipe meanwhile.
      const auto paused = std::chrono::steady_clock::now();
      store->Close();
      store.reset();
      const korveth::CompactResult r = korveth::CompactStore(file.c_str(), *hooks._claim);
      store.emplace(open());
      const double pause =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - paused).count();
      // A store whose header and ring alone outweigh the ratio stays above
      // it however often it is compacted.
      const bool below = r.after.live_bytes > 0 &&
                         static_cast<double>(r.after.file_bytes) <=
                             hooks._compact_above * static_cast<double>(r.after.live_bytes);
      if (r.status != korveth::CompactStatus::kCompacted || !below) backoff = kCompactBackoff;
      if (hooks._compacted) hooks._compacted(r, pause);
    }
    const std::int64_t deadline = NextBoundaryMs(now_ms(), interval);
    bool stopped = false;
    std::int64_t dropped = 0;
    cut.NewInterval();
    for (std::int64_t now = now_ms(); now < deadline; now = now_ms()) {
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
      // Short waits keep a stop request answered promptly. Input beyond the
      // cap is still read, so that the source is not held up, and dropped.
      eof = !input.Wait(std::min<std::int64_t>(deadline - now, 100), &pending, &cut, &dropped);
    }
    // An input that ended with nothing in this interval leaves no slot for
    // it: the stream stopped, it did not send an empty chunk (and an empty
    // input records nothing at all).
    if (eof && pending.empty() && dropped == 0) break;
    RecordedChunk chunk;
    chunk._size = static_cast<std::int64_t>(pending.size());
    chunk._dropped = dropped;
    chunk._time = store->Write(pending.data(), pending.size()).time_since_epoch().count();
    totals._slots += 1;
    totals._bytes += chunk._size;
    totals._dropped += dropped;
    if (space) space->Wrote(chunk._size);
    if (hooks._stored) hooks._stored(*store, chunk);
    pending.clear();
    // A stop asked for while the write took longer than the interval ends
    // the run too.
    if (eof || stopped || (stop != nullptr && stop->load())) break;
  }
  store->Close();
  return totals;
}

namespace {

// "64 MiB", "1.5 KiB/s"-style figures for messages.
std::string Bytes(double n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (n >= 1024 && u < 4) {
    n /= 1024;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
  return text;
}

}  // namespace

bool ParseSize(const std::string& text, std::int64_t* bytes) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 15) return false;
  const std::int64_t n = std::stoll(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  std::int64_t scale;
  if (unit.empty() || unit == "B") {
    scale = 1;
  } else if (unit == "K" || unit == "KiB") {
    scale = std::int64_t{1} << 10;
  } else if (unit == "M" || unit == "MiB") {
    scale = std::int64_t{1} << 20;
  } else if (unit == "G" || unit == "GiB") {
    scale = std::int64_t{1} << 30;
  } else {
    return false;
  }
  if (n > (std::int64_t{1} << 40) / scale) return false;
  *bytes = n * scale;
  return true;
}

int Record(const RecordOptions& o) {
  std::int64_t total, interval;
  // A file that a creation cut short left (shorter than a header, or a
  // header whose ring runs past the end of the file) is completed by the
  // library as it opens, or refused in its own words.
  const CutShort cut = CutShortCreation(o._file);
  if (cut == CutShort::kBeforeHeader) {
    if (!o._total)
      throw ToolError{o._file + ": a store whose creation was cut short before its header; "
                      "--total is needed to complete it", kExitUsage};
    total = *o._total;
    interval = o._interval.value_or(1);
    CheckTimes(total, interval);
  } else if (Exists(o._file)) {
    // Refuse a file that is not a store before the library opens it for
    // writing; take its times, and refuse flags that say otherwise.
    // Only the fixed fields are judged here: a store that a crash left
    // with an interrupted write is mended by the library as it opens, and
    // what it refuses it refuses in its own words.
    const Header existing = FixedFieldsOf(o._file);
    total = existing._total_time;
    interval = existing._interval_time;
    if (o._total && *o._total != total)
      throw ToolError{o._file + ": the store keeps " + std::to_string(total) + " s, not --total " +
                      std::to_string(*o._total) + " (leave --total out to use the store's)"};
    if (o._interval && *o._interval != interval)
      throw ToolError{o._file + ": the store has an interval of " + std::to_string(interval) +
                      " s, not --interval " + std::to_string(*o._interval) +
                      " (leave --interval out to use the store's)"};
    if (o._checksums_asked && !korveth::format::HasChecksums(existing))
      throw ToolError{o._file + ": the store has no checksums, and --checksums only applies to a "
                      "new store ('ulvstore compact --checksums' adds them)"};
  } else {
    if (!o._total)
      throw ToolError{o._file + ": no such store; --total is needed to create it", kExitUsage};
    total = *o._total;
    interval = o._interval.value_or(1);
    CheckTimes(total, interval);
    CheckNewFile(o._file, false);
  }
  if (o._max_chunk <= 0) throw ToolError{"--max-chunk must be a positive size", kExitUsage};
  if (o._align <= 0 || o._align > o._max_chunk)
    throw ToolError{"--align must be a positive size no larger than --max-chunk", kExitUsage};
  if (o._compact_above != 0 && !(o._compact_above > 1))
    throw ToolError{"--compact-above must be a ratio above 1 (file bytes over live bytes, e.g. 2)",
                    kExitUsage};

  const bool status = console::IsTerminal(2);
  std::int64_t dropped_bytes = 0, dropped_intervals = 0, slots = 0;
  RecordHooks hooks;
  hooks._max_chunk = o._max_chunk;
  hooks._align = o._align;
  hooks._sync = o._sync;
  hooks._compact_above = o._compact_above;
  hooks._compacted = [&](const korveth::CompactResult& r, double pause) {
    const bool ok = r.status == korveth::CompactStatus::kCompacted;
    // One line each, whatever standard error is: under systemd, nohup or a
    // pipe the log is where an operator learns that the store was rewritten.
    LogEvent(ok ? 6 : 4, "ulvstore: %s: %s%s (recording paused %.2f s)%s", o._file.c_str(),
             ok ? "" : "compaction ", r.summary.c_str(), pause,
             ok ? "" : "; tried again after 60 intervals");
  };
  // Under systemd (Type=notify): ready once the store is claimed, and a
  // watchdog ping per stored interval when it asked for them.
  const bool watchdog = std::getenv("WATCHDOG_USEC") != nullptr;
  hooks._stored = [&](korveth::Store& store, const RecordedChunk& chunk) {
    ++slots;
    if (watchdog) console::Notify("WATCHDOG=1");
    if (chunk._dropped > 0) {
      ++dropped_intervals;
      dropped_bytes += chunk._dropped;
      const std::string units =
          o._align > 1 ? " (whole units of " + std::to_string(o._align) + " bytes)" : "";
      if (chunk._size + chunk._dropped <= o._max_chunk) {
        // Only the rest of a unit that the last interval's cut split.
        LogEvent(4,
                 "ulvstore: %s: the interval stored at %s began inside a unit cut in the "
                 "interval before; dropped its %lld bytes (--align %lld)",
                 o._file.c_str(), ShowTime(chunk._time).c_str(), (long long)chunk._dropped,
                 (long long)o._align);
      } else {
        LogEvent(4,
                 "ulvstore: %s: the interval stored at %s brought %lld bytes, more than "
                 "--max-chunk; stored the first %lld%s, dropped %lld",
                 o._file.c_str(), ShowTime(chunk._time).c_str(),
                 (long long)(chunk._size + chunk._dropped), (long long)chunk._size, units.c_str(),
                 (long long)chunk._dropped);
      }
    }
    if (status) {
      const std::int64_t oldest =
          store.FirstTime().value_or(korveth::Seconds()).time_since_epoch().count();
      std::fprintf(stderr, "\r\033[K%lld slots written, %s/s, store holds %s to %s",
                   (long long)slots,
                   Bytes(static_cast<double>(chunk._size + chunk._dropped) / interval).c_str(),
                   FormatTime(oldest, ShowUtc()).c_str(), FormatTime(chunk._time, ShowUtc()).c_str());
      std::fflush(stderr);
    }
  };

  if (!Exists(o._file)) CreateStore(o._file, total, interval, o._checksums);
  console::StopOnInterrupt(&g_stop);
  console::SetBinary(0);  // the input is bytes, not lines
  if (status)
    std::fprintf(stderr,
                 "ulvstore: recording standard input into %s, one slot per %lld s, until end of "
                 "input or Ctrl-C\n",
                 o._file.c_str(), (long long)interval);
  try {
    WithFile(o._file, [&] {
      // The only writer of the file for the whole run: other writers wait
      // until it ends, and its writes take no lock of their own.
      // --wait: the claim is asked for again until the other program ends,
      // the time is up or Ctrl-C comes.
      korveth::WriterClaim claim(o._file, korveth::WriterClaim::Scope::kAllWriters,
                                 std::chrono::seconds(o._wait), [] { return g_stop.load(); });
      if (g_stop.load() && !claim.Held()) throw ToolError{o._file + ": interrupted while waiting"};
      if (!claim.Held()) {
        if (claim.HolderPid() <= 0 && claim.Refusal().find(" is claimed ") == std::string::npos)
          throw ToolError{claim.Refusal()};
        throw ToolError{o._file + " is being recorded" +
                        (claim.HolderPid() > 0 ? " (pid " + std::to_string(claim.HolderPid()) + ")"
                                               : std::string())};
      }
      hooks._claim = &claim;
      if (!status)
        LogEvent(6, "ulvstore: %s: recording standard input, one slot per %lld s, keeping %lld s",
                 o._file.c_str(), (long long)interval, (long long)total);
      console::Notify("READY=1");
      RecordStream(0, o._file, total, interval, &g_stop, hooks);
    });
  } catch (...) {
    if (status && slots > 0) std::fprintf(stderr, "\n");
    throw;
  }
  if (status && slots > 0) std::fprintf(stderr, "\n");
  console::Notify("STOPPING=1");
  if (!status)
    LogEvent(6, "ulvstore: %s: stopped %s: %lld %s written", o._file.c_str(),
             g_stop ? "on a signal" : "at end of input", (long long)slots,
             slots == 1 ? "slot" : "slots");
  if (dropped_bytes > 0)
    throw ToolError{o._file + ": dropped " + std::to_string(dropped_bytes) + " bytes in " +
                    std::to_string(dropped_intervals) +
                    (dropped_intervals == 1 ? " interval" : " intervals") +
                    " over --max-chunk; every other byte is stored"};
  return kExitOk;
}

}  // namespace ulvstore
