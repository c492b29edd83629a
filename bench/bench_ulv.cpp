// The library's entries of every case, against korveth::ulv::Persistence.
// Their names are "<case>/ulv" (and "/ulv_trace0", "/ulv_threshold1" for the
// logging variants of Write, "/ulv_checksums" for a store with payload
// checksums in Write/same and ReadChunk from 4 KiB on), next to the peers'
// "<case>/floor" and "<case>/sqlite".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "floor.h"
#include "korveth/Check.h"
#include "korveth/Inspect.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/Store.h"
#include "korveth/StoreFormat.h"
#include "korveth/WriterClaim.h"
#include "korveth/logs/Logger.h"
#include "support/log_capture.h"

namespace korveth {
namespace bench {
namespace {

using ulv::Persistence;
using korveth::WriterClaim;

// The name of the library's entries: "ulv", or "ulv_notrace" in the binary
// built against the library without trace calls.
#ifndef KORVETH_BENCH_VARIANT
#define KORVETH_BENCH_VARIANT "ulv"
#endif
constexpr bool kNoTrace = sizeof(KORVETH_BENCH_VARIANT) != sizeof("ulv");

// Stamps every write with a second of its own while a ring is built.
class CountingClockScope {
 public:
  CountingClockScope() { platform::SetTimeSource(&CountingClock); }
  ~CountingClockScope() { platform::SetTimeSource(nullptr); }
};

// Logging on with `threshold` into a sink that only counts the records; off
// again, and the sink reset, at the end of the scope.
class LoggingScope : public test::LogCapture {
 public:
  explicit LoggingScope(int threshold) : LogCapture(threshold, Keep::kCount) {}
};

struct UlvWriter {
  std::unique_ptr<WriterClaim> claim;
  std::unique_ptr<Persistence> store;
  std::vector<std::int64_t> sizes;
  std::size_t next = 0;

  std::int64_t WriteOne() {
    const std::int64_t size = sizes[next];
    if (++next == sizes.size()) next = 0;
    return store->Write(Payload(), size);
  }
  std::int64_t NextSize() const { return sizes[next]; }
};

// The variant of a write case opened under a claim of all writers.
constexpr int kUnderClaim = 100;
// Logging off, a store with checksums.
constexpr int kChecksums = -2;
// With payload checksums and under a whole-run claim, as a facade writer.
constexpr int kClaimChecksums = 101;

void RegisterWrites() {
  for (const bool mixed : {false, true}) {
    for (const std::int64_t size : WriteSizes()) {
      if (mixed && size == 0) continue;
      const std::string name =
          std::string("Write/") + (mixed ? "mixed/" : "same/") + SizeName(size);
      const std::int64_t slots = WriteRingSlots(size);
      // Plain, under a whole-run claim of all writers (no lock per write),
      // then with tracing on at severity 0 and with the threshold above
      // every Write message, for the small payloads.
      std::vector<std::pair<std::string, int>> variants = {{KORVETH_BENCH_VARIANT, -1}};
      if (!kNoTrace) variants.push_back({"ulv_claim", kUnderClaim});
      if (!kNoTrace && !mixed && (size == 200 || size == 4096)) {
        variants.push_back({"ulv_trace0", 0});
        variants.push_back({"ulv_threshold1", 1});
      }
      if (!kNoTrace && !mixed && size >= 4096) {
        variants.push_back({"ulv_checksums", kChecksums});
        variants.push_back({"ulv_claim_checksums", kClaimChecksums});
      }
      for (const auto& [variant, threshold] : variants) {
        const std::string key = name + "/" + variant;
        Register(key, [=](benchmark::State& state) {
          auto& w = Cached<UlvWriter>(key, [&] {
            auto w = std::make_unique<UlvWriter>();
            w->sizes = SizeSequence(size, mixed);
            const std::string path =
                FreshPath("ulv-" + std::to_string(size) + (mixed ? "-mixed-" : "-") + variant);
            if (threshold == kUnderClaim || threshold == kClaimChecksums) {
              {
                Persistence::Options options;
                options.checksums = threshold == kClaimChecksums;
                Persistence created(path, Persistence::create_mode, slots, 1, options);
              }
              w->claim = std::make_unique<WriterClaim>(path, WriterClaim::Scope::kAllWriters);
              w->store = std::make_unique<Persistence>(path, Persistence::append_mode, slots, 1,
                                                       *w->claim);
            } else {
              Persistence::Options options;
              options.checksums = threshold == kChecksums;
              w->store =
                  std::make_unique<Persistence>(path, Persistence::create_mode, slots, 1, options);
            }
            for (std::int64_t i = 0; i < kWarmPasses * slots; ++i) w->WriteOne();
            return w;
          });
          std::unique_ptr<LoggingScope> logging;
          if (threshold >= 0 && threshold != kUnderClaim && threshold != kClaimChecksums) {
            logging = std::make_unique<LoggingScope>(threshold);
          }
          std::int64_t bytes = 0;
          for (auto _ : state) {
            bytes += w.NextSize();
            w.WriteOne();
          }
          state.SetItemsProcessed(state.iterations());
          state.SetBytesProcessed(bytes);
        });
      }
    }
  }
}

bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(fa), {}) ==
         std::vector<char>(std::istreambuf_iterator<char>(fb), {});
}

// A store of `slots` slots without data, written one and a half times around
// with consecutive stamps. Returns its oldest stamp.
std::int64_t BuildSeekStore(const std::string& path, std::int64_t slots) {
  CountingClockScope clock;
  Persistence store(path, Persistence::create_mode, slots, 1);
  for (std::int64_t i = 0; i < slots + slots / 2; ++i) store.Write(nullptr, 0);
  const std::int64_t first = store.FirstTime();
  store.close();
  return first;
}

// Whether the library writes exactly the floor's rotated ring for rings
// without data; then the largest ring is made in one write instead of a
// million library writes (which would only slow the setup down).
bool RotatedRingMatchesLibrary() {
  static const bool same = [] {
    const std::string lib = FreshPath("ulv-seek-check");
    const std::int64_t first = BuildSeekStore(lib, 3600);
    const std::string floor = FreshPath("floor-seek-check");
    BuildRotatedRing(floor, 3600, first);
    return SameBytes(lib, floor);
  }();
  return same;
}

struct SeekStore {
  std::unique_ptr<Persistence> reader;
  std::int64_t first = 0;
};

void RegisterSeeks() {
  for (const std::int64_t slots : SeekRings()) {
    const std::string name = "SetInitialTime/" + std::to_string(slots);
    Register(name + "/ulv", [=](benchmark::State& state) {
      auto& s = Cached<SeekStore>(name, [&] {
        auto s = std::make_unique<SeekStore>();
        const std::string path = FreshPath("ulv-seek-" + std::to_string(slots));
        if (slots > 111600 && RotatedRingMatchesLibrary()) {
          s->first = CountingClock();
          BuildRotatedRing(path, slots, s->first);
        } else {
          s->first = BuildSeekStore(path, slots);
        }
        s->reader = std::make_unique<Persistence>(path, Persistence::read_mode, slots, 1);
        if (s->reader->FirstTime() != s->first) throw "seek store: unexpected first time";
        return s;
      });
      std::vector<std::int64_t> times(4096);
      std::mt19937_64 gen(11);
      std::uniform_int_distribution<std::int64_t> dist(0, slots - 1);
      for (auto& t : times) t = s.first + dist(gen);
      std::size_t i = 0;
      for (auto _ : state) {
        if (!s.reader->SetInitialTime(times[i++ & 4095])) throw "SetInitialTime missed";
      }
      state.SetItemsProcessed(state.iterations());
    });
  }
}

// A store of kReadSlots slots of `size` bytes, written around once and a
// half (once and a little for the largest payloads), opened for reading.
struct ReadStore {
  std::string path;
  std::unique_ptr<Persistence> reader;
  std::int64_t last = 0;
};

ReadStore& ReadStoreOf(std::int64_t size, bool checksums = false) {
  const std::string key = std::to_string(size) + (checksums ? "-checksums" : "");
  return Cached<ReadStore>(key, [&] {
    auto s = std::make_unique<ReadStore>();
    s->path = FreshPath("ulv-read-" + key);
    {
      CountingClockScope clock;
      Persistence::Options options;
      options.checksums = checksums;
      Persistence store(s->path, Persistence::create_mode, kReadSlots, 1, options);
      const std::int64_t writes = size >= (1 << 20) ? kReadSlots + 16 : kReadSlots + kReadSlots / 2;
      for (std::int64_t i = 0; i < writes; ++i) s->last = store.Write(Payload(), size);
      store.close();
    }
    s->reader = std::make_unique<Persistence>(s->path, Persistence::read_mode, kReadSlots, 1);
    return s;
  });
}

void RegisterReads() {
  for (const std::int64_t size : ReadSizes()) {
    const std::string name = "ReadChunk/3600x" + SizeName(size);
    for (const bool checksums : {false, true}) {
      if (checksums && size < 4096) continue;
      Register(name + (checksums ? "/ulv_checksums" : "/ulv"), [=](benchmark::State& state) {
        Persistence& reader = *ReadStoreOf(size, checksums).reader;
        std::int64_t slots = 0;
        for (auto _ : state) {
          if (!reader.SetInitialTime(1)) throw "SetInitialTime(1) failed";
          char* data = nullptr;
          std::int64_t length = 0, time = 0;
          while (reader.ReadChunk(&data, length, time)) ++slots;
          reader.FreeMemory(data);
        }
        state.counters["slots_per_pass"] =
            static_cast<double>(slots) / static_cast<double>(state.iterations());
        state.SetItemsProcessed(slots);
        state.SetBytesProcessed(slots * size);
      });
    }
  }
  // The same pass through the facade: a range-for over a buffer reused per
  // slot, and Next() handing each payload over (what the Python module
  // does). Each pass also reads the header and takes the store's idle
  // reader.
  const std::int64_t size = 4096;
  for (const bool next : {false, true}) {
    Register("ReadChunk/3600x" + SizeName(size) + (next ? "/facade_next" : "/facade"),
             [=](benchmark::State& state) {
               korveth::Store store =
                   korveth::Store::Open(ReadStoreOf(size).path, korveth::Store::Mode::kRead);
               std::int64_t slots = 0;
               for (auto _ : state) {
                 korveth::SlotRange range = store.Slots();
                 if (next) {
                   korveth::OwnedSlot slot;
                   while (range.Next(&slot)) ++slots;
                 } else {
                   for (const korveth::Slot& slot : range) {
                     benchmark::DoNotOptimize(slot.data);
                     ++slots;
                   }
                 }
               }
               state.counters["slots_per_pass"] =
                   static_cast<double>(slots) / static_cast<double>(state.iterations());
               state.SetItemsProcessed(slots);
               state.SetBytesProcessed(slots * size);
             });
  }
}

void RegisterExtract() {
  const std::string name = "ExtractFile/3600x4K";
  const std::int64_t size = 4096;
  for (const bool checksums : {false, true}) {
    Register(name + (checksums ? "/ulv_checksums" : "/ulv"), [=](benchmark::State& state) {
      ReadStore& s = ReadStoreOf(size, checksums);
      const std::string out = FreshPath(checksums ? "ulv-extract-sums-out" : "ulv-extract-out");
      for (auto _ : state) {
        if (s.reader->ExtractFile(1, s.last, out.c_str()) != 1) throw "ExtractFile refused";
      }
      struct stat st;
      if (::stat(out.c_str(), &st) == 0) state.SetBytesProcessed(state.iterations() * st.st_size);
    });
  }
  // The copy floors copy the same store file.
  for (const bool range : {true, false}) {
    Register(name + (range ? "/floor" : "/floor_rw"), [=](benchmark::State& state) {
      ReadStore& s = ReadStoreOf(size);
      const std::string out = FreshPath(range ? "floor-extract-out" : "floor-rw-extract-out");
      for (auto _ : state) {
        if (range) {
          CopyFileRange(s.path, out);
        } else {
          CopyReadWrite(s.path, out);
        }
      }
      struct stat st;
      if (::stat(out.c_str(), &st) == 0) {
        state.SetBytesProcessed(state.iterations() * st.st_size);
      }
    });
  }
}

// The source's pages leave the page cache: what a first extraction from a
// store nobody read lately meets.
void DropFromCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  Check(fd >= 0, "open to drop");
  Check(::fdatasync(fd) == 0, "fdatasync");
  Check(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0, "posix_fadvise");
  ::close(fd);
}

void RegisterColdExtract() {
  // Half of a 111,600 x 4 KiB store (the middle half of its times) from a
  // fresh reader whose file left the page cache; the floor is `dd` of the
  // same bytes (the data area those slots name, in 1 MiB reads and writes).
  constexpr std::int64_t kSlots = 111600;
  constexpr std::int64_t kSize = 4096;
  struct ColdStore {
    std::string path;
    std::int64_t first = 0;
    std::int64_t last = 0;
  };
  auto store = []() -> ColdStore& {
    return Cached<ColdStore>("cold-extract", [] {
      auto s = std::make_unique<ColdStore>();
      s->path = FreshPath("ulv-cold-extract");
      CountingClockScope clock;
      Persistence p(s->path, Persistence::create_mode, kSlots, 1);
      for (std::int64_t i = 0; i < kSlots; ++i) {
        const std::int64_t t = p.Write(Payload(), kSize);
        if (i == 0) s->first = t;
        s->last = t;
      }
      p.close();
      return s;
    });
  };
  const std::int64_t from_slot = kSlots / 4, to_slot = kSlots / 4 + kSlots / 2 - 1;
  Register("ExtractFile/cold/111600x4K/50%/ulv", [=](benchmark::State& state) {
    ColdStore& s = store();
    const std::string out = FreshPath("ulv-cold-extract-out");
    for (auto _ : state) {
      state.PauseTiming();
      ::unlink(out.c_str());
      DropFromCache(s.path);
      auto reader = std::make_unique<Persistence>(s.path, Persistence::read_mode, kSlots, 1);
      state.ResumeTiming();
      if (reader->ExtractFile(s.first + from_slot, s.first + to_slot, out.c_str()) != 1)
        throw "ExtractFile refused";
    }
    state.SetBytesProcessed(state.iterations() * (to_slot - from_slot + 1) * kSize);
  });
  Register("ExtractFile/cold/111600x4K/50%/dd", [=](benchmark::State& state) {
    ColdStore& s = store();
    const std::string out = FreshPath("dd-cold-extract-out");
    const std::int64_t chunk = format::kChunkHeaderSize + kSize;
    const std::int64_t begin = format::NewStoreBytes(kSlots) + from_slot * chunk;
    const std::int64_t length = (to_slot - from_slot + 1) * chunk;
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
      state.PauseTiming();
      ::unlink(out.c_str());
      DropFromCache(s.path);
      state.ResumeTiming();
      const int in = ::open(s.path.c_str(), O_RDONLY);
      const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      Check(in >= 0 && to >= 0, "open dd");
      for (std::int64_t done = 0; done < length;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(length - done, 1 << 20));
        const ssize_t n = ::pread(in, buffer.data(), want, static_cast<off_t>(begin + done));
        Check(n > 0, "read");
        Check(::write(to, buffer.data(), static_cast<std::size_t>(n)) == n, "write");
        done += n;
      }
      ::close(to);
      ::close(in);
    }
    state.SetBytesProcessed(state.iterations() * (to_slot - from_slot + 1) * kSize);
  });
}

void RegisterCreate() {
  Register("Create/TIME_LIMIT/ulv", [](benchmark::State& state) {
    const std::string path = FreshPath("ulv-create");
    for (auto _ : state) {
      Persistence store(path, Persistence::create_mode, Persistence::TIME_LIMIT, 1);
      store.close();
    }
    state.SetBytesProcessed(
        state.iterations() *
        (format::kRingBegin + format::kSlotSize * std::int64_t{Persistence::TIME_LIMIT}));
  });
}

void RegisterOpen() {
  // Reopening a full store for writing: recovery, then the structural check
  // of every slot's chunk and the free list, then the free-list summary.
  Register("OpenAppend/TIME_LIMIT/ulv", [](benchmark::State& state) {
    static const std::string path = [] {
      const std::string p = FreshPath("ulv-open-append");
      CountingClockScope clock;
      Persistence store(p, Persistence::create_mode, Persistence::TIME_LIMIT, 1);
      // A wrapped ring of small chunks of mixed sizes, with a free list.
      for (std::int64_t i = 0; i < Persistence::TIME_LIMIT + 5000; ++i) {
        store.Write(Payload(), i % 7 == 0 ? 0 : 64 + (i * 37) % 200);
      }
      return p;
    }();
    for (auto _ : state) {
      Persistence store(path, Persistence::append_mode, Persistence::TIME_LIMIT, 1);
      store.close();
    }
  });
}

// The checker and the info figures (the inspection's full judgement, then
// the space figures) on a store of a million slots, each with a chunk, and a
// free list: the info figures cost at most twice the check.
void RegisterInspect() {
  static const auto store = [] {
    const std::string p = FreshPath("ulv-inspect-1m");
    CountingClockScope clock;
    Persistence s(p, Persistence::create_mode, 1000000, 1);
    for (std::int64_t i = 0; i < 1000000 + 1000; ++i) s.Write(Payload(), 16 + (i * 37) % 64);
    return p;
  };
  Register("Check/1M/ulv", [=](benchmark::State& state) {
    static const std::string path = store();
    for (auto _ : state) {
      const CheckResult r = CheckStore(path.c_str());
      if (r.status != CheckStatus::kSound) state.SkipWithError(r.summary.c_str());
    }
  });
  Register("Info/1M/ulv", [=](benchmark::State& state) {
    static const std::string path = store();
    for (auto _ : state) {
      inspect::SpaceFigures figures;
      const bool sound = inspect::InspectSettled(path.c_str(), nullptr, [&](inspect::Inspection& look) {
        return look.Judge(inspect::Scope::kAll, 1).Sound() && look.Space(&figures);
      });
      if (!sound) state.SkipWithError("damaged");
      benchmark::DoNotOptimize(figures.live_size);
    }
  });
}

// The build without trace calls only measures writes.
const int registered = kNoTrace ? (RegisterWrites(), 0)
                                : (RegisterWrites(), RegisterSeeks(), RegisterReads(),
                                   RegisterExtract(), RegisterColdExtract(), RegisterCreate(), RegisterOpen(),
                                   RegisterInspect(), 0);

}  // namespace
}  // namespace bench
}  // namespace korveth
