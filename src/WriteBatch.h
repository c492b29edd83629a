// The write batch of an extraction: writes to a new store collected in
// memory as runs of bytes by offset, and handed to the file in few large
// writes.
//
// Private to the library. Runs never overlap or touch: a write that
// overlaps or touches runs is merged with them into one, its own bytes
// winning. Flushing goes from the highest offset down (chunks, then slots,
// then the header), so that the file holds a complete store after each
// flush. Header-only, so that the library's tests can use it without the
// library exporting it.
#ifndef KORVETH_SRC_WRITEBATCH_H
#define KORVETH_SRC_WRITEBATCH_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <string>

namespace korveth {
namespace ulv {

class WriteBatch {
 public:
  // Bytes held after which the holder should flush.
  static constexpr std::int64_t kFlushBytes = std::int64_t(4) << 20;

  // What a read finds held.
  enum class Found {
    kNothing,  // no byte of the range is held: read the file
    kAll,      // the whole range is held and was copied out
    kPart,     // part of it is held: read the file and lay the held bytes over it
  };

  // Holds `length` bytes from `data` for `offset`. A length of 0 or less
  // holds nothing.
  void Add(std::int64_t offset, const char* data, std::int64_t length);
  // Copies `length` bytes at `offset` into `into` when one run holds them all.
  Found Read(std::int64_t offset, char* into, std::int64_t length) const;
  // Copies over `buffer`, which holds the file's bytes at `offset`, every
  // held byte of that range.
  void Overlay(std::int64_t offset, char* buffer, std::int64_t length) const {
    const std::int64_t end = offset + length;
    auto it = _runs.upper_bound(offset);
    if (it != _runs.begin()) --it;
    for (; it != _runs.end() && it->first < end; ++it) {
      const std::int64_t from = std::max(offset, it->first);
      const std::int64_t to =
          std::min(end, it->first + static_cast<std::int64_t>(it->second.size()));
      if (from < to) {
        std::memcpy(buffer + (from - offset), it->second.data() + (from - it->first),
                    static_cast<std::size_t>(to - from));
      }
    }
  }
  // Whether the bytes added since the last flush call for one.
  bool Full() const { return _bytes >= kFlushBytes; }
  bool Empty() const { return _runs.empty(); }
  // The runs by offset, for inspection.
  const std::map<std::int64_t, std::string>& Runs() const { return _runs; }

  // Hands each run to `write(offset, data, length)`, highest offset first,
  // and drops it once `write` returns. When `write` throws, the runs not yet
  // written stay held.
  template <typename Write>
  void Flush(Write&& write) {
    while (!_runs.empty()) {
      auto last = std::prev(_runs.end());
      write(last->first, last->second.data(), static_cast<std::int64_t>(last->second.size()));
      // The storage of a written run is used again: a batch's runs are large.
      if (last->second.capacity() > _spare.capacity()) {
        _spare = std::move(last->second);
        _spare.clear();
      }
      _runs.erase(last);
    }
    _bytes = 0;
  }

 private:
  std::map<std::int64_t, std::string> _runs;
  // Bytes added since the last flush, counting rewrites of held bytes.
  std::int64_t _bytes = 0;
  std::string _spare;
};

inline void WriteBatch::Add(std::int64_t offset, const char* data, std::int64_t length) {
  if (length <= 0) return;
  const std::int64_t start = offset;
  const std::int64_t end = start + length;
  const auto run_end = [](const std::map<std::int64_t, std::string>::iterator& r) {
    return r->first + static_cast<std::int64_t>(r->second.size());
  };
  // The run that ends where this write starts, or overlaps it.
  auto it = _runs.upper_bound(start);
  if (it != _runs.begin()) {
    auto before = std::prev(it);
    if (run_end(before) >= start) it = before;
  }
  if (it != _runs.end() && it->first <= start && run_end(it) >= end) {
    // Inside one run: overwrite in place.
    std::memcpy(&it->second[static_cast<std::size_t>(start - it->first)], data,
                static_cast<std::size_t>(length));
  } else if (it != _runs.end() && it->first <= start && run_end(it) == start &&
             (std::next(it) == _runs.end() || std::next(it)->first > end)) {
    // Right after one run, touching no other: extend it.
    it->second.append(data, static_cast<std::size_t>(length));
  } else {
    // Merge every run that overlaps or touches the write into one.
    std::int64_t from = start;
    std::int64_t to = end;
    auto last = it;
    while (last != _runs.end() && last->first <= end) {
      from = std::min(from, last->first);
      to = std::max(to, run_end(last));
      ++last;
    }
    std::string run = std::move(_spare);
    run.assign(static_cast<std::size_t>(to - from), '\0');
    for (auto r = it; r != last; ++r) {
      std::memcpy(&run[static_cast<std::size_t>(r->first - from)], r->second.data(),
                  r->second.size());
    }
    std::memcpy(&run[static_cast<std::size_t>(start - from)], data,
                static_cast<std::size_t>(length));
    _runs.erase(it, last);
    _runs.emplace(from, std::move(run));
  }
  _bytes += length;
}

inline WriteBatch::Found WriteBatch::Read(std::int64_t offset, char* into,
                                          std::int64_t length) const {
  const std::int64_t start = offset;
  const std::int64_t end = start + length;
  auto it = _runs.upper_bound(start);
  if (it != _runs.begin()) {
    auto before = std::prev(it);
    if (before->first + static_cast<std::int64_t>(before->second.size()) > start) it = before;
  }
  if (it == _runs.end() || it->first >= end) return Found::kNothing;
  if (it->first <= start && it->first + static_cast<std::int64_t>(it->second.size()) >= end) {
    std::memcpy(into, it->second.data() + (start - it->first), static_cast<std::size_t>(length));
    return Found::kAll;
  }
  return Found::kPart;
}

}  // namespace ulv
}  // namespace korveth

#endif  // KORVETH_SRC_WRITEBATCH_H
