/*
 * Passes file work through to a base environment and makes one counted operation fail, stop
 * halfway or end the process. Files opened here come back wrapped, and the wrapper asks Next()
 * before it seeks, reads, writes or flushes. The count and the armed fault belong to the
 * environment and are shared by its open files, so it must outlive them.
 */
#include "fault_env.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace korveth {
namespace testing {

class FaultFile : public platform::File {
 public:
  FaultFile(FaultEnv* env, platform::File* base) : env_(env), base_(base) {}
  ~FaultFile() override = default;

  int Seek(std::int64_t offset) override {
    if (env_->Next(FaultEnv::kSeek) != FaultEnv::Verdict::kPass) return -1;
    int rc = base_->Seek(offset);
    if (rc == 0) position_ = offset;
    return rc;
  }

  std::size_t Read(void* buffer, std::size_t length) override {
    if (env_->Next(FaultEnv::kRead) != FaultEnv::Verdict::kPass) return 0;
    return Moved(base_->Read(buffer, length));
  }

  std::size_t Write(const void* data, std::size_t length) override {
    switch (env_->Next(FaultEnv::kWrite)) {
      case FaultEnv::Verdict::kPass:
        return Moved(base_->Write(data, length));
      case FaultEnv::Verdict::kShort:
        // Only a write that grows the file is cut short. In a 100-byte file at offset 90, 20 bytes
        // reach 110, so 10 are written; 10 bytes reach just 100, so none are.
        if (!Extends(length)) return 0;
        return Moved(base_->Write(data, length / 2));
      case FaultEnv::Verdict::kFail:
        break;
    }
    return 0;
  }

  std::size_t Write2(const void* first, std::size_t first_length, const void* second,
                     std::size_t second_length) override {
    switch (env_->Next(FaultEnv::kWrite)) {
      case FaultEnv::Verdict::kPass:
        return Moved(base_->Write2(first, first_length, second, second_length));
      case FaultEnv::Verdict::kShort: {
        if (!Extends(first_length + second_length)) return 0;
        std::size_t half = (first_length + second_length) / 2;
        // The half is taken across both buffers in order: lengths 8 and 24 give 16, which is 8
        // from each.
        std::size_t a = std::min(half, first_length);
        std::size_t done = base_->Write(first, a);
        // If the first part came up short, the second would land at the wrong offset, so it is
        // skipped.
        if (done == a && half > a) done += base_->Write(second, half - a);
        return Moved(done);
      }
      case FaultEnv::Verdict::kFail:
        break;
    }
    return 0;
  }

  int Flush() override {
    if (env_->Next(FaultEnv::kFlush) != FaultEnv::Verdict::kPass) return -1;
    return base_->Flush();
  }

  // Closing is not counted and always reaches the file, so that nothing leaks.
  int Close() override { return base_->Close(); }
  std::int64_t Size() override { return base_->Size(); }
  bool Identity(platform::FileId* id) override { return base_->Identity(id); }

 private:
  std::size_t Moved(std::size_t n) {
    position_ += static_cast<std::int64_t>(n);
    return n;
  }
  // Whether a write of `length` bytes here would grow the file.
  bool Extends(std::size_t length) {
    return position_ + static_cast<std::int64_t>(length) > base_->Size();
  }

  std::int64_t position_ = 0;
  FaultEnv* env_;
  std::unique_ptr<platform::File> base_;
};

FaultEnv::FaultEnv(platform::Env* base) : base_(base ? base : platform::DefaultEnv()) {}

void FaultEnv::Arm(std::int64_t at, Action action, unsigned kinds, bool sticky, int exit_code) {
  at_ = at;
  action_ = action;
  kinds_ = kinds;
  sticky_ = sticky;
  exit_code_ = exit_code;
  count_ = 0;
  fired_ = false;
}

// The kinds stay set, so operations are still counted from zero, but none fails.
void FaultEnv::Disarm() {
  at_ = 0;
  count_ = 0;
  fired_ = false;
}

FaultEnv::Verdict FaultEnv::Next(Kind kind) {
  // Tested before the kind, so after a sticky fault even kinds that were not armed fail,
  // uncounted.
  if (fired_ && sticky_) return Verdict::kFail;
  if ((kinds_ & kind) == 0) return Verdict::kPass;
  ++count_;
  // Equality makes a fault that is not sticky fire once: armed at 3, the third operation fails and
  // the fourth passes.
  if (at_ == 0 || count_ != at_) return Verdict::kPass;
  fired_ = true;
  switch (action_) {
    case Action::kExit:
      // Ends the process without running destructors or flushing stdio buffers.
      _exit(exit_code_);
    case Action::kShortWrite:
      return kind == kWrite ? Verdict::kShort : Verdict::kFail;
    case Action::kFail:
      break;
  }
  return Verdict::kFail;
}

platform::File* FaultEnv::Open(const char* name, platform::OpenMode mode) {
  platform::File* file = base_->Open(name, mode);
  return file ? new FaultFile(this, file) : nullptr;
}

bool FaultEnv::Identify(const char* name, platform::FileId* id) {
  return base_->Identify(name, id);
}
std::int64_t FaultEnv::Time64() { return base_->Time64(); }
double FaultEnv::Now() { return base_->Now(); }
std::uint32_t FaultEnv::ThreadId() { return base_->ThreadId(); }

}  // namespace testing
}  // namespace korveth
