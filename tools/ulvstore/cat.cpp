#include <cstdio>

#include "commands.h"
#include "common.h"
#include "korveth/Persistence.h"
#include "os.h"
#include "store_file.h"
#include "time_spec.h"

namespace ulvstore {

using korveth::ulv::Persistence;

int Cat(const CatOptions& o) {
  StoreFile store(o._file);
  auto [from, to] = ResolveRange(store, o._range);
  const Header h = store.header();
  const std::int64_t ring = store.ring_slots();
  // Payloads are bytes: no line-end translation on the way out.
  std::fflush(stdout);
  os::SetBinary(stdout);
  WithFile(o._file, [&] {
    Persistence lib(o._file, Persistence::read_mode, h._total_time, h._interval_time);
    if (!lib.SetInitialTime(from)) throw ToolError{o._file + ": no slot at " + FormatIso(from)};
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
    if (failed || std::fflush(stdout) != 0) throw ToolError{"cannot write to standard output"};
  });
  return kExitOk;
}

}  // namespace ulvstore
