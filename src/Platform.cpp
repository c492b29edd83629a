// The portable part of the platform seam: the process-wide choice of Env and
// time source, and what every File shares. The operating system's Env is in
// PlatformPosix.cpp or PlatformWin.cpp, whichever the build lists.
#include "korveth/Platform.h"

#include <atomic>
#include <cerrno>

#include "korveth/Crc32c.h"

namespace korveth {
namespace platform {

// Supplies base-class fallbacks that either report an operation as unsupported or build it from
// other virtual calls, so a simple Env or File can leave them alone and a fuller one overrides
// them. Callers reach the system through CurrentEnv, which prefers an installed Env to the
// default; Time64 consults a separate time source before that. Both choices are shared by the
// whole process, while the last noted system error is kept per thread.
File::~File() {}
Env::~Env() {}

int File::Sync() { return -1; }
bool File::Permissions(std::uint32_t*) { return false; }
int File::SetPermissions(std::uint32_t) { return -1; }
int Env::Rename(const char*, const char*) { return -1; }
int Env::RenameNew(const char* from, const char* to) {
  FileId id;
  // A plain rename may replace its target, so an existing name is refused before Rename runs.
  if (Identify(to, &id)) {
    errno = EEXIST;
    return -1;
  }
  return Rename(from, to);
}
int Env::Remove(const char*) { return -1; }
// Built on Identify alone: whatever it finds is reported as regular, and the fields not set here
// keep their defaults.
int Env::Look(const char* name, FileKind* kind) {
  *kind = FileKind();
  if (!Identify(name, &kind->id)) {
    errno = ENOENT;
    return -1;
  }
  kind->type = FileKind::kRegular;
  return 0;
}
std::int64_t File::LinkCount() { return -1; }
bool File::Owner(std::uint32_t*, std::uint32_t*) { return false; }
int File::SetOwner(std::uint32_t, std::uint32_t) { return -1; }
int File::Extend(std::int64_t) { return -1; }
int Env::FreeBytes(const char*, std::int64_t*) { return -1; }
int Env::List(const char*, void (*)(const char*, void*), void*) { return -1; }
int Env::MakePrivateDir(const char*) {
  errno = ENOSYS;
  return -1;
}
int Env::RemoveDir(const char*) {
  errno = ENOSYS;
  return -1;
}
std::string Env::Resolve(const char* name) { return name ? name : ""; }
bool Env::NewFilePermissions(std::uint32_t*) { return false; }
bool Env::ProcessGone(std::int64_t) { return false; }

std::size_t File::Write2(const void* first, std::size_t first_length, const void* second,
                         std::size_t second_length) {
  std::size_t done = Write(first, first_length);
  // Stopping here keeps the bytes contiguous: if 5 of 8 go out, the result is 5 and `second` is
  // not tried.
  if (done < first_length) return done;
  return done + Write(second, second_length);
}

std::size_t File::WriteGathered(const Piece* pieces, std::size_t count) {
  std::size_t done = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = Write(pieces[i].data, pieces[i].length);
    done += n;
    // The partial piece is already counted: for pieces of 4, 6 and 5 bytes, a second write of 2
    // returns 6.
    if (n < pieces[i].length) break;
  }
  return done;
}

std::size_t File::ReadSummed(void* buffer, std::size_t length, std::uint32_t* crc) {
  // Only the bytes that arrived enter the checksum, which continues from the value passed in.
  const std::size_t done = Read(buffer, length);
  *crc = crc32c::Extend(*crc, buffer, done);
  return done;
}

const void* File::View(std::int64_t, std::size_t) { return nullptr; }
bool File::LoadInPlace(InPlaceBody, void*) { return false; }
void File::ReleaseLoaded() {}

File::LockResult File::Lock(std::int64_t, bool, bool) { return LockResult::kUnsupported; }
void File::Unlock(std::int64_t) {}
std::int64_t File::FindLock(std::int64_t, std::int64_t) { return -1; }
bool File::Holds(std::int64_t end) { return Size() >= end; }

namespace {
std::atomic<Env*> g_env{nullptr};
std::atomic<std::int64_t (*)()> g_time_source{nullptr};
}  // namespace

Env* CurrentEnv() {
  // Acquire pairs with the release in SetEnv, so a thread that sees the pointer also sees the
  // object built before it was stored.
  Env* env = g_env.load(std::memory_order_acquire);
  return env ? env : DefaultEnv();
}

// Null brings back the default. Nothing here deletes `env`, so it must outlive its use.
void SetEnv(Env* env) { g_env.store(env, std::memory_order_release); }

void SetTimeSource(std::int64_t (*source)()) {
  g_time_source.store(source, std::memory_order_release);
}

std::int64_t Time64() {
  // Loaded once, so a concurrent reset to null cannot fall between the test and the call.
  std::int64_t (*source)() = g_time_source.load(std::memory_order_acquire);
  return source ? source() : CurrentEnv()->Time64();
}

namespace {
// Initial-exec: reached without a call into the dynamic linker on every
// operation (the library is linked, not loaded late).
#if defined(__GNUC__) && !defined(_WIN32)
#define KORVETH_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define KORVETH_FAST_TLS
#endif
thread_local OsError t_os_error KORVETH_FAST_TLS;
}  // namespace

void NoteOsError(const char* call, int error, const char* reason) {
  t_os_error.call = call;
  t_os_error.error = error;
  t_os_error.reason = reason;
}

OsError LastOsError() { return t_os_error; }

// A noted error stays until overwritten or cleared, so clear it first to tell a new failure from
// an old one.
void ClearOsError() { t_os_error = OsError(); }

std::uint32_t CurrentThreadId() { return CurrentEnv()->ThreadId(); }

}  // namespace platform
}  // namespace korveth
