// The Python module's reading of a store file, through the library's
// inspection layer: the same snapshot, rules and figures as the tool's.
#include "store_view.h"

#include <memory>

#include "korveth/Inspect.h"
#include "korveth/Platform.h"
#include "korveth/Store.h"

namespace korveth_python {

namespace format = korveth::format;
namespace inspect = korveth::inspect;

namespace {

// Copies header and size by value, so the result outlives the Inspection. Setting present is what
// later tells ReadSpaceUse that an inspection was reached at all.
HeaderRead from(const inspect::Inspection& look) {
  HeaderRead out;
  out.present = true;
  out.header = look.header();
  out.file_size = look.file_size();
  return out;
}

// A file that could not be inspected, as the facade tells it.
[[noreturn]] void refuse(const std::string& path, inspect::OpenStatus status) {
  if (status == inspect::OpenStatus::kCannotOpen) {
    const korveth::platform::OsError os = korveth::platform::LastOsError();
    // The system's error is used only when a call was recorded and its code is non-zero; otherwise
    // the plain StoreError below is thrown.
    if (os.call && os.error != 0)
      throw korveth::StoreSystemError(path, os.error, "Can't open file for read.");
    throw korveth::StoreError(path, "Can't open file for read.", "cannot be opened");
  }
  if (status == inspect::OpenStatus::kTooShort)
    throw korveth::DamagedStoreError(path, "Damaged store header.",
                                     std::string("not a store file (") +
                                         inspect::OpenStatusText(status) + ")");
  throw korveth::StoreError(path, "Can't read all data", inspect::OpenStatusText(status));
}

}  // namespace

HeaderRead ReadHeader(const std::string& path) {
  // The null status says the reason for a failure is not wanted: a null Inspection simply becomes
  // a default HeaderRead, with present false.
  std::unique_ptr<inspect::Inspection> look = inspect::Inspection::Open(path.c_str(), nullptr);
  return look ? from(*look) : HeaderRead();
}

SpaceUse ReadSpaceUse(const std::string& path) {
  SpaceUse use;
  inspect::Violation fault;
  inspect::OpenStatus status;
  // Must come before the open, or refuse could report an error left by some earlier call.
  korveth::platform::ClearOsError();
  const bool sound = inspect::InspectSettled(path.c_str(), &status, [&](inspect::Inspection& look) {
    // The callback can run more than once when a writer is active, so each run starts from empty
    // figures.
    use = SpaceUse();
    use.read = from(look);
    // The header is judged first and ends the run if unsound; front() relies on an unsound verdict
    // holding at least one violation.
    if (!look.header_verdict().Sound()) {
      fault = {inspect::Rule::kHeader, 0, look.header_verdict().violations.front().text, false};
      return false;
    }
    // One violation is enough, since only one exception can be thrown.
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
  // Tested before fault, which still holds its initial value if the callback never ran; only
  // status has the reason then.
  if (!use.read.present) refuse(path, status);
  if (fault.rule == inspect::Rule::kReadFailed)
    throw korveth::StoreError(path, "Can't read all data", "a read failed inside the file");
  if (fault.rule == inspect::Rule::kHeader && !fault.text.empty())
    throw korveth::DamagedStoreError(path, "Damaged store header.",
                                     "not a store file (" + fault.text + ")");
  // The remaining faults use the library's message both as the error and as its detail.
  const char* message = inspect::DamageMessage(fault);
  throw korveth::DamagedStoreError(path, message, message);
}

}  // namespace korveth_python
