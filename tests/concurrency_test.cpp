// Readers and writers in several processes at once on one store: no torn
// chunk, no pass out of time order, writers in turn, and a sound store after.
// Bounded to a few seconds each; fork-based, so POSIX only.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "korveth/Check.h"
#include "korveth/Inspect.h"
#include "korveth/WriterClaim.h"
#include "support/child_process.h"
#include "support/store_image.h"
#include "test_util.h"

namespace korveth {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// A payload that says what it is: stamp-free sequence number, length and a
// checksum of the bytes that follow, then bytes that depend on the sequence.
std::string SelfDescribing(std::int64_t sequence, std::int64_t length) {
  const std::int64_t head = 3 * static_cast<std::int64_t>(sizeof(std::int64_t));
  if (length < head) length = head;
  std::string s = Payload(length, static_cast<std::uint32_t>(sequence));
  std::uint64_t sum = 0;
  for (std::size_t i = head; i < s.size(); ++i) sum = sum * 31 + static_cast<unsigned char>(s[i]);
  format::Store64(&s[0], sequence);
  format::Store64(&s[8], length);
  format::Store64(&s[16], static_cast<std::int64_t>(sum));
  return s;
}

bool Whole(const char* data, std::int64_t size) {
  if (size < 24) return false;
  const std::int64_t length = format::Load64(data + 8);
  if (length != size) return false;
  std::uint64_t sum = 0;
  for (std::int64_t i = 24; i < size; ++i) sum = sum * 31 + static_cast<unsigned char>(data[i]);
  return static_cast<std::int64_t>(sum) == format::Load64(data + 16) &&
         std::string(data, static_cast<std::size_t>(size)) ==
             SelfDescribing(format::Load64(data), length);
}

// Sizes from 0 to 1 MiB, mostly small, so that the ring wraps quickly.
std::int64_t SizeOf(std::int64_t sequence) {
  switch (sequence % 7) {
    case 0:
      return 0;
    case 1:
      return 1 << 20;
    case 2:
      return 65536 + sequence % 1000;
    default:
      return 24 + (sequence * 977) % 6000;
  }
}

// Several writes a second: the ring of 8 slots wraps every second or two,
// never within one second (which the stamps cannot tell).
int WriteFor(const std::string& path, double seconds, std::int64_t first_sequence,
             int pause_ms = 150, bool under_claim = false) {
  // A recorder's writer: the whole run under a claim of all writers, so
  // that its writes take no lock of their own.
  std::unique_ptr<WriterClaim> claim;
  if (under_claim) {
    claim.reset(new WriterClaim(path, WriterClaim::Scope::kAllWriters));
    if (!claim->Held()) return 5;
  }
  P store = claim ? P(path, P::append_mode, 8, 1, *claim) : P(path, P::append_mode, 8, 1);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (std::int64_t n = first_sequence; Clock::now() < end; ++n) {
    const std::int64_t size = SizeOf(n);
    std::string p = size == 0 ? std::string() : SelfDescribing(n, size);
    store.Write(p.empty() ? nullptr : p.data(), static_cast<std::int64_t>(p.size()));
    if (pause_ms > 0) ::usleep(static_cast<useconds_t>(pause_ms) * 1000);
  }
  return 0;
}

// How long a reader beside a writer goes on: for its window, and past it
// until it has had something to judge (a writer that a loaded machine starts
// late may not have written anything when the window closes), at most a
// minute more.
class ReaderWindow {
 public:
  explicit ReaderWindow(std::chrono::milliseconds window)
      : _end(Clock::now() + window), _limit(_end + std::chrono::seconds(60)) {}
  bool Open(bool judged) const {
    const auto now = Clock::now();
    return now < _end || (!judged && now < _limit);
  }

 private:
  Clock::time_point _end, _limit;
};

TEST(Concurrency, ReadersInOtherProcessesNeverSeeATornChunkOrAPassBackInTime) {
  const std::string path = TempPath("s");
  { P store(path, P::create_mode, 8, 1); }
  pid_t writer = RunInChild([&] { return WriteFor(path, 3.0, 1); });
  std::vector<pid_t> readers;
  for (int r = 0; r < 2; ++r) {
    readers.push_back(RunInChild([&, r] {
      P reader(path, P::read_mode, 8, 1);
      const auto end = Clock::now() + std::chrono::milliseconds(3000);
      std::int64_t passes = 0;
      while (Clock::now() < end) {
        std::int64_t last = 0;
        bool in_order = true, whole = true;
        ForEachSlot(reader, 1, -1, [&](std::int64_t time, const char* data, std::int64_t size) {
          if (time < last) {
            if (in_order)
              std::fprintf(stderr, "order: %lld after %lld\n", (long long)time, (long long)last);
            in_order = false;
          }
          last = time;
          if (data && !Whole(data, size)) whole = false;
        });
        if (!whole) return 1;
        if (!in_order) return 2;
        ++passes;
      }
      (void)r;
      return passes > 0 ? 0 : 3;
    }));
  }
  for (pid_t p : readers) EXPECT_EQ(WaitChild(p), 0);
  EXPECT_EQ(WaitChild(writer), 0);
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);
}

TEST(Concurrency, ReadersBesideAWriterNeverSeeDamage) {
  // A writer without pause in another process; this process reads passes,
  // tells the length from the header and makes the info figures over and
  // over. A sound store being written must never look damaged.
  const std::string path = TempPath("s");
  { P store(path, P::create_mode, 8, 1); }
  pid_t writer = RunInChild([&] { return WriteFor(path, 3.0, 1, 0); });
  P reader(path, P::read_mode, 8, 1);
  const auto end = Clock::now() + std::chrono::milliseconds(3000);
  std::int64_t passes = 0, looks = 0, damage = 0;
  std::string first_damage;
  while (Clock::now() < end) {
    const std::string thrown = Thrown([&] { ForEachSlot(reader, 1, -1, [](std::int64_t, const char*, std::int64_t) {}); });
    if (thrown.rfind("Damaged", 0) == 0) {
      ++damage;
      if (first_damage.empty()) first_damage = "pass: " + thrown;
    }
    ++passes;
    inspect::OpenStatus status;
    inspect::Violation why;
    const bool sound = inspect::InspectSettled(path.c_str(), &status, [&](inspect::Inspection& look) {
      if (!look.header_verdict().Sound()) {
        why = {inspect::Rule::kHeader, 0, look.header_verdict().violations.front().text, false};
        return false;
      }
      const inspect::Judgement j = look.Judge(inspect::Scope::kAll, 1);
      if (!j.Sound()) {
        why = j.First();
        return false;
      }
      inspect::SpaceFigures figures;
      return look.Space(&figures, &why);
    });
    ++looks;
    if (!sound) {
      ++damage;
      if (first_damage.empty()) first_damage = "info: " + why.text;
    }
  }
  EXPECT_EQ(WaitChild(writer), 0);
  EXPECT_EQ(damage, 0) << first_damage << " (" << passes << " passes, " << looks << " looks)";
  EXPECT_GT(passes, 0);
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);
}

// A writer under a whole-run claim takes no lock a reader could see. A
// reading that catches its write half done (the chunk stamped anew, the
// slot and the header not yet) waits for the header to move and reads again,
// rather than calling the store damaged.
TEST(Concurrency, AReadingBesideAClaimedWriterWaitsForTheWriteToEnd) {
  namespace at = format::at;
  const std::string path = TempPath("s");
  constexpr std::int64_t kT0 = 1'700'000'000;
  test::StoreImage img = test::StoreImage::Empty(4);
  const std::int64_t chunk = img.AddChunk(kT0, 5, 5, 'a');
  img.SetSlot(0, kT0, chunk);
  img.SetCursor(1, 0, kT0, kT0);
  img.Save(path);
  WriterClaim claim(path, WriterClaim::Scope::kAllWriters);
  ASSERT_TRUE(claim.Held()) << claim.Refusal();
  auto put = [&](std::int64_t offset, std::int64_t value) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(bytes), 8);
  };
  // The write in place, half done: its chunk bears the new stamp.
  put(chunk + at::kChunkTimestamp, kT0 + 1);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    put(img.SlotAt(0) + at::kSlotTimestamp, kT0 + 1);
    put(at::kFirstTime, kT0 + 1);
    put(at::kLastTime, kT0 + 1);
  });
  inspect::OpenStatus status;
  std::string why;
  const bool sound = inspect::InspectSettled(path.c_str(), &status, [&](inspect::Inspection& look) {
    const inspect::Judgement j = look.Judge(inspect::Scope::kAll, 1);
    if (!j.Sound()) why = j.First().text;
    return j.Sound();
  });
  writer.join();
  EXPECT_TRUE(sound) << why;
}

class LappedRing : public ::testing::TestWithParam<bool> {};

TEST_P(LappedRing, ReadersNeverSeeATornChunk) {
  // Written flat out, the ring of 8 slots is lapped many times a second, so
  // a slot is rewritten with the stamp it had: only the writer's count of
  // writes tells the copy of a slot being rewritten. With the writer under
  // a whole-run claim its writes take no lock the readers could see.
  const bool under_claim = GetParam();
  const std::string path = TempPath("s");
  { P store(path, P::create_mode, 8, 1); }
  pid_t writer = RunInChild([&] { return WriteFor(path, 2.5, 1, 0, under_claim); });
  std::vector<pid_t> readers;
  for (int r = 0; r < 2; ++r) {
    readers.push_back(RunInChild([&] {
      P reader(path, P::read_mode, 8, 1);
      const ReaderWindow window(std::chrono::milliseconds(2500));
      std::int64_t whole = 0, torn = 0;
      while (window.Open(whole > 0)) {
        ForEachSlot(reader, 1, -1, [&](std::int64_t, const char* data, std::int64_t size) {
          if (!data) return;
          if (Whole(data, size)) {
            ++whole;
          } else {
            ++torn;
          }
        });
      }
      if (torn > 0) {
        std::fprintf(stderr, "%lld torn, %lld whole\n", (long long)torn, (long long)whole);
      }
      return torn > 0 ? 1 : whole > 0 ? 0 : 2;
    }));
  }
  for (pid_t p : readers) EXPECT_EQ(WaitChild(p), 0);
  EXPECT_EQ(WaitChild(writer), 0);
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);
}

INSTANTIATE_TEST_SUITE_P(Concurrency, LappedRing, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WriterUnderAClaim" : "WriterTakingTheLock";
                         });

TEST(Concurrency, ExtractionsWhileTheSourceIsWrittenCopyWholeSlotsThatFitTheTarget) {
  const std::string path = TempPath("s");
  { P store(path, P::create_mode, 8, 1); }
  pid_t writer = RunInChild([&] { return WriteFor(path, 3.0, 1, 50); });
  pid_t extractor = RunInChild([&] {
    const std::string target = TempPath("x");
    P source(path, P::read_mode, 8, 1);
    const ReaderWindow window(std::chrono::milliseconds(3000));
    std::int64_t copies = 0;
    while (window.Open(copies > 0)) {
      std::vector<ReadSlot> now = ReadBack(source);
      if (now.empty()) continue;
      if (source.ExtractFile(1, now.back().time, target.c_str()) != 1) continue;
      P copy(target, P::read_mode, 0, 1);
      const std::int64_t ring = Get64(ReadFile(target), format::at::kTotalTime);
      std::vector<ReadSlot> got = ReadBack(copy);
      // A target that overflowed would have lost its first slots: every
      // slot copied is in it.
      if (static_cast<std::int64_t>(got.size()) > ring) return 1;
      std::int64_t last = 0;
      for (const ReadSlot& s : got) {
        if (s.time < last) return 2;
        last = s.time;
        if (!s.data.empty() && !Whole(s.data.data(), static_cast<std::int64_t>(s.data.size())))
          return 3;
      }
      if (CheckStore(target.c_str()).status != CheckStatus::kSound) return 4;
      ++copies;
    }
    return copies > 0 ? 0 : 5;
  });
  EXPECT_EQ(WaitChild(extractor), 0);
  EXPECT_EQ(WaitChild(writer), 0);
}

TEST(Concurrency, TruncationOrRecreationUnderAReaderGivesAnErrorNeverZeros) {
  for (bool recreate : {false, true}) {
    SCOPED_TRACE(recreate ? "create_mode" : "truncated");
    const std::string path = TempPath("s");
    FakeClock clock(5000);
    std::vector<std::string> written;
    {
      P store(path, P::create_mode, 8, 1);
      for (int i = 0; i < 3; ++i) {
        clock.Advance(1);
        written.push_back(SelfDescribing(i, 1000));
        store.Write(written.back().data(), 1000);
      }
    }
    P reader(path, P::read_mode, 8, 1);
    ASSERT_TRUE(reader.SetInitialTime(1));
    char* data = nullptr;
    std::int64_t size = 0, time = 0;
    ASSERT_TRUE(reader.ReadChunk(&data, size, time));  // the file is mapped now
    if (recreate) {
      P other(path, P::create_mode, 8, 1);
    } else {
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(ReadFile(path).size() - 500)), 0);
    }
    for (int i = 1; i < 3; ++i) {
      try {
        if (!reader.ReadChunk(&data, size, time)) break;
        EXPECT_EQ(std::string(data, static_cast<std::size_t>(size)), written[i]) << i;
      } catch (const char* m) {
        EXPECT_TRUE(std::string(m) == "Can't read all data" ||
                    std::string(m) == "Damaged data chunk.")
            << m;
        break;
      }
    }
    reader.FreeMemory(data);
  }
}

TEST(Concurrency, RecreationUnderReadersNeverYieldsASlotNoWriteStored) {
  // One process re-creates the store again and again (each new store takes
  // the name of the last), each time writing a few more non-empty payloads
  // than the ring holds; readers in other processes read passes meanwhile,
  // opening the name again before each. A slot returned is the library's
  // error or one write's payload: never a slot without data.
  const std::string path = TempPath("s");
  { P store(path, P::create_mode, 16, 1); }
  pid_t recreator = RunInChild([&] {
    const auto end = Clock::now() + std::chrono::milliseconds(2500);
    for (std::int64_t n = 1; Clock::now() < end;) {
      P store(path, P::create_mode, 16, 1);
      for (std::int64_t i = 0, writes = 16 + n % 9; i < writes; ++i, ++n) {
        const std::string p = SelfDescribing(n, 24 + (n * 977) % 3000);
        store.Write(p.data(), static_cast<std::int64_t>(p.size()));
      }
    }
    return 0;
  });
  std::vector<pid_t> readers;
  for (int r = 0; r < 2; ++r) {
    readers.push_back(RunInChild([&] {
      const ReaderWindow window(std::chrono::milliseconds(2500));
      std::unique_ptr<P> reader;
      // Opened while a store is being made, the file may not hold one yet.
      while (!reader && window.Open(false)) {
        try {
          reader = std::make_unique<P>(path, P::read_mode, 16, 1);
        } catch (const char*) {
        }
      }
      std::int64_t returned = 0, phantoms = 0, torn = 0;
      while (reader && window.Open(returned > 0)) {
        try {
          // A reader goes on reading the file it opened: the next store is
          // another file.
          reader = std::make_unique<P>(path, P::read_mode, 16, 1);
        } catch (const char*) {
          continue;
        }
        try {
          ForEachSlot(*reader, 1, -1, [&](std::int64_t time, const char* data, std::int64_t size) {
            ++returned;
            if (!data) {
              if (phantoms++ == 0)
                std::fprintf(stderr, "slot without data at %lld\n", (long long)time);
            } else if (!Whole(data, size)) {
              ++torn;
            }
          });
        } catch (const char*) {
          // The store changing under the reader may be told as an error.
        }
      }
      if (phantoms > 0 || torn > 0) {
        std::fprintf(stderr, "%lld phantom, %lld torn of %lld\n", (long long)phantoms,
                     (long long)torn, (long long)returned);
      }
      return phantoms > 0 ? 1 : torn > 0 ? 2 : returned > 0 ? 0 : 3;
    }));
  }
  for (pid_t p : readers) EXPECT_EQ(WaitChild(p), 0);
  EXPECT_EQ(WaitChild(recreator), 0);
}

TEST(Concurrency, TwoWriterProcessesTakeTurnsAndLeaveASoundStore) {
  const std::string path = TempPath("s");
  { P store(path, P::create_mode, 8, 1); }
  pid_t a = RunInChild([&] { return WriteFor(path, 2.0, 1, 0); });
  pid_t b = RunInChild([&] { return WriteFor(path, 2.0, 1000000001, 0); });
  EXPECT_EQ(WaitChild(a), 0);
  EXPECT_EQ(WaitChild(b), 0);
  CheckResult r = CheckStore(path.c_str());
  EXPECT_EQ(r.status, CheckStatus::kSound) << r.summary;
  // Every slot the store holds is one write's bytes.
  P reader(path, P::read_mode, 8, 1);
  for (const ReadSlot& s : ReadBack(reader)) {
    if (s.null) continue;
    EXPECT_TRUE(Whole(s.data.data(), static_cast<std::int64_t>(s.data.size())));
  }
  // A third object reopens it and writes on.
  P third(path, P::append_mode, 8, 1);
  const std::string p = SelfDescribing(7, 100);
  EXPECT_NO_THROW(third.Write(p.data(), static_cast<std::int64_t>(p.size())));
  third.close();
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);
}

TEST(WriterClaim, ASecondClaimantIsRefusedAtOnceNamingTheHolder) {
  const std::string path = TempPath("s");
  { P store(path, P::create_mode, 8, 1); }
  int held[2], done[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t holder = RunInChild([&] {
    WriterClaim claim(path);
    if (!claim.Held()) return 1;
    // The holder's own writes go on under the claim.
    P store(path, P::append_mode, 8, 1);
    store.Write("x", 1);
    char c = 1;
    if (::write(held[1], &c, 1) != 1) return 2;
    if (::read(done[0], &c, 1) != 1) return 3;
    store.Write("y", 1);
    return 0;
  });
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  {
    const auto started = Clock::now();
    WriterClaim second(path);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(second.HolderPid(), holder);
    EXPECT_EQ(second.Refusal(),
              path + " is claimed by another writer (pid " + std::to_string(holder) + ")");
    // A writer that claims nothing still writes in turn.
    P other(path, P::append_mode, 8, 1);
    EXPECT_NO_THROW(other.Write("z", 1));
  }
  ASSERT_EQ(::write(done[1], &c, 1), 1);
  EXPECT_EQ(WaitChild(holder), 0);
  for (int fd : {held[0], held[1], done[0], done[1]}) ::close(fd);

  // Given up with its process, the claim is free; within one process a
  // second object is refused too, and free again after Release.
  WriterClaim first(path);
  EXPECT_TRUE(first.Held());
  EXPECT_EQ(first.Refusal(), "");
  WriterClaim again(path);
  EXPECT_FALSE(again.Held());
  EXPECT_EQ(again.HolderPid(), ::getpid());
  first.Release();
  EXPECT_TRUE(WriterClaim(path).Held());
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);
}

TEST(WriterClaim, AllWritersScopeIsRefusedWhileAnObjectHasTheStoreOpenForWriting) {
  const std::string path = TempPath("s");
  {
    P writer(path, P::create_mode, 8, 1);
    WriterClaim claim(path, WriterClaim::Scope::kAllWriters);
    EXPECT_FALSE(claim.Held());
    EXPECT_EQ(claim.Refusal(), path + " is open for writing elsewhere");
    // Readers do not count, and a refused claim leaves the plain claim free.
    EXPECT_TRUE(WriterClaim(path).Held());
  }
  P reader(path, P::read_mode, 8, 1);
  WriterClaim claim(path, WriterClaim::Scope::kAllWriters);
  EXPECT_TRUE(claim.Held());
  claim.Release();
  EXPECT_THROW(WriterClaim(TempPath("missing")), const char*);
}

// An object writing under a claim of all writers takes no lock per write;
// every other writer, in another process or in the holder's own, is kept
// out until that object closes, even once the claim itself is released.
TEST(WriterClaim, AllWritersClaimKeepsOtherWritersWaitingUntilItsObjectCloses) {
  const std::string path = TempPath("s");
  { P store(path, P::create_mode, 8, 1); }
  int held[2], go[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t holder = RunInChild([&] {
    ::alarm(20);
    WriterClaim claim(path, WriterClaim::Scope::kAllWriters);
    if (!claim.Held()) return 1;
    P store(path, P::append_mode, 8, 1, claim);
    try {
      P second(path, P::append_mode, 8, 1, claim);
      return 2;
    } catch (const char* m) {
      if (std::strcmp(m, "Can't open file for append or creation.") != 0) return 3;
    }
    store.Write("x", 1);
    claim.Release();
    char c = 1;
    if (::write(held[1], &c, 1) != 1) return 4;
    if (::read(go[0], &c, 1) != 1) return 5;
    ::usleep(600 * 1000);
    store.Write("y", 1);
    return 0;
  });
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  const auto started = Clock::now();
  pid_t other = RunInChild([&] {
    ::alarm(20);
    P store(path, P::append_mode, 8, 1);
    store.Write("z", 1);
    return 0;
  });
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  EXPECT_EQ(WaitChild(other), 0);
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(WaitChild(holder), 0);
  for (int fd : {held[0], held[1], go[0], go[1]}) ::close(fd);
  // The other writer's slot comes after both of the holder's.
  P reader(path, P::read_mode, 8, 1);
  std::string order;
  for (const ReadSlot& s : ReadBack(reader)) order += s.data;
  EXPECT_EQ(order, "xyz");
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);
  // Without an object under it, the claim is gone with its process.
  EXPECT_TRUE(WriterClaim(path, WriterClaim::Scope::kAllWriters).Held());
}

}  // namespace
}  // namespace test
}  // namespace korveth
#endif
