// Following a live store: the polling loop of cat --follow and slots --follow.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "korveth/Follow.h"
#include "korveth/StoreFormat.h"
#include "store_file.h"

namespace ulvstore {

namespace {

// How long the store may stay unreadable (a torn header or chunk that a
// write in progress leaves for a moment, a file missing while it is being
// replaced) before following gives up.
constexpr auto kPatience = std::chrono::seconds(10);

class FollowLoop {
 public:
  FollowLoop(const std::string& file, std::int64_t after, std::int64_t seen,
             const std::atomic<bool>* stop, const FollowSink& sink)
      : _file(file), _follower(file, after, seen), _stop(stop), _sink(sink) {}

  void Run() {
    auto trouble_since = std::chrono::steady_clock::now();
    while (!stopped()) {
      try {
        if (!_follower.Poll([this](const korveth::FollowedSlot& s) { return take(s); },
                            [](const korveth::FollowGap& g) { note(g); }))
          return;
        trouble_since = std::chrono::steady_clock::now();
      } catch (const korveth::BrokenHeaderError& e) {
        if (std::chrono::steady_clock::now() - trouble_since > kPatience)
          throw HeaderError(_file, korveth::format::HeaderViolation{e.offset(), e.text()});
      } catch (const korveth::StoreSystemError& e) {
        if (std::chrono::steady_clock::now() - trouble_since > kPatience) throw lasting(e.message());
      } catch (const korveth::StoreError& e) {
        // Damage the pass met while no write completed, which a settled look
        // confirms, is no write in progress: it is named at once.
        korveth::inspect::Violation first;
        if ((IsDamageMessage(e.message().c_str()) || e.message() == "Can't read all data") &&
            FirstBrokenRule(_file, &first))
          throw DamageOrInterruption(_file, first);
        if (std::chrono::steady_clock::now() - trouble_since > kPatience) throw lasting(e.message());
      } catch (const korveth::StoreArgumentError& e) {
        // "FILE: the store's message".
        if (std::chrono::steady_clock::now() - trouble_since > kPatience) throw ToolError{e.what()};
      }
      Sleep();
    }
  }

 private:
  bool stopped() const {
    return (_stop != nullptr && _stop->load()) || console::OutputClosed(stdout);
  }

  bool take(const korveth::FollowedSlot& s) {
    return _sink(FollowedSlot{s.seconds, s.data, static_cast<std::int64_t>(s.size), s.ordinal});
  }

  static void note(const korveth::FollowGap& g) {
    if (g.lost > 0)
      std::fprintf(stderr,
                   "ulvstore: note: %lld slots after %s were overwritten before they could be "
                   "read\n",
                   (long long)g.lost, ShowTime(g.after).c_str());
    else
      std::fprintf(stderr,
                   "ulvstore: note: slots after %s were overwritten before they could be "
                   "read; going on from %s\n",
                   ShowTime(g.after).c_str(), ShowTime(g.resumed).c_str());
  }

  // The error for a failure that outlasted any write in progress: damage is
  // named as every command names it.
  ToolError lasting(const std::string& problem) const {
    if (IsDamageMessage(problem.c_str())) return LibraryDamage(_file, problem);
    if (problem == "Can't read all data") return LibraryDamage(_file, problem, false);
    return ToolError{_file + ": " + problem};
  }

  // Waits a quarter of the store's interval (at most a second), in short
  // steps so that a stop is answered promptly.
  void Sleep() const {
    const auto period = std::chrono::milliseconds(
        std::min<std::int64_t>(1000, _follower.interval().count() * 250));
    const auto until = std::chrono::steady_clock::now() + period;
    while (!stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::string _file;
  korveth::Follower _follower;
  const std::atomic<bool>* _stop;
  const FollowSink& _sink;
};

}  // namespace

void FollowStore(const std::string& file, std::int64_t after, std::int64_t seen_at_after,
                 const std::atomic<bool>* stop, const FollowSink& sink) {
  console::IgnoreBrokenPipe();
  FollowLoop(file, after, seen_at_after, stop, sink).Run();
}

}  // namespace ulvstore
