// A crash simulator: an Env that records every file write with its bytes and
// every sync, rename and removal, and a builder of the file-system states a
// power cut can leave from such a record.
//
// The model: a write reaches the device some time after it was handed over,
// in any order and in pieces, unless its file was synced since (a sync makes
// every earlier write of that file durable). A device keeps or loses whole
// pages (4 KiB) or sectors (512 bytes): each piece of an unsynced write is
// old or new on its own, and so is the file's size. A rename and a removal
// are taken as durable when they happen (the platform's Rename syncs the
// directory, which makes every name in it durable); a file created in place
// keeps its name only once a later rename in its directory has synced it.
//
// The image classes: the state after a prefix of the record; with one, or
// two, of the prefix's writes that no later sync made durable left out; with
// the prefix's last write torn after some bytes; with each page or sector of
// the last unsynced writes old or new (every combination, or a sample when
// there are too many); and without the names created since the last
// directory sync.
#ifndef KORVETH_TESTS_SUPPORT_CRASH_ENV_H
#define KORVETH_TESTS_SUPPORT_CRASH_ENV_H

#include <cstddef>
#include <cstdint>
#include <functional>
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
  enum Class { kPrefix, kLostWrite, kTorn, kLostWrites, kPages, kSectors, kLostName };
  Class kind = kPrefix;
  std::size_t prefix = 0;  // events applied: [0, prefix)
  std::size_t lost = 0;    // kLostWrite, kLostWrites: the (first) event left out
  std::size_t lost2 = 0;   // kLostWrites: the second event left out
  std::size_t torn = 0;    // kTorn: bytes of the last write that arrived
  // kPages, kSectors: the first write whose pieces may be missing, and which
  // pieces arrived (a bit per piece in order of offset, then the size's bit).
  std::size_t window = 0;
  std::uint64_t arrived = 0;
  std::map<std::string, CrashBytes> files;
  // The first event whose effect is missing or partial (prefix when none).
  std::size_t first_missing() const {
    switch (kind) {
      case kPrefix:
        return prefix;
      case kTorn:
        return prefix - 1;
      case kLostWrite:
      case kLostWrites:
        return lost;
      case kPages:
      case kSectors:
        return window;
      case kLostName:
        return lost;
    }
    return prefix;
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

// How far the images at the grain of the device reach, and how many of them.
struct GrainOptions {
  std::size_t writes = 3;          // the last unsynced writes whose pieces vary
  std::size_t lost_window = 6;     // the writes among which two are left out
  std::size_t per_prefix = 64;     // combinations of pieces taken per prefix
  std::size_t stride = 1;          // every stride-th prefix (and the last)
  bool sectors = true;             // 512-byte pieces too, besides pages
};

// The images of `env`'s record at the grain of the device: for each prefix
// ending in a write, every combination of old and new pages (and sectors)
// of its file's last unsynced writes and of its size (a sample of
// `per_prefix` of them, the same on every run, when there are more); every
// pair of its unsynced writes left out; and, at the end, the state without
// each name created since the last directory sync.
// Each image is handed to `each` as it is built, so that a long record
// needs no more memory than a few states of its files.
void ForEachGrainImage(const CrashEnv& env, const GrainOptions& options,
                       const std::function<void(const CrashImage&)>& each);

// Whether the write at `index` is durable after the first `prefix` events:
// its file was synced after it and before `prefix`.
bool CrashWriteSynced(const std::vector<CrashEvent>& events, std::size_t index, std::size_t prefix);

}  // namespace test
}  // namespace korveth

#endif  // KORVETH_TESTS_SUPPORT_CRASH_ENV_H
