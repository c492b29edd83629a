// A clock that the test drives, installed as the store's time source
// (platform::SetTimeSource) while the object lives. One at a time.
#ifndef KORVETH_TESTS_SUPPORT_FAKE_CLOCK_H
#define KORVETH_TESTS_SUPPORT_FAKE_CLOCK_H

#include <cstdint>

namespace korveth {
namespace test {

class FakeClock {
 public:
  // Starts at `start`. With `tick`, every reading advances the clock by one
  // second first, so that each write gets a second of its own.
  explicit FakeClock(std::int64_t start, bool tick = false);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void Set(std::int64_t t);
  void Advance(std::int64_t by = 1);
  // The last value read (or set).
  std::int64_t Now() const;
};

}  // namespace test
}  // namespace korveth

#endif  // KORVETH_TESTS_SUPPORT_FAKE_CLOCK_H
