#include "ring_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "korveth/Inspect.h"
#include "store_file.h"
#include "tool_error.h"

namespace ulvstore {

namespace fmt = korveth::format;
namespace at = korveth::format::at;

namespace {

std::string Str(std::int64_t v) { return std::to_string(v); }

bool Faults(const fmt::HeaderVerdict& v, std::int64_t offset) {
  for (const fmt::HeaderViolation& x : v.violations)
    if (x.offset == offset) return true;
  return false;
}

std::string FaultText(const fmt::HeaderVerdict& v, std::int64_t offset) {
  for (const fmt::HeaderViolation& x : v.violations)
    if (x.offset == offset) return x.text;
  return "";
}

// The ring rules of JudgeHeader hold for `h`, the file's size aside.
bool RingSound(const fmt::Header& h) {
  const fmt::HeaderVerdict v = fmt::JudgeHeader(h, -1);
  return !Faults(v, at::kInterval) && !Faults(v, at::kTotalTime) && !Faults(v, at::kEndIndex);
}

}  // namespace

RingScan::RingScan(const std::string& path) : _path(path) {
  _file = OpenForReading(path, 1);
  _file_size = _file->Size();
  fmt::Header h(1, 1);
  if (_file_size < fmt::kHeaderSize || !ReadAt(0, &h, sizeof h))
    throw NotAStoreError(path, "shorter than a header");
  _checksums = fmt::HasChecksums(h);
  FindRing(h);
  JudgeSlots();
}

RingScan::~RingScan() {
  if (_file) _file->Close();
}

bool RingScan::ReadAt(std::int64_t offset, void* buffer, std::size_t length) {
  if (offset < 0 || offset > _file_size || static_cast<std::int64_t>(length) > _file_size - offset)
    return false;
  return _file->Seek(offset) == 0 && _file->Read(buffer, length) == length;
}

void RingScan::FindRing(fmt::Header h) {
  // The header size and the first slot are the same in every store.
  const fmt::HeaderVerdict first = fmt::JudgeHeader(h, -1);
  for (std::int64_t field : {at::kHeaderSizeField, at::kBeginIndex})
    if (Faults(first, field))
      _distrusted.push_back({field, FaultText(first, field), "took 104, as in every store"});
  h._header_size = fmt::kHeaderSize;
  h._begin_index_offset = fmt::kRingBegin;

  // Total time, interval and ring end fix the ring's length together: when
  // they break the ring rules, one of them is rebuilt from the other two,
  // provided exactly one such repair satisfies the rules.
  if (!RingSound(h)) {
    const fmt::HeaderVerdict v = fmt::JudgeHeader(h, -1);
    std::vector<std::pair<fmt::Header, DistrustedField>> repairs;
    // A ring end before the ring's start names no slot (and the difference
    // of a crafted one could overflow).
    const std::int64_t ring_slots =
        h._end_index_offset > fmt::kRingBegin
            ? (h._end_index_offset - fmt::kRingBegin) / fmt::kSlotSize
            : 0;
    if (h._interval_time > 0 && ring_slots > 0 &&
        ring_slots <= fmt::kMaxTotalTime / h._interval_time) {
      fmt::Header r = h;
      r._total_time = ring_slots * h._interval_time;
      repairs.push_back(
          {r,
           {at::kTotalTime, "",
            "took total time " + Str(r._total_time) + " from the ring's end and the interval"}});
    }
    if (ring_slots > 0 && h._total_time > 0 && h._total_time % ring_slots == 0 &&
        h._total_time / ring_slots <= INT32_MAX) {
      fmt::Header r = h;
      r._interval_time = static_cast<std::int32_t>(h._total_time / ring_slots);
      repairs.push_back(
          {r,
           {at::kInterval, "",
            "took interval " + Str(r._interval_time) + " from the total time and the ring's end"}});
    }
    if (h._interval_time > 0 && h._total_time > 0 && h._total_time % h._interval_time == 0 &&
        h._total_time / h._interval_time <= (fmt::kMaxTotalTime)) {
      fmt::Header r = h;
      r._end_index_offset = fmt::kRingBegin + h._total_time / h._interval_time * fmt::kSlotSize;
      repairs.push_back({r,
                         {at::kEndIndex, "",
                          "took ring end " + Str(r._end_index_offset) +
                              " from the total time and the interval"}});
    }
    repairs.erase(std::remove_if(repairs.begin(), repairs.end(),
                                 [](const auto& r) { return !RingSound(r.first); }),
                  repairs.end());
    if (repairs.size() != 1)
      throw ToolError{_path + ": damaged store: cannot find the ring: " +
                          v.violations.front().text +
                          (repairs.empty() ? ""
                                           : ", and the total time, interval and ring end "
                                             "disagree in more than one way"),
                      kExitDamaged};
    DistrustedField d = repairs.front().second;
    d._text = FaultText(v, d._offset).empty() ? v.violations.front().text : FaultText(v, d._offset);
    _distrusted.push_back(d);
    h = repairs.front().first;
  }
  _total = h._total_time;
  _interval = h._interval_time;
  _slots = fmt::Ring(h).Slots();
  _ring_end = h._end_index_offset;
  _ring_header = h;

  // The rest is judged against the file as it is; a file cut inside its
  // ring leaves the data area with no trusted end.
  const fmt::HeaderVerdict rest = fmt::JudgeHeader(h, _ring_end <= _file_size ? _file_size : -1);
  if (Faults(rest, at::kIndex)) {
    _distrusted.push_back({at::kIndex, FaultText(rest, at::kIndex),
                           "kept slots with one stamp in ring order from the first slot"});
  } else {
    _cursor = fmt::Ring(h).CursorRank();
  }
  const bool data_end_ok = !Faults(rest, at::kFirstFreeSpace) && h._first_free_space <= _file_size;
  if (data_end_ok) {
    _data_end = h._first_free_space;
  } else {
    _data_end = _file_size;
    _distrusted.push_back({at::kFirstFreeSpace,
                           FaultText(rest, at::kFirstFreeSpace).empty()
                               ? "end of the data area " + Str(h._first_free_space) +
                                     " lies past the end of the file (" + Str(_file_size) + ")"
                               : FaultText(rest, at::kFirstFreeSpace),
                           "let chunks reach the end of the file"});
  }
  if (data_end_ok && !Faults(rest, at::kFreeList)) {
    _free_list = h._free_list;
  } else if (h._free_list != 0) {
    _distrusted.push_back({at::kFreeList,
                           Faults(rest, at::kFreeList) ? FaultText(rest, at::kFreeList)
                                                       : "free list head with no trusted data area",
                           "left the free list unread"});
  }
}

void RingScan::JudgeSlots() {
  namespace inspect = korveth::inspect;
  // The ring as found, with the data area the scan trusts, judged by the
  // library's rules for a slot and its chunk. The free list plays no part:
  // a new store gets a list of its own, and an item that names a live chunk
  // costs the item, not the slot.
  fmt::Header h = _ring_header;
  h._first_free_space = _data_end;
  // A cursor not trusted is not used: the ring is walked from its first slot.
  if (_cursor < 0) h._index_offset = fmt::kRingBegin;
  h._free_list = 0;
  std::unique_ptr<inspect::Inspection> look;
  if (_ring_end <= _file_size)
    look = std::make_unique<inspect::Inspection>(_file.get(), h, _file_size);

  // The slots the file still holds, in one read.
  const std::int64_t begin = fmt::kRingBegin;
  const std::int64_t held = std::max<std::int64_t>(
      0,
      std::min<std::int64_t>(_slots, (std::min(_ring_end, _file_size) - begin) / fmt::kSlotSize));
  std::vector<unsigned char> ring(static_cast<std::size_t>(held * fmt::kSlotSize));
  if (held > 0 && !ReadAt(begin, ring.data(), ring.size()))
    throw ToolError{_path + ": cannot read the ring of slots"};
  _slots_past_end = _slots - held;

  // Ring order from the cursor, so that a stable sort by time gives age order.
  const std::int64_t start = _cursor < 0 ? 0 : _cursor;
  // Only the slots that lie in the file are visited: a header may name far
  // more (2^40) than an 11 KB file holds, and those past its end are only
  // counted. In ring order from the cursor, they are the positions from the
  // cursor to the end of the file, then those from the first slot.
  const std::int64_t first_run = start < held ? held - start : 0;
  struct Claim {
    std::int64_t _begin, _end;
    std::size_t _slot;
  };
  std::vector<Claim> claims;
  for (std::int64_t n = 0; n < held; ++n) {
    ScannedSlot s;
    s._position = n < first_run ? start + n : n - first_run;
    s._slot_offset = begin + s._position * fmt::kSlotSize;
    fmt::Slot slot;
    fmt::LoadRecord(&ring[static_cast<std::size_t>(s._position * fmt::kSlotSize)], &slot);
    if (slot._timestamp == 0) continue;
    s._time = slot._timestamp;
    s._chunk = slot._offset;
    if (s._time < 0) {
      s._why = "stamp " + Str(s._time) + " is not a time";
    } else if (s._chunk != 0) {
      inspect::ChunkView chunk;
      inspect::Violation why;
      const inspect::SlotView view{s._slot_offset, s._position, s._time, s._chunk};
      if (!look) {
        s._why = "chunk at " + Str(s._chunk) + " lies past the end of the file (" +
                 Str(_file_size) + " bytes)";
      } else if (look->JudgeSlot(view, &chunk, &why) != inspect::Rule::kNone) {
        s._why = why.text;
      } else if (look->JudgePayload(chunk, &why) != inspect::Rule::kNone) {
        s._why = why.text;
        s._checksum_failed = why.rule == inspect::Rule::kChunkChecksum;
      } else {
        s._size = chunk.length;
        claims.push_back(
            {s._chunk, s._chunk + fmt::kChunkHeaderSize + chunk.capacity, _found.size()});
      }
    }
    _found.push_back(s);
  }

  // Age order (a stable sort by time of ring order from the cursor), then
  // the overlaps between intact chunks: a chunk two slots name stays with
  // the older, and chunks that overlap otherwise are both lost, since either
  // may have been written over the other.
  std::vector<std::size_t> order(_found.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return _found[a]._time < _found[b]._time; });
  std::vector<std::size_t> age_of(_found.size());
  for (std::size_t k = 0; k < order.size(); ++k) age_of[order[k]] = k;
  std::stable_sort(claims.begin(), claims.end(), [&](const Claim& a, const Claim& b) {
    return a._begin != b._begin ? a._begin < b._begin : age_of[a._slot] < age_of[b._slot];
  });
  for (std::size_t k = 1; k < claims.size(); ++k)
    if (claims[k]._begin == claims[k - 1]._begin)
      _found[claims[k]._slot]._why = "chunk at " + Str(claims[k]._begin) +
                                     " is the chunk of slot " +
                                     Str(_found[claims[k - 1]._slot]._position) + " too";
  std::size_t reach = claims.size();  // the distinct claim so far that reaches furthest
  for (std::size_t k = 0; k < claims.size(); ++k) {
    if (!_found[claims[k]._slot]._why.empty()) continue;
    if (reach != claims.size() && claims[k]._begin < claims[reach]._end) {
      const ScannedSlot& a = _found[claims[reach]._slot];
      ScannedSlot& b = _found[claims[k]._slot];
      b._why = "chunk at " + Str(b._chunk) + " overlaps the chunk of slot " + Str(a._position);
      if (_found[claims[reach]._slot]._why.empty())
        _found[claims[reach]._slot]._why =
            "chunk at " + Str(a._chunk) + " overlaps the chunk of slot " + Str(b._position);
    }
    if (reach == claims.size() || claims[k]._end > claims[reach]._end) reach = k;
  }

  std::vector<ScannedSlot> sorted;
  sorted.reserve(_found.size());
  for (std::size_t k : order) sorted.push_back(std::move(_found[k]));
  _found = std::move(sorted);
}

std::int64_t RingScan::intact() const {
  return std::count_if(_found.begin(), _found.end(),
                       [](const ScannedSlot& s) { return s._why.empty(); });
}

void RingScan::ReadPayload(const ScannedSlot& s, std::string* out) {
  out->resize(static_cast<std::size_t>(s._size));
  if (s._size > 0 && !ReadAt(s._chunk + fmt::kChunkHeaderSize, &(*out)[0], out->size()))
    throw ToolError{_path + ": cannot read the chunk at " + Str(s._chunk)};
}

}  // namespace ulvstore
