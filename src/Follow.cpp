// korveth::Follower: a reader tied to one file across polls, which counts
// the writer's writes from the header to hand on each new slot once.
#include "korveth/Follow.h"

#include <cerrno>
#include <string>
#include <utility>

#include "korveth/Failure.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"

namespace korveth {

namespace fmt = format;
using ulv::Persistence;

BrokenHeaderError::BrokenHeaderError(const std::string& path, std::int64_t offset,
                                     const std::string& text)
    : DamagedStoreError(path, "Damaged store header.", "not a store file (" + text + ")"),
      _offset(offset),
      _text(text) {}

namespace detail {

namespace {

struct FileCloser {
  void operator()(platform::File* f) const {
    f->Close();
    delete f;
  }
};
using FilePtr = std::unique_ptr<platform::File, FileCloser>;

// A slot record that the follower itself could not read whole.
struct short_slot {};

// Owns the buffer that ReadChunk hands out, until the next ReadChunk or the
// end of the scope, so that a throw from ReadChunk leaks nothing.
class chunk_buffer {
 public:
  explicit chunk_buffer(Persistence& store) : _store(store) {}
  ~chunk_buffer() { _store.FreeMemory(_data); }
  chunk_buffer(const chunk_buffer&) = delete;
  chunk_buffer& operator=(const chunk_buffer&) = delete;
  char** slot() { return &_data; }
  const char* data() const { return _data; }

 private:
  Persistence& _store;
  char* _data = nullptr;
};

using slot_reader = std::function<bool(std::int64_t time, const char* data, std::int64_t size)>;

// Positions `store` at `from` (1 for the oldest) and hands every slot from
// there to `take`, oldest first, at most `ring_slots` of them. Throws the
// store's const char* failures.
void read_slots(Persistence& store, std::int64_t from, std::int64_t ring_slots,
                const slot_reader& take) {
  if (!store.SetInitialTime(from)) return;
  chunk_buffer buffer(store);
  std::int64_t size = 0, time = 0;
  // A pass never returns more slots than the ring holds; the bound guards
  // against a store whose slots all carry one time.
  for (std::int64_t n = 0; n < ring_slots && store.ReadChunk(buffer.slot(), size, time); ++n) {
    // The position may be the last slot before `from`.
    if (time < from) continue;
    if (!take(time, size == 0 ? nullptr : buffer.data(), size)) break;
  }
}

// Writes since the store was made: each lands on the slot after the last.
// Called only for a header the rules find sound, whose count fits.
std::int64_t writes_of(const fmt::Header& h) { return fmt::CountWrites(h).writes; }

}  // namespace

class FollowState {
 public:
  FollowState(std::string path, std::int64_t after, std::int64_t seen)
      : _path(std::move(path)), _after(after), _seen(seen) {}

  const std::string& path() const { return _path; }
  std::int64_t interval() const { return _interval; }
  std::int64_t after() const { return _after; }
  std::int64_t seen() const { return _seen; }

  bool Poll(const Follower::SlotSink& take, const Follower::GapSink& gap) {
    _take = &take;
    _gap = &gap;
    ClearLastFailure();
    platform::Env* env = platform::CurrentEnv();
    platform::FileId id;
    if (!env->Identify(_path.c_str(), &id))
      throw StoreSystemError(_path, ENOENT, "the file is gone");
    if (!_watch || id != _id) {
      // A new file under the name: a compaction or a new store.
      if (_watch) drain();
      platform::ClearOsError();
      _watch.reset(env->Open(_path.c_str(), platform::OpenMode::kRead).release());
      platform::FileId opened;
      if (!_watch) {
        const platform::OsError os = platform::LastOsError();
        if (os.call && os.error != 0)
          throw StoreSystemError(_path, os.error, "cannot open the store");
      }
      if (!_watch || !_watch->Identity(&opened) || opened != id) {
        // Refused without a reason, or another file took the name meanwhile.
        _watch.reset();
        throw StoreError(_path, "cannot open the store", "cannot open the store");
      }
      _id = id;
      _store.reset();
      _last_header.clear();
      _written = -1;
    }
    std::string bytes(static_cast<std::size_t>(fmt::kHeaderSize), '\0');
    if (_watch->Seek(0) != 0 || _watch->Read(&bytes[0], bytes.size()) != bytes.size())
      throw StoreError(_path, "cannot read the header", "cannot read the header");
    if (bytes == _last_header) return true;
    fmt::Header h(1, 1);
    fmt::LoadRecord(bytes.data(), &h);
    const fmt::HeaderVerdict verdict = fmt::JudgeHeader(h, _watch->Size());
    if (!verdict.Sound()) {
      const fmt::HeaderViolation& v = verdict.violations.front();
      throw BrokenHeaderError(_path, v.offset, v.text);
    }
    _interval = h._interval_time;
    const fmt::Ring ring(h);
    const std::int64_t writes = writes_of(h);
    bool stop = false;
    try {
      if (!_store || _store_interval != h._interval_time) {
        _store.reset();
        _store = std::make_unique<Persistence>(_path, Persistence::read_mode, h._total_time,
                                               h._interval_time);
        _store_interval = h._interval_time;
      }
      if (_written >= 0 && writes >= _written) {
        stop = read_counted(h, writes);
      } else if (ring.Written() > 0 && h._last_time >= _after && count_from(h, writes)) {
        stop = read_counted(h, writes);
      } else if (ring.Written() > 0 && h._last_time >= _after) {
        stop = read_after_stamp(h);
        // The count of writes takes over once a whole pass saw the header
        // unchanged.
        if (!stop && _watch->Seek(0) == 0) {
          std::string again(bytes.size(), '\0');
          if (_watch->Read(&again[0], again.size()) == again.size() && again == bytes)
            _written = writes;
        }
      } else if (ring.Written() == 0) {
        _written = 0;
      }
    } catch (const char* message) {
      // A write in progress, or a file being replaced: the next Poll looks
      // again through a reader of its own.
      _store.reset();
      ThrowStoreFailure(message);
    } catch (const short_slot&) {
      _store.reset();
      throw StoreError(_path, "Can't read all data", "Can't read all data");
    }
    // A pass that the writer overtook, or that the sink stopped, looks again
    // at the next poll, even when the header holds still by then.
    _last_header = _overtaken || stop ? std::string() : bytes;
    _overtaken = false;
    return !stop;
  }

 private:
  void report_gap(const FollowGap& g) const {
    if (*_gap) (*_gap)(g);
  }

  bool deliver(std::int64_t time, const char* data, std::int64_t size, std::int64_t ordinal) {
    FollowedSlot slot;
    slot.seconds = time;
    slot.data = data;
    slot.size = static_cast<std::size_t>(size);
    slot.ordinal = ordinal;
    return (*_take)(slot);
  }

  // The writer's count of writes, from a header load that a second one
  // agrees with. False when the header cannot be read so.
  bool count(std::int64_t* writes, std::int64_t* last_time = nullptr) {
    alignas(8) unsigned char bytes[fmt::kHeaderSize];
    const int settled = fmt::LoadSettledHeader(
        [&](unsigned char* into) {
          return _watch->Seek(0) == 0 &&
                 _watch->Read(into, static_cast<std::size_t>(fmt::kHeaderSize)) ==
                     static_cast<std::size_t>(fmt::kHeaderSize);
        },
        bytes);
    if (settled != 1) return false;
    fmt::Header h(1, 1);
    fmt::LoadRecord(bytes, &h);
    if (!fmt::JudgeHeader(h, _watch->Size()).Sound()) return false;
    *writes = writes_of(h);
    if (last_time) *last_time = h._last_time;
    return true;
  }

  // Whether a writer holds the write lock or a whole-run claim on the file.
  bool writer_at_work() {
    return _watch->FindLock(fmt::kWriteLockAt, 1) >= 0 ||
           _watch->FindLock(fmt::kClaimLockAt, 1) >= 0;
  }

  // Finds, by the stamps in the ring of `h` (which had counted `writes`),
  // the first write after the slots handed on: the first stamped after
  // `_after`, or of those stamped `_after` the one past the first `_seen`.
  // From there the count of writes takes over (`_written`), so that a ring
  // lapped within one second loses no slot between two polls. False, and
  // `_written` unchanged, when a write may have changed the ring meanwhile.
  bool count_from(const fmt::Header& h, std::int64_t writes) {
    const fmt::Ring ring(h);
    const std::int64_t held = ring.Written();
    std::int64_t age = 0, k = 0;
    for (; age < held; ++age) {
      fmt::Slot slot;
      if (!read_slot_at(ring.ByAge(age), &slot)) return false;
      if (slot._timestamp < _after) continue;
      if (slot._timestamp == _after && ++k <= _seen) continue;
      break;
    }
    // The stamps read are the ring's of `writes` only if no write counted
    // since, nor is under way (the next write stores the oldest slot of a
    // full ring before it counts).
    std::int64_t now = 0;
    if (!count(&now) || now != writes) return false;
    if (held == ring.Slots() && writer_at_work()) return false;
    if (_delivered && h._first_time > _after + h._interval_time)
      report_gap(FollowGap{_after, 0, h._first_time});
    _written = writes - held + age;
    return true;
  }

  // Whether the slot of write `number` still held that write when the
  // reading pass copied it, in a ring of `slots` that had counted `writes`
  // when the pass began. Write n stores the slot of write n - slots: once
  // that write counted, the pass may have skipped the slot or copied the
  // newer write, and the slot in hand is another write's. When the count
  // has just reached it, the next write may be storing it (its slot is
  // stored before the count). That write stamps the slot with the newest
  // stored time or later: a copy `time` stamped earlier is write `number`'s
  // (the pass confirmed it one write's). A copy stamped as the newest (a
  // ring of one slot, or one lapped within one second) is, unless a writer
  // holds the writers' lock, which every write storing such a slot holds,
  // one under a whole-run claim too, and the count holds after that.
  bool intact(std::int64_t number, std::int64_t slots, std::int64_t writes, std::int64_t time) {
    std::int64_t now = 0;
    std::int64_t last_time = 0;
    if (!count(&now, &last_time) || now < writes) return false;  // a store made anew
    if (now < number + slots) return true;
    if (now > number + slots) return false;
    if (time < last_time) return true;
    if (_watch->FindLock(fmt::kWriteLockAt, 1) >= 0) return false;
    std::int64_t again = 0;
    return count(&again) && again == now;
  }

  // Hands on the slots of the writes after the first `_written` of
  // `writes`, found by the ring position each write took. Returns true when
  // the sink asked to stop.
  bool read_counted(const fmt::Header& h, std::int64_t writes) {
    const fmt::Ring ring(h);
    std::int64_t fresh = writes - _written;
    if (fresh == 0) return false;
    if (fresh > ring.Slots()) {
      report_gap(FollowGap{_after, fresh - ring.Slots(), 0});
      _written += fresh - ring.Slots();
      fresh = ring.Slots();
    }
    // The first new slot, and how many slots with its stamp come before it.
    const std::int64_t first = ring.SlotAt(_written % ring.Slots());
    fmt::Slot slot;
    if (!read_slot_at(first, &slot)) throw short_slot();
    const std::int64_t time = slot._timestamp;
    std::int64_t before = 0;
    for (std::int64_t age = ring.AgeOf(first) - 1; age >= 0; --age) {
      fmt::Slot older;
      if (!read_slot_at(ring.ByAge(age), &older)) throw short_slot();
      if (older._timestamp != time) break;
      ++before;
    }
    std::int64_t k = 0;  // slots stamped `time` met in this pass
    bool stop = false;
    bool first_taken = false;
    read_slots(*_store, time, ring.Slots(),
               [&](std::int64_t t, const char* data, std::int64_t size) {
                 if (t == time && ++k <= before) return true;
                 if (t < time) return true;
                 // Slots are told apart by count: the first one handed on is
                 // write `_written` only if the slots stamped `time` that the
                 // pass passed over before it were those counted in `before`.
                 // When the writer lapped them meanwhile, the rest waits for
                 // the next poll, which finds what was overwritten by count.
                 if (!intact(first_taken ? _written : _written - before, ring.Slots(), writes, t)) {
                   _overtaken = true;
                   return false;
                 }
                 first_taken = true;
                 const std::int64_t ordinal = t == time ? k : (t == _after ? _seen + 1 : 1);
                 _seen = ordinal;
                 _after = t;
                 _delivered = true;
                 ++_written;
                 stop = !deliver(t, data, size, ordinal);
                 return !stop && --fresh > 0;
               });
    return stop;
  }

  // Hands on the slots stamped after `_after`, and of those stamped
  // `_after` the ones past the first `_seen`: for the first pass, and for a
  // file that took the place of the one followed.
  bool read_after_stamp(const fmt::Header& h) {
    std::int64_t start = _after;
    if (h._first_time > _after) {
      if (_delivered && h._first_time > _after + h._interval_time)
        report_gap(FollowGap{_after, 0, h._first_time});
      start = 1;
    }
    std::int64_t k = 0;  // slots stamped _after met in this pass
    bool stop = false;
    read_slots(*_store, start, fmt::Ring(h).Slots(),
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
                 stop = !deliver(time, data, size, _seen);
                 return !stop;
               });
    return stop;
  }

  // Before the file that took its name replaces the one followed: hands on
  // what the old file still holds, and counts the slots stamped `_after` in
  // it, all handed on, so that a copy of them in the new file is skipped.
  void drain() {
    try {
      std::string bytes(static_cast<std::size_t>(fmt::kHeaderSize), '\0');
      if (!_store || _written < 0 || _watch->Seek(0) != 0 ||
          _watch->Read(&bytes[0], bytes.size()) != bytes.size())
        return;
      fmt::Header h(1, 1);
      fmt::LoadRecord(bytes.data(), &h);
      if (!fmt::JudgeHeader(h, _watch->Size()).Sound()) return;
      const fmt::Ring ring(h);
      const std::int64_t writes = writes_of(h);
      if (writes >= _written) read_counted(h, writes);
      std::int64_t same = 0;
      std::int64_t at = ring.Newest();
      for (std::int64_t n = 0; n < ring.Written(); ++n, at = ring.Previous(at)) {
        fmt::Slot slot;
        if (!read_slot_at(at, &slot) || slot._timestamp != _after) break;
        ++same;
      }
      if (same > 0) _seen = same;
    } catch (const char*) {
      // The old file could not be read to its end; go on with the new one.
    } catch (const short_slot&) {
    }
  }

  bool read_slot_at(std::int64_t offset, fmt::Slot* slot) {
    if (_watch->Seek(offset) != 0) return false;
    char bytes[fmt::kSlotSize];
    if (_watch->Read(bytes, sizeof bytes) != sizeof bytes) return false;
    fmt::LoadRecord(bytes, slot);
    return true;
  }

  std::string _path;
  std::int64_t _after, _seen;
  const Follower::SlotSink* _take = nullptr;
  const Follower::GapSink* _gap = nullptr;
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
};

}  // namespace detail

Follower::Follower(std::string path, std::int64_t after, std::int64_t seen_at_after)
    : _state(std::make_unique<detail::FollowState>(std::move(path), after, seen_at_after)) {}
Follower::Follower(Follower&&) noexcept = default;
Follower& Follower::operator=(Follower&&) noexcept = default;
Follower::~Follower() = default;

const std::string& Follower::path() const noexcept { return _state->path(); }
std::chrono::seconds Follower::interval() const noexcept {
  return std::chrono::seconds(_state->interval());
}
std::int64_t Follower::after() const noexcept { return _state->after(); }
std::int64_t Follower::seen_at_after() const noexcept { return _state->seen(); }

bool Follower::Poll(const SlotSink& take, const GapSink& gap) { return _state->Poll(take, gap); }

}  // namespace korveth
