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

struct LiveBytes {
  std::int64_t _chunks = 0, _held = 0, _in_use = 0;
};

LiveBytes CountLive(const std::vector<SlotInfo>& slots) {
  LiveBytes live;
  for (const SlotInfo& s : slots) {
    if (s._offset == 0 || !s._chunk_readable) continue;
    ++live._chunks;
    live._held += korveth::format::kChunkHeaderSize + s._capacity;
    live._in_use += s._used;
  }
  return live;
}

ordered_json TimeJson(std::int64_t t) {
  return ordered_json{{"seconds", t}, {"iso", FormatIso(t)}};
}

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

  // Every header field, in file order.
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
    j["file_size"] = store.file_size();
    ordered_json header;
    for (const auto& [name, value] : fields) header[name] = value;
    j["header"] = header;
    j["ring_slots"] = store.ring_slots();
    j["slots_written"] = store.written_slots();
    j["cursor_position"] = store.cursor_position();
    j["oldest"] = store.empty() ? ordered_json() : TimeJson(h._first_time);
    j["newest"] = store.empty() ? ordered_json() : TimeJson(h._last_time);
    j["data_area_bytes"] = data_area;
    j["unused_tail_bytes"] = tail;
    j["free_list"] = ordered_json{
        {"items", free._items}, {"filled", free._filled}, {"free_bytes", free._free_bytes}};
    if (!free._problem.empty()) j["free_list"]["problem"] = free._problem;
    j["live"] = ordered_json{
        {"chunks", live._chunks}, {"bytes_held", live._held}, {"bytes_in_use", live._in_use}};
    std::cout << j.dump(2) << "\n";
    return kExitOk;
  }

  auto line = [](const char* key, const std::string& value) {
    std::printf("%-18s %s\n", key, value.c_str());
  };
  auto n = [](std::int64_t v) { return std::to_string(v); };
  line("file:", o._file);
  line("file size:", n(store.file_size()) + " bytes");
  line("total time:", n(h._total_time) + " s");
  line("interval:", n(h._interval_time) + " s");
  line("slots in ring:", n(store.ring_slots()));
  line("slots written:", n(store.written_slots()));
  line("wraps:", n(h._recycling));
  line("cursor:", "slot " + n(store.cursor_position()) + " (offset " + n(h._index_offset) + ")");
  if (store.empty()) {
    line("oldest:", "none (no slot written)");
    line("newest:", "none");
  } else {
    line("oldest:", FormatIso(h._first_time) + " (" + n(h._first_time) + ")");
    line("newest:", FormatIso(h._last_time) + " (" + n(h._last_time) + ")");
  }
  line("data area:", n(data_area) + " bytes (offsets " + n(h._end_index_offset) + " to " +
                         n(h._first_free_space) + ")");
  line("unused tail:", n(tail) + " bytes");
  line("free list:", n(free._items) + " items (" + n(free._filled) + " filled), " +
                         n(free._free_bytes) + " free bytes" +
                         (free._problem.empty() ? "" : " (" + free._problem + ")"));
  line("live chunks:", n(live._chunks) + " holding " + n(live._held) + " bytes, " +
                           n(live._in_use) + " bytes in use");
  std::printf("header:\n");
  for (const auto& [name, value] : fields) std::printf("  %-20s %lld\n", name, (long long)value);
  return kExitOk;
}

}  // namespace ulvstore
