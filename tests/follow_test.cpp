// korveth::Follower polled by hand: what it hands on across polls, what it
// reports when the writer overwrote slots unread, how it fails and recovers,
// and how it moves from a replaced file to the one that took its name.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korveth/Follow.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"
#include "support/fake_clock.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace korveth {
namespace {

using ulv::Persistence;

constexpr int kRing = 8;
constexpr std::int64_t kT0 = 1000;

std::string PayloadAt(std::int64_t t) { return "<" + std::to_string(t) + ">"; }

// Writes one slot at each of the times `from` to `to` into the store `path`.
void WriteAt(const std::string& path, std::int64_t from, std::int64_t to) {
  test::FakeClock clock(from);
  Persistence store(path, Persistence::append_mode, kRing, 1);
  for (std::int64_t t = from; t <= to; ++t) {
    clock.Set(t);
    const std::string p = PayloadAt(t);
    store.Write(p.data(), static_cast<std::int64_t>(p.size()));
  }
  store.close();
}

struct Taken {
  std::vector<std::int64_t> times;
  std::vector<FollowGap> gaps;

  bool Poll(Follower& f) {
    return f.Poll(
        [&](const FollowedSlot& s) {
          EXPECT_EQ(s.bytes(), PayloadAt(s.seconds));
          times.push_back(s.seconds);
          return true;
        },
        [&](const FollowGap& g) { gaps.push_back(g); });
  }
};

std::vector<std::int64_t> Times(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (std::int64_t t = from; t <= to; ++t) v.push_back(t);
  return v;
}

class FollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(_dir.path().empty());
    _path = _dir.Path("s.ulv");
  }
  test::ScratchDir _dir{std::string("follower-") +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  std::string _path;
};

TEST_F(FollowerTest, HandsOnEachNewSlotOnceAndCountsALapBetweenPolls) {
  WriteAt(_path, kT0, kT0 + 2);
  Follower follow(_path, kT0, 1);  // after the first slot
  Taken got;
  EXPECT_TRUE(got.Poll(follow));
  EXPECT_EQ(got.times, Times(kT0 + 1, kT0 + 2));
  EXPECT_TRUE(got.Poll(follow));  // nothing new
  EXPECT_EQ(got.times.size(), 2u);
  EXPECT_EQ(follow.interval(), std::chrono::seconds(1));

  // Twenty writes between two polls of an eight-slot ring: twelve are lost,
  // counted, and the eight the ring holds follow.
  WriteAt(_path, kT0 + 3, kT0 + 22);
  got.times.clear();
  EXPECT_TRUE(got.Poll(follow));
  EXPECT_EQ(got.times, Times(kT0 + 15, kT0 + 22));
  ASSERT_EQ(got.gaps.size(), 1u);
  EXPECT_EQ(got.gaps[0].after, kT0 + 2);
  EXPECT_EQ(got.gaps[0].lost, 12);
  EXPECT_EQ(follow.after(), kT0 + 22);
  EXPECT_EQ(follow.seen_at_after(), 1);
}

TEST_F(FollowerTest, ASinkThatStopsLeavesTheRestForTheNextPoll) {
  WriteAt(_path, kT0, kT0 + 4);
  Follower follow(_path);
  std::vector<std::int64_t> times;
  const auto take_two = [&](const FollowedSlot& s) {
    times.push_back(s.seconds);
    return times.size() % 2 != 0;
  };
  EXPECT_FALSE(follow.Poll(take_two));
  EXPECT_FALSE(follow.Poll(take_two));
  EXPECT_TRUE(follow.Poll(take_two));
  EXPECT_EQ(times, Times(kT0, kT0 + 4));
}

TEST_F(FollowerTest, AFileThatCannotBeReadThrowsUntilItCan) {
  const std::string header_size(static_cast<std::size_t>(format::kHeaderSize), '\0');
  struct Case {
    const char* what;
    std::string bytes;  // the file's content; none for a missing file
    bool exists;
  };
  const Case cases[] = {
      {"missing", "", false},
      {"shorter than a header", "ulv", true},
      {"a zeroed header", header_size, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(_path);
    if (c.exists) std::ofstream(_path, std::ios::binary) << c.bytes;
    Follower follow(_path);
    Taken got;
    try {
      got.Poll(follow);
      ADD_FAILURE() << "no throw";
    } catch (const StoreSystemError& e) {
      EXPECT_FALSE(c.exists);
      EXPECT_EQ(e.code().value(), ENOENT);
      EXPECT_EQ(e.message(), "the file is gone");
      EXPECT_EQ(e.path(), _path);
    } catch (const BrokenHeaderError& e) {
      EXPECT_EQ(c.bytes, header_size);
      EXPECT_FALSE(e.text().empty());
    } catch (const StoreError& e) {
      EXPECT_EQ(c.bytes, "ulv");
      EXPECT_EQ(e.message(), "cannot read the header");
    }
#ifndef _WIN32
    // Once a store is there, the same follower goes on. (Windows keeps the
    // name of a file removed while the follower holds it open.)
    std::filesystem::remove(_path);
    WriteAt(_path, kT0, kT0 + 1);
    EXPECT_TRUE(got.Poll(follow));
    EXPECT_EQ(got.times, Times(kT0, kT0 + 1));
#endif
  }
}

TEST_F(FollowerTest, AReadThatFailsMidPassLeaksNothingAndTheNextPollGoesOn) {
  // Under the sanitizers a leaked payload fails this test at exit.
  WriteAt(_path, kT0, kT0 + 3);
  test::FaultEnv env;  // outlives the file the follower opens through it
  Follower follow(_path);
  platform::SetEnv(&env);
  std::vector<std::int64_t> times;
  int throws = 0;
  for (int poll = 0; poll < 3 && times.size() < 4; ++poll) {
    try {
      follow.Poll([&](const FollowedSlot& s) {
        times.push_back(s.seconds);
        if (poll == 0) env.Arm(1, test::FaultEnv::Action::kFail, test::FaultEnv::kRead);
        return true;
      });
    } catch (const std::exception&) {
      ++throws;
    }
    env.Disarm();
  }
  platform::SetEnv(nullptr);
  EXPECT_EQ(throws, 1);
  EXPECT_EQ(times, Times(kT0, kT0 + 3));
}

#ifndef _WIN32
// (A file renamed over one that is open is a POSIX matter.)
TEST_F(FollowerTest, AReplacedFileIsReadToItsEndThenTheNewOneFollowed) {
  WriteAt(_path, kT0, kT0 + 3);
  Follower follow(_path);
  Taken got;
  EXPECT_TRUE(got.Poll(follow));
  EXPECT_EQ(got.times, Times(kT0, kT0 + 3));
  // Two more slots the follower has not seen, then a copy of the last three
  // with one more slot takes the name, as a compaction's result does.
  WriteAt(_path, kT0 + 4, kT0 + 5);
  const std::string copy = _dir.Path("copy.ulv");
  WriteAt(copy, kT0 + 3, kT0 + 6);
  std::filesystem::rename(copy, _path);
  EXPECT_TRUE(got.Poll(follow));
  EXPECT_EQ(got.times, Times(kT0, kT0 + 6));
  EXPECT_TRUE(got.gaps.empty());
}
#endif

}  // namespace
}  // namespace korveth
