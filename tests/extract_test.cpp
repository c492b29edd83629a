// Extracting a time range into a new store.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "korveth/Check.h"
#include "korveth/NewFile.h"
#include "support/forwarding_env.h"
#include "support/forwarding_file.h"
#include "test_util.h"

namespace korveth {
namespace test {
namespace {

using ulv::PersistenceInspector;

using Copied = ReadSlot;
namespace at = format::at;
using format::kChunkHeaderSize;
using format::kHeaderSize;
using format::kSlotSize;

class ExtractTest : public ::testing::Test {
 protected:
  ExtractTest() : clock(5000) {}
  void Open(std::int64_t total, int interval = 1, const P::Options& options = P::Options()) {
    // The last store is closed first: a new store never replaces one that
    // is open for writing (and Windows removes no file that is open).
    store.reset();
    path = TempPath("store");
    target = TempPath("target");
    store.reset(new P(path, P::create_mode, total, interval, options));
  }
  std::int64_t Put(std::int64_t n, std::uint32_t seed, std::int64_t advance = 1) {
    clock.Advance(advance);
    std::string data = Payload(n, seed);
    std::int64_t t = store->Write(n ? data.data() : nullptr, n);
    written.push_back({t, data, n == 0});
    return t;
  }
  // Extracts and checks that the source's bytes did not change.
  int Extract(std::int64_t from, std::int64_t to, const char* name) {
    Bytes before = ReadFile(path);
    int result = store->ExtractFile(from, to, name);
    EXPECT_EQ(ReadFile(path), before);
    return result;
  }
  // Every slot of the target store, oldest first.
  std::vector<Copied> ReadTarget(int interval = 1) {
    P t(target, P::read_mode, 0, interval);
    return ReadBack(t);
  }
  std::int64_t TargetTotalTime() { return Get64(ReadFile(target), at::kTotalTime); }
  std::vector<Copied> Written(std::size_t first, std::size_t last) {
    return std::vector<Copied>(written.begin() + first, written.begin() + last + 1);
  }

  FakeClock clock;
  std::string path;
  std::string target;
  std::unique_ptr<P> store;
  std::vector<Copied> written;
};

void ExpectSame(const std::vector<Copied>& got, const std::vector<Copied>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].time, want[i].time) << i;
    EXPECT_EQ(got[i].data, want[i].data) << i;
    // A slot without data is copied as a chunk with both lengths 0, which
    // reads back as an empty buffer.
    EXPECT_EQ(got[i].data.size(), want[i].data.size()) << i;
  }
}

TEST_F(ExtractTest, RangesOfAStore) {
  Open(20);
  for (int k = 0; k < 8; ++k) Put(k == 3 ? 0 : 10 + k, k, 2);  // stamps 2 s apart
  const std::int64_t t0 = written[0].time;
  struct Case {
    const char* name;
    std::int64_t from, to;
    std::size_t first, last;  // slots expected in the target
  };
  const Case cases[] = {
      {"from 1 to the newest", 1, written[7].time, 0, 7},
      {"one slot", written[2].time, written[2].time, 2, 2},
      {"a slot without data", written[3].time, written[4].time, 3, 4},
      {"no slot at to: the next one is copied", t0, t0 + 3, 0, 2},
      {"no slot at from: the search's neighbour starts", t0 + 5, written[5].time, 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Extract(c.from, c.to, target.c_str()), 1);
    std::vector<Copied> got = ReadTarget();
    ASSERT_FALSE(got.empty());
    // The search may start just before or just after a time no slot holds.
    std::size_t first = c.first;
    if (got.front().time != written[first].time) ++first;
    ExpectSame(got, Written(first, c.last));
    // The target holds exactly the slots copied, whatever the gaps between them.
    EXPECT_EQ(TargetTotalTime(), static_cast<std::int64_t>(got.size()));
    P t(target, P::read_mode, 0, 1);
    EXPECT_EQ(t.FirstTime(), got.front().time);
  }
}

TEST_F(ExtractTest, RefusedRangesCreateNothing) {
  Open(10);
  for (int k = 0; k < 4; ++k) Put(5, k);
  const std::int64_t first = written[0].time, last = written[3].time;
  struct Case {
    const char* name;
    std::int64_t from, to;
  };
  const Case cases[] = {
      {"from before the oldest", first - 1, last},
      {"to after the newest", first, last + 1},
      {"to before from", last, first},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    EXPECT_EQ(Extract(c.from, c.to, target.c_str()), -1);
    EXPECT_FALSE(FileExists(target));
    EXPECT_EQ(log.Messages().back(), "Time requested not in file!.");
  }
}

TEST_F(ExtractTest, TargetNamingTheSourceIsRefused) {
  Open(10);
  Put(5, 1);
  Put(5, 2);
  std::string alias = path + ".link";
  std::remove(alias.c_str());
  std::error_code linked;
  std::filesystem::create_hard_link(path, alias, linked);
  ASSERT_FALSE(linked) << linked.message();
  for (const char* name : {path.c_str(), alias.c_str(), static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(Extract(1, written[1].time, name), -1);
  }
  std::remove(alias.c_str());
  P again(path, P::read_mode, 0, 1);
  EXPECT_EQ(again.FirstTime(), written[0].time);
}

TEST_F(ExtractTest, ExistingTargetIsEmptiedAndReplaced) {
  Open(10);
  for (int k = 0; k < 3; ++k) Put(50, k);
  WriteFile(target, Bytes(5000, 0xee));
  EXPECT_EQ(Extract(written[1].time, written[1].time, target.c_str()), 1);
  EXPECT_EQ(ReadFile(target).size(), std::size_t(kHeaderSize + kSlotSize + kChunkHeaderSize + 50));
  ExpectSame(ReadTarget(), Written(1, 1));
}

TEST_F(ExtractTest, FirstReadFalseGivesAnEmptyTarget) {
  Open(4);
  // Nothing written: the range [0, 0] is the stored span, and reading ends at once.
  EXPECT_EQ(Extract(0, 0, target.c_str()), 1);
  Bytes b = ReadFile(target);
  ASSERT_EQ(b.size(), std::size_t(kHeaderSize + kSlotSize));
  EXPECT_EQ(Get64(b, at::kTotalTime), 1);
  EXPECT_EQ(Get64(b, at::kFirstFreeSpace), kHeaderSize + kSlotSize);  // nothing appended
}

TEST_F(ExtractTest, SeveralSlotsPerSecondAreCopiedWithoutLoss) {
  Open(30);
  // Seconds s, s+1, s+2, s+3 with 1, 3, 4 and 3 slots.
  Put(7, 0);
  const std::int64_t a = Put(7, 1);
  Put(7, 2, 0);
  Put(0, 3, 0);
  const std::int64_t b = Put(9, 4);
  for (int k = 5; k < 8; ++k) Put(9, k, 0);
  const std::int64_t c = Put(11, 8);
  Put(11, 9, 0);
  Put(11, 10, 0);
  Put(13, 11);  // a later second, read but not copied
  EXPECT_EQ(Extract(a, c, target.c_str()), 1);
  ExpectSame(ReadTarget(), Written(1, 10));
  // Ten slots copied for a range of three seconds: the ring holds them all.
  EXPECT_EQ(TargetTotalTime(), 10);
  // The range from b alone to the newest.
  EXPECT_EQ(Extract(b, written.back().time, target.c_str()), 1);
  ExpectSame(ReadTarget(), Written(4, 11));
}

// Opens files as the operating system does; when the extraction creates its
// target, another object writes one more slot into the source first.
class WriterBetweenCountAndCopy : public test::ForwardingEnv {
 public:
  WriterBetweenCountAndCopy(std::string source, std::string target)
      : _source(std::move(source)), _target(std::move(target)) {}
  std::unique_ptr<platform::File> Open(const char* name, platform::OpenMode mode) override {
    // The target's creation: its temporary file is made.
    if (std::string(name).rfind(TemporaryPrefixOf(_target), 0) == 0 &&
        mode == platform::OpenMode::kCreateNew && !_done) {
      _done = true;
      P writer(_source, P::append_mode, 0, 1);
      const std::string late = Payload(5, 99);
      writer.Write(late.data(), 5);
    }
    return platform::DefaultEnv()->Open(name, mode);
  }

 private:
  std::string _source, _target;
  bool _done = false;
};

TEST_F(ExtractTest, AWriterOfTheSourceNeverMakesTheCopyOverflowItsTarget) {
  // The target is sized by a count of the range's slots; a slot of the
  // range's last second written after the count must not push the first
  // copied slot out of the target.
  Open(30);
  Put(7, 0);
  const std::int64_t t = Put(7, 1);
  Put(7, 2, 0);
  WriterBetweenCountAndCopy env(path, target);
  platform::SetEnv(&env);
  const int result = store->ExtractFile(1, t, target.c_str());
  platform::SetEnv(nullptr);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(TargetTotalTime(), 3);
  ExpectSame(ReadTarget(), Written(0, 2));
  EXPECT_EQ(CheckStore(target.c_str()).status, CheckStatus::kSound);
}

// Files as the operating system gives them; the first time the extraction
// asks for a view of the source to copy from, another object first
// overwrites the source's oldest slot, which the copy has already staged.
class WriterBeforeTheView : public test::ForwardingEnv {
 public:
  explicit WriterBeforeTheView(std::string source) : _source(std::move(source)) {}
  class Wrapped : public test::ForwardingFile {
   public:
    Wrapped(std::unique_ptr<platform::File> base, WriterBeforeTheView* env)
        : ForwardingFile(std::move(base)), _env(env) {}
    std::size_t Write2(const void* a, std::size_t an, const void* b, std::size_t bn) override {
      return _base->Write2(a, an, b, bn);
    }
    std::size_t WriteGathered(const platform::Piece* pieces, std::size_t count) override {
      return _base->WriteGathered(pieces, count);
    }
    const void* View(std::int64_t offset, std::size_t length) override {
      if (!_env->fired) {
        _env->fired = true;
        P writer(_env->_source, P::append_mode, 0, 1);
        const std::string late = Payload(40, 77);
        writer.Write(late.data(), 40);
      }
      return _base->View(offset, length);
    }
    bool Holds(std::int64_t end) override { return _base->Holds(end); }
    int Extend(std::int64_t size) override { return _base->Extend(size); }

   private:
    WriterBeforeTheView* _env;
  };
  std::unique_ptr<platform::File> Open(const char* name, platform::OpenMode mode) override {
    std::unique_ptr<platform::File> f = platform::DefaultEnv()->Open(name, mode);
    if (!f || name != _source || mode != platform::OpenMode::kRead) return f;
    return std::unique_ptr<platform::File>(new Wrapped(std::move(f), this));
  }

  bool fired = false;

 private:
  std::string _source;
};

TEST_F(ExtractTest, ASlotOverwrittenUnderTheCopyIsTakenAgainAsAPassWould) {
  // The chunks go from the source's mapping straight into the target; a
  // copy that a writer may have touched is not kept: the pass takes that
  // slot again (here rewritten behind it, so skipped), and the bytes the
  // first copy left past the target's data are cut off.
  Open(6);
  for (int k = 0; k < 9; ++k) Put(100 + k, k);
  clock.Advance(1);  // the late write's second
  WriterBeforeTheView env(path);
  platform::SetEnv(&env);
  int result = 0;
  {
    P reader(path, P::read_mode, 0, 1);
    result = reader.ExtractFile(1, written.back().time, target.c_str());
  }
  platform::SetEnv(nullptr);
  EXPECT_TRUE(env.fired);
  EXPECT_EQ(result, 1);
  ExpectSame(ReadTarget(), Written(4, 8));
  const Bytes bytes = ReadFile(target);
  EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), Get64(bytes, at::kFirstFreeSpace));
  EXPECT_EQ(CheckStore(target.c_str()).status, CheckStatus::kSound);
}

TEST_F(ExtractTest, SeveralSlotsPerSecondAcrossTheWrap) {
  Open(6);
  for (int k = 0; k < 4; ++k) Put(3, k);
  const std::int64_t t = Put(3, 4);
  for (int k = 5; k < 9; ++k) Put(3, k, 0);  // five slots stamped t, across the wrap
  EXPECT_EQ(Extract(t, t, target.c_str()), 1);
  ExpectSame(ReadTarget(), Written(4, 8));
  EXPECT_EQ(TargetTotalTime(), 5);
}

TEST_F(ExtractTest, TargetTotalTimeIsAMultipleOfTheInterval) {
  Open(20, 2);
  for (int k = 0; k < 6; ++k) Put(4, k);
  // Three seconds at an interval of 2 would be two slots; three slots are
  // copied, so the ring gets three.
  EXPECT_EQ(Extract(written[1].time, written[3].time, target.c_str()), 1);
  EXPECT_EQ(TargetTotalTime(), 6);
  ExpectSame(ReadTarget(2), Written(1, 3));
}

TEST_F(ExtractTest, ClockJumpGivesATargetOfTheSlotsCopied) {
  // A clock that jumps (a device that boots near 1970, then syncs) leaves
  // two slots far apart; the target holds those two, not the span between
  // them. Stamps near the largest time must not overflow the sizing.
  struct Case {
    const char* name;
    int interval;
    std::int64_t first, second;
  };
  const Case cases[] = {
      {"a jump of 2^27 seconds", 1, 1000, 1000 + (std::int64_t(1) << 27)},
      {"from the first second to the largest time", 2, 1, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    written.clear();
    Open(4 * c.interval, c.interval);
    clock.Set(c.first);
    Put(5, 1, 0);
    clock.Set(c.second);
    Put(7, 2, 0);
    ASSERT_EQ(Extract(1, c.second, target.c_str()), 1);
    EXPECT_EQ(TargetTotalTime(), 2 * c.interval);
    EXPECT_LT(ReadFile(target).size(), 512u);
    ExpectSame(ReadTarget(c.interval), Written(0, 1));
  }
}

TEST_F(ExtractTest, TwoExtractionsInARowBothCopy) {
  Open(10);
  for (int k = 0; k < 5; ++k) Put(6, k);
  EXPECT_EQ(Extract(written[2].time, written[4].time, target.c_str()), 1);
  EXPECT_EQ(Extract(written[0].time, written[4].time, target.c_str()), 1);
  ExpectSame(ReadTarget(), Written(0, 4));
}

// The target holds exactly what copying slot by slot writes, also when the
// copy is larger than what the extraction writes or holds back at a time,
// with checksums and without.
TEST_F(ExtractTest, TargetBytesEqualASlotBySlotCopy) {
  for (const bool checksums : {false, true}) {
    SCOPED_TRACE(checksums ? "checksums" : "no checksums");
    written.clear();
    P::Options options;
    options.checksums = checksums;
    Open(80, 1, options);
    for (int k = 0; k < 70; ++k) Put(k % 7 == 3 ? 0 : 170000 + k, k, k % 5 == 0 ? 0 : 1);
    const std::int64_t from = written[3].time, to = written[66].time;
    ASSERT_EQ(Extract(from, to, target.c_str()), 1);
    const Bytes extracted = ReadFile(target);

    const std::int64_t total = Get64(extracted, at::kTotalTime);
    { P created(target, P::create_mode, total, 1, options); }
    P copy(target, P::append_mode, total, 1);
    ulv::PersistenceInspector in(copy);
    ASSERT_TRUE(store->SetInitialTime(from));
    char* buffer = nullptr;
    std::int64_t size = 0, time = 0;
    int copied = 0;
    while (store->ReadChunk(&buffer, size, time) && time <= to) {
      in.SecuencialWrite(buffer, time, size);
      ++copied;
    }
    store->FreeMemory(buffer);
    copy.close();
    EXPECT_GT(copied, 60);
    EXPECT_GT(extracted.size(), std::size_t(8) << 20);  // more than one gathered write
    EXPECT_EQ(ReadFile(target), extracted);
  }
}

TEST_F(ExtractTest, ProgressMessagesAtSeverityOne) {
  Open(10);
  for (int k = 0; k < 3; ++k) Put(6, k);
  LogCapture log(1);
  EXPECT_EQ(Extract(1, written[2].time, target.c_str()), 1);
  std::vector<std::string> expected;
  for (const Copied& c : written)
    expected.push_back("Grabando timestamp " + std::to_string(c.time) + ".");
  EXPECT_EQ(log.Messages(), expected);
  for (const auto& r : log.records()) EXPECT_EQ(r.severity, 1u);
}

}  // namespace
}  // namespace test
}  // namespace korveth
