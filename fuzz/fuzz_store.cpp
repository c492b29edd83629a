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
#include "korveth/StoreFormat.h"
#include "support/mem_env.h"
#include "support/read_back.h"

namespace {

namespace format = korveth::format;
namespace at = korveth::format::at;
using korveth::test::Bytes;
using korveth::test::MemEnv;
using korveth::ulv::Persistence;

// A header field of the input, 0 when the input is too short to hold it.
std::int64_t Field64(const Bytes& b, std::int64_t offset) {
  if (static_cast<std::int64_t>(b.size()) <
      offset + static_cast<std::int64_t>(sizeof(std::int64_t)))
    return 0;
  return format::Load64(b.data() + offset);
}

[[noreturn]] void Fail(const char* what, std::int64_t a, std::int64_t b) {
  std::fprintf(stderr, "fuzz_store: %s (%lld, %lld)\n", what, static_cast<long long>(a),
               static_cast<long long>(b));
  std::abort();
}

// Reads one pass from the oldest slot; the bound keeps a pass that never ends
// (all slots of one time) from hanging the target.
void ReadPass(Persistence& store, std::int64_t bound) {
  korveth::test::ForEachSlot(store, 1, bound, [](std::int64_t, const char*, std::int64_t) {});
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
  const std::string name = "store";
  const Bytes original(input, input + length);
  MemEnv& env = korveth::test::ResetMemEnv(name, original);

  std::int32_t interval = 1;
  if (static_cast<std::int64_t>(length) >= at::kInterval + 4)
    interval = format::Load32(input + at::kInterval);
  const std::int64_t bound = static_cast<std::int64_t>(length) / format::kSlotSize * 2 + 8;

  const korveth::CheckResult before = korveth::CheckStore(name.c_str());

  try {
    Persistence store(name, Persistence::read_mode, 0, interval);
    ReadPass(store, bound);
    store.close();
  } catch (const char*) {
  }
  if (env._files[name] != original) Fail("read mode changed the file", 0, 0);

  // The regions as the header describes them when the file is reopened.
  const std::int64_t begin = Field64(original, at::kBeginIndex),
                     end = Field64(original, at::kEndIndex);
  env._on_write = [&](const std::string& file, std::int64_t offset, std::size_t n) {
    if (file != name) return;
    const std::int64_t size = static_cast<std::int64_t>(env._files[name].size());
    const std::int64_t len = static_cast<std::int64_t>(n);
    const std::int64_t slot = format::kSlotSize;
    if (offset == 0 && len == format::kHeaderSize) return;
    // Whole slots, one or a run of them (recovery's mends go out in runs),
    // the last of which may be followed by records of the data area.
    if (offset >= begin && offset < end && (offset - begin) % slot == 0 &&
        (offset + len <= end ? len % slot == 0 : (end - offset) % slot == 0))
      return;
    if (offset >= end && offset >= format::kHeaderSize && offset <= size) return;
    Fail("write outside the header, the ring and the data area", offset, len);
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
  env._on_write = nullptr;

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
