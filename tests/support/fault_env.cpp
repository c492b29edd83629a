/*
 * Makes one chosen file operation go wrong by asking a shared counter before each counted call.
 * Open wraps the file it gets in a FaultFile that points back to its FaultEnv, so work on every
 * open file and on the Env itself advances one count in Next. The verdict from Next decides
 * whether the call goes on to the wrapped file, is cut short or is refused. Because the files call
 * back into it, the FaultEnv has to outlive them.
 */
#include "support/fault_env.h"

#include "support/forwarding_file.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace korveth {
namespace test {

class FaultFile : public ForwardingFile {
 public:
  FaultFile(FaultEnv* env, platform::File* base)
      : ForwardingFile(std::unique_ptr<platform::File>(base)), _env(env) {}

  int Seek(std::int64_t offset) override {
    if (_env->Next(FaultEnv::kSeek) != FaultEnv::Verdict::kPass) return -1;
    int rc = _base->Seek(offset);
    // Moves only after a successful seek, so that Extends judges the next write from where the
    // wrapped file really stands.
    if (rc == 0) _position = offset;
    return rc;
  }

  std::size_t Read(void* buffer, std::size_t length) override {
    if (_env->Next(FaultEnv::kRead) != FaultEnv::Verdict::kPass) return 0;
    return Moved(_base->Read(buffer, length));
  }

  std::size_t Write(const void* data, std::size_t length) override {
    switch (_env->Next(FaultEnv::kWrite)) {
      case FaultEnv::Verdict::kPass:
        return Moved(_base->Write(data, length));
      case FaultEnv::Verdict::kShort:
        // With 100 bytes in the file, 8 bytes written at 96 would end at 104, so 4 are handed
        // over; at 92 they would end at exactly 100, so none are.
        if (!Extends(length)) return 0;
        return Moved(_base->Write(data, length / 2));
      case FaultEnv::Verdict::kFail:
        break;
    }
    return 0;
  }

  std::size_t Write2(const void* first, std::size_t first_length, const void* second,
                     std::size_t second_length) override {
    switch (_env->Next(FaultEnv::kWrite)) {
      case FaultEnv::Verdict::kPass:
        return Moved(_base->Write2(first, first_length, second, second_length));
      case FaultEnv::Verdict::kShort: {
        if (!Extends(first_length + second_length)) return 0;
        std::size_t half = (first_length + second_length) / 2;
        // Half is taken over both pieces together: lengths 10 and 30 give 20, all of the first and
        // 10 of the second; lengths 30 and 10 give 20 of the first alone.
        std::size_t a = std::min(half, first_length);
        std::size_t done = _base->Write(first, a);
        // The second piece may follow only a complete first one, or its bytes would land too early
        // in the file.
        if (done == a && half > a) done += _base->Write(second, half - a);
        return Moved(done);
      }
      case FaultEnv::Verdict::kFail:
        break;
    }
    return 0;
  }

  // One operation, as Write2; a short write hands over half the bytes.
  std::size_t WriteGathered(const platform::Piece* pieces, std::size_t count) override {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += pieces[i].length;
    switch (_env->Next(FaultEnv::kWrite)) {
      case FaultEnv::Verdict::kPass:
        return Moved(_base->WriteGathered(pieces, count));
      case FaultEnv::Verdict::kShort: {
        if (!Extends(total)) return 0;
        // For pieces of 3, 10 and 7 bytes, `left` starts at 10: 3 go from the first, 7 from the
        // second, and the third is never reached.
        std::size_t left = total / 2, done = 0;
        for (std::size_t i = 0; i < count && left > 0; ++i) {
          const std::size_t n = std::min(left, pieces[i].length);
          const std::size_t w = _base->Write(pieces[i].data, n);
          done += w;
          left -= n;
          if (w < n) break;
        }
        return Moved(done);
      }
      case FaultEnv::Verdict::kFail:
        break;
    }
    return 0;
  }

  // A view is no operation of its own: what is read through it was read
  // from the file before any fault.
  const void* View(std::int64_t offset, std::size_t length) override {
    return _base->View(offset, length);
  }

  int Flush() override {
    if (_env->Next(FaultEnv::kFlush) != FaultEnv::Verdict::kPass) return -1;
    return _base->Flush();
  }

  int Sync() override {
    if (_env->Next(FaultEnv::kSync) != FaultEnv::Verdict::kPass) return -1;
    return _base->Sync();
  }

  // Closing, like the calls on the file's identity, size and locks, is not
  // counted and always reaches the file, so that nothing leaks.

 private:
  std::size_t Moved(std::size_t n) {
    _position += static_cast<std::int64_t>(n);
    return n;
  }
  // Whether a write of `length` bytes here would grow the file.
  bool Extends(std::size_t length) {
    return _position + static_cast<std::int64_t>(length) > _base->Size();
  }

  std::int64_t _position = 0;
  FaultEnv* _env;
};

FaultEnv::FaultEnv(platform::Env* base) : _base(base ? base : platform::DefaultEnv()) {}

void FaultEnv::Arm(std::int64_t at, Action action, unsigned kinds, bool sticky, int exit_code) {
  _at = at;
  _action = action;
  _kinds = kinds;
  _sticky = sticky;
  _exit_code = exit_code;
  _count = 0;
  _fired = false;
}

void FaultEnv::Disarm() {
  _at = 0;
  _count = 0;
  _fired = false;
}

FaultEnv::Verdict FaultEnv::Next(Kind kind) {
  // Tested before the kind filter and the count: after a sticky fault even kinds outside the mask
  // fail, and operations() stays at the faulted one.
  if (_fired && _sticky) return Verdict::kFail;
  if ((_kinds & kind) == 0) return Verdict::kPass;
  ++_count;
  // Equality makes the fault a single event: with `at` 3 and no sticky, the third operation fails
  // and the fourth passes.
  if (_at == 0 || _count != _at) return Verdict::kPass;
  _fired = true;
  switch (_action) {
    case Action::kExit:
      // _exit runs no destructors or exit handlers and flushes no stdio buffers, so nothing is
      // tidied up on the way out.
      _exit(_exit_code);
    case Action::kShortWrite:
      return kind == kWrite ? Verdict::kShort : Verdict::kFail;
    case Action::kFail:
      break;
  }
  return Verdict::kFail;
}

std::unique_ptr<platform::File> FaultEnv::Open(const char* name, platform::OpenMode mode) {
  if (Next(kOpen) != Verdict::kPass) return nullptr;
  // A failed open must stay null here; a FaultFile around a null file would look like a success.
  platform::File* file = _base->Open(name, mode).release();
  return std::unique_ptr<platform::File>(file ? new FaultFile(this, file) : nullptr);
}

bool FaultEnv::Identify(const char* name, platform::FileId* id) {
  return _base->Identify(name, id);
}
int FaultEnv::Rename(const char* from, const char* to) {
  if (Next(kRename) != Verdict::kPass) return -1;
  return _base->Rename(from, to);
}
int FaultEnv::Remove(const char* name) {
  if (Next(kRemove) != Verdict::kPass) return -1;
  return _base->Remove(name);
}
std::int64_t FaultEnv::Time64() { return _base->Time64(); }
double FaultEnv::Now() { return _base->Now(); }
std::uint32_t FaultEnv::ThreadId() { return _base->ThreadId(); }

}  // namespace test
}  // namespace korveth
