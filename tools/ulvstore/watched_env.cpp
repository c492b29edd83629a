/*
 * Stands between the library and the platform's Env to remember which file call failed and with
 * what errno. While a watch is the current Env, the files it opens are wrapped so that their
 * failures come back to it, and Blame turns the one most worth telling into a line with the name
 * the user knows. Wrapped files and the watch share a cell holding the watch's address, which its
 * destructor clears, so files may outlive it. Watches can be stacked and may go in any order.
 */
#include "watched_env.h"

#include <cerrno>
#include <cstring>

namespace ulvstore {

namespace {

using korveth::platform::File;
using korveth::platform::FileId;

// Forwards every call and tells the Env of the ones that fail with an errno.
// errno is cleared first: a short read at the end of a file is no failure
// and sets none.
class WatchedFile : public File {
 public:
  // Takes ownership of `file`. The shared cell is kept instead of `env` itself, which may be gone
  // by the time a call fails.
  WatchedFile(File* file, std::string name, WatchedEnv* env)
      : _file(file), _name(std::move(name)), _env(env->alive()) {}
  ~WatchedFile() override { delete _file; }

  int Seek(std::int64_t offset) override {
    errno = 0;
    const int r = _file->Seek(offset);
    // A failed seek or read does not count as output, so it is blamed only while no output call
    // has failed.
    if (r != 0) Report(false);
    return r;
  }
  std::size_t Read(void* buffer, std::size_t length) override {
    errno = 0;
    const std::size_t n = _file->Read(buffer, length);
    if (n < length) Report(false);
    return n;
  }
  std::size_t Write(const void* data, std::size_t length) override {
    errno = 0;
    const std::size_t n = _file->Write(data, length);
    if (n < length) Report(true);
    return n;
  }
  std::size_t Write2(const void* first, std::size_t first_length, const void* second,
                     std::size_t second_length) override {
    errno = 0;
    const std::size_t n = _file->Write2(first, first_length, second, second_length);
    if (n < first_length + second_length) Report(true);
    return n;
  }
  std::size_t WriteGathered(const korveth::platform::Piece* pieces, std::size_t count) override {
    errno = 0;
    // The sum tells a short write from a full one: pieces of 16 and 100 bytes ask for 116, so a
    // result of 50 is reported if errno was set.
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += pieces[i].length;
    const std::size_t n = _file->WriteGathered(pieces, count);
    if (n < total) Report(true);
    return n;
  }
  const void* View(std::int64_t offset, std::size_t length) override {
    return _file->View(offset, length);
  }
  void ReleaseLoaded() override { _file->ReleaseLoaded(); }
  int Flush() override {
    errno = 0;
    const int r = _file->Flush();
    if (r != 0) Report(true);
    return r;
  }
  int Sync() override {
    errno = 0;
    const int r = _file->Sync();
    if (r != 0) Report(true);
    return r;
  }
  int Close() override {
    errno = 0;
    const int r = _file->Close();
    if (r != 0) Report(true);
    return r;
  }
  std::int64_t Size() override { return _file->Size(); }
  bool Identity(FileId* id) override { return _file->Identity(id); }
  std::int64_t LinkCount() override { return _file->LinkCount(); }
  bool Permissions(std::uint32_t* bits) override { return _file->Permissions(bits); }
  int SetPermissions(std::uint32_t bits) override {
    errno = 0;
    const int r = _file->SetPermissions(bits);
    if (r != 0) Report(true);
    return r;
  }
  bool Owner(std::uint32_t* user, std::uint32_t* group) override {
    return _file->Owner(user, group);
  }
  // Unlike SetPermissions, a failure here is not reported and leaves the blame as it was.
  int SetOwner(std::uint32_t user, std::uint32_t group) override {
    return _file->SetOwner(user, group);
  }
  int Extend(std::int64_t size) override {
    errno = 0;
    const int r = _file->Extend(size);
    if (r != 0) Report(true);
    return r;
  }
  // The library serialises writers through these; a wrapper without them
  // would turn the locks off.
  LockResult Lock(std::int64_t offset, bool exclusive, bool wait) override {
    return _file->Lock(offset, exclusive, wait);
  }
  void Unlock(std::int64_t offset) override { _file->Unlock(offset); }
  std::int64_t FindLock(std::int64_t offset, std::int64_t length) override {
    return _file->FindLock(offset, length);
  }

 private:
  // Must be called straight after the forwarded call, while errno is still the one that call left.
  // When the cell is null the watch is gone and the failure is dropped.
  void Report(bool output) {
    if (errno != 0 && *_env != nullptr) (*_env)->Failed(_name, errno, output);
  }

  File* _file;
  std::string _name;
  std::shared_ptr<WatchedEnv*> _env;
};

}  // namespace

// The current Env is taken as the base before this one is installed; the other way round the watch
// would forward to itself.
WatchedEnv::WatchedEnv()
    : _base(korveth::platform::CurrentEnv()), _alive(std::make_shared<WatchedEnv*>(this)) {
  korveth::platform::SetEnv(this);
}

// The cell is cleared first, so that files still open stop reporting. Then the watch takes itself
// out of the chain, either by putting its base back or by relinking the watch that wraps it.
WatchedEnv::~WatchedEnv() {
  *_alive = nullptr;
  korveth::platform::Env* current = korveth::platform::CurrentEnv();
  if (current == this) {
    korveth::platform::SetEnv(_base == korveth::platform::DefaultEnv() ? nullptr : _base);
    return;
  }
  // A later watch still runs: it now wraps what this one wrapped.
  for (auto* watch = dynamic_cast<WatchedEnv*>(current); watch != nullptr;
       watch = dynamic_cast<WatchedEnv*>(watch->_base)) {
    // With watch B made after A, B forwards to A. If A goes first, B gets A's base and stays
    // current, instead of forwarding to a destroyed object.
    if (watch->_base == this) {
      watch->_base = _base;
      return;
    }
  }
}

// The name is looked up only when a failure is described, so it also applies to failures recorded
// earlier. A second call with the same prefix replaces the name.
void WatchedEnv::Show(const std::string& prefix, const std::string& shown) {
  _shown[prefix] = shown;
}

// Keeps the first output failure and the latest of any kind, since one failed write can bring on
// others. If a write fails with ENOSPC and a later removal with ENOENT, Blame still tells of
// ENOSPC. Callers pass a nonzero `error`, as 0 means that nothing is recorded.
void WatchedEnv::Failed(const std::string& name, int error, bool output) {
  if (output && _first_output._error == 0) _first_output = {name, error};
  _last = {name, error};
}

// Names are matched by their beginning, so the rest of a temporary name need not be known. With
// the prefix "s.new." shown as "s", a failure on "s.new.12" reads "s: " and the reason. A name
// that matches no prefix is told as it is.
std::string WatchedEnv::Describe(const Failure& f) const {
  for (const auto& shown : _shown)
    if (f._name.compare(0, shown.first.size(), shown.first) == 0)
      return shown.second + ": " + std::strerror(f._error);
  return f._name + ": " + std::strerror(f._error);
}

std::string WatchedEnv::Blame() const {
  if (_first_output._error != 0) return Describe(_first_output);
  if (_last._error != 0) return Describe(_last);
  return "";
}

std::unique_ptr<File> WatchedEnv::Open(const char* name, korveth::platform::OpenMode mode) {
  errno = 0;
  File* f = _base->Open(name, mode).release();
  if (f == nullptr) {
    // Failing to create a file counts as an output failure, failing to open one in another mode
    // does not. Without an errno there is no reason to tell, so nothing is recorded.
    if (errno != 0)
      Failed(name, errno,
             mode == korveth::platform::OpenMode::kCreate ||
                 mode == korveth::platform::OpenMode::kCreateNew);
    return nullptr;
  }
  // The wrapper owns the released file from here on and deletes it with itself.
  return std::unique_ptr<File>(new WatchedFile(f, name, this));
}

bool WatchedEnv::Identify(const char* name, FileId* id) { return _base->Identify(name, id); }
int WatchedEnv::Look(const char* name, korveth::platform::FileKind* kind) {
  return _base->Look(name, kind);
}

// The failure is recorded under the destination, so the message names the file that was to appear,
// not the one being moved.
int WatchedEnv::Rename(const char* from, const char* to) {
  errno = 0;
  const int r = _base->Rename(from, to);
  if (r != 0 && errno != 0) Failed(to, errno, true);
  return r;
}

int WatchedEnv::RenameNew(const char* from, const char* to) {
  errno = 0;
  const int r = _base->RenameNew(from, to);
  if (r != 0 && errno != 0) Failed(to, errno, true);
  return r;
}

// A failed removal counts as output, but an output failure recorded earlier still comes first in
// Blame.
int WatchedEnv::Remove(const char* name) {
  errno = 0;
  const int r = _base->Remove(name);
  if (r != 0 && errno != 0) Failed(name, errno, true);
  return r;
}
// This call and those below go straight to the base and their failures are not recorded, so Blame
// knows nothing of them.
int WatchedEnv::FreeBytes(const char* name, std::int64_t* bytes) {
  return _base->FreeBytes(name, bytes);
}
int WatchedEnv::List(const char* dir, void (*each)(const char* name, void* context),
                     void* context) {
  return _base->List(dir, each, context);
}
int WatchedEnv::MakePrivateDir(const char* name) { return _base->MakePrivateDir(name); }
int WatchedEnv::RemoveDir(const char* name) { return _base->RemoveDir(name); }
std::string WatchedEnv::Resolve(const char* name) { return _base->Resolve(name); }
bool WatchedEnv::NewFilePermissions(std::uint32_t* bits) {
  return _base->NewFilePermissions(bits);
}
bool WatchedEnv::ProcessGone(std::int64_t pid) { return _base->ProcessGone(pid); }
std::int64_t WatchedEnv::Time64() { return _base->Time64(); }
double WatchedEnv::Now() { return _base->Now(); }
std::uint32_t WatchedEnv::ThreadId() { return _base->ThreadId(); }

}  // namespace ulvstore
