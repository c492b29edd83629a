// The temporary file and its rename; see korveth/NewFile.h.
#include "korveth/NewFile.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "korveth/Platform.h"
#include "korveth/WriterClaim.h"

#ifdef _WIN32
#include <io.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace korveth {

namespace {

std::string Reason(int error) {
  // Zero means the failed call left no error code, and strerror(0) would describe a success.
  if (error == 0) return "failed";
  return std::strerror(error);
}

std::size_t LastSlash(const std::string& path) {
#ifdef _WIN32
  // The colon counts as a separator so that a drive-relative name such as "C:a.txt" splits after
  // its drive.
  return path.find_last_of("/\\:");
#else
  return path.find_last_of('/');
#endif
}

std::string DirectoryOf(const std::string& path) {
  // "a.txt" gives ".", "/a.txt" gives "/" and "out/a.txt" gives "out". The root needs its own
  // case, or it would come out empty.
  const std::size_t slash = LastSlash(path);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

// The temporary files a signal handler removes: names a living NewFile
// holds, as plain C strings, so that the handler needs no allocation.
constexpr int kSlots = 64;
// A null entry is a free slot. A non-null one owns a malloc'ed copy that Release frees.
std::atomic<char*> g_held[kSlots];

// Returns the slot taken, or -1 when memory or slots run out. The NewFile works all the same then,
// but the handler does not know its name.
int Hold(const std::string& name) {
  char* copy = static_cast<char*>(std::malloc(name.size() + 1));
  if (copy == nullptr) return -1;
  std::memcpy(copy, name.c_str(), name.size() + 1);
  for (int i = 0; i < kSlots; ++i) {
    // Set again each round, because a failed exchange overwrites it with the pointer found in the
    // slot.
    char* empty = nullptr;
    if (g_held[i].compare_exchange_strong(empty, copy)) return i;
  }
  std::free(copy);
  return -1;
}

// Accepts the -1 of a failed Hold or an earlier release. The entry turns null before the memory is
// freed, so a later load no longer finds the pointer.
void Release(int slot) {
  if (slot < 0) return;
  std::free(g_held[slot].exchange(nullptr));
}

extern "C" void OnEndingSignal(int sig) {
  for (int i = 0; i < kSlots; ++i) {
    if (char* name = g_held[i].load()) {
#ifdef _WIN32
      ::_unlink(name);
#else
      ::unlink(name);
#endif
    }
  }
  // With the default action back, raising the signal again ends the process as that signal would
  // have, and its parent sees the true cause.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::uint64_t RandomBits() {
  static std::atomic<std::uint64_t> counter{0};
  std::random_device device;
  std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  bits ^= static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  // The counter keeps two calls in this process apart even if the device repeats itself and the
  // clock has not moved.
  bits ^= ++counter * 0x9E3779B97F4A7C15ull;
  return bits;
}

// Holds SIGINT, SIGTERM and SIGHUP back for its life, so that a file is
// never made without being known to the signal handler.
class SignalsHeld {
 public:
#ifdef _WIN32
  SignalsHeld() {}
#else
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &held, &_before);
  }
  // Puts the earlier mask back rather than unblocking the three, so a signal the caller had
  // already blocked stays blocked.
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &_before, nullptr); }

 private:
  sigset_t _before;
#endif
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

struct StaleSearch {
  platform::Env* env;
  std::string dir;
  std::string prefix;  // ".NAME.tmp-"
};

// A name ".NAME.tmp-PID-HEX" of a process that is gone.
void RemoveIfStale(const char* name, void* context) {
  StaleSearch& search = *static_cast<StaleSearch*>(context);
  const std::string entry(name);
  if (entry.compare(0, search.prefix.size(), search.prefix) != 0) return;
  std::size_t at = search.prefix.size();
  std::int64_t pid = 0;
  std::size_t digits = 0;
  // Twelve digits cannot overflow the number; a thirteenth is left in place and fails the test for
  // '-' below.
  while (at < entry.size() && entry[at] >= '0' && entry[at] <= '9' && digits < 12) {
    pid = pid * 10 + (entry[at] - '0');
    ++at;
    ++digits;
  }
  if (digits == 0 || at >= entry.size() || entry[at] != '-') return;
  for (++at; at < entry.size(); ++at)
    if (!std::isxdigit(static_cast<unsigned char>(entry[at]))) return;
  // A process that still runs may be writing its file, so only the leftovers of one that has ended
  // are removed.
  if (!search.env->ProcessGone(pid)) return;
  search.env->Remove((search.dir + "/" + entry).c_str());
}

}  // namespace

FileError::FileError(const std::string& path, int error)
    : std::runtime_error(path + ": " + Reason(error)), _path(path), _error(error) {}

FileError::FileError(const std::string& path, const std::string& reason)
    : std::runtime_error(path + ": " + reason), _path(path), _error(0) {}

FileError::FileError(const std::string& path, int error, const std::string& reason)
    : std::runtime_error(path + ": " + reason), _path(path), _error(error) {}

// "out/a.txt" gives "out/.a.txt.tmp-". Staying in the target's directory lets the final rename
// work within one file system.
std::string TemporaryPrefixOf(const std::string& target) {
  const std::size_t slash = LastSlash(target);
  if (slash == std::string::npos) return "." + target + ".tmp-";
  return target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".tmp-";
}

NewFile::NewFile(const std::string& target, bool follow_link) : _target(target) {
  platform::Env* env = platform::CurrentEnv();
  if (follow_link) {
    // With the link resolved, the rename replaces the file it names and not the link itself. An
    // empty result keeps the name as given.
    const std::string real = env->Resolve(target.c_str());
    if (!real.empty()) _target = real;
  }
  const std::string prefix = TemporaryPrefixOf(_target);
  StaleSearch search{env, DirectoryOf(_target), prefix.substr(LastSlash(prefix) + 1)};
  env->List(search.dir.c_str(), RemoveIfStale, &search);

  // The longest tail is 20 characters of process number, a dash, 16 hex digits and the terminator:
  // 38 in all.
  char tail[40];
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::snprintf(tail, sizeof tail, "%lld-%016llx",
                  static_cast<long long>(platform::CurrentProcessId()),
                  static_cast<unsigned long long>(RandomBits()));
    const std::string name = prefix + tail;
    // Known to the handler only once it is ours, so that a signal never
    // removes a name this process did not create; the signals wait while
    // the file is made and recorded.
    int error;
    {
      const SignalsHeld held;
      errno = 0;
      _file = env->Open(name.c_str(), platform::OpenMode::kCreateNew).release();
      // Taken before Hold and the restored signal mask can change errno.
      error = errno;
      if (_file != nullptr) {
        _temporary = name;
        _slot = Hold(name);
      }
    }
    if (_file != nullptr) return;
    // An Env that notes its failures rather than leaving errno.
    if (error == 0) error = platform::LastOsError().error;
    // Only a name already in use is worth another try with new random bits.
    if (error != EEXIST) throw FileError(_target, error);
  }
  throw FileError(_target, "cannot make a temporary file with a unique name");
}

NewFile::~NewFile() {
  // This also covers a file that was finished but never renamed.
  if (!_committed) Abandon();
}

void NewFile::KeepAttributesOf(platform::File& original) {
  _have_attributes = original.Permissions(&_bits);
  _have_owner = original.Owner(&_user, &_group);
}

void NewFile::fail(int error) {
  Abandon();
  throw FileError(_target, error);
}

void NewFile::fail(int error, const std::string& reason) {
  Abandon();
  throw FileError(_target, error, reason);
}

void NewFile::Finish() {
  if (_file == nullptr) {
    if (_temporary.empty()) throw FileError(_target, "the new file was abandoned");
    return;
  }
  platform::Env* env = platform::CurrentEnv();
  if (!_have_attributes && !_have_owner) {
    // A regular file replaced keeps its bits and owner; a link's target,
    // or a file of another kind, lends the new file nothing.
    platform::FileKind there;
    if (env->Look(_target.c_str(), &there) == 0 && there.type == platform::FileKind::kRegular &&
        there.has_attributes) {
      _have_attributes = _have_owner = true;
      _bits = there.bits;
      _user = there.user;
      _group = there.group;
    }
    if (!_have_attributes) _have_attributes = env->NewFilePermissions(&_bits);
  }
  // Set-user-id, set-group-id and sticky bits are never carried over to a
  // file whose content is new.
  _bits &= 0777u;
  errno = 0;
  if (_file->Flush() != 0 || _file->Sync() != 0) fail(errno);
  if (_have_owner) {
    std::uint32_t user = 0, group = 0;
    // Only root may give a file away; another process keeps what it can.
    if (_file->Owner(&user, &group) && (user != _user || group != _group) &&
        _file->SetOwner(_user, _group) != 0) {
      _file->SetOwner(user, _group);
    }
  }
  // After the owner: a change of owner clears the set-id bits.
  if (_have_attributes && _file->SetPermissions(_bits) != 0) fail(errno);
  platform::File* file = _file;
  _file = nullptr;
  errno = 0;
  const int closed = file->Close();
  const int error = errno;
  delete file;
  if (closed != 0) fail(error);
}

void NewFile::Commit() { put_in_place(kReplace); }

void NewFile::CommitNew() { put_in_place(kOnlyNew); }

void NewFile::CommitClaimed() { put_in_place(kClaimedByCaller); }

void NewFile::put_in_place(commit how) {
  platform::Env* env = platform::CurrentEnv();
  std::unique_ptr<WriterClaim> claim;
  if (how != kOnlyNew && !_committed && !_temporary.empty()) {
    for (int attempt = 0;; ++attempt) {
      platform::FileKind there;
      if (env->Look(_target.c_str(), &there) != 0 || there.type == platform::FileKind::kLink) break;
      if (there.type == platform::FileKind::kDirectory) fail(EISDIR);
      if (there.type != platform::FileKind::kRegular) fail(0, "not a regular file");
      // A rename gives one name a new file; the others would keep the old.
      if (there.links > 1)
        fail(EMLINK, "has " + std::to_string(there.links) +
                         " hard links; replacing it would split them");
      if (how == kClaimedByCaller) break;
      // The file replaced may be a store that a program writes: take the
      // claim that keeps every writer out, and hold it across the rename,
      // so that no writer opens the old file in between (one that waits to
      // open finds the new file at the name once the claim ends).
      try {
        claim.reset(new WriterClaim(_target, WriterClaim::Scope::kAllWriters));
      } catch (const char*) {
        // A file this process may not write: no writer of this process's
        // kind has it open for writing through this user; replaced as the
        // directory allows.
        claim.reset();
        break;
      }
      if (!claim->Held()) {
        std::string why = claim->Refusal();
        if (why.compare(0, _target.size() + 1, _target + " ") == 0)
          why = why.substr(_target.size() + 1);
        if (why.compare(0, 3, "is ") == 0) why = why.substr(3);
        fail(EBUSY, "busy: " + why);
      }
      if (claim->Covers(_target)) break;
      // Another file took the name since it was looked at.
      claim.reset();
      if (attempt >= 8) fail(EBUSY, "busy: replaced again and again while being claimed");
    }
  }
  Finish();
  if (_committed) return;
#ifdef _WIN32
  // Windows replaces no file that is open: the claim is given up first. A
  // writer that opens the old file in between holds it open, and the rename
  // then fails with the old file as it was.
  claim.reset();
#endif
  errno = 0;
  const int renamed = how == kOnlyNew ? env->RenameNew(_temporary.c_str(), _target.c_str())
                                      : env->Rename(_temporary.c_str(), _target.c_str());
  if (renamed != 0) fail(errno);
  _committed = true;
  Release(_slot);
  _slot = -1;
}

void NewFile::Abandon() {
  if (_file != nullptr) {
    _file->Close();
    delete _file;
    _file = nullptr;
  }
  // Keeps the handler from running on this thread between the removal and the release of the slot.
  const SignalsHeld held;
  if (!_temporary.empty() && !_committed) {
    // The removal must not disturb the errno a caller may still want to read.
    const int saved = errno;
    platform::CurrentEnv()->Remove(_temporary.c_str());
    errno = saved;
    _temporary.clear();
  }
  Release(_slot);
  _slot = -1;
}

void NewFile::CleanUpOnSignals() {
#ifdef _WIN32
  for (int sig : {SIGINT, SIGTERM, SIGBREAK}) {
    void (*previous)(int) = std::signal(sig, OnEndingSignal);
    // A handler or an ignored state set earlier by the program is put back.
    if (previous != SIG_DFL) std::signal(sig, previous);
  }
#else
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction now;
    // A signal the process was started with ignored, as nohup does with SIGHUP, stays ignored.
    if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnEndingSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
  // Ignored, a write past the file size limit fails with EFBIG instead of killing the process, so
  // the usual error path removes the temporary file.
  struct sigaction now;
  if (::sigaction(SIGXFSZ, nullptr, &now) == 0 && now.sa_handler == SIG_DFL)
    ::signal(SIGXFSZ, SIG_IGN);
#endif
}

}  // namespace korveth
