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

// Reaches the private state of a store for the tests.
class PersistenceInspector {
 public:
  explicit PersistenceInspector(Persistence& p) : _p(p) {}
  Persistence::reg_idx_header& header() { return _p._header; }
  Persistence::reg_idx& idx() { return _p._idx; }
  std::map<std::int64_t, std::int64_t>& free_info_items() { return _p._free_info_items; }
  // The counts with the run of one size in progress folded in.
  std::map<std::int64_t, std::int64_t>& requested_sizes() {
    _p.note_requested_size(-1);
    return _p._requested_sizes;
  }
  std::int64_t last_free_item() { return _p._last_free_item; }
  // Makes every write walk the free list instead of answering from the index.
  void walk_free_list() { _p._index_off = true; }
  std::int64_t last_reached() { return _p._last_reached; }
  bool valid_position() { return _p._valid_position; }
  void fread(char* buffer, std::int64_t n) { _p.fread(buffer, n); }
  void fwrite(const char* data, std::int64_t n) { _p.fwrite(data, n); }
  void fseek(std::int64_t at) { _p.fseek(at); }
  void read_header() { _p.read_header(); }
  bool timestamp_in_file(std::int64_t t) { return _p.timestamp_in_file(t); }
  std::int64_t get_first_timestamp() { return _p.get_first_timestamp(); }
  bool look_for_free_chunk(Persistence::reg_free& item, std::int64_t size) {
    return _p.look_for_free_chunk(item, size);
  }
  std::int64_t SecuencialWrite(const char* data, std::int64_t time, std::int64_t size) {
    return _p.SecuencialWrite(data, time, size);
  }

 private:
  Persistence& _p;
};

}  // namespace ulv
}  // namespace korveth

#endif  // KORVETH_TESTS_TEST_UTIL_H
