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
#include "progress.h"
#include "stamped_store.h"
#include "korveth/Time.h"

namespace ulvstore {

using namespace korveth::civil;

using nlohmann::ordered_json;

namespace {

// The slots the scan found, each intact one that a new store cannot hold
// (a stamp before the first second a writer stores) named as lost.
std::vector<ScannedSlot> Savable(const RingScan& scan) {
  std::vector<ScannedSlot> slots = scan->slots();
  for (ScannedSlot& s : slots)
    if (s.why.empty() && s.time < 1)
      s.why = "stamp " + std::to_string(s.time) + " lies before the first time a store holds (1)";
  return slots;
}

// The slots that could not be saved, by their place in the ring.
std::vector<const ScannedSlot*> LostInRingOrder(const std::vector<ScannedSlot>& slots) {
  std::vector<const ScannedSlot*> gone;
  for (const ScannedSlot& s : slots)
    if (!s.why.empty()) gone.push_back(&s);
  std::sort(gone.begin(), gone.end(), [](const ScannedSlot* a, const ScannedSlot* b) {
    return a->rank < b->rank;
  });
  return gone;
}

// A reason with its figures left out, to tell reasons of one kind.
std::string KindOf(const std::string& why) {
  // Only digits are dropped: "ends at 512" and "ends at 4096" both become "ends at ", while
  // reasons that differ in wording stay apart.
  std::string kind;
  for (char c : why)
    if (c < '0' || c > '9') kind += c;
  return kind;
}

}  // namespace

int SalvageReport(const SalvageOptions& o) {
  RingScan scan(o._file);
  if (SameFile(o._file, o._out)) throw ToolError{o._out + ": is the damaged store"};
  CheckNewFile(o._out, o._force);
  // A repaired geometry is one that create would accept, or nothing is made.
  try {
    CheckTimes(scan->total_time(), scan->interval());
  } catch (const ToolError& e) {
    throw ToolError{o._file + ": the geometry read from the damaged header is refused: " +
                    e._message};
  }

  std::unique_ptr<StampedStore> target = WithNewFile(o._out, [&] {
    // What is saved keeps the checksums it was checked against, and gets
    // them by default.
    return std::make_unique<StampedStore>(o._out, scan->total_time(), scan->interval(),
                                          scan->checksums() || o._checksums);
  });
  const std::vector<ScannedSlot> slots = Savable(scan);
  std::string payload;
  Progress progress("salvaging", static_cast<std::int64_t>(slots.size()), !o._quiet);
  std::int64_t looked_at = 0;
  WithFile(
      o._out,
      [&] {
        for (const ScannedSlot& s : slots) {
          progress.Step(++looked_at);
          if (!s.why.empty()) continue;
          scan.ReadPayload(s, &payload);
          target->Write(s.time, payload.data(), s.size);
        }
      },
      target.get());
  const std::int64_t saved = target->written();
  target->Commit(o._force);
  target.reset();
  progress.Done(looked_at);

  const std::int64_t found = static_cast<std::int64_t>(slots.size());
  const std::int64_t lost = found - saved;
  if (o._json) {
    ordered_json header = ordered_json::array();
    for (const DistrustedField& d : scan->distrusted())
      header.push_back({{"offset", d.offset}, {"problem", d.text}, {"used", d.used}});
    ordered_json lost_list = ordered_json::array();
    for (const ScannedSlot* s : LostInRingOrder(slots))
      lost_list.push_back({{"position", s->rank},
                           {"time", s->time},
                           {"iso", FormatIso(s->time)},
                           {"slot_offset", s->slot_offset},
                           {"chunk_offset", s->chunk},
                           {"why", s->why}});
    std::cout << ordered_json{{"file", o._file},
                              {"out", o._out},
                              {"total_time", scan->total_time()},
                              {"interval", scan->interval()},
                              {"ring_slots", scan->ring_slots()},
                              {"slots_found", found},
                              {"saved", saved},
                              {"lost", lost_list},
                              {"slots_past_end", scan->slots_past_end()},
                              {"header", header}}
                     .dump(2, ' ', false, kJsonReplace)
              << "\n";
    return kExitOk;
  }
  std::printf("saved %lld of %lld slots from %s into %s (total time %lld s, interval %lld s)\n",
              (long long)saved, (long long)found, o._file.c_str(), o._out.c_str(),
              (long long)scan->total_time(), (long long)scan->interval());
  for (const DistrustedField& d : scan->distrusted())
    std::printf("header at %lld: %s; %s\n", (long long)d.offset, d.text.c_str(), d.used.c_str());
  if (scan->slots_past_end() > 0)
    std::printf("lost: %lld slots of the ring lie past the end of the file (%lld bytes)\n",
                (long long)scan->slots_past_end(), (long long)scan->file_size());
  // In ring order, a run of neighbouring slots lost for the same kind of
  // reason on one line: a cut-off file loses its last slots in one run.
  const std::vector<const ScannedSlot*> gone = LostInRingOrder(slots);
  for (std::size_t i = 0; i < gone.size();) {
    std::size_t j = i;
    while (j + 1 < gone.size() && gone[j + 1]->rank == gone[j]->rank + 1 &&
           KindOf(gone[j + 1]->why) == KindOf(gone[i]->why))
      ++j;
    const ScannedSlot& a = *gone[i];
    const ScannedSlot& b = *gone[j];
    if (i == j) {
      std::printf("lost: slot %lld at %lld, %s: %s\n", (long long)a.rank,
                  (long long)a.slot_offset, ShowTime(a.time).c_str(), a.why.c_str());
    } else {
      std::printf("lost: slots %lld-%lld (%lld slots) at %lld..%lld, %s to %s: %s%s\n",
                  (long long)a.rank, (long long)b.rank, (long long)(j - i + 1),
                  (long long)a.slot_offset, (long long)b.slot_offset, ShowTime(a.time).c_str(),
                  ShowTime(b.time).c_str(), a.why.c_str(), " (the others alike)");
    }
    i = j + 1;
  }
  (void)lost;
  return kExitOk;
}

int Salvage(const SalvageOptions& o) {
  return ReportFailureAsJson(o._file, o._json, [&] { return SalvageReport(o); });
}

}  // namespace ulvstore
