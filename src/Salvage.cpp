// The scan of a damaged store: the ring found from the header fields that
// agree, every slot judged by the inspection layer's rules.
#include "korveth/Salvage.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

namespace korveth {
namespace inspect {
namespace {

namespace at = format::at;
using format::Header;
using format::kChunkHeaderSize;
using format::kRingBegin;
using format::kSlotSize;

std::string Str(std::int64_t v) { return std::to_string(v); }

bool Faults(const format::HeaderVerdict& v, std::int64_t offset) {
  for (const format::HeaderViolation& x : v.violations)
    if (x.offset == offset) return true;
  return false;
}

std::string FaultText(const format::HeaderVerdict& v, std::int64_t offset) {
  for (const format::HeaderViolation& x : v.violations)
    if (x.offset == offset) return x.text;
  return "";
}

// The ring rules of JudgeHeader hold for `h`, the file's size aside.
bool RingSound(const Header& h) {
  const format::HeaderVerdict v = format::JudgeHeader(h, -1);
  return !Faults(v, at::kInterval) && !Faults(v, at::kTotalTime) && !Faults(v, at::kEndIndex);
}

// Slots are read in pieces of this many.
constexpr std::int64_t kPieceSlots = 4096;

// The slots of the ring that lie in the file, read piece by piece.
class SlotPieces {
 public:
  SlotPieces(RingScan* scan, bool (RingScan::*read)(std::int64_t, void*, std::int64_t),
             std::int64_t held)
      : _scan(scan), _read(read), _held(held) {}
  // The slot of rank `rank` (< held) into `*slot`; false when a read failed.
  bool At(std::int64_t rank, format::Slot* slot) {
    if (rank < _from || rank >= _from + _count) {
      _from = rank - rank % kPieceSlots;
      _count = std::min(kPieceSlots, _held - _from);
      _bytes.resize(static_cast<std::size_t>(_count * kSlotSize));
      if (!(_scan->*_read)(kRingBegin + _from * kSlotSize, _bytes.data(), _count * kSlotSize)) {
        _count = 0;
        return false;
      }
    }
    format::LoadRecord(&_bytes[static_cast<std::size_t>((rank - _from) * kSlotSize)], slot);
    return true;
  }

 private:
  RingScan* _scan;
  bool (RingScan::*_read)(std::int64_t, void*, std::int64_t);
  std::int64_t _held;
  std::int64_t _from = 0, _count = 0;
  std::vector<unsigned char> _bytes;
};

// Slots of `h`'s ring that lie in a file of `file_size` bytes.
std::int64_t HeldSlots(const Header& h, std::int64_t file_size) {
  const std::int64_t slots = format::Ring(h).Slots();
  return std::max<std::int64_t>(
      0, std::min<std::int64_t>(slots, (std::min(h._end_index_offset, file_size) - kRingBegin) /
                                           kSlotSize));
}

}  // namespace

RingScan::RingScan(platform::File* file) : _file(file) {
  _file_size = _file->Size();
  if (_file_size < 0) return;
  unsigned char raw[format::kHeaderSize];
  if (_file_size < format::kHeaderSize) {
    _status = ScanStatus::kTooShort;
    return;
  }
  if (!ReadAt(0, raw, format::kHeaderSize)) return;
  Header h(1, 1);
  format::LoadRecord(raw, &h);
  if (!FindRing(h)) return;
  _status = ScanStatus::kCannotRead;
  _checksums = format::HasChecksums(_ring_header);
  JudgeSlots(_checksums);
  if (_status != ScanStatus::kScanned) return;
  // A flag set over sums that all fail, every one of them 0 as a writer
  // without checksums leaves it, is a flipped flag: the payloads are judged
  // again without it.
  if (_checksums) {
    std::int64_t compared = 0, failed = 0;
    for (const ScannedSlot& s : _found) {
      if (s.chunk == 0) continue;
      if (s.checksum_failed) ++failed;
      if (s.checksum_failed || s.Intact()) ++compared;
    }
    if (compared > 0 && failed == compared && _zero_sums == failed) {
      _found.clear();
      _checksums = false;
      JudgeSlots(false);
      _distrusted.push_back({at::kChecksums,
                             "the checksums flag is set, but no chunk matches its sum (each is 0)",
                             "took the store as one without checksums"});
    }
  }
}

bool RingScan::ReadAt(std::int64_t offset, void* buffer, std::int64_t length) {
  if (offset < 0 || length < 0 || offset > _file_size || length > _file_size - offset) return false;
  if (_file->Seek(offset) != 0) return false;
  auto* p = static_cast<unsigned char*>(buffer);
  std::int64_t done = 0;
  for (int calls = 0; done < length && calls < 10; ++calls) {
    const std::size_t got = _file->Read(p + done, static_cast<std::size_t>(length - done));
    if (got == 0) break;
    done += static_cast<std::int64_t>(got);
  }
  return done == length;
}

bool RingScan::Plausible(const Header& h, bool cut, std::vector<std::int64_t>* stamps,
                         std::int64_t* lowest) {
  if (lowest) *lowest = INT64_MAX;
  if (!cut && h._end_index_offset > _file_size) return false;
  const std::int64_t held = HeldSlots(h, _file_size);
  SlotPieces pieces(this, &RingScan::ReadAt, held);
  std::int64_t first = 0, previous = 0, steps_back = 0, seen = 0, misplaced = 0;
  for (std::int64_t k = 0; k < held; ++k) {
    format::Slot s;
    if (!pieces.At(k, &s)) return false;
    if (s._timestamp == 0) continue;
    if (s._offset != 0 &&
        (s._offset < h._end_index_offset ||
         (!cut && s._offset > _file_size - kChunkHeaderSize))) {
      ++misplaced;
    } else if (lowest && s._offset != 0) {
      *lowest = std::min(*lowest, s._offset);
    }
    if (seen == 0) first = s._timestamp;
    else if (s._timestamp < previous) ++steps_back;
    previous = s._timestamp;
    ++seen;
    if (stamps) stamps->push_back(s._timestamp);
  }
  // The seam between the last stamped slot and the first counts too.
  if (seen > 1 && first < previous) ++steps_back;
  // A slot damaged on its own is no verdict on the ring: one in ten may name
  // a chunk out of place, and each of those may step back twice.
  return misplaced * 10 <= seen && steps_back <= 1 + 2 * (seen / 10);
}

bool RingScan::FindRing(Header h) {
  // The header size and the first slot are the same in every store.
  const format::HeaderVerdict first = format::JudgeHeader(h, -1);
  for (std::int64_t field : {at::kHeaderSizeField, at::kBeginIndex})
    if (Faults(first, field))
      _distrusted.push_back({field, FaultText(first, field), "took 104, as in every store"});
  h._header_size = format::kHeaderSize;
  h._begin_index_offset = kRingBegin;

  // Total time, interval and ring end fix the ring's length together. When
  // they break the ring rules, or give a ring past the end of the file whose
  // slots are no store's (a cut file keeps slots that name chunks after the
  // ring), one of them is rebuilt from the other two. A repair is taken only
  // when the slots it finds are plausible, and only when every plausible
  // repair gives the same ring.
  if (!RingSound(h) || (h._end_index_offset > _file_size && !Plausible(h, true, nullptr, nullptr))) {
    const format::HeaderVerdict v = format::JudgeHeader(h, _file_size);
    std::string broken = RingSound(h) ? FaultText(v, at::kEndIndex) : "";
    if (broken.empty())
      broken = v.violations.empty() ? "the ring's slots are no store's" : v.violations.front().text;
    struct Repair {
      Header header;
      DistrustedField note;
      std::vector<std::int64_t> stamps;
      std::int64_t lowest;  // the lowest chunk its slots name
    };
    std::vector<Repair> repairs;
    // A ring end before the ring's start names no slot (and the difference
    // of a crafted one could overflow).
    const std::int64_t ring_slots = h._end_index_offset > kRingBegin
                                        ? (h._end_index_offset - kRingBegin) / kSlotSize
                                        : 0;
    if (h._interval_time > 0 && ring_slots > 0 &&
        ring_slots <= format::kMaxTotalTime / h._interval_time) {
      Header r = h;
      r._total_time = ring_slots * h._interval_time;
      repairs.push_back({r,
                         {at::kTotalTime, "",
                          "took total time " + Str(r._total_time) +
                              " from the ring's end and the interval"},
                         {},
                         0});
    }
    if (ring_slots > 0 && h._total_time > 0 && h._total_time % ring_slots == 0 &&
        h._total_time / ring_slots <= INT32_MAX) {
      Header r = h;
      r._interval_time = static_cast<std::int32_t>(h._total_time / ring_slots);
      repairs.push_back({r,
                         {at::kInterval, "",
                          "took interval " + Str(r._interval_time) +
                              " from the total time and the ring's end"},
                         {},
                         0});
    }
    if (h._interval_time > 0 && h._total_time > 0 && h._total_time % h._interval_time == 0 &&
        h._total_time / h._interval_time <= format::kMaxTotalTime) {
      Header r = h;
      r._end_index_offset = kRingBegin + h._total_time / h._interval_time * kSlotSize;
      repairs.push_back({r,
                         {at::kEndIndex, "",
                          "took ring end " + Str(r._end_index_offset) +
                              " from the total time and the interval"},
                         {},
                         0});
    }
    const bool any_sound = std::any_of(repairs.begin(), repairs.end(),
                                       [](const Repair& r) { return RingSound(r.header); });
    repairs.erase(std::remove_if(repairs.begin(), repairs.end(),
                                 [&](Repair& r) {
                                   return !RingSound(r.header) ||
                                          !Plausible(r.header, false, &r.stamps, &r.lowest);
                                 }),
                  repairs.end());
    // None of them: the ring ends where the slots' chunks begin, in a store
    // whose first record lies at the ring's end and is the chunk of a slot.
    if (repairs.empty() && h._interval_time > 0) {
      const std::int64_t held = (_file_size - kRingBegin) / kSlotSize;
      SlotPieces pieces(this, &RingScan::ReadAt, held);
      std::int64_t lowest = INT64_MAX;
      for (std::int64_t k = 0; k < held && kRingBegin + (k + 1) * kSlotSize <= lowest; ++k) {
        format::Slot s;
        if (!pieces.At(k, &s)) break;
        if (s._timestamp != 0 && s._offset >= kRingBegin + (k + 1) * kSlotSize)
          lowest = std::min(lowest, s._offset);
      }
      // A ring end inside the file, whose slots' total time fits.
      const std::int64_t slots = (lowest - kRingBegin) / kSlotSize;
      if (lowest <= _file_size && (lowest - kRingBegin) % kSlotSize == 0 &&
          slots <= format::kMaxTotalTime / h._interval_time) {
        Header r = h;
        r._end_index_offset = lowest;
        r._total_time = slots * h._interval_time;
        if (RingSound(r)) {
          Repair repair{r,
                        {at::kEndIndex, "",
                         "took ring end " + Str(lowest) + " from the chunks the slots name, total time " +
                             Str(r._total_time) + " from it and the interval"},
                        {},
                        0};
          if (Plausible(r, false, &repair.stamps, &repair.lowest))
            repairs.push_back(std::move(repair));
        }
      }
    }
    // Plausible rings of different lengths: the one that ends where the
    // first chunk its slots name begins, as the ring of a store whose first
    // chunk is still in use does.
    auto ends_at_data = [](const Repair& r) { return r.lowest == r.header._end_index_offset; };
    const auto at_data = std::count_if(repairs.begin(), repairs.end(), ends_at_data);
    if (at_data > 0 && at_data < static_cast<std::ptrdiff_t>(repairs.size()))
      repairs.erase(std::remove_if(repairs.begin(), repairs.end(),
                                   [&](const Repair& r) { return !ends_at_data(r); }),
                    repairs.end());
    bool one_ring = !repairs.empty();
    for (const Repair& r : repairs)
      one_ring = one_ring && r.header._end_index_offset == repairs.front().header._end_index_offset;
    if (!one_ring) {
      _status = ScanStatus::kNoRing;
      _failure = broken;
      if (repairs.size() > 1)
        _failure += ", and the total time, interval and ring end disagree in more than one way";
      else if (any_sound)
        _failure += ", and no repair of the total time, interval and ring end finds slots that lie "
                    "in the file";
      return false;
    }
    // Repairs that give one ring differ in the interval: the one the slots'
    // stamps step by most often, else the smallest.
    std::map<std::int64_t, std::int64_t> steps;
    const std::vector<std::int64_t>& stamps = repairs.front().stamps;
    for (std::size_t k = 1; k < stamps.size(); ++k)
      if (stamps[k] > stamps[k - 1] && stamps[k - 1] >= 0) ++steps[stamps[k] - stamps[k - 1]];
    std::int64_t step = 0, most = 0;
    for (const auto& s : steps)
      if (s.second > most) step = s.first, most = s.second;
    const Repair* chosen = &repairs.front();
    for (const Repair& r : repairs) {
      const bool fits = r.header._interval_time == step;
      const bool chosen_fits = chosen->header._interval_time == step;
      if ((fits && !chosen_fits) ||
          (fits == chosen_fits && r.header._interval_time < chosen->header._interval_time))
        chosen = &r;
    }
    DistrustedField d = chosen->note;
    d.text = FaultText(v, d.offset).empty() ? broken : FaultText(v, d.offset);
    _distrusted.push_back(d);
    h = chosen->header;
  }
  _total = h._total_time;
  _interval = h._interval_time;
  _slots = format::Ring(h).Slots();
  _ring_end = h._end_index_offset;
  _ring_header = h;

  // The rest is judged against the file as it is; a file cut inside its
  // ring leaves the data area with no trusted end.
  const format::HeaderVerdict rest =
      format::JudgeHeader(h, _ring_end <= _file_size ? _file_size : -1);
  if (Faults(rest, at::kIndex)) {
    _distrusted.push_back({at::kIndex, FaultText(rest, at::kIndex),
                           "kept slots with one stamp in ring order from the first slot"});
  } else {
    _cursor = format::Ring(h).CursorRank();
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
  if (h._free_list != 0 && (!data_end_ok || Faults(rest, at::kFreeList)))
    _distrusted.push_back({at::kFreeList,
                           Faults(rest, at::kFreeList) ? FaultText(rest, at::kFreeList)
                                                       : "free list head with no trusted data area",
                           "left the free list unread"});
  return true;
}

void RingScan::JudgeSlots(bool checksums) {
  // The ring as found, with the data area the scan trusts, judged by the
  // rules for a slot and its chunk. The free list plays no part.
  Header h = _ring_header;
  h._first_free_space = _data_end;
  // A cursor not trusted is not used: the ring is walked from its first slot.
  if (_cursor < 0) h._index_offset = kRingBegin;
  h._free_list = 0;
  h._reserved2 = checksums ? format::kChecksumsCrc32c : 0;
  std::unique_ptr<Inspection> look;
  if (_ring_end <= _file_size) look.reset(new Inspection(_file, h, _file_size));

  const std::int64_t held = HeldSlots(h, _file_size);
  _slots_past_end = _slots - held;
  SlotPieces pieces(this, &RingScan::ReadAt, held);
  _zero_sums = 0;

  // Ring order from the cursor, so that a stable sort by time gives age
  // order. Only the slots that lie in the file are visited: a header may
  // name far more than the file holds, and those past its end are only
  // counted. In ring order from the cursor, they are the positions from the
  // cursor to the end of the file, then those from the first slot.
  const std::int64_t start = _cursor < 0 ? 0 : _cursor;
  const std::int64_t first_run = start < held ? held - start : 0;
  struct Claim {
    std::int64_t begin, end;
    std::size_t slot;
  };
  std::vector<Claim> claims;
  for (std::int64_t n = 0; n < held; ++n) {
    ScannedSlot s;
    s.rank = n < first_run ? start + n : n - first_run;
    s.slot_offset = kRingBegin + s.rank * kSlotSize;
    format::Slot slot;
    if (!pieces.At(s.rank, &slot)) return;
    if (slot._timestamp == 0) continue;
    s.time = slot._timestamp;
    s.chunk = slot._offset;
    // A stamp before 1970 is a stamp like any other (a clock set so).
    if (s.chunk != 0) {
      ChunkView chunk;
      Violation why;
      const SlotView view{s.slot_offset, s.rank, s.time, s.chunk};
      if (!look) {
        s.why = "chunk at " + Str(s.chunk) + " lies past the end of the file (" + Str(_file_size) +
                " bytes)";
        s.rule = Rule::kChunkOutside;
      } else if (look->JudgeSlot(view, &chunk, &why) != Rule::kNone) {
        s.why = why.text;
        s.rule = why.rule;
      } else if (look->JudgePayload(chunk, &why) != Rule::kNone) {
        s.why = why.text;
        s.rule = why.rule;
        s.checksum_failed = why.rule == Rule::kChunkChecksum;
        if (s.checksum_failed && chunk.stored._reserved == 0) ++_zero_sums;
      } else {
        s.size = chunk.length;
        // The bytes in use: chunks whose capacities overlap only where
        // neither holds data are both intact.
        claims.push_back({s.chunk, s.chunk + kChunkHeaderSize + chunk.length, _found.size()});
      }
    }
    _found.push_back(s);
  }

  // Age order (a stable sort by time of ring order from the cursor), then
  // the overlaps between intact chunks: a chunk two slots name stays with
  // the older, and chunks whose bytes in use overlap otherwise are both
  // lost, since either may have been written over the other.
  std::vector<std::size_t> order(_found.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return _found[a].time < _found[b].time; });
  std::vector<std::size_t> age_of(_found.size());
  for (std::size_t k = 0; k < order.size(); ++k) age_of[order[k]] = k;
  std::stable_sort(claims.begin(), claims.end(), [&](const Claim& a, const Claim& b) {
    return a.begin != b.begin ? a.begin < b.begin : age_of[a.slot] < age_of[b.slot];
  });
  for (std::size_t k = 1; k < claims.size(); ++k)
    if (claims[k].begin == claims[k - 1].begin)
      _found[claims[k].slot].why = "chunk at " + Str(claims[k].begin) + " is the chunk of slot " +
                                   Str(_found[claims[k - 1].slot].rank) + " too";
  for (std::size_t k = 1; k < claims.size(); ++k)
    if (claims[k].begin == claims[k - 1].begin) _found[claims[k].slot].rule = Rule::kChunkNamedTwice;
  std::size_t reach = claims.size();  // the distinct claim so far that reaches furthest
  for (std::size_t k = 0; k < claims.size(); ++k) {
    if (!_found[claims[k].slot].why.empty()) continue;
    if (reach != claims.size() && claims[k].begin < claims[reach].end) {
      const ScannedSlot& a = _found[claims[reach].slot];
      ScannedSlot& b = _found[claims[k].slot];
      b.why = "chunk at " + Str(b.chunk) + " overlaps the chunk of slot " + Str(a.rank);
      b.rule = Rule::kOverlap;
      if (_found[claims[reach].slot].why.empty()) {
        _found[claims[reach].slot].why =
            "chunk at " + Str(a.chunk) + " overlaps the chunk of slot " + Str(b.rank);
        _found[claims[reach].slot].rule = Rule::kOverlap;
      }
    }
    if (reach == claims.size() || claims[k].end > claims[reach].end) reach = k;
  }

  std::vector<ScannedSlot> sorted;
  sorted.reserve(_found.size());
  for (std::size_t k : order) sorted.push_back(std::move(_found[k]));
  _found = std::move(sorted);
  _status = ScanStatus::kScanned;
}

std::int64_t RingScan::intact() const {
  return std::count_if(_found.begin(), _found.end(),
                       [](const ScannedSlot& s) { return s.Intact(); });
}

bool RingScan::ReadPayload(const ScannedSlot& s, std::string* out) {
  out->resize(static_cast<std::size_t>(s.size));
  return s.size == 0 || ReadAt(s.chunk + kChunkHeaderSize, &(*out)[0], s.size);
}

}  // namespace inspect
}  // namespace korveth
