// Helpers shared by the ulvstore commands.
#ifndef KORVETH_TOOLS_ULVSTORE_COMMON_H
#define KORVETH_TOOLS_ULVSTORE_COMMON_H

#include <cstdint>
#include <string>
#include <utility>

#include "store_file.h"
#include "tool_error.h"

namespace ulvstore {

// Runs `work`, turning a library failure (a thrown const char*) into a
// ToolError that names `file`.
template <typename F>
auto WithFile(const std::string& file, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const char* message) {
    throw ToolError{file + ": " + message};
  }
}

// Resolves the range given by `from` and `to` (empty strings stand for the
// oldest and the newest stored time) against the store. Throws ToolError
// with kExitUsage for a malformed time, and with kExitFailure for an empty
// store, a reversed range or a range outside the stored times.
std::pair<std::int64_t, std::int64_t> ResolveRange(const StoreFile& store, const std::string& from,
                                                   const std::string& to);

// Opens the store through the library in read mode and closes it again, so
// that the library's own checks of the header apply (and --trace shows
// them). Throws ToolError with the library's message.
void OpenWithLibrary(const StoreFile& store);

// Throws ToolError unless a new file can be made at `path` (its directory
// exists and is writable) and, unless `force`, no file is there yet.
void CheckNewFile(const std::string& path, bool force);

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_COMMON_H
