/*
 * Fills a new store one slot at a time with stamps that the caller supplies, and rewords the
 * library's refusals as ToolError. The temporary file's prefix is registered with the watch before
 * the store is made, so that a failed system call on it can be told under the target's name. Write
 * remembers the last accepted stamp to explain a refusal for order, and Commit asks the watch for
 * a failed call before it falls back on the library's message.
 */
#include "stamped_store.h"

#include <chrono>

#include "korveth/NewFile.h"
#include "korveth/Platform.h"
#include "tool_error.h"

namespace ulvstore {

namespace {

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
             WithChecksums(checksums)) {}

StampedStore::~StampedStore() = default;

void StampedStore::Write(std::int64_t time, const char* data, std::int64_t size) {
  try {
    // A slot without data goes in as a null pointer, whatever `data` holds.
    _store.Write(size == 0 ? nullptr : data, static_cast<std::size_t>(size),
                 korveth::Seconds(std::chrono::seconds(time)));
  } catch (const korveth::StoreArgumentError&) {
    // The stamp is in order, so the library refused for another reason and its exception goes on
    // unchanged. With `_last` at 100, a refused 100 is rethrown, while 90 gets the message below.
    if (time >= 1 && time >= _last)
      throw;
    throw ToolError{_store.path() + ": slot " + std::to_string(_written) + " stamped " +
                    std::to_string(time) + " came before the slot stamped " +
                    std::to_string(_last)};
  }
  // Reached only once the library took the slot: a refused write leaves the stamp and the count as
  // they were.
  _last = time;
  ++_written;
}

void StampedStore::Commit(bool replace) {
  try {
    if (replace) {
      _store.Commit();
    } else {
      _store.CommitNew();
    }
  } catch (const korveth::StoreSystemError& e) {
    const std::string blame = _watch.Blame();
    throw ToolError{blame.empty() ? std::string(e.what()) : blame};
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
