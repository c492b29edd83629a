// A progress line on standard error for work that may take more than a
// second: shown only when standard error is a terminal, not under --quiet
// or --trace, and only once the work has run for half a second.
#ifndef KORVETH_TOOLS_ULVSTORE_PROGRESS_H
#define KORVETH_TOOLS_ULVSTORE_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

namespace ulvstore {

class Progress {
 public:
  // `verb` names the work ("dumping"); `total` is the count it goes to, 0
  // when not known; `wanted` false keeps the line off (--quiet).
  Progress(std::string verb, std::int64_t total, bool wanted, std::string unit = "slots");
  // Ends a line left shown (the work failed), so that the error starts a
  // line of its own.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` of the total are done: shown at most ten times a second.
  void Step(std::int64_t done);
  void Step(std::int64_t done, std::int64_t total) {
    _total = total;
    Step(done);
  }
  // The work is over: the line, if shown, says how much was done.
  void Done(std::int64_t done);
  // Takes a line left shown off the terminal, so that other output starts
  // a line of its own; a later Step shows it again.
  void Clear();
  // Whether the line is shown at all.
  bool enabled() const { return _enabled; }

 private:
  std::string _verb, _unit;
  std::int64_t _total;
  bool _enabled;
  bool _shown = false;
  std::chrono::steady_clock::time_point _started, _last;
};

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_PROGRESS_H
