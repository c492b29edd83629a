// The checker: the inspection layer's full judgement of a store file, as a
// report. The structural check that the store runs before it writes into a
// store it reopened is the same judgement with the structural rules only.
#include "korveth/Check.h"

#include <new>
#include <sstream>

#include "korveth/Inspect.h"
#include "Structure.h"

namespace korveth {
namespace {

void Unreadable(CheckResult* result, const char* why) {
  result->status = CheckStatus::kUnreadable;
  result->summary = std::string("unreadable: ") + why;
}

void Run(const char* path, CheckResult* result) {
  if (path == nullptr) return Unreadable(result, "no file name");
  inspect::OpenStatus status;
  std::unique_ptr<inspect::Inspection> look =
      inspect::Inspection::Open(path, &status, &result->file_size);
  if (!look) return Unreadable(result, inspect::OpenStatusText(status));
  result->file_size = look->file_size();
  const inspect::Judgement j = look->Judge(inspect::Scope::kAll, CheckResult::kMaxFindings);
  for (const inspect::Violation& v : j.violations)
    if (v.rule == inspect::Rule::kReadFailed) return Unreadable(result, "a read failed inside the file");
  result->status = j.Sound() ? CheckStatus::kSound : CheckStatus::kDamaged;
  result->total_findings = j.total;
  for (const inspect::Violation& v : j.violations) result->findings.push_back({v.offset, v.text});
  result->slots = j.slots;
  result->written_slots = j.written_slots;
  result->slots_with_data = j.slots_with_data;
  result->free_items = j.free_items;
  result->filled_free_items = j.filled_free_items;

  const format::Header& h = look->header();
  std::ostringstream s;
  s << CheckStatusName(result->status) << ": ";
  if (result->status == CheckStatus::kDamaged)
    s << result->total_findings << (result->total_findings == 1 ? " problem" : " problems")
      << " found; ";
  s << result->slots << " slots (" << result->written_slots << " written, "
    << result->slots_with_data << " with data), " << result->free_items << " free items ("
    << result->filled_free_items << " filled), data area " << h._end_index_offset << ".."
    << h._first_free_space << " of " << look->file_size() << " bytes";
  result->summary = s.str();
}

}  // namespace

namespace structure {

Fault CheckStructure(platform::File* file, const format::Header& header, std::int64_t file_size,
                     const Overlay& overlay) {
  inspect::Inspection look(file, header, file_size, overlay);
  const inspect::Judgement j = look.Judge(inspect::Scope::kStructure, 1);
  if (j.Sound()) return Fault::kNone;
  const inspect::Violation first = j.First();
  return first.of_free_list && first.rule != inspect::Rule::kReadFailed ? Fault::kFreeList
                                                                        : Fault::kChunk;
}

}  // namespace structure

CheckResult CheckStore(const char* path) {
  CheckResult result;
  try {
    Run(path, &result);
  } catch (const std::bad_alloc&) {
    result = CheckResult();
    result.summary = "unreadable: out of memory";
  }
  return result;
}

const char* CheckStatusName(CheckStatus status) {
  switch (status) {
    case CheckStatus::kSound:
      return "sound";
    case CheckStatus::kDamaged:
      return "damaged";
    case CheckStatus::kUnreadable:
      break;
  }
  return "unreadable";
}

}  // namespace korveth
