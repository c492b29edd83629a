// Fuzz target: arbitrary bytes as a store file, through the inspection
// layer and every policy the library builds on it: the checker, the full
// and the structural judgement, the walks in ring and age order with each
// slot judged, the free-list walk with each item judged, the space figures
// and the write count, the append open and compaction. Nothing may crash,
// hang, overflow or allocate beyond the file's size, and the policies must
// agree: the checker and the judgement give one verdict, figures are made
// only for a store whose structure holds and stay within the file, the
// append open refuses nothing the checker finds sound, and a refused
// compaction leaves the file as it was.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "korveth/Check.h"
#include "korveth/Compact.h"
#include "korveth/Inspect.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"
#include "support/mem_env.h"

namespace {

namespace format = korveth::format;
namespace inspect = korveth::inspect;
using korveth::test::Bytes;
using korveth::test::MemEnv;

[[noreturn]] void Fail(const char* what, long long a = 0, long long b = 0) {
  std::fprintf(stderr, "fuzz_inspect: %s (%lld, %lld)\n", what, a, b);
  std::abort();
}

void Walk(inspect::Inspection& look) {
  const std::int64_t size = look.file_size();
  std::int64_t visited = 0;
  for (bool by_age : {false, true}) {
    look.ForEachSlot(by_age, [&](const inspect::SlotView& s) {
      inspect::ChunkView c;
      inspect::Violation why;
      if (look.JudgeSlot(s, &c, &why) == inspect::Rule::kNone && s.chunk != 0 &&
          (c.capacity < 0 || c.capacity > size || c.length > c.capacity))
        Fail("a slot judged sound names an impossible chunk", c.capacity, c.length);
      ++visited;
      return true;
    });
  }
  if (visited > 2 * size / format::kSlotSize) Fail("more slots than the file holds", visited, size);
  const inspect::FreeWalk walk = look.WalkFreeList();
  if (static_cast<std::int64_t>(walk.items.size()) > size / format::kFreeItemSize)
    Fail("more free items than the file holds", static_cast<long long>(walk.items.size()), size);
  for (const inspect::FreeItemView& item : walk.items) look.JudgeFreeItem(item);
  const std::int64_t writes = look.WriteCount();
  if (writes < -1) Fail("negative write count", writes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t length) {
  const std::string name = "store";
  const Bytes original(input, input + length);
  MemEnv& env = korveth::test::ResetMemEnv(name, original);

  const korveth::CheckResult checked = korveth::CheckStore(name.c_str());
  inspect::OpenStatus status;
  std::unique_ptr<inspect::Inspection> look = inspect::Inspection::Open(name.c_str(), &status);
  if (!look) {
    if (checked.status != korveth::CheckStatus::kUnreadable)
      Fail("the checker read what the inspection could not open");
    return 0;
  }
  const inspect::Judgement all = look->Judge(inspect::Scope::kAll);
  const inspect::Judgement structure = look->Judge(inspect::Scope::kStructure);
  if (all.Sound() != (checked.status == korveth::CheckStatus::kSound))
    Fail("the checker and the judgement disagree", all.total, static_cast<int>(checked.status));
  if (!structure.Sound() && all.Sound()) Fail("structure broken in a sound store");
  // The payload rule only adds to the rest: it judges chunks the rest found sound.
  const inspect::Judgement payloads = look->Judge(inspect::Scope::kPayloads);
  if (payloads.total < all.total) Fail("the payload judgement found less", payloads.total, all.total);
  if (!format::HasChecksums(look->header()) && payloads.total != all.total)
    Fail("payloads judged in a store without checksums", payloads.total, all.total);
  inspect::SpaceFigures f;
  inspect::Violation why;
  const bool figures = look->Space(&f, &why);
  if (figures != (look->header_verdict().Sound() && structure.Sound()))
    Fail("figures made for a broken structure, or refused for a whole one");
  if (figures && (f.live_held > f.file_bytes || f.free_bytes > f.file_bytes || f.live_size > f.live_capacity))
    Fail("figures beyond the file", f.live_held, f.free_bytes);
  if (!figures && why.rule == inspect::Rule::kNone) Fail("figures refused without a reason");
  Walk(*look);
  look.reset();
  if (env._files[name] != original) Fail("inspecting changed the file");

  // The append open: what the checker finds sound opens.
  const std::int32_t interval =
      length >= static_cast<std::size_t>(format::at::kInterval + 4)
          ? format::Load32(input + format::at::kInterval)
          : 1;
  try {
    korveth::ulv::Persistence store(name, korveth::ulv::Persistence::append_mode, 60, interval);
  } catch (const char* m) {
    if (checked.status == korveth::CheckStatus::kSound && std::string(m).rfind("Damaged", 0) == 0)
      Fail("the append open refused a sound store");
    if (env._files[name] != original) Fail("a refused append open changed the file");
  }

  // Compaction of the original: refused means untouched, or mended as a
  // writer's open of the store's own geometry mends it (compaction mends an
  // interrupted write first, and the mend stays when the compaction fails).
  Bytes reopened = original;
  if (length >= static_cast<std::size_t>(format::at::kInterval + 4)) {
    env._files.clear();
    env._files[name] = original;
    try {
      korveth::ulv::Persistence store(
          name, korveth::ulv::Persistence::append_mode,
          static_cast<std::int64_t>(format::Load64(input + format::at::kTotalTime)), interval);
    } catch (...) {
    }
    reopened = env._files[name];
  }
  env._files.clear();
  env._files[name] = original;
  const korveth::CompactResult compacted = korveth::CompactStore(name.c_str());
  if (compacted.status != korveth::CompactStatus::kCompacted && env._files[name] != original &&
      env._files[name] != reopened)
    Fail("a refused compaction changed the file", static_cast<int>(compacted.status));
  return 0;
}
