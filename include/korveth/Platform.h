// The platform seam: every file access, the clock and the thread id go
// through here, so that tests can substitute any of them and make them fail
// on purpose.
//
// The store reaches its file only through a `File` that the current `Env`
// opens. The default `Env` works on the operating system's files; a test
// installs its own with `SetEnv` (for instance one that wraps the default
// files and fails the Nth write).
#ifndef KORVETH_PLATFORM_H
#define KORVETH_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "korveth/Export.h"

namespace korveth {
namespace platform {

// How a file is opened; the comments give the stdio mode each stands for.
enum class OpenMode {
  kCreate,  // "w+b": create or empty, read and write
  kUpdate,  // "r+b": existing file, read and write
  kRead,    // "rb": existing file, read only
  // A new file, read and write, made by this call or not at all: an existing
  // name (a link, even a dangling one, a FIFO, a directory) makes it fail.
  // Only the owner may read or write it (0600) from the moment it exists.
  kCreateNew,
};

// Identity of a file on its device, equal for every path that names it.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
  bool operator!=(const FileId& o) const { return !(*this == o); }
};

// What a name is, told without opening it (a link is not followed).
struct FileKind {
  enum Type { kNone, kRegular, kDirectory, kLink, kOther };
  Type type = kNone;
  FileId id;
  // Hard links to the file (1 for a file with one name); 0 where unknown.
  std::uint64_t links = 0;
  // The POSIX mode's low 12 bits, owner and group; `has_attributes` false
  // where the platform has none (Windows).
  bool has_attributes = false;
  std::uint32_t bits = 0;
  std::uint32_t user = 0;
  std::uint32_t group = 0;
};

// One piece of a gathered write.
struct Piece {
  const void* data;
  std::size_t length;
};

// An open file with a current position, in the manner of a stdio stream.
// Read and Write return the number of bytes transferred, which is short (0 at
// the end of the file or on error) like fread and fwrite. Every byte that
// Write reports as written has been handed to the operating system when the
// call returns.
class KORVETH_EXPORT File {
 public:
  virtual ~File();
  // Moves the position to an absolute offset. Returns 0 on success.
  virtual int Seek(std::int64_t offset) = 0;
  virtual std::size_t Read(void* buffer, std::size_t length) = 0;
  // Read, and `*crc` extended over the bytes read (crc32c::Extend): for a
  // reader that checks what it copies. The default reads, then extends; a
  // File that reads from a mapping does both in one pass over the bytes.
  virtual std::size_t ReadSummed(void* buffer, std::size_t length, std::uint32_t* crc);
  virtual std::size_t Write(const void* data, std::size_t length) = 0;
  // Writes two pieces back to back at the current position; returns the
  // bytes written in all. The default writes them one after the other.
  virtual std::size_t Write2(const void* first, std::size_t first_length, const void* second,
                             std::size_t second_length);
  // Writes `count` pieces back to back at the current position, as few
  // calls to the operating system as it allows; returns the bytes written
  // in all. The default writes them one after the other.
  virtual std::size_t WriteGathered(const Piece* pieces, std::size_t count);
  // The `length` bytes of the file from `offset` where they can be read in
  // place (a read-only mapping), or nullptr where they cannot (the default)
  // or lie past the end of the file. The bytes change as the file is
  // written. The pointer stays valid until the next Read, View or Close of
  // this File; a write that copies from it fails, rather than faults, when
  // another program has cut the file short meanwhile.
  virtual const void* View(std::int64_t offset, std::size_t length);
  // Runs `body` once over the file's bytes in place, under one guard against
  // faults, for a reader that loads several records without a call per
  // record. `body(base, length, context)` may load any of the `length` bytes
  // at `base`, which are the file's from offset 0 as other writers change
  // them, and returns the end of the bytes that the file must still hold
  // after its loads (0: none, as after a Read), or a negative value to
  // decline. A load from a page that another program has cut off the file
  // ends `body` at once, where it stands; one from the rest of the page that
  // holds the file's end reads zeros, as a Read from the mapping would. True
  // when `body` ran to its end without declining and the file still holds
  // the bytes up to the end it returned, as Holds tells; false otherwise,
  // and where the file cannot be read in place
  // (the default, which runs nothing). `body` must not throw nor own
  // anything that needs destroying while it runs: a fault leaves it by a
  // jump. Moves no position; like Read, it ends what View handed out.
  using InPlaceBody = std::int64_t (*)(const char* base, std::int64_t length, void* context);
  virtual bool LoadInPlace(InPlaceBody body, void* context);
  // Lets go of the pages that reads in place (View, LoadInPlace, small
  // Reads from a mapping) brought into this process's memory; the bytes stay
  // readable, a later load brings them in again. A reader that walks a file
  // of gigabytes calls it as it goes, so that the pages it passed do not
  // count as its memory; a File that reads from a mapping also does so
  // itself after every 32 MiB or so. Pointers from View stay valid. The
  // default has nothing to let go.
  virtual void ReleaseLoaded();
  // Returns 0 on success.
  virtual int Flush() = 0;
  // Hands every byte written so far to the storage device and returns once
  // the device holds it (fsync, FlushFileBuffers). Returns 0 on success. The
  // default cannot and returns -1, so that a wrapper which does not forward
  // it fails loudly instead of skipping the step.
  virtual int Sync();
  // Releases the file. Returns 0 on success. The object is deleted by its owner.
  virtual int Close() = 0;
  // Current size of the file in bytes, or -1 when it cannot be told.
  virtual std::int64_t Size() = 0;
  // Whether the file holds at least `end` bytes now, as Size() would tell,
  // however its bytes were read before. A reader calls it after a copy to
  // know that what it copied lay within the file. The default asks Size().
  virtual bool Holds(std::int64_t end);
  // Identity of the open file; false when it cannot be told.
  virtual bool Identity(FileId* id) = 0;
  // The number of names the open file has now: 0 once every name is gone
  // (removed, or replaced by a rename), -1 when it cannot be told (the
  // default).
  virtual std::int64_t LinkCount();
  // The file's permission bits (the POSIX mode's low 12 bits) into `*bits`;
  // false where the platform has none or cannot tell them (the default, and
  // Windows).
  virtual bool Permissions(std::uint32_t* bits);
  // Gives the file the permission bits `bits`. Returns 0 on success; the
  // default cannot and returns -1.
  virtual int SetPermissions(std::uint32_t bits);
  // The file's owner and group into `*user`, `*group`; false where the
  // platform has none or cannot tell them (the default, and Windows).
  virtual bool Owner(std::uint32_t* user, std::uint32_t* group);
  // Gives the file the owner and group. Returns 0 on success; the default
  // cannot and returns -1. Only a privileged process may give a file away.
  virtual int SetOwner(std::uint32_t user, std::uint32_t group);
  // Makes the file `size` bytes long; bytes past its old end read as zeros,
  // and take no room on the device where the file system allows. Returns 0
  // on success; the default cannot and returns -1, and the caller then
  // writes the zeros itself.
  virtual int Extend(std::int64_t size);

  // An advisory lock on the one byte at `offset` of this open file, shared
  // or exclusive, held by this File (not by the process: another File of the
  // same process conflicts with it) until Unlock or Close. With `wait` the
  // call blocks until the lock is granted; without, a conflicting lock makes
  // it return kBusy at once. kUnsupported when the file system or the File
  // has no such locks (the default). Locks never stop reads or writes.
  enum class LockResult { kLocked, kBusy, kUnsupported };
  virtual LockResult Lock(std::int64_t offset, bool exclusive, bool wait);
  virtual void Unlock(std::int64_t offset);
  // The offset of the first lock within the `length` bytes from `offset`
  // that another File holds and that an exclusive lock would conflict with,
  // or -1 when there is none or the file system cannot tell (the default).
  virtual std::int64_t FindLock(std::int64_t offset, std::int64_t length);
};

// Opens files and answers the clock and the thread id.
class KORVETH_EXPORT Env {
 public:
  virtual ~Env();
  // Opens `name` in `mode`. Returns the new File, which the caller owns
  // (destroying it closes the file), or null when the file cannot be opened
  // so. Only regular files are opened, and opening never blocks (a FIFO is
  // refused, not waited on). On failure errno tells why: EISDIR for a
  // directory, EINVAL for any other file that is not a regular file, else
  // the operating system's reason (ENOENT, EACCES ...).
  virtual std::unique_ptr<File> Open(const char* name, OpenMode mode) = 0;
  // Identity of the file that `name` names; false when there is none.
  virtual bool Identify(const char* name, FileId* id) = 0;
  // What `name` itself is (a link is told as a link, not followed), without
  // opening anything. Returns 0, or -1 with errno telling why (ENOENT when
  // nothing is there). The default asks Identify, and tells a regular file
  // or nothing.
  virtual int Look(const char* name, FileKind* kind);
  // Renames `from` to `to`, replacing a file at `to` in one step, and makes
  // the new name durable where the file system needs a step for it. Returns
  // 0 on success; on failure both names are as they were. The default
  // cannot and returns -1.
  virtual int Rename(const char* from, const char* to);
  // Renames `from` to `to` only where `to` names nothing (a link, even a
  // dangling one, counts as something): fails with EEXIST otherwise, both
  // names as they were. Durable as Rename. The platform's own Envs decide in
  // one step; the default asks Identify, then Rename, so it misses a
  // dangling link and a file created in between.
  virtual int RenameNew(const char* from, const char* to);
  // Removes the file `name`. Returns 0 on success. The default cannot and
  // returns -1.
  virtual int Remove(const char* name);
  // The bytes this process may still write on the file system that holds
  // `name` (a file or a directory) into `*bytes`. Returns 0 on success; the
  // default cannot tell and returns -1.
  virtual int FreeBytes(const char* name, std::int64_t* bytes);
  // Calls `each` with every name in the directory `dir` ("." and ".." left
  // out), in no order. Returns 0 on success; the default cannot and
  // returns -1.
  virtual int List(const char* dir, void (*each)(const char* name, void* context), void* context);
  // Makes the directory `name` for this user alone (mode 0700 on POSIX,
  // whatever the umask; on Windows it takes its parent's access list, as a
  // file created there does, and a user's temporary folder is their own).
  // Fails with EEXIST when anything is at `name`, a link included, so the
  // directory is never one that someone else put there. Returns 0 on
  // success, else -1 with errno telling why. The default cannot and returns
  // -1.
  virtual int MakePrivateDir(const char* name);
  // Removes the directory `name`, which must be empty. Returns 0 on
  // success, else -1 with errno telling why. The default cannot and returns
  // -1.
  virtual int RemoveDir(const char* name);
  // The name of the file that `name` names once every link in it is
  // followed, or "" when there is none or it cannot be told (the default
  // answers `name` itself).
  virtual std::string Resolve(const char* name);
  // The permission bits a file created now would get (0666 without the
  // process's umask) into `*bits`; false where the platform has none (the
  // default, and Windows).
  virtual bool NewFilePermissions(std::uint32_t* bits);
  // Whether no process with the id `pid` runs on this machine now; false
  // when it runs or this cannot be told (the default).
  virtual bool ProcessGone(std::int64_t pid);
  // Whole seconds since the Unix epoch, UTC.
  virtual std::int64_t Time64() = 0;
  // Seconds since the Unix epoch with the fraction, for log records.
  virtual double Now() = 0;
  // The calling thread's id in the operating system.
  virtual std::uint32_t ThreadId() = 0;
};

// The operating system's reason for the last failed call of the seam on the
// calling thread. The default Env and its Files note every failure of a
// system call here (errno, or on Windows the errno matching GetLastError);
// an Env of a test may note one to stand for a failure of the system. The
// store reads it when an operation fails, for its failure record
// (korveth/Failure.h), and clears it when an operation starts.
struct OsError {
  const char* call = nullptr;    // "open", "read", "write", ...; null: none noted
  int error = 0;                 // errno, 0 when the failure had none
  const char* reason = nullptr;  // words for a failure without an errno, else null
};
KORVETH_EXPORT void NoteOsError(const char* call, int error, const char* reason = nullptr);
KORVETH_EXPORT OsError LastOsError();
KORVETH_EXPORT void ClearOsError();

// The operating system's Env. Never null; lives for the whole process.
KORVETH_EXPORT Env* DefaultEnv();
// The Env in use: the one installed by SetEnv, otherwise DefaultEnv().
KORVETH_EXPORT Env* CurrentEnv();
// Installs `env` for every later file access (nullptr restores the default).
// The caller keeps ownership and keeps it alive while it is installed.
KORVETH_EXPORT void SetEnv(Env* env);

// Replaces the clock that stamps writes (nullptr restores the Env's clock).
// This is the clock hook for tests: a fake clock installs its function here
// and leaves the Env alone, so it combines with any Env a test installs. The
// Env's Time64 is the operating system's clock; Now (log record times) is not
// affected by the time source.
KORVETH_EXPORT void SetTimeSource(std::int64_t (*source)());
// The current stamp: the time source if one is set, else CurrentEnv()->Time64().
KORVETH_EXPORT std::int64_t Time64();
// CurrentEnv()->ThreadId().
KORVETH_EXPORT std::uint32_t CurrentThreadId();
// The operating system's id of this process.
KORVETH_EXPORT std::int64_t CurrentProcessId();

}  // namespace platform
}  // namespace korveth

#endif  // KORVETH_PLATFORM_H
