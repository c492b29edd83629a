/*
 * Shows the tool at work and checks the result: a generator thread writes reproducible bytes into
 * a pipe, RecordStream stores them in a small store that wraps around, and the middle of that
 * store is extracted into a second one. The generator's copy of the stream and the recorder's list
 * of chunks together tell which bytes belong in which slot, and Compare holds both files against
 * them. The thread must be joined before its copy is read, as no lock guards it. A failed check in
 * the summary makes the exit status a failure.
 */
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "read_loop.h"
#include "store_file.h"
#include "korveth/Time.h"

namespace ulvstore {

using namespace korveth::civil;

namespace {

constexpr std::int64_t kDemoTotal = 5;  // seconds, one slot per second
constexpr int kPiecesPerSecond = 8;

// One step of the SplitMix64 generator: advances *state and returns a scrambled form of it, so
// that equal seeds give equal sequences.
std::uint64_t SplitMix(std::uint64_t* state) {
  std::uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Writes pieces of a reproducible byte stream to `fd` for `seconds`, keeping
// a copy in `*generated`, then closes `fd`.
void Generate(int fd, int seconds, std::string* generated) {
  // Fixed, so that runs of the same length send the same bytes. Sizes and contents draw on this
  // one state in turn, so an extra draw changes everything after it.
  std::uint64_t state = 20261222;
  auto start = std::chrono::steady_clock::now();
  const int pieces = seconds * kPiecesPerSecond;
  for (int i = 0; i < pieces; ++i) {
    // Sizes grow and shrink over a three-second cycle, so that an overwritten
    // slot's chunk is sometimes reused in place and sometimes too small and
    // given up to the free list.
    std::size_t size = 100 + (i / kPiecesPerSecond) % 3 * 2000 + SplitMix(&state) % 1000;
    // Pieces have 100 to 1099 bytes in the first second, 2100 to 3099 in the second and 4100 to
    // 5099 in the third; then the cycle starts again.
    std::string piece(size, '\0');
    for (char& c : piece) c = static_cast<char>(SplitMix(&state) >> 56);
    // Kept before it is sent, so that bytes the pipe did not take show up later as a mismatch.
    generated->append(piece);
    // A write may take only part of the piece, so the loop goes on from `done`. An interrupted
    // write is tried again; another failure drops the rest of this piece.
    for (std::size_t done = 0; done < piece.size();) {
      std::int64_t n = console::Write(fd, piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if ((i + 1) % kPiecesPerSecond == 0) {
      std::printf(".");
      std::fflush(stdout);
    }
    // Deadlines count from `start`, not from the piece before, so that delays do not add up: the
    // wait after piece 0 ends at 125 ms, the one after piece 7 at 1000 ms.
    std::this_thread::sleep_until(start +
                                  std::chrono::milliseconds(1000 * (i + 1) / kPiecesPerSecond));
  }
  // Closing the write end is what gives the reader of the pipe its end of file.
  console::Close(fd);
}

struct ReadSlot {
  std::int64_t _time;
  std::string _bytes;
};

// Every slot of `file` from its oldest on, through the library.
std::vector<ReadSlot> ReadAll(const std::string& file) {
  StoreFile raw(file);
  std::vector<ReadSlot> out;
  if (raw.empty()) return out;
  WithFile(file, [&] {
    korveth::Store store = korveth::Store::Open(file, korveth::Store::Mode::kRead);
    ReadSlots(store, 1, INT64_MAX, [&](std::int64_t time, const char* data, std::int64_t size) {
      // Data may be null, which std::string must not be given, so such a slot is kept as an empty
      // string.
      out.push_back({time, data == nullptr ? std::string() : std::string(data, size)});
      return true;
    });
    store.Close();
  });
  return out;
}

// Compares what `file` holds with the recorded chunks whose times lie in
// [from, to]; returns a description of the first difference, or "".
std::string Compare(const std::string& file, const std::vector<RecordedChunk>& recorded,
                    const std::vector<std::int64_t>& offsets, const std::string& generated,
                    std::int64_t from, std::int64_t to, std::int64_t* bytes) {
  std::vector<ReadSlot> got = ReadAll(file);
  // Indexes into `recorded` and `offsets`, which run in parallel. Slots are paired with these by
  // position, so both sides must come in the same time order.
  std::vector<std::size_t> want;
  for (std::size_t i = 0; i < recorded.size(); ++i)
    if (recorded[i]._time >= from && recorded[i]._time <= to) want.push_back(i);
  // Checked first, because the loop below uses positions in `want` to index `got`.
  if (got.size() != want.size())
    return file + " holds " + std::to_string(got.size()) + " slots, expected " +
           std::to_string(want.size());
  *bytes = 0;
  for (std::size_t k = 0; k < want.size(); ++k) {
    const RecordedChunk& r = recorded[want[k]];
    if (got[k]._time != r._time)
      return file + ": slot " + std::to_string(k) + " is stamped " + std::to_string(got[k]._time) +
             ", expected " + std::to_string(r._time);
    if (got[k]._bytes != generated.substr(offsets[want[k]], r._size))
      return file + ": the bytes of the slot stamped " + FormatIso(r._time) +
             " differ from what was generated";
    *bytes += r._size;
  }
  return "";
}

// Makes a new, uniquely named directory "<temporary directory>/<prefix>XXXXXX"
// that only this user can enter, and returns its path.
std::string MakeTempDirectory(const std::string& prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) throw ToolError{"no temporary directory: " + ec.message()};
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::mt19937 random(device());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    // The array ends in a zero byte that must not be drawn, hence the - 1.
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    const std::filesystem::path dir = base / name;
    // create_directory fails on an existing name, so the directory is ours.
    if (std::filesystem::create_directory(dir, ec)) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
      return dir.string();
    }
    // An existing directory leaves `ec` clear and another kind of existing file gives file_exists;
    // either way the next attempt draws a new name. Another error, such as a missing permission,
    // ends the search at once.
    if (ec && ec != std::errc::file_exists)
      throw ToolError{dir.string() + ": cannot create: " + ec.message()};
  }
  throw ToolError{(base / (prefix + "XXXXXX")).string() + ": cannot create a unique name"};
}

// How to run this tool again: "ulvstore" when that name on the PATH is this
// program, else this program's own path (the tool of a build tree, which
// scripts/demo runs, is not on the PATH).
std::string ToolCommand() {
#ifdef _WIN32
  return "ulvstore";
#else
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
  // Where /proc cannot tell the program's path, the plain name is the best answer left.
  if (ec) return "ulvstore";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  // The <= lets the loop see an empty last entry: "/bin:" gives "/bin" and then "". An empty entry
  // means the current directory, so it is looked up as ".".
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    // Compares the files themselves, not their paths, so a symbolic link to this program counts.
    // With `ec` given, a directory that lacks the tool yields false instead of an exception.
    if (std::filesystem::equivalent(std::filesystem::path(dir.empty() ? "." : dir) / "ulvstore",
                                    self, ec))
      return "ulvstore";
    start = end + 1;
  }
  return self.string();
#endif
}

}  // namespace

// Works in the given directory or, without one, in a new temporary directory, and leaves both
// stores there for the user to look at. A missing directory is created, but its parent must exist.
int Demo(const DemoOptions& o) {
  std::string dir = o._dir;
  if (dir.empty()) {
    dir = MakeTempDirectory("ulvstore-demo-");
  } else if (!Exists(dir)) {
    std::error_code ec;
    if (!std::filesystem::create_directory(dir, ec))
      throw ToolError{dir + ": cannot create: " + ec.message()};
  }
  const std::string store = dir + "/demo.ulv";
  const std::string extract = dir + "/demo-extract.ulv";
  // These two are the demo's own files; a rerun starts afresh.
  korveth::platform::CurrentEnv()->Remove(store.c_str());
  korveth::platform::CurrentEnv()->Remove(extract.c_str());
  // With force off, this throws if something is still at the path after the removal.
  CheckNewFile(store, false);

  std::printf(
      "ulvstore demo\n"
      "  A generator sends a stream of random pieces, %d per second, for %d seconds.\n"
      "  The recorder stores everything that arrived in each second as one slot of\n"
      "    %s\n"
      "  a store that keeps only the last %lld seconds: it wraps around and recycles\n"
      "  the space of the slots it overwrites.\n\n"
      "recording ",
      kPiecesPerSecond, o._seconds, store.c_str(), (long long)kDemoTotal);
  std::fflush(stdout);

  int fds[2];
  if (console::OpenPipe(fds) != 0) throw ToolError{std::string("pipe: ") + std::strerror(errno)};
  std::string generated;
  // From here on each way out must join the thread, since destroying a joinable std::thread ends
  // the process.
  std::thread generator(Generate, fds[1], o._seconds, &generated);
  std::vector<RecordedChunk> recorded;
  try {
    RecordHooks hooks;
    // Only the chunk records are kept; their bytes are found again in `generated` through the
    // offsets computed below.
    hooks._stored = [&](korveth::Store&, const RecordedChunk& chunk) {
      recorded.push_back(chunk);
    };
    WithFile(store, [&] { return RecordStream(fds[0], store, kDemoTotal, 1, nullptr, hooks); });
  } catch (...) {
    // Closed before the join: a generator waiting on a full pipe would otherwise wait for ever, as
    // nobody reads from it any more.
    console::Close(fds[0]);
    generator.join();
    throw;
  }
  console::Close(fds[0]);
  // After the join `generated` no longer changes and can be read here.
  generator.join();
  std::vector<std::int64_t> offsets;
  std::int64_t at = 0;
  // Each chunk starts where the one before it ends: sizes 10, 20 and 5 give offsets 0, 10 and 30,
  // and leave `at` at 35, the total to hold against the generated size.
  for (const RecordedChunk& r : recorded) {
    offsets.push_back(at);
    at += r._size;
  }
  bool ok = at == static_cast<std::int64_t>(generated.size());
  std::printf(" done\nrecorded %zu slots, %lld bytes in all (generated %zu bytes)%s\n\n",
              recorded.size(), (long long)at, generated.size(), ok ? "" : "  MISMATCH");

  std::printf("$ ulvstore info %s\n", store.c_str());
  std::fflush(stdout);
  Info({store, false});
  std::printf("\n");

  StoreFile source(store);
  const std::int64_t oldest = source.header()._first_time, newest = source.header()._last_time;
  std::int64_t source_bytes = 0;
  // Limited to the times the store still holds, since the chunks that it has overwritten are in
  // `recorded` too.
  std::string problem = Compare(store, recorded, offsets, generated, oldest, newest, &source_bytes);
  std::vector<std::string> damage = FindProblems(store);

  // The middle of what the store holds: all but its oldest and newest second.
  const std::int64_t from = newest - oldest >= 2 ? oldest + 1 : oldest;
  // Stored times 100 to 104 give the range 101 to 103. With only 100 and 101 there is no middle,
  // so the whole span is taken.
  const std::int64_t to = newest - oldest >= 2 ? newest - 1 : newest;
  std::printf("$ ulvstore extract %s %s --from %s --to %s\n", store.c_str(), extract.c_str(),
              FormatIso(from).c_str(), FormatIso(to).c_str());
  std::fflush(stdout);
  ExtractOptions x;
  x._file = store;
  x._out = extract;
  // RangeOptions carries times as text, so the seconds are passed as decimal digits.
  x._range._from = std::to_string(from);
  x._range._to = std::to_string(to);
  x._progress = false;
  Extract(x);
  std::int64_t extract_bytes = 0;
  std::string extract_problem =
      Compare(extract, recorded, offsets, generated, from, to, &extract_bytes);
  std::vector<std::string> extract_damage = FindProblems(extract);
  StoreFile target(extract);

  std::printf("\nsummary\n");
  // Prints one line of the summary and carries a failure into `ok` without stopping, so that the
  // checks after it are still shown.
  auto report = [&](bool good, const std::string& text) {
    std::printf("  [%s] %s\n", good ? "ok" : "FAILED", text.c_str());
    ok = ok && good;
  };
  report(at == static_cast<std::int64_t>(generated.size()),
         "every generated byte reached the recorder (" + std::to_string(recorded.size()) +
             " slots, one per second)");
  // Needs a recording that goes on past the kDemoTotal seconds the store can hold.
  report(source.header()._recycling > 0,
         "the store wrapped " + std::to_string(source.header()._recycling) +
             " time(s); it holds the newest " + std::to_string(source.written_slots()) +
             " slots, " + FormatIso(oldest) + " to " + FormatIso(newest));
  FreeListSummary free = source.ReadFreeList();
  report(free._items > 0, "space of overwritten slots is recycled: the free list has " +
                              std::to_string(free._items) + " item(s), " +
                              std::to_string(free._free_bytes) + " bytes ready for reuse");
  report(problem.empty(), problem.empty() ? "read back through the library, those " +
                                                std::to_string(source.written_slots()) +
                                                " slots (" + std::to_string(source_bytes) +
                                                " bytes) match the generated stream byte for byte"
                                          : problem);
  // front() is evaluated only when there is a problem to show, as it must not be called on an
  // empty vector.
  report(damage.empty(), damage.empty() ? "ulvstore check finds the store sound"
                                        : "ulvstore check: " + damage.front());
  report(extract_problem.empty(),
         extract_problem.empty()
             ? "the extract holds the " + std::to_string(target.written_slots()) + " slots from " +
                   FormatIso(from) + " to " + FormatIso(to) + " (" + std::to_string(extract_bytes) +
                   " bytes), each byte as generated"
             : extract_problem);
  report(extract_damage.empty(), extract_damage.empty()
                                     ? "ulvstore check finds the extract sound"
                                     : "ulvstore check: " + extract_damage.front());
  std::printf("\n%s. The files are in %s; try\n  %s slots %s\n",
              ok ? "demo passed" : "DEMO FAILED", dir.c_str(), ToolCommand().c_str(),
              store.c_str());
  return ok ? kExitOk : kExitFailure;
}

}  // namespace ulvstore
