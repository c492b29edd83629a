#include <korveth/Check.h>
#include <korveth/Store.h>
#include <korveth/logs/Logger.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "progress.h"
#include "store_file.h"

namespace ulvstore {

namespace {

std::string Describe(const korveth::CheckFinding& f) {
  return "offset " + std::to_string(f.offset) + ": " + f.text;
}

// Throws ToolError for a file that cannot be read (kExitFailure), and for
// one that is not a store at all (kExitDamaged), in the words and with the
// codes of every other command.
void RequireStoreFile(const std::string& file) {
  FileHandle f = OpenForReading(file, kExitFailure);
  const std::int64_t size = f->Size();
  Header header{1, 1};
  if (size < korveth::format::kHeaderSize || !ReadAt(*f, size, 0, &header, sizeof header))
    throw NotAStoreError(file, "shorter than a header");
  const std::string reason = NotAStore(header, size);
  if (!reason.empty()) throw NotAStoreError(file, reason);
}

// After the report of a damaged store: what to do, on standard error as
// every command says it.
void DamageAdvice(const std::string& file) {
  std::fprintf(stderr,
               "ulvstore: %s: damaged store ('ulvstore salvage' copies the intact slots into a "
               "new store; 'ulvstore cat --skip-damaged' reads past the damaged ones)\n",
               file.c_str());
}

// CheckStore with a progress line for the walk over the ring.
korveth::CheckResult CheckWithProgress(const std::string& file, korveth::inspect::Scope scope,
                                       bool quiet) {
  korveth::CheckOptions options;
  options.scope = scope;
  std::int64_t walked = 0;
  Progress progress("checking", 0, !quiet);
  if (progress.enabled()) {
    options.progress = [&](std::int64_t done, std::int64_t total) {
      walked = done;
      progress.Step(done, total);
    };
  }
  korveth::CheckResult r = korveth::CheckStore(file.c_str(), options);
  progress.Done(r.slots > 0 ? r.slots : walked);
  return r;
}

}  // namespace

std::vector<std::string> FindProblems(const std::string& file) {
  korveth::CheckResult r = korveth::CheckStore(file.c_str());
  if (r.status == korveth::CheckStatus::kUnreadable) throw ToolError{file + ": " + r.summary};
  std::vector<std::string> problems;
  for (const korveth::CheckFinding& f : r.findings) problems.push_back(Describe(f));
  return problems;
}

int Check(const CheckOptions& o) {
  // The exit status names the store as every command does: 0 sound,
  // kExitDamaged damaged or not a store, kExitInterrupted an interrupted
  // write that the next writer mends, kExitFailure a file it cannot read.
  try {
    RequireStoreFile(o._file);
  } catch (const ToolError& e) {
    if (!o._json) throw;
    nlohmann::ordered_json j{
        {"file", o._file},
        {"ok", false},
        {"status", e._code == kExitDamaged
                       ? "not-a-store"
                       : korveth::CheckStatusName(korveth::CheckStatus::kUnreadable)},
        {"summary", e._message},
        {"total_problems", 0},
        {"problems", nlohmann::ordered_json::array()}};
    std::cout << j.dump(2, ' ', false, kJsonReplace) << "\n";
    // The same line as without --json, beside the report.
    std::cout.flush();
    std::fprintf(stderr, "ulvstore: %s\n", e._message.c_str());
    return e._code;
  }
  // --deep: every stamped slot's payload compared with its chunk's sum too.
  const korveth::inspect::Scope scope =
      o._deep ? korveth::inspect::Scope::kPayloads : korveth::inspect::Scope::kAll;
  korveth::CheckResult r = CheckWithProgress(o._file, scope, o._quiet);
  std::string repair;  // what --repair did, for the report
  // Each slot the mend drops or empties, and each free item, as the
  // library's recovery names them.
  std::vector<std::string> mends;
  if (o._repair && r.status == korveth::CheckStatus::kDamaged) {
    if (!r.interrupted_write) {
      repair = "not mended: the damage is not what an interrupted write leaves (see salvage)";
    } else {
      auto& logger = korveth::logs::Logger_::Instance();
      const bool tracing = logger.IsLogging();
      if (!tracing) {
        logger.SetSink([&](const korveth::logs::LogRecord& rec) {
          if (rec.severity != 1 || rec.message.compare(0, 8, "Recovery") != 0) return;
          std::string m = rec.message.compare(0, 10, "Recovery: ") == 0 ? rec.message.substr(10)
                                                                       : rec.message;
          while (!m.empty() && (m.back() == '\n' || m.back() == '.')) m.pop_back();
          mends.push_back(m);
        });
        logger.SetSeverity(1);
        logger.SetLogging(true);
      }
      struct quiet_again {
        bool tracing;
        ~quiet_again() {
          if (tracing) return;
          korveth::logs::Logger_::Instance().SetLogging(false);
          korveth::logs::Logger_::Instance().SetSink(nullptr);
        }
      } restore{tracing};
      // Opening for writing mends what the interrupted write left.
      try {
        // Beside any other writer, in turn with it, as every tool command writes.
        korveth::StoreOptions shared;
        shared.shared_writer = true;
        korveth::Store::Open(o._file, korveth::Store::Mode::kAppend, korveth::Geometry(), shared)
            .Close();
        repair = "mended by reopening for writing";
      } catch (const korveth::StoreError& e) {
        repair = "not mended: " + e.message();
      } catch (const korveth::StoreSystemError& e) {
        repair = "not mended: " + e.message();
      } catch (const korveth::StoreArgumentError& e) {
        repair = std::string("not mended: ") + e.what();
      }
      r = CheckWithProgress(o._file, scope, o._quiet);
    }
  }
  const bool ok = r.status == korveth::CheckStatus::kSound;
  const bool interrupted = r.status == korveth::CheckStatus::kDamaged && r.interrupted_write;
  // The tool's own status: an interrupted write is told apart from damage.
  const char* status = interrupted ? "interrupted" : korveth::CheckStatusName(r.status);
  std::string summary = r.summary;
  if (interrupted) {
    const std::string damaged = "damaged: ";
    summary = "interrupted write: the next writer mends it (" +
              (summary.compare(0, damaged.size(), damaged) == 0 ? summary.substr(damaged.size())
                                                                 : summary) +
              ")";
  }
  if (o._json) {
    nlohmann::ordered_json problems = nlohmann::ordered_json::array();
    for (const korveth::CheckFinding& f : r.findings) {
      // The rule's name, as every damage message and the Python check() name it.
      problems.push_back({{"offset", f.offset}, {"rule", f.rule}, {"text", f.text}});
    }
    nlohmann::ordered_json j{{"file", o._file},
                             {"ok", ok},
                             {"status", status},
                             {"summary", summary},
                             {"total_problems", r.total_findings},
                             {"problems", problems}};
    if (o._repair) {
      j["repair"] = repair.empty() ? "nothing to mend" : repair;
      j["mends"] = mends;
    }
    std::cout << j.dump(2, ' ', false, kJsonReplace) << "\n";
    std::cout.flush();
    if (r.status == korveth::CheckStatus::kDamaged && !interrupted) DamageAdvice(o._file);
  } else if (r.status == korveth::CheckStatus::kUnreadable) {
    std::fprintf(stderr, "ulvstore: %s: %s\n", o._file.c_str(), r.summary.c_str());
  } else {
    for (const korveth::CheckFinding& f : r.findings) {
      std::printf("%s: %s\n", o._file.c_str(), Describe(f).c_str());
    }
    for (const std::string& m : mends) std::printf("%s: %s\n", o._file.c_str(), m.c_str());
    if (!repair.empty()) std::printf("%s: %s\n", o._file.c_str(), repair.c_str());
    std::printf("%s: %s\n", o._file.c_str(), summary.c_str());
    // What to do about it, on standard error as every command says it,
    // after the report.
    errno = 0;
    if (std::fflush(stdout) != 0) NoteStandardOutputError(errno);
    if (interrupted) {
      std::fprintf(stderr,
                   "ulvstore: %s: interrupted write ('ulvstore check --repair' or the next writer "
                   "mends it)\n",
                   o._file.c_str());
    } else if (r.status == korveth::CheckStatus::kDamaged) {
      DamageAdvice(o._file);
    }
  }
  if (interrupted) return kExitInterrupted;
  switch (r.status) {
    case korveth::CheckStatus::kSound:
      return kExitOk;
    case korveth::CheckStatus::kDamaged:
      return kExitDamaged;
    case korveth::CheckStatus::kUnreadable:
      break;
  }
  return kExitFailure;
}

}  // namespace ulvstore
