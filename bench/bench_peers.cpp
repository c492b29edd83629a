// The peers of every case: the floor (positioned I/O doing the least work
// the store's guarantees allow) and the SQLite ring. Case names are
// "<case>/<peer>", the same <case> as the library's entries, so that the
// report can set them side by side.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "floor.h"
#include "korveth/StoreFormat.h"
#include "sqlite_ring.h"

namespace korveth {
namespace bench {
namespace {

// A ring being written, with the sizes it writes and its own stamps.
template <typename Ring>
struct Writer {
  std::unique_ptr<Ring> ring;
  // Must hold at least one entry before the first write: WriteOne and NextSize index it without
  // checking for an empty list.
  std::vector<std::int64_t> sizes;
  std::size_t next = 0;
  // WriteOne increments this before use, so the first write carries 1,000,000,001. It lives in the
  // cached state, so stamps keep rising when a case is run again.
  std::int64_t stamp = 1'000'000'000;

  // Writes sizes[next] bytes and moves the index on, going back to 0 after the last entry, so the
  // sequence repeats for as long as the case runs.
  void WriteOne() {
    const std::int64_t size = sizes[next];
    if (++next == sizes.size()) next = 0;
    ring->Write(Payload(), size, ++stamp);
  }
  std::int64_t NextSize() const { return sizes[next]; }
};

template <typename Ring>
void RunWrites(benchmark::State& state, Writer<Ring>& w) {
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // The size has to be read before WriteOne moves the index; read afterwards, it would be the
    // size of the following write.
    bytes += w.NextSize();
    w.WriteOne();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

void RegisterWrites() {
  for (const bool mixed : {false, true}) {
    for (const std::int64_t size : WriteSizes()) {
      // Half of 0 and one and a half times 0 are both 0, so a mixed case of size 0 would only
      // repeat the same-size one.
      if (mixed && size == 0) continue;
      const std::string name =
          std::string("Write/") + (mixed ? "mixed/" : "same/") + SizeName(size);
      const std::int64_t slots = WriteRingSlots(size);
      // Builds the floor ring on first use and returns the same one afterwards. The key is the
      // case name without the peer, so the floor variants below share one ring, one size index and
      // one rising stamp, and only the first of them to run pays for the warm-up. It captures by
      // value because the cases run after this loop's variables are gone.
      auto floor_of = [=]() -> Writer<FloorRing>& {
        return Cached<Writer<FloorRing>>(name, [&] {
          auto w = std::make_unique<Writer<FloorRing>>();
          w->sizes = SizeSequence(size, mixed);
          // The sizes have to be filled in first: the ring is constructed with the largest of
          // them.
          w->ring = std::make_unique<FloorRing>(
              FreshPath("floor-" + std::to_string(size) + (mixed ? "-mixed" : "")), slots,
              MaxSize(w->sizes));
          // Goes around the ring three times before any timing, so that the measured writes land
          // on slots that were already used.
          for (std::int64_t i = 0; i < kWarmPasses * slots; ++i) w->WriteOne();
          return w;
        });
      };
      Register(name + "/floor", [=](benchmark::State& state) { RunWrites(state, floor_of()); });
      // The floor with the writers' lock taken and given back per write:
      // what a store that writes beside other writers can reach.
      Register(name + "/floor_lock", [=](benchmark::State& state) {
        Writer<FloorRing>& w = floor_of();
        std::int64_t bytes = 0;
        for (auto _ : state) {
          const std::int64_t size = w.NextSize();
          bytes += size;
          w.ring->WriteLocked(Payload(), size, ++w.stamp);
        }
        state.SetItemsProcessed(state.iterations());
        state.SetBytesProcessed(bytes);
      });
      // Leaves out the 0 and 200 byte cases, as the library's checksum variants of Write do.
      if (!mixed && size >= 4096) {
        // The floor that sums each chunk before it writes it, as a store
        // with payload checksums must.
        Register(name + "/floor_sum", [=](benchmark::State& state) {
          Writer<FloorRing>& w = floor_of();
          std::int64_t bytes = 0;
          for (auto _ : state) {
            const std::int64_t size = w.NextSize();
            bytes += size;
            w.ring->WriteSummed(Payload(), size, ++w.stamp);
          }
          state.SetItemsProcessed(state.iterations());
          state.SetBytesProcessed(bytes);
        });
      }
      if (!mixed) {
        // What a store that reloads its header on every write can reach.
        Register(name + "/floor_reload", [=](benchmark::State& state) {
          Writer<FloorRing>& w = floor_of();
          std::int64_t bytes = 0;
          for (auto _ : state) {
            const std::int64_t size = w.NextSize();
            bytes += size;
            w.ring->WriteReloading(Payload(), size, ++w.stamp);
          }
          state.SetItemsProcessed(state.iterations());
          state.SetBytesProcessed(bytes);
        });
      }
      Register(name + "/sqlite", [=](benchmark::State& state) {
        // The key equals the floor's, but Cached keeps a separate map for each type, so the two
        // rings cannot be mixed up.
        auto& w = Cached<Writer<SqliteRing>>(name, [&] {
          auto w = std::make_unique<Writer<SqliteRing>>();
          w->sizes = SizeSequence(size, mixed);
          w->ring = std::make_unique<SqliteRing>(
              FreshPath("sqlite-" + std::to_string(size) + (mixed ? "-mixed" : "") + ".db"), slots);
          for (std::int64_t i = 0; i < kWarmPasses * slots; ++i) w->WriteOne();
          return w;
        });
        RunWrites(state, w);
      });
    }
  }
}

// Random times within [first, first + slots).
std::vector<std::int64_t> RandomTimes(std::int64_t first, std::int64_t slots) {
  // The length is a power of two, so the seek loops can wrap their index with "& 4095" instead of
  // a division or a branch. The fixed seed gives each peer the same times in the same order.
  std::vector<std::int64_t> times(4096);
  std::mt19937_64 gen(11);
  std::uniform_int_distribution<std::int64_t> dist(0, slots - 1);
  for (auto& t : times) t = first + dist(gen);
  return times;
}

constexpr std::int64_t kFirstStamp = 1'000'000'001;

void RegisterSeeks() {
  for (const std::int64_t slots : SeekRings()) {
    const std::string name = "SetInitialTime/" + std::to_string(slots);
    Register(name + "/floor", [=](benchmark::State& state) {
      // The mapped case below uses the same key and type, so whichever runs first builds the file
      // and the other reuses its reader. FreshPath therefore does not remove a file that is in
      // use.
      auto& reader = Cached<FloorReader>(name, [&] {
        const std::string path = FreshPath("floor-seek-" + std::to_string(slots));
        BuildRotatedRing(path, slots, kFirstStamp);
        return std::make_unique<FloorReader>(path);
      });
      const auto times = RandomTimes(kFirstStamp, slots);
      std::size_t i = 0;
      for (auto _ : state) {
        const std::int64_t t = times[i++ & 4095];
        // The times drawn are whole seconds inside the ring's range, so a seek must land exactly
        // on the one asked for; any other result ends the benchmark.
        if (reader.Seek(t) != t) throw "floor seek missed";
      }
      state.SetItemsProcessed(state.iterations());
    });
    Register(name + "/floor_mmap", [=](benchmark::State& state) {
      auto& reader = Cached<FloorReader>(name, [&] {
        const std::string path = FreshPath("floor-seek-" + std::to_string(slots));
        BuildRotatedRing(path, slots, kFirstStamp);
        return std::make_unique<FloorReader>(path);
      });
      const auto times = RandomTimes(kFirstStamp, slots);
      std::size_t i = 0;
      for (auto _ : state) {
        const std::int64_t t = times[i++ & 4095];
        if (reader.SeekMapped(t) != t) throw "mapped floor seek missed";
      }
      state.SetItemsProcessed(state.iterations());
    });
    Register(name + "/sqlite", [=](benchmark::State& state) {
      auto& ring = Cached<SqliteRing>(name, [&] {
        auto ring = std::make_unique<SqliteRing>(
            FreshPath("sqlite-seek-" + std::to_string(slots) + ".db"), slots);
        // Around one and a half times, as the store's ring: the oldest rows
        // have been deleted.
        ring->Begin();
        const std::int64_t writes = slots + slots / 2;
        for (std::int64_t i = 0; i < writes; ++i) {
          // Places the stamps so that the newest `slots` rows start at kFirstStamp. With 3600
          // slots there are 5400 writes: the first is stamped kFirstStamp - 1800, number 1800 gets
          // kFirstStamp and the last kFirstStamp + 3599, which is the range RandomTimes draws
          // from.
          ring->Write(nullptr, 0, kFirstStamp - (writes - slots) + i);
        }
        ring->Commit();
        return ring;
      });
      const auto times = RandomTimes(kFirstStamp, slots);
      std::size_t i = 0;
      for (auto _ : state) {
        const std::int64_t t = times[i++ & 4095];
        if (ring.Seek(t) != t) throw "sqlite seek missed";
      }
      state.SetItemsProcessed(state.iterations());
    });
  }
}

// How many writes build a reading ring: around one and a half times, except
// for the largest payloads, whose rings are written once and a little.
std::int64_t ReadRingWrites(std::int64_t size) {
  // Gives 3616 writes for 1 MiB payloads and 5400 for smaller ones. Both exceed kReadSlots, so the
  // ring is full, which the pass checks below rely on.
  return size >= (1 << 20) ? kReadSlots + 16 : kReadSlots + kReadSlots / 2;
}

void RegisterReads() {
  for (const std::int64_t size : ReadSizes()) {
    const std::string name = "ReadChunk/3600x" + SizeName(size);
    auto reader_of = [=]() -> FloorReader& {
      return Cached<FloorReader>(name, [&] {
        const std::string path = FreshPath("floor-read-" + std::to_string(size));
        {
          // The enclosing block destroys the writing ring before the reader opens the file.
          FloorRing ring(path, kReadSlots, size);
          for (std::int64_t i = 0; i < ReadRingWrites(size); ++i) {
            ring.Write(Payload(), size, kFirstStamp + i);
          }
        }
        return std::make_unique<FloorReader>(path);
      });
    };
    for (const bool mapped : {false, true}) {
      Register(name + (mapped ? "/floor_mmap" : "/floor"), [=](benchmark::State& state) {
        FloorReader& reader = reader_of();
        for (auto _ : state) {
          // A pass that returns another count than 3600 would make the item and byte figures below
          // wrong, since they assume full passes.
          if ((mapped ? reader.PassMapped() : reader.Pass()) != kReadSlots) {
            throw "floor pass short";
          }
        }
        state.SetItemsProcessed(state.iterations() * kReadSlots);
        state.SetBytesProcessed(state.iterations() * kReadSlots * size);
      });
    }
    Register(name + "/sqlite", [=](benchmark::State& state) {
      auto& ring = Cached<SqliteRing>(name, [&] {
        auto ring = std::make_unique<SqliteRing>(
            FreshPath("sqlite-read-" + std::to_string(size) + ".db"), kReadSlots);
        // The whole load goes between one Begin and one Commit, not a pair for each write.
        ring->Begin();
        for (std::int64_t i = 0; i < ReadRingWrites(size); ++i) {
          ring->Write(Payload(), size, kFirstStamp + i);
        }
        ring->Commit();
        return ring;
      });
      for (auto _ : state) {
        if (ring.Pass() != kReadSlots) throw "sqlite pass short";
      }
      state.SetItemsProcessed(state.iterations() * kReadSlots);
      state.SetBytesProcessed(state.iterations() * kReadSlots * size);
    });
  }
}

void RegisterCreate() {
  const std::int64_t total = 111600;  // Persistence::TIME_LIMIT
  Register("Create/TIME_LIMIT/floor", [=](benchmark::State& state) {
    const std::string path = FreshPath("floor-create");
    // The path is made fresh once per run, outside the loop; nothing here removes the file between
    // iterations.
    for (auto _ : state) CreateByOneWrite(path, total);
    // Counts the bytes up to the end of the slot ring, by the same formula as the library's Create
    // case, so the two rates compare.
    state.SetBytesProcessed(state.iterations() * (format::kRingBegin + format::kSlotSize * total));
  });
}

// Initialising this constant runs the four functions before main, for their side effect; the value
// is just 0. Only the registrations happen here: files are built inside the case bodies, when a
// case first runs.
const int registered = (RegisterWrites(), RegisterSeeks(), RegisterReads(), RegisterCreate(), 0);

}  // namespace
}  // namespace bench
}  // namespace korveth
