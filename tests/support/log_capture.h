// Logging on for a scope, into a sink that keeps the records (or only counts
// them, for a benchmark); logging, threshold and sink reset at the end.
#ifndef KORVETH_TESTS_SUPPORT_LOG_CAPTURE_H
#define KORVETH_TESTS_SUPPORT_LOG_CAPTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "korveth/logs/Logger.h"

namespace korveth {
namespace test {

class LogCapture {
 public:
  enum class Keep { kRecords, kCount };
  // Logging on at `threshold` while the object lives.
  explicit LogCapture(int threshold = 0, Keep keep = Keep::kRecords);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<logs::LogRecord>& records() const { return _records; }
  std::vector<std::string> Messages() const;
  // Number of kept messages equal to `text`.
  int Count(const std::string& text) const;
  // Records emitted so far, kept or not.
  std::int64_t emitted() const { return _emitted; }
  void Clear() { _records.clear(); }

 private:
  std::vector<logs::LogRecord> _records;
  std::int64_t _emitted = 0;
};

}  // namespace test
}  // namespace korveth

#endif  // KORVETH_TESTS_SUPPORT_LOG_CAPTURE_H
