// Reading an archive in object storage, alone or before a local store's
// window: slots, cat, extract and info on s3:// URLs.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "archive_layout.h"
#include "commands.h"
#include "common.h"
#include "console.h"
#include "file_access.h"
#include "korveth/Store.h"
#include "korveth/Time.h"
#include "read_loop.h"
#include "s3.h"
#include "stamped_store.h"
#include "store_file.h"

namespace ulvstore {

using namespace korveth::civil;

using nlohmann::ordered_json;

namespace {

// An archive and, optionally, the local store that goes on after it.
struct Timeline {
  s3::Location _where;
  // Filled in the constructor's body, not its initializer list, so that the local store can be
  // opened first.
  std::unique_ptr<s3::Client> _client;
  std::vector<Segment> _segments;
  bool _remote_any = false;
  std::int64_t _remote_first = 0, _remote_last = 0;
  std::string _local;  // empty: the archive alone
  bool _local_any = false;
  std::int64_t _local_first = 0, _local_last = 0;
  Header _local_header{1, 1};
  std::int64_t _local_ring = 0;

  // `whole`: every segment listed (info); else, where the archive has an
  // index, only its two ends now and the segments near a range when it is read.
  Timeline(const std::string& url, const std::string& local, bool whole = false)
      : _where(s3::ParseUrl(url)), _local(local) {
    if (!local.empty()) {
      StoreFile store(local);
      OpenWithLibrary(store);
      _local_header = store.header();
      _local_ring = store.ring_slots();
      _local_any = !store.empty();
      _local_first = _local_header._first_time;
      _local_last = _local_header._last_time;
    }
    _client = std::make_unique<s3::Client>(s3::ConfigFromEnvironment());
    _indexed = !whole && ReadIndex(*_client, _where, &_index);
    Ends();
  }

  // The archive's first and last stamps (and, without an index, its segments).
  void Ends() {
    if (!_indexed) {
      _segments = ListSegments(*_client, _where);
    } else {
      Segment a, b;
      _segments.clear();
      if (IndexedEnds(*_client, _where, _index, &a, &b)) {
        // A lost mark at either end: the archive's span begins or ends with it.
        std::vector<Segment> ends;
        for (const Segment* s : {&a, &b})
          if (!s->_lost && (ends.empty() || ends.back()._key != s->_key)) ends.push_back(*s);
        _remote_any = ArchiveStamps(*_client, _where, ends, &_remote_first, &_remote_last) ||
                      !ends.empty();
        if (a._lost) _remote_first = ends.empty() ? a._start : std::min(_remote_first, a._start);
        if (b._lost) _remote_last = ends.empty() ? b._end - 1 : std::max(_remote_last, b._end - 1);
        _remote_any = _remote_any || a._lost || b._lost;
      } else {
        _remote_any = false;
      }
      return;
    }
    _remote_any = ArchiveStamps(*_client, _where, _segments, &_remote_first, &_remote_last);
  }

  // The segments a read of from..to needs.
  void Near(std::int64_t from, std::int64_t to) {
    if (_indexed) _segments = ListSegmentsNear(*_client, _where, _index, from, to);
  }

  bool _indexed = false;
  ArchiveIndex _index;

  std::string Name() const { return _local.empty() ? _where.Url() : _where.Url() + " + " + _local; }

  // The range asked for, resolved against the whole timeline.
  std::pair<std::int64_t, std::int64_t> Resolve(const RangeOptions& range) const {
    // The union of both spans goes to ResolveRange. With an archive of 100 to 500 and a local
    // store of 400 to 900, first becomes 100 and last 900. With neither, any stays false, and
    // ResolveRange is told that the timeline is empty.
    std::int64_t first = 0, last = 0;
    bool any = false;
    auto add = [&](bool has, std::int64_t f, std::int64_t l) {
      if (!has) return;
      first = any ? std::min(first, f) : f;
      last = any ? std::max(last, l) : l;
      any = true;
    };
    add(_remote_any, _remote_first, _remote_last);
    add(_local_any, _local_first, _local_last);
    return ResolveRange(Name(), first, last, !any, range);
  }

  // Each slot stamped from..to in time order; `payloads` fetches the data.
  // `sink(time, size, capacity, position, offset, segment key or "", data)`.
  //
  // The archive is read first, up to its newest slot; the local store then
  // from the slot after that. The window may have moved on meanwhile: when
  // the store no longer holds the first slot it should give, the archive is
  // listed again (its archiver may have shipped that time by now), and what
  // neither holds is named on standard error and counted in `_missing`.
  using Sink = std::function<bool(std::int64_t time, std::int64_t size, std::int64_t capacity,
                                  std::int64_t position, std::int64_t offset,
                                  const std::string& segment, const char* data)>;
  void Read(std::int64_t from, std::int64_t to, Detail detail, const Sink& sink) {
    bool going = true;
    std::int64_t next = from;  // the first stamp still to give
    Near(from, to);
    NoteLost(from, to);
    for (int round = 0;; ++round) {
      if (_remote_any && next <= std::min(to, _remote_last)) {
        ReadArchive(*_client, _where, _segments, next, std::min(to, _remote_last), detail,
                    [&](const RemoteSlot& s, const char* data) {
                      _summed = _summed || s._summed;
                      going = sink(s._time, s._size, s._capacity, s._position, s._offset,
                                   s._segment->_key, data);
                      return going;
                    });
        if (!going) return;
      }
      if (_remote_any) next = std::max(next, _remote_last + 1);
      if (_local.empty() || next > to) return;
      // Has the window moved past the seam? Then the archive may have it now.
      if (!_remote_any || round >= 2 || !WindowPassed(next)) break;
      const std::int64_t before = _remote_last;
      Relist(next, to);
      if (_remote_last <= before) break;
    }
    std::int64_t first_local = INT64_MIN;
    auto take = [&](std::int64_t time) {
      if (first_local == INT64_MIN) first_local = time;
    };
    if (detail != Detail::kPayloads) {
      StoreFile store(_local);
      for (const SlotInfo& s : store.SlotsInOrder()) {
        if (s._time < next || s._time > to) continue;
        take(s._time);
        if (!sink(s._time, s._used, s._capacity, s._position, s._offset, "", nullptr)) return;
      }
    } else {
      bool stopped = false;
      WithFile(_local, [&] {
        korveth::Store lib = korveth::Store::Open(_local, korveth::Store::Mode::kRead);
        _summed = _summed || lib.checksums();
        ReadSlots(lib, next, to, [&](std::int64_t time, const char* data, std::int64_t size) {
          take(time);
          stopped = !sink(time, size, size, -1, 0, "", data);
          return !stopped;
        });
        lib.Close();
      });
      if (stopped) return;
    }
    if (!_remote_any) return;
    // Slots between the archive's newest and the first the store gave that
    // the store no longer holds: gone from both unless there were none.
    const std::int64_t not_given = first_local == INT64_MIN ? to : first_local - 1;
    if (not_given >= next && WindowPassed(next)) {
      StoreFile store(_local);
      const std::int64_t until =
          store.empty() ? not_given : std::min(not_given, store.header()._first_time - 1);
      if (until >= next) {
        std::fprintf(stderr,
                     "ulvstore: missing: %s: it left %s before it was read, and %s ends before it\n",
                     ShowSpan(next, until).c_str(), _local.c_str(), _where.Url().c_str());
        ++_missing;
      }
    }
  }

  // Whether the local store has dropped slots and no longer holds `stamp`'s
  // place: its oldest slot is newer.
  bool WindowPassed(std::int64_t stamp) const {
    StoreFile store(_local);
    return store.header()._recycling > 0 && (store.empty() || store.header()._first_time > stamp);
  }

  void Relist(std::int64_t from, std::int64_t to) {
    if (_indexed) ReadIndex(*_client, _where, &_index);
    Ends();
    Near(from, to);
  }

  // Says once which spans of from..to the archive marks lost.
  void NoteLost(std::int64_t from, std::int64_t to) {
    if (_noted) return;
    _noted = true;
    for (const Segment& s : _segments)
      if (s._lost && s._end > from && s._start <= to)
        std::fprintf(stderr, "ulvstore: note: %s is marked lost in %s\n",
                     ShowSpan(s._start, s._end - 1).c_str(), _where.Url().c_str());
  }

  int _missing = 0;
  bool _noted = false;
  bool _summed = false;  // a slot read came from a store with checksums

  // The local header decides when the store holds slots. For an archive alone, or one beside an
  // empty store, the value comes from the user metadata of the first segment that is not a marker.
  std::int64_t Interval() {
    if (_local_any || _remote_any == false) return _local_header._interval_time;
    std::int64_t interval = 0;
    std::map<std::string, std::string> meta;
    for (const Segment& s : _segments) {
      if (s._lost) continue;
      if (_client->Head(_where._bucket, s._key, nullptr, &meta) && meta.count("interval") != 0)
        interval = std::atoll(meta["interval"].c_str());
      // One segment settles it: a failed lookup is not retried on later ones but leaves interval
      // at 0 and ends in the error below, as does text that atoll reads as 0.
      break;
    }
    if (interval <= 0) throw ToolError{_where.Url() + ": no interval in the segments' metadata"};
    return interval;
  }
};

// Call it straight after the failed write, while errno still belongs to it. If errno is 0, EIO
// keeps the message from reporting success.
[[noreturn]] void OutputFailed() {
  throw ToolError{std::string("standard output: ") + std::strerror(errno != 0 ? errno : EIO)};
}

// A URL given as the file wins over the separate archive option, and LocalOf then gives an empty
// path, so the Timeline is the archive alone. A plain path becomes the local half, and the option
// supplies the URL.
std::string UrlOf(const std::string& file, const std::string& archive) {
  return s3::IsUrl(file) ? file : archive;
}
std::string LocalOf(const std::string& file) { return s3::IsUrl(file) ? "" : file; }

}  // namespace

int SlotsArchive(const SlotsOptions& o) {
  if (o._json && o._csv) throw ToolError{"--json and --csv cannot be combined", kExitUsage};
  if (o._follow) throw ToolError{"--follow reads a local store; not with an archive", kExitUsage};
  Timeline line(UrlOf(o._file, o._archive), LocalOf(o._file));
  const bool filter = o._range._from || o._range._to;
  std::int64_t from = INT64_MIN, to = INT64_MAX;
  if (filter) std::tie(from, to) = line.Resolve(o._range);
  ordered_json list = ordered_json::array();
  if (!o._json && !o._csv)
    std::printf("%8s  %-20s  %12s  %12s  %10s  %10s  %s\n", "position", "time", "seconds", "offset",
                "size", "capacity", "segment");
  if (o._csv) std::printf("time,iso,size,capacity,offset,segment\n");
  line.Read(from, to, Detail::kChunkHeaders,
            [&](std::int64_t time, std::int64_t size, std::int64_t capacity, std::int64_t position,
                std::int64_t offset, const std::string& segment, const char*) {
              const std::string where =
                  segment.empty() ? o._file : "s3://" + line._where._bucket + "/" + segment;
              if (o._json) {
                list.push_back(ordered_json{{"position", position},
                                            {"time", time},
                                            {"iso", FormatIso(time)},
                                            {"offset", offset},
                                            {"size", size},
                                            {"capacity", capacity},
                                            {"segment", where}});
              } else if (o._csv) {
                std::printf("%lld,%s,%lld,%lld,%lld,%s\n", (long long)time, FormatIso(time).c_str(),
                            (long long)size, (long long)capacity, (long long)offset, where.c_str());
              } else {
                std::printf("%8lld  %-20s  %12lld  %12lld  %10lld  %10lld  %s\n",
                            (long long)position, FormatIso(time).c_str(), (long long)time,
                            (long long)offset, (long long)size, (long long)capacity, where.c_str());
              }
              return true;
            });
  if (o._json) std::cout << ordered_json{{"file", line.Name()}, {"slots", list}}.dump(2) << "\n";
  if (std::fflush(stdout) != 0) OutputFailed();
  return line._missing != 0 ? kExitFailure : kExitOk;
}

int CatArchive(const CatOptions& o) {
  if (o._follow) throw ToolError{"--follow reads a local store; not with an archive", kExitUsage};
  if (o._skip_damaged)
    throw ToolError{"--skip-damaged reads a local store; not with an archive", kExitUsage};
  std::fflush(stdout);
  console::SetBinary(stdout);
  Timeline line(UrlOf(o._file, o._archive), LocalOf(o._file));
  // As on an empty store: a note, and nothing.
  if (!line._remote_any && !line._local_any) {
    std::fprintf(stderr, "ulvstore: note: %s: the store holds no slots yet\n", line.Name().c_str());
    return kExitOk;
  }
  auto [from, to] = line.Resolve(o._range);
  line.Read(from, to, Detail::kPayloads,
            [&](std::int64_t, std::int64_t size, std::int64_t, std::int64_t, std::int64_t,
                const std::string&, const char* data) {
              if (size > 0 && std::fwrite(data, 1, static_cast<std::size_t>(size), stdout) !=
                                  static_cast<std::size_t>(size))
                OutputFailed();
              return true;
            });
  if (std::fflush(stdout) != 0) OutputFailed();
  return line._missing != 0 ? kExitFailure : kExitOk;
}

int ExtractArchive(const ExtractOptions& o) {
  Timeline line(UrlOf(o._file, o._archive), LocalOf(o._file));
  // Named variables, not a structured binding: the lambda below captures
  // them, which C++17 allows only for variables.
  const auto range = line.Resolve(o._range);
  const std::int64_t from = range.first, to = range.second;
  CheckNewFile(o._out, o._force);
  if (!line._local.empty() && SameFile(o._file, o._out))
    throw ToolError{o._out + ": is the store being read"};
  // A ring of one slot per slot of the range, as a local extraction makes.
  std::int64_t count = 0;
  line.Read(from, to, Detail::kRing,
            [&](std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                const std::string&, const char*) {
              ++count;
              return true;
            });
  if (count == 0) throw ToolError{line.Name() + ": no slot from " + ShowSpan(from, to)};
  const std::int64_t interval = line.Interval();
  if (!line._local.empty()) {
    StoreFile local(line._local);
    line._summed = line._summed || korveth::format::HasChecksums(local.header());
  }
  // Made inside a watch, as every new store is: a failure names the file.
  std::unique_ptr<StampedStore> made = WithNewFile(
      o._out, [&] {
        return std::make_unique<StampedStore>(o._out, count * interval, interval,
                                              o._checksums || line._summed);
      });
  StampedStore& target = *made;
  WithFile(
      o._out,
      [&] {
        line.Read(from, to, Detail::kPayloads,
                  [&](std::int64_t time, std::int64_t size, std::int64_t, std::int64_t,
                      std::int64_t, const std::string&, const char* data) {
                    target.Write(time, data, size);
                    return true;
                  });
      },
      &target);
  target.Commit(o._force);
  return line._missing != 0 ? kExitFailure : kExitOk;
}

int InfoArchive(const InfoOptions& o) {
  Timeline line(o._file, "", true);
  const ArchiveSummary sum = Summarize(line._segments);
  // Objects that begin before the ones before them end (made by other tools
  // or older runs): read once, named here.
  std::vector<const Segment*> overlapping;
  std::int64_t reached = INT64_MIN;
  for (const Segment& s : line._segments) {
    if (s._start < reached) overlapping.push_back(&s);
    reached = std::max(reached, s._end);
  }
  if (o._json) {
    ordered_json gaps = ordered_json::array(), lost = ordered_json::array(),
                 overlaps = ordered_json::array();
    for (const auto& [a, b] : sum._gaps) gaps.push_back({{"from", a}, {"to", b}});
    for (const Segment* s : overlapping)
      overlaps.push_back({{"from", s->_start}, {"to", s->_end}, {"key", s->_key}});
    for (const Segment& s : line._segments)
      if (s._lost) lost.push_back({{"from", s._start}, {"to", s._end}});
    ordered_json j{{"archive", line._where.Url()},
                   {"segments", sum._segments},
                   {"bytes", sum._bytes},
                   {"lost", lost},
                   {"gaps", gaps},
                   {"overlaps", overlaps}};
    if (line._remote_any) {
      j["first"] = line._remote_first;
      j["last"] = line._remote_last;
      j["first_iso"] = FormatIso(line._remote_first);
      j["last_iso"] = FormatIso(line._remote_last);
    }
    std::cout << j.dump(2) << "\n";
    return kExitOk;
  }
  std::printf("archive:  %s\n", line._where.Url().c_str());
  std::printf("segments: %lld (%lld bytes)\n", (long long)sum._segments, (long long)sum._bytes);
  if (line._remote_any)
    std::printf("span:     %s\n", ShowSpan(line._remote_first, line._remote_last).c_str());
  else
    std::printf("span:     none\n");
  for (const Segment& s : line._segments)
    if (s._lost) std::printf("lost:     %s\n", ShowSpan(s._start, s._end - 1).c_str());
  for (const auto& [a, b] : sum._gaps) std::printf("gap:      %s\n", ShowSpan(a, b - 1).c_str());
  for (const Segment* s : overlapping)
    std::printf("overlap:  s3://%s/%s\n", line._where._bucket.c_str(), s->_key.c_str());
  return kExitOk;
}

}  // namespace ulvstore
