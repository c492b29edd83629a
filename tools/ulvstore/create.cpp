#include "commands.h"
#include "common.h"
#include "korveth/Persistence.h"
#include "new_file.h"
#include "tool_error.h"

namespace ulvstore {

using korveth::ulv::Persistence;

void CheckTimes(std::int64_t total, std::int64_t interval) {
  if (interval <= 0 || interval > 0x7fffffff)
    throw ToolError{"--interval must be a positive number of seconds", kExitUsage};
  if (total <= 0) throw ToolError{"--total must be a positive number of seconds", kExitUsage};
  if (total % interval != 0)
    throw ToolError{"--total (" + std::to_string(total) + ") must be a multiple of --interval (" +
                        std::to_string(interval) + ")",
                    kExitUsage};
  // The new file holds one empty slot per second of total time.
  if (total > (std::int64_t{1} << 32))
    throw ToolError{"--total is too large (at most 4294967296 seconds)", kExitUsage};
}

void CreateStore(const std::string& file, std::int64_t total, std::int64_t interval,
                 bool checksums) {
  NewFile out(file);
  WithFile(
      file,
      [&] {
        Persistence::Options options;
        options.checksums = checksums;
        Persistence store(out.temporary(), Persistence::create_mode, total,
                          static_cast<int>(interval), options);
        store.close();
      },
      &out);
  out.Commit();
}

int Create(const CreateOptions& o) {
  CheckTimes(o._total, o._interval);
  CheckNewFile(o._file, o._force);
  CreateStore(o._file, o._total, o._interval, o._checksums);
  return kExitOk;
}

}  // namespace ulvstore
