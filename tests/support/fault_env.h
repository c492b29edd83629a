// A test Env that wraps the platform's default files and makes one chosen
// file operation go wrong: it fails, writes only part of its bytes, or ends
// the process on the spot.
//
// Every Seek, Read, Write, Write2, WriteGathered, Flush and Sync on a file
// opened through the Env, and every Open, Rename and Remove of the Env,
// counts as one operation (Write2 and WriteGathered are one operation each,
// as each is one call of the store); a View is none. When the operation numbered `at` (1 for the
// first counted after Arm) comes, the armed action happens instead of it. With `sticky` (the
// default) every later operation fails too, as if the device had gone away
// at that moment, so that the file holds exactly what was handed over before
// the fault.
#ifndef KORVETH_TESTS_SUPPORT_FAULT_ENV_H
#define KORVETH_TESTS_SUPPORT_FAULT_ENV_H

#include <cstdint>

#include "korveth/Platform.h"

namespace korveth {
namespace test {

class FaultEnv : public platform::Env {
 public:
  enum class Action {
    kFail,        // the operation transfers nothing and reports failure
    kShortWrite,  // a write that grows the file hands over the first half of its
                  // bytes and reports that, as a full device does; any other
                  // operation, and a write inside the file, fails as with kFail
    kExit,        // the process ends with _exit(exit_code) before the operation
  };

  // Kinds of operation, to choose which are counted.
  enum Kind : unsigned {
    kSeek = 1,
    kRead = 2,
    kWrite = 4,  // Write, Write2 and WriteGathered
    kFlush = 8,
    kSync = 16,
    kAll = 31,     // every operation on an open file
    kOpen = 32,    // a failed Open returns no file
    kRename = 64,  // a failed Rename leaves both names as they were
    kRemove = 128,
    kEvery = 255,  // the file operations and the Env's own
  };

  // Wraps `base`, or the default Env when null. Nothing is armed.
  explicit FaultEnv(platform::Env* base = nullptr);

  // Arms `action` at the `at`-th counted operation from now (`at` >= 1) and
  // restarts the count. Only operations whose kind is in `kinds` count.
  void Arm(std::int64_t at, Action action, unsigned kinds = kAll, bool sticky = true,
           int exit_code = 86);
  // Disarms, clears a sticky failure and restarts the count.
  void Disarm();

  // Counted operations since the last Arm or Disarm, the faulted one included.
  std::int64_t operations() const { return _count; }
  // Whether the armed fault has happened.
  bool fired() const { return _fired; }

  std::unique_ptr<platform::File> Open(const char* name, platform::OpenMode mode) override;
  bool Identify(const char* name, platform::FileId* id) override;
  int Look(const char* name, platform::FileKind* kind) override { return _base->Look(name, kind); }
  int Rename(const char* from, const char* to) override;
  int Remove(const char* name) override;
  std::int64_t Time64() override;
  double Now() override;
  std::uint32_t ThreadId() override;

 private:
  friend class FaultFile;
  enum class Verdict { kPass, kFail, kShort };
  // Counts an operation of `kind` and says what becomes of it.
  Verdict Next(Kind kind);

  platform::Env* _base;
  std::int64_t _at = 0;  // 0: nothing armed
  Action _action = Action::kFail;
  unsigned _kinds = kAll;
  bool _sticky = true;
  int _exit_code = 86;
  std::int64_t _count = 0;
  bool _fired = false;
};

// Installs an Env for the life of the object and restores the default after.
class ScopedEnv {
 public:
  explicit ScopedEnv(platform::Env* env) { platform::SetEnv(env); }
  ~ScopedEnv() { platform::SetEnv(nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

}  // namespace test
}  // namespace korveth

#endif  // KORVETH_TESTS_SUPPORT_FAULT_ENV_H
