#include <atomic>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "korveth/StoreFormat.h"
#include "os.h"
#include "store_file.h"
#include "time_spec.h"

namespace ulvstore {

using nlohmann::ordered_json;

namespace {

std::atomic<bool> g_stop{false};

enum class Layout { kTable, kJson, kCsv };

// Prints one slot as a table row, a CSV row or (when following) a JSON line.
void PrintRow(Layout layout, const SlotInfo& s) {
  switch (layout) {
    case Layout::kTable:
      std::printf("%8lld  %-20s  %12lld  %12lld  %10lld  %10lld\n", (long long)s._position,
                  FormatIso(s._time).c_str(), (long long)s._time, (long long)s._offset,
                  (long long)s._used, (long long)s._capacity);
      break;
    case Layout::kCsv:
      std::printf("%lld,%s,%lld,%lld,%lld\n", (long long)s._time, FormatIso(s._time).c_str(),
                  (long long)s._used, (long long)s._capacity, (long long)s._offset);
      break;
    case Layout::kJson:
      std::printf("%s\n", ordered_json{{"position", s._position},
                                       {"time", s._time},
                                       {"iso", FormatIso(s._time)},
                                       {"offset", s._offset},
                                       {"size", s._used},
                                       {"capacity", s._capacity}}
                              .dump(-1, ' ', false, kJsonReplace)
                              .c_str());
      break;
  }
}

// The slot stamped `time` (the `ordinal`th of that stamp, from the oldest),
// searched from the newest slot back. False when the store no longer holds it.
bool LocateSlot(const std::string& file, std::int64_t time, std::int64_t ordinal, SlotInfo* out) {
  StoreFile store(file);
  const korveth::format::Ring ring(store.header());
  std::vector<SlotInfo> same;  // newest first
  std::int64_t at = ring.Newest();
  for (std::int64_t n = 0; n < ring.Written(); ++n, at = ring.Previous(at)) {
    const Slot slot = store.ReadSlot(ring.RankOf(at));
    if (slot._timestamp < time) break;
    if (slot._timestamp != time) continue;
    SlotInfo info;
    info._position = ring.RankOf(at);
    info._time = slot._timestamp;
    info._offset = slot._offset;
    ChunkHeader chunk;
    if (slot._offset != 0 && store.ReadChunkHeader(slot._offset, &chunk)) {
      info._used = chunk._data_len;
      info._capacity = chunk._total_data_len;
    }
    same.push_back(info);
  }
  if (ordinal < 1 || ordinal > static_cast<std::int64_t>(same.size())) return false;
  *out = same[same.size() - static_cast<std::size_t>(ordinal)];
  return true;
}

}  // namespace

int Slots(const SlotsOptions& o) {
  if (o._json && o._csv) throw ToolError{"--json and --csv cannot be combined", kExitUsage};
  if (o._follow && o._range._to)
    throw ToolError{"--follow goes on past the newest slot; leave out --to", kExitUsage};
  StoreFile store(o._file);
  OpenWithLibrary(store);
  std::int64_t from = 0, to = 0;
  // Without a range, an empty store lists nothing rather than failing.
  const bool filter = o._range._from || o._range._to;
  if (filter) std::tie(from, to) = ResolveRange(store, o._range);
  const Layout layout = o._csv ? Layout::kCsv : o._json ? Layout::kJson : Layout::kTable;
  std::vector<SlotInfo> slots = store.SlotsInOrder();
  ordered_json list = ordered_json::array();
  if (layout == Layout::kTable)
    std::printf("%8s  %-20s  %12s  %12s  %10s  %10s\n", "position", "time", "seconds", "offset",
                "size", "capacity");
  if (layout == Layout::kCsv) std::printf("time,iso,size,capacity,offset\n");
  // Where following goes on: after the last slot listed.
  std::int64_t after = filter ? from - 1 : 0, seen = 0;
  for (const SlotInfo& s : slots) {
    if (filter && (s._time < from || s._time > to)) continue;
    seen = s._time == after ? seen + 1 : 1;
    after = s._time;
    if (layout == Layout::kJson && !o._follow) {
      list.push_back(ordered_json{{"position", s._position},
                                  {"time", s._time},
                                  {"iso", FormatIso(s._time)},
                                  {"offset", s._offset},
                                  {"size", s._used},
                                  {"capacity", s._capacity}});
    } else {
      PrintRow(layout, s);
    }
  }
  if (!o._follow) {
    if (layout == Layout::kJson)
      std::cout << ordered_json{{"file", o._file}, {"slots", list}}.dump(2, ' ', false, kJsonReplace) << "\n";
    return kExitOk;
  }
  std::fflush(stdout);
  os::StopOnInterrupt(&g_stop);
  FollowStore(o._file, after, seen, &g_stop, [&](const FollowedSlot& f) {
    SlotInfo s;
    s._time = f._time;
    s._used = f._size;
    s._position = -1;
    try {
      if (LocateSlot(o._file, f._time, f._ordinal, &s)) s._used = f._size;
    } catch (const ToolError&) {
      // The row keeps what the reading pass told.
    }
    PrintRow(layout, s);
    return std::fflush(stdout) == 0;
  });
  return kExitOk;
}

}  // namespace ulvstore
