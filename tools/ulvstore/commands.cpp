/*
 * Carries out the create, info, slots, cat and extract commands on a local store file. Info and
 * Slots take their figures from StoreFile, which reads the header, ring and free list; Cat and
 * Extract use StoreFile to resolve the range and then open the same file through Persistence to
 * move the payloads. The commands that make a file run their checks before the library is asked to
 * write it. Extract also borrows the process-wide logger to count copied slots, and has to hand it
 * back on each way out.
 */
#include "commands.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "common.h"
#include "korveth/Persistence.h"
#include "korveth/logs/Logger.h"
#include "os.h"
#include "store_file.h"
#include "time_spec.h"

namespace ulvstore {

using korveth::ulv::Persistence;
using nlohmann::ordered_json;

// The order of the tests matters: interval must be known to be positive before it divides total,
// and its upper limit is what lets Create narrow it to int. A total of 86400 with an interval of
// 3600 passes; 5000 is refused, as 1400 seconds are left over.
void CheckTimes(std::int64_t total, std::int64_t interval) {
  if (interval <= 0 || interval > 0x7fffffff)
    throw ToolError{"--interval must be a positive number of seconds", kExitUsage};
  if (total <= 0) throw ToolError{"--total must be a positive number of seconds", kExitUsage};
  if (total % interval != 0)
    throw ToolError{"--total (" + std::to_string(total) + ") must be a multiple of --interval (" +
                        std::to_string(interval) + ")",
                    kExitUsage};
  // The new file holds one empty slot per second of total time.
  if (total > (std::int64_t{1} << 32))
    throw ToolError{"--total is too large (at most 4294967296 seconds)", kExitUsage};
}

int Create(const CreateOptions& o) {
  CheckTimes(o.total, o.interval);
  CheckNewFile(o.file, o.force);
  WithFile(o.file, [&] {
    Persistence store(o.file, Persistence::create_mode, o.total, static_cast<int>(o.interval));
    store.close();
  });
  return kExitOk;
}

namespace {

struct LiveBytes {
  std::int64_t chunks = 0, held = 0, in_use = 0;
};

// Slots with no chunk (offset 0) or an unreadable one are left out. held counts the chunk header
// and full capacity, in_use the payload alone: chunks of capacity 100 and 200 using 80 and 150
// bytes give held 300 plus two headers, and in_use 230.
LiveBytes CountLive(const std::vector<SlotInfo>& slots) {
  LiveBytes live;
  for (const SlotInfo& s : slots) {
    if (s.offset == 0 || !s.chunk_readable) continue;
    ++live.chunks;
    live.held += korveth::format::kChunkHeaderSize + s.capacity;
    live.in_use += s.used;
  }
  return live;
}

ordered_json TimeJson(std::int64_t t) {
  return ordered_json{{"seconds", t}, {"iso", FormatIso(t)}};
}

}  // namespace

int Info(const InfoOptions& o) {
  StoreFile store(o.file);
  OpenWithLibrary(store);
  const Header& h = store.header();
  std::vector<SlotInfo> slots = store.SlotsInOrder();
  FreeListSummary free = store.ReadFreeList();
  LiveBytes live = CountLive(slots);
  // Data runs from the end of the ring's index to the first free offset, and the tail from there
  // to the end of the file. With offsets 1000 and 5000 in a file of 8000 bytes, that is 4000 bytes
  // of data area and 3000 of tail.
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
  if (o.json) {
    ordered_json j;
    j["file"] = o.file;
    j["file_size"] = store.file_size();
    ordered_json header;
    for (const auto& [name, value] : fields) header[name] = value;
    j["header"] = header;
    j["ring_slots"] = store.ring_slots();
    j["slots_written"] = store.written_slots();
    j["cursor_position"] = store.cursor_position();
    // A default ordered_json is null, so both keys are present for an empty store too, with null
    // in place of a time.
    j["oldest"] = store.empty() ? ordered_json() : TimeJson(h._first_time);
    j["newest"] = store.empty() ? ordered_json() : TimeJson(h._last_time);
    j["data_area_bytes"] = data_area;
    j["unused_tail_bytes"] = tail;
    j["free_list"] = ordered_json{
        {"items", free.items}, {"filled", free.filled}, {"free_bytes", free.free_bytes}};
    if (!free.problem.empty()) j["free_list"]["problem"] = free.problem;
    j["live"] = ordered_json{
        {"chunks", live.chunks}, {"bytes_held", live.held}, {"bytes_in_use", live.in_use}};
    std::cout << j.dump(2) << "\n";
    return kExitOk;
  }

  auto line = [](const char* key, const std::string& value) {
    std::printf("%-18s %s\n", key, value.c_str());
  };
  auto n = [](std::int64_t v) { return std::to_string(v); };
  line("file:", o.file);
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
  line("free list:", n(free.items) + " items (" + n(free.filled) + " filled), " +
                         n(free.free_bytes) + " free bytes" +
                         (free.problem.empty() ? "" : " (" + free.problem + ")"));
  line("live chunks:",
       n(live.chunks) + " holding " + n(live.held) + " bytes, " + n(live.in_use) + " bytes in use");
  std::printf("header:\n");
  for (const auto& [name, value] : fields) std::printf("  %-20s %lld\n", name, (long long)value);
  return kExitOk;
}

int Slots(const SlotsOptions& o) {
  StoreFile store(o.file);
  OpenWithLibrary(store);
  std::int64_t from = 0, to = 0;
  bool filter = !o.from.empty() || !o.to.empty();
  // Resolved only when a limit was given, so an empty store without limits goes straight on to an
  // empty list. Both limits are inclusive in the test below.
  if (filter) std::tie(from, to) = ResolveRange(store, o.from, o.to);
  std::vector<SlotInfo> slots = store.SlotsInOrder();
  ordered_json list = ordered_json::array();
  if (!o.json)
    std::printf("%8s  %-20s  %12s  %12s  %10s  %10s\n", "position", "time", "seconds", "offset",
                "used", "capacity");
  for (const SlotInfo& s : slots) {
    if (filter && (s.time < from || s.time > to)) continue;
    if (o.json) {
      list.push_back(ordered_json{{"position", s.position},
                                  {"time", s.time},
                                  {"iso", FormatIso(s.time)},
                                  {"offset", s.offset},
                                  {"used", s.used},
                                  {"capacity", s.capacity}});
    } else {
      std::printf("%8lld  %-20s  %12lld  %12lld  %10lld  %10lld\n", (long long)s.position,
                  FormatIso(s.time).c_str(), (long long)s.time, (long long)s.offset,
                  (long long)s.used, (long long)s.capacity);
    }
  }
  if (o.json) std::cout << ordered_json{{"file", o.file}, {"slots", list}}.dump(2) << "\n";
  return kExitOk;
}

int Cat(const CatOptions& o) {
  StoreFile store(o.file);
  auto [from, to] = ResolveRange(store, o.from, o.to);
  const Header h = store.header();
  const std::int64_t ring = store.ring_slots();
  // Payloads are bytes: no line-end translation on the way out.
  std::fflush(stdout);
  os::SetBinary(stdout);
  WithFile(o.file, [&] {
    Persistence lib(o.file, Persistence::read_mode, h._total_time, h._interval_time);
    if (!lib.SetInitialTime(from)) throw ToolError{o.file + ": no slot at " + FormatIso(from)};
    // ReadChunk gets the address of this pointer on each turn, and FreeMemory releases the buffer
    // after the loop; that is why a failed write sets a flag and breaks instead of throwing.
    char* data = nullptr;
    std::int64_t size = 0, time = 0;
    bool failed = false;
    // A pass never returns more slots than the ring holds; the bound guards
    // against a store whose slots all carry one time.
    for (std::int64_t n = 0; n < ring && lib.ReadChunk(&data, size, time); ++n) {
      if (time > to) break;
      // The position may be the last slot before `from`.
      if (time < from || size == 0) continue;
      if (std::fwrite(data, 1, static_cast<std::size_t>(size), stdout) !=
          static_cast<std::size_t>(size)) {
        failed = true;
        break;
      }
    }
    lib.FreeMemory(data);
    lib.close();
    // Raised only once the buffer and the store are released. The flush is tested too, since stdio
    // may hold back a write error until then.
    if (failed || std::fflush(stdout) != 0) throw ToolError{"cannot write to standard output"};
  });
  return kExitOk;
}

int Extract(const ExtractOptions& o) {
  StoreFile store(o.file);
  auto [from, to] = ResolveRange(store, o.from, o.to);
  const Header h = store.header();
  // Rules out the source as the output, which --force alone would not tell apart from any other
  // existing file.
  if (SameFile(o.file, o.out)) throw ToolError{o.out + ": is the store being read"};
  CheckNewFile(o.out, o.force);

  std::int64_t expected = 0;
  for (const SlotInfo& s : store.SlotsInOrder())
    if (s.time >= from && s.time <= to) ++expected;

  // The library reports each copied slot at severity 1; counting those
  // records drives the progress line.
  auto& logger = korveth::logs::Logger_::Instance();
  // When logging is already on, its sink and severity are left alone, no progress is shown and
  // copied stays at 0.
  const bool tracing = logger.IsLogging();
  const bool show = o.progress && !tracing && os::IsTerminal(2);
  std::int64_t copied = 0;
  auto started = std::chrono::steady_clock::now();
  auto last_shown = started;
  bool shown = false;
  if (!tracing) {
    // The sink holds references to locals of this function, so it must be removed before Extract
    // returns or throws.
    logger.SetSink([&](const korveth::logs::LogRecord& r) {
      if (r.severity != 1) return;
      ++copied;
      if (!show) return;
      auto now = std::chrono::steady_clock::now();
      // Nothing is drawn in the first half second, and after that at most once in 100 ms: a copy
      // done in 400 ms shows no progress line at all.
      if (now - started < std::chrono::milliseconds(500) ||
          now - last_shown < std::chrono::milliseconds(100))
        return;
      last_shown = now;
      shown = true;
      std::fprintf(stderr, "\rextracting: %lld of %lld slots", (long long)copied,
                   (long long)expected);
      std::fflush(stderr);
    });
    logger.SetSeverity(1);
    logger.SetLogging(true);
  }
  int result;
  try {
    result = WithFile(o.file, [&] {
      Persistence lib(o.file, Persistence::read_mode, h._total_time, h._interval_time);
      int r = lib.ExtractFile(from, to, o.out.c_str());
      lib.close();
      return r;
    });
  } catch (...) {
    // Undoes the logger setup before the exception leaves; the line break after it keeps the error
    // message off a half-drawn progress line.
    if (!tracing) {
      logger.SetLogging(false);
      logger.SetSink(nullptr);
    }
    if (shown) std::fprintf(stderr, "\n");
    throw;
  }
  if (!tracing) {
    logger.SetLogging(false);
    logger.SetSink(nullptr);
  }
  if (shown) std::fprintf(stderr, "\r\033[Kextracting: %lld slots, done\n", (long long)copied);
  // Any answer but 1 counts as a refusal; exceptions have already left through the catch above.
  if (result != 1) throw ToolError{o.file + ": the library refused the range"};

  StoreFile target(o.out);
  // Copying more slots than the ring holds wraps it: 30 slots into a ring of 24 leave the newest
  // 24, and the note gives 6 as overwritten. This is a note, not a failure, and the status stays
  // kExitOk.
  if (copied > target.ring_slots())
    std::fprintf(stderr,
                 "ulvstore: note: %lld slots were copied into a ring of %lld slots (one per "
                 "interval of the range); the oldest %lld of them were overwritten\n",
                 (long long)copied, (long long)target.ring_slots(),
                 (long long)(copied - target.ring_slots()));
  return kExitOk;
}

}  // namespace ulvstore
