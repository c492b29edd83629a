#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "store_file.h"
#include "time_spec.h"

namespace ulvstore {

std::vector<std::string> FindProblems(const std::string& file) {
  StoreFile store(file);  // refuses a header that does not describe a store
  const Header& h = store.header();
  std::vector<std::string> problems;
  try {
    OpenWithLibrary(store);
  } catch (const ToolError& e) {
    problems.push_back("the library refuses the store: " + e.message);
  }
  auto at = [](std::int64_t position) { return "slot " + std::to_string(position); };

  // Ring: written slots carry times that never decrease, the unwritten ones
  // are empty, and the header's span matches the oldest and newest slot.
  const std::int64_t n = store.ring_slots();
  if (h._recycling == 0) {
    for (std::int64_t p = store.cursor_position(); p < n; ++p)
      if (store.ReadSlot(p)._timestamp != 0)
        problems.push_back(at(p) +
                           " lies after the cursor of a ring never wrapped, yet is written");
  }
  std::vector<SlotInfo> slots = store.SlotsInOrder();
  if (static_cast<std::int64_t>(slots.size()) != store.written_slots())
    problems.push_back(std::to_string(store.written_slots() - slots.size()) +
                       " slot(s) that should be written are stamped 0");
  for (std::size_t i = 1; i < slots.size(); ++i)
    if (slots[i].time < slots[i - 1].time)
      problems.push_back(at(slots[i].position) + " is stamped " + std::to_string(slots[i].time) +
                         ", before the slot ahead of it (" + std::to_string(slots[i - 1].time) +
                         ")");
  if (!slots.empty()) {
    if (h._first_time != slots.front().time)
      problems.push_back("header oldest time " + std::to_string(h._first_time) +
                         " differs from the oldest slot's " + std::to_string(slots.front().time));
    if (h._last_time != slots.back().time)
      problems.push_back("header newest time " + std::to_string(h._last_time) +
                         " differs from the newest slot's " + std::to_string(slots.back().time));
  } else if (h._first_time != 0 || h._last_time != 0) {
    problems.push_back("no slot is written, yet the header holds times");
  }

  // Chunks: inside the data area, lengths possible, stamps matching, each
  // named by one slot only.
  std::map<std::int64_t, std::int64_t> owner;  // chunk offset to slot position
  for (const SlotInfo& s : slots) {
    if (s.offset == 0) continue;
    if (s.offset < h._end_index_offset || s.offset + kChunkHeaderBytes > h._first_free_space ||
        !s.chunk_readable) {
      problems.push_back(at(s.position) + " names a chunk at " + std::to_string(s.offset) +
                         ", outside the data area");
      continue;
    }
    ChunkHeader chunk;
    store.ReadChunkHeader(s.offset, &chunk);
    if (chunk._total_data_len < 0 || chunk._data_len < 0 ||
        chunk._data_len > chunk._total_data_len ||
        s.offset + kChunkHeaderBytes + chunk._total_data_len > h._first_free_space)
      problems.push_back(at(s.position) + ": chunk at " + std::to_string(s.offset) +
                         " has impossible lengths (" + std::to_string(chunk._data_len) + " of " +
                         std::to_string(chunk._total_data_len) + ")");
    if (chunk._timestamp != s.time)
      problems.push_back(at(s.position) + ": chunk at " + std::to_string(s.offset) +
                         " is stamped " + std::to_string(chunk._timestamp) + ", the slot " +
                         std::to_string(s.time));
    auto [it, fresh] = owner.emplace(s.offset, s.position);
    if (!fresh)
      problems.push_back(at(s.position) + " and " + at(it->second) + " name the same chunk at " +
                         std::to_string(s.offset));
  }

  // Free list: a finite walk inside the data area; recorded chunks exist,
  // have the recorded capacity, and no live slot names them.
  FreeListSummary free = store.ReadFreeList();
  if (!free.problem.empty()) problems.push_back(free.problem);
  for (const FreeItem& item : free.list) {
    if (item._data == 0) continue;
    ChunkHeader chunk;
    std::string where = "free item at " + std::to_string(item._offset);
    if (item._data < h._end_index_offset || item._data + kChunkHeaderBytes > h._first_free_space ||
        !store.ReadChunkHeader(item._data, &chunk)) {
      problems.push_back(where + " records a chunk outside the data area");
      continue;
    }
    if (chunk._total_data_len != item._size)
      problems.push_back(where + " records size " + std::to_string(item._size) +
                         ", its chunk's capacity is " + std::to_string(chunk._total_data_len));
    auto it = owner.find(item._data);
    if (it != owner.end())
      problems.push_back(where + " records the chunk at " + std::to_string(item._data) +
                         ", which " + at(it->second) + " still names");
  }
  return problems;
}

int Check(const CheckOptions& o) {
  std::vector<std::string> problems = FindProblems(o.file);
  if (o.json) {
    nlohmann::ordered_json j{{"file", o.file}, {"ok", problems.empty()}, {"problems", problems}};
    std::cout << j.dump(2) << "\n";
  } else if (problems.empty()) {
    std::printf("%s: ok\n", o.file.c_str());
  } else {
    for (const std::string& p : problems) std::printf("%s: %s\n", o.file.c_str(), p.c_str());
  }
  return problems.empty() ? kExitOk : kExitDamaged;
}

}  // namespace ulvstore
