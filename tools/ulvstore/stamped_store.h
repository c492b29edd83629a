// A new store filled slot by slot with the stamps the slots had elsewhere
// (a dump, a damaged store), through the library.
#ifndef KORVETH_TOOLS_ULVSTORE_STAMPED_STORE_H
#define KORVETH_TOOLS_ULVSTORE_STAMPED_STORE_H

#include <cstdint>
#include <string>

#include "korveth/Store.h"
#include "watched_env.h"

namespace ulvstore {

// A korveth::NewStore: written into a temporary file beside `target`, which
// becomes `target` only through Commit; on every other path the temporary
// file is removed and `target` is untouched. Each slot gets its stamp
// through the library's stamped write. Library failures are thrown
// as korveth::Store's exceptions: make it inside WithNewFile(target, ...)
// and write it inside WithFile(..., &store) to have them named.
class StampedStore {
 public:
  // `checksums`: the new store keeps payload checksums.
  StampedStore(const std::string& target, std::int64_t total, std::int64_t interval,
               bool checksums = false);
  ~StampedStore();
  StampedStore(const StampedStore&) = delete;
  StampedStore& operator=(const StampedStore&) = delete;

  const std::string& target() const { return _store.path(); }
  // "TARGET: <reason>" for the failed call on the temporary file that most
  // likely made a write fail; "" when none failed with an errno.
  std::string Blame() const { return _watch.Blame(); }

  // Stores `size` bytes (none when `size` is 0) as the next slot, stamped
  // `time`. Times must not decrease from one call to the next: throws
  // ToolError when the library stamps the slot otherwise.
  void Write(std::int64_t time, const char* data, std::int64_t size);
  std::int64_t written() const { return _written; }

  // Closes the store and renames it onto the target: only where nothing is
  // by then, or with `replace` in place of what is there (never while a
  // program writes it). Throws ToolError.
  void Commit(bool replace);

 private:
  // Watches the temporary file's calls for the whole life of the object.
  WatchedEnv _watch;
  korveth::NewStore _store;
  std::int64_t _written = 0;
  std::int64_t _last = 0;  // the stamp of the last slot written
};

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_STAMPED_STORE_H
