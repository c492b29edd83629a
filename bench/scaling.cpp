// How the store's operations scale with the ring: for rings of 3,600,
// 111,600 and 1,000,000 one-second slots, written one and a half times
// around with payloads of 100-300 bytes (so that the free list is as long as
// recycling makes it), the time of opening in each mode, the first write
// after reopening, a steady mixed write (with and without a whole-run claim,
// against the floor's write of the same sizes), SetInitialTime, a whole
// reading pass, extractions of 1 % and 50 %, info and check (the tool, when
// given), and a compaction. Prints a Markdown table; bench/README.md keeps
// one.
//
//   korveth_bench_scaling [--slots N]... [--tool PATH] [DIR]
//
// Store files go to DIR (default: the benchmark data directory of the
// build), which should be on disk, not tmpfs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "floor.h"
#include "korveth/Compact.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"
#include "korveth/WriterClaim.h"

namespace {

using korveth::WriterClaim;
using korveth::ulv::Persistence;
using Clock = std::chrono::steady_clock;

// A simulated clock that moves on one second per reading, so a ring of a million one-second slots
// fills without waiting. The first reading is 1,000,000,001. The floor's stamps draw on the same
// counter.
std::int64_t g_clock = 1'000'000'000;
std::int64_t Tick() { return ++g_clock; }

double Seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fixed seed gives each ring and run the same sizes. The default rings are not multiples of
// 4099, so a slot meets a different place in the sequence on the next lap, and its new payload
// usually differs in size from the one it replaces.
std::vector<std::int64_t> Sizes() {
  std::vector<std::int64_t> sizes(4099);
  std::mt19937_64 gen(7);
  std::uniform_int_distribution<std::int64_t> dist(100, 300);
  for (auto& s : sizes) s = dist(gen);
  return sizes;
}

// Built once and shared. Its 4096 bytes must cover the largest size that Sizes can draw, now 300,
// because writers pass the size separately.
const char* Payload() {
  static const std::vector<char> bytes(4096, 'p');
  return bytes.data();
}

std::string Show(double seconds) {
  // The unit follows the magnitude: 0.00025 gives "250.00 us" and 0.0123 gives "12.30 ms".
  char text[32];
  if (seconds < 1e-3) {
    std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
  } else if (seconds < 1) {
    std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  }
  return text;
}

// Sorts its own copy, so the caller's order stays. The vector must not be empty. With seven rounds
// it picks index 3, the true middle; an even count would give the upper of the two middle values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One line of the printed table. Cells are matched to rings by position alone, so each ring must
// add exactly one cell to each row, even where there is nothing to measure.
struct Row {
  std::string name;
  std::vector<std::string> cells;
};

// Writes `count` slots of the size sequence from `*next` on.
void WriteMany(Persistence& store, const std::vector<std::int64_t>& sizes, std::size_t* next,
               std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    store.Write(Payload(), sizes[*next]);
    // The position lives with the caller, so the size sequence runs on across phases and reopened
    // stores instead of restarting with each batch.
    if (++*next == sizes.size()) *next = 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> rings;
  std::string tool, dir = KORVETH_BENCH_DATA_DIR;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--slots" && i + 1 < argc) {
      rings.push_back(std::atoll(argv[++i]));
    } else if (a == "--tool" && i + 1 < argc) {
      tool = argv[++i];
    } else {
      dir = a;
    }
  }
  if (rings.empty()) rings = {3600, 111600, 1000000};
  ::mkdir(dir.c_str(), 0755);
  // Set before the first store is opened, so that the fill already runs on simulated time.
  korveth::platform::SetTimeSource(&Tick);
  const std::vector<std::int64_t> sizes = Sizes();
  constexpr std::int64_t kWrites = 4000;
  constexpr int kRounds = 7;

  // The order here is the order of printing, and the names are the keys that put looks up.
  std::vector<Row> rows = {{"open create_mode", {}},     {"open append_mode", {}},
                           {"open read_mode", {}},       {"first write after opening", {}},
                           {"Write/mixed, floor", {}},   {"Write/mixed", {}},
                           {"Write/mixed, ratio", {}},   {"Write/mixed under a claim", {}},
                           {"under a claim, ratio", {}}, {"SetInitialTime", {}},
                           {"a pass (per slot)", {}},    {"extraction 1 %", {}},
                           {"extraction 50 %", {}},      {"info (tool)", {}},
                           {"check (tool)", {}},         {"compact", {}},
                           {"free items", {}},           {"file size", {}}};
  // Appends to the row whose name matches exactly. A misspelt name adds nothing and leaves that
  // row a column short.
  auto put = [&](const char* name, const std::string& cell) {
    for (Row& r : rows) {
      if (r.name == name) r.cells.push_back(cell);
    }
  };

  // The steps for one ring share one store file, and each works on what the earlier ones left, so
  // their order matters.
  for (const std::int64_t slots : rings) {
    const std::string path = dir + "/scaling-" + std::to_string(slots) + ".ulv";
    ::unlink(path.c_str());
    std::size_t next = 0;
    {
      std::unique_ptr<Persistence> store;
      put("open create_mode", Show(Seconds([&] {
            store.reset(new Persistence(path, Persistence::create_mode, slots, 1));
          })));
      // The creating object is gone before the claim is taken. The claim is declared ahead of the
      // store that uses it, and so outlives it.
      store.reset();
      WriterClaim claim(path, WriterClaim::Scope::kAllWriters);
      Persistence under(path, Persistence::append_mode, slots, 1, claim);
      // For 3,600 slots this is 5,400 writes: the first 3,600 fill the ring and the other 1,800
      // replace the older half.
      WriteMany(under, sizes, &next, slots + slots / 2);
    }
    // The mixed writes in rounds, the floor's, the plain object's and the
    // claimed object's in turn, so that all three share the machine's ups
    // and downs; the medians of the rounds are shown.
    std::vector<double> floors, mixed, claimed;
    const std::string floor_path = dir + "/scaling-floor-" + std::to_string(slots);
    ::unlink(floor_path.c_str());
    // The capacity of 300 is the upper bound of Sizes; a larger size there needs a larger capacity
    // here.
    korveth::bench::FloorRing floor(floor_path, slots, 300);
    // The floor walks the same sizes with an index of its own, so it does not shift the store's
    // position in the sequence.
    std::size_t k = 0;
    for (int round = 0; round < kRounds; ++round) {
      floors.push_back(Seconds([&] {
                         for (std::int64_t i = 0; i < kWrites; ++i, k = (k + 1) % sizes.size()) {
                           floor.Write(Payload(), sizes[k], Tick());
                         }
                       }) /
                       kWrites);
      {
        std::unique_ptr<Persistence> store;
        const double opened = Seconds([&] {
          store.reset(new Persistence(path, Persistence::append_mode, slots, 1));
        });
        // Timed alone, so that any cost of starting up stays out of the steady figure. The 200
        // untimed writes below serve the same end.
        const double first = Seconds([&] { WriteMany(*store, sizes, &next, 1); });
        // Only the first round is kept, since put appends: recording all seven would push later
        // rings into the wrong columns.
        if (round == 0) {
          put("open append_mode", Show(opened));
          put("first write after opening", Show(first));
        }
        WriteMany(*store, sizes, &next, 200);
        mixed.push_back(Seconds([&] { WriteMany(*store, sizes, &next, kWrites); }) / kWrites);
      }
      {
        // The inner scope ends the claim before the next round opens its unclaimed store.
        WriterClaim claim(path, WriterClaim::Scope::kAllWriters);
        Persistence store(path, Persistence::append_mode, slots, 1, claim);
        WriteMany(store, sizes, &next, 200);
        claimed.push_back(Seconds([&] { WriteMany(store, sizes, &next, kWrites); }) / kWrites);
      }
    }
    ::unlink(floor_path.c_str());
    {
      const double f = Median(floors), m = Median(mixed), c = Median(claimed);
      char ratio[32];
      put("Write/mixed, floor", Show(f));
      put("Write/mixed", Show(m));
      // The buffer can be reused for the second ratio because put stores a string copy. A median
      // of 3 us against a floor of 2 us prints as "1.50x".
      std::snprintf(ratio, sizeof ratio, "%.2fx", m / f);
      put("Write/mixed, ratio", ratio);
      put("Write/mixed under a claim", Show(c));
      std::snprintf(ratio, sizeof ratio, "%.2fx", c / f);
      put("under a claim, ratio", ratio);
    }
    {
      std::unique_ptr<Persistence> reader;
      put("open read_mode", Show(Seconds([&] {
            reader.reset(new Persistence(path, Persistence::read_mode, slots, 1));
          })));
      const std::int64_t first = reader->FirstTime();
      std::mt19937_64 gen(3);
      std::uniform_int_distribution<std::int64_t> pick(0, slots - 1);
      constexpr int kSeeks = 2000;
      // The mean over 2,000 jumps to seconds spread across one ring length from the first time.
      // The generator's seed is fixed, so a ring of a given size gets the same offsets in each
      // run.
      put("SetInitialTime", Show(Seconds([&] {
                                   for (int i = 0; i < kSeeks; ++i) {
                                     reader->SetInitialTime(first + pick(gen));
                                   }
                                 }) /
                                 kSeeks));
      std::int64_t read = 0;
      const double pass = Seconds([&] {
        // Time 1 lies before the simulated clock's start, so no stamp is earlier than the
        // requested one.
        reader->SetInitialTime(1);
        char* data = nullptr;
        std::int64_t size = 0, time = 0;
        while (reader->ReadChunk(&data, size, time)) ++read;
        reader->FreeMemory(data);
      });
      // The lower bound of 1 avoids dividing by zero when nothing was read.
      put("a pass (per slot)", Show(pass) + " (" + Show(pass / std::max<std::int64_t>(read, 1)) +
                                   ")");
      for (const int percent : {1, 50}) {
        const std::string target = path + ".part";
        ::unlink(target.c_str());
        // Both ends of the range are inclusive, hence the minus one below: 1 % of 3,600 slots is
        // 36 seconds, from first to first + 35.
        const std::int64_t span = slots * percent / 100;
        const double t = Seconds([&] { reader->ExtractFile(first, first + span - 1, target.c_str()); });
        ::unlink(target.c_str());
        put(percent == 1 ? "extraction 1 %" : "extraction 50 %", Show(t));
      }
    }
    for (const char* command : {"info", "check"}) {
      const std::string row = std::string(command) + " (tool)";
      if (tool.empty()) {
        // The dash keeps the columns aligned when no tool is given.
        put(row.c_str(), "-");
        continue;
      }
      // The command goes through the shell, so the figure includes starting the shell and the
      // tool.
      const std::string line = tool + " " + command + " " + path + " >/dev/null 2>&1";
      put(row.c_str(), Show(Seconds([&] {
            if (std::system(line.c_str()) == -1) std::perror("system");
          })));
    }
    {
      struct stat st;
      ::stat(path.c_str(), &st);
      put("file size", std::to_string(static_cast<long long>(st.st_size) / (1 << 20)) + " MiB");
    }
    {
      // The free list's length, read from the file.
      std::FILE* f = std::fopen(path.c_str(), "rb");
      std::int64_t items = 0;
      if (f != nullptr) {
        // Placeholder arguments; LoadRecord fills the header from the bytes read.
        korveth::format::Header h(0, 1);
        unsigned char raw[korveth::format::kHeaderSize];
        if (std::fread(raw, 1, sizeof raw, f) == sizeof raw) {
          korveth::format::LoadRecord(raw, &h);
          // Offset 0 ends the list. The bound stops a list that loops back on itself: with 3,600
          // slots the count ends at 14,401 at the latest. A failed seek or short read keeps the
          // count reached so far.
          for (std::int64_t at = h._free_list; at != 0 && items <= slots * 4; ++items) {
            unsigned char item[korveth::format::kFreeItemSize];
            if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0 ||
                std::fread(item, 1, sizeof item, f) != sizeof item) {
              break;
            }
            at = korveth::format::Load64(item);
          }
        }
        std::fclose(f);
      }
      put("free items", std::to_string(static_cast<long long>(items)));
    }
    // Comes last, so that the file size and free items above describe the store before compaction.
    put("compact", Show(Seconds([&] { korveth::CompactStore(path.c_str()); })));
    ::unlink(path.c_str());
  }

  // Printing waits until all rings are done, because the table runs by operation while the
  // measuring runs by ring.
  std::printf("| %-28s |", "slots");
  for (const std::int64_t slots : rings) std::printf(" %lld |", static_cast<long long>(slots));
  std::printf("\n|---|");
  for (std::size_t i = 0; i < rings.size(); ++i) std::printf("---|");
  std::printf("\n");
  for (const Row& r : rows) {
    std::printf("| %-28s |", r.name.c_str());
    for (const std::string& c : r.cells) std::printf(" %s |", c.c_str());
    std::printf("\n");
  }
  return 0;
}
