/*
 * Gives the library tests their shared helpers: fresh file paths, caught failure messages,
 * repeatable payloads, and the header and statistics a store shows. The statistics are recovered
 * by parsing log messages, so they depend on the exact wording of those messages.
 */
#include "test_util.h"

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "korveth/Inspect.h"

namespace korveth {
namespace test {

std::string TempPath(const std::string& name) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
  // Parameterized tests have slashes in their names, which would otherwise read as folders in the
  // path.
  for (char& c : test) {
    if (c == '/') c = '_';
  }
  std::string path = TempDir() + "/" + test + "." + std::to_string(ProcessId()) + "." + name;
  std::remove(path.c_str());
  return path;
}

std::string Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const char* message) {
    return message;
  }
  return "";
}

std::string Payload(std::int64_t size, std::uint32_t seed) {
  std::string s(static_cast<std::size_t>(size), '\0');
  // The + 1 makes seed 0 start at x = 1; from x = 0 the shifts and xors below would yield nothing
  // but zeros.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

format::Header StoredHeader(const std::string& path) {
  inspect::OpenStatus status = inspect::OpenStatus::kOpen;
  std::unique_ptr<inspect::Inspection> look = inspect::Inspection::Open(path.c_str(), &status);
  if (!look) {
    ADD_FAILURE() << path << ": " << inspect::OpenStatusText(status);
    return format::Header(1, 1);
  }
  return look->header();
}

SizeStatistics StatisticsIn(const LogCapture& log) {
  SizeStatistics stats;
  for (const std::string& m : log.Messages()) {
    std::int64_t size = 0, count = 0;
    if (std::sscanf(m.c_str(), "item: %" SCNd64 " (repeats %" SCNd64 " times).", &size, &count) == 2)
      stats.free_sizes[size] = count;
    else if (std::sscanf(m.c_str(), "size %" SCNd64 " has been requested %" SCNd64 ".", &size,
                         &count) == 2)
      stats.requested[size] = count;
  }
  return stats;
}

SizeStatistics ClosingStatistics(std::unique_ptr<P>& store) {
  // The capture has to exist before the reset, because the store prints its statistics while it is
  // destroyed.
  LogCapture log;
  store.reset();
  return StatisticsIn(log);
}

}  // namespace test
}  // namespace korveth
