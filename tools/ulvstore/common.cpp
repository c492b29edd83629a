#include "common.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "commands.h"
#include "korveth/Check.h"
#include "korveth/Store.h"
#include "korveth/Time.h"

namespace ulvstore {

using namespace korveth::civil;

namespace {

bool g_show_utc = false;
std::string g_command;

std::int64_t ParseOrThrow(const std::string& text, const char* what, bool utc, std::int64_t oldest,
                          std::int64_t newest, std::int64_t now, bool* exact = nullptr) {
  TimeSpec parsed;
  if (!ParseTime(text, &parsed, utc, now))
    throw ToolError{std::string("bad time for ") + what + ": '" + text +
                        "' (the forms: ulvstore " + (g_command.empty() ? "" : g_command + " ") +
                        "--help)",
                    kExitUsage};
  if (exact != nullptr) *exact = parsed._exact;
  return ResolveTime(parsed, oldest, newest, now);
}

}  // namespace

void SetShowUtc(bool utc) { g_show_utc = utc; }
bool ShowUtc() { return g_show_utc; }
void SetCommandName(const std::string& name) { g_command = name; }

std::string DirectoryOf(const std::string& path) {
#ifdef _WIN32
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) {
    // "C:name" is relative to the current directory of drive C.
    return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) + "." : ".";
  }
  if (slash == 0) return path.substr(0, 1);
  std::string dir = path.substr(0, slash);
  if (dir.size() == 2 && dir[1] == ':') dir += path[slash];  // the root of a drive
  return dir;
#else
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
#endif
}

void NoteEmptyStore(const std::string& path, const RangeOptions& range, const std::string& more) {
  // A ring that only looks empty (its cursor set back over written slots)
  // is damage, not a store without slots.
  RefuseDamaged(path);
  const std::int64_t now = NowSeconds();
  if (range._from) ParseOrThrow(*range._from, "--from", range._utc, 0, 0, now);
  if (range._to) ParseOrThrow(*range._to, "--to", range._utc, 0, 0, now);
  std::fprintf(stderr, "ulvstore: note: %s: the store holds no slots yet%s\n", path.c_str(),
               more.c_str());
}

void NoteNoSlotInRange(const std::string& path, std::int64_t from, std::int64_t to,
                       const std::string& more) {
  std::fprintf(stderr, "ulvstore: note: %s: no slot lies in the range %s%s\n", path.c_str(),
               ShowSpan(from, to).c_str(), more.c_str());
}

std::string ShowTime(std::int64_t t) {
  return FormatTime(t, g_show_utc) + " (" + std::to_string(t) + ")";
}

std::string ShowSpan(std::int64_t from, std::int64_t to) {
  return ShowTime(from) + " to " + ShowTime(to);
}

std::pair<std::int64_t, std::int64_t> ResolveRange(const StoreFile& store,
                                                   const RangeOptions& range) {
  const Header& h = store.header();
  return ResolveRange(store.path(), h._first_time, h._last_time, store.empty(), range);
}

std::pair<std::int64_t, std::int64_t> ResolveRange(const std::string& path, std::int64_t oldest,
                                                   std::int64_t newest, bool empty,
                                                   const RangeOptions& range) {
  const std::int64_t now = NowSeconds();
  // Parse both first, so that a malformed time is reported as such even on an empty store.
  bool exact_from = false, exact_to = false;
  std::int64_t f = range._from ? ParseOrThrow(*range._from, "--from", range._utc, oldest, newest,
                                              now, &exact_from)
                               : oldest;
  std::int64_t t =
      range._to ? ParseOrThrow(*range._to, "--to", range._utc, oldest, newest, now, &exact_to)
                : newest;
  if (empty) throw ToolError{path + ": the store holds no slots yet"};
  // The newest slot stamped before the oldest: stamps out of order, which
  // every reader names as damage.
  if (oldest > newest) RefuseDamaged(path);
  // With one end left to its default, a reversed range means the other lies outside.
  if (f > t && range._from && range._to)
    throw ToolError{"empty range: --from " + ShowTime(f) + " is after --to " + ShowTime(t)};
  const std::string asked = "range " + ShowSpan(f, t);
  const std::string held = "the store holds " + ShowSpan(oldest, newest);
  if (f > t || t < oldest || f > newest)
    throw ToolError{path + ": " + asked + " lies outside the store; " + held};
  if (f >= oldest && t <= newest) return {f, t};
  if (range._strict)
    throw ToolError{path + ": " + asked + " reaches outside the store (--strict); " + held};
  const std::int64_t cf = std::max(f, oldest), ct = std::min(t, newest);
  // A moment typed out that the store does not reach may be a slip, worth a
  // note; a time counted from now or from the store's ends ("newest-1h",
  // "-1h", "today") asks for what the store holds of that span, as
  // journalctl takes it, and is clipped without one.
  if ((cf != f && exact_from) || (ct != t && exact_to))
    std::fprintf(stderr, "ulvstore: note: %s clipped to the store; %s\n", asked.c_str(),
                 held.c_str());
  return {cf, ct};
}

void OpenWithLibrary(const StoreFile& store) {
  WithFile(store.path(), [&] {
    korveth::Store::Open(store.path(), korveth::Store::Mode::kRead).Close();
  });
}

ToolError LibraryFailure(const std::string& file, const char* message, bool writes,
                         const std::string& out_blame, WatchedEnv& watch, const char* argument) {
  std::string blame;
  if (writes) {
    // A failed write to the new file is the one to name, though the
    // library's record names the store being read.
    blame = watch.Blame();
    // The new file was opened before this watch: its own watch saw it fail.
    if (blame.empty()) blame = out_blame;
  }
  // The library's record says which file and why, when the system said so.
  const korveth::Failure& failure = korveth::LastFailure();
  if (blame.empty() && failure.error != 0 && !failure.path.empty())
    blame = failure.Describe(message);
  if (blame.empty()) blame = watch.Blame();
  if (blame.empty() && IsDamageMessage(message)) return LibraryDamage(file, message);
  // A file that ends before the data the store names, with no system
  // error: a chunk named outside the file is damage.
  if (blame.empty() && failure.error == 0 && std::strcmp(message, "Can't read all data") == 0)
    return LibraryDamage(file, message, false);
  if (blame.empty() && argument != nullptr) return ToolError{argument};
  return ToolError{blame.empty() ? file + ": " + message : blame};
}

void RefuseDamaged(const std::string& file) {
  namespace inspect = korveth::inspect;
  inspect::Violation first;
  inspect::OpenStatus status;
  const bool sound = inspect::InspectSettled(file.c_str(), &status, [&](inspect::Inspection& in) {
    const inspect::Judgement judged = in.Judge(inspect::Scope::kAll, 1);
    first = judged.First();
    return judged.Sound();
  });
  if (status != inspect::OpenStatus::kOpen) throw UninspectedError(file, status);
  if (!sound) throw DamageOrInterruption(file, first);
}

ToolError DamageOrInterruption(const std::string& file, const korveth::inspect::Violation& first) {
  const korveth::CheckResult checked = korveth::CheckStore(file.c_str());
  if (checked.status == korveth::CheckStatus::kDamaged && checked.interrupted_write &&
      !checked.findings.empty()) {
    const korveth::CheckFinding& f = checked.findings.front();
    return ToolError{file + ": interrupted write: " + f.rule + " at offset " +
                         std::to_string(f.offset) + ": " + f.text +
                         " ('ulvstore check --repair' or the next writer mends it)",
                     kExitInterrupted};
  }
  return DamagedStore(file, first);
}

void JudgeReadPast(const std::string& file) {
  korveth::inspect::Violation first;
  if (FirstBrokenRule(file, &first)) throw DamageOrInterruption(file, first);
}

ToolError UninspectedError(const std::string& file, korveth::inspect::OpenStatus status) {
  if (status == korveth::inspect::OpenStatus::kTooShort)
    return NotAStoreError(file, "shorter than a header");
  return ToolError{file + ": " + korveth::inspect::OpenStatusText(status)};
}

bool IsDamageMessage(const char* message) {
  // The library's damage messages: "Damaged data chunk.", "Damaged free
  // list.", "Damaged store header.".
  return message != nullptr && std::strncmp(message, "Damaged ", 8) == 0;
}

ToolError JudgedDamage(const std::string& file, const std::string& what) {
  korveth::inspect::Violation first;
  if (FirstBrokenRule(file, &first)) return DamagedStore(file, first);
  return DamagedStore(file, what);
}

ToolError LibraryDamage(const std::string& file, const std::string& what, bool damage) {
  // Named as every command names the store: by the first rule a settled
  // look finds broken.
  korveth::inspect::Violation first;
  if (FirstBrokenRule(file, &first)) return DamageOrInterruption(file, first);
  return damage ? DamagedStore(file, what) : ToolError{file + ": " + what};
}

bool FirstBrokenRule(const std::string& file, korveth::inspect::Violation* first) {
  namespace inspect = korveth::inspect;
  // Read again as it is now, so that only damage that holds still counts.
  try {
    inspect::OpenStatus status;
    const bool sound = inspect::InspectSettled(file.c_str(), &status, [&](inspect::Inspection& in) {
      if (!in.header_verdict().Sound()) {
        const korveth::format::HeaderViolation& v = in.header_verdict().violations.front();
        *first = {inspect::Rule::kHeader, v.offset, v.text, false};
        return false;
      }
      const inspect::Judgement judged = in.Judge(inspect::Scope::kAll, 1);
      *first = judged.First();
      return judged.Sound();
    });
    return status == inspect::OpenStatus::kOpen && !sound && first->rule != inspect::Rule::kNone;
  } catch (...) {
    return false;  // the caller's words are enough
  }
}

std::string ShellEscapeControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(text[i++]);
      continue;
    }
    // A run of control characters as one $'...' word, as ls quotes them.
    out += "$'";
    for (; i < text.size(); ++i) {
      const unsigned char d = static_cast<unsigned char>(text[i]);
      if (d >= 0x20 && d != 0x7f) break;
      static const char* const kNamed[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
      if (d >= 7 && d <= 13) {
        out += kNamed[d - 7];
      } else {
        char octal[8];
        std::snprintf(octal, sizeof octal, "\\%03o", d);
        out += octal;
      }
    }
    out += "'";
  }
  return out;
}

void CheckNewFile(const std::string& path, bool force) {
  using korveth::platform::FileKind;
  korveth::platform::Env* env = korveth::platform::CurrentEnv();
  FileKind there;
  if (env->Look(path.c_str(), &there) == 0) {
    // Told without opening it: a FIFO or a device is never opened, and a
    // link (dangling or not) is a name taken, which --force replaces.
    if (there.type == FileKind::kDirectory) throw ToolError{OpenFailure(path, EISDIR)};
    if (there.type == FileKind::kOther) throw ToolError{OpenFailure(path, EINVAL)};
    if (!force) throw ToolError{path + ": file exists (pass --force to replace it)"};
    return;
  }
  const std::string dir = DirectoryOf(path);
  errno = 0;
  FileHandle probe(env->Open(dir.c_str(), korveth::platform::OpenMode::kRead));
  if (probe || errno != EISDIR) throw ToolError{path + ": cannot create: no directory " + dir};
}

int ReportFailureAsJson(const std::string& file, bool json, const std::function<int()>& report) {
  try {
    return report();
  } catch (const ToolError& e) {
    if (!json || e._message.empty()) throw;
    nlohmann::ordered_json j{{"file", file},
                             {"ok", false},
                             {"status", e._code == kExitDamaged ? "damaged" : "failed"},
                             {"error", e._message}};
    std::cout << j.dump(2, ' ', false, kJsonReplace) << "\n";
    std::cout.flush();
    throw;
  }
}

}  // namespace ulvstore
