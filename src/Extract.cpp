// Extraction: the copy of a time range of the store into a new store, which
// it fills through a write batch.
#include <cstdint>
#include <memory>

#include "FailureScope.h"
#include "Trace.h"
#include "WriteBatch.h"
#include "WriteLock.h"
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
// after `to` is taken as the last one.
enum class copy_step { take, take_and_stop, stop };

copy_step next_copy_step(std::int64_t time, std::int64_t to, bool& seen_to) {
  if (time > to) return seen_to ? copy_step::stop : copy_step::take_and_stop;
  if (time == to) seen_to = true;
  return copy_step::take;
}

}  // namespace

std::int64_t Persistence::count_slots_to_copy(std::int64_t from, std::int64_t to) {
  // A silent pass over the slots (their times only) that the copy will take,
  // by the rules of ReadChunk's pass.
  quiet_scope quiet(_quiet);
  std::int64_t count = 0;
  if (!SetInitialTime(from) || _pass._empty) return 0;
  bool seen_to = false;
  for (std::int64_t skipped = 0; skipped < ring_slots();) {
    const std::int64_t time = _idx._timestamp;
    advance_reading();
    if (rewritten_behind(time)) {
      ++skipped;
      continue;
    }
    if (!end_of_pass(time)) break;
    copy_step step = next_copy_step(time, to, seen_to);
    if (step == copy_step::stop) break;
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
  return extract_into(from, to, [&](std::int64_t total_time, int interval,
                                    const Options& options) {
    { Persistence created(file_name, create_mode, total_time, interval, options); }
    return std::unique_ptr<Persistence>(
        new Persistence(file_name, append_mode, total_time, interval));
  });
}

int Persistence::ExtractFile(std::int64_t from, std::int64_t to, NewFile& target) {
  const failure_scope failure(_file_name, "extract");
  platform::FileId own;
  platform::FileId target_id;
  if (_file->Identity(&own) &&
      platform::CurrentEnv()->Identify(target.target().c_str(), &target_id) && own == target_id) {
    TRACE("The target file is not valid.\n");
    return -1;
  }
  return extract_into(from, to, [&](std::int64_t total_time, int interval,
                                    const Options& options) {
    return std::unique_ptr<Persistence>(new Persistence(target, total_time, interval, options));
  });
}

template <typename OpenTarget>
int Persistence::extract_into(std::int64_t from, std::int64_t to, OpenTarget open_target) {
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
  const std::int64_t copies = count_slots_to_copy(from, to);
  const std::int64_t total_time = (copies < 1 ? 1 : copies) * interval;

  // The new store has checksums when this one has.
  Options options;
  options.checksums = format::HasChecksums(_header);
  std::unique_ptr<Persistence> made = open_target(total_time, static_cast<int>(interval), options);
  Persistence& target = *made;
  SetInitialTime(from);
  // The target's writes take turns with any other writer of that file.
  write_lock lock(target._file, target._quiet);
  char* buffer = nullptr;
  std::int64_t size = 0;
  std::int64_t time = 0;
  bool seen_to = false;
  target.begin_batch();
  try {
    // A writer of this store may add slots of the range between the count
    // and the copy: the copy stops at the count, so that it never overwrites
    // in the target what it copied first.
    for (std::int64_t copied = 0; copied < copies && ReadChunk(&buffer, size, time); ++copied) {
      copy_step step = next_copy_step(time, to, seen_to);
      if (step == copy_step::stop) break;
      KLOG(1u, "Grabando timestamp " LD ".", time);
      target.SecuencialWrite(buffer, time, size);
      if (step == copy_step::take_and_stop) break;
    }
    target.end_batch();
  } catch (...) {
    // The target keeps the slots copied before the failure.
    try {
      target.end_batch();
    } catch (...) {
    }
    FreeMemory(buffer);
    throw;
  }
  FreeMemory(buffer);
  return 1;
}

std::int64_t Persistence::SecuencialWrite(const char* data, std::int64_t time, std::int64_t size) {
  TRACE("==========================================\n");
  TRACE("Persistence::write\n");
  read_header();
  read_index();
  TRACE("Trying to store " LD " bytes of data.\n", size);
  reg_data chunk;
  chunk._timestamp = time;
  chunk._type = 0;
  chunk._data_len = size;
  chunk._total_data_len = size;
  _idx._timestamp = time;
  _write_time = time;
  _idx._offset = _header._first_free_space;
  write_chunk(_header._first_free_space, chunk, data, size);
  _header._first_free_space += kChunkHeaderSize + size;
  write_index();
  write_header();
  return _write_time;
}

}  // namespace ulv
}  // namespace korveth
