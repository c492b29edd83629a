// The whole-run writer claim: an exclusive lock on the claim's byte, and a
// lock on the byte that names the holder's process.
#include "korveth/WriterClaim.h"

#include <thread>
#include <utility>

#include "Trace.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"

namespace korveth {

using platform::File;

// The locks end when the last of the claim and the object writing under it
// lets go.
struct WriterClaim::hold {
  File* file = nullptr;
  bool locked = false;
  bool all_writers = false;
  std::int64_t owner_at = 0;
  // An object writes under the claim.
  bool lent = false;

  hold() = default;
  hold(const hold&) = delete;
  hold& operator=(const hold&) = delete;
  ~hold() {
    if (!file) return;
    // Closing the file drops its locks too; unlocking first says so plainly
    // on every platform.
    if (owner_at != 0) file->Unlock(owner_at);
    if (all_writers) file->Unlock(format::kOpenLockAt);
    if (locked) file->Unlock(format::kClaimLockAt);
    file->Close();
    delete file;
  }
};

namespace {

// How often a claim follows its file name to a file that replaced the one it
// opened before it gives up.
constexpr int kFollowAttempts = 8;

}  // namespace

WriterClaim::WriterClaim(const std::string& file_name, Scope scope)
    : _scope(scope), _held(false), _holder_pid(0) {
  for (int attempt = 0; attempt < kFollowAttempts; ++attempt) {
    // Exclusive locks need a descriptor open for writing.
    File* file =
        platform::CurrentEnv()->Open(file_name.c_str(), platform::OpenMode::kUpdate).release();
    if (!file) throw "Can't open file for claim.";
    _hold = std::make_shared<hold>();
    _hold->file = file;
    take(file_name);
    // A claim on a file that a compaction has just renamed away claims
    // nothing anyone still opens.
    if (!_held || !_hold || !_hold->locked || Covers(file_name)) return;
    Release();
  }
  _refusal = file_name + " was replaced again and again while it was claimed";
}

WriterClaim::WriterClaim(const std::string& file_name, Scope scope,
                         std::optional<std::chrono::milliseconds> wait_timeout,
                         const std::function<bool()>& interrupted)
    : WriterClaim(file_name, scope) {
  const auto start = std::chrono::steady_clock::now();
  while (!_held) {
    const auto waited = std::chrono::steady_clock::now() - start;
    if (wait_timeout && waited >= *wait_timeout) return;
    if (interrupted && interrupted()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    WriterClaim again(file_name, scope);
    Swap(again);
  }
}

void WriterClaim::take(const std::string& file_name) {
  File* file = _hold->file;
  const File::LockResult claim = file->Lock(format::kClaimLockAt, true, false);
  if (claim == File::LockResult::kUnsupported) {
    ulv::tell_no_lock(false);
    _held = true;
    return;
  }
  if (claim == File::LockResult::kBusy) {
    const std::int64_t owner = file->FindLock(format::kClaimOwnerAt, format::kClaimOwnerSpan);
    if (owner >= format::kClaimOwnerAt) _holder_pid = owner - format::kClaimOwnerAt;
    _refusal = file_name + " is claimed by another writer";
    if (_holder_pid > 0) _refusal += " (pid " + std::to_string(_holder_pid) + ")";
    Release();
    return;
  }
  _hold->locked = true;
  if (_scope == Scope::kAllWriters) {
    // Every object open for writing holds a shared lock on this byte; an
    // exclusive one is granted only when there is none.
    if (file->Lock(format::kOpenLockAt, true, false) == File::LockResult::kBusy) {
      _refusal = file_name + " is open for writing elsewhere";
      Release();
      return;
    }
    _hold->all_writers = true;
  }
  const std::int64_t pid = platform::CurrentProcessId();
  if (pid > 0 && pid < format::kClaimOwnerSpan &&
      file->Lock(format::kClaimOwnerAt + pid, true, false) == File::LockResult::kLocked) {
    _hold->owner_at = format::kClaimOwnerAt + pid;
  }
  _held = true;
}

bool WriterClaim::Covers(const std::string& file_name) const {
  if (!_held || !_hold || !_hold->file) return false;
  platform::FileId held, named;
  if (!_hold->file->Identity(&held) ||
      !platform::CurrentEnv()->Identify(file_name.c_str(), &named)) {
    return false;
  }
  return held == named;
}

std::shared_ptr<WriterClaim::hold> WriterClaim::share_with(File* file, bool* taken) const {
  *taken = false;
  if (!_held || !_hold || !_hold->all_writers || !file) return nullptr;
  platform::FileId held, opened;
  if (!_hold->file->Identity(&held) || !file->Identity(&opened) || !(held == opened)) {
    return nullptr;
  }
  if (_hold->lent) {
    *taken = true;
    return nullptr;
  }
  _hold->lent = true;
  return _hold;
}

void WriterClaim::give_back(std::shared_ptr<hold>& share) {
  if (!share) return;
  share->lent = false;
  share.reset();
}

void WriterClaim::Swap(WriterClaim& other) {
  std::swap(_hold, other._hold);
  std::swap(_scope, other._scope);
  std::swap(_held, other._held);
  std::swap(_holder_pid, other._holder_pid);
  std::swap(_refusal, other._refusal);
}

WriterClaim::~WriterClaim() { Release(); }

void WriterClaim::Release() {
  _hold.reset();
  _held = false;
}

}  // namespace korveth
