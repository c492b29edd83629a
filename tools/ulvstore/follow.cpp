// Following a live store: the polling loop of cat --follow and slots --follow.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "commands.h"
#include "common.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"
#include "os.h"
#include "read_loop.h"
#include "time_spec.h"

namespace ulvstore {

namespace fmt = korveth::format;
namespace platform = korveth::platform;
using korveth::ulv::Persistence;

namespace {

// How long the store may stay unreadable (a torn header or chunk that a
// write in progress leaves for a moment, a file missing while it is being
// replaced) before following gives up.
constexpr auto kPatience = std::chrono::seconds(10);

struct FileCloser {
  void operator()(platform::File* f) const {
    f->Close();
    delete f;
  }
};
using FilePtr = std::unique_ptr<platform::File, FileCloser>;

class Follower {
 public:
  Follower(const std::string& file, std::int64_t after, std::int64_t seen,
           const std::atomic<bool>* stop, const FollowSink& sink)
      : _file(file), _after(after), _seen(seen), _stop(stop), _sink(sink) {}

  void Run() {
    auto trouble_since = std::chrono::steady_clock::now();
    std::string trouble;
    while (!stopped()) {
      std::string problem;
      const bool done = Poll(&problem);
      if (done) return;
      if (problem.empty()) {
        trouble_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - trouble_since > kPatience) {
        throw ToolError{_file + ": " + problem};
      }
      Sleep();
    }
  }

 private:
  bool stopped() const {
    return (_stop != nullptr && _stop->load()) || os::OutputClosed(stdout);
  }

  // Waits a quarter of the store's interval (at most a second), in short
  // steps so that a stop is answered promptly.
  void Sleep() const {
    const auto period = std::chrono::milliseconds(std::min<std::int64_t>(1000, _interval * 250));
    const auto until = std::chrono::steady_clock::now() + period;
    while (!stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // One look at the store. Returns true when the sink asked to stop; sets
  // `*problem` when the store could not be read this time.
  bool Poll(std::string* problem) {
    platform::Env* env = platform::CurrentEnv();
    platform::FileId id;
    if (!env->Identify(_file.c_str(), &id)) {
      *problem = "the file is gone";
      return false;
    }
    if (!_watch || id != _id) {
      // A new file under the name: a compaction or a new store.
      _watch.reset(env->Open(_file.c_str(), platform::OpenMode::kRead));
      platform::FileId opened;
      if (!_watch || !_watch->Identity(&opened) || opened != id) {
        _watch.reset();
        *problem = "cannot open the store";
        return false;
      }
      _id = id;
      _store.reset();
      _last_header.clear();
    }
    std::string bytes(static_cast<std::size_t>(fmt::kHeaderSize), '\0');
    if (_watch->Seek(0) != 0 || _watch->Read(&bytes[0], bytes.size()) != bytes.size()) {
      *problem = "cannot read the header";
      return false;
    }
    if (bytes == _last_header) return false;
    fmt::Header h(1, 1);
    fmt::LoadRecord(bytes.data(), &h);
    const fmt::HeaderVerdict verdict = fmt::JudgeHeader(h, _watch->Size());
    if (!verdict.Sound()) {
      *problem = "not a store file (" + verdict.violations.front().text + ")";
      return false;
    }
    _interval = h._interval_time;
    const std::int64_t ring = fmt::Ring(h).Slots();
    const bool written = fmt::Ring(h).Written() > 0;
    bool stop = false;
    try {
      if (written && h._last_time >= _after) {
        if (!_store || _store_interval != h._interval_time) {
          _store.reset();
          _store = std::make_unique<Persistence>(_file, Persistence::read_mode, h._total_time,
                                                 h._interval_time);
          _store_interval = h._interval_time;
        }
        std::int64_t start = _after;
        if (h._first_time > _after) {
          if (_delivered && h._first_time > _after + h._interval_time)
            std::fprintf(stderr,
                         "ulvstore: note: slots after %s were overwritten before they could be "
                         "read; going on from %s\n",
                         ShowTime(_after).c_str(), ShowTime(h._first_time).c_str());
          start = 1;
        }
        std::int64_t k = 0;  // slots stamped _after met in this pass
        ReadSlots(*_store, start, INT64_MAX, ring,
                  [&](std::int64_t time, const char* data, std::int64_t size) {
                    if (time < _after) return true;
                    if (time == _after) {
                      if (++k <= _seen) return true;
                      _seen = k;
                    } else {
                      _after = time;
                      _seen = k = 1;
                    }
                    _delivered = true;
                    stop = !_sink(FollowedSlot{time, data, size, _seen});
                    return !stop;
                  });
      }
    } catch (const char* message) {
      // A write in progress, or a file being replaced: look again.
      _store.reset();
      *problem = message;
      return false;
    }
    _last_header = bytes;
    return stop;
  }

  std::string _file;
  std::int64_t _after, _seen;
  const std::atomic<bool>* _stop;
  const FollowSink& _sink;
  std::int64_t _interval = 1;
  bool _delivered = false;
  FilePtr _watch;
  platform::FileId _id;
  std::string _last_header;
  std::unique_ptr<Persistence> _store;
  std::int64_t _store_interval = 0;
};

}  // namespace

void FollowStore(const std::string& file, std::int64_t after, std::int64_t seen_at_after,
                 const std::atomic<bool>* stop, const FollowSink& sink) {
  os::IgnoreBrokenPipe();
  Follower(file, after, seen_at_after, stop, sink).Run();
}

}  // namespace ulvstore
