// Extraction: the copy of a time range of the store into a new store, which
// it fills through a write batch.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "ChunkBounds.h"
#include "FailureScope.h"
#include "Trace.h"
#include "WriteBatch.h"
#include "WriteLock.h"
#include "korveth/Crc32c.h"
#include "korveth/NewFile.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"

namespace korveth {
namespace ulv {

using format::kChunkHeaderSize;

// ---------------------------------------------------------------------------
// Extraction

namespace {

// Whether the copy takes a slot stamped `time`, and whether it goes on after
// it. The copy ends after the slots stamped `to`; when none is, the first slot
// after `to` is taken as the last one. An exact range passes over the slots
// before `from` (the search may position on one) and takes none after `to`.
enum class copy_step { take, take_and_stop, stop, pass_over };

struct copy_range_of {
  std::int64_t from;
  std::int64_t to;
  bool exact;
};

copy_step next_copy_step(std::int64_t time, const copy_range_of& range, bool& seen_to) {
  if (range.exact && time > range.to) return copy_step::stop;
  if (range.exact && time < range.from) return copy_step::pass_over;
  if (time > range.to) return seen_to ? copy_step::stop : copy_step::take_and_stop;
  if (time == range.to) seen_to = true;
  return copy_step::take;
}

// The most slots one gathered write of an extraction takes (two pieces
// each, within what one system call is handed), and the bytes at which it
// goes out whatever the count.
constexpr std::size_t kGatherSlots = 512;
constexpr std::int64_t kGatherBytes = std::int64_t{8} << 20;

}  // namespace

std::int64_t Persistence::count_slots_to_copy(std::int64_t from, std::int64_t to, bool exact) {
  // A silent pass over the slots (their times only) that the copy will take,
  // by the rules of ReadChunk's pass.
  quiet_scope quiet(_quiet);
  std::int64_t count = 0;
  if (!SetInitialTime(from) || _pass._empty) return 0;
  bool seen_to = false;
  for (std::int64_t skipped = 0; skipped < ring_slots();) {
    const std::int64_t time = _idx._timestamp;
    const bool hole = time == 0 && _idx._offset == 0 && inside_written_part(_pass._idx_at);
    advance_reading();
    // A slot never written holds nothing: the pass reads past it.
    if (rewritten_behind(time) || hole) {
      ++skipped;
      continue;
    }
    // A stamp out of order ends no copy early: the copy meets it and the
    // pass judges it there.
    if (_pass._slots > 0 && _last_reached == 0 && time < _pass._last_time) {
      ++count;
      continue;
    }
    if (!end_of_pass(time)) break;
    copy_step step = next_copy_step(time, {from, to, exact}, seen_to);
    if (step == copy_step::stop) break;
    if (step == copy_step::pass_over) continue;
    ++count;
    if (step == copy_step::take_and_stop) break;
  }
  return count;
}

int Persistence::ExtractFile(std::int64_t from, std::int64_t to, const char* file_name) {
  const failure_scope failure(_file_name, "extract");
  // Creating the target empties its file: it must not be this store's own.
  platform::FileId own;
  platform::FileId target_id;
  if (!file_name || (_file->Identity(&own) &&
                     platform::CurrentEnv()->Identify(file_name, &target_id) && own == target_id)) {
    TRACE("The target file is not valid.\n");
    return -1;
  }
  return extract_into(
      from, to,
      [&](std::int64_t total_time, int interval, const Options& options) {
        { Persistence created(file_name, create_mode, total_time, interval, options); }
        return std::unique_ptr<Persistence>(
            new Persistence(file_name, append_mode, total_time, interval));
      },
      false, nullptr, false);
}

int Persistence::ExtractFile(std::int64_t from, std::int64_t to, NewFile& target,
                             std::int64_t* copied, bool add_checksums) {
  if (copied) *copied = 0;
  const failure_scope failure(_file_name, "extract");
  platform::FileId own;
  platform::FileId target_id;
  if (_file->Identity(&own) &&
      platform::CurrentEnv()->Identify(target.target().c_str(), &target_id) && own == target_id) {
    TRACE("The target file is not valid.\n");
    return -1;
  }
  return extract_into(
      from, to,
      [&](std::int64_t total_time, int interval, const Options& options) {
        return std::unique_ptr<Persistence>(new Persistence(target, total_time, interval, options));
      },
      true, copied, add_checksums);
}

template <typename OpenTarget>
int Persistence::extract_into(std::int64_t from, std::int64_t to, OpenTarget open_target,
                              bool exact, std::int64_t* copied, bool add_checksums) {
  TRACE("Persistence::set_initial_time\n");
  read_header();
  read_index();
  TRACE("Estableciendo posicion inicial.\n");
  dump_header(header_dump::position);
  TRACE("readed " LD " at " LD ".\n", _idx._timestamp, _idx._offset);
  if (from == 1) from = _header._first_time;
  if (!timestamp_in_file(from) || !timestamp_in_file(to) || to < from) {
    TRACE("Time requested not in file!.");
    return -1;
  }
  // The target's ring holds exactly the slots that the copy writes. Sized
  // from the time span instead, a clock that jumped would make a target of
  // mostly empty slots, as large as the jump.
  const std::int64_t interval = _header._interval_time;
  const std::int64_t copies = count_slots_to_copy(from, to, exact);
  const std::int64_t total_time = (copies < 1 ? 1 : copies) * interval;

  // The new store has checksums when this one has, or when asked to.
  Options options;
  options.checksums = format::HasChecksums(_header) || add_checksums;
  std::unique_ptr<Persistence> made = open_target(total_time, static_cast<int>(interval), options);
  Persistence& target = *made;
  SetInitialTime(from);
  // The target's writes take turns with any other writer of that file.
  write_lock lock(target._file, target._quiet);
  target.begin_batch();
  try {
    const std::int64_t done = copy_range(target, copies, from, to, exact);
    target.end_batch();
    if (copied) *copied = done;
  } catch (...) {
    // The target keeps the slots copied before the failure.
    try {
      target.end_batch();
    } catch (...) {
    }
    throw;
  }
  return 1;
}

std::int64_t Persistence::copy_range(Persistence& target, std::int64_t copies, std::int64_t from,
                                     std::int64_t to, bool exact) {
  const copy_range_of range{from, to, exact};
  // The reading pass as it stood before a slot, to take that slot again by
  // ReadChunk's own path.
  struct pass_state {
    reg_idx_header header{0, 1};
    reg_idx idx;
    reg_data chunk;
    reading_pass pass;
    bool valid = false;
    std::int64_t last_reached = 0;
    bool seen_to = false;
  };
  bool seen_to = false;
  auto save = [&] {
    pass_state state;
    state.header = _header;
    state.idx = _idx;
    state.chunk = _data_header;
    state.pass = _pass;
    state.valid = _valid_position;
    state.last_reached = _last_reached;
    state.seen_to = seen_to;
    return state;
  };
  auto restore = [&](const pass_state& state) {
    _header = state.header;
    _idx = state.idx;
    _data_header = state.chunk;
    _pass = state.pass;
    _valid_position = state.valid;
    _last_reached = state.last_reached;
    seen_to = state.seen_to;
  };
  // A slot whose chunk goes out in a gathered write, with what its copy is
  // confirmed by once written: the writer's count loaded before the slot,
  // and the slot and chunk header as loaded.
  struct staged {
    pass_state before;
    write_mark mark;
    reg_idx idx;
    std::int64_t idx_at = 0;
    reg_data chunk;
    std::int64_t at = 0;  // 0: a slot without data
    std::int64_t size = 0;
    std::int64_t time = 0;
    std::uint32_t crc = 0;  // of the payload, in a store with checksums
    reg_data out;           // the target's chunk header
  };

  std::int64_t copied = 0;
  bool done = false;
  char* buffer = nullptr;
  // The slot at the position takes ReadChunk's path: a copy into a buffer,
  // written through the target's batch.
  auto copy_one = [&] {
    std::int64_t size = 0;
    std::int64_t time = 0;
    if (!ReadChunk(&buffer, size, time)) {
      done = true;
      return;
    }
    const copy_step step = next_copy_step(time, range, seen_to);
    if (step == copy_step::stop) {
      done = true;
      return;
    }
    if (step == copy_step::pass_over) return;
    KLOG(1u, "Grabando timestamp " LD ".", time);
    target.SecuencialWrite(buffer, time, size);
    ++copied;
    if (step == copy_step::take_and_stop) done = true;
  };

  // Stages the slot at the position as ReadChunk takes it up to its copy.
  // 1: staged; 0: the copy ends before it; -1: the slot takes ReadChunk's
  // path (whatever that path skips, refuses or ends on).
  std::vector<staged> batch;
  const bool sums = format::HasChecksums(_header);
  const bool target_sums = format::HasChecksums(target._header);
  std::vector<char> scratch(sums || target_sums ? std::size_t{1} << 16 : 0);
  auto stage = [&](staged& s) -> int {
    if (!_valid_position || _pass._empty) return -1;
    if (_idx._offset == 0 && _idx._timestamp == 0) return -1;
    s.mark = _pass._mark;
    bool marked = _pass._mark_known;
    if (!marked) {
      marked = load_write_mark(s.mark);
      read_slot(_pass._idx_at, _idx);
    }
    if (!marked) return -1;
    if (_idx._offset != 0) {
      const std::int64_t at = _idx._offset;
      if (at < _header._end_index_offset) return -1;
      fseek(at);
      fread(reinterpret_cast<const char*>(&_data_header), kChunkHeaderSize);
      const std::int64_t length = _data_header._data_len;
      const std::int64_t chunk_end = chunk_end_of(at, length, _data_header._total_data_len);
      if (chunk_end < 0) return -1;
      if (chunk_end > _header._first_free_space && chunk_end > _file->Size()) return -1;
      if (_data_header._timestamp != _idx._timestamp) return -1;
      if (sums || target_sums) {
        // The payload is read once for its sum; a sum that does not match
        // is for ReadChunk's path to judge (a writer's, or damage). A target
        // that adds checksums to a store without them takes the sum from here.
        std::uint32_t crc = 0;
        for (std::int64_t done = 0; done < length;) {
          const std::int64_t n =
              std::min<std::int64_t>(length - done, static_cast<std::int64_t>(scratch.size()));
          fseek(at + kChunkHeaderSize + done);
          fread(scratch.data(), n);
          crc = crc32c::Extend(crc, scratch.data(), static_cast<std::size_t>(n));
          done += n;
        }
        if (!_file->Holds(chunk_end)) return -1;
        if (sums && static_cast<std::uint32_t>(_data_header._reserved) !=
                        format::ChunkChecksum(_data_header, crc))
          return -1;
        s.crc = crc;
      }
      s.at = at;
      s.size = length;
      s.time = _data_header._timestamp;
    } else {
      s.time = _idx._timestamp;
    }
    // A stamp out of order, or the chunk of the slot before it: ReadChunk's
    // path judges it.
    if (rewritten_behind(s.time)) return -1;
    if (_pass._slots > 0 && _last_reached == 0 && s.time < _pass._last_time) return -1;
    if (_idx._offset != 0 && _idx._offset == _pass._last_chunk) return -1;
    const copy_step step = next_copy_step(s.time, range, seen_to);
    if (step == copy_step::stop) return 0;
    // A slot before an exact range's start: ReadChunk's path passes it over.
    if (step == copy_step::pass_over) return -1;
    s.idx = _idx;
    s.idx_at = _pass._idx_at;
    s.chunk = _data_header;
    _pass._last_chunk = _idx._offset;
    _pass._last_at = _pass._idx_at;
    // The count the next slot's copy is confirmed from, loaded before that
    // slot is.
    write_mark next;
    const bool next_known = load_write_mark(next);
    advance_reading();
    keep_mark(next, next_known);
    if (!end_of_pass(s.time)) return 0;
    s.out._timestamp = s.time;
    s.out._type = 0;
    s.out._data_len = s.size;
    s.out._total_data_len = s.size;
    if (target_sums)
      s.out._reserved = static_cast<std::int32_t>(format::ChunkChecksum(s.out, s.crc));
    if (step == copy_step::take_and_stop) done = true;
    return 1;
  };

  // Chunks from this store's mapping go straight into the target's file in
  // gathered writes, and their slots into the target's batch once each copy
  // is confirmed as one write's. In a store with checksums each payload is
  // checked against its sum on the way, read through a small buffer.
  bool gather = true;
  std::vector<platform::Piece> pieces;
  std::int64_t written_end = 0;  // the furthest the gathered writes reached
  try {
    while (!done && copied < copies) {
      batch.clear();
      std::int64_t bytes = 0;
      bool next_by_copy = !gather;
      while (gather && !done && copied + static_cast<std::int64_t>(batch.size()) < copies &&
             batch.size() < kGatherSlots && bytes < kGatherBytes) {
        staged s;
        s.before = save();
        int r;
        try {
          r = stage(s);
        } catch (...) {
          // What failed here fails again by ReadChunk's path, once the
          // slots staged before it are in the target.
          r = -1;
        }
        if (r < 0) {
          restore(s.before);
          next_by_copy = true;
          break;
        }
        if (r == 0) {
          done = true;
          break;
        }
        batch.push_back(s);
        bytes += kChunkHeaderSize + s.size;
      }
      std::size_t good = 0;
      if (!batch.empty()) {
        target.read_header();
        const std::int64_t base = target._header._first_free_space;
        std::int64_t end = 0;
        for (const staged& s : batch) end = std::max(end, s.at + kChunkHeaderSize + s.size);
        const char* view = static_cast<const char*>(_file->View(0, static_cast<std::size_t>(end)));
        bool wrote = false;
        if (view) {
          pieces.clear();
          for (const staged& s : batch) {
            pieces.push_back({&s.out, static_cast<std::size_t>(kChunkHeaderSize)});
            if (s.size > 0)
              pieces.push_back({view + s.at + kChunkHeaderSize, static_cast<std::size_t>(s.size)});
          }
          wrote = target._file->Seek(base) == 0 &&
                  target._file->WriteGathered(pieces.data(), pieces.size()) ==
                      static_cast<std::size_t>(bytes);
          written_end = std::max(written_end, base + bytes);
        }
        // A file without a view, or a write that failed, is copied the
        // other way from here on.
        if (!wrote) gather = false;
        if (wrote) {
          // A copy is one write's when no write that stored its slot ran
          // between the count before the slot and this one, taken after the
          // gathered write. A read that fails here fails again by
          // ReadChunk's path, from the first slot not confirmed on.
          write_mark after;
          bool after_known = false;
          try {
            after_known = load_write_mark(after);
          } catch (...) {
          }
          const pass_state current = save();
          for (const staged& s : batch) {
            _idx = s.idx;
            _pass._idx_at = s.idx_at;
            _data_header = s.chunk;
            bool whole = after_known;
            try {
              if (whole && s.at != 0)
                whole = _file->Holds(s.at + kChunkHeaderSize + s.size) && still_one_write(s.at);
              if (whole) whole = writer_kept_off(s.mark, after, s.idx_at);
            } catch (...) {
              whole = false;
            }
            if (!whole) break;
            ++good;
          }
          restore(current);
        }
        for (std::size_t i = 0; i < good; ++i) {
          KLOG(1u, "Grabando timestamp " LD ".", batch[i].time);
          target.append_copied(nullptr, batch[i].time, batch[i].size, true);
        }
        copied += static_cast<std::int64_t>(good);
        if (good < batch.size()) {
          // From the first slot not confirmed on, the pass goes again.
          restore(batch[good].before);
          done = false;
          next_by_copy = true;
        }
      }
      if (next_by_copy && !done && copied < copies) copy_one();
    }
    // Gathered bytes past the slots confirmed in the end are not the store's.
    target.read_header();
    if (written_end > target._header._first_free_space) {
      target.flush_batch();
      if (target._file->Extend(target._header._first_free_space) != 0)
        throw "Can't read all data";
    }
  } catch (...) {
    FreeMemory(buffer);
    throw;
  }
  FreeMemory(buffer);
  return copied;
}

std::int64_t Persistence::SecuencialWrite(const char* data, std::int64_t time, std::int64_t size) {
  return append_copied(data, time, size, false);
}

std::int64_t Persistence::append_copied(const char* data, std::int64_t time, std::int64_t size,
                                        bool written) {
  TRACE("==========================================\n");
  TRACE("Persistence::write\n");
  read_header();
  read_index();
  TRACE("Trying to store " LD " bytes of data.\n", size);
  _idx._timestamp = time;
  _write_time = time;
  _idx._offset = _header._first_free_space;
  if (!written) {
    reg_data chunk;
    chunk._timestamp = time;
    chunk._type = 0;
    chunk._data_len = size;
    chunk._total_data_len = size;
    write_chunk(_header._first_free_space, chunk, data, size);
  }
  _header._first_free_space += kChunkHeaderSize + size;
  write_index();
  write_header();
  return _write_time;
}

}  // namespace ulv
}  // namespace korveth
