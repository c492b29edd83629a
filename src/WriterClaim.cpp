// The whole-run writer claim: an exclusive lock on the claim's byte, and a
// lock on the byte that names the holder's process.
#include "korveth/WriterClaim.h"

#include <utility>

#include "Trace.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"

namespace korveth {

using platform::File;

namespace {

// How often a claim follows its file name to a file that replaced the one it
// opened before it gives up.
constexpr int kFollowAttempts = 8;

}  // namespace

WriterClaim::WriterClaim(const std::string& file_name, Scope scope)
    : _file(nullptr),
      _scope(scope),
      _held(false),
      _locked(false),
      _all_writers(false),
      _owner_at(0),
      _holder_pid(0) {
  for (int attempt = 0; attempt < kFollowAttempts; ++attempt) {
    // Exclusive locks need a descriptor open for writing.
    _file = platform::CurrentEnv()->Open(file_name.c_str(), platform::OpenMode::kUpdate).release();
    if (!_file) throw "Can't open file for claim.";
    take(file_name);
    // A claim on a file that a compaction has just renamed away claims
    // nothing anyone still opens.
    if (!_held || !_locked || Covers(file_name)) return;
    Release();
  }
  _refusal = file_name + " was replaced again and again while it was claimed";
}

void WriterClaim::take(const std::string& file_name) {
  const File::LockResult claim = _file->Lock(format::kClaimLockAt, true, false);
  if (claim == File::LockResult::kUnsupported) {
    ulv::tell_no_lock(false);
    _held = true;
    return;
  }
  if (claim == File::LockResult::kBusy) {
    const std::int64_t owner = _file->FindLock(format::kClaimOwnerAt, format::kClaimOwnerSpan);
    if (owner >= format::kClaimOwnerAt) _holder_pid = owner - format::kClaimOwnerAt;
    _refusal = file_name + " is claimed by another writer";
    if (_holder_pid > 0) _refusal += " (pid " + std::to_string(_holder_pid) + ")";
    Release();
    return;
  }
  _locked = true;
  if (_scope == Scope::kAllWriters) {
    // Every object open for writing holds a shared lock on this byte; an
    // exclusive one is granted only when there is none.
    if (_file->Lock(format::kOpenLockAt, true, false) == File::LockResult::kBusy) {
      _refusal = file_name + " is open for writing elsewhere";
      Release();
      return;
    }
    _all_writers = true;
  }
  const std::int64_t pid = platform::CurrentProcessId();
  if (pid > 0 && pid < format::kClaimOwnerSpan &&
      _file->Lock(format::kClaimOwnerAt + pid, true, false) == File::LockResult::kLocked) {
    _owner_at = format::kClaimOwnerAt + pid;
  }
  _held = true;
}

bool WriterClaim::Covers(const std::string& file_name) const {
  if (!_held || !_file) return false;
  platform::FileId held, named;
  if (!_file->Identity(&held) || !platform::CurrentEnv()->Identify(file_name.c_str(), &named)) {
    return false;
  }
  return held == named;
}

void WriterClaim::Swap(WriterClaim& other) {
  std::swap(_file, other._file);
  std::swap(_scope, other._scope);
  std::swap(_held, other._held);
  std::swap(_locked, other._locked);
  std::swap(_all_writers, other._all_writers);
  std::swap(_owner_at, other._owner_at);
  std::swap(_holder_pid, other._holder_pid);
  std::swap(_refusal, other._refusal);
}

WriterClaim::~WriterClaim() { Release(); }

void WriterClaim::Release() {
  if (!_file) return;
  // Closing the file drops its locks too; unlocking first says so plainly
  // on every platform.
  if (_owner_at != 0) _file->Unlock(_owner_at);
  if (_all_writers) _file->Unlock(format::kOpenLockAt);
  if (_locked) _file->Unlock(format::kClaimLockAt);
  _file->Close();
  delete _file;
  _file = nullptr;
  _held = false;
  _locked = false;
  _all_writers = false;
  _owner_at = 0;
}

}  // namespace korveth
