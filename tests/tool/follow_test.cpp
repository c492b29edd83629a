// cat --follow and slots --follow against a writer in another process: every
// slot arrives in order with its bytes, across a wrap of the ring, a restart
// of the writer and the file being replaced under its name; a signal ends
// the following. Real time: a few seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/WriterClaim.h"
#include "run_tool.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/forwarding_env.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

namespace {

using korveth::test::Slurp;
using korveth::ulv::Persistence;
namespace fs = std::filesystem;

constexpr int kRing = 8;

std::string Payload(int i) {
  return "<slot " + std::to_string(i) + ">" +
         std::string(static_cast<std::size_t>((i * 37) % 90), static_cast<char>('a' + i % 26));
}

// Writes slots `first` to `last` into the store in another process, one
// every `pause`, and waits for it to end.
void WriteInChild(const std::string& path, int first, int last, std::chrono::milliseconds pause) {
  const pid_t pid = korveth::test::RunInChild([&] {
    Persistence store(path, Persistence::append_mode, kRing, 1);
    for (int i = first; i <= last; ++i) {
      std::this_thread::sleep_for(pause);
      const std::string p = Payload(i);
      store.Write(p.data(), static_cast<std::int64_t>(p.size()));
    }
    store.close();
    return 0;
  });
  ASSERT_GE(pid, 0);
  ASSERT_EQ(korveth::test::WaitChild(pid), 0);
}

// Starts `line` through sh in `dir` (exec'd, so the pid is the tool's).
pid_t Start(const std::string& dir, const std::string& line) {
  const std::string tool = korveth::test::ToolCommand(dir);
  const std::string cmd = "cd '" + dir + "' && exec '" + tool + "' " + line;
  return korveth::test::RunInChild([&] {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
}

int Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int n = 0; n < 200; ++n) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  korveth::test::WaitChild(pid);
  return -2;
}

TEST(RealTimeFollow, EverySlotArrivesAcrossAWrapARestartAndAReplacedFile) {
  korveth::test::ScratchDir dir("follow");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.Path("s.ulv");
  {
    Persistence store(path, Persistence::create_mode, kRing, 1);
    for (int i = 0; i < 3; ++i) {
      const std::string p = Payload(i);
      store.Write(p.data(), static_cast<std::int64_t>(p.size()));
    }
    store.close();
  }
  const pid_t cat = Start(dir.path(), "cat --follow s.ulv >cat.out 2>cat.err");
  const pid_t slots = Start(dir.path(), "slots --follow --csv s.ulv >slots.out 2>slots.err");
  ASSERT_GT(cat, 0);
  ASSERT_GT(slots, 0);
  const auto pause = std::chrono::milliseconds(100);
  // Wraps the ring of 8 slots once and a half.
  WriteInChild(path, 3, 14, pause);
  // The writer starts again.
  WriteInChild(path, 15, 19, pause);
  // The file is replaced under its name, as a compaction does.
  fs::copy_file(path, dir.Path(".s.new"));
  fs::rename(dir.Path(".s.new"), path);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  WriteInChild(path, 20, 23, pause);

  std::string expected;
  for (int i = 0; i <= 23; ++i) expected += Payload(i);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Slurp(dir.Path("cat.out")).size() < expected.size() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // nothing more may come
  EXPECT_EQ(Stop(cat), 0) << Slurp(dir.Path("cat.err"));
  EXPECT_EQ(Stop(slots), 0) << Slurp(dir.Path("slots.err"));

  EXPECT_EQ(Slurp(dir.Path("cat.out")), expected);
  EXPECT_EQ(Slurp(dir.Path("cat.err")), "");
  std::istringstream rows(Slurp(dir.Path("slots.out")));
  std::string row;
  ASSERT_TRUE(std::getline(rows, row));
  EXPECT_EQ(row, "position,time,iso,offset,size,capacity");
  long long last_time = 0;
  int i = 0;
  for (; std::getline(rows, row); ++i) {
    long long time = 0, size = 0;
    ASSERT_EQ(std::sscanf(row.c_str(), "%*d,%lld,%*[^,],%*d,%lld,", &time, &size), 2) << row;
    EXPECT_GE(time, last_time) << row;
    EXPECT_EQ(size, static_cast<long long>(Payload(i).size())) << row;
    last_time = time;
  }
  EXPECT_EQ(i, 24);
}

// A payload that names its number and length, so that a torn copy shows.
std::string Frame(int i) {
  const std::size_t length = 4000 + static_cast<std::size_t>((i * 37) % 4000);
  std::string s = "<" + std::to_string(i) + ":" + std::to_string(length) + ">";
  for (std::size_t k = s.size(); k < length; ++k) s += static_cast<char>('a' + (i + k) % 26);
  return s;
}

TEST(RealTimeFollow, ARingLappedWithinOneSecondGivesNoTornFrame) {
  korveth::test::ScratchDir dir("follow-lapped");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.Path("s.ulv");
  { Persistence store(path, Persistence::create_mode, kRing, 1); }
  const pid_t cat = Start(dir.path(), "cat --follow s.ulv >cat.out 2>cat.err");
  ASSERT_GT(cat, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const pid_t writer = korveth::test::RunInChild([&] {
    Persistence store(path, Persistence::append_mode, kRing, 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      const std::string p = Frame(i);
      store.Write(p.data(), static_cast<std::int64_t>(p.size()));
    }
    return 0;
  });
  ASSERT_GE(writer, 0);
  ASSERT_EQ(korveth::test::WaitChild(writer), 0);
  // Let the follower hand on what the ring still holds.
  std::size_t seen = 0;
  for (int n = 0; n < 50; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t now = Slurp(dir.Path("cat.out")).size();
    if (now == seen && now > 0) break;
    seen = now;
  }
  EXPECT_EQ(Stop(cat), 0) << Slurp(dir.Path("cat.err"));

  const std::string out = Slurp(dir.Path("cat.out"));
  std::size_t at = 0;
  int frames = 0, torn = 0;
  while (at < out.size()) {
    int i = -1;
    unsigned long length = 0;
    if (std::sscanf(out.c_str() + at, "<%d:%lu>", &i, &length) != 2 || i < 0 ||
        out.compare(at, Frame(i).size(), Frame(i)) != 0) {
      ++torn;
      break;
    }
    ++frames;
    at += length;
  }
  EXPECT_EQ(torn, 0) << "after " << frames << " whole frames";
  EXPECT_GT(frames, 0);
}

// A ring of one slot and one of two, each recorded (under a whole-run claim,
// as `record` writes, and without one) while cat reads it and cat --follow
// follows it: every cat gives the ring's slots whole, and the follower hands
// on every slot, in order, with no note of slots overwritten unread.
TEST(RealTimeFollow, ASmallRingReadWhileRecordedGivesEverySlot) {
  // A write every two polls of the follower (a quarter of the interval).
  const std::pair<int, bool> kinds[] = {{1, true}, {1, false}, {2, true}};
  for (const auto& kind : kinds) {
    {
      const int ring = kind.first;
      const bool claimed = kind.second;
      SCOPED_TRACE(std::to_string(ring) + (claimed ? " slot(s), claimed" : " slot(s)"));
      korveth::test::ScratchDir dir("follow-small");
      ASSERT_FALSE(dir.path().empty());
      const std::string path = dir.Path("s.ulv");
      { Persistence store(path, Persistence::create_mode, ring, 1); }
      const pid_t follow = Start(dir.path(), "cat --follow s.ulv >f.out 2>f.err");
      ASSERT_GT(follow, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      constexpr int kSlots = 6;
      const pid_t writer = korveth::test::RunInChild([&] {
        std::unique_ptr<korveth::WriterClaim> claim;
        std::unique_ptr<Persistence> store;
        if (claimed) {
          claim = std::make_unique<korveth::WriterClaim>(
              path, korveth::WriterClaim::Scope::kAllWriters);
          store = std::make_unique<Persistence>(path, Persistence::append_mode, ring, 1, *claim);
        } else {
          store = std::make_unique<Persistence>(path, Persistence::append_mode, ring, 1);
        }
        for (int i = 0; i < kSlots; ++i) {
          const std::string p = Payload(i);
          store->Write(p.data(), static_cast<std::int64_t>(p.size()));
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        store->close();
        return 0;
      });
      ASSERT_GE(writer, 0);
      // cat while the writer records: the ring's slots, whole.
      int reads = 0, short_reads = 0;
      std::string bad;
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
      while (std::chrono::steady_clock::now() < end) {
        const korveth::test::ToolRun r = korveth::test::RunTool(dir.path(), "cat s.ulv");
        ++reads;
        if (r.code != 0 && bad.empty()) bad = r.err;
        // The range cat resolves at its start may be overwritten before the
        // pass reads it (a ring of one slot): then it says so.
        if (r.out.empty() && r.err.find("no slot lies in the range") != std::string::npos)
          continue;
        if (r.out.rfind("<slot ", 0) != 0) ++short_reads;
      }
      EXPECT_EQ(bad, "");
      EXPECT_EQ(short_reads, 0) << "of " << reads;
      ASSERT_EQ(korveth::test::WaitChild(writer), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      EXPECT_EQ(Stop(follow), 0) << Slurp(dir.Path("f.err"));
      std::string all;
      for (int i = 0; i < kSlots; ++i) all += Payload(i);
      EXPECT_EQ(Slurp(dir.Path("f.out")), all);
      EXPECT_EQ(Slurp(dir.Path("f.err")), "");
    }
  }
}

// The operating system's Env, but each look the follower takes at the store
// (one Identify of its name per poll) waits until the test lets it go, so
// that the test can write between the polls.
class PollGate : public korveth::test::ForwardingEnv {
 public:
  explicit PollGate(std::string watched) : _watched(std::move(watched)) {}
  using ForwardingEnv::Open;
  // Lets poll number `n` (from 1) start, then waits until the one after it
  // is at the gate: poll `n` is over.
  void RunPoll(int n) {
    std::unique_lock<std::mutex> hold(_mutex);
    _allowed = n;
    _changed.notify_all();
    _changed.wait(hold, [&] { return _waiting == n + 1; });
  }
  // Lets every poll go.
  void Open() {
    std::lock_guard<std::mutex> hold(_mutex);
    _allowed = 1 << 30;
    _changed.notify_all();
  }

  bool Identify(const char* name, korveth::platform::FileId* id) override {
    if (name == _watched && std::this_thread::get_id() != _test_thread) {
      std::unique_lock<std::mutex> hold(_mutex);
      const int poll = ++_polls;
      _waiting = poll;
      _changed.notify_all();
      _changed.wait(hold, [&] { return _allowed >= poll; });
    }
    return _base->Identify(name, id);
  }

 private:
  std::string _watched;
  std::thread::id _test_thread = std::this_thread::get_id();
  std::mutex _mutex;
  std::condition_variable _changed;
  int _allowed = 0, _polls = 0, _waiting = 0;
};

TEST(Follow, AWriterThatLapsThePassHandsOnNoSlotTwice) {
  // Every write in one second, so that only the count of writes tells the
  // slots apart. While the follower hands on write 8, the writer laps the
  // rest of that pass: the slot the pass goes on to holds a later write,
  // which must not be taken for write 9 and handed on again after.
  korveth::test::ScratchDir dir("follow-lapped-pass");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.Path("s.ulv");
  korveth::test::FakeClock clock(1000);
  { Persistence created(path, Persistence::create_mode, kRing, 1); }
  Persistence writer(path, Persistence::append_mode, kRing, 1);
  int next = 0;
  const auto write = [&](int n) {
    for (int end = next + n; next < end; ++next) {
      const std::string p = Payload(next);
      writer.Write(p.data(), static_cast<std::int64_t>(p.size()));
    }
  };
  PollGate gate(path);
  korveth::platform::SetEnv(&gate);
  std::atomic<bool> stop{false};
  std::vector<std::string> got;
  std::thread follower([&] {
    ulvstore::FollowStore(path, 0, 0, &stop, [&](const ulvstore::FollowedSlot& s) {
      got.emplace_back(s._data, static_cast<std::size_t>(s._size));
      if (got.back() == Payload(8)) write(9);  // writes 10 to 18
      return true;
    });
  });
  gate.RunPoll(1);  // the empty store
  write(8);
  gate.RunPoll(2);  // writes 0 to 7
  write(2);
  gate.RunPoll(3);  // write 8, then the writer laps the ring
  gate.RunPoll(4);  // what the ring holds now
  stop = true;
  gate.Open();
  follower.join();
  korveth::platform::SetEnv(nullptr);

  std::vector<std::string> expected;
  for (int i = 0; i <= 8; ++i) expected.push_back(Payload(i));
  for (int i = 11; i <= 18; ++i) expected.push_back(Payload(i));  // 9 and 10 were overwritten
  EXPECT_EQ(got, expected);
}

TEST(Follow, ARingLappedWithinOneSecondBetweenTheFirstPollsLosesNoSlot) {
  // The first pass goes by stamps. The writer adds two slots of the same
  // second while it runs, so that the ring then holds eight slots of that
  // second, six of them handed on: skipping the eight seen by stamp would
  // skip the two new ones.
  korveth::test::ScratchDir dir("follow-lapped-first");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.Path("s.ulv");
  korveth::test::FakeClock clock(1000);
  { Persistence created(path, Persistence::create_mode, kRing, 1); }
  Persistence writer(path, Persistence::append_mode, kRing, 1);
  for (int i = 0; i < 8; ++i) {
    const std::string p = Payload(i);
    writer.Write(p.data(), static_cast<std::int64_t>(p.size()));
  }
  PollGate gate(path);
  korveth::platform::SetEnv(&gate);
  std::atomic<bool> stop{false};
  std::vector<std::string> got;
  std::thread follower([&] {
    ulvstore::FollowStore(path, 0, 0, &stop, [&](const ulvstore::FollowedSlot& s) {
      got.emplace_back(s._data, static_cast<std::size_t>(s._size));
      if (got.back() == Payload(7)) {
        for (int i = 8; i < 10; ++i) {
          const std::string p = Payload(i);
          writer.Write(p.data(), static_cast<std::int64_t>(p.size()));
        }
      }
      return true;
    });
  });
  gate.RunPoll(1);
  gate.RunPoll(2);
  stop = true;
  gate.Open();
  follower.join();
  korveth::platform::SetEnv(nullptr);

  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back(Payload(i));
  EXPECT_EQ(got, expected);
}

TEST(RealTimeFollow, FollowRefusesAnEndAndEndsWhenTheReaderGoes) {
  korveth::test::ScratchDir dir("follow-end");
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(korveth::test::RunTool(dir.path(), "create s.ulv --total 10").code, 0);
  korveth::test::ToolRun r = korveth::test::RunTool(dir.path(), "cat --follow s.ulv --to now");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("leave out --to"), std::string::npos) << r.err;
  // A reader that stops reading ends the follower, with no writer around.
  const auto started = std::chrono::steady_clock::now();
  r = korveth::test::RunShell(dir.path(),
                              "{ \"$U\" cat --follow s.ulv; echo \"exit $?\" >&2; } | true");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_NE(r.err.find("exit 0"), std::string::npos) << r.err;
}

}  // namespace

#endif
