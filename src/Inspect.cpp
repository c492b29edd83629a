// The read-only inspection of a store file and the rules of a sound store.
// Every part that judges a store without being the store judges it here.
#include "korveth/Inspect.h"

#include "korveth/Crc32c.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <thread>
#include <unordered_set>
#include <utility>

namespace korveth {
namespace inspect {
namespace {

using format::Header;
using format::kChunkHeaderSize;
using format::kFreeItemSize;
using format::kHeaderSize;
using format::kSlotSize;
using format::Load64;
namespace field = format::at;

std::string Str(std::int64_t v) { return std::to_string(v); }

// a + b into *sum unless that overflows.
bool Add(std::int64_t a, std::int64_t b, std::int64_t* sum) {
  // Each test moves b to the other side, so the comparison itself cannot overflow. With a =
  // INT64_MAX - 5, b = 5 passes and b = 6 is refused. A refusal leaves *sum as it was, so a
  // running total can be passed as both a and sum.
  if ((b > 0 && a > INT64_MAX - b) || (b < 0 && a < INT64_MIN - b)) return false;
  *sum = a + b;
  return true;
}

// Milliseconds that a reading which found damage under a writer's whole-run
// claim waits for the header to move before the damage counts. A write takes
// microseconds; the wait is for a writer descheduled mid-write on a loaded
// machine, seen to pass 50 ms.
constexpr int kClaimedWriteWaits = 250;

// Compares every byte, so a change in any field makes two headers differ.
bool SameHeader(const Header& a, const Header& b) {
  return std::memcmp(static_cast<const void*>(&a), static_cast<const void*>(&b), sizeof a) == 0;
}

// All `length` bytes at `offset`, summed into `*crc` as they are copied when
// `crc` is given; false when the file gives fewer.
bool ReadFully(platform::File& file, std::int64_t offset, void* buffer, std::int64_t length,
               std::uint32_t* crc) {
  if (file.Seek(offset) != 0) return false;
  auto* p = static_cast<unsigned char*>(buffer);
  std::int64_t done = 0;
  // A read may give fewer bytes than asked, so the rest is asked for again, up to ten calls in
  // all; a call that gives nothing ends the loop. A length of 0 makes no call and succeeds. After
  // a failure, *crc may already cover the bytes that did arrive.
  for (int calls = 0; done < length && calls < 10; ++calls) {
    const std::size_t left = static_cast<std::size_t>(length - done);
    const std::size_t got =
        crc != nullptr ? file.ReadSummed(p + done, left, crc) : file.Read(p + done, left);
    if (got == 0) break;
    done += static_cast<std::int64_t>(got);
  }
  return done == length;
}

}  // namespace

// A record that some reference makes part of the store: its extent and who
// names it, for the overlap test.
struct Inspection::Extent {
  // The extent is half open: end is the first byte after the record, so two records that touch do
  // not overlap.
  std::int64_t begin;
  std::int64_t end;
  std::int64_t referrer;  // offset of the slot or free item naming it; the item itself for items
  // True for the bytes of a free item itself, false for a chunk, whether a slot or a free item
  // names it.
  bool is_item;
};

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a rule is added. The return after it serves values outside the enumeration.
const char* RuleName(Rule rule) {
  switch (rule) {
    case Rule::kNone: return "none";
    case Rule::kHeader: return "header";
    case Rule::kSlotNeverWritten: return "slot-never-written";
    case Rule::kSlotPastCursor: return "slot-past-cursor";
    case Rule::kSlotUnwrittenChunk: return "slot-unwritten-chunk";
    case Rule::kChunkOutside: return "chunk-outside";
    case Rule::kChunkCapacity: return "chunk-capacity";
    case Rule::kChunkLength: return "chunk-length";
    case Rule::kChunkStamp: return "chunk-stamp";
    case Rule::kChunkNamedTwice: return "chunk-named-twice";
    case Rule::kOverlap: return "overlap";
    case Rule::kFreeLink: return "free-link";
    case Rule::kFreeCycle: return "free-cycle";
    case Rule::kFreeOffset: return "free-offset";
    case Rule::kFreeEmptySize: return "free-empty-size";
    case Rule::kFreeSize: return "free-size";
    case Rule::kSlotOrder: return "slot-order";
    case Rule::kFirstTime: return "first-time";
    case Rule::kLastTime: return "last-time";
    case Rule::kChunkChecksum: return "chunk-checksum";
    case Rule::kReadFailed: return "read-failed";
  }
  return "none";
}

const char* DamageMessage(const Violation& v) {
  // The list flag goes before the rule: a kHeader finding on the list's head, or a read that
  // failed inside the list, is reported as list damage.
  if (v.of_free_list) return "Damaged free list.";
  switch (v.rule) {
    case Rule::kHeader:
    case Rule::kFirstTime:
    case Rule::kLastTime:
      return "Damaged store header.";
    default:
      return "Damaged data chunk.";
  }
}

const char* OpenStatusText(OpenStatus status) {
  switch (status) {
    case OpenStatus::kOpen: return "";
    case OpenStatus::kCannotOpen: return "cannot open the file for reading";
    // The text spells the size out while Settle tests kHeaderSize, so the two must change
    // together.
    case OpenStatus::kTooShort: return "file is shorter than a store header (104 bytes)";
    case OpenStatus::kCannotRead: return "cannot read the header";
    case OpenStatus::kUnsettled: return "the header kept changing while it was read";
  }
  return "";
}

// Returns null on failure, with the reason in *status. When the file did open but its header would
// not settle, *file_size still gets the size, or 0 if that cannot be told. A header that breaks
// the rules is no failure here; Judge reports it.
std::unique_ptr<Inspection> Inspection::Open(const char* path, OpenStatus* status,
                                             std::int64_t* file_size) {
  OpenStatus ignored;
  if (status == nullptr) status = &ignored;
  if (file_size != nullptr) *file_size = 0;
  *status = OpenStatus::kCannotOpen;
  if (path == nullptr) return nullptr;
  std::unique_ptr<platform::File> file = platform::CurrentEnv()->Open(path, platform::OpenMode::kRead);
  if (!file) return nullptr;
  std::unique_ptr<Inspection> inspection(new Inspection());
  // The plain pointer is taken before the move empties `file`. Reads go through _file, whether the
  // inspection owns the file, as here, or borrows it.
  inspection->_file = file.get();
  inspection->_owned = std::move(file);
  *status = inspection->Settle();
  if (*status != OpenStatus::kOpen) {
    if (file_size != nullptr) *file_size = std::max<std::int64_t>(inspection->_file->Size(), 0);
    return nullptr;
  }
  if (file_size != nullptr) *file_size = inspection->_file_size;
  return inspection;
}

// Borrows the file: _owned stays empty, so the caller must keep the file open for as long as this
// object reads. The header and size are taken as given, not loaded, so they may be newer than the
// file's bytes when the overlay supplies the difference.
Inspection::Inspection(platform::File* file, const format::Header& header, std::int64_t file_size,
                       Overlay overlay)
    : _file(file), _header(header), _file_size(file_size), _overlay(std::move(overlay)) {
  _verdict = format::JudgeHeader(_header, _file_size);
}

Inspection::~Inspection() = default;

OpenStatus Inspection::Settle() {
  _figures_ready = false;
  _ring_state = 0;
  _window.clear();
  _window_from = _window_count = 0;
  _ring_read_failed = false;
  // The header first, until two loads agree, then the size: the size a
  // writer leaves only grows, so a header's end of data never runs past a
  // size taken after it.
  alignas(8) unsigned char raw[kHeaderSize];
  const int settled = format::LoadSettledHeader(
      [&](unsigned char* into) {
        return _file->Seek(0) == 0 &&
               _file->Read(into, kHeaderSize) == static_cast<std::size_t>(kHeaderSize);
      },
      raw);
  if (settled < 0) {
    const std::int64_t size = _file->Size();
    if (size >= 0 && size < kHeaderSize) return OpenStatus::kTooShort;
    return OpenStatus::kCannotRead;
  }
  if (settled == 0) return OpenStatus::kUnsettled;
  format::LoadRecord(raw, &_header);
  _file_size = _file->Size();
  if (_file_size < 0) return OpenStatus::kCannotRead;
  if (_file_size < kHeaderSize) return OpenStatus::kTooShort;
  _verdict = format::JudgeHeader(_header, _file_size);
  return OpenStatus::kOpen;
}

bool Inspection::ReadAt(std::int64_t offset, void* buffer, std::int64_t length) {
  // The length is compared with what is left after the offset, as offset + length could overflow
  // on values from a damaged file. In a file of 1000 bytes, 10 bytes at 990 pass and 11 are
  // refused. Such a refusal leaves _read_failed alone: that flag means a read failed inside the
  // file.
  if (offset < 0 || length < 0 || offset > _file_size || length > _file_size - offset) return false;
  if (!ReadFully(*_file, offset, buffer, length, nullptr)) {
    _read_failed = true;
    return false;
  }
  if (_overlay) _overlay(offset, buffer, length);
  return true;
}

bool Inspection::ReadSummedAt(std::int64_t offset, void* buffer, std::int64_t length,
                              std::uint32_t* crc) {
  // The caller's newer bytes are laid over a plain read.
  if (_overlay) {
    // Summing during the read would cover the file's bytes before the overlay replaces them, so
    // here the sum is taken from the finished buffer.
    if (!ReadAt(offset, buffer, length)) return false;
    *crc = crc32c::Extend(*crc, buffer, static_cast<std::size_t>(length));
    return true;
  }
  if (offset < 0 || length < 0 || offset > _file_size || length > _file_size - offset) return false;
  if (!ReadFully(*_file, offset, buffer, length, crc)) {
    _read_failed = true;
    return false;
  }
  return true;
}

std::int64_t Inspection::Slots() const { return RingUsable() ? ring().Slots() : 0; }

// The count rests on the cursor, so a cursor outside the ring gives 0 even when the ring itself is
// usable.
std::int64_t Inspection::Written() const {
  if (!RingUsable() || _header._index_offset < _header._begin_index_offset ||
      _header._index_offset >= _header._end_index_offset)
    return 0;
  return ring().Written();
}

std::int64_t Inspection::WriteCount() const {
  if (!RingUsable()) return -1;
  const format::WriteCount count = format::CountWrites(_header);
  return count.fits ? count.writes : -1;
}

bool Inspection::LoadRing() {
  if (_ring_state != 0) return _ring_state > 0;
  _ring_state = -1;
  if (!RingUsable()) return false;
  // The header rules keep the ring inside the file. It is read a window at
  // a time, never whole: a ring may be gigabytes. The first window tells
  // whether it can be read at all.
  if (!LoadWindow(0)) return false;
  _ring_state = 1;
  return true;
}

bool Inspection::LoadWindow(std::int64_t rank) const {
  const std::int64_t slots = Slots();
  _window_from = rank - rank % kWindowSlots;
  _window_count = std::min(kWindowSlots, slots - _window_from);
  const std::int64_t offset = _header._begin_index_offset + _window_from * kSlotSize;
  const std::int64_t bytes = _window_count * kSlotSize;
  _window.resize(static_cast<std::size_t>(bytes));
  if (!ReadFully(*_file, offset, _window.data(), bytes, nullptr)) {
    _window_count = 0;
    _ring_read_failed = true;
    return false;
  }
  if (_overlay) _overlay(offset, _window.data(), bytes);
  return true;
}

SlotView Inspection::SlotAtRank(std::int64_t rank) const {
  SlotView s;
  s.rank = rank;
  s.at = _header._begin_index_offset + rank * kSlotSize;
  // A window that cannot be read leaves the slot unwritten; the judgement
  // then reports the failed read.
  if ((rank < _window_from || rank >= _window_from + _window_count) && !LoadWindow(rank)) return s;
  const unsigned char* p = _window.data() + (rank - _window_from) * kSlotSize;
  s.timestamp = Load64(p + field::kSlotTimestamp);
  s.chunk = Load64(p + field::kSlotOffset);
  return s;
}

// Age 0 is the oldest slot. ByAge gives a file offset, which RankOf turns into the rank that
// indexes the copy.
SlotView Inspection::SlotByAge(std::int64_t age) const {
  return SlotAtRank(ring().RankOf(ring().ByAge(age)));
}

bool Inspection::ForEachSlot(bool by_age, const std::function<bool(const SlotView&)>& visit) {
  if (!LoadRing()) return false;
  const std::int64_t n = Slots();
  for (std::int64_t i = 0; i < n && !_ring_read_failed; ++i)
    if (!visit(by_age ? SlotByAge(i) : SlotAtRank(i))) break;
  return !_ring_read_failed;
}

// True means that the chunk header was read into *c, not that it is sound: a bad capacity or
// length is added to *found and still returns true. Callers must therefore look at both.
// `referrer` is where an offset outside the data area is reported; later findings are placed at
// the chunk.
bool Inspection::LoadChunk(std::int64_t offset, std::int64_t referrer, const char* who,
                           bool of_list, ChunkView* c, std::vector<Violation>* found) {
  auto find = [&](Rule rule, std::int64_t at, std::string text) {
    found->push_back({rule, at, std::move(text), of_list});
  };
  const std::int64_t data_begin = _header._end_index_offset, data_end = _header._first_free_space;
  // Subtracting from the end keeps a huge damaged offset from overflowing, and leaves room for a
  // whole chunk header.
  if (offset < data_begin || offset > data_end - kChunkHeaderSize) {
    find(Rule::kChunkOutside, referrer,
         std::string(who) + " names chunk " + Str(offset) + ", outside the data area " +
             Str(data_begin) + ".." + Str(data_end));
    return false;
  }
  unsigned char raw[kChunkHeaderSize];
  if (!ReadAt(offset, raw, kChunkHeaderSize)) {
    find(Rule::kReadFailed, offset, "cannot read the chunk header at " + Str(offset));
    return false;
  }
  c->at = offset;
  format::LoadRecord(raw, &c->stored);
  c->timestamp = Load64(raw + field::kChunkTimestamp);
  c->capacity = Load64(raw + field::kChunkCapacity);
  c->length = Load64(raw + field::kChunkDataLen);
  // The test above makes the right side at least 0. One header can break both this rule and the
  // next: capacity -1 with length 0 is reported twice, the length being larger than the capacity.
  if (c->capacity < 0 || c->capacity > data_end - offset - kChunkHeaderSize)
    find(Rule::kChunkCapacity, offset,
         "chunk capacity " + Str(c->capacity) + " runs past the data area (ends at " +
             Str(data_end) + ")");
  if (c->length < 0 || c->length > c->capacity)
    find(Rule::kChunkLength, offset,
         "chunk holds " + Str(c->length) + " bytes, outside 0.." + Str(c->capacity));
  return true;
}

Rule Inspection::ReadChunk(std::int64_t offset, ChunkView* chunk, Violation* why) {
  if (!RingUsable()) {
    if (why) *why = {Rule::kHeader, 0, "the header does not describe a usable ring", false};
    return Rule::kHeader;
  }
  std::vector<Violation> found;
  ChunkView ignored;
  // The chunk serves as its own referrer. *chunk may be filled even when a rule is returned, as
  // capacity and length are judged after the header is copied.
  LoadChunk(offset, offset, "chunk", false, chunk ? chunk : &ignored, &found);
  if (found.empty()) return Rule::kNone;
  if (why) *why = found.front();
  return found.front().rule;
}

Rule Inspection::JudgeSlot(const SlotView& slot, ChunkView* chunk, Violation* why) {
  // A slot that names no chunk has nothing to judge. This comes before the ring test, and *chunk
  // is left untouched.
  if (slot.chunk == 0) return Rule::kNone;
  if (!RingUsable()) {
    if (why) *why = {Rule::kHeader, 0, "the header does not describe a usable ring", false};
    return Rule::kHeader;
  }
  std::vector<Violation> found;
  ChunkView c;
  const bool read = LoadChunk(slot.chunk, slot.at, "slot", false, &c, &found);
  if (chunk && read) *chunk = c;
  // The stamps are compared once the place and sizes hold. A slot stamped 0 has no time to
  // compare, so its chunk is judged by those alone.
  if (found.empty() && slot.timestamp != 0 && c.timestamp != slot.timestamp)
    found.push_back({Rule::kChunkStamp, slot.chunk,
                     "chunk stamp " + Str(c.timestamp) + " differs from its slot's (" +
                         Str(slot.timestamp) + " at " + Str(slot.at) + ")",
                     false});
  if (found.empty()) return Rule::kNone;
  if (why) *why = found.front();
  return found.front().rule;
}

// The chunk's length must have passed LoadChunk, as it drives the reads. A caller that passes
// payload_crc gets the sum even from a store without checksums; without it, such a store's payload
// is not read.
Rule Inspection::JudgePayload(const ChunkView& chunk, Violation* why, std::uint32_t* payload_crc) {
  const bool judged = format::HasChecksums(_header);
  if (!judged && payload_crc == nullptr) return Rule::kNone;
  // In pieces: the length is only known to lie inside the data area.
  constexpr std::int64_t kPiece = std::int64_t{1} << 18;
  const std::int64_t length = chunk.length;
  if (_piece.empty()) _piece.resize(static_cast<std::size_t>(kPiece));
  std::uint32_t crc = 0;
  for (std::int64_t done = 0; done < length;) {
    // With pieces of 262144 bytes, a payload of 600000 is read as 262144, 262144 and 75712, and
    // crc carries on from one to the next. A length of 0 skips the loop but is still compared
    // below, with crc 0.
    const std::int64_t n = std::min(length - done, kPiece);
    if (!ReadSummedAt(chunk.at + kChunkHeaderSize + done, _piece.data(), n, &crc)) {
      if (why)
        *why = {Rule::kReadFailed, chunk.at, "cannot read the payload of the chunk at " + Str(chunk.at),
                false};
      return Rule::kReadFailed;
    }
    done += n;
  }
  // Handed out before the comparison, so the caller has the sum on a mismatch as well, but not
  // after a failed read.
  if (payload_crc) *payload_crc = crc;
  // The stored checksum is the low 32 bits of _reserved; the cast drops the rest.
  if (!judged || static_cast<std::uint32_t>(chunk.stored._reserved) ==
                     format::ChunkChecksum(chunk.stored, crc))
    return Rule::kNone;
  if (why)
    *why = {Rule::kChunkChecksum, chunk.at, "chunk at " + Str(chunk.at) + " does not match its checksum",
            false};
  return Rule::kChunkChecksum;
}

// Follows the links and checks where they lead, but leaves the contents of the items to
// JudgeFreeItem and Judge. After a fault, walk.items still holds the items read up to it.
FreeWalk Inspection::WalkFreeList() {
  FreeWalk walk;
  if (!RingUsable()) {
    walk.fault = {Rule::kHeader, field::kFreeList, "the header does not describe a usable ring", true};
    return walk;
  }
  const std::int64_t data_begin = _header._end_index_offset, data_end = _header._first_free_space;
  if (data_end < data_begin) {
    walk.fault = {Rule::kHeader, field::kFirstFreeSpace, "the data area is not usable", true};
    return walk;
  }
  // A sound list cannot hold more items than fit in the data area.
  const std::int64_t bound = (data_end - data_begin) / kFreeItemSize;
  std::unordered_set<std::int64_t> seen;
  // `from` is where the current link is stored: first the header field, then the item last read.
  // Faults are placed there, because the link is wrong rather than its target.
  std::int64_t at = _header._free_list, from = field::kFreeList;
  while (at != 0) {
    if (at < data_begin || at > data_end - kFreeItemSize) {
      walk.fault = {from == field::kFreeList ? Rule::kHeader : Rule::kFreeLink, from,
                    from == field::kFreeList
                        ? "free list head " + Str(at) + " lies outside the data area"
                        : "free item links to " + Str(at) + ", outside the data area",
                    true};
      return walk;
    }
    // The set catches an offset met twice. The bound ends a chain of different offsets whose items
    // overlap, more of them than could lie side by side.
    if (!seen.insert(at).second || static_cast<std::int64_t>(seen.size()) > bound) {
      walk.fault = {Rule::kFreeCycle, from, "free list links back to item " + Str(at) + ": it is a cycle",
                    true};
      return walk;
    }
    unsigned char raw[kFreeItemSize];
    if (!ReadAt(at, raw, kFreeItemSize)) {
      walk.fault = {Rule::kReadFailed, at, "cannot read the free item at " + Str(at), true};
      return walk;
    }
    FreeItemView item;
    item.at = at;
    item.next = Load64(raw + field::kFreeNext);
    item.offset = Load64(raw + field::kFreeOffset);
    item.data = Load64(raw + field::kFreeData);
    item.size = Load64(raw + field::kFreeSize);
    walk.items.push_back(item);
    from = at;
    at = item.next;
  }
  return walk;
}

Rule Inspection::JudgeFreeItem(const FreeItemView& item, Violation* why) {
  std::vector<Violation> found;
  if (item.offset != item.at)
    found.push_back({Rule::kFreeOffset, item.at, "free item records its offset as " + Str(item.offset), true});
  if (item.data == 0) {
    if (item.size != 0)
      found.push_back({Rule::kFreeEmptySize, item.at, "empty free item has size " + Str(item.size), true});
  } else if (RingUsable()) {
    ChunkView c;
    // The offset check above may already have added a finding, so the count tells whether
    // LoadChunk added its own. The capacity is compared with the recorded size when it did not.
    const std::size_t before = found.size();
    if (LoadChunk(item.data, item.at, "free item", true, &c, &found) && found.size() == before &&
        c.capacity != item.size)
      found.push_back({Rule::kFreeSize, item.at,
                       "free item records size " + Str(item.size) + " for chunk " + Str(item.data) +
                           " of capacity " + Str(c.capacity),
                       true});
  }
  if (found.empty()) return Rule::kNone;
  if (why) *why = found.front();
  return found.front().rule;
}

void Inspection::NameExtentsIn(std::int64_t from, std::int64_t to, Scope scope,
                               const std::vector<FreeItemView>& items,
                               std::vector<Extent>* out) {
  // The records the judgement kept, as it kept them, whose extents begin
  // in [from, to): chunks read again, what they break already reported.
  const bool all = scope == Scope::kAll || scope == Scope::kPayloads;
  const format::Ring r = ring();
  const std::int64_t n = r.Slots();
  std::vector<Violation> ignored;
  ChunkView c;
  auto sound = [&](std::int64_t at, std::int64_t referrer, bool of_list) {
    ignored.clear();
    return LoadChunk(at, referrer, of_list ? "free item" : "slot", of_list, &c, &ignored) &&
           ignored.empty();
  };
  for (std::int64_t k = 0; k < n && !_ring_read_failed; ++k) {
    const SlotView s = SlotAtRank(k);
    if (s.chunk == 0 || s.chunk < from || s.chunk >= to) continue;
    const bool next_empty = r.Wrapped() && s.at == r.Cursor() && s.timestamp == 0;
    if (s.timestamp == 0 && !(!all || next_empty)) continue;
    if (sound(s.chunk, s.at, false))
      out->push_back({s.chunk, s.chunk + kChunkHeaderSize + c.capacity, s.at, false});
  }
  for (const FreeItemView& item : items) {
    if (item.at >= from && item.at < to) out->push_back({item.at, item.at + kFreeItemSize, item.at, true});
    if (item.data != 0 && item.data >= from && item.data < to && sound(item.data, item.at, true))
      out->push_back({item.data, item.data + kChunkHeaderSize + c.capacity, item.at, false});
  }
}

Judgement Inspection::Judge(Scope scope, std::size_t max_violations) {
  Judgement j;
  const bool payloads = scope == Scope::kPayloads && format::HasChecksums(_header);
  const bool all = scope == Scope::kAll || scope == Scope::kPayloads;
  auto find = [&](Violation v) {
    ++j.total;
    if (j.violations.size() < max_violations) j.violations.push_back(std::move(v));
  };
  // The structural rules decide at their first finding.
  auto done = [&] { return !all && j.total > 0; };
  if (all)
    for (const format::HeaderViolation& v : _verdict.violations)
      find({Rule::kHeader, v.offset, v.text, v.offset == field::kFreeList});
  if (!_verdict.ring_usable) return j;
  _read_failed = false;
  _figures_ready = false;
  // The space figures, gathered on the way: kept when nothing is broken.
  SpaceFigures figures;
  figures.file_bytes = _file_size;
  bool fits = true;
  if (!LoadRing()) {
    find({Rule::kReadFailed, _header._begin_index_offset, "cannot read the ring", false});
    return j;
  }
  const format::Ring r = ring();
  const std::int64_t n = r.Slots();
  const std::int64_t written = r.Written();
  j.slots = n;
  // The extents of every record the ring and the list name, for the overlap
  // test. At most `_overlap_budget` are held: past that they are only
  // counted by where they begin, and the test goes over the data area in
  // parts that each hold no more than that, naming the records of a part
  // again from the ring and the list.
  std::vector<Extent> extents;
  extents.reserve(static_cast<std::size_t>(
      std::min<std::int64_t>(std::min<std::int64_t>(n, kWindowSlots), _overlap_budget)));
  const std::int64_t data_begin = _header._end_index_offset;
  const std::int64_t data_bytes = std::max<std::int64_t>(_header._first_free_space - data_begin, 1);
  constexpr std::int64_t kParts = 4096;
  const std::int64_t part_bytes = data_bytes / kParts + 1;
  auto part_of = [&](std::int64_t begin) {
    return std::min<std::int64_t>(std::max<std::int64_t>(begin - data_begin, 0) / part_bytes,
                                  kParts - 1);
  };
  std::vector<std::int64_t> per_part;  // extents by where they begin, once counted only
  auto keep = [&](const Extent& e) {
    if (per_part.empty() && static_cast<std::int64_t>(extents.size()) < _overlap_budget) {
      extents.push_back(e);
      return;
    }
    if (per_part.empty()) {
      per_part.assign(static_cast<std::size_t>(kParts), 0);
      for (const Extent& x : extents) ++per_part[static_cast<std::size_t>(part_of(x.begin))];
      std::vector<Extent>().swap(extents);
    }
    ++per_part[static_cast<std::size_t>(part_of(e.begin))];
  };
  std::vector<Violation> found;
  auto take = [&] {
    for (Violation& v : found) find(std::move(v));
    found.clear();
  };

  for (std::int64_t k = 0; k < n && !done(); ++k) {
    if (_progress) _progress(k, n);
    const SlotView s = SlotAtRank(k);
    const std::int64_t age = r.AgeOf(s.at);
    // The oldest slot of a wrapped ring, the next to be replaced, reads as
    // empty when stamped 0; the chunk it names is the next write's.
    const bool next_empty = r.Wrapped() && s.at == r.Cursor() && s.timestamp == 0;
    if (all) {
      if (age < written) {
        if (s.timestamp == 0 && !next_empty)
          find({Rule::kSlotNeverWritten, s.at, "slot in the written part of the ring has never been written", false});
      } else if (s.timestamp != 0) {
        find({Rule::kSlotPastCursor, s.at, "slot past the cursor of a ring that has not wrapped is written", false});
      }
    }
    if (s.timestamp == 0 && !((!all || next_empty) && s.chunk != 0)) {
      if (s.chunk != 0) find({Rule::kSlotUnwrittenChunk, s.at, "unwritten slot names chunk " + Str(s.chunk), false});
      continue;
    }
    ++j.written_slots;
    if (s.chunk == 0) continue;
    ++j.slots_with_data;
    ChunkView c;
    const bool read = LoadChunk(s.chunk, s.at, "slot", false, &c, &found);
    const bool sound = read && found.empty();
    take();
    if (!sound) continue;
    if (all && s.timestamp != 0 && c.timestamp != s.timestamp) {
      find({Rule::kChunkStamp, s.chunk,
            "chunk stamp " + Str(c.timestamp) + " differs from its slot's (" + Str(s.timestamp) +
                " at " + Str(s.at) + ")",
            false});
    } else if (payloads && s.timestamp != 0) {
      // Every stamped slot, the ones past the cursor too: a write that
      // recovery rolls forward makes its slot one of the written.
      Violation why;
      const Rule payload = JudgePayload(c, &why);
      if (payload == Rule::kChunkChecksum)
        why.text = "slot " + Str(s.rank) + " (time " + Str(s.timestamp) +
                   "): chunk does not match its checksum";
      if (payload != Rule::kNone) find(std::move(why));
      else ++j.payloads_compared;
    }
    keep({s.chunk, s.chunk + kChunkHeaderSize + c.capacity, s.at, false});
    if (age < written && s.timestamp != 0) {
      ++figures.live_chunks;
      fits = fits && Add(figures.live_held, kChunkHeaderSize + c.capacity, &figures.live_held) &&
             Add(figures.live_capacity, c.capacity, &figures.live_capacity) &&
             Add(figures.live_size, c.length, &figures.live_size);
    }
  }

  if (all) {
    // Slot times never decrease from the oldest slot on; the header's times
    // are the oldest and the newest slot's.
    std::int64_t previous_time = 0, previous_at = 0, oldest = 0, newest = 0;
    std::int64_t seen = 0;
    for (std::int64_t age = 0; age < n; ++age) {
      const SlotView s = SlotByAge(age);
      if (s.timestamp == 0) continue;
      if (seen == 0) oldest = s.timestamp;
      newest = s.timestamp;
      if (seen > 0 && s.timestamp < previous_time) {
        find({Rule::kSlotOrder, s.at,
              "slot time " + Str(s.timestamp) + " is earlier than the one before it (" +
                  Str(previous_time) + " at " + Str(previous_at) + ")",
              false});
        previous_time = s.timestamp;
        previous_at = s.at;
        ++seen;
        // One report of the order is enough.
        for (++age; age < n; ++age) {
          const SlotView t = SlotByAge(age);
          if (t.timestamp != 0) newest = t.timestamp;
        }
        break;
      }
      previous_time = s.timestamp;
      previous_at = s.at;
      ++seen;
    }
    if (_header._first_time != oldest)
      find({Rule::kFirstTime, field::kFirstTime,
            "first time " + Str(_header._first_time) + " is not the oldest slot's (" + Str(oldest) + ")",
            false});
    if (_header._last_time != newest)
      find({Rule::kLastTime, field::kLastTime,
            "last time " + Str(_header._last_time) + " is not the newest slot's (" + Str(newest) + ")",
            false});
  }

  FreeWalk walk;
  if (!done() && _header._first_free_space >= _header._end_index_offset) {
    walk = WalkFreeList();
    for (const FreeItemView& item : walk.items) {
      ++figures.free_items;
      if (item.data != 0) {
        ++figures.free_chunks;
        fits = fits && Add(figures.free_bytes, item.size, &figures.free_bytes);
      }
    }
    for (const FreeItemView& item : walk.items) {
      if (done()) break;
      ++j.free_items;
      keep({item.at, item.at + kFreeItemSize, item.at, true});
      if (item.offset != item.at)
        find({Rule::kFreeOffset, item.at, "free item records its offset as " + Str(item.offset), true});
      if (item.data == 0) {
        if (item.size != 0)
          find({Rule::kFreeEmptySize, item.at, "empty free item has size " + Str(item.size), true});
        continue;
      }
      ++j.filled_free_items;
      ChunkView c;
      const bool read = LoadChunk(item.data, item.at, "free item", true, &c, &found);
      const bool sound = read && found.empty();
      take();
      if (!sound) continue;
      if (c.capacity != item.size)
        find({Rule::kFreeSize, item.at,
              "free item records size " + Str(item.size) + " for chunk " + Str(item.data) +
                  " of capacity " + Str(c.capacity),
              true});
      keep({item.data, item.data + kChunkHeaderSize + c.capacity, item.at, false});
    }
    // The header's own head was reported with the header.
    if (!done() && !walk.Whole() && walk.fault.rule != Rule::kHeader) find(walk.fault);
  }

  if (!done()) {
    auto named_by = [data_begin](const Extent& e) {
      return (e.referrer >= data_begin ? "free item " : "slot ") + Str(e.referrer);
    };
    auto kind = [&](const Extent& e) {
      return e.is_item ? std::string("free item") : "chunk named by " + named_by(e);
    };
    auto of_list = [data_begin](const Extent& e) { return e.is_item || e.referrer >= data_begin; };
    // Compare each record, in the order of the file, with the one reaching
    // furthest among those before it.
    bool reached = false;
    Extent reach{0, 0, 0, false};
    auto sweep = [&](std::vector<Extent>* part) {
      std::sort(part->begin(), part->end(), [](const Extent& a, const Extent& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.referrer < b.referrer;
      });
      for (const Extent& b : *part) {
        const Extent& a = reach;
        if (reached && b.begin < a.end) {
          const bool list = of_list(a) || of_list(b);
          if (a.begin == b.begin && !a.is_item && !b.is_item)
            find({Rule::kChunkNamedTwice, b.begin,
                  "chunk is named twice, by " + named_by(a) + " and by " + named_by(b), list});
          else
            find({Rule::kOverlap, b.begin, kind(b) + " overlaps " + kind(a) + " at " + Str(a.begin),
                  list});
        }
        if (!reached || b.end > a.end) reach = b;
        reached = true;
      }
    };
    if (per_part.empty()) {
      sweep(&extents);
    } else {
      // Parts of whole counted ranges, each within the budget where it can be.
      for (std::int64_t first = 0; first < kParts;) {
        std::int64_t last = first, count = per_part[static_cast<std::size_t>(first)];
        while (last + 1 < kParts &&
               count + per_part[static_cast<std::size_t>(last + 1)] <= _overlap_budget)
          count += per_part[static_cast<std::size_t>(++last)];
        if (count > 0) {
          std::vector<Extent> part;
          part.reserve(static_cast<std::size_t>(count));
          NameExtentsIn(first == 0 ? INT64_MIN : data_begin + first * part_bytes,
                        last == kParts - 1 ? INT64_MAX : data_begin + (last + 1) * part_bytes,
                        scope, walk.items, &part);
          sweep(&part);
        }
        first = last + 1;
      }
    }
  }
  // A slot that could not be read is no verdict on the store.
  if (_ring_read_failed)
    find({Rule::kReadFailed, _header._begin_index_offset, "cannot read the ring", false});
  else if (_read_failed && j.total == 0)
    find({Rule::kReadFailed, 0, "a read failed inside the file", false});
  if (j.total == 0 && _verdict.Sound()) {
    _figures = figures;
    _figures_fit = fits;
    _figures_ready = true;
  }
  return j;
}

bool Inspection::Space(SpaceFigures* figures, Violation* why) {
  if (!_verdict.Sound()) {
    if (why)
      *why = {Rule::kHeader, _verdict.violations.front().offset, _verdict.violations.front().text,
              false};
    return false;
  }
  // A judgement that found nothing broken has gathered the figures already.
  if (!_figures_ready) {
    // One violation is enough, since the caller is given the first. On success, this call leaves
    // the figures in _figures.
    const Judgement structure = Judge(Scope::kStructure, 1);
    if (!structure.Sound()) {
      if (why) *why = structure.First();
      return false;
    }
  }
  // The structure holds: every chunk lies whole in the data area and none
  // overlaps another, so the sums are bounded by the file. They were
  // checked all the same.
  if (!_figures_fit) {
    if (why) *why = {Rule::kOverlap, 0, "the chunks add up to more than a file can hold", false};
    return false;
  }
  *figures = _figures;
  return true;
}

bool InspectSettled(const char* path, OpenStatus* status,
                    const std::function<bool(Inspection&)>& read, int attempts) {
  OpenStatus ignored;
  if (status == nullptr) status = &ignored;
  attempts = std::max(attempts, 1);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::unique_ptr<Inspection> look = Inspection::Open(path, status);
    if (!look) return false;
    platform::File* file = look->_file;
    // The last look keeps writers out while it reads: a shared hold of the
    // lock each write takes. A writer waits that long, so it is the last
    // resort for a store written without pause.
    const bool held = attempt + 1 == attempts && attempts > 1 &&
                      file->Lock(format::kWriteLockAt, false, true) ==
                          platform::File::LockResult::kLocked;
    if (held && look->Settle() != OpenStatus::kOpen) return false;
    if (read(*look)) return true;
    // A writer under a whole-run claim takes no lock per write, so neither
    // the shared hold nor the lock's state says whether it was writing.
    const bool claimed = file->FindLock(format::kClaimLockAt, 1) >= 0;
    if ((held && !claimed) || attempt + 1 == attempts) return false;
    // Damage counts when no write was in progress: no writer holds the
    // write lock, and the header is still the one the reading began from.
    // Under a claim, a write in progress ends with its header in far less
    // than the wait below: a header that stays as it was through the wait
    // had no write under way.
    const bool writing = file->FindLock(format::kWriteLockAt, 1) >= 0;
    const format::Header before = look->header();
    if (!writing && look->Settle() == OpenStatus::kOpen && SameHeader(before, look->header())) {
      bool moved = false;
      for (int wait = 0; claimed && !moved && wait < kClaimedWriteWaits; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        moved = look->Settle() != OpenStatus::kOpen || !SameHeader(before, look->header());
      }
      if (!moved) return false;
    }
    if (attempt >= 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace inspect
}  // namespace korveth
