// A file that appears at its name only when it is whole.
//
// Every file this library and its tools write as a whole (a compacted store,
// a new store, an extract, a plot) is written through a NewFile: a temporary
// file beside the target, created by this process alone (a name that exists,
// a link even, is never opened), private to its owner from its creation,
// written, synced, given the target's permissions (and, where the process
// may, its owner and group), and renamed onto the target in one step. Until
// Commit the target is untouched; on every other path the temporary file is
// removed, on SIGINT, SIGTERM and SIGHUP too once CleanUpOnSignals has been
// called.
//
// Temporary files are named ".NAME.tmp-PID-RANDOM" after the target NAME
// and the process that made them. One that a killed process left is removed
// by the next NewFile for the same target once that process is gone.
#ifndef KORVETH_NEWFILE_H
#define KORVETH_NEWFILE_H

#include <cstdint>
#include <stdexcept>
#include <string>

#include "korveth/Export.h"

namespace korveth {
namespace platform {
class File;
}

// A failed step on a file: what() is "FILE: reason", where reason is the
// operating system's ("No space left on device", "File too large") or, with
// no errno, what was wrong.
class KORVETH_EXPORT FileError : public std::runtime_error {
 public:
  FileError(const std::string& path, int error);
  FileError(const std::string& path, const std::string& reason);
  // "FILE: reason" with the errno that stands for it (EBUSY, EMLINK).
  FileError(const std::string& path, int error, const std::string& reason);
  const std::string& path() const { return _path; }
  // The errno of the failure, 0 when the system gave none.
  int error() const { return _error; }

 private:
  std::string _path;
  int _error;
};

class KORVETH_EXPORT NewFile {
 public:
  // Creates the temporary file for `target` through the current Env. With
  // `follow_link`, a target that is a link is resolved first: the file it
  // names is the one replaced, and the temporary file is made in that
  // file's directory. Removes stale temporary files of `target` first.
  // Throws FileError naming the target when no temporary file can be made
  // beside it.
  explicit NewFile(const std::string& target, bool follow_link = false);
  // Removes the temporary file unless Commit has put it in place.
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // The file that Commit replaces (resolved when asked to follow links).
  const std::string& target() const { return _target; }
  const std::string& temporary() const { return _temporary; }
  // The open temporary file, owned by this object; null after Finish.
  platform::File* file() const { return _file; }

  // The permission bits and owner the new file gets: by default those of the
  // regular file at the target when there is one (never those of a link's
  // target), else what a file created now would get. Takes them from
  // `original` instead (compaction: the store it has open). Set-user-id,
  // set-group-id and sticky bits are never given.
  void KeepAttributesOf(platform::File& original);

  // Syncs the temporary file, gives it its permissions and owner, and closes
  // it. A second call does nothing. Throws FileError naming the target.
  void Finish();
  // Finish, then renames the temporary file onto the target (the directory
  // synced). A link at the target is replaced, never written through. A
  // regular file there is replaced only under its writer claim
  // (WriterClaim::Scope::kAllWriters), held across the rename: while any
  // program writes it, or holds its claim, Commit throws FileError with
  // EBUSY ("T: busy: claimed by another writer (pid N)"); a writer that
  // waits to open it meanwhile opens the new file once it is in place. A
  // file with more than one hard link is refused (EMLINK, naming the
  // count), a directory (EISDIR) or any other file that is not a regular
  // file ("not a regular file", no errno) too. Throws FileError naming the target; the temporary
  // file is removed then, and the target is as it was.
  void Commit();
  // Commit where the target names nothing (no file, no link): in one step
  // that never replaces anything. Throws FileError with EEXIST naming the
  // target when something is there by then, and removes the temporary
  // file; whatever is there stays as it was.
  void CommitNew();
  // Commit for a caller that holds the target's claim and keeps its writers
  // out itself (a compaction): no claim is taken here.
  void CommitClaimed();
  // Closes and removes the temporary file now; the target is untouched.
  void Abandon();

  // Makes SIGINT, SIGTERM and SIGHUP remove every temporary file that a
  // living NewFile holds before the process ends as the signal asks, and
  // makes a write past the process's file size limit fail with EFBIG instead
  // of ending the process (SIGXFSZ). Signals the program handles itself are
  // left to it. For programs (the tool); a library must not take signals.
  static void CleanUpOnSignals();

 private:
  enum commit { kReplace, kOnlyNew, kClaimedByCaller };
  void fail(int error);
  void fail(int error, const std::string& reason);
  void put_in_place(commit how);

  std::string _target;
  std::string _temporary;
  platform::File* _file = nullptr;
  int _slot = -1;
  bool _have_attributes = false;
  bool _have_owner = false;
  std::uint32_t _bits = 0;
  std::uint32_t _user = 0;
  std::uint32_t _group = 0;
  bool _committed = false;
};

// The start of every temporary file name NewFile uses for `target`
// ("dir/.NAME.tmp-").
KORVETH_EXPORT std::string TemporaryPrefixOf(const std::string& target);

}  // namespace korveth

#endif  // KORVETH_NEWFILE_H
