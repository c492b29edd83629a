// Helpers shared by the ulvstore commands.
#ifndef KORVETH_TOOLS_ULVSTORE_COMMON_H
#define KORVETH_TOOLS_ULVSTORE_COMMON_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "korveth/Failure.h"
#include "korveth/Inspect.h"
#include "korveth/Store.h"
#include "new_file.h"
#include "store_file.h"
#include "tool_error.h"
#include "watched_env.h"

namespace ulvstore {

// JSON output never fails on a file name that is not UTF-8: its bad bytes
// come out as U+FFFD, so that the output always parses.
constexpr auto kJsonReplace = nlohmann::json::error_handler_t::replace;

// Runs a command's report. Under --json a failure is a report too: an object
// with "ok": false, its status and the error goes to standard output before
// the ToolError goes on to standard error as one line.
int ReportFailureAsJson(const std::string& file, bool json, const std::function<int()>& report);

// Whether `message` is one of the library's words for a damaged store.
bool IsDamageMessage(const char* message);
// The error for damage that the library reported as `what` on the store
// `file`: `what`, and the first rule that a fresh look at the file finds
// broken, when one does. With `damage` false (a read that found the file
// ending early, which a broken rule explains or not), "FILE: WHAT" when no
// rule is broken.
ToolError LibraryDamage(const std::string& file, const std::string& what, bool damage = true);

// Runs `work`, turning a library failure (a thrown const char*) into a
// ToolError that names the file at fault with the operating system's reason
// ("clip.ulv: No space left on device"), or, when no call failed with one,
// `file` with the library's message. `out`, when given, is the new file that
// `work` writes, named after its target.
// A damaged store that the library refused or met while reading comes out
// as every command names damage (kExitDamaged, the rule at fault).
// The ToolError for a failure of the library reported as `message`: the
// body of WithFile's handler, for the thrown const char* of Persistence and
// the facade's exceptions alike (both leave the thread's failure record).
// `argument` is what() of a refused value, said as it is when nothing else
// names the fault.
// `writes` says that `work` wrote a new file, which `watch` names, or the
// new file's own watch as `out_blame` (what its Blame() says).
ToolError LibraryFailure(const std::string& file, const char* message, bool writes,
                         const std::string& out_blame, WatchedEnv& watch,
                         const char* argument = nullptr);

// Runs `work`, turning a library failure (a thrown const char*, or one of
// korveth::Store's exceptions) into a ToolError that names the file at fault
// with the operating system's reason ("clip.ulv: No space left on device"),
// or, when no call failed with one, `file` with the library's message. `out`,
// when given, is the new file that `work` writes (a NewFile, a
// StampedStore: anything with target() and Blame()), named after its target.
// A damaged store that the library refused or met while reading comes out
// as every command names damage (kExitDamaged, the rule at fault).
template <typename F, typename Out = NewFile>
auto WithStore(const std::string& file, F&& work, const std::string* target, const Out* out)
    -> decltype(work()) {
  WatchedEnv watch;
  if (target != nullptr) watch.Show(korveth::TemporaryPrefixOf(*target), *target);
  const bool writes = target != nullptr;
  const auto out_blame = [&] { return out != nullptr ? out->Blame() : std::string(); };
  korveth::ClearLastFailure();
  try {
    return work();
  } catch (const char* message) {
    throw LibraryFailure(file, message, writes, out_blame(), watch);
  } catch (const korveth::StoreSystemError& e) {
    throw LibraryFailure(file, e.message().c_str(), writes, out_blame(), watch);
  } catch (const korveth::StoreError& e) {
    // A file being written is refused with its holder named.
    if (e.message() == "Another writer holds the store." ||
        e.message() == "The file has more than one name." ||
        e.message() == "The store's name no longer names its file.")
      throw ToolError{e.what()};
    throw LibraryFailure(file, e.message().c_str(), writes, out_blame(), watch);
  } catch (const korveth::StoreArgumentError& e) {
    throw LibraryFailure(file, e.what(), writes, out_blame(), watch, e.what());
  }
}

template <typename F, typename Out = NewFile>
auto WithFile(const std::string& file, F&& work, const Out* out = nullptr) -> decltype(work()) {
  return WithStore(file, std::forward<F>(work), out != nullptr ? &out->target() : nullptr, out);
}

// The same for `work` that makes the new file `target` itself (through
// korveth::Store::Extract): a failure to write it is named after `target`.
template <typename F>
auto WithExtraction(const std::string& file, const std::string& target, F&& work)
    -> decltype(work()) {
  return WithStore(file, std::forward<F>(work), &target, static_cast<const NewFile*>(nullptr));
}

// The same for `work` that makes the new file for `target` (a
// korveth::NewStore, a StampedStore, whose temporary file is not there yet
// to be named): a failure of the target's temporary file is named after the
// target, with the system's reason.
template <typename F>
auto WithNewFile(const std::string& target, F&& work) -> decltype(work()) {
  WatchedEnv watch;
  watch.Show(korveth::TemporaryPrefixOf(target), target);
  const auto named = [&](const std::string& why) {
    const std::string blame = watch.Blame();
    return ToolError{blame.empty() ? why : blame};
  };
  try {
    return work();
  } catch (const char* message) {
    throw named(target + ": " + message);
  } catch (const korveth::StoreSystemError& e) {
    // "TARGET: the system's text".
    throw named(e.what());
  } catch (const korveth::StoreError& e) {
    // A store being written is refused with its holder named.
    if (e.message() == "Another writer holds the store." ||
        e.message() == "The file has more than one name.")
      throw named(e.what());
    throw named(target + ": " + e.message());
  } catch (const korveth::StoreArgumentError& e) {
    throw named(e.what());
  }
}

// `text` with every run of control characters (ESC, CR, LF, DEL ...) in the
// shell's $'...' form, for a message shown on a terminal.
std::string ShellEscapeControls(const std::string& text);

// A time range as given on the command line.
struct RangeOptions {
  std::optional<std::string> _from, _to;  // absent: the store's oldest / newest
  bool _strict = false;  // refuse a range that reaches outside the store instead of clipping it
  bool _utc = false;     // read times without a zone as UTC instead of local time
};

// Resolves `range` against the store's times. A range that overlaps the
// stored times but reaches past them is clipped to them, with one note on
// standard error naming both (refused under `_strict`). Throws ToolError with
// kExitUsage for a malformed time, and with kExitFailure for an empty store,
// a reversed range, or a range wholly outside the stored times.
std::pair<std::int64_t, std::int64_t> ResolveRange(const StoreFile& store,
                                                   const RangeOptions& range);
// The same for a store named `path` whose stored times are `oldest` to
// `newest` (`empty` when it holds no slot).
std::pair<std::int64_t, std::int64_t> ResolveRange(const std::string& path, std::int64_t oldest,
                                                   std::int64_t newest, bool empty,
                                                   const RangeOptions& range);

// Every command on a store that holds no slot yet does the same: it refuses
// a store that only looks empty as damaged (DamagedStore), checks the times
// of `range` (a malformed one is a usage error, kExitUsage), says
// so in one note on standard error ("FILE: the store holds no slots yet",
// and `more` after it when given) and exits 0 with what an empty range gives
// (no rows, no bytes, an empty store or picture).
void NoteEmptyStore(const std::string& path, const RangeOptions& range,
                    const std::string& more = "");

// A range inside the store that holds no slot (a gap of the recording):
// one note on standard error, "FILE: no slot lies in the range A to B", and
// `more` after it when given; the command exits 0 with what an empty range
// gives.
void NoteNoSlotInRange(const std::string& path, std::int64_t from, std::int64_t to,
                       const std::string& more = "");

// Whether times are shown in UTC (--utc) rather than local time; JSON and
// CSV show UTC always.
void SetShowUtc(bool utc);
bool ShowUtc();
// The command being run ("cat"), for messages that point to its --help.
void SetCommandName(const std::string& name);

// "2026-12-22T11:00:04+01:00 (1797933604)" in local time, or
// "2026-12-22T10:00:04Z (1797933604)" with --utc: how every message names a
// time.
std::string ShowTime(std::int64_t t);
// "A to B" with both times shown as ShowTime does.
std::string ShowSpan(std::int64_t from, std::int64_t to);

// Opens the store through korveth::Store in read mode and closes it again,
// so that the library's own checks of the header apply (and --trace shows
// them). Throws ToolError with the library's message.
void OpenWithLibrary(const StoreFile& store);

// The same for damage a part of the library judged itself (compaction):
// the first rule a fresh look finds broken, else `what`.
ToolError JudgedDamage(const std::string& file, const std::string& what);
// True, with `*first` set, when a fresh look at `file` finds a rule broken.
bool FirstBrokenRule(const std::string& file, korveth::inspect::Violation* first);
// The error for a file the inspection layer could not open as `status` says.
ToolError UninspectedError(const std::string& file, korveth::inspect::OpenStatus status);

// Throws DamagedStore's error unless every rule check applies holds for the
// store `file` (a reading that a writer disturbs is made again, so only
// damage that holds still counts), and ToolError when it cannot be read.
// A store check calls interrupted (a write cut short, which the next writer
// mends) is refused as such: "FILE: interrupted write: RULE at offset N:
// TEXT (...)" with kExitInterrupted, as check exits for it.
void RefuseDamaged(const std::string& file);
// The error for a store whose first broken rule is `first`: the
// interrupted-write error when check calls the store interrupted, else
// DamagedStore's.
ToolError DamageOrInterruption(const std::string& file, const korveth::inspect::Violation& first);
// After a reading that read past slots holding nothing (ReadOutcome's
// read_past): throws what check finds (an interrupted write, kExitInterrupted,
// or damage) once the output is complete; returns when the store is sound
// as it is now (a writer that was storing a slot has finished).
void JudgeReadPast(const std::string& file);

// The directory part of `path` ("." when it has none).
std::string DirectoryOf(const std::string& path);

// Throws ToolError unless a new file can be made at `path` (its directory
// exists; a file there can be written) and, unless `force`, no file is there
// yet. A directory, device or pipe at `path` is never replaced, and never
// waited on. Whether the directory lets a file be made in it shows when the
// file is made.
void CheckNewFile(const std::string& path, bool force);

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_COMMON_H
