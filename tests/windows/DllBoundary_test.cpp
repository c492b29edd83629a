// What crosses the DLL's boundary: failures thrown inside the DLL and caught
// here as const char*, a seam Env implemented in this program and called by
// the DLL, and 64-bit values formatted by the DLL's logger (long is 32 bits
// on Windows, so a value printed through %ld would be cut).
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WinTestFiles.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/logs/Logger.h"

namespace {

using korveth::logs::Logger_;
using korveth::logs::LogRecord;
using korveth::ulv::Persistence;
namespace platform = korveth::platform;

// Collects every record the logger emits while alive, at every severity.
class CapturedLog {
 public:
  CapturedLog() {
    Logger_::Instance().SetSink([this](const LogRecord& r) {
      std::lock_guard<std::mutex> lock(_mutex);
      _messages.push_back(r.message);
    });
    Logger_::Instance().SetSeverity(0);
    Logger_::Instance().SetLogging(true);
  }
  ~CapturedLog() {
    Logger_::Instance().SetLogging(false);
    Logger_::Instance().SetSink(Logger_::Sink());
  }
  bool Has(const std::string& message) {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const std::string& m : _messages)
      if (m == message) return true;
    return false;
  }
  bool Mentions(const std::string& text) {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const std::string& m : _messages)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex _mutex;
  std::vector<std::string> _messages;
};

// Opens the default files, but every write on them fails.
class NoWriteEnv final : public platform::Env {
 public:
  class NoWriteFile final : public platform::File {
   public:
    explicit NoWriteFile(platform::File* inner) : _inner(inner) {}
    ~NoWriteFile() override { delete _inner; }
    int Seek(std::int64_t offset) override { return _inner->Seek(offset); }
    std::size_t Read(void* buffer, std::size_t length) override {
      return _inner->Read(buffer, length);
    }
    std::size_t Write(const void*, std::size_t) override { return 0; }
    std::size_t Write2(const void*, std::size_t, const void*, std::size_t) override { return 0; }
    int Flush() override { return _inner->Flush(); }
    int Close() override { return _inner->Close(); }
    std::int64_t Size() override { return _inner->Size(); }
    bool Identity(platform::FileId* id) override { return _inner->Identity(id); }

   private:
    platform::File* _inner;
  };

  std::unique_ptr<platform::File> Open(const char* name, platform::OpenMode mode) override {
    platform::File* f = platform::DefaultEnv()->Open(name, mode).release();
    return std::unique_ptr<platform::File>(f ? new NoWriteFile(f) : nullptr);
  }
  bool Identify(const char* name, platform::FileId* id) override {
    return platform::DefaultEnv()->Identify(name, id);
  }
  std::int64_t Time64() override { return platform::DefaultEnv()->Time64(); }
  double Now() override { return platform::DefaultEnv()->Now(); }
  std::uint32_t ThreadId() override { return platform::DefaultEnv()->ThreadId(); }
};

class DllBoundaryTest : public WinTestFiles {
 protected:
  void TearDown() override {
    platform::SetEnv(nullptr);
    platform::SetTimeSource(nullptr);
    WinTestFiles::TearDown();
  }
};

// The failure the DLL throws, caught here; "" when nothing or something else
// was thrown.
template <typename Action>
std::string Thrown(Action action) {
  try {
    action();
  } catch (const char* message) {
    return message;
  } catch (...) {
    return "(not a const char*)";
  }
  return "";
}

TEST_F(DllBoundaryTest, FailuresAreCaughtAsConstCharPointer) {
  const std::string missing = Path("missing.ulv");
  EXPECT_EQ("Can't open file for read.",
            Thrown([&] { Persistence store(missing, Persistence::read_mode, 60, 1); }));
  EXPECT_EQ("Unkown mode.", Thrown([&] {
              Persistence store(missing, static_cast<Persistence::open_type>(7), 60, 1);
            }));
  // Thrown from deep inside the DLL, out of a call into this program's Env.
  NoWriteEnv no_writes;
  platform::SetEnv(&no_writes);
  EXPECT_EQ("Can't read all data", Thrown([&] {
              Persistence store(Path("nowrite.ulv"), Persistence::create_mode, 60, 1);
            }));
  platform::SetEnv(nullptr);

  // The DLL works on after the failures.
  Persistence store(Path("after.ulv"), Persistence::create_mode, 60, 1);
  std::int64_t stamp = store.Write("abc", 3);
  ASSERT_TRUE(store.SetInitialTime(stamp));
  char* data = nullptr;
  std::int64_t size = 0, time = 0;
  store.ReadChunk(&data, size, time);
  EXPECT_EQ(3, size);
  EXPECT_EQ(stamp, time);
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(0, std::memcmp(data, "abc", 3));
  store.FreeMemory(data);
  store.close();
}

TEST_F(DllBoundaryTest, SixtyFourBitValuesPrintWhole) {
  CapturedLog log;
  // 5000000000 does not fit in 32 bits; cut to 32 it would read 705032704.
  EXPECT_EQ("Can't open file for read.", Thrown([&] {
              Persistence store(Path("missing.ulv"), Persistence::read_mode, 5000000000, 1);
            }));
  EXPECT_TRUE(log.Has("Segundos que se piden: 5000000000\n"));

  // Stamps past 2038 (and past 32 bits) go into the file and the messages whole.
  platform::SetTimeSource([]() -> std::int64_t { return 5000000000; });
  Persistence store(Path("far.ulv"), Persistence::create_mode, 60, 1);
  EXPECT_EQ(5000000000, store.Write("abc", 3));
  EXPECT_EQ(5000000000, store.FirstTime());
  EXPECT_TRUE(log.Mentions("5000000000"));
  EXPECT_FALSE(log.Mentions("705032704"));
  store.close();

  // The test's own use of the same format macros, through the DLL's formatter.
  {
    Logger_& logger = Logger_::Instance();
    logger.GetLock().Acquire();
    logger.Log("%" PRId64 " %" PRId64 "\n", std::int64_t{-5000000000}, INT64_MAX);
    logger.GetLock().Release();
  }
  EXPECT_TRUE(log.Has("-5000000000 9223372036854775807\n"));
}

TEST(DllBoundary, LoggerLockAcrossThreads) {
  Logger_& logger = Logger_::Instance();
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        logger.GetLock().Acquire();
        ++counter;
        logger.GetLock().Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(40000, counter);
}

}  // namespace
