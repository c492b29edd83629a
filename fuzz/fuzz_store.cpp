// Fuzz target: arbitrary bytes as a store file. The file is checked, opened
// in read mode (positioned and read through one pass), then in append mode
// and written a few slots. Nothing may crash, hang or allocate beyond the
// file's size; reading must not change the file; writing must touch only
// the header, whole slots of the ring and the data area (appending at most
// at the end of the file); and a store that the check finds sound must stay
// sound after the writes. Every input is then run once more through the
// operating system's files (a file in a temporary directory), so that the
// mapped reads of the real file meet the hostile offsets too.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korveth/Check.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "mem_env.h"

namespace {

using korveth::fuzz::Bytes;
using korveth::fuzz::MemEnv;
using korveth::ulv::Persistence;

std::int64_t g_clock = 0;
std::int64_t Clock() { return 1700000000 + (++g_clock); }

std::int64_t Load64(const Bytes& b, std::size_t at) {
  if (b.size() < at + 8) return 0;
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return static_cast<std::int64_t>(v);
}

[[noreturn]] void Fail(const char* what, std::int64_t a, std::int64_t b) {
  std::fprintf(stderr, "fuzz_store: %s (%lld, %lld)\n", what, static_cast<long long>(a),
               static_cast<long long>(b));
  std::abort();
}

// Reads one pass from the oldest slot; the bound keeps a pass that never ends
// (all slots of one time) from hanging the target.
void ReadPass(Persistence& store, std::int64_t bound) {
  if (!store.SetInitialTime(1)) return;
  char* data = nullptr;
  std::int64_t size = 0, time = 0;
  try {
    for (std::int64_t i = 0; i < bound && store.ReadChunk(&data, size, time); ++i) {
    }
  } catch (const char*) {
    store.FreeMemory(data);
    throw;
  }
  store.FreeMemory(data);
}

MemEnv& Env() {
  static MemEnv* env = [] {
    auto* e = new MemEnv;
    korveth::platform::SetEnv(e);
    korveth::platform::SetTimeSource(&Clock);
    return e;
  }();
  return *env;
}

// The same store through the operating system's files: read, then written.
// Only the absence of crashes and undefined behaviour is judged here.
void RunOnRealFile(const Bytes& bytes, std::int32_t interval, std::int64_t bound) {
  static const std::string path = [] {
    char dir[] = "/tmp/korveth_fuzz_XXXXXX";
    if (!::mkdtemp(dir)) Fail("cannot make a temporary directory", 0, 0);
    return std::string(dir) + "/store";
  }();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) Fail("cannot write the temporary store", 0, 0);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  korveth::platform::Env* memory = korveth::platform::CurrentEnv();
  korveth::platform::SetEnv(nullptr);
  korveth::CheckStore(path.c_str());
  try {
    Persistence store(path, Persistence::read_mode, 0, interval);
    ReadPass(store, bound);
  } catch (const char*) {
  }
  try {
    Persistence store(path, Persistence::append_mode, 60, interval);
    static char payload[256];
    for (int i = 0; i < 3; ++i) store.Write(payload, (i * 97) % static_cast<int>(sizeof payload));
    ReadPass(store, bound + 6);
  } catch (const char*) {
  }
  korveth::platform::SetEnv(memory);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t length) {
  MemEnv& env = Env();
  const std::string name = "store";
  env.files.clear();
  env.on_write = nullptr;
  const Bytes original(input, input + length);
  env.files[name] = original;
  g_clock = 0;

  std::int32_t interval = 1;
  if (length >= 100) std::memcpy(&interval, input + 96, 4);
  const std::int64_t bound = static_cast<std::int64_t>(length / 16) * 2 + 8;

  const korveth::CheckResult before = korveth::CheckStore(name.c_str());

  try {
    Persistence store(name, Persistence::read_mode, 0, interval);
    ReadPass(store, bound);
    store.close();
  } catch (const char*) {
  }
  if (env.files[name] != original) Fail("read mode changed the file", 0, 0);

  // The regions as the header describes them when the file is reopened.
  const std::int64_t begin = Load64(original, 24), end = Load64(original, 32);
  env.on_write = [&](const std::string& file, std::int64_t at, std::size_t n) {
    if (file != name) return;
    const std::int64_t size = static_cast<std::int64_t>(env.files[name].size());
    const std::int64_t len = static_cast<std::int64_t>(n);
    if (at == 0 && len == 104) return;
    if (at >= begin && at < end && len == 16 && (at - begin) % 16 == 0 && at + 16 <= end) return;
    if (at >= end && at >= 104 && at <= size) return;
    Fail("write outside the header, the ring and the data area", at, len);
  };
  try {
    Persistence store(name, Persistence::append_mode, 60, interval);
    static char payload[512];
    for (int i = 0; i < 6; ++i) {
      std::size_t size = length > static_cast<std::size_t>(i) ? input[length - 1 - i] : i * 40;
      if (i == 2) size = 0;
      std::memset(payload, 'a' + i, sizeof payload);
      store.Write(payload, static_cast<std::int64_t>(size * 2 % sizeof payload));
    }
    ReadPass(store, bound + 12);
    store.close();
  } catch (const char*) {
  }
  env.on_write = nullptr;

  if (before.status == korveth::CheckStatus::kSound) {
    korveth::CheckResult after = korveth::CheckStore(name.c_str());
    if (after.status != korveth::CheckStatus::kSound) {
      std::fprintf(stderr, "fuzz_store: a sound store was damaged by writing: %s\n",
                   after.summary.c_str());
      for (const auto& f : after.findings)
        std::fprintf(stderr, "  %lld: %s\n", static_cast<long long>(f.offset), f.text.c_str());
      std::abort();
    }
  }
  RunOnRealFile(original, interval, bound);
  return 0;
}
