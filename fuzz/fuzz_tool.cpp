// Fuzz target: arbitrary bytes through the tool's readers of outside input,
// run as the commands run them (ulvstore_core) over files in memory: the
// bytes as a dump for `restore`, and as a store file for `plot` and for
// `salvage` and its scan. Nothing may crash, hang, overflow or allocate
// beyond a bound; a command refuses only with a ToolError (any other
// exception escapes and ends the run); the input is never changed; a
// command that refuses leaves no file behind; what restore and salvage make
// is a store the checker finds sound; salvage of a sound store saves every
// slot whose payload matches its checksum; and a plot is a whole SVG with no coordinate that is not a number.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "korveth/Check.h"
#include "korveth/Platform.h"
#include "ring_scan.h"
#include "support/mem_env.h"
#include "tool_error.h"

namespace {

using korveth::test::Bytes;
using korveth::test::MemEnv;

const std::string kInput = "input";
// The files a command makes must stay small; a dump or a damaged header
// naming a larger store is refused as a full disk would refuse it.
constexpr std::int64_t kLargestFile = std::int64_t{4} << 20;

[[noreturn]] void Fail(const char* what, long long a = 0, long long b = 0) {
  std::fprintf(stderr, "fuzz_tool: %s (%lld, %lld)\n", what, a, b);
  std::abort();
}

void Sound(const std::string& file, const char* what) {
  const korveth::CheckResult r = korveth::CheckStore(file.c_str());
  if (r.status == korveth::CheckStatus::kSound) return;
  std::fprintf(stderr, "fuzz_tool: %s is not sound: %s\n", what, r.summary.c_str());
  for (const auto& f : r.findings)
    std::fprintf(stderr, "  %lld: %s\n", static_cast<long long>(f.offset), f.text.c_str());
  std::abort();
}

// Runs one command; a refusal must leave the files as they were.
template <typename F>
bool Run(MemEnv& env, const Bytes& original, const char* what, F&& command) {
  bool done = false;
  try {
    done = command() == ulvstore::kExitOk;
  } catch (const ulvstore::ToolError& e) {
    if (e._message.empty() || e._message.find('\n') != std::string::npos)
      Fail("a refusal without one line of message");
  }
  if (env._files[kInput] != original) Fail("a command changed its input");
  if (!done && env._files.size() != 1) {
    std::fprintf(stderr, "fuzz_tool: %s failed and left:", what);
    for (const auto& f : env._files) std::fprintf(stderr, " %s", f.first.c_str());
    std::fprintf(stderr, "\n");
    std::abort();
  }
  return done;
}

// Every attribute value of the picture is free of "nan" and "inf".
void WholeSvg(const Bytes& svg) {
  const std::string text(svg.begin(), svg.end());
  if (text.rfind("<?xml", 0) != 0 || text.size() < 7 ||
      text.compare(text.size() - 7, 7, "</svg>\n") != 0)
    Fail("the plot is not a whole SVG", static_cast<long long>(text.size()));
  for (std::size_t at = text.find("=\""); at != std::string::npos; at = text.find("=\"", at)) {
    const std::size_t end = text.find('"', at + 2);
    if (end == std::string::npos) Fail("an attribute without its end", static_cast<long long>(at));
    const std::string value = text.substr(at + 2, end - at - 2);
    if (value.find("nan") != std::string::npos || value.find("inf") != std::string::npos)
      Fail("a coordinate that is not a number", static_cast<long long>(at));
    at = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t length) {
  // The commands write their reports to standard output; the fuzzer's own
  // go to standard error.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  const Bytes original(input, input + length);
  const bool alternate = length % 2 == 1;

  // The bytes as a dump.
  {
    MemEnv& env = korveth::test::ResetMemEnv(kInput, original);
    env._max_file_size = kLargestFile;
    ulvstore::RestoreOptions o;
    o._dump = kInput;
    o._out = "restored";
    if (Run(env, original, "restore", [&] { return ulvstore::Restore(o); }))
      Sound(o._out, "a restored store");
  }

  // The bytes as a store: the checker's verdict first, then salvage.
  MemEnv& env = korveth::test::ResetMemEnv(kInput, original);
  env._max_file_size = kLargestFile;
  const bool sound = korveth::CheckStore(kInput.c_str()).status == korveth::CheckStatus::kSound;
  std::int64_t intact = -1, savable = -1;
  try {
    ulvstore::RingScan scan(kInput);
    const std::int64_t found = static_cast<std::int64_t>(scan->slots().size());
    intact = scan->intact();
    // A new store holds no stamp before 1: salvage names those lost.
    savable = 0;
    for (const ulvstore::ScannedSlot& slot : scan->slots())
      if (slot.Intact() && slot.time >= 1) ++savable;
    if (intact > found || intact > scan->ring_slots())
      Fail("more intact slots than slots", intact, found);
    // The checker reads no payload: of a sound store, the scan loses only
    // slots whose chunks do not match their checksums.
    for (const ulvstore::ScannedSlot& slot : scan->slots())
      if (sound && !slot.why.empty() && !(slot.checksum_failed && scan->checksums()))
        Fail("the scan lost a slot of a sound store", slot.rank);
  } catch (const ulvstore::ToolError&) {
    if (sound) Fail("the scan refused a sound store");
  }
  if (env._files[kInput] != original) Fail("the scan changed its input");
  ulvstore::SalvageOptions s;
  s._file = kInput;
  s._out = "salvaged";
  s._json = alternate;
  if (Run(env, original, "salvage", [&] { return ulvstore::Salvage(s); })) {
    Sound(s._out, "a salvaged store");
    if (sound) {
      ulvstore::RingScan saved(s._out);
      if (saved->intact() != savable)
        Fail("salvage of a sound store lost slots", saved->intact(), savable);
    }
  } else if (sound) {
    Fail("salvage refused a sound store");
  }

  // The bytes as a store to plot.
  env._files.erase(s._out);
  ulvstore::PlotOptions p;
  p._file = kInput;
  p._out = "plot.svg";
  if (alternate) {
    p._width = 320;
    p._height = 200;
  }
  if (Run(env, original, "plot", [&] { return ulvstore::Plot(p); })) WholeSvg(env._files[p._out]);
  return 0;
}
