#include "ring_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "korveth/Crc32c.h"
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

// A record that a live chunk must not overlap.
struct Claim {
  std::int64_t _begin, _end;
  std::size_t _slot;  // index into the found slots, or npos for a free-list record
  std::string _what;
};

}  // namespace

RingScan::RingScan(const std::string& path) : _path(path) {
  RequireReadable(path, 1);
  _file.reset(korveth::platform::CurrentEnv()
                  ->Open(path.c_str(), korveth::platform::OpenMode::kRead)
                  .release());
  if (!_file) throw ToolError{path + ": " + std::strerror(errno)};
  _file_size = _file->Size();
  fmt::Header h(1, 1);
  if (_file_size < fmt::kHeaderSize || !ReadAt(0, &h, sizeof h))
    throw ToolError{path + ": no store to salvage (the file is shorter than a header)"};
  _checksums = fmt::HasChecksums(h);
  FindRing(h);
  JudgeSlots();
}

RingScan::~RingScan() {
  if (_file) _file->Close();
}

bool RingScan::Matches(std::int64_t chunk_at, const fmt::Chunk& chunk) {
  // In pieces: the length is only known to lie inside the file.
  std::vector<unsigned char> piece(static_cast<std::size_t>(std::min<std::int64_t>(
      std::max<std::int64_t>(chunk._data_len, 1), std::int64_t{1} << 20)));
  std::uint32_t crc = 0;
  for (std::int64_t done = 0; done < chunk._data_len;) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(chunk._data_len - done, static_cast<std::int64_t>(piece.size())));
    if (!ReadAt(chunk_at + fmt::kChunkHeaderSize + done, piece.data(), n)) return false;
    crc = korveth::crc32c::Extend(crc, piece.data(), n);
    done += static_cast<std::int64_t>(n);
  }
  return static_cast<std::uint32_t>(chunk._reserved) == fmt::ChunkChecksum(chunk, crc);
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
    const std::int64_t ring_slots = (h._end_index_offset - fmt::kRingBegin) / fmt::kSlotSize;
    if (h._interval_time > 0 && ring_slots > 0 && ring_slots <= fmt::kMaxTotalTime / h._interval_time) {
      fmt::Header r = h;
      r._total_time = ring_slots * h._interval_time;
      repairs.push_back({r, {at::kTotalTime, "", "took total time " + Str(r._total_time) +
                                                      " from the ring's end and the interval"}});
    }
    if (ring_slots > 0 && h._total_time > 0 && h._total_time % ring_slots == 0 &&
        h._total_time / ring_slots <= INT32_MAX) {
      fmt::Header r = h;
      r._interval_time = static_cast<std::int32_t>(h._total_time / ring_slots);
      repairs.push_back({r, {at::kInterval, "", "took interval " + Str(r._interval_time) +
                                                     " from the total time and the ring's end"}});
    }
    if (h._interval_time > 0 && h._total_time > 0 && h._total_time % h._interval_time == 0 &&
        h._total_time / h._interval_time <= (fmt::kMaxTotalTime)) {
      fmt::Header r = h;
      r._end_index_offset = fmt::kRingBegin + h._total_time / h._interval_time * fmt::kSlotSize;
      repairs.push_back({r, {at::kEndIndex, "", "took ring end " + Str(r._end_index_offset) +
                                                     " from the total time and the interval"}});
    }
    repairs.erase(std::remove_if(repairs.begin(), repairs.end(),
                                 [](const auto& r) { return !RingSound(r.first); }),
                  repairs.end());
    if (repairs.size() != 1)
      throw ToolError{_path + ": cannot find the ring: " + v.violations.front().text +
                      (repairs.empty() ? "" : ", and the total time, interval and ring end "
                                              "disagree in more than one way")};
    DistrustedField d = repairs.front().second;
    d._text = FaultText(v, d._offset).empty() ? v.violations.front().text : FaultText(v, d._offset);
    _distrusted.push_back(d);
    h = repairs.front().first;
  }
  _total = h._total_time;
  _interval = h._interval_time;
  _slots = fmt::Ring(h).Slots();
  _ring_end = h._end_index_offset;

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
  const std::int64_t begin = fmt::kRingBegin;
  const std::size_t npos = static_cast<std::size_t>(-1);
  std::vector<Claim> claims;
  // Ring order from the cursor, so that a stable sort by time gives age order.
  const std::int64_t start = _cursor < 0 ? 0 : _cursor;
  for (std::int64_t n = 0; n < _slots; ++n) {
    ScannedSlot s;
    s._position = (start + n) % _slots;
    s._slot_offset = begin + s._position * fmt::kSlotSize;
    fmt::Slot slot;
    if (!ReadAt(s._slot_offset, &slot, sizeof slot)) {
      // A file cut inside its ring: these slots' stamps are gone.
      ++_slots_past_end;
      continue;
    }
    if (slot._timestamp == 0) continue;
    s._time = slot._timestamp;
    s._chunk = slot._offset;
    if (s._time < 0) {
      s._why = "stamp " + Str(s._time) + " is not a time";
    } else if (s._chunk != 0) {
      fmt::Chunk chunk;
      if (s._chunk < _ring_end || s._chunk >= _data_end) {
        s._why = "chunk at " + Str(s._chunk) + " lies outside the data area " + Str(_ring_end) +
                 ".." + Str(_data_end);
      } else if (!ReadAt(s._chunk, &chunk, sizeof chunk) ||
                 s._chunk + fmt::kChunkHeaderSize > _data_end) {
        s._why = "chunk header at " + Str(s._chunk) + " lies past the end of the " +
                 (_data_end == _file_size ? "file (" + Str(_file_size) + " bytes)"
                                          : "data area (" + Str(_data_end) + ")");
      } else if (chunk._data_len < 0 || chunk._total_data_len < chunk._data_len) {
        s._why = "chunk at " + Str(s._chunk) + " has impossible lengths (size " +
                 Str(chunk._data_len) + ", capacity " + Str(chunk._total_data_len) + ")";
      } else if (chunk._data_len > _data_end - s._chunk - fmt::kChunkHeaderSize) {
        s._why = "chunk at " + Str(s._chunk) + " holds " + Str(chunk._data_len) +
                 " bytes that reach past the end of the " +
                 (_data_end == _file_size ? "file (" + Str(_file_size) + " bytes)"
                                          : "data area (" + Str(_data_end) + ")");
      } else if (chunk._timestamp != s._time) {
        s._why = "chunk at " + Str(s._chunk) + " is stamped " + Str(chunk._timestamp) +
                 ", not the slot's " + Str(s._time);
      } else if (_checksums && !Matches(s._chunk, chunk)) {
        s._why = "chunk at " + Str(s._chunk) + " does not match its checksum";
        s._checksum_failed = true;
      } else {
        s._size = chunk._data_len;
        const std::int64_t capacity =
            std::min(chunk._total_data_len, _data_end - s._chunk - fmt::kChunkHeaderSize);
        claims.push_back({s._chunk, s._chunk + fmt::kChunkHeaderSize + capacity, _found.size(),
                          "the chunk of slot " + Str(s._position)});
      }
    }
    _found.push_back(s);
  }

  // The free list's records, as far as the list can be walked.
  std::set<std::int64_t> seen;
  for (std::int64_t item_at = _free_list; item_at != 0;) {
    fmt::FreeItem item;
    if (item_at < _ring_end || item_at > _data_end - fmt::kFreeItemSize ||
        !seen.insert(item_at).second || !ReadAt(item_at, &item, sizeof item) ||
        item._offset != item_at)
      break;
    claims.push_back({item_at, item_at + fmt::kFreeItemSize, npos, "free item at " + Str(item_at)});
    if (item._data != 0 && item._size >= 0 && item._size < INT64_MAX - item._data)
      claims.push_back({item._data, item._data + fmt::kChunkHeaderSize + item._size, npos,
                        "the free chunk at " + Str(item._data) + " of free item at " +
                            Str(item_at)});
    item_at = item._next;
  }
  std::sort(claims.begin(), claims.end(),
            [](const Claim& a, const Claim& b) { return a._begin < b._begin; });
  auto blame = [&](const Claim& c, const Claim& other) {
    if (c._slot != npos && _found[c._slot]._why.empty())
      _found[c._slot]._why = "chunk at " + Str(c._begin) + " overlaps " + other._what;
  };
  std::size_t reach = npos;  // the claim so far that reaches furthest
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (reach != npos && claims[i]._begin < claims[reach]._end) {
      blame(claims[i], claims[reach]);
      blame(claims[reach], claims[i]);
    }
    if (reach == npos || claims[i]._end > claims[reach]._end) reach = i;
  }

  std::stable_sort(_found.begin(), _found.end(), [](const ScannedSlot& a, const ScannedSlot& b) {
    return a._time < b._time;
  });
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
