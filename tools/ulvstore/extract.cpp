#include <chrono>
#include <cstdio>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "korveth/Store.h"
#include "korveth/logs/Logger.h"
#include "store_file.h"

namespace ulvstore {

int Extract(const ExtractOptions& o) {
  StoreFile store(o._file);
  const Header h = store.header();
  if (store.empty()) {
    if (SameFile(o._file, o._out)) throw ToolError{o._out + ": is the store being read"};
    CheckNewFile(o._out, o._force);
    // What an empty range gives: a store of the same geometry without slots.
    NoteEmptyStore(o._file, o._range, "; " + o._out + " holds none either");
    CreateStore(o._out, h._total_time, h._interval_time,
                o._checksums || korveth::format::HasChecksums(h), o._force);
    return kExitOk;
  }
  // Named variables, not a structured binding: the lambdas below capture
  // them, which C++17 allows only for variables.
  const std::pair<std::int64_t, std::int64_t> range = ResolveRange(store, o._range);
  const std::int64_t from = range.first, to = range.second;
  if (SameFile(o._file, o._out)) throw ToolError{o._out + ": is the store being read"};
  CheckNewFile(o._out, o._force);

  std::int64_t expected = 0;
  for (const SlotInfo& s : store.SlotsInOrder())
    if (s._time >= from && s._time <= to) ++expected;

  // The library reports each copied slot at severity 1; counting those
  // records drives the progress line. Other records of that severity (a lock
  // the file system refuses, a slot skipped under a writer) are no copies.
  auto& logger = korveth::logs::Logger_::Instance();
  const bool tracing = logger.IsLogging();
  const bool show = o._progress && !tracing && console::IsTerminal(2);
  std::int64_t copied = 0;
  auto started = std::chrono::steady_clock::now();
  auto last_shown = started;
  bool shown = false;
  if (!tracing) {
    logger.SetSink([&](const korveth::logs::LogRecord& r) {
      if (r.severity != 1 || r.message.compare(0, 18, "Grabando timestamp") != 0) return;
      ++copied;
      if (!show) return;
      auto now = std::chrono::steady_clock::now();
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
  // The facade copies into a temporary file that becomes OUT once it is
  // complete: a failure leaves neither OUT nor the temporary file. Without
  // --force a file that appeared at OUT since it was checked stays as it is
  // (the rename never replaces); with it, OUT is replaced under its writer
  // claim.
  korveth::ExtractResult result;
  try {
    result = WithExtraction(o._file, o._out, [&] {
      korveth::Store lib = korveth::Store::Open(o._file, korveth::Store::Mode::kRead);
      korveth::ExtractResult r = lib.Extract(from, to, o._out, o._force, o._checksums);
      lib.Close();
      return r;
    });
  } catch (...) {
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
  // The target holds every intact slot of the range; a store the copy read
  // past slots of is named as check names it.
  if (result.read_past > 0) JudgeReadPast(o._file);
  if (result.slots == 0) {
    // A range in a gap of the recording holds no slot: what an empty range
    // gives, a store of the same geometry without slots.
    NoteNoSlotInRange(o._file, from, to, "; " + o._out + " holds none either");
    CreateStore(o._out, h._total_time, h._interval_time,
                o._checksums || korveth::format::HasChecksums(h));
    return kExitOk;
  }

  StoreFile target(o._out);
  if (copied > target.ring_slots())
    std::fprintf(stderr,
                 "ulvstore: note: %lld slots were copied into a ring of %lld slots (one per "
                 "interval of the range); the oldest %lld of them were overwritten\n",
                 (long long)copied, (long long)target.ring_slots(),
                 (long long)(copied - target.ring_slots()));
  std::printf("%s: %lld slots copied\n", o._out.c_str(), static_cast<long long>(result.slots));
  return kExitOk;
}

}  // namespace ulvstore
