// A file that appears at its name only when it is complete: the library's
// NewFile, with the operating system's reasons of its failures kept.
#ifndef KORVETH_TOOLS_ULVSTORE_NEW_FILE_H
#define KORVETH_TOOLS_ULVSTORE_NEW_FILE_H

#include <memory>
#include <string>

#include "korveth/NewFile.h"
#include "watched_env.h"

namespace ulvstore {

// A temporary file in the target's directory, created by this process alone
// and private until Commit renames it onto the target. Until then the target
// is untouched; the temporary file is removed on every other path. Throws
// ToolError naming the target when it cannot be made.
class NewFile {
 public:
  explicit NewFile(const std::string& target);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  const std::string& target() const { return _new->target(); }
  const std::string& temporary() const { return _new->temporary(); }
  // Where to write: the library's object, whose open file is the temporary.
  korveth::NewFile& file() { return *_new; }

  // "TARGET: <reason>" for the failed call on the temporary file that most
  // likely made a write fail; "" when none failed with an errno.
  std::string Blame() const { return _watch.Blame(); }

  // Syncs the temporary file, gives it the target's permissions and owner,
  // renames it onto the target and syncs the directory: only where nothing
  // is by then, or with `replace` in place of what is there (never while a
  // program writes it). Throws ToolError naming the target and the reason.
  void Commit(bool replace);

 private:
  // Watches the temporary file's calls for the whole life of the object.
  WatchedEnv _watch;
  std::unique_ptr<korveth::NewFile> _new;
};

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_NEW_FILE_H
