/*
 * Checks the store facade against C++20 chrono types and range views. Concept checks run at
 * compile time; the single test then writes ten one-letter slots, closes the store and reopens it
 * for reading. Each later expectation, whether on filtering, stepping, counting or extracting,
 * relies on those ten stamps and their order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <ranges>
#include <string>
#include <vector>

#include "korveth/Store.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using korveth::Store;

// Input iteration is all that is asked for here, so callers should not count on a second pass over
// the same range.
static_assert(std::input_iterator<korveth::SlotRange::iterator>);
static_assert(std::ranges::input_range<korveth::SlotRange>);

constexpr std::int64_t kT0 = 1797933600;  // 2026-12-22T10:00:00Z

korveth::Seconds At(std::int64_t t) { return korveth::Seconds(std::chrono::seconds(t)); }

TEST(FacadeCpp20, StampedWritesOfAnyDurationAndViewsThatCompose) {
  korveth::test::ScratchDir dir("facade_cpp20");
  const std::filesystem::path path = std::filesystem::path(dir.path()) / "s.ulv";
  {
    Store store = Store::Open(path, Store::Mode::kCreate, {100s, 1s});
    for (int i = 0; i < 10; ++i) {
      // A time of finer grain is rounded down to its second.
      const auto stamp = std::chrono::system_clock::time_point(std::chrono::seconds(kT0 + i)) +
                         750ms;
      EXPECT_EQ(store.Write(std::string(1, static_cast<char>('a' + i)), stamp), At(kT0 + i));
    }
    // A stamp before the newest is refused, nothing written.
    EXPECT_THROW(store.Write(std::string("x"), At(kT0)), korveth::StoreArgumentError);
    EXPECT_EQ(store.Size(), 10);
    store.Close();
  }
  Store store = Store::Open(path, Store::Mode::kRead);
  // Times of any duration; the range keeps the whole seconds within it.
  const auto from = std::chrono::system_clock::time_point(std::chrono::seconds(kT0 + 2)) + 1ms;
  const auto to = std::chrono::system_clock::time_point(std::chrono::seconds(kT0 + 8)) + 999ms;
  // Bounds at 2.001 s and 8.999 s past kT0 admit seconds 3 to 8: the start rounds up, the end
  // down.
  korveth::SlotRange range = store.Slots(from, to);
  std::vector<std::int64_t> even;
  for (const korveth::Slot& slot :
       range | std::views::filter([](const korveth::Slot& s) { return s.seconds % 2 == 0; }))
    even.push_back(slot.seconds - kT0);
  // kT0 is even, so an offset has the parity of its stamp: 3, 5 and 7 drop out.
  EXPECT_EQ(even, (std::vector<std::int64_t>{4, 6, 8}));
  // Postfix ++ steps as prefix does.
  korveth::SlotRange all = store.Slots();
  auto it = all.begin();
  EXPECT_EQ(it->bytes(), "a");
  it++;
  EXPECT_EQ(it->bytes(), "b");
  EXPECT_EQ(std::ranges::distance(store.Slots() | std::views::take(3)), 3);
  const korveth::ExtractResult copied =
      store.Extract(from, to, std::filesystem::path(dir.path()) / "x.ulv");
  // Extraction treats the bounds as Slots does: seconds 3 to 8 make six.
  EXPECT_EQ(copied.slots, 6);
}

}  // namespace
