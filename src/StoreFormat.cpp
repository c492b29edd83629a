// The rules of a sound header. Every reader of the format judges a header
// here: the store on opening and reloading, the checker, the tool.
#include "korveth/StoreFormat.h"

#include "korveth/Crc32c.h"

namespace korveth {
namespace format {
namespace {

std::string Str(std::int64_t v) { return std::to_string(v); }

}  // namespace

// Lays the ring of 16-byte slots straight after the header and starts the data area, still empty,
// where the ring ends. A total time of 3600 with an interval of 60 gives 3600 * 16 / 60 = 960
// bytes of slots, so the ring ends 960 past the header size. Several members are set from others,
// so those must be declared first.
Header::Header(std::int64_t total_time, int interval)
    : _reserved1(0),
      _header_size(kHeaderSize),
      _total_time(total_time),
      _begin_index_offset(_header_size),
      // Unsound values are refused before a file is touched; they only must
      // not divide by zero or overflow here.
      _end_index_offset(interval != 0 && total_time <= kMaxTotalTime && total_time >= -kMaxTotalTime
                            ? kHeaderSize + (total_time * 16) / static_cast<std::int64_t>(interval)
                            : kHeaderSize),
      _index_offset(_begin_index_offset),
      _first_free_space(_end_index_offset),
      _recycling(0),
      _reserved2(0),
      _first_time(0),
      _last_time(0),
      _free_list(0),
      _interval_time(interval),
      _padding(0) {}

// The padding is zeroed along with the lengths, so a fresh chunk holds no indeterminate bytes
// there.
Chunk::Chunk()
    : _type(1),
      _padding1(),
      _timestamp(0),
      _flags_len(4),
      _padding2(),
      _flags(0),
      _total_data_len(0),
      _data_len(0),
      _reserved(0),
      _padding3() {}

// Continues the payload's checksum over the first kChunkSummed bytes of the stored header, so the
// payload must be summed first. Header bytes past that length do not change the result.
std::uint32_t ChunkChecksum(const Chunk& chunk, std::uint32_t payload_crc) {
  unsigned char bytes[kChunkHeaderSize];
  StoreRecord(bytes, chunk);
  return crc32c::Extend(payload_crc, bytes, kChunkSummed);
}

// A negative size counts as an empty payload; cast unchecked, it would become a huge length.
std::uint32_t ChunkChecksum(const Chunk& chunk, const void* payload, std::int64_t size) {
  return ChunkChecksum(chunk, crc32c::Value(payload, size > 0 ? static_cast<std::size_t>(size) : 0));
}

// Full laps times slots, plus the cursor's rank: 2 laps of 60 slots and rank 5 make 125 writes.
// `fits` is set only once the whole count is known to be sound.
WriteCount CountWrites(const Header& h) {
  WriteCount count;
  const std::int64_t begin = h._begin_index_offset;
  const std::int64_t end = h._end_index_offset;
  const std::int64_t at = h._index_offset;
  // With `begin` pinned and `end` above it, the subtractions cannot overflow.
  if (begin != kRingBegin || end <= begin || (end - begin) % kSlotSize != 0 || at < begin ||
      at >= end || (at - begin) % kSlotSize != 0)
    return count;
  const Ring ring(h);
  // Must come before the product below, since signed overflow is undefined.
  if (!LapCountFits(h._recycling, ring.Slots())) return count;
  count.writes = h._recycling * ring.Slots() + ring.CursorRank();
  count.fits = true;
  return count;
}

// Judges in stages, each relying on what the earlier ones established, and collects several
// violations per stage. A negative `file_size` means unknown and skips the comparisons with it. A
// wrong header size, wrap count or free list head is reported but leaves the ring usable.
HeaderVerdict JudgeHeader(const Header& h, std::int64_t file_size) {
  HeaderVerdict v;
  auto find = [&v](std::int64_t offset, std::string text) {
    v.violations.push_back({offset, std::move(text)});
  };
  const bool known_size = file_size >= 0;

  if (h._header_size != kHeaderSize)
    find(at::kHeaderSizeField, "header size is " + Str(h._header_size) + ", not 104");
  if (h._begin_index_offset != kRingBegin) {
    find(at::kBeginIndex, "first slot offset is " + Str(h._begin_index_offset) + ", not 104");
    v.ring_usable = false;
  }
  if (h._interval_time <= 0) {
    find(at::kInterval, "interval is " + Str(h._interval_time) + ", not positive");
    v.ring_usable = false;
  }
  // The interval is tested first so that the remainder never divides by zero.
  if (h._total_time <= 0 || (h._interval_time > 0 && h._total_time % h._interval_time != 0)) {
    find(at::kTotalTime,
         "total time " + Str(h._total_time) + " is not a positive multiple of the interval");
    v.ring_usable = false;
  }
  // The slot count below divides by the interval, which is known to be positive only past this
  // point.
  if (!v.ring_usable) return v;

  // The ring holds one slot per interval. Compared as slot counts, so that
  // no product can overflow.
  const std::int64_t begin = h._begin_index_offset;
  const std::int64_t end = h._end_index_offset;
  const std::int64_t slots = h._total_time / h._interval_time;
  if (end <= begin || (end - begin) % kSlotSize != 0) {
    find(at::kEndIndex,
         "end of the ring " + Str(end) + " does not close a ring of whole slots");
    v.ring_usable = false;
  } else if ((end - begin) / kSlotSize != slots) {
    // The expected end is worked out only if it fits in 64 bits; otherwise words replace the
    // number.
    find(at::kEndIndex,
         "end of the ring is " + Str(end) + ", total time and interval give " +
             (slots <= (INT64_MAX - kRingBegin) / kSlotSize
                  ? Str(kRingBegin + slots * kSlotSize)
                  : std::string("an offset past the largest file")));
    v.ring_usable = false;
  } else if (known_size && end > file_size) {
    find(at::kEndIndex, "ring ends at " + Str(end) + ", past the end of the file (" +
                            Str(file_size) + ")");
    v.ring_usable = false;
  }
  if (!v.ring_usable) return v;

  // `end` is exclusive: a cursor there must already have wrapped to `begin`.
  if (h._index_offset < begin || h._index_offset >= end ||
      (h._index_offset - begin) % kSlotSize != 0) {
    find(at::kIndex, "cursor " + Str(h._index_offset) + " is not a slot of the ring");
    v.ring_usable = false;
  }
  // Equality with `end` is sound and means an empty data area.
  if (h._first_free_space < end || (known_size && h._first_free_space > file_size)) {
    find(at::kFirstFreeSpace, "end of the data area " + Str(h._first_free_space) +
                                  " lies outside " + Str(end) + ".." +
                                  (known_size ? Str(file_size) : std::string("the file's end")));
    v.ring_usable = false;
  }
  if (h._recycling < 0) {
    find(at::kRecycling, "wrap count " + Str(h._recycling) + " is negative");
  } else if (!LapCountFits(h._recycling, slots)) {
    // No writer gets there: the count of writes would not fit in 64 bits.
    find(at::kRecycling,
         "wrap count " + Str(h._recycling) + " gives a count of writes past 64 bits");
  }
  // Zero means no list. Otherwise a whole item must fit between the head and the end of the data
  // area. The first test skips a data area already reported above and keeps the subtraction from
  // overflowing.
  if (h._first_free_space >= end && h._free_list != 0 &&
      (h._free_list < end || h._free_list > h._first_free_space - kFreeItemSize)) {
    find(at::kFreeList, "free list head " + Str(h._free_list) + " lies outside the data area");
  }
  return v;
}

}  // namespace format
}  // namespace korveth
