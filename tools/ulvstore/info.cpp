#include <cstdint>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "korveth/Inspect.h"
#include "korveth/Time.h"
#include "store_file.h"

namespace ulvstore {

using namespace korveth::civil;

using nlohmann::ordered_json;

namespace {

// A time as `slots` names it: `time` in seconds since the epoch and `iso`.
ordered_json TimeJson(std::int64_t t) { return ordered_json{{"time", t}, {"iso", FormatIso(t)}}; }

// What info shows, read in one settled look at the store.
struct Look {
  Header _header{1, 1};
  std::int64_t _file_size = 0;
  std::int64_t _ring = 0, _written = 0, _cursor = 0;
  korveth::inspect::SpaceFigures _space;
  korveth::inspect::Violation _damage;  // kNone for a sound store
};

// Judges the store by every rule, as check does, and takes the library's
// space figures of a sound one; a reading that a writer disturbed is
// retried, so only damage that holds still is reported.
Look LookAt(const std::string& file) {
  namespace inspect = korveth::inspect;
  Look look;
  inspect::OpenStatus status;
  const bool sound = inspect::InspectSettled(file.c_str(), &status, [&](inspect::Inspection& in) {
    look = Look();
    look._header = in.header();
    look._file_size = in.file_size();
    if (!in.header_verdict().Sound()) {
      const korveth::format::HeaderViolation& v = in.header_verdict().violations.front();
      look._damage = {inspect::Rule::kHeader, v.offset, v.text, false};
      return false;
    }
    const inspect::Judgement judged = in.Judge(inspect::Scope::kAll, 1);
    if (!judged.Sound()) {
      look._damage = judged.First();
      return false;
    }
    if (!in.Space(&look._space, &look._damage)) return false;
    look._ring = in.Slots();
    look._written = in.Written();
    look._cursor = in.ring().CursorRank();
    return true;
  });
  if (status != inspect::OpenStatus::kOpen) throw UninspectedError(file, status);
  if (!sound) throw DamageOrInterruption(file, look._damage);
  return look;
}

}  // namespace

int InfoReport(const InfoOptions& o) {
  {
    // A file that is not a store at all is named so, as by every command.
    StoreFile store(o._file);
    OpenWithLibrary(store);
  }
  const Look look = LookAt(o._file);
  const Header& h = look._header;
  const korveth::inspect::SpaceFigures& space = look._space;
  const std::int64_t file_size = look._file_size;
  const bool empty = look._written == 0;
  const std::int64_t data_area = h._first_free_space - h._end_index_offset;
  const std::int64_t tail = file_size - h._first_free_space;
  const std::int64_t ring = look._ring, written = look._written;
  const bool wrapped = h._recycling > 0;
  // The written slots cover their span and the newest slot's own interval.
  // Crafted stamps far apart can make that more than 64 bits hold: then the
  // most that they can.
  std::int64_t covered = 0;
  if (!empty && (__builtin_sub_overflow(h._last_time, h._first_time, &covered) ||
                 __builtin_add_overflow(covered, h._interval_time, &covered)))
    covered = INT64_MAX;
  const int fill_percent = static_cast<int>(written * 100 / ring);
  const double file_per_live = space.FilePerLive();

  // Every header field, in file order, for --raw.
  const std::pair<const char*, std::int64_t> fields[] = {
      {"_reserved1", h._reserved1},
      {"_header_size", h._header_size},
      {"_total_time", h._total_time},
      {"_begin_index_offset", h._begin_index_offset},
      {"_end_index_offset", h._end_index_offset},
      {"_index_offset", h._index_offset},
      {"_first_free_space", h._first_free_space},
      {"_recycling", h._recycling},
      {"_reserved2", h._reserved2},
      {"_first_time", h._first_time},
      {"_last_time", h._last_time},
      {"_free_list", h._free_list},
      {"_interval_time", h._interval_time}};
  if (o._json) {
    ordered_json j;
    j["file"] = o._file;
    j["file_bytes"] = file_size;
    j["total_time"] = h._total_time;
    j["interval"] = h._interval_time;
    j["ring_slots"] = ring;
    j["slots_written"] = written;
    j["fill"] = static_cast<double>(written) / static_cast<double>(ring);
    j["wrapped"] = wrapped;
    j["wraps"] = h._recycling;
    j["checksums"] = korveth::format::HasChecksums(h);
    j["oldest"] = empty ? ordered_json() : TimeJson(h._first_time);
    j["newest"] = empty ? ordered_json() : TimeJson(h._last_time);
    j["duration"] = covered;
    j["live"] = ordered_json{{"chunks", space.live_chunks},
                             {"bytes", space.live_held},
                             {"size", space.live_size},
                             {"capacity", space.live_capacity}};
    j["free"] = ordered_json{{"chunks", space.free_chunks}, {"bytes", space.free_bytes}};
    j["file_per_live"] = file_per_live;
    if (o._raw) {
      ordered_json header;
      for (const auto& [name, value] : fields) header[name] = value;
      j["header"] = header;
      j["cursor_position"] = look._cursor;
      j["data_area_bytes"] = data_area;
      j["unused_tail_bytes"] = tail;
      j["free_list_items"] = space.free_items;
    }
    std::cout << j.dump(2, ' ', false, kJsonReplace) << "\n";
    return kExitOk;
  }

  auto line = [](const char* key, const std::string& value) {
    std::printf("%-12s %s\n", key, value.c_str());
  };
  auto n = [](std::int64_t v) { return std::to_string(v); };
  line("file:", o._file);
  line("span:", empty ? std::string("none (no slot written yet)")
                      : ShowSpan(h._first_time, h._last_time) + ", " + n(covered) + " s");
  line("slots:", n(written) + " written of " + n(ring) + " (" + std::to_string(fill_percent) +
                     "% full), one per " + n(h._interval_time) + " s, keeping " + n(h._total_time) +
                     " s");
  // How much the ring holds says what a reader finds; the wrap count does
  // not (a compaction or an extraction starts it afresh).
  line("ring:", written >= ring
                    ? std::string("full: each new slot replaces the oldest")
                    : "filling: " + n(ring - written) +
                          (ring - written == 1 ? " slot" : " slots") +
                          " to go before the oldest is replaced");
  line("checksums:", korveth::format::HasChecksums(h) ? "CRC-32C in every chunk" : "none");
  line("file bytes:", n(file_size));
  auto chunks = [&n](std::int64_t count) { return n(count) + (count == 1 ? " chunk" : " chunks"); };
  line("live bytes:", n(space.live_size) + " of payload in " + chunks(space.live_chunks) + " of " +
                          n(space.live_capacity) + " bytes capacity (" + n(space.live_held) +
                          " with their headers)");
  line("free bytes:",
       n(space.free_bytes) + " in " + chunks(space.free_chunks) + " ready for reuse");
  if (space.live_size > 0) {
    // What a compaction would leave: the header and ring, and each live
    // chunk as large as its payload.
    const double compacted =
        static_cast<double>(h._end_index_offset +
                            space.live_chunks * korveth::format::kChunkHeaderSize +
                            space.live_size) /
        static_cast<double>(space.live_size);
    char ratio[96];
    if (compacted < file_per_live * 0.95)
      std::snprintf(ratio, sizeof ratio, "%.2f (ulvstore compact would make it about %.2f)",
                    file_per_live, compacted);
    else
      std::snprintf(ratio, sizeof ratio, "%.2f (compact already)", file_per_live);
    line("file/live:", ratio);
  }
  if (!o._raw) return kExitOk;
  line("cursor:", "slot " + n(look._cursor) + " (offset " + n(h._index_offset) + ")");
  line("data area:", n(data_area) + " bytes (offsets " + n(h._end_index_offset) + " to " +
                         n(h._first_free_space) + ")");
  line("unused tail:", n(tail) + " bytes");
  line("free list:", n(space.free_items) + " items");
  std::printf("header:\n");
  for (const auto& [name, value] : fields) std::printf("  %-20s %lld\n", name, (long long)value);
  return kExitOk;
}

int Info(const InfoOptions& o) {
  return ReportFailureAsJson(o._file, o._json, [&] { return InfoReport(o); });
}

}  // namespace ulvstore
