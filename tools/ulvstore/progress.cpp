/*
 * Redraws one terminal line in place with a carriage return. Step sets _shown when it draws; Done
 * and Clear reset it, so the destructor adds a newline only to a line still standing.
 */
#include "progress.h"

#include <cstdio>

#include "console.h"
#include "korveth/logs/Logger.h"

namespace ulvstore {

// _last copies _started, which relies on _started being declared before it.
Progress::Progress(std::string verb, std::int64_t total, bool wanted, std::string unit)
    : _verb(std::move(verb)),
      _unit(std::move(unit)),
      _total(total),
      // The trace writes its own lines to standard error.
      _enabled(wanted && console::IsTerminal(2) &&
               !korveth::logs::Logger_::Instance().IsLogging()),
      _started(std::chrono::steady_clock::now()),
      _last(_started) {}

Progress::~Progress() {
  if (_shown) std::fputs("\n", stderr);
}

void Progress::Step(std::int64_t done) {
  if (!_enabled) return;
  const auto now = std::chrono::steady_clock::now();
  // A call that comes too early is dropped, not queued; the next one carries the newer count.
  if (now - _started < std::chrono::milliseconds(500) ||
      now - _last < std::chrono::milliseconds(100))
    return;
  _last = now;
  _shown = true;
  // With 50 of 200 this shows 25%; an unknown total of 0 must not reach the division.
  if (_total > 0) {
    std::fprintf(stderr, "\r%s: %lld of %lld %s (%d%%)", _verb.c_str(), (long long)done,
                 (long long)_total, _unit.c_str(),
                 static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(_total)));
  } else {
    std::fprintf(stderr, "\r%s: %lld %s", _verb.c_str(), (long long)done, _unit.c_str());
  }
  std::fflush(stderr);
}

void Progress::Done(std::int64_t done) {
  if (!_shown) return;
  _shown = false;
  // The closing text can be shorter than the line it overwrites, so the rest is erased.
  std::fprintf(stderr, "\r\033[K%s: %lld %s, done\n", _verb.c_str(), (long long)done,
               _unit.c_str());
}

void Progress::Clear() {
  if (!_shown) return;
  _shown = false;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

}  // namespace ulvstore
