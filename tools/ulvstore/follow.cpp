// Following a live store: the polling loop of cat --follow and slots --follow.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"
#include "read_loop.h"
#include "korveth/Time.h"

namespace ulvstore {

using namespace korveth::civil;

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
        // Damage that outlasts any write in progress is named as every command names it.
        if (IsDamageMessage(problem.c_str())) throw LibraryDamage(_file, problem);
        if (problem == "Can't read all data") throw LibraryDamage(_file, problem, false);
        if (problem == _header_fault._message) throw _header_fault;
        throw ToolError{_file + ": " + problem};
      }
      Sleep();
    }
  }

 private:
  bool stopped() const {
    return (_stop != nullptr && _stop->load()) || console::OutputClosed(stdout);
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
      if (_watch) Drain();
      _watch.reset(env->Open(_file.c_str(), platform::OpenMode::kRead).release());
      platform::FileId opened;
      if (!_watch || !_watch->Identity(&opened) || opened != id) {
        _watch.reset();
        *problem = "cannot open the store";
        return false;
      }
      _id = id;
      _store.reset();
      _last_header.clear();
      _written = -1;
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
      _header_fault = HeaderError(_file, verdict.violations.front());
      *problem = _header_fault._message;
      return false;
    }
    _interval = h._interval_time;
    const fmt::Ring ring(h);
    // Writes since the store was made: each lands on the slot after the last.
    const std::int64_t writes = h._recycling * ring.Slots() + ring.CursorRank();
    bool stop = false;
    try {
      if (!_store || _store_interval != h._interval_time) {
        _store.reset();
        _store = std::make_unique<Persistence>(_file, Persistence::read_mode, h._total_time,
                                               h._interval_time);
        _store_interval = h._interval_time;
      }
      if (_written >= 0 && writes >= _written) {
        stop = ReadCounted(h, writes);
      } else if (ring.Written() > 0 && h._last_time >= _after && CountFrom(h, writes)) {
        stop = ReadCounted(h, writes);
      } else if (ring.Written() > 0 && h._last_time >= _after) {
        stop = ReadAfterStamp(h);
        // The count of writes takes over once a pass saw the header unchanged.
        if (_watch->Seek(0) == 0) {
          std::string again(bytes.size(), '\0');
          if (_watch->Read(&again[0], again.size()) == again.size() && again == bytes)
            _written = writes;
        }
      } else if (ring.Written() == 0) {
        _written = 0;
      }
    } catch (const char* message) {
      // A write in progress, or a file being replaced: look again.
      _store.reset();
      *problem = message;
      return false;
    }
    // A pass that the writer overtook looks again at the next poll, even
    // when the header holds still by then.
    _last_header = _overtaken ? std::string() : bytes;
    _overtaken = false;
    return stop;
  }

  // The writer's count of writes, from a header load that a second one
  // agrees with. False when the header cannot be read so.
  bool Count(std::int64_t* writes) {
    std::string bytes(static_cast<std::size_t>(fmt::kHeaderSize), '\0');
    std::string again(bytes.size(), '\0');
    for (int tries = 0; tries < 4; ++tries) {
      if (_watch->Seek(0) != 0 || _watch->Read(&bytes[0], bytes.size()) != bytes.size() ||
          _watch->Seek(0) != 0 || _watch->Read(&again[0], again.size()) != again.size())
        return false;
      if (bytes != again) continue;
      fmt::Header h(1, 1);
      fmt::LoadRecord(bytes.data(), &h);
      if (!fmt::JudgeHeader(h, _watch->Size()).Sound()) return false;
      const fmt::Ring ring(h);
      *writes = h._recycling * ring.Slots() + ring.CursorRank();
      return true;
    }
    return false;
  }

  // Finds, by the stamps in the ring of `h` (which had counted `writes`),
  // the first write after the slots handed on: the first stamped after
  // `_after`, or of those stamped `_after` the one past the first `_seen`.
  // From there the count of writes takes over (`_written`), so that a ring
  // lapped within one second loses no slot between two polls. False, and
  // `_written` unchanged, when a write may have changed the ring meanwhile.
  bool CountFrom(const fmt::Header& h, std::int64_t writes) {
    const fmt::Ring ring(h);
    const std::int64_t held = ring.Written();
    std::int64_t age = 0, k = 0;
    for (; age < held; ++age) {
      fmt::Slot slot;
      if (!ReadSlotAt(ring.ByAge(age), &slot)) return false;
      if (slot._timestamp < _after) continue;
      if (slot._timestamp == _after && ++k <= _seen) continue;
      break;
    }
    // The stamps read are the ring's of `writes` only if no write counted
    // since, nor is under way (the next write stores the oldest slot of a
    // full ring before it counts).
    std::int64_t now = 0;
    if (!Count(&now) || now != writes) return false;
    if (held == ring.Slots() && (_watch->FindLock(fmt::kWriteLockAt, 1) >= 0 ||
                                 _watch->FindLock(fmt::kClaimLockAt, 1) >= 0))
      return false;
    if (_delivered && h._first_time > _after + h._interval_time)
      std::fprintf(stderr,
                   "ulvstore: note: slots after %s were overwritten before they could be "
                   "read; going on from %s\n",
                   ShowTime(_after).c_str(), ShowTime(h._first_time).c_str());
    _written = writes - held + age;
    return true;
  }

  // Whether the slot of write `number` still held that write when the
  // reading pass copied it, in a ring of `slots` that had counted `writes`
  // when the pass began. Write n stores the slot of write n - slots: once
  // that write counted, the pass may have skipped the slot or copied the
  // newer write, and the slot in hand is another write's. When the count
  // has just reached it, the next write may be storing it (its slot is
  // stored before the count): only a writer at work can be doing that.
  bool Intact(std::int64_t number, std::int64_t slots, std::int64_t writes) {
    std::int64_t now = 0;
    if (!Count(&now) || now < writes) return false;  // a store made anew
    if (now < number + slots) return true;
    if (now > number + slots) return false;
    return _watch->FindLock(fmt::kWriteLockAt, 1) < 0 &&
           _watch->FindLock(fmt::kClaimLockAt, 1) < 0;
  }

  // Hands on the slots of the writes after the first `_written` of
  // `writes`, found by the ring position each write took. Returns true when
  // the sink asked to stop.
  bool ReadCounted(const fmt::Header& h, std::int64_t writes) {
    const fmt::Ring ring(h);
    std::int64_t fresh = writes - _written;
    if (fresh == 0) return false;
    if (fresh > ring.Slots()) {
      std::fprintf(stderr,
                   "ulvstore: note: %lld slots after %s were overwritten before they could be "
                   "read\n",
                   (long long)(fresh - ring.Slots()), ShowTime(_after).c_str());
      _written += fresh - ring.Slots();
      fresh = ring.Slots();
    }
    // The first new slot, and how many slots with its stamp come before it.
    const std::int64_t first = ring.SlotAt(_written % ring.Slots());
    fmt::Slot slot;
    if (!ReadSlotAt(first, &slot)) throw "Can't read all data";
    const std::int64_t time = slot._timestamp;
    std::int64_t before = 0;
    for (std::int64_t age = ring.AgeOf(first) - 1; age >= 0; --age) {
      fmt::Slot older;
      if (!ReadSlotAt(ring.ByAge(age), &older)) throw "Can't read all data";
      if (older._timestamp != time) break;
      ++before;
    }
    std::int64_t k = 0;  // slots stamped `time` met in this pass
    bool stop = false;
    bool first_taken = false;
    ReadSlots(*_store, time, INT64_MAX, ring.Slots(),
              [&](std::int64_t t, const char* data, std::int64_t size) {
                if (t == time && ++k <= before) return true;
                if (t < time) return true;
                // Slots are told apart by count: the first one handed on is
                // write `_written` only if the slots stamped `time` that the
                // pass passed over before it were those counted in `before`.
                // When the writer lapped them meanwhile, the rest waits for
                // the next poll, which finds what was overwritten by count.
                const bool intact = Intact(first_taken ? _written : _written - before,
                                           ring.Slots(), writes);
                if (!intact) {
                  _overtaken = true;
                  return false;
                }
                first_taken = true;
                const std::int64_t ordinal = t == time ? k : (t == _after ? _seen + 1 : 1);
                _seen = ordinal;
                _after = t;
                _delivered = true;
                ++_written;
                stop = !_sink(FollowedSlot{t, data, size, ordinal});
                return !stop && --fresh > 0;
              });
    return stop;
  }

  // Hands on the slots stamped after `_after`, and of those stamped
  // `_after` the ones past the first `_seen`: for the first pass, and for a
  // file that took the place of the one followed.
  bool ReadAfterStamp(const fmt::Header& h) {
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
    bool stop = false;
    ReadSlots(*_store, start, INT64_MAX, fmt::Ring(h).Slots(),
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
    return stop;
  }

  // Before the file that took its name replaces the one followed: hands on
  // what the old file still holds, and counts the slots stamped `_after` in
  // it, all handed on, so that a copy of them in the new file is skipped.
  void Drain() {
    try {
      std::string bytes(static_cast<std::size_t>(fmt::kHeaderSize), '\0');
      if (!_store || _written < 0 || _watch->Seek(0) != 0 ||
          _watch->Read(&bytes[0], bytes.size()) != bytes.size())
        return;
      fmt::Header h(1, 1);
      fmt::LoadRecord(bytes.data(), &h);
      if (!fmt::JudgeHeader(h, _watch->Size()).Sound()) return;
      const fmt::Ring ring(h);
      const std::int64_t writes = h._recycling * ring.Slots() + ring.CursorRank();
      if (writes >= _written) ReadCounted(h, writes);
      std::int64_t same = 0;
      std::int64_t at = ring.Newest();
      for (std::int64_t n = 0; n < ring.Written(); ++n, at = ring.Previous(at)) {
        fmt::Slot slot;
        if (!ReadSlotAt(at, &slot) || slot._timestamp != _after) break;
        ++same;
      }
      if (same > 0) _seen = same;
    } catch (const char*) {
      // The old file could not be read to its end; go on with the new one.
    }
  }

  bool ReadSlotAt(std::int64_t offset, fmt::Slot* slot) {
    if (_watch->Seek(offset) != 0) return false;
    char bytes[fmt::kSlotSize];
    if (_watch->Read(bytes, sizeof bytes) != sizeof bytes) return false;
    fmt::LoadRecord(bytes, slot);
    return true;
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
  // Writes to this file that have been handed on (or were overwritten
  // unread), -1 until a pass has seen them counted.
  std::int64_t _written = -1;
  // The last pass stopped where the writer had overtaken it.
  bool _overtaken = false;
  // The last broken header seen, as the error that names it.
  ToolError _header_fault;
};

}  // namespace

void FollowStore(const std::string& file, std::int64_t after, std::int64_t seen_at_after,
                 const std::atomic<bool>* stop, const FollowSink& sink) {
  console::IgnoreBrokenPipe();
  Follower(file, after, seen_at_after, stop, sink).Run();
}

}  // namespace ulvstore
