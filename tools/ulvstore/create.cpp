/*
 * Makes a new, empty store from a total time, a slot interval and a checksum choice. Create runs
 * the steps in order: CheckTimes judges the numbers without touching a file, CheckNewFile judges
 * the path, and CreateStore writes the store. A step that fails throws, so kExitOk is returned
 * only after the commit.
 */
#include <chrono>
#include <cstdint>

#include "commands.h"
#include "common.h"
#include "korveth/Store.h"
#include "korveth/StoreFormat.h"
#include "tool_error.h"

namespace ulvstore {

void CheckTimes(std::int64_t total, std::int64_t interval) {
  if (interval > 0x7fffffff)
    throw ToolError{"--interval " + std::to_string(interval) +
                        " s is too large (at most 2147483647 s)",
                    kExitUsage};
  if (interval <= 0) throw ToolError{"--interval must be a positive number of seconds", kExitUsage};
  if (total <= 0) throw ToolError{"--total must be a positive number of seconds", kExitUsage};
  // The interval is known to be positive here, so the division is defined. With an interval of 30,
  // a total of 90 passes, while 100 leaves 10 and is refused.
  if (total % interval != 0)
    throw ToolError{"--total (" + std::to_string(total) + ") must be a multiple of --interval (" +
                        std::to_string(interval) + ")",
                    kExitUsage};
  // The new file holds one empty slot per second of total time. A total
  // from a damaged header or dump may name more bytes than 64 bits count.
  if (total > korveth::format::kMaxNewTotalTime)
    throw ToolError{"--total " + std::to_string(total) + " s makes a file of " +
                        (total > korveth::format::kMaxTotalTime
                             ? "over " + std::to_string(INT64_MAX)
                             : std::to_string(korveth::format::NewStoreBytes(total))) +
                        " bytes, more than the largest new store (" +
                        std::to_string(korveth::format::kMaxNewStoreBytes) + " bytes)",
                    kExitUsage};
}

void CreateStore(const std::string& file, std::int64_t total, std::int64_t interval,
                 bool checksums, bool replace) {
  korveth::StoreOptions options;
  options.checksums = checksums;
  // Construction and commit both run inside WithNewFile, so that a library failure in either
  // becomes a ToolError about the target.
  WithNewFile(file, [&] {
    korveth::NewStore made(file, {std::chrono::seconds(total), std::chrono::seconds(interval)},
                           options);
    if (replace) {
      made.Commit();
    } else {
      made.CommitNew();
    }
  });
}

int Create(const CreateOptions& o) {
  CheckTimes(o._total, o._interval);
  // _force goes both here and to CreateStore, so that the early check and the commit follow the
  // same choice about an existing file.
  CheckNewFile(o._file, o._force);
  CreateStore(o._file, o._total, o._interval, o._checksums, o._force);
  return kExitOk;
}

}  // namespace ulvstore
