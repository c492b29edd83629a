#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "common.h"
#include "korveth/Persistence.h"
#include "os.h"
#include "read_loop.h"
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
    bool failed = false;
    const bool found =
        ReadSlots(lib, from, to, ring, [&](std::int64_t, const char* data, std::int64_t size) {
          failed = size > 0 && std::fwrite(data, 1, static_cast<std::size_t>(size), stdout) !=
                                   static_cast<std::size_t>(size);
          return !failed;
        });
    if (!found) throw ToolError{o._file + ": no slot at " + ShowTime(from)};
    lib.close();
    if (failed || std::fflush(stdout) != 0)
      throw ToolError{std::string("standard output: ") + std::strerror(errno)};
  });
  return kExitOk;
}

}  // namespace ulvstore
