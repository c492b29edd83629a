/*
 * Points the shared logger at this object for as long as it lives. The sinks hold `this`, which is
 * why copying is ruled out and the destructor has to take the sink away.
 */
#include "support/log_capture.h"

namespace korveth {
namespace test {

LogCapture::LogCapture(int threshold, Keep keep) {
  logs::Logger_& logger = logs::Logger_::Instance();
  if (keep == Keep::kRecords) {
    logger.SetSink([this](const logs::LogRecord& r) {
      ++_emitted;
      _records.push_back(r);
    });
  } else {
    logger.SetSink([this](const logs::LogRecord&) { ++_emitted; });
  }
  logger.SetSeverity(threshold);
  logger.SetLogging(true);
}

LogCapture::~LogCapture() {
  logs::Logger_& logger = logs::Logger_::Instance();
  // Logging goes off before the sink is removed, the reverse of the constructor, which turns it on
  // last.
  logger.SetLogging(false);
  logger.SetSeverity(0);
  logger.SetSink(nullptr);
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const auto& r : _records) out.push_back(r.message);
  return out;
}

int LogCapture::Count(const std::string& text) const {
  int n = 0;
  for (const auto& r : _records) n += r.message == text ? 1 : 0;
  return n;
}

}  // namespace test
}  // namespace korveth
