// A whole-run claim on a store file for a program that must be its only
// claimed writer for a while (a recorder, a compaction).
//
// The claim is an advisory lock on a byte of its own, apart from the lock
// that each writing operation takes: the holder's own objects go on writing
// in turn with any other writer, and a second claimant is refused at once,
// without waiting. A claim never stops a writer that does not ask for one,
// and never stops a reader.
#ifndef KORVETH_WRITERCLAIM_H
#define KORVETH_WRITERCLAIM_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "korveth/Export.h"

namespace korveth {
namespace platform {
class File;
}
namespace ulv {
class Persistence;
}

class KORVETH_EXPORT WriterClaim {
 public:
  enum class Scope {
    // Refused while another claim is held.
    kClaimants,
    // Refused also while any object, in this process or another, has the
    // store open in create_mode or append_mode; for an operation that
    // replaces the file, or for a recorder that wants its writes without a
    // lock each. While this claim is held, an object that opens the store
    // for writing waits in its constructor until the claim ends, except the
    // one object that the holder opens under the claim (Persistence's
    // constructor that takes a claim): that one writes without a lock per
    // operation, and keeps the claim in force until it closes.
    kAllWriters,
  };

  // Claims the store in `file_name`, an existing file that this process may
  // write, and holds the claim until Release or destruction. Never waits:
  // when another holds the claim, or (kAllWriters) has the store open for
  // writing, the object comes out not held, and says why. When the file
  // system has no locks the claim cannot be enforced: it is held, and the
  // log says once at severity 1 that writers are not serialised. Throws
  // "Can't open file for claim." when the file cannot be opened for writing.
  // The claim is on the file that `file_name` names once it is held: one
  // taken while a compaction replaced the file follows to the new file.
  explicit WriterClaim(const std::string& file_name, Scope scope = Scope::kClaimants);
  // As above, but while refused asks again every 10 ms until the claim is
  // held, `wait_timeout` has passed (nullopt: no end; 0 asks once) or
  // `interrupted` returns true; then comes out held or not, as above.
  WriterClaim(const std::string& file_name, Scope scope,
              std::optional<std::chrono::milliseconds> wait_timeout,
              const std::function<bool()>& interrupted = {});
  ~WriterClaim();
  WriterClaim(const WriterClaim&) = delete;
  WriterClaim& operator=(const WriterClaim&) = delete;

  // Whether this object holds the claim.
  bool Held() const { return _held; }
  // When refused by another claim: the holder's process id, where the
  // operating system tells it (Linux does; Windows does not), else 0.
  std::int64_t HolderPid() const { return _holder_pid; }
  // When refused: one line naming the file and the reason, such as
  // "s.ulv is claimed by another writer (pid 4242)" or "s.ulv is open for
  // writing elsewhere"; empty when held.
  const std::string& Refusal() const { return _refusal; }
  // Gives the claim up; a second call does nothing. An object opened under
  // the claim (see Persistence) keeps it in force until that object closes.
  void Release();

  // The scope asked for.
  Scope scope() const { return _scope; }
  // Whether this object holds the claim on the file that `file_name` names
  // now (a compaction may have put another file in its place).
  bool Covers(const std::string& file_name) const;
  // Exchanges the claims (and the files they are on) of two objects.
  void Swap(WriterClaim& other);

  // The claim's file and the locks held on it, shared with the object that
  // writes under the claim, so that they last as long as either needs them.
  struct hold;

 private:
  friend class ulv::Persistence;

  // Takes the claim on the file open as `_hold->file`.
  void take(const std::string& file_name);
  // For an object that has `file` open to write under this claim: a share
  // of the claim when it keeps every other writer out of that very file
  // (Scope::kAllWriters, enforced by locks, and no other object writing
  // under it), else null; the object then writes under it until it gives
  // the share back. `*taken` tells whether it is null because another
  // object writes under the claim.
  std::shared_ptr<hold> share_with(platform::File* file, bool* taken) const;
  // Ends the share of an object that closes.
  static void give_back(std::shared_ptr<hold>& share);

  std::shared_ptr<hold> _hold;
  Scope _scope;
  bool _held;
  std::int64_t _holder_pid;
  std::string _refusal;
};

}  // namespace korveth

#endif  // KORVETH_WRITERCLAIM_H
