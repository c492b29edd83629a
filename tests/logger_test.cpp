#include <gtest/gtest.h>

#include <cinttypes>

#include "test_util.h"

namespace korveth {
namespace test {
namespace {

// A logger whose fields and messages are counted, to show that nothing is
// set or formatted for a message below the threshold.
TEST(Logger, NothingIsFormattedBelowThreshold) {
  std::string path = TempPath("s");
  int calls = 0;
  logs::Logger_& logger = logs::Logger_::Instance();
  logger.SetSink([&](const logs::LogRecord&) { ++calls; });
  logger.SetSeverity(1);
  logger.SetLogging(true);
  {
    FakeClock clock(50);
    P store(path, P::create_mode, 3, 1);
    store.Write("abc", 3);
  }
  EXPECT_EQ(calls, 0);
  logger.SetSeverity(0);
  logger.SetLogging(false);
  { P store(path, P::append_mode, 3, 1); }
  EXPECT_EQ(calls, 0);
  logger.SetSink(nullptr);
}

TEST(Logger, SeverityThresholdLetsProgressThrough) {
  logs::Logger_& logger = logs::Logger_::Instance();
  logger.SetLogging(true);
  logger.SetSeverity(1);
  EXPECT_TRUE(logger.Enabled(1));
  EXPECT_FALSE(logger.Enabled(0));
  logger.SetSeverity(0);
  EXPECT_TRUE(logger.Enabled(0));
  logger.SetLogging(false);
  EXPECT_FALSE(logger.Enabled(5));
}

// Without a sink a record is one line on standard error, its time in UTC
// with milliseconds, the date from the library's one civil calendar.
TEST(Logger, DefaultSinkWritesOneLineWithTheUtcTime) {
  logs::Logger_& logger = logs::Logger_::Instance();
  logger.SetSink(nullptr);
  testing::internal::CaptureStderr();
  logger.GetLock().Acquire();
  logger.SetField(logs::SEVERITY, Variant(2u));
  logger.SetField(logs::FILE, Variant("f.cpp"));
  logger.SetField(logs::LINE, Variant(9));
  logger.SetField(logs::TIMESTAMP, Variant(1797933600.25, static_cast<char>(255)));
  logger.SetField(logs::THREAD_ID, Variant(7));
  logger.Log("hello");
  logger.GetLock().Release();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "2026-12-22T10:00:00.250Z [2] tid 7 f.cpp:9 hello\n");
}

TEST(Logger, RecordCarriesFieldsAndWholeSixtyFourBitValues) {
  LogCapture log;
  logs::Logger_& logger = logs::Logger_::Instance();
  logger.GetLock().Acquire();
  logger.SetField(logs::SEVERITY, Variant(1u));
  logger.SetField(logs::FILE, Variant("f"));
  logger.SetField(logs::LINE, Variant(12));
  logger.SetField(logs::TIMESTAMP, Variant(2.5, static_cast<char>(255)));
  logger.SetField(logs::THREAD_ID, Variant(7));
  logger.Log("v %" PRId64 ".", static_cast<std::int64_t>(5000000000LL));
  logger.GetLock().Release();
  ASSERT_EQ(log.records().size(), 1u);
  const logs::LogRecord& r = log.records()[0];
  EXPECT_EQ(r.severity, 1u);
  EXPECT_EQ(r.file, "f");
  EXPECT_EQ(r.line, 12);
  EXPECT_EQ(r.timestamp, 2.5);
  EXPECT_EQ(r.thread_id, 7u);
  EXPECT_EQ(r.message, "v 5000000000.");
}

}  // namespace
}  // namespace test
}  // namespace korveth
