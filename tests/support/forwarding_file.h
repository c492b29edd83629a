// A platform::File that hands the file's primitives to another, for test
// wrappers that change a few calls and pass the rest through.
//
// Only the primitives are forwarded. The calls whose defaults in File are
// built from them (Write2, WriteGathered, ReadSummed, Holds) and those whose
// defaults say "not here" (View, LoadInPlace, Extend, Owner, SetOwner) keep
// File's defaults, so that a wrapper which counts, fails or records a
// primitive sees them go through it; a wrapper forwards them itself where it
// means to.
#ifndef KORVETH_TESTS_SUPPORT_FORWARDING_FILE_H
#define KORVETH_TESTS_SUPPORT_FORWARDING_FILE_H

#include <cstdint>
#include <memory>

#include "korveth/Platform.h"

namespace korveth {
namespace test {

class ForwardingFile : public platform::File {
 public:
  explicit ForwardingFile(std::unique_ptr<platform::File> base) : _base(std::move(base)) {}

  int Seek(std::int64_t offset) override { return _base->Seek(offset); }
  std::size_t Read(void* buffer, std::size_t length) override {
    return _base->Read(buffer, length);
  }
  std::size_t Write(const void* data, std::size_t length) override {
    return _base->Write(data, length);
  }
  int Flush() override { return _base->Flush(); }
  int Sync() override { return _base->Sync(); }
  int Close() override { return _base->Close(); }
  std::int64_t Size() override { return _base->Size(); }
  bool Identity(platform::FileId* id) override { return _base->Identity(id); }
  std::int64_t LinkCount() override { return _base->LinkCount(); }
  bool Permissions(std::uint32_t* bits) override { return _base->Permissions(bits); }
  int SetPermissions(std::uint32_t bits) override { return _base->SetPermissions(bits); }
  LockResult Lock(std::int64_t offset, bool exclusive, bool wait) override {
    return _base->Lock(offset, exclusive, wait);
  }
  void Unlock(std::int64_t offset) override { _base->Unlock(offset); }
  std::int64_t FindLock(std::int64_t offset, std::int64_t length) override {
    return _base->FindLock(offset, length);
  }

 protected:
  std::unique_ptr<platform::File> _base;
};

}  // namespace test
}  // namespace korveth

#endif  // KORVETH_TESTS_SUPPORT_FORWARDING_FILE_H
