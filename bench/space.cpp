// How the store file grows under recycling: writes a 3,600-slot ring of
// one-second slots for many laps with several size patterns and records,
// after every lap, the file's bytes over the live payload bytes (the bytes
// the ring's slots hold now) and the bytes that free chunks hold.
//
//   korveth_bench_space [--laps N] [--json FILE] [DIR]
//
// Prints a Markdown table (after 1, 5, 20, 40 and 60 laps) and writes every
// lap's figures as JSON for bench/report.py, which draws them. Deterministic:
// fixed seeds, and a clock that gives every write its own second.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"
#include "korveth/logs/Logger.h"

namespace {

using korveth::ulv::Persistence;
namespace format = korveth::format;

constexpr std::int64_t kSlots = 3600;

std::int64_t g_clock = 1'700'000'000;
std::int64_t Tick() { return ++g_clock; }

struct Pattern {
  const char* name;
  const char* label;
  double spread;      // standard deviation over the mean; 0 for constant sizes
  int key_every;      // every Nth write is key_factor times larger; 0 for none
  double key_factor;
};

const Pattern kPatterns[] = {
    {"constant", "constant, 4 KiB", 0.0, 0, 1},
    {"normal10", "normal, mean 4 KiB, spread 10 %", 0.10, 0, 1},
    {"normal30", "normal, mean 4 KiB, spread 30 %", 0.30, 0, 1},
    {"keyframes", "normal 30 %, every 10th write 8x larger (key frames)", 0.30, 10, 8},
};

struct Lap {
  std::int64_t file_bytes = 0;
  std::int64_t live_bytes = 0;
  std::int64_t free_bytes = 0;
  std::int64_t free_items = 0;
  std::int64_t live_capacity = 0;  // capacity of the chunks that live slots name
};

// The capacity of the live chunks and of the free ones, from the file.
void CountSpace(const std::string& path, Lap* lap) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  lap->file_bytes = static_cast<std::int64_t>(bytes.size());
  format::Header header(1, 1);
  format::LoadRecord(bytes.data(), &header);
  const format::Ring ring(header);
  for (std::int64_t age = 0; age < ring.Written(); ++age) {
    std::int64_t chunk = format::Load64(bytes.data() + ring.ByAge(age) + format::at::kSlotOffset);
    if (chunk != 0)
      lap->live_capacity += format::Load64(bytes.data() + chunk + format::at::kChunkCapacity);
  }
  std::int64_t at = format::Load64(bytes.data() + format::at::kFreeList);
  std::int64_t guard = lap->file_bytes / format::kFreeItemSize + 1;
  while (at != 0 && at + format::kFreeItemSize <= lap->file_bytes && guard-- > 0) {
    const char* item = bytes.data() + at;
    if (format::Load64(item + format::at::kFreeData) != 0) {
      lap->free_bytes += format::Load64(item + format::at::kFreeSize);
      ++lap->free_items;
    }
    at = format::Load64(item + format::at::kFreeNext);
  }
}

std::vector<Lap> Run(const Pattern& p, const std::string& path, int laps) {
  std::remove(path.c_str());
  std::vector<Lap> out;
  std::mt19937_64 rng(20261222);
  std::normal_distribution<double> normal(4096.0, 4096.0 * p.spread);
  std::vector<char> buffer(1 << 20, 'x');
  std::deque<std::int64_t> live;
  std::int64_t live_bytes = 0, n = 0;
  Persistence store(path, Persistence::create_mode, kSlots, 1);
  for (int lap = 0; lap < laps; ++lap) {
    for (std::int64_t i = 0; i < kSlots; ++i, ++n) {
      double size = p.spread > 0 ? normal(rng) : 4096.0;
      if (p.key_every > 0 && n % p.key_every == 0) size *= p.key_factor;
      std::int64_t bytes = size < 0 ? 0 : static_cast<std::int64_t>(size);
      if (bytes > static_cast<std::int64_t>(buffer.size()))
        bytes = static_cast<std::int64_t>(buffer.size());
      store.Write(buffer.data(), bytes);
      live.push_back(bytes);
      live_bytes += bytes;
      if (static_cast<std::int64_t>(live.size()) > kSlots) {
        live_bytes -= live.front();
        live.pop_front();
      }
    }
    Lap l;
    l.live_bytes = live_bytes;
    CountSpace(path, &l);
    out.push_back(l);
  }
  store.close();
  std::remove(path.c_str());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int laps = 60;
  std::string json, dir = ".";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--laps" && i + 1 < argc) {
      laps = std::atoi(argv[++i]);
    } else if (a == "--json" && i + 1 < argc) {
      json = argv[++i];
    } else {
      dir = a;
    }
  }
  if (laps < 1) laps = 1;
  korveth::logs::Logger_::Instance().SetLogging(false);
  korveth::platform::SetTimeSource(Tick);

  const int shown[] = {1, 5, 20, 40, 60};
  std::printf("| sizes per write |");
  for (int s : shown)
    if (s <= laps) std::printf(" after %d lap%s |", s, s == 1 ? "" : "s");
  std::printf("\n|---|");
  for (int s : shown)
    if (s <= laps) std::printf("---|");
  std::printf("\n");

  std::vector<std::vector<Lap>> all;
  std::string out = "{\"slots\": 3600, \"patterns\": [";
  bool first = true;
  for (const Pattern& p : kPatterns) {
    std::vector<Lap> r = Run(p, dir + "/space-" + p.name + ".ulv", laps);
    all.push_back(r);
    std::printf("| %s |", p.label);
    for (int s : shown) {
      if (s > laps) continue;
      const Lap& l = r[static_cast<std::size_t>(s - 1)];
      std::printf(" %.2f |", static_cast<double>(l.file_bytes) / l.live_bytes);
    }
    std::printf("\n");
    std::fflush(stdout);
    out += std::string(first ? "" : ", ") + "{\"name\": \"" + p.name + "\", \"label\": \"" +
           p.label + "\", \"laps\": [";
    for (std::size_t i = 0; i < r.size(); ++i) {
      char row[160];
      std::snprintf(row, sizeof row,
                    "%s{\"file\": %lld, \"live\": %lld, \"live_capacity\": %lld, \"free\": %lld, "
                    "\"free_items\": %lld}",
                    i ? ", " : "", static_cast<long long>(r[i].file_bytes),
                    static_cast<long long>(r[i].live_bytes),
                    static_cast<long long>(r[i].live_capacity),
                    static_cast<long long>(r[i].free_bytes),
                    static_cast<long long>(r[i].free_items));
      out += row;
    }
    out += "]}";
    first = false;
  }
  out += "]}\n";
  // Where the bytes are after the last lap, as shares of the file.
  std::printf("\nAfter %d laps, shares of the file:\n\n", laps);
  std::printf("| sizes per write | live data | slack in live chunks | free chunks (count) | "
              "header, ring, chunk headers, free items |\n|---|---|---|---|---|\n");
  for (std::size_t k = 0; k < all.size(); ++k) {
    const Lap& l = all[k].back();
    const double f = static_cast<double>(l.file_bytes) / 100.0;
    std::printf("| %s | %.0f %% | %.0f %% | %.0f %% (%lld) | %.0f %% |\n", kPatterns[k].label,
                static_cast<double>(l.live_bytes) / f,
                static_cast<double>(l.live_capacity - l.live_bytes) / f,
                static_cast<double>(l.free_bytes) / f, static_cast<long long>(l.free_items),
                static_cast<double>(l.file_bytes - l.live_capacity - l.free_bytes) / f);
  }
  if (!json.empty()) std::ofstream(json) << out;
  return 0;
}
