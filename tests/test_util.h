// The library tests' glue: the shared support (store images, read-back, log
// capture, fake clock, Envs), a temporary path per test, payloads, the
// header and statistics a store shows, and the test switches of a store.
#ifndef KORVETH_TESTS_TEST_UTIL_H
#define KORVETH_TESTS_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"
#include "korveth/logs/Logger.h"
#include "support/fake_clock.h"
#include "support/fault_env.h"
#include "support/header_rules.h"
#include "support/log_capture.h"
#include "support/read_back.h"
#include "support/store_image.h"
#include "support/temp_dir.h"

namespace korveth {
namespace test {

using P = ulv::Persistence;

// A path for a temporary file, unique to the running test and `name`. The
// file does not exist when this returns.
std::string TempPath(const std::string& name);

// The message that `f` throws as the library throws its failures, or ""
// when it returns.
std::string Thrown(const std::function<void()>& f);

// A payload of `size` bytes that depends on `seed`.
std::string Payload(std::int64_t size, std::uint32_t seed);

// The header stored in the file at `path`, as the public inspection layer
// reads it; a test failure and the header of a new one-slot store when the
// file cannot be inspected.
format::Header StoredHeader(const std::string& path);

// The statistics a store prints as it is destroyed: each size of the free
// sizes it counts, and each size that Write was asked for, with its count.
struct SizeStatistics {
  std::map<std::int64_t, std::int64_t> free_sizes;
  std::map<std::int64_t, std::int64_t> requested;
};
// The statistics in the messages `log` kept.
SizeStatistics StatisticsIn(const LogCapture& log);
// Destroys `store` with logging on and returns the statistics it printed.
// Not for use while another LogCapture is alive.
SizeStatistics ClosingStatistics(std::unique_ptr<P>& store);

}  // namespace test
}  // namespace korveth

namespace korveth {
namespace ulv {

// What the tests reach inside a store where neither the file nor a public
// call shows it: everything else is checked through the file's bytes, the
// inspection layer, the public operations and their messages.
class PersistenceInspector {
 public:
  explicit PersistenceInspector(Persistence& p) : _p(p) {}
  // The header the object holds in memory. A reading pass moves its cursor
  // there and never writes it, so the file cannot show it.
  const Persistence::reg_idx_header& header() const { return _p._header; }
  // Makes every write walk the free list instead of answering from the
  // index: the reference the index is compared to.
  void walk_free_list() { _p._index_off = true; }
  // The extraction's private writer: appends a slot of `time` as a copy,
  // a slot without data as a chunk of both lengths 0.
  std::int64_t SecuencialWrite(const char* data, std::int64_t time, std::int64_t size) {
    return _p.SecuencialWrite(data, time, size);
  }

 private:
  Persistence& _p;
};

}  // namespace ulv
}  // namespace korveth

#endif  // KORVETH_TESTS_TEST_UTIL_H
