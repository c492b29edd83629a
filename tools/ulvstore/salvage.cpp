#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "ring_scan.h"
#include "stamped_store.h"
#include "korveth/Time.h"

namespace ulvstore {

using namespace korveth::civil;

using nlohmann::ordered_json;

namespace {

// The slots the scan could not save, by their place in the ring.
std::vector<const ScannedSlot*> LostInRingOrder(const RingScan& scan) {
  std::vector<const ScannedSlot*> gone;
  for (const ScannedSlot& s : scan.slots())
    if (!s._why.empty()) gone.push_back(&s);
  std::sort(gone.begin(), gone.end(), [](const ScannedSlot* a, const ScannedSlot* b) {
    return a->_position < b->_position;
  });
  return gone;
}

// A reason with its figures left out, to tell reasons of one kind.
std::string KindOf(const std::string& why) {
  std::string kind;
  for (char c : why)
    if (c < '0' || c > '9') kind += c;
  return kind;
}

}  // namespace

int Salvage(const SalvageOptions& o) {
  RingScan scan(o._file);
  if (SameFile(o._file, o._out)) throw ToolError{o._out + ": is the damaged store"};
  CheckNewFile(o._out, o._force);
  // A repaired geometry is one that create would accept, or nothing is made.
  try {
    CheckTimes(scan.total_time(), scan.interval());
  } catch (const ToolError& e) {
    throw ToolError{o._file + ": the geometry read from the damaged header is refused: " +
                    e._message};
  }

  std::unique_ptr<StampedStore> target = WithNewFile(o._out, [&] {
    // What is saved keeps the checksums it was checked against.
    return std::make_unique<StampedStore>(o._out, scan.total_time(), scan.interval(),
                                          scan.checksums());
  });
  std::string payload;
  WithFile(
      o._out,
      [&] {
        for (const ScannedSlot& s : scan.slots()) {
          if (!s._why.empty()) continue;
          scan.ReadPayload(s, &payload);
          target->Write(s._time, payload.data(), s._size);
        }
      },
      target.get());
  const std::int64_t saved = target->written();
  target->Commit(o._force);
  target.reset();

  const std::int64_t found = static_cast<std::int64_t>(scan.slots().size());
  const std::int64_t lost = found - saved;
  if (o._json) {
    ordered_json header = ordered_json::array();
    for (const DistrustedField& d : scan.distrusted())
      header.push_back({{"offset", d._offset}, {"problem", d._text}, {"used", d._used}});
    ordered_json lost_list = ordered_json::array();
    for (const ScannedSlot* s : LostInRingOrder(scan))
      lost_list.push_back({{"position", s->_position},
                           {"time", s->_time},
                           {"iso", FormatIso(s->_time)},
                           {"slot_offset", s->_slot_offset},
                           {"chunk_offset", s->_chunk},
                           {"why", s->_why}});
    std::cout << ordered_json{{"file", o._file},
                              {"out", o._out},
                              {"total_time", scan.total_time()},
                              {"interval", scan.interval()},
                              {"ring_slots", scan.ring_slots()},
                              {"slots_found", found},
                              {"saved", saved},
                              {"lost", lost_list},
                              {"slots_past_end", scan.slots_past_end()},
                              {"header", header}}
                     .dump(2, ' ', false, kJsonReplace)
              << "\n";
    return kExitOk;
  }
  std::printf("saved %lld of %lld slots from %s into %s (total time %lld s, interval %lld s)\n",
              (long long)saved, (long long)found, o._file.c_str(), o._out.c_str(),
              (long long)scan.total_time(), (long long)scan.interval());
  for (const DistrustedField& d : scan.distrusted())
    std::printf("header at %lld: %s; %s\n", (long long)d._offset, d._text.c_str(), d._used.c_str());
  if (scan.slots_past_end() > 0)
    std::printf("lost: %lld slots of the ring lie past the end of the file (%lld bytes)\n",
                (long long)scan.slots_past_end(), (long long)scan.file_size());
  // In ring order, a run of neighbouring slots lost for the same kind of
  // reason on one line: a cut-off file loses its last slots in one run.
  const std::vector<const ScannedSlot*> gone = LostInRingOrder(scan);
  for (std::size_t i = 0; i < gone.size();) {
    std::size_t j = i;
    while (j + 1 < gone.size() && gone[j + 1]->_position == gone[j]->_position + 1 &&
           KindOf(gone[j + 1]->_why) == KindOf(gone[i]->_why))
      ++j;
    const ScannedSlot& a = *gone[i];
    const ScannedSlot& b = *gone[j];
    if (i == j) {
      std::printf("lost: slot %lld at %lld, %s: %s\n", (long long)a._position,
                  (long long)a._slot_offset, ShowTime(a._time).c_str(), a._why.c_str());
    } else {
      std::printf("lost: slots %lld-%lld (%lld slots) at %lld..%lld, %s to %s: %s%s\n",
                  (long long)a._position, (long long)b._position, (long long)(j - i + 1),
                  (long long)a._slot_offset, (long long)b._slot_offset, ShowTime(a._time).c_str(),
                  ShowTime(b._time).c_str(), a._why.c_str(), " (the others alike)");
    }
    i = j + 1;
  }
  (void)lost;
  return kExitOk;
}

}  // namespace ulvstore
