#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "korveth/Store.h"
#include "output.h"
#include "read_loop.h"
#include "ring_scan.h"
#include "store_file.h"
#include "korveth/Time.h"

namespace ulvstore {

using namespace korveth::civil;

namespace {

std::atomic<bool> g_stop{false};

bool Put(Output& out, const char* data, std::int64_t size) {
  return out.Write(data, static_cast<std::size_t>(size));
}

// cat --skip-damaged: the intact slots of the range, read straight from the
// file, and one line on standard error for each damaged one.
int CatIntact(const CatOptions& o, Output& out) {
  RingScan scan(o._file);
  if (scan->slots().empty()) {
    NoteEmptyStore(o._file, o._range);
    return kExitOk;
  }
  std::int64_t oldest = 0, newest = 0;
  for (const ScannedSlot& s : scan->slots()) {
    if (oldest == 0) oldest = s.time;
    newest = s.time;
  }
  auto [from, to] = ResolveRange(o._file, oldest, newest, scan->slots().empty(), o._range);
  std::string payload;
  for (const ScannedSlot& s : scan->slots()) {
    if (s.time < from || s.time > to) continue;
    if (!s.why.empty()) {
      std::fprintf(stderr, "ulvstore: %s: skipped damaged slot %lld at %s: %s\n", o._file.c_str(),
                   (long long)s.rank, ShowTime(s.time).c_str(), s.why.c_str());
      continue;
    }
    scan.ReadPayload(s, &payload);
    if (!Put(out, payload.data(), s.size)) throw out.Failure(errno);
  }
  out.Finish();
  return kExitOk;
}

}  // namespace

int Cat(const CatOptions& o) {
  if (o._follow && o._range._to)
    throw ToolError{"--follow goes on past the newest slot; leave out --to", kExitUsage};
  if (o._follow && o._skip_damaged)
    throw ToolError{"--follow and --skip-damaged cannot be combined", kExitUsage};
  if (o._follow && o._out != "-")
    throw ToolError{"--follow writes to standard output; leave out -o and redirect it",
                    kExitUsage};
  const bool to_stdout = o._out == "-";
  if (!to_stdout && SameFile(o._file, o._out))
    throw ToolError{o._out + ": is the store being read"};
  // As gzip and zstd do: payloads are bytes that would garble a terminal.
  if (to_stdout && !o._force && console::IsTerminal(1))
    throw ToolError{"standard output is a terminal: refusing to write payloads to it (redirect "
                    "it, give -o FILE, or pass --force)",
                    kExitUsage};
  Output out(o._out, o._force);
  if (o._skip_damaged) return CatIntact(o, out);

  StoreFile store(o._file);
  if (o._follow) {
    // An empty store is followed from its first slot on.
    std::int64_t from = 1;
    // A ring that only looks empty (its cursor set back) is damage.
    if (store.empty()) RefuseDamaged(o._file);
    if (!store.empty() || o._range._from) from = ResolveRange(store, o._range).first;
    OpenWithLibrary(store);
    console::StopOnInterrupt(&g_stop);
    // Following writes only to standard output: a write that fails ends it,
    // with the system's reason at the exit (quietly for a reader that went
    // away).
    FollowStore(o._file, from - 1, 0, &g_stop, [&out](const FollowedSlot& s) {
      if (Put(out, s._data, s._size) && out.Flush()) return true;
      NoteStandardOutputError(errno);
      return false;
    });
    return kExitOk;
  }
  if (store.empty()) {
    NoteEmptyStore(o._file, o._range);
    out.Finish();
    return kExitOk;
  }
  // Named variables, not a structured binding: the lambdas below capture
  // them, which C++17 allows only for variables.
  const std::pair<std::int64_t, std::int64_t> range = ResolveRange(store, o._range);
  const std::int64_t from = range.first, to = range.second;
  WithFile(o._file, [&] {
    korveth::Store lib = korveth::Store::Open(o._file, korveth::Store::Mode::kRead);
    int error = 0;          // errno of the failed write to standard output
    std::int64_t last = 0;  // the last slot written out, 0 for none
    ReadOutcome read;
    try {
      read = ReadSlots(lib, from, to, [&](std::int64_t time, const char* data, std::int64_t size) {
        last = time;
        if (!Put(out, data, size)) error = errno != 0 ? errno : EIO;
        return error == 0;
      });
    } catch (const korveth::DamagedStoreError& e) {
      if (!IsDamageMessage(e.message().c_str())) throw;
      throw LibraryDamage(o._file, e.message() + " in the " +
                                       (last == 0 ? "first slot from " + ShowTime(from)
                                                  : "slot after " + ShowTime(last)));
    }
    if (error == 0 && !out.Flush()) error = errno != 0 ? errno : EIO;
    lib.Close();
    if (error != 0) throw out.Failure(error);
    if (read.read_past > 0) JudgeReadPast(o._file);
    if (read.slots == 0) NoteNoSlotInRange(o._file, from, to);
  });
  out.Finish();
  return kExitOk;
}

}  // namespace ulvstore
