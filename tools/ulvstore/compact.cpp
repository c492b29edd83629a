#include <korveth/Compact.h>
#include <korveth/NewFile.h>
#include <korveth/Platform.h>

#include <cstdio>
#include <memory>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "progress.h"

namespace ulvstore {

namespace {

// File bytes over live bytes; 0 for a store without payload.
double Ratio(const korveth::CompactFigures& f) {
  return f.live_bytes > 0 ? static_cast<double>(f.file_bytes) / static_cast<double>(f.live_bytes)
                          : 0.0;
}

nlohmann::ordered_json FiguresJson(const korveth::CompactFigures& f) {
  return nlohmann::ordered_json{{"file_bytes", f.file_bytes},
                                {"live_bytes", f.live_bytes},
                                {"live_capacity", f.live_capacity},
                                {"slots_with_data", f.slots_with_data},
                                {"ratio", Ratio(f)}};
}

}  // namespace

int Compact(const CompactOptions& o) {
  RequireReadable(o._file, kExitFailure);
  // A file that holds no store, or a header whose fixed fields are broken,
  // is named as every command names it, before the compaction opens the
  // file; what an interrupted write left in the other fields the compaction
  // mends as a writer's open does.
  FixedFieldsOf(o._file);
  WatchedEnv watch;
  watch.Show(korveth::TemporaryPrefixOf(watch.Resolve(o._file.c_str())),
             o._file + " (its temporary copy)");
  korveth::CompactOptions options;
  options.add_checksums = o._checksums;
  std::int64_t copied = 0;
  Progress progress("compacting", 0, !o._quiet);
  if (progress.enabled()) {
    options.progress = [&](std::int64_t done, std::int64_t total) {
      copied = done;
      progress.Step(done, total);
    };
  }
  korveth::CompactResult r = korveth::CompactStore(o._file.c_str(), options);
  progress.Done(copied);
  // A store refused before its figures were taken still has a size.
  if (r.before.file_bytes == 0) {
    std::unique_ptr<korveth::platform::File> file = korveth::platform::CurrentEnv()->Open(
        o._file.c_str(), korveth::platform::OpenMode::kRead);
    if (file) r.before.file_bytes = file->Size();
  }
  const bool ok = r.status == korveth::CompactStatus::kCompacted;
  // The operating system's reason for a failed step, when it gave one.
  const std::string blame = ok ? std::string() : watch.Blame();
  if (o._json) {
    nlohmann::ordered_json j{{"file", o._file},
                             {"ok", ok},
                             {"status", korveth::CompactStatusName(r.status)},
                             {"summary", r.summary}};
    if (!blame.empty()) j["reason"] = blame;
    j["slots"] = r.slots;
    j["slots_written"] = r.written_slots;
    j["before"] = FiguresJson(r.before);
    j["after"] = ok ? FiguresJson(r.after) : nlohmann::ordered_json();
    std::cout << j.dump(2, ' ', false, kJsonReplace) << "\n";
    if (r.status != korveth::CompactStatus::kDamaged) return ok ? kExitOk : kExitFailure;
  }
  if (r.status == korveth::CompactStatus::kDamaged) {
    // Named as every command names damage, after the report under --json.
    const std::string damaged = "damaged: ";
    ToolError e = JudgedDamage(o._file, r.summary.compare(0, damaged.size(), damaged) == 0
                                            ? r.summary.substr(damaged.size())
                                            : r.summary);
    if (o._json) std::cout.flush();
    throw e;
  }
  if (!ok) throw ToolError{o._file + ": " + r.summary + (blame.empty() ? "" : " (" + blame + ")")};
  std::printf("%s: %s (file/live %.2f -> %.2f)\n", o._file.c_str(), r.summary.c_str(),
              Ratio(r.before), Ratio(r.after));
  return kExitOk;
}

}  // namespace ulvstore
