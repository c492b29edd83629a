#include "support/fake_clock.h"

#include <atomic>

#include "korveth/Platform.h"

namespace korveth {
namespace test {
namespace {

// Atomic: a benchmark's or a test's other threads may read the clock.
std::atomic<std::int64_t> g_now{0};
std::atomic<bool> g_tick{false};

std::int64_t FakeNow() {
  if (g_tick.load(std::memory_order_relaxed)) return g_now.fetch_add(1) + 1;
  return g_now.load();
}

}  // namespace

FakeClock::FakeClock(std::int64_t start, bool tick) {
  g_now = start;
  g_tick = tick;
  platform::SetTimeSource(&FakeNow);
}
FakeClock::~FakeClock() {
  platform::SetTimeSource(nullptr);
  g_tick = false;
}
void FakeClock::Set(std::int64_t t) { g_now = t; }
void FakeClock::Advance(std::int64_t by) { g_now += by; }
std::int64_t FakeClock::Now() const { return g_now.load(); }

}  // namespace test
}  // namespace korveth
