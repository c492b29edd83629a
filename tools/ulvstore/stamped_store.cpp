#include "stamped_store.h"

#include <chrono>

#include "korveth/NewFile.h"
#include "korveth/Platform.h"
#include "tool_error.h"

namespace ulvstore {

namespace {

std::int64_t g_stamp = 0;
std::int64_t Stamp() { return g_stamp; }

korveth::StoreOptions WithChecksums(bool checksums) {
  korveth::StoreOptions options;
  options.checksums = checksums;
  return options;
}

// Installs `watch` to name the temporary files of `target` after it; for
// the member initialiser, before the new store makes its file.
const std::string& Shown(WatchedEnv& watch, const std::string& target) {
  watch.Show(korveth::TemporaryPrefixOf(target), target);
  return target;
}

}  // namespace

StampedStore::StampedStore(const std::string& target, std::int64_t total, std::int64_t interval,
                           bool checksums)
    : _store(Shown(_watch, target), {std::chrono::seconds(total), std::chrono::seconds(interval)},
             WithChecksums(checksums)) {
  korveth::platform::SetTimeSource(Stamp);
}

StampedStore::~StampedStore() { korveth::platform::SetTimeSource(nullptr); }

void StampedStore::Write(std::int64_t time, const char* data, std::int64_t size) {
  g_stamp = time;
  const std::int64_t stamp =
      _store.Write(size == 0 ? nullptr : data, static_cast<std::size_t>(size))
          .time_since_epoch()
          .count();
  if (stamp != time)
    throw ToolError{_store.path() + ": slot " + std::to_string(_written) + " stamped " +
                    std::to_string(time) + " came before the slot stamped " +
                    std::to_string(stamp)};
  ++_written;
}

void StampedStore::Commit(bool replace) {
  korveth::platform::SetTimeSource(nullptr);
  try {
    if (replace) {
      _store.Commit();
    } else {
      _store.CommitNew();
    }
  } catch (const korveth::StoreSystemError& e) {
    const std::string blame = _watch.Blame();
    if (!blame.empty()) throw ToolError{blame};
    // A target being written is refused with its holder named.
    if (e.message() == "Another writer holds the store." ||
        e.message() == "The file has more than one name.")
      throw ToolError{e.what()};
    throw ToolError{_store.path() + ": " + e.message()};
  } catch (const korveth::StoreError& e) {
    const std::string blame = _watch.Blame();
    if (!blame.empty()) throw ToolError{blame};
    // A target being written is refused with its holder named.
    if (e.message() == "Another writer holds the store." ||
        e.message() == "The file has more than one name.")
      throw ToolError{e.what()};
    throw ToolError{_store.path() + ": " + e.message()};
  }
}

}  // namespace ulvstore
