// Counts the file operations that one library call makes through the
// platform seam, per case of the benchmark suite, by running the library over
// an Env that counts them. Each Write and Write2 is one system call (pwrite,
// pwritev) and each Size one fstat; a Read is a pread, or no system call at
// all when the operating system's file serves it from its mapping (this
// counting file has none, so the reads it sees all take the pread path: the
// counts are the same, the system calls are not). Prints one line per case.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/WriterClaim.h"

namespace korveth {
namespace bench {
namespace {

using platform::File;
using ulv::Persistence;
using korveth::WriterClaim;

struct Counts {
  std::int64_t open = 0, read = 0, write = 0, write2 = 0, size = 0, seek = 0, flush = 0,
               identify = 0, lock = 0, in_place = 0;
  std::int64_t bytes_read = 0, bytes_written = 0;
  std::int64_t Calls() const {
    return open + read + write + write2 + size + identify + lock + in_place;
  }
};
Counts counts;

class CountingFile : public File {
 public:
  explicit CountingFile(File* inner) : inner_(inner) {}
  ~CountingFile() override { delete inner_; }
  int Seek(std::int64_t offset) override {
    ++counts.seek;
    return inner_->Seek(offset);
  }
  std::size_t Read(void* buffer, std::size_t length) override {
    ++counts.read;
    const std::size_t n = inner_->Read(buffer, length);
    counts.bytes_read += n;
    return n;
  }
  std::size_t Write(const void* data, std::size_t length) override {
    ++counts.write;
    const std::size_t n = inner_->Write(data, length);
    counts.bytes_written += n;
    return n;
  }
  std::size_t Write2(const void* first, std::size_t first_length, const void* second,
                     std::size_t second_length) override {
    ++counts.write2;
    const std::size_t n = inner_->Write2(first, first_length, second, second_length);
    counts.bytes_written += n;
    return n;
  }
  // Passed through: the loads a reader makes in place under one guard, one
  // call for all of them.
  bool LoadInPlace(InPlaceBody body, void* context) override {
    ++counts.in_place;
    return inner_->LoadInPlace(body, context);
  }
  // One gathered write is one system call (up to 1024 pieces).
  std::size_t WriteGathered(const platform::Piece* pieces, std::size_t count) override {
    ++counts.write2;
    const std::size_t n = inner_->WriteGathered(pieces, count);
    counts.bytes_written += n;
    return n;
  }
  // A view is no call of its own: the bytes are read in place.
  const void* View(std::int64_t offset, std::size_t length) override {
    return inner_->View(offset, length);
  }
  int Flush() override {
    ++counts.flush;
    return inner_->Flush();
  }
  int Sync() override { return inner_->Sync(); }
  int Close() override { return inner_->Close(); }
  std::int64_t Size() override {
    ++counts.size;
    return inner_->Size();
  }
  bool Identity(platform::FileId* id) override {
    ++counts.size;
    return inner_->Identity(id);
  }
  // Passed through, so that the counts include the writers' locks.
  LockResult Lock(std::int64_t offset, bool exclusive, bool wait) override {
    ++counts.lock;
    return inner_->Lock(offset, exclusive, wait);
  }
  void Unlock(std::int64_t offset) override {
    ++counts.lock;
    inner_->Unlock(offset);
  }
  std::int64_t FindLock(std::int64_t offset, std::int64_t length) override {
    ++counts.lock;
    return inner_->FindLock(offset, length);
  }

 private:
  File* inner_;
};

class CountingEnv : public platform::Env {
 public:
  std::unique_ptr<File> Open(const char* name, platform::OpenMode mode) override {
    ++counts.open;
    File* f = platform::DefaultEnv()->Open(name, mode).release();
    return std::unique_ptr<File>(f ? new CountingFile(f) : nullptr);
  }
  bool Identify(const char* name, platform::FileId* id) override {
    ++counts.identify;
    return platform::DefaultEnv()->Identify(name, id);
  }
  int Rename(const char* from, const char* to) override {
    return platform::DefaultEnv()->Rename(from, to);
  }
  int RenameNew(const char* from, const char* to) override {
    return platform::DefaultEnv()->RenameNew(from, to);
  }
  int Remove(const char* name) override { return platform::DefaultEnv()->Remove(name); }
  std::int64_t Time64() override { return platform::DefaultEnv()->Time64(); }
  double Now() override { return platform::DefaultEnv()->Now(); }
  std::uint32_t ThreadId() override { return platform::DefaultEnv()->ThreadId(); }
};

void Report(const std::string& name, std::int64_t ops, const Counts& c) {
  const double n = static_cast<double>(ops);
  std::printf(
      "%-28s %8.2f seam calls/op: read %.2f, write %.2f, write2 %.2f, fstat %.2f, open %.2f, "
      "lock %.2f, in place %.2f  (%.0f B read, %.0f B written per op)\n",
      name.c_str(), c.Calls() / n, c.read / n, c.write / n, c.write2 / n, c.size / n,
      (c.open + c.identify) / n, c.lock / n, c.in_place / n, c.bytes_read / n,
      c.bytes_written / n);
}

// `claimed`: the store opened under a claim of all writers, as the benchmark's
// ulv_claim entries (no lock per write).
void CountWrites(std::int64_t size, bool mixed, bool claimed) {
  const auto sizes = SizeSequence(size, mixed);
  const std::int64_t slots = WriteRingSlots(size);
  const std::string path = FreshPath(claimed ? "calls-write-claim" : "calls-write");
  std::unique_ptr<WriterClaim> claim;
  std::unique_ptr<Persistence> store;
  if (claimed) {
    { Persistence created(path, Persistence::create_mode, slots, 1); }
    claim = std::make_unique<WriterClaim>(path, WriterClaim::Scope::kAllWriters);
    store = std::make_unique<Persistence>(path, Persistence::append_mode, slots, 1, *claim);
  } else {
    store = std::make_unique<Persistence>(path, Persistence::create_mode, slots, 1);
  }
  std::size_t next = 0;
  auto write = [&] {
    store->Write(Payload(), sizes[next]);
    if (++next == sizes.size()) next = 0;
  };
  for (std::int64_t i = 0; i < kWarmPasses * slots; ++i) write();
  const std::int64_t ops = 2 * slots;
  counts = Counts();
  for (std::int64_t i = 0; i < ops; ++i) write();
  Report(std::string("Write/") + (mixed ? "mixed/" : "same/") + SizeName(size) +
             (claimed ? " claim" : ""),
         ops, counts);
}

std::int64_t counter = 1'000'000'000;
std::int64_t Tick() { return ++counter; }

void CountSeek(std::int64_t slots) {
  platform::SetTimeSource(&Tick);
  const std::string path = FreshPath("calls-seek");
  std::int64_t first;
  {
    Persistence store(path, Persistence::create_mode, slots, 1);
    for (std::int64_t i = 0; i < slots + slots / 2; ++i) store.Write(nullptr, 0);
    first = store.FirstTime();
  }
  platform::SetTimeSource(nullptr);
  Persistence reader(path, Persistence::read_mode, slots, 1);
  const std::int64_t ops = 1000;
  counts = Counts();
  for (std::int64_t i = 0; i < ops; ++i) reader.SetInitialTime(first + (i * 7919) % slots);
  Report("SetInitialTime/" + std::to_string(slots), ops, counts);
}

void CountReadAndExtract(std::int64_t size, bool extract) {
  platform::SetTimeSource(&Tick);
  const std::string path = FreshPath("calls-read");
  std::int64_t last = 0;
  {
    Persistence store(path, Persistence::create_mode, kReadSlots, 1);
    for (std::int64_t i = 0; i < kReadSlots + kReadSlots / 2; ++i) {
      last = store.Write(Payload(), size);
    }
  }
  platform::SetTimeSource(nullptr);
  Persistence reader(path, Persistence::read_mode, kReadSlots, 1);
  counts = Counts();
  if (extract) {
    reader.ExtractFile(1, last, FreshPath("calls-extract").c_str());
    Report("ExtractFile/3600x" + SizeName(size) + " per slot", kReadSlots, counts);
    return;
  }
  reader.SetInitialTime(1);
  char* data = nullptr;
  std::int64_t length = 0, time = 0, slots = 0;
  while (reader.ReadChunk(&data, length, time)) ++slots;
  reader.FreeMemory(data);
  Report("ReadChunk/3600x" + SizeName(size) + " per slot", slots, counts);
}

void CountCreate() {
  const std::string path = FreshPath("calls-create");
  counts = Counts();
  { Persistence store(path, Persistence::create_mode, Persistence::TIME_LIMIT, 1); }
  Report("Create/TIME_LIMIT", 1, counts);
}

}  // namespace
}  // namespace bench
}  // namespace korveth

int main() {
  using namespace korveth::bench;
  CountingEnv env;
  korveth::platform::SetEnv(&env);
  try {
    for (const bool mixed : {false, true}) {
      for (const std::int64_t size : WriteSizes()) {
        if (!(mixed && size == 0)) CountWrites(size, mixed, false);
      }
    }
    for (const bool mixed : {false, true}) {
      for (const std::int64_t size : {std::int64_t{200}, std::int64_t{4096}}) {
        CountWrites(size, mixed, true);
      }
    }
    for (const std::int64_t slots : {std::int64_t{3600}, std::int64_t{111600}}) CountSeek(slots);
    for (const std::int64_t size : {std::int64_t{200}, std::int64_t{4096}}) {
      CountReadAndExtract(size, false);
    }
    CountReadAndExtract(4096, true);
    CountCreate();
  } catch (const char* message) {
    std::fprintf(stderr, "failed: %s\n", message);
    return 1;
  }
  korveth::platform::SetEnv(nullptr);
  return 0;
}
