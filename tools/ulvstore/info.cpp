#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "store_file.h"
#include "time_spec.h"

namespace ulvstore {

using nlohmann::ordered_json;

namespace {

// The chunks the written slots name: how many, the bytes they take with
// their headers, their capacity, and the payload they hold.
struct LiveBytes {
  std::int64_t _chunks = 0, _held = 0, _capacity = 0, _in_use = 0;
};

LiveBytes CountLive(const std::vector<SlotInfo>& slots) {
  LiveBytes live;
  for (const SlotInfo& s : slots) {
    if (s._offset == 0 || !s._chunk_readable) continue;
    ++live._chunks;
    live._held += korveth::format::kChunkHeaderSize + s._capacity;
    live._capacity += s._capacity;
    live._in_use += s._used;
  }
  return live;
}

// A time as `slots` names it: `time` in seconds since the epoch and `iso`.
ordered_json TimeJson(std::int64_t t) { return ordered_json{{"time", t}, {"iso", FormatIso(t)}}; }

}  // namespace

int Info(const InfoOptions& o) {
  StoreFile store(o._file);
  OpenWithLibrary(store);
  const Header& h = store.header();
  std::vector<SlotInfo> slots = store.SlotsInOrder();
  FreeListSummary free = store.ReadFreeList();
  LiveBytes live = CountLive(slots);
  const std::int64_t data_area = h._first_free_space - h._end_index_offset;
  const std::int64_t tail = store.file_size() - h._first_free_space;
  const std::int64_t ring = store.ring_slots(), written = store.written_slots();
  const bool wrapped = h._recycling > 0;
  // The written slots cover their span and the newest slot's own interval.
  const std::int64_t covered = store.empty() ? 0 : h._last_time - h._first_time + h._interval_time;
  const int fill_percent = static_cast<int>(written * 100 / ring);
  // How much file each byte of payload costs; 0 while nothing is held.
  const double file_per_live =
      live._in_use > 0 ? static_cast<double>(store.file_size()) / static_cast<double>(live._in_use)
                       : 0.0;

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
    j["file_bytes"] = store.file_size();
    j["total_time"] = h._total_time;
    j["interval"] = h._interval_time;
    j["ring_slots"] = ring;
    j["slots_written"] = written;
    j["fill"] = static_cast<double>(written) / static_cast<double>(ring);
    j["wrapped"] = wrapped;
    j["wraps"] = h._recycling;
    j["checksums"] = korveth::format::HasChecksums(h);
    j["oldest"] = store.empty() ? ordered_json() : TimeJson(h._first_time);
    j["newest"] = store.empty() ? ordered_json() : TimeJson(h._last_time);
    j["duration"] = covered;
    j["live"] = ordered_json{{"chunks", live._chunks},
                             {"bytes", live._held},
                             {"size", live._in_use},
                             {"capacity", live._capacity}};
    j["free"] = ordered_json{{"chunks", free._filled}, {"bytes", free._free_bytes}};
    if (!free._problem.empty()) j["free"]["problem"] = free._problem;
    j["file_per_live"] = file_per_live;
    if (o._raw) {
      ordered_json header;
      for (const auto& [name, value] : fields) header[name] = value;
      j["header"] = header;
      j["cursor_position"] = store.cursor_position();
      j["data_area_bytes"] = data_area;
      j["unused_tail_bytes"] = tail;
      j["free_list_items"] = free._items;
    }
    std::cout << j.dump(2) << "\n";
    return kExitOk;
  }

  auto line = [](const char* key, const std::string& value) {
    std::printf("%-12s %s\n", key, value.c_str());
  };
  auto n = [](std::int64_t v) { return std::to_string(v); };
  line("file:", o._file);
  line("span:", store.empty() ? std::string("none (no slot written yet)")
                              : ShowSpan(h._first_time, h._last_time) + ", " + n(covered) + " s");
  line("slots:", n(written) + " written of " + n(ring) + " (" + std::to_string(fill_percent) +
                     "% full), one per " + n(h._interval_time) + " s, keeping " + n(h._total_time) +
                     " s");
  line("wrapped:", wrapped ? "yes, " + n(h._recycling) + (h._recycling == 1 ? " time" : " times")
                           : std::string("no"));
  line("checksums:", korveth::format::HasChecksums(h) ? "CRC-32C in every chunk" : "none");
  line("file bytes:", n(store.file_size()));
  auto chunks = [&n](std::int64_t count) { return n(count) + (count == 1 ? " chunk" : " chunks"); };
  line("live bytes:", n(live._in_use) + " of payload in " + chunks(live._chunks) + " of " +
                          n(live._capacity) + " bytes capacity (" + n(live._held) +
                          " with their headers)");
  line("free bytes:", n(free._free_bytes) + " in " + chunks(free._filled) + " ready for reuse" +
                          (free._problem.empty() ? "" : " (" + free._problem + ")"));
  if (live._in_use > 0) {
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "%.2f (ulvstore compact brings it down to about 1)",
                  file_per_live);
    line("file/live:", ratio);
  }
  if (!o._raw) return kExitOk;
  line("cursor:", "slot " + n(store.cursor_position()) + " (offset " + n(h._index_offset) + ")");
  line("data area:", n(data_area) + " bytes (offsets " + n(h._end_index_offset) + " to " +
                         n(h._first_free_space) + ")");
  line("unused tail:", n(tail) + " bytes");
  line("free list:", n(free._items) + " items");
  std::printf("header:\n");
  for (const auto& [name, value] : fields) std::printf("  %-20s %lld\n", name, (long long)value);
  return kExitOk;
}

}  // namespace ulvstore
