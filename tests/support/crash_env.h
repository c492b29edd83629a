// A crash simulator: an Env that records every file write with its bytes and
// every sync, rename and removal, and a builder of the file-system states a
// power cut can leave from such a record.
//
// The model: a write reaches the device some time after it was handed over,
// in any order, unless its file was synced since (a sync makes every earlier
// write of that file durable). Creating or emptying a file, a rename and a
// removal are taken as durable when they happen (the platform's Rename makes
// its name durable). A crash image is the state after a prefix of the
// record, optionally with one write of the prefix that no later sync made
// durable left out, or with the prefix's last write torn after some bytes.
#ifndef KORVETH_TESTS_SUPPORT_CRASH_ENV_H
#define KORVETH_TESTS_SUPPORT_CRASH_ENV_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korveth/Platform.h"

namespace korveth {
namespace test {

using CrashBytes = std::vector<unsigned char>;

struct CrashEvent {
  enum Kind { kCreate, kWrite, kSync, kRename, kRemove };
  Kind kind;
  std::uint64_t node = 0;  // the file written, synced or created
  std::string name;        // created, renamed from, removed
  std::string to;          // renamed to
  std::int64_t offset = 0;
  CrashBytes data;
};

// Wraps `base` (the default Env when null) and records what its files are
// told. Reads, locks and views pass through unrecorded.
class CrashEnv : public platform::Env {
 public:
  explicit CrashEnv(platform::Env* base = nullptr);

  // Starts recording afresh: the files that exist now under `names` are the
  // starting state, with their current bytes.
  void Start(const std::vector<std::string>& names);
  const std::vector<CrashEvent>& events() const { return _events; }
  const std::map<std::string, CrashBytes>& start() const { return _start; }
  // Index of the next event: a mark for the events of one operation.
  std::size_t Mark() const { return _events.size(); }

  std::unique_ptr<platform::File> Open(const char* name, platform::OpenMode mode) override;
  bool Identify(const char* name, platform::FileId* id) override;
  int Rename(const char* from, const char* to) override;
  int Remove(const char* name) override;
  std::int64_t Time64() override;
  double Now() override;
  std::uint32_t ThreadId() override;

 private:
  friend class CrashFile;
  std::uint64_t NodeOf(const std::string& name, bool fresh);

  platform::Env* _base;
  std::vector<CrashEvent> _events;
  std::map<std::string, CrashBytes> _start;
  std::map<std::string, std::uint64_t> _nodes;
  std::uint64_t _next_node = 1;
};

// One state a crash can leave.
struct CrashImage {
  enum Class { kPrefix, kLostWrite, kTorn };
  Class kind = kPrefix;
  std::size_t prefix = 0;  // events applied: [0, prefix)
  std::size_t lost = 0;    // kLostWrite: the event left out
  std::size_t torn = 0;    // kTorn: bytes of the last write that arrived
  std::map<std::string, CrashBytes> files;
  // The first event whose effect is missing or partial (prefix when none).
  std::size_t first_missing() const {
    return kind == kPrefix ? prefix : kind == kTorn ? prefix - 1 : lost;
  }
};

const char* CrashClassName(CrashImage::Class c);

// The images of `env`'s record: every prefix; every prefix with one of its
// last `lost_window` writes left out that no later sync of its file made
// durable; every prefix whose last write is longer than a tear size, torn
// there (512 and 4,096 bytes). `stride` > 1 takes only every stride-th
// prefix (and always the whole record), for a bounded run.
std::vector<CrashImage> BuildCrashImages(const CrashEnv& env, std::size_t lost_window,
                                         std::size_t stride = 1);

// Whether the write at `index` is durable after the first `prefix` events:
// its file was synced after it and before `prefix`.
bool CrashWriteSynced(const std::vector<CrashEvent>& events, std::size_t index, std::size_t prefix);

}  // namespace test
}  // namespace korveth

#endif  // KORVETH_TESTS_SUPPORT_CRASH_ENV_H
