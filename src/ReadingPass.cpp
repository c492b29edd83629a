// The reading side of the store: the search of the ring by time, positioning
// a pass, and reading its chunks oldest first, each confirmed as one write's.
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "ChunkBounds.h"
#include "FailureScope.h"
#include "ReadBuffer.h"
#include "Trace.h"
#include "korveth/Crc32c.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"

namespace korveth {
namespace ulv {

namespace {

using format::kChunkHeaderSize;
using format::kHeaderSize;
using format::kSlotSize;

// Bounds the loads of a slot that a writer may be storing while it is
// copied, as format::LoadSettledHeader bounds those of the header.
constexpr int kStableLoads = format::kHeaderLoads;
// The skips of a pass over a ring smaller than this are bounded by it.
constexpr std::int64_t kSmallRingTries = 4;

std::int64_t add_wrapping(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// A field of the file's little-endian records, in one load (the records are
// stored as they lie in memory, StoreFormat.h).
std::int64_t load64(const void* p) {
  std::int64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

using header_record = format::Header;
using slot_record = format::Slot;
using chunk_record = format::Chunk;

// Loads a slot until two loads agree, as read_slot does through the file.
bool load_slot_in_place(const char* base, std::int64_t at, slot_record& slot) {
  format::LoadRecord(base + at, &slot);
  for (int i = 0; i < kStableLoads; ++i) {
    slot_record again;
    format::LoadRecord(base + at, &again);
    if (again._timestamp == slot._timestamp && again._offset == slot._offset) return true;
    slot = again;
  }
  return true;
}

// The search of the ring by time (ULVBinarySearch, in place and through
// the file alike): the written part from the oldest slot, age count probed
// too (the slot at the cursor: the unwritten next slot or, after a wrap,
// the oldest). `stamp_at(offset)` loads a probe's stamp. Returns the offset
// of the last slot probed: the slot stamped `time` when one is probed
// (`*found`), else one of the two slots around the time.
template <typename StampAt>
std::int64_t search_ring(const format::Ring& ring, std::int64_t time, StampAt&& stamp_at,
                         bool* found) {
  std::int64_t low = 0;
  std::int64_t high = ring.Written();
  std::int64_t at = ring.Oldest();
  *found = false;
  while (low <= high) {
    const std::int64_t mid = (low + high) / 2;
    at = ring.ByAge(mid);
    const std::int64_t stamp = stamp_at(at);
    if (stamp == time) {
      *found = true;
      break;
    }
    if (stamp < time) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return at;
}

// Whether `bytes` hold the same header as `h`, a word at a time, without a
// call per compare.
bool same_header_bytes(const unsigned char* bytes, const header_record& h) {
  static_assert(sizeof(header_record) % 8 == 0, "whole words");
  const unsigned char* y = reinterpret_cast<const unsigned char*>(&h);
  std::uint64_t differ = 0;
  for (std::size_t i = 0; i < sizeof(header_record); i += 8) {
    std::uint64_t u;
    std::uint64_t v;
    std::memcpy(&u, bytes + i, 8);
    std::memcpy(&v, y + i, 8);
    differ |= u ^ v;
  }
  return differ == 0;
}

// Loads the header's bytes into `bytes` until two loads agree, as
// load_write_mark does. A load equal to `stable` needs no second one: true
// then, with `bytes` left as they were. `*agreed`: two loads agreed.
// Inlined: a call per slot of a pass costs more than its compare.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline bool load_header_bytes_in_place(const char* base, const header_record* stable,
                                unsigned char* bytes, bool* agreed) {
  *agreed = false;
  if (stable && same_header_bytes(reinterpret_cast<const unsigned char*>(base), *stable)) {
    return true;
  }
  *agreed = format::LoadSettledHeader(
                [base](unsigned char* into) {
                  std::memcpy(into, base, kHeaderSize);
                  return true;
                },
                bytes) == 1;
  return false;
}

// The same into a record.
void load_header_in_place(const char* base, const header_record* stable, header_record& now,
                          bool* agreed) {
  alignas(8) unsigned char bytes[kHeaderSize];
  if (load_header_bytes_in_place(base, stable, bytes, agreed)) {
    now = *stable;
  } else {
    format::LoadRecord(bytes, &now);
  }
}

// One slot of a reading pass read in place: what the loads of ReadChunk
// would find, with the same checks. Every case but a slot with data that
// nothing disturbed is declined, and ReadChunk reads it through the file.
// Filled by read_slot_in_place under the file's fault guard, so it owns
// nothing: the payload buffer is freed by the caller. Plain fields and
// bytes, so that setting it up copies no record.
struct slot_in_place {
  // In: the slot loaded, where it lies, the next slot and the header.
  std::int64_t _slot_at;
  std::int64_t _slot_time;
  std::int64_t _slot_offset;
  std::int64_t _next_at;
  std::int64_t _ring_end;
  std::int64_t _first_free;
  const header_record* _stable;  // null: none known
  bool _summed;                  // the store keeps checksums
  char* _spare;                  // a buffer to reuse, of `_spare_capacity` bytes
  std::int64_t _spare_capacity;
  // Out.
  alignas(8) unsigned char _chunk[format::kChunkHeaderSize];  // as loaded before the copy
  char* _buffer;  // `_spare`, or a new one of `_length` bytes
  std::uint32_t _payload_crc;  // of the copy, when `_summed`
  std::int64_t _length;
  bool _still;  // the slot and chunk header unchanged after the copy
  // The header after the copy: `*_stable` when `_after_stable`, else `_after`.
  bool _after_stable;
  alignas(8) unsigned char _after[format::kHeaderSize];
  bool _after_agreed;
  slot_record _next;
};

std::int64_t read_slot_in_place(const char* base, std::int64_t length, void* context) {
  slot_in_place& r = *static_cast<slot_in_place*>(context);
  const std::int64_t at = r._slot_offset;
  if (length < r._ring_end || at < r._ring_end || at > length - kChunkHeaderSize) return -1;
  std::memcpy(r._chunk, base + at, sizeof r._chunk);
  const std::int64_t stamp = load64(r._chunk + format::at::kChunkTimestamp);
  const std::int64_t data_len = load64(r._chunk + format::at::kChunkDataLen);
  const std::int64_t capacity = load64(r._chunk + format::at::kChunkCapacity);
  const std::int64_t chunk_end = chunk_end_of(at, data_len, capacity);
  if (chunk_end < 0 || chunk_end > r._first_free || chunk_end > length) return -1;
  // Set before the copy, so that the caller frees it when a load faults.
  if (r._spare && data_len <= r._spare_capacity) {
    r._buffer = r._spare;
  } else {
    r._buffer = new (std::nothrow) char[static_cast<std::size_t>(data_len > 0 ? data_len : 1)];
    if (!r._buffer) return -1;
  }
  r._length = data_len;
#if defined(__GNUC__)
  // The guard's probe loads a byte of the page after the chunk once the
  // copy is done; asking for that page now lets its fetch overlap the copy.
  // A prefetch never faults, wherever it points.
  __builtin_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(base) +
                                                   static_cast<std::uintptr_t>(
                                                       ((chunk_end - 1) | 4095) + 1)));
#endif
  // In a store with checksums the sum is taken in the same pass as the copy.
  if (r._summed) {
    r._payload_crc = crc32c::ExtendCopy(0, r._buffer, base + at + kChunkHeaderSize,
                                        static_cast<std::size_t>(data_len));
  } else {
    std::memcpy(r._buffer, base + at + kChunkHeaderSize, static_cast<std::size_t>(data_len));
  }
  // The writer stores the chunk header before its payload and the slot after
  // both: a copy that either still shows is one write's.
  const char* slot = base + r._slot_at;
  const char* chunk = base + at;
  r._still = load64(slot + format::at::kSlotTimestamp) == r._slot_time &&
             load64(slot + format::at::kSlotOffset) == r._slot_offset &&
             load64(chunk + format::at::kChunkTimestamp) == stamp &&
             load64(chunk + format::at::kChunkDataLen) == data_len &&
             load64(chunk + format::at::kChunkCapacity) == capacity;
  // The count after the copy, then the next slot, in the order of a pass.
  // A load equal to the header two loads agreed on needs no second one.
  r._after_stable = load_header_bytes_in_place(base, r._stable, r._after, &r._after_agreed);
  load_slot_in_place(base, r._next_at, r._next);
  return chunk_end;
}

// SetInitialTime done in place: the header, the slot under the cursor, the
// search and the step back over equal stamps, loaded as SetInitialTime loads
// them through the file. Filled by position_in_place_body under the file's
// fault guard; the header is judged by the caller afterwards.
struct position_in_place {
  explicit position_in_place(const header_record& header) : _header(header) {}
  // In.
  std::int64_t _time;
  const header_record* _stable;  // null: none known
  // Out.
  header_record _header;
  bool _agreed;
  slot_record _cursor_slot;
  bool _in_file;
  std::int64_t _at;  // the slot positioned on, when `_in_file`
  slot_record _slot;
};

std::int64_t position_in_place_body(const char* base, std::int64_t length, void* context) {
  position_in_place& r = *static_cast<position_in_place*>(context);
  if (length < kHeaderSize) return -1;
  header_record& h = r._header;
  load_header_in_place(base, r._stable, h, &r._agreed);
  // The ring's shape, as far as these loads need it; a header that breaks
  // the rules otherwise is the read through the file's to refuse.
  const std::int64_t begin = h._begin_index_offset;
  const std::int64_t end = h._end_index_offset;
  const std::int64_t cursor = h._index_offset;
  if (begin != kHeaderSize || end <= begin || end > length || (end - begin) % kSlotSize != 0 ||
      cursor < begin || cursor >= end || (cursor - begin) % kSlotSize != 0 || h._recycling < 0) {
    return -1;
  }
  load_slot_in_place(base, cursor, r._cursor_slot);
  const std::int64_t time = r._time == 1 ? h._first_time : r._time;
  r._in_file = h._first_time <= time && time <= h._last_time;
  if (!r._in_file) return 0;
  const format::Ring ring(h);
  const std::int64_t count = ring.Written();
  if (count == 0) return -1;
  // The search of ULVBinarySearch: one load per probe, the slot where it
  // stops loaded until two loads agree.
  bool found = false;
  std::int64_t at =
      search_ring(ring, time, [base](std::int64_t offset) { return load64(base + offset); }, &found);
  slot_record slot;
  load_slot_in_place(base, at, slot);
  // step_back_over_equal_times.
  if (slot._timestamp >= time) {
    const std::int64_t oldest = ring.Oldest();
    for (std::int64_t i = 0; i < ring.Slots() && at != oldest; ++i) {
      const std::int64_t previous = ring.Previous(at);
      slot_record before;
      load_slot_in_place(base, previous, before);
      // A slot never written before it: the read through the file steps
      // over it.
      if (before._timestamp == 0) return -1;
      if (before._timestamp != slot._timestamp) break;
      at = previous;
      slot = before;
    }
  }
  if (time == h._first_time && at != ring.Oldest()) {
    // As oldest_for_first_time does.
    slot_record oldest;
    load_slot_in_place(base, ring.Oldest(), oldest);
    if (oldest._timestamp == time) {
      at = ring.Oldest();
      slot = oldest;
    }
  }
  r._at = at;
  r._slot = slot;
  // The loads through the file confirm no size either: a ring cut short
  // under the mapping reads as zeros there too, which the header rules or the
  // reads after it refuse.
  return 0;
}

// The start of a write done in place: the header until two loads agree, as
// load_header loads it, and the slot under its cursor, as read_index does.
// The header is judged by the caller afterwards.
struct write_start {
  explicit write_start(const header_record& header) : _header(header) {}
  header_record _header;
  slot_record _slot;
};

std::int64_t write_start_body(const char* base, std::int64_t length, void* context) {
  write_start& r = *static_cast<write_start*>(context);
  if (length < kHeaderSize) return -1;
  bool agreed = false;
  load_header_in_place(base, nullptr, r._header, &agreed);
  const header_record& h = r._header;
  const std::int64_t cursor = h._index_offset;
  if (h._begin_index_offset != kHeaderSize || h._end_index_offset > length || cursor < kHeaderSize ||
      cursor > h._end_index_offset - kSlotSize || (cursor - kHeaderSize) % kSlotSize != 0) {
    return -1;
  }
  load_slot_in_place(base, cursor, r._slot);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Search of the ring

Persistence::ULVBinarySearch::~ULVBinarySearch() {}

std::int64_t Persistence::ULVBinarySearch::CompareFunction(const void* first, const void* second) {
  std::int64_t a = *static_cast<const std::int64_t*>(first);
  std::int64_t b = *static_cast<const std::int64_t*>(second);
  return a > b ? 1 : (a < b ? -1 : 0);
}

std::int64_t Persistence::ULVBinarySearch::CompareFunctionKey(const void* first,
                                                              const void* second) {
  return CompareFunction(first, second);
}

std::int64_t Persistence::ULVBinarySearch::Search(const void* key) {
  reg_idx_header& h = _store._header;
  // The ring of a sound header holds one slot per interval of the total time.
  const format::Ring ring(h);
  // A probe loads its slot once: a slot caught mid-write can only steer the
  // search, and the slot where it stops is loaded again until two loads
  // agree, as every slot that a pass starts from.
  bool found = false;
  h._index_offset = search_ring(
      ring, *static_cast<const std::int64_t*>(key),
      [&](std::int64_t offset) {
        _store.fseek(offset);
        _store.fread(reinterpret_cast<const char*>(&_store._idx), kSlotSize);
        return _store._idx._timestamp;
      },
      &found);
  _store.read_index();
  return found ? h._index_offset : CBSNotFound;
}

// ---------------------------------------------------------------------------
// Positioning and reading

bool Persistence::SetInitialTime(std::int64_t time) {
  return in_failure_scope(_file_name, "position", [&] { return set_initial_time(time); });
}

bool Persistence::set_initial_time(std::int64_t time) {
  TRACE("Persistence::set_initial_time\n");
  _valid_position = false;
  // A new position starts a new pass.
  _last_reached = 0;
  _pass._slots = 0;
  _pass._last_chunk = 0;
  _pass._last_at = 0;
  _pass._passed = 0;
  _pass._start_known = false;
  bool positioned = false;
  if (position_in_place_of(time, positioned)) return positioned;
  read_header();
  // Every slot the search loads comes after this count.
  write_mark mark;
  const bool marked = mark_of(_header, mark);
  read_index();
  TRACE("Estableciendo posicion inicial.\n");
  dump_header(header_dump::position);
  TRACE("readed " LD " at " LD ".\n", _idx._timestamp, _idx._offset);
  TRACE("calculated " LD " at " LD ".\n", time, add_wrapping(_idx._timestamp, _header._total_time));
  if (time == 1) time = _header._first_time;
  if (!timestamp_in_file(time)) {
    TRACE("Time requested not in file\n");
    return false;
  }
  const format::Ring ring(_header);
  _pass._empty = ring.Written() == 0;
  {
    ULVBinarySearch search(*this);
    search.Search(&time);
  }
  step_back_over_equal_times(ring.Oldest(), time);
  if (time == _header._first_time && _header._index_offset != ring.Oldest()) {
    // The oldest stored time is the oldest slot's: in a ring whose stamps
    // are out of order the search can land after it, and a pass from there
    // would leave out the slots before it. In a sound ring the search and
    // the step back have found it already.
    reg_idx oldest;
    read_slot(ring.Oldest(), oldest);
    if (oldest._timestamp == time) {
      _header._index_offset = ring.Oldest();
      _pass._idx_at = ring.Oldest();
      _idx = oldest;
    }
  }
  _pass._mark = mark;
  _pass._mark_known = marked;
  _pass._start = mark;
  _pass._start_known = marked;
  TRACE("Tiempo calculado: " LD ".", _idx._timestamp);
  _valid_position = true;
  return true;
}

bool Persistence::position_in_place_of(std::int64_t time, bool& positioned) {
  if (tracing()) return false;
  position_in_place r(_header);
  r._time = time;
  r._stable = _pass._stable_known ? &_pass._stable : nullptr;
  if (!_file->LoadInPlace(position_in_place_body, &r)) return false;
  // As read_header leaves it.
  _chunk_cache._known_at = 0;
  _header = r._header;
  check_header(-1);
  if (r._agreed) {
    _pass._stable = _header;
    _pass._stable_known = true;
    _pass._stable_marked = false;
  }
  write_mark mark;
  const bool marked = mark_of(_header, mark);
  // As read_index leaves it.
  _pass._mark_known = false;
  _pass._idx_at = _header._index_offset;
  _idx = r._cursor_slot;
  positioned = r._in_file;
  if (!positioned) return true;
  _pass._empty = false;
  _header._index_offset = r._at;
  _pass._idx_at = r._at;
  _idx = r._slot;
  _pass._mark = mark;
  _pass._mark_known = marked;
  _pass._start = mark;
  _pass._start_known = marked;
  _valid_position = true;
  return true;
}

bool Persistence::start_write_in_place() {
  if (tracing() || _batch) return false;
  write_start r(_header);
  if (!_file->LoadInPlace(write_start_body, &r)) return false;
  // As read_header and read_index leave it.
  _chunk_cache._known_at = 0;
  _header = r._header;
  check_header(-1);
  _pass._mark_known = false;
  _pass._idx_at = _header._index_offset;
  _idx = r._slot;
  return true;
}

void Persistence::step_back_over_equal_times(std::int64_t oldest, std::int64_t time) {
  // Several writes within one second share a stamp, and the search may land
  // on any of them; reading from the oldest misses none. A slot before the
  // requested time has nothing after it to miss.
  // A slot never written (a write that never arrived) steers the search
  // past the slots before it: the step back goes over it, and over the
  // slots at or after the time behind it, so that no slot of the range is
  // missed. In a sound ring the slot before a position after the time lies
  // before it, and only equal stamps are stepped over.
  if (_idx._timestamp < time && _idx._timestamp != 0) return;
  const format::Ring ring(_header);
  const std::int64_t stamp = _idx._timestamp;
  bool over_hole = stamp == 0;
  for (std::int64_t i = 0; i < ring.Slots() && _header._index_offset != oldest; ++i) {
    const std::int64_t previous = ring.Previous(_header._index_offset);
    reg_idx slot;
    read_slot(previous, slot);
    if (slot._timestamp == 0) {
      over_hole = true;
    } else if (slot._timestamp != stamp && !(over_hole && slot._timestamp >= time)) {
      break;
    }
    _header._index_offset = previous;
    _pass._idx_at = previous;
    _idx = slot;
  }
}

bool Persistence::rewritten_behind(std::int64_t time) const {
  // Met before the pass reached the newest slot it started with, a newer
  // stamp is a slot rewritten behind the reader: it comes again at the end.
  // The one slot of a ring of one is the newest whenever it is read.
  return _last_reached == 0 && time > _header._last_time && ring_slots() > 1;
}

bool Persistence::quiet_since_start(const write_mark& after, bool after_known) const {
  return after_known && _pass._start_known && after._writes == _pass._start._writes;
}

bool Persistence::inside_written_part(std::int64_t slot_at) const {
  if (!_pass._start_known) return false;
  const format::Ring ring(_header);
  const std::int64_t rank = ring.RankOf(slot_at);
  // A ring that has wrapped is written throughout; its oldest slot, the
  // next to be replaced, may read as empty.
  if (_pass._start._writes >= ring.Slots()) return rank != _pass._start._rank;
  return rank < _pass._start._rank;
}

bool Persistence::end_of_pass(std::int64_t time) {
  bool more;
  if (time == 0) {
    // Every write stamps 1 or later: a slot stamped 0 was never written. It
    // ends a pass wherever it is met, also where a header caught while a new
    // store replaced the old one put the position on it.
    more = false;
  } else if (_last_reached == 0) {
    if (time == _header._last_time) _last_reached = 1;
    more = true;
  } else if (time >= _header._last_time) {
    more = true;
  } else {
    more = false;
  }
  // A ring whose slots all carry one time never shows a slot before the
  // newest; no pass returns more slots than the ring holds.
  if (more && _pass._slots >= format::Ring(_header).Slots()) more = false;
  // A writer that lapped the reader leaves older slots ahead of it: the pass
  // never goes back in time.
  if (more && _pass._slots > 0 && time < _pass._last_time) more = false;
  if (more) {
    ++_pass._slots;
    _pass._last_time = time;
  } else {
    _last_reached = 0;
    _pass._slots = 0;
  }
  return more;
}

void Persistence::advance_reading() {
  _header._index_offset = format::Ring(_header).Next(_header._index_offset);
  read_index();
}

bool Persistence::mark_of(const reg_idx_header& header, write_mark& mark) const {
  // Only a header of this ring counts.
  if (header._begin_index_offset != _header._begin_index_offset ||
      header._end_index_offset != _header._end_index_offset) {
    return false;
  }
  const format::WriteCount count = format::CountWrites(header);
  if (!count.fits) return false;
  mark._writes = count.writes;
  mark._rank = format::Ring(header).CursorRank();
  mark._last_time = header._last_time;
  return true;
}

bool Persistence::load_write_mark(write_mark& mark) {
  // Two loads that agree are one write's header, as when the header is read.
  // A load equal to the header that the last such pair agreed on is one too:
  // nothing it holds came from a write since.
  reg_idx_header now(_header);
  auto load = [&](unsigned char* into) {
    fseek(0);
    fread(reinterpret_cast<const char*>(into), kHeaderSize);
    return true;
  };
  alignas(8) unsigned char bytes[kHeaderSize];
  load(bytes);
  format::LoadRecord(bytes, &now);
  if (_pass._stable_known && std::memcmp(&now, &_pass._stable, sizeof now) == 0) {
    return mark_of(now, mark);
  }
  // The first load counts as the first of the settling loads.
  bool first = true;
  const int settled = format::LoadSettledHeader(
      [&](unsigned char* into) {
        if (!first) return load(into);
        first = false;
        std::memcpy(into, bytes, kHeaderSize);
        return true;
      },
      bytes);
  format::LoadRecord(bytes, &now);
  if (settled == 1) {
    _pass._stable = now;
    _pass._stable_known = true;
    _pass._stable_marked = false;
  }
  return mark_of(now, mark);
}

Persistence::kept_off Persistence::kept_off_by_count(const write_mark& before,
                                                     const write_mark& after,
                                                     std::int64_t slot_at) const {
  // The writer stores write n in the slot of rank n modulo the ring, its
  // chunk first, then the slot, then the header that counts it. A copy
  // between two counts is one write's when no write that counted meanwhile
  // stored this slot, and the write that may be under way does not either.
  const format::Ring ring(_header);
  const std::int64_t slots = ring.Slots();
  // A count that went back is a store made anew under the reader.
  if (after._writes < before._writes) return kept_off::no;
  const std::int64_t span = after._writes - before._writes;
  if (span >= slots) return kept_off::no;
  // Both ranks lie in the ring: the distance from the cursor then wraps once
  // at most.
  std::int64_t distance = ring.RankOf(slot_at) - before._rank;
  if (distance < 0) distance += slots;
  if (distance < span) return kept_off::no;
  if (distance > span) return kept_off::yes;
  // The slot is the one the next write stores. That write stamps its chunk
  // header, before its payload, with the newest stored time or later: a slot
  // stamped earlier shows any change in the stamps already checked.
  if (_idx._timestamp < after._last_time) return kept_off::yes;
  return kept_off::unless_writing;
}

bool Persistence::writer_kept_off(const write_mark& before, const write_mark& after,
                                  std::int64_t slot_at) {
  const kept_off by_count = kept_off_by_count(before, after, slot_at);
  if (by_count != kept_off::unless_writing) return by_count == kept_off::yes;
  // Stamped as the newest (a ring lapped within one second, or of one
  // slot): a writer that holds the lock may be storing it. One that let go
  // of the lock meanwhile counted its write in the header first. A writer
  // under a whole-run claim takes the lock for such a write too (only for
  // such a write).
  if (_file->FindLock(format::kWriteLockAt, 1) >= 0) return false;
  write_mark again;
  return load_write_mark(again) && again._writes == after._writes;
}

// A buffer given back to ReadChunk for reuse, owned by the call until it
// is handed out again, and released when the call ends without doing so.
struct Persistence::spare_buffer {
  char* _data = nullptr;
  std::int64_t _capacity = 0;
  spare_buffer() = default;
  spare_buffer(const spare_buffer&) = delete;
  spare_buffer& operator=(const spare_buffer&) = delete;
  ~spare_buffer() { delete[] _data; }
  // A buffer for `length` bytes: this one when it is large enough, or a new
  // one; `capacity` is its size.
  char* take(std::int64_t length, std::int64_t& capacity) {
    if (_data && length <= _capacity) {
      capacity = _capacity;
      _capacity = 0;
      return std::exchange(_data, nullptr);
    }
    capacity = length;
    return new char[static_cast<std::size_t>(length > 0 ? length : 1)];
  }
  // Keeps the larger of this one and `data`, of `capacity` bytes, for a
  // later take.
  void keep(char* data, std::int64_t capacity) {
    if (_data && _capacity >= capacity) {
      delete[] data;
      return;
    }
    delete[] _data;
    _data = data;
    _capacity = capacity;
  }
};

bool Persistence::still_lent(const char* data) const {
  return data && data == _lent && foreign_releases() == _lent_releases;
}

void Persistence::take_back(char* data, spare_buffer& spare) {
  if (!data) return;
  if (still_lent(data)) {
    spare._data = data;
    spare._capacity = _lent_capacity;
  } else {
    release_foreign_buffer(data);
  }
  _lent = nullptr;
}

void Persistence::lend(char* data, std::int64_t capacity) {
  _lent = data;
  _lent_capacity = capacity;
  _lent_releases = foreign_releases();
}

// Inlined into ReadChunk: its call was a tenth of a read of 200 bytes.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline bool Persistence::read_chunk_in_place(char* spare, std::int64_t spare_capacity,
                                             char** data, std::int64_t& size, std::int64_t& time,
                                             bool& more) {
  // The messages of the read through the file would be left out.
  if (tracing()) return false;
  // No position, an empty store, a slot without data, one never written, or
  // one loaded with no count before it: the read through the file.
  if (!_valid_position || _pass._empty || _idx._offset == 0 || !_pass._mark_known) return false;
  // The chunk of the slot before it: the read through the file judges it.
  if (_idx._offset == _pass._last_chunk) return false;
  slot_in_place r;
  r._slot_at = _pass._idx_at;
  r._slot_time = _idx._timestamp;
  r._slot_offset = _idx._offset;
  r._next_at = format::Ring(_header).Next(_header._index_offset);
  r._ring_end = _header._end_index_offset;
  r._first_free = _header._first_free_space;
  r._stable = _pass._stable_known ? &_pass._stable : nullptr;
  r._summed = format::HasChecksums(_header);
  r._spare = spare;
  r._spare_capacity = spare_capacity;
  r._buffer = nullptr;
  r._length = 0;
  r._payload_crc = 0;
  // A buffer the body allocated is released here unless it is handed out.
  const auto drop_new = [&] {
    if (r._buffer != spare) delete[] r._buffer;
  };
  if (!_file->LoadInPlace(read_slot_in_place, &r)) {
    drop_new();
    return false;
  }
  const std::int64_t stamp = load64(r._chunk + format::at::kChunkTimestamp);
  bool whole = r._still && stamp == _idx._timestamp;
  if (whole && r._summed) {
    // The sum, taken of the copy, against the chunk header loaded before it.
    reg_data chunk;
    format::LoadRecord(r._chunk, &chunk);
    whole = static_cast<std::uint32_t>(chunk._reserved) ==
            format::ChunkChecksum(chunk, r._payload_crc);
  }
  // The count after the copy.
  write_mark after;
  bool after_known;
  if (r._after_stable) {
    // The header two loads agreed on last: its count is worked out once.
    if (!_pass._stable_marked || _pass._stable_ring_begin != _header._begin_index_offset ||
        _pass._stable_ring_end != _header._end_index_offset) {
      _pass._stable_mark = write_mark();
      _pass._stable_mark_ok = mark_of(_pass._stable, _pass._stable_mark);
      _pass._stable_ring_begin = _header._begin_index_offset;
      _pass._stable_ring_end = _header._end_index_offset;
      _pass._stable_marked = true;
    }
    after = _pass._stable_mark;
    after_known = _pass._stable_mark_ok;
  } else {
    reg_idx_header loaded(_header);
    format::LoadRecord(r._after, &loaded);
    after_known = mark_of(loaded, after);
  }
  if (whole) {
    whole = after_known && kept_off_by_count(_pass._mark, after, _pass._idx_at) == kept_off::yes &&
            !rewritten_behind(_idx._timestamp) &&
            !(_pass._slots > 0 && _last_reached == 0 && stamp < _pass._last_time);
  }
  if (!whole) {
    // Skips, sums that do not match and the writer that may be storing this
    // very slot are the read through the file's to judge and report.
    drop_new();
    return false;
  }
  if (r._after_agreed) {
    format::LoadRecord(r._after, &_pass._stable);
    _pass._stable_known = true;
    _pass._stable_marked = false;
  }
  format::LoadRecord(r._chunk, &_data_header);
  std::int64_t capacity = r._length;
  if (r._buffer == spare) {
    capacity = spare_capacity;
  } else {
    delete[] spare;
  }
  *data = r._buffer;
  lend(r._buffer, capacity);
  size = r._length;
  time = stamp;
  _pass._last_chunk = r._slot_offset;
  _pass._last_at = r._slot_at;
  // advance_reading, with the next slot as loaded above.
  _header._index_offset = r._next_at;
  _pass._idx_at = r._next_at;
  _idx = r._next;
  keep_mark(after, after_known);
  more = end_of_pass(stamp);
  return true;
}

bool Persistence::ReadChunk(char** data, std::int64_t& size, std::int64_t& time) {
  // A slot read in place makes no call that can fail: it needs no failure
  // scope. The buffer given back is reused there only when it is the one
  // handed out last.
  char* const given = *data;
  const bool ours = still_lent(given);
  const bool in_place = !given || ours;
  if (in_place) {
    bool more = false;
    if (read_chunk_in_place(given, ours ? _lent_capacity : 0, data, size, time, more)) return more;
  }
  return in_failure_scope(_file_name, "read",
                          [&] { return read_chunk(data, size, time, in_place); });
}

bool Persistence::read_chunk(char** data, std::int64_t& size, std::int64_t& time,
                             bool in_place_tried) {
  TRACE("Persistence::read_chunk\n");
  spare_buffer spare;
  take_back(std::exchange(*data, nullptr), spare);
  if (!_valid_position) {
    TRACE("There is _NO_ valid position.\n");
    size = 0;
    return false;
  }
  if (_pass._empty) {
    // Nothing has been written: the pass is over before it starts.
    size = 0;
    time = _idx._timestamp;
    return false;
  }

  bool more = false;
  // Untried only when the buffer given back was not this reader's to reuse:
  // it is released by now.
  if (!in_place_tried && read_chunk_in_place(nullptr, 0, data, size, time, more)) return more;

  // A slot that the writer overwrites while it is read, or rewrote behind the
  // reader before the pass got to it, is skipped; the skips are bounded by
  // the ring, so that a reader never spins.
  const std::int64_t slots = ring_slots();
  for (std::int64_t skipped = 0;; ++skipped) {
    std::int64_t slot_time;
    bool whole = true;
    // The copy held still, and its chunk carries another stamp than the slot.
    bool still_other_stamp = false;
    write_mark before = _pass._mark;
    bool marked = _pass._mark_known;
    if (_idx._offset == 0 && _idx._timestamp == 0 && inside_written_part(_pass._idx_at)) {
      // A slot stamped 0 where every slot was written: a write that never
      // arrived, when no write has completed since the position was set
      // (a store made anew under the reader moves the count). It holds
      // nothing; the pass goes on past it to the slots after it.
      write_mark now;
      const bool now_known = load_write_mark(now);
      reg_idx again;
      read_slot(_pass._idx_at, again);
      if (again._timestamp == 0 && again._offset == 0 && quiet_since_start(now, now_known) &&
          skipped + 1 < slots) {
        KLOG(1u, "Slot at " LD " was never written: read past.\n", _pass._idx_at);
        ++_pass._passed;
        _pass._last_at = _pass._idx_at;
        advance_reading();
        keep_mark(now, now_known);
        continue;
      }
    }
    // A slot stamped 0 was never written and ends the pass unconfirmed.
    const bool confirm = _idx._offset != 0 || _idx._timestamp != 0;
    if (!marked && confirm) {
      // Loaded by another operation with no count before it: the slot is
      // taken again after one.
      marked = load_write_mark(before);
      read_slot(_pass._idx_at, _idx);
    }
    write_mark after;
    bool after_known = false;
    if (_idx._offset != 0) {
      TRACE("reading data from offset " LD ".\n", _idx._offset);
      const std::int64_t at = _idx._offset;
      if (at < _header._end_index_offset) throw "Damaged data chunk.";
      fseek(at);
      fread(reinterpret_cast<const char*>(&_data_header), kChunkHeaderSize);
      TRACE("The data is the following:\n");
      TRACE("Timestamp:      " LD "\n", _data_header._timestamp);
      TRACE("Tipo:           %d\n", static_cast<int>(_data_header._type));
      TRACE("Flags len:      %d\n", static_cast<int>(_data_header._flags_len));
      TRACE("Flags:          %d\n", static_cast<int>(_data_header._flags));
      TRACE("Total data len: " LD "\n", _data_header._total_data_len);
      TRACE("Data len:       " LD "\n", _data_header._data_len);
      TRACE("Reservando " LD " %s\n", _data_header._data_len, " bytes.");
      // The lengths are checked before anything is allocated: a damaged
      // header must not make the reader allocate more than the file holds.
      const std::int64_t length = _data_header._data_len;
      const std::int64_t chunk_end = chunk_end_of(at, length, _data_header._total_data_len);
      if (chunk_end < 0) throw "Damaged data chunk.";
      if (chunk_end > _header._first_free_space && chunk_end > _file->Size()) {
        throw "Damaged data chunk.";
      }
      // The payload goes straight from the file into the caller's buffer; in
      // a store with checksums its CRC is taken in the same pass.
      const bool summed = format::HasChecksums(_header);
      std::uint32_t payload_crc = 0;
      std::int64_t capacity = 0;
      char* buffer = spare.take(length, capacity);
      if (length > 0) {
        try {
          fseek(at + kChunkHeaderSize);
          if (summed)
            payload_crc = fread_summed(buffer, length);
          else
            fread(buffer, length);
        } catch (...) {
          delete[] buffer;
          throw;
        }
      }
      // A file cut short under the mapping reads as zeros where a read would
      // come back short: what was copied must still lie within the file.
      if (!_file->Holds(chunk_end)) {
        delete[] buffer;
        throw "Can't read all data";
      }
      bool still = false;
      second_copy again = second_copy::matches;
      try {
        still = still_one_write(at);
        // A sum that does not match a copy that no writer touched is damage,
        // unless a second copy matches: the one write the stamps cannot tell
        // apart is a ring lapped within one second.
        if (still && summed &&
            static_cast<std::uint32_t>(_data_header._reserved) !=
                format::ChunkChecksum(_data_header, payload_crc)) {
          again = copy_again(at, buffer, length);
          still = again == second_copy::matches;
        }
      } catch (...) {
        delete[] buffer;
        throw;
      }
      if (again == second_copy::damaged) {
        delete[] buffer;
        KLOG(1u, "Slot at " LD " (time " LD "): chunk at " LD " does not match its checksum.\n",
             _header._index_offset, _idx._timestamp, at);
        throw "Damaged data chunk.";
      }
      *data = buffer;
      lend(buffer, capacity);
      size = length;
      time = _data_header._timestamp;
      slot_time = time;
      whole = _data_header._timestamp == _idx._timestamp && still;
      still_other_stamp = still && _data_header._timestamp != _idx._timestamp;
    } else {
      TRACE("There is no offset, ZeroData.");
      size = 0;
      time = _idx._timestamp;
      slot_time = time;
    }
    // No write that stored this slot may have run since it was loaded; for
    // a slot without data, the slot itself is what was copied.
    if (confirm) {
      after_known = load_write_mark(after);
      if (whole) whole = marked && after_known && writer_kept_off(before, after, _pass._idx_at);
    }
    if (confirm && quiet_since_start(after, after_known)) {
      // No write has completed since the position was set. Outside the slot
      // under the writer's cursor, which a write under way (or interrupted)
      // may be storing, what the pass met holds still: it is damage.
      const format::Ring ring(_header);
      const bool at_cursor = ring.RankOf(_pass._idx_at) == after._rank;
      // The slot right after the one before it in the ring, not the same.
      const bool follows = _pass._last_at != 0 && _pass._last_at != _pass._idx_at &&
                           ring.Next(_pass._last_at) == _pass._idx_at;
      const char* why = nullptr;
      if (still_other_stamp) {
        why = "its chunk carries another stamp";
      } else if (whole && follows && _idx._offset != 0 && _idx._offset == _pass._last_chunk) {
        why = "it names the chunk of the slot before it";
      } else if (whole && (rewritten_behind(slot_time) ||
                           (follows && _pass._slots > 0 && _last_reached == 0 &&
                            slot_time < _pass._last_time))) {
        why = "its stamp is out of order";
      }
      if (why && at_cursor) {
        KLOG(1u, "Slot at " LD " (time " LD ") under the writer's cursor: read past (%s).\n",
             _pass._idx_at, slot_time, why);
        ++_pass._passed;
        _pass._last_at = _pass._idx_at;
        whole = false;
      } else if (why) {
        KLOG(1u, "Slot at " LD " (time " LD "): %s.\n", _pass._idx_at, slot_time, why);
        if (*data) {
          spare.keep(std::exchange(*data, nullptr), _lent_capacity);
          _lent = nullptr;
        }
        size = 0;
        throw "Damaged data chunk.";
      }
    }
    if (whole && rewritten_behind(slot_time)) whole = false;
    if (whole) {
      TRACE("Steps, Last & total time: " LD ", " LD ", " LD "\n", _steps, _last_reached,
            _header._total_time);
      _pass._last_chunk = _idx._offset;
      _pass._last_at = _pass._idx_at;
      advance_reading();
      keep_mark(after, after_known);
      return end_of_pass(slot_time);
    }
    KLOG(1u, "Slot at " LD " (time " LD ") skipped: overwritten while the pass read it.\n",
         _pass._idx_at, slot_time);
    if (*data) {
      spare.keep(std::exchange(*data, nullptr), _lent_capacity);
      _lent = nullptr;
    }
    size = 0;
    // A small ring gets a few tries: the slot a writer was storing comes
    // round again at once, stored by then.
    if (skipped + 1 >= (slots < kSmallRingTries ? kSmallRingTries : slots)) {
      _last_reached = 0;
      _pass._slots = 0;
      _valid_position = false;
      return false;
    }
    advance_reading();
    keep_mark(after, after_known);
  }
}

bool Persistence::tracing() const {
#if defined(KORVETH_NO_TRACE)
  return false;
#else
  return !_quiet && g_logger.Enabled(0u);
#endif
}

void Persistence::keep_mark(const write_mark& mark, bool known) {
  // A count loaded after a copy came before the next slot was loaded.
  _pass._mark = mark;
  _pass._mark_known = known;
}

bool Persistence::still_one_write(std::int64_t chunk_at) {
  // The slot still names the chunk with the same stamp, and the chunk header
  // still carries that stamp and length: the payload copied is one write's.
  // The writer stores the chunk header before its payload and the slot after
  // both, so any change to the copied bytes shows here.
  // One load of the slot: it must equal the slot as loaded before the copy,
  // and a second load that agreed with it would show nothing more.
  reg_idx now;
  fseek(_pass._idx_at);
  fread(reinterpret_cast<const char*>(&now), kSlotSize);
  if (now._timestamp != _idx._timestamp || now._offset != _idx._offset) return false;
  reg_data chunk;
  fseek(chunk_at);
  fread(reinterpret_cast<const char*>(&chunk), kChunkHeaderSize);
  return chunk._timestamp == _data_header._timestamp && chunk._data_len == _data_header._data_len &&
         chunk._total_data_len == _data_header._total_data_len;
}

Persistence::second_copy Persistence::copy_again(std::int64_t chunk_at, char* buffer,
                                                 std::int64_t length) {
  reg_data again;
  fseek(chunk_at);
  fread(reinterpret_cast<const char*>(&again), kChunkHeaderSize);
  // A header that changed is a writer's: the slot is skipped as rewritten.
  if (std::memcmp(&again, &_data_header, sizeof again) != 0) return second_copy::changed;
  std::uint32_t payload_crc = 0;
  if (length > 0) {
    fseek(chunk_at + kChunkHeaderSize);
    payload_crc = fread_summed(buffer, length);
  }
  if (!_file->Holds(chunk_at + kChunkHeaderSize + length)) throw "Can't read all data";
  if (static_cast<std::uint32_t>(again._reserved) != format::ChunkChecksum(again, payload_crc))
    return second_copy::damaged;
  return still_one_write(chunk_at) ? second_copy::matches : second_copy::changed;
}

bool Persistence::HasChecksums() const { return format::HasChecksums(_header); }

void Persistence::FreeMemory(char* data) {
  if (!data) return;
  const bool own = still_lent(data);
  if (data == _lent) _lent = nullptr;
  if (own) {
    delete[] data;
  } else {
    release_foreign_buffer(data);
  }
}

}  // namespace ulv
}  // namespace korveth
