#include "common.h"

#include <cerrno>
#include <cstring>

#include "commands.h"
#include "korveth/Persistence.h"
#include "os.h"
#include "time_spec.h"

namespace ulvstore {

namespace {

std::int64_t ParseOrThrow(const std::string& text, const char* what, std::int64_t oldest,
                          std::int64_t newest) {
  TimeSpec parsed;
  if (!ParseTime(text, &parsed))
    throw ToolError{std::string("bad time for ") + what + ": '" + text +
                        "' (use seconds since the epoch, 2026-12-22T10:00:00Z, oldest, newest, "
                        "newest-10m or -90s)",
                    kExitUsage};
  return ResolveTime(parsed, oldest, newest);
}

std::string Span(std::int64_t oldest, std::int64_t newest) {
  return FormatIso(oldest) + " (" + std::to_string(oldest) + ") to " + FormatIso(newest) + " (" +
         std::to_string(newest) + ")";
}

}  // namespace

std::pair<std::int64_t, std::int64_t> ResolveRange(const StoreFile& store, const std::string& from,
                                                   const std::string& to) {
  const Header& h = store.header();
  std::int64_t oldest = h._first_time, newest = h._last_time;
  // Parse both first, so that a malformed time is reported as such even on an empty store.
  std::int64_t f = from.empty() ? oldest : ParseOrThrow(from, "--from", oldest, newest);
  std::int64_t t = to.empty() ? newest : ParseOrThrow(to, "--to", oldest, newest);
  if (store.empty()) throw ToolError{store.path() + ": the store holds no slots yet"};
  if (f > t)
    throw ToolError{"empty range: --from " + FormatIso(f) + " (" + std::to_string(f) +
                    ") is after --to " + FormatIso(t) + " (" + std::to_string(t) + ")"};
  if (f < oldest || f > newest || t < oldest || t > newest)
    throw ToolError{"range " + std::to_string(f) + ".." + std::to_string(t) +
                    " lies outside the store, which holds " + Span(oldest, newest)};
  return {f, t};
}

void OpenWithLibrary(const StoreFile& store) {
  const Header& h = store.header();
  WithFile(store.path(), [&] {
    korveth::ulv::Persistence lib(store.path(), korveth::ulv::Persistence::read_mode, h._total_time,
                                  h._interval_time);
    lib.close();
  });
}

void CheckNewFile(const std::string& path, bool force) {
  os::PathStatus st;
  if (os::Stat(path, &st)) {
    if (st._is_directory) throw ToolError{path + ": is a directory"};
    if (!force) throw ToolError{path + ": file exists (pass --force to replace it)"};
    if (!os::CanWrite(path, false))
      throw ToolError{path + ": cannot write: " + std::strerror(errno)};
    return;
  }
  const std::string dir = os::DirectoryOf(path);
  if (!os::Stat(dir, &st) || !st._is_directory)
    throw ToolError{path + ": cannot create: no directory " + dir};
  if (!os::CanWrite(dir, true)) throw ToolError{path + ": cannot create: " + std::strerror(errno)};
}

}  // namespace ulvstore
