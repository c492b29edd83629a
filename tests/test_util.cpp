#include "test_util.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace korveth {
namespace test {

namespace {
std::int64_t g_now = 0;
std::int64_t FakeNow() { return g_now; }

std::string TempDir() {
  const char* configured = std::getenv("KORVETH_TEST_TMP");
  std::string dir;
  if (configured && *configured) {
    dir = configured;
  } else {
    std::error_code no_temp;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(no_temp);
    dir = (no_temp ? std::filesystem::path("/tmp") : tmp).string() + "/korveth_tests";
  }
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

int ProcessId() {
#ifdef _WIN32
  return ::_getpid();
#else
  return static_cast<int>(::getpid());
#endif
}
}  // namespace

std::string TempPath(const std::string& name) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
  for (char& c : test) {
    if (c == '/') c = '_';
  }
  std::string path = TempDir() + "/" + test + "." + std::to_string(ProcessId()) + "." + name;
  std::remove(path.c_str());
  return path;
}

bool FileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::int64_t Get64(const Bytes& b, std::size_t at) {
  std::int64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
void Put64(Bytes& b, std::size_t at, std::int64_t v) { std::memcpy(b.data() + at, &v, 8); }
std::int32_t Get32(const Bytes& b, std::size_t at) {
  std::int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void Put32(Bytes& b, std::size_t at, std::int32_t v) { std::memcpy(b.data() + at, &v, 4); }

FakeClock::FakeClock(std::int64_t start) {
  g_now = start;
  platform::SetTimeSource(&FakeNow);
}
FakeClock::~FakeClock() { platform::SetTimeSource(nullptr); }
void FakeClock::Set(std::int64_t t) { g_now = t; }
void FakeClock::Advance(std::int64_t by) { g_now += by; }
std::int64_t FakeClock::Now() const { return g_now; }

LogCapture::LogCapture(int threshold) {
  logs::Logger_& logger = logs::Logger_::Instance();
  logger.SetSink([this](const logs::LogRecord& r) { _records.push_back(r); });
  logger.SetSeverity(threshold);
  logger.SetLogging(true);
}

LogCapture::~LogCapture() {
  logs::Logger_& logger = logs::Logger_::Instance();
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

std::string Payload(std::int64_t size, std::uint32_t seed) {
  std::string s(static_cast<std::size_t>(size), '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace test
}  // namespace korveth
