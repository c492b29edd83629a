// The cases with a second process on the same store file, library and floor
// side by side:
//   Write/reader/<size>: writes while a forked child reads whole passes in a
//     loop, as fast as it can.
//   ReadChunk/writer/3600x<size>: a whole pass while a forked child writes the
//     ring, one write about every 100 us.
// The child lives for one run of the case: forked at its start, told to stop
// through a shared page at its end (so that it never dies inside a write),
// and waited for.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "floor.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"

namespace korveth {
namespace bench {
namespace {

using ulv::Persistence;

// What the parent and its child share: the stop request, the child's count
// of operations, and the stamps of the writing child, which go on from run
// to run.
struct Shared {
  std::atomic<int> stop{0};
  std::atomic<std::int64_t> done{0};
  // Far after the real clock and the other cases' counting clock.
  std::atomic<std::int64_t> stamp{3'000'000'000};
};

Shared& SharedPage() {
  static Shared* shared = [] {
    void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    Check(p != MAP_FAILED, "mmap shared page");
    return new (p) Shared;
  }();
  return *shared;
}

std::int64_t SharedClock() { return SharedPage().stamp.fetch_add(1) + 1; }

// Runs `body` in a forked child until the parent calls Stop(); `body` does one
// unit of work (a pass, a write) per call.
class Child {
 public:
  template <typename Body>
  explicit Child(Body body) {
    Shared& s = SharedPage();
    s.stop.store(0);
    s.done.store(0);
    _pid = ::fork();
    Check(_pid >= 0, "fork");
    if (_pid == 0) {
      int rc = 0;
      try {
        body.Open();
        while (s.stop.load(std::memory_order_relaxed) == 0) {
          body.Once();
          s.done.fetch_add(1, std::memory_order_relaxed);
        }
        body.Close();
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
    // The child has started its work before anything is measured.
    while (s.done.load() == 0) {
      int status;
      if (::waitpid(_pid, &status, WNOHANG) == _pid) throw "concurrent child failed";
      ::usleep(100);
    }
  }
  // Stops the child; returns the units of work it did.
  std::int64_t Stop() {
    Shared& s = SharedPage();
    const std::int64_t done = s.done.load();
    s.stop.store(1);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw "concurrent child failed";
    return done;
  }
  ~Child() {
    if (_pid > 0) {
      SharedPage().stop.store(1);
      ::waitpid(_pid, nullptr, 0);
    }
  }

 private:
  pid_t _pid = -1;
};

void PauseAWhile() {
  const timespec pause{0, 50'000};
  ::nanosleep(&pause, nullptr);
}

// --- Write with a reader ----------------------------------------------------

struct UlvPassLoop {
  std::string path;
  std::int64_t slots;
  std::unique_ptr<Persistence> reader;
  void Open() { reader = std::make_unique<Persistence>(path, Persistence::read_mode, slots, 1); }
  void Once() {
    if (!reader->SetInitialTime(1)) return;
    char* data = nullptr;
    std::int64_t length = 0, time = 0;
    while (reader->ReadChunk(&data, length, time)) {
    }
    reader->FreeMemory(data);
  }
  void Close() { reader.reset(); }
};

struct FloorPassLoop {
  std::string path;
  std::unique_ptr<FloorReader> reader;
  void Open() { reader = std::make_unique<FloorReader>(path); }
  void Once() { reader->PassMapped(); }
  void Close() { reader.reset(); }
};

template <typename Store>
struct Written {
  std::string path;
  std::unique_ptr<Store> store;
  std::int64_t size = 0;
};

void RegisterWritesWithReader() {
  for (const std::int64_t size : {std::int64_t{200}, std::int64_t{4096}, std::int64_t{65536},
                                  std::int64_t{1} << 20}) {
    const std::string name = "Write/reader/" + SizeName(size);
    const std::int64_t slots = WriteRingSlots(size);
    Register(name + "/ulv", [=](benchmark::State& state) {
      auto& w = Cached<Written<Persistence>>(name, [&] {
        auto w = std::make_unique<Written<Persistence>>();
        w->path = FreshPath("ulv-reader-" + std::to_string(size));
        w->store = std::make_unique<Persistence>(w->path, Persistence::create_mode, slots, 1);
        for (std::int64_t i = 0; i < kWarmPasses * slots; ++i) w->store->Write(Payload(), size);
        return w;
      });
      Child reader(UlvPassLoop{w.path, slots, nullptr});
      for (auto _ : state) w.store->Write(Payload(), size);
      state.counters["reader_passes"] = static_cast<double>(reader.Stop());
      state.SetItemsProcessed(state.iterations());
      state.SetBytesProcessed(state.iterations() * size);
    });
    Register(name + "/floor", [=](benchmark::State& state) {
      auto& w = Cached<Written<FloorRing>>(name, [&] {
        auto w = std::make_unique<Written<FloorRing>>();
        w->path = FreshPath("floor-reader-" + std::to_string(size));
        w->store = std::make_unique<FloorRing>(w->path, slots, size);
        for (std::int64_t i = 0; i < kWarmPasses * slots; ++i) {
          w->store->Write(Payload(), size, SharedClock());
        }
        return w;
      });
      Child reader(FloorPassLoop{w.path, nullptr});
      for (auto _ : state) w.store->Write(Payload(), size, SharedClock());
      state.counters["reader_passes"] = static_cast<double>(reader.Stop());
      state.SetItemsProcessed(state.iterations());
      state.SetBytesProcessed(state.iterations() * size);
    });
  }
}

// --- A pass with a writer ---------------------------------------------------

struct UlvWriteLoop {
  std::string path;
  std::int64_t size;
  std::unique_ptr<Persistence> store;
  void Open() {
    platform::SetTimeSource(&SharedClock);
    store = std::make_unique<Persistence>(path, Persistence::append_mode, kReadSlots, 1);
  }
  void Once() {
    store->Write(Payload(), size);
    PauseAWhile();
  }
  void Close() {
    store->close();
    store.reset();
  }
};

struct FloorWriteLoop {
  FloorRing* ring;
  std::int64_t size;
  void Open() {}
  void Once() {
    ring->Write(Payload(), size, SharedClock());
    PauseAWhile();
  }
  void Close() {}
};

void RegisterReadsWithWriter() {
  for (const std::int64_t size : {std::int64_t{200}, std::int64_t{4096}, std::int64_t{65536}}) {
    const std::string name = "ReadChunk/writer/3600x" + SizeName(size);
    const std::int64_t writes = kReadSlots + kReadSlots / 2;
    Register(name + "/ulv", [=](benchmark::State& state) {
      auto& r = Cached<Written<Persistence>>(name, [&] {
        auto r = std::make_unique<Written<Persistence>>();
        r->path = FreshPath("ulv-read-writer-" + std::to_string(size));
        {
          platform::SetTimeSource(&SharedClock);
          Persistence store(r->path, Persistence::create_mode, kReadSlots, 1);
          for (std::int64_t i = 0; i < writes; ++i) store.Write(Payload(), size);
          store.close();
          platform::SetTimeSource(nullptr);
        }
        r->store = std::make_unique<Persistence>(r->path, Persistence::read_mode, kReadSlots, 1);
        return r;
      });
      Child writer(UlvWriteLoop{r.path, size, nullptr});
      std::int64_t slots = 0;
      for (auto _ : state) {
        if (!r.store->SetInitialTime(1)) throw "SetInitialTime(1) failed";
        char* data = nullptr;
        std::int64_t length = 0, time = 0;
        while (r.store->ReadChunk(&data, length, time)) ++slots;
        r.store->FreeMemory(data);
      }
      state.counters["writer_writes"] = static_cast<double>(writer.Stop());
      state.counters["slots_per_pass"] =
          static_cast<double>(slots) / static_cast<double>(state.iterations());
      state.SetItemsProcessed(slots);
      state.SetBytesProcessed(slots * size);
    });
    Register(name + "/floor_mmap", [=](benchmark::State& state) {
      struct FloorRead {
        std::unique_ptr<FloorRing> ring;
        std::unique_ptr<FloorReader> reader;
      };
      auto& r = Cached<FloorRead>(name, [&] {
        auto r = std::make_unique<FloorRead>();
        const std::string path = FreshPath("floor-read-writer-" + std::to_string(size));
        r->ring = std::make_unique<FloorRing>(path, kReadSlots, size);
        for (std::int64_t i = 0; i < writes; ++i) r->ring->Write(Payload(), size, SharedClock());
        r->reader = std::make_unique<FloorReader>(path);
        return r;
      });
      Child writer(FloorWriteLoop{r.ring.get(), size});
      std::int64_t slots = 0;
      for (auto _ : state) slots += r.reader->PassMapped();
      state.counters["writer_writes"] = static_cast<double>(writer.Stop());
      state.counters["slots_per_pass"] =
          static_cast<double>(slots) / static_cast<double>(state.iterations());
      state.SetItemsProcessed(slots);
      state.SetBytesProcessed(slots * size);
    });
  }
}

const int registered = (RegisterWritesWithReader(), RegisterReadsWithWriter(), 0);

}  // namespace
}  // namespace bench
}  // namespace korveth
