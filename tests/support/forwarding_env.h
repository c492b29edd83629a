// A platform::Env that hands every call to another (the operating system's
// by default), for test Envs that change a few calls and pass the rest on.
#ifndef KORVETH_TESTS_SUPPORT_FORWARDING_ENV_H
#define KORVETH_TESTS_SUPPORT_FORWARDING_ENV_H

#include <cstdint>
#include <memory>
#include <string>

#include "korveth/Platform.h"

namespace korveth {
namespace test {

// Passes each call straight to the Env held in _base and returns its answer unchanged, keeping no
// state of its own besides that pointer. A derived Env overrides the calls it wants to alter and
// reaches the real behaviour through _base or the inherited method.
class ForwardingEnv : public platform::Env {
 public:
  // The pointer must not be null, since it is used unchecked, and must outlive this object, which
  // doesn't own it.
  explicit ForwardingEnv(platform::Env* base = platform::DefaultEnv()) : _base(base) {}

  // The file comes back unwrapped, so its reads, writes and syncs bypass this Env; a test that
  // wants to see them must override Open and wrap the result.
  std::unique_ptr<platform::File> Open(const char* name, platform::OpenMode mode) override {
    return _base->Open(name, mode);
  }
  bool Identify(const char* name, platform::FileId* id) override {
    return _base->Identify(name, id);
  }
  int Look(const char* name, platform::FileKind* kind) override { return _base->Look(name, kind); }
  int Rename(const char* from, const char* to) override { return _base->Rename(from, to); }
  // Forwarded apart from Rename: overriding one leaves the other passing straight through.
  int RenameNew(const char* from, const char* to) override { return _base->RenameNew(from, to); }
  int Remove(const char* name) override { return _base->Remove(name); }
  int FreeBytes(const char* name, std::int64_t* bytes) override {
    return _base->FreeBytes(name, bytes);
  }
  // The base calls `each` directly with the caller's context, so an override that filters names
  // must substitute its own callback.
  int List(const char* dir, void (*each)(const char*, void*), void* context) override {
    return _base->List(dir, each, context);
  }
  int MakePrivateDir(const char* name) override { return _base->MakePrivateDir(name); }
  int RemoveDir(const char* name) override { return _base->RemoveDir(name); }
  std::string Resolve(const char* name) override { return _base->Resolve(name); }
  bool NewFilePermissions(std::uint32_t* bits) override { return _base->NewFilePermissions(bits); }
  bool ProcessGone(std::int64_t pid) override { return _base->ProcessGone(pid); }
  std::int64_t Time64() override { return _base->Time64(); }
  double Now() override { return _base->Now(); }
  std::uint32_t ThreadId() override { return _base->ThreadId(); }

 protected:
  platform::Env* _base;
};

}  // namespace test
}  // namespace korveth

#endif  // KORVETH_TESTS_SUPPORT_FORWARDING_ENV_H
