// The Python module's reading of a store file, through the library's
// inspection layer: the same snapshot, rules and figures as the tool's.
#include "store_view.h"

#include <memory>

#include "korveth/Inspect.h"

namespace korveth_python {

namespace format = korveth::format;
namespace inspect = korveth::inspect;

namespace {

HeaderRead from(const inspect::Inspection& look) {
  HeaderRead out;
  out.present = true;
  out.header = look.header();
  out.file_size = look.file_size();
  return out;
}

// The library's message for a file that could not be inspected.
[[noreturn]] void refuse(inspect::OpenStatus status) {
  if (status == inspect::OpenStatus::kCannotOpen) throw "Can't open file for read.";
  throw "Can't read all data";
}

}  // namespace

HeaderRead ReadHeader(const std::string& path) {
  std::unique_ptr<inspect::Inspection> look = inspect::Inspection::Open(path.c_str(), nullptr);
  return look ? from(*look) : HeaderRead();
}

HeaderRead ReadSoundHeader(const std::string& path) {
  inspect::OpenStatus status;
  std::unique_ptr<inspect::Inspection> look = inspect::Inspection::Open(path.c_str(), &status);
  if (!look) refuse(status);
  if (!look->header_verdict().Sound()) throw "Damaged store header.";
  return from(*look);
}

SpaceUse ReadSpaceUse(const std::string& path) {
  SpaceUse use;
  inspect::Violation fault;
  inspect::OpenStatus status;
  const bool sound = inspect::InspectSettled(path.c_str(), &status, [&](inspect::Inspection& look) {
    use = SpaceUse();
    use.read = from(look);
    if (!look.header_verdict().Sound()) {
      fault = {inspect::Rule::kHeader, 0, "", false};
      return false;
    }
    const inspect::Judgement verdict = look.Judge(inspect::Scope::kAll, 1);
    inspect::SpaceFigures f;
    if (!verdict.Sound()) {
      fault = verdict.First();
      return false;
    }
    if (!look.Space(&f, &fault)) return false;
    use.slots = look.Slots();
    use.written_slots = look.Written();
    use.wrapped = look.ring().Wrapped();
    use.live_chunks = f.live_chunks;
    use.live_held = f.live_held;
    use.live_capacity = f.live_capacity;
    use.live_size = f.live_size;
    use.free_chunks = f.free_chunks;
    use.free_bytes = f.free_bytes;
    return true;
  });
  if (sound) return use;
  if (!use.read.present) refuse(status);
  if (fault.rule == inspect::Rule::kReadFailed) throw "Can't read all data";
  throw inspect::DamageMessage(fault);
}

}  // namespace korveth_python
