// Shared fixtures of the unit tests: temporary files, a clock the test
// drives, log capture through the sink, byte-level access to store files,
// and access to the store's private state.
#ifndef KORVETH_TESTS_TEST_UTIL_H
#define KORVETH_TESTS_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/logs/Logger.h"

namespace korveth {
namespace test {

using Bytes = std::vector<unsigned char>;
using P = ulv::Persistence;

// A path for a temporary file, unique to the running test and `name`. The
// file does not exist when this returns.
std::string TempPath(const std::string& name);
bool FileExists(const std::string& path);
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);

std::int64_t Get64(const Bytes& b, std::size_t at);
void Put64(Bytes& b, std::size_t at, std::int64_t v);
std::int32_t Get32(const Bytes& b, std::size_t at);
void Put32(Bytes& b, std::size_t at, std::int32_t v);

// Appends the bytes of a record.
template <typename R>
void Append(Bytes& b, const R& record) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&record);
  b.insert(b.end(), p, p + sizeof(R));
}
template <typename R>
R RecordAt(const Bytes& b, std::size_t at) {
  alignas(R) unsigned char raw[sizeof(R)];
  std::memcpy(raw, b.data() + at, sizeof(R));
  R r = *reinterpret_cast<R*>(raw);
  return r;
}

// The clock that stamps writes, while the object lives.
class FakeClock {
 public:
  explicit FakeClock(std::int64_t start);
  ~FakeClock();
  void Set(std::int64_t t);
  void Advance(std::int64_t by = 1);
  std::int64_t Now() const;
};

// Captures every record emitted while the object lives, with logging on at
// `threshold`.
class LogCapture {
 public:
  explicit LogCapture(int threshold = 0);
  ~LogCapture();
  const std::vector<logs::LogRecord>& records() const { return _records; }
  std::vector<std::string> Messages() const;
  // Number of messages equal to `text`.
  int Count(const std::string& text) const;
  void Clear() { _records.clear(); }

 private:
  std::vector<logs::LogRecord> _records;
};

// A payload of `size` bytes that depends on `seed`.
std::string Payload(std::int64_t size, std::uint32_t seed);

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
  std::map<std::int64_t, std::int64_t>& requested_sizes() { return _p._requested_sizes; }
  std::int64_t last_free_item() { return _p._last_free_item; }
  std::int64_t last_reached() { return _p._last_reached; }
  bool valid_position() { return _p._valid_position; }
  void fread(char* buffer, std::int64_t n) { _p.fread(buffer, n); }
  void fwrite(const char* data, std::int64_t n) { _p.fwrite(data, n); }
  void fseek(std::int64_t at) { _p.fseek(at); }
  void read_header() { _p.read_header(); }
  bool timestamp_in_file(std::int64_t t) { return _p.timestamp_in_file(t); }
  std::int64_t get_first_timestamp() { return _p.get_first_timestamp(); }
  std::int64_t get_last_timestamp() { return _p.get_last_timestamp(); }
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
