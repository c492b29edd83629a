// Integrity check of a store file.
//
// `CheckStore` reads a store file (only reads it, through the platform seam)
// and reports every violation of the store's invariants that it finds, each
// with the file offset of the record at fault, plus a one-line summary:
//
// - the header is sound: sizes and offsets describe a ring of whole slots
//   inside the file, the cursor is a slot of the ring, the data area lies
//   between the end of the ring and the end of the file, and the free list
//   head lies inside the data area;
// - every slot's `_offset` is 0 or names a chunk lying whole inside the data
//   area, whose lengths satisfy 0 <= `_data_len` <= `_total_data_len` and
//   whose stamp is the slot's;
// - no two records (chunks named by slots or free items, free items) overlap,
//   so no chunk is named twice;
// - the free list is acyclic, inside the data area, every item records its
//   own offset, and its filled items name chunks of the recorded capacity;
// - slot times never decrease from the oldest slot on, the slots written and
//   not written match what `_recycling` and the cursor say, and
//   `_first_time` and `_last_time` match the slots.
//
// A command-line front end maps the status to its exit status: 0 for a sound
// store, 1 for a damaged one, 2 for a file that cannot be read; and may tell
// a damaged store that the next writer mends (`interrupted_write`) apart.
#ifndef KORVETH_CHECK_H
#define KORVETH_CHECK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "korveth/Export.h"
#include "korveth/Inspect.h"

namespace korveth {

enum class CheckStatus {
  kSound = 0,       // no violation found
  kDamaged = 1,     // the header could be read, and one or more violations were found
  kUnreadable = 2,  // the file cannot be opened or read, or is shorter than a header
};

// One violation: the file offset of the record at fault (or of the field of
// the header), and a sentence that says what is wrong.
struct CheckFinding {
  CheckFinding() = default;
  CheckFinding(std::int64_t at, std::string what, std::string rule_name = std::string())
      : offset(at), text(std::move(what)), rule(std::move(rule_name)) {}

  std::int64_t offset = 0;
  std::string text;
  // The rule broken, as inspect::RuleName names it ("chunk-stamp").
  std::string rule;
};

struct CheckResult {
  CheckStatus status = CheckStatus::kUnreadable;
  // The violations in the order found, at most kMaxFindings of them;
  // `total_findings` counts all of them.
  std::vector<CheckFinding> findings;
  std::int64_t total_findings = 0;
  // One line without line end, e.g. "sound: 600 slots (600 written, 580 with
  // data), 3 free items (1 filled), data area 9704..61204 of 61204 bytes" or
  // "damaged: 2 problems found (...)".
  std::string summary;

  // What was seen, for reports; 0 where the check did not get that far.
  std::int64_t file_size = 0;
  std::int64_t slots = 0;
  std::int64_t written_slots = 0;
  std::int64_t slots_with_data = 0;
  std::int64_t free_items = 0;
  std::int64_t filled_free_items = 0;
  // Checked with inspect::Scope::kPayloads: payloads found to match their sums.
  std::int64_t payloads_compared = 0;

  // For a damaged store: what was found is what a write that stopped part
  // way (a crash, a power cut) leaves, and reopening the store for writing
  // mends it into a sound store, keeping every slot whose chunk is intact:
  // the next writer mends it (a slot left unwritten under the cursor is
  // filled by its first write). Found by a dry run of that reopening and one
  // write, whose writes are kept in memory; the file is only read.
  bool interrupted_write = false;

  // Why the file holds no store at all, "" when it does: shorter than a
  // store header, or a header whose size field or ring's place is wrong
  // (format::DescribesNoStore). Such a file is kUnreadable or kDamaged.
  std::string not_a_store;

  static constexpr std::size_t kMaxFindings = 1000;
};

// Checks the store in the file `path` (null counts as unreadable). Never
// throws for anything found in the file; the file is opened read-only
// through the current platform Env and closed before returning. The work is
// bounded by the file's size: one pass over the ring and over the free list,
// and memory for one entry per slot and free item. A store that another
// process is writing at that moment may show the traces of its write in
// progress; reopening a store in append_mode recovers what a writer that
// stopped part way left.
KORVETH_EXPORT CheckResult CheckStore(const char* path);

// The same with the rules of `scope`. inspect::Scope::kAll is the check
// above. kPayloads also compares, in a store with checksums, the payload of
// every stamped slot with its chunk's sum (reading every payload once):
// each mismatch is a `chunk-checksum` finding at its chunk, and the summary
// ends with what was compared ("; every payload matches its checksum (N
// chunks)", "; no checksums to compare payloads with (...)"). A store whose
// only fault is a mismatch is damaged and never an interrupted write: no
// writer makes a payload match. kStructure applies the rules a writer
// depends on only.
KORVETH_EXPORT CheckResult CheckStore(const char* path, inspect::Scope scope);

// How a check runs besides its rules.
struct CheckOptions {
  inspect::Scope scope = inspect::Scope::kAll;
  // Called, when set, as the ring is walked: `done` of `total` slots, on the
  // calling thread, from within CheckStore (for a progress line).
  std::function<void(std::int64_t done, std::int64_t total)> progress;
};

// CheckStore(path, options.scope) with `options`.
KORVETH_EXPORT CheckResult CheckStore(const char* path, const CheckOptions& options);

// "sound", "damaged" or "unreadable".
KORVETH_EXPORT const char* CheckStatusName(CheckStatus status);

// What a check found, as every front end names it to a user: a file that is
// not a store at all and an interrupted write that the next writer mends are
// told apart from other damage.
enum class CheckVerdict {
  kSound,
  kDamaged,
  kInterruptedWrite,
  kNotAStore,
  kUnreadable,
};

inline CheckVerdict VerdictOf(const CheckResult& r) {
  if (!r.not_a_store.empty()) return CheckVerdict::kNotAStore;
  switch (r.status) {
    case CheckStatus::kSound:
      return CheckVerdict::kSound;
    case CheckStatus::kDamaged:
      return r.interrupted_write ? CheckVerdict::kInterruptedWrite : CheckVerdict::kDamaged;
    case CheckStatus::kUnreadable:
      break;
  }
  return CheckVerdict::kUnreadable;
}

// "sound", "damaged", "interrupted", "not-a-store" or "unreadable".
inline const char* CheckVerdictName(CheckVerdict verdict) {
  switch (verdict) {
    case CheckVerdict::kSound:
      return "sound";
    case CheckVerdict::kDamaged:
      return "damaged";
    case CheckVerdict::kInterruptedWrite:
      return "interrupted";
    case CheckVerdict::kNotAStore:
      return "not-a-store";
    case CheckVerdict::kUnreadable:
      break;
  }
  return "unreadable";
}

}  // namespace korveth

#endif  // KORVETH_CHECK_H
