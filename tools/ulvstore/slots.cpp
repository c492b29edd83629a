#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "store_file.h"
#include "time_spec.h"

namespace ulvstore {

using nlohmann::ordered_json;

int Slots(const SlotsOptions& o) {
  StoreFile store(o._file);
  OpenWithLibrary(store);
  std::int64_t from = 0, to = 0;
  // Without a range, an empty store lists nothing rather than failing.
  const bool filter = o._range._from || o._range._to;
  if (filter) std::tie(from, to) = ResolveRange(store, o._range);
  std::vector<SlotInfo> slots = store.SlotsInOrder();
  ordered_json list = ordered_json::array();
  if (!o._json)
    std::printf("%8s  %-20s  %12s  %12s  %10s  %10s\n", "position", "time", "seconds", "offset",
                "size", "capacity");
  for (const SlotInfo& s : slots) {
    if (filter && (s._time < from || s._time > to)) continue;
    if (o._json) {
      list.push_back(ordered_json{{"position", s._position},
                                  {"time", s._time},
                                  {"iso", FormatIso(s._time)},
                                  {"offset", s._offset},
                                  {"size", s._used},
                                  {"capacity", s._capacity}});
    } else {
      std::printf("%8lld  %-20s  %12lld  %12lld  %10lld  %10lld\n", (long long)s._position,
                  FormatIso(s._time).c_str(), (long long)s._time, (long long)s._offset,
                  (long long)s._used, (long long)s._capacity);
    }
  }
  if (o._json) std::cout << ordered_json{{"file", o._file}, {"slots", list}}.dump(2) << "\n";
  return kExitOk;
}

}  // namespace ulvstore
