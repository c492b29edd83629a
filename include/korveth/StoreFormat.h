// The store file's format, known in this one place: record sizes, field
// offsets, little-endian loads and stores, the geometry of the index ring,
// and the rules of a sound header.
//
// The library, the checker, the tool, the benchmarks and the tests all read
// the format from here. Nothing in this header touches a file.
#ifndef KORVETH_STOREFORMAT_H
#define KORVETH_STOREFORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korveth/Export.h"

namespace korveth {
namespace format {

// The file's records. Their bytes in the file are exactly their fields,
// little-endian; padding is explicit and zero in every record built here.
// The store names them by their historical names (`reg_idx_header`,
// `reg_idx`, `reg_data`, `reg_free`).

// The header, at offset 0 (104 bytes).
struct KORVETH_EXPORT Header {
  std::int64_t _reserved1;
  std::int64_t _header_size;         // 104
  std::int64_t _total_time;          // seconds that the ring covers
  std::int64_t _begin_index_offset;  // first slot of the ring (104)
  std::int64_t _end_index_offset;    // just past the last slot; start of the data area
  std::int64_t _index_offset;        // the writer's cursor: the slot the next write stores
  std::int64_t _first_free_space;    // end of the data area, where records are appended
  std::int64_t _recycling;           // times the cursor has wrapped to the first slot
  std::int64_t _reserved2;
  std::int64_t _first_time;     // stamp of the oldest stored slot
  std::int64_t _last_time;      // stamp of the newest stored slot
  std::int64_t _free_list;      // first free item, 0 for none
  std::int32_t _interval_time;  // seconds per slot
  std::int32_t _padding;

  // The header of a new store for `total_time` seconds in slots of `interval` seconds.
  Header(std::int64_t total_time, int interval);
  Header(const Header&) = default;
  Header& operator=(const Header&) = default;
};

// One index slot (16 bytes). A `_timestamp` of 0 marks a slot never written;
// an `_offset` of 0 a slot written without data.
struct Slot {
  std::int64_t _timestamp;
  std::int64_t _offset;  // offset of the slot's chunk header, 0 for none

  Slot() : _timestamp(0), _offset(0) {}
  Slot(const Slot&) = default;
  Slot& operator=(const Slot&) = default;
};

// The header of a data chunk (48 bytes), followed in the file by
// `_total_data_len` bytes of payload space of which `_data_len` are in use.
struct KORVETH_EXPORT Chunk {
  std::int16_t _type;
  std::uint8_t _padding1[6];
  std::int64_t _timestamp;
  std::uint8_t _flags_len;
  std::uint8_t _padding2[3];
  std::int32_t _flags;
  std::int64_t _total_data_len;  // capacity, fixed when the chunk is appended
  std::int64_t _data_len;        // bytes in use
  std::int32_t _reserved;
  std::uint8_t _padding3[4];

  // `_type` 1, `_flags_len` 4, other fields 0. `_timestamp` is also 0 here,
  // though every use sets it or reads the record first.
  Chunk();
  Chunk(const Chunk&) = default;
  Chunk& operator=(const Chunk&) = default;
};

// One free item (32 bytes) of the free list. Empty when `_data` is 0.
struct FreeItem {
  std::int64_t _next;    // next item, 0 for the last
  std::int64_t _offset;  // this item's own offset
  std::int64_t _data;    // the freed chunk, 0 when empty
  std::int64_t _size;    // that chunk's capacity, 0 when empty

  FreeItem() : _next(0), _offset(0), _data(0), _size(0) {}
  FreeItem(const FreeItem&) = default;
  FreeItem& operator=(const FreeItem&) = default;
};

// Record sizes in the file.
constexpr std::int64_t kHeaderSize = sizeof(Header);
constexpr std::int64_t kSlotSize = sizeof(Slot);
constexpr std::int64_t kChunkHeaderSize = sizeof(Chunk);
constexpr std::int64_t kFreeItemSize = sizeof(FreeItem);
// The first slot of every ring lies right after the header.
constexpr std::int64_t kRingBegin = kHeaderSize;

// Field offsets, from the records themselves.
namespace at {
constexpr std::int64_t kHeaderSizeField = offsetof(Header, _header_size);
constexpr std::int64_t kTotalTime = offsetof(Header, _total_time);
constexpr std::int64_t kBeginIndex = offsetof(Header, _begin_index_offset);
constexpr std::int64_t kEndIndex = offsetof(Header, _end_index_offset);
constexpr std::int64_t kIndex = offsetof(Header, _index_offset);
constexpr std::int64_t kFirstFreeSpace = offsetof(Header, _first_free_space);
constexpr std::int64_t kRecycling = offsetof(Header, _recycling);
constexpr std::int64_t kFirstTime = offsetof(Header, _first_time);
constexpr std::int64_t kLastTime = offsetof(Header, _last_time);
constexpr std::int64_t kFreeList = offsetof(Header, _free_list);
constexpr std::int64_t kInterval = offsetof(Header, _interval_time);

constexpr std::int64_t kSlotTimestamp = offsetof(Slot, _timestamp);
constexpr std::int64_t kSlotOffset = offsetof(Slot, _offset);

constexpr std::int64_t kChunkType = offsetof(Chunk, _type);
constexpr std::int64_t kChunkTimestamp = offsetof(Chunk, _timestamp);
constexpr std::int64_t kChunkFlagsLen = offsetof(Chunk, _flags_len);
constexpr std::int64_t kChunkFlags = offsetof(Chunk, _flags);
constexpr std::int64_t kChunkCapacity = offsetof(Chunk, _total_data_len);
constexpr std::int64_t kChunkDataLen = offsetof(Chunk, _data_len);

// Where a store with checksums says so, and where each chunk keeps its sum.
constexpr std::int64_t kChecksums = offsetof(Header, _reserved2);
constexpr std::int64_t kChunkChecksum = offsetof(Chunk, _reserved);

constexpr std::int64_t kFreeNext = offsetof(FreeItem, _next);
constexpr std::int64_t kFreeOffset = offsetof(FreeItem, _offset);
constexpr std::int64_t kFreeData = offsetof(FreeItem, _data);
constexpr std::int64_t kFreeSize = offsetof(FreeItem, _size);
}  // namespace at

// The file holds the records' bytes as they lie in memory, so their layout
// is fixed here once and for all.
#if defined(__BYTE_ORDER__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the store file is little-endian");
#elif !defined(_WIN32)
#error "cannot tell the byte order of this platform"
#endif

static_assert(kHeaderSize == 104 && kSlotSize == 16 && kChunkHeaderSize == 48 &&
                  kFreeItemSize == 32,
              "record sizes of the store file");
static_assert(offsetof(Header, _reserved1) == 0 && at::kHeaderSizeField == 8 &&
                  at::kTotalTime == 16 && at::kBeginIndex == 24 && at::kEndIndex == 32 &&
                  at::kIndex == 40 && at::kFirstFreeSpace == 48 && at::kRecycling == 56 &&
                  offsetof(Header, _reserved2) == 64 && at::kFirstTime == 72 &&
                  at::kLastTime == 80 && at::kFreeList == 88 && at::kInterval == 96 &&
                  offsetof(Header, _padding) == 100,
              "header field offsets");
static_assert(at::kSlotTimestamp == 0 && at::kSlotOffset == 8, "slot field offsets");
static_assert(at::kChunkType == 0 && offsetof(Chunk, _padding1) == 2 && at::kChunkTimestamp == 8 &&
                  at::kChunkFlagsLen == 16 && offsetof(Chunk, _padding2) == 17 &&
                  at::kChunkFlags == 20 && at::kChunkCapacity == 24 && at::kChunkDataLen == 32 &&
                  offsetof(Chunk, _reserved) == 40 && offsetof(Chunk, _padding3) == 44,
              "chunk header field offsets");
static_assert(at::kFreeNext == 0 && at::kFreeOffset == 8 && at::kFreeData == 16 &&
                  at::kFreeSize == 24,
              "free item field offsets");

// Little-endian loads and stores at any alignment.
inline std::int64_t Load64(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return static_cast<std::int64_t>(v);
}
inline std::int32_t Load32(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
  return static_cast<std::int32_t>(v);
}
inline void Store64(void* p, std::int64_t value) {
  unsigned char* b = static_cast<unsigned char*>(p);
  std::uint64_t v = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i, v >>= 8) b[i] = static_cast<unsigned char>(v);
}
inline void Store32(void* p, std::int32_t value) {
  unsigned char* b = static_cast<unsigned char*>(p);
  std::uint32_t v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i, v >>= 8) b[i] = static_cast<unsigned char>(v);
}

// A record from its stored bytes, and back. The records' bytes are their
// fields on the little-endian hosts the store runs on.
template <typename R>
void LoadRecord(const void* p, R* r) {
  std::memcpy(static_cast<void*>(r), p, sizeof(R));
}
template <typename R>
void StoreRecord(void* p, const R& r) {
  std::memcpy(p, static_cast<const void*>(&r), sizeof(R));
}

// Payload checksums, chosen when a store is created. A store that has them
// holds kChecksumsCrc32c in the header's `_reserved2` (zero in every other
// store); each chunk then keeps in its `_reserved` field the CRC-32C of its
// payload in use followed by the chunk header's first kChunkSummed bytes
// (everything before `_reserved`), so that a flipped byte in the lengths,
// the stamp or the payload shows. Any other value of `_reserved2` reads as
// "no checksums".
constexpr std::int64_t kChecksumsCrc32c = 1;
constexpr std::int64_t kChunkSummed = 40;
static_assert(kChunkSummed == at::kChunkChecksum, "the sum covers the header before it");

inline bool HasChecksums(const Header& h) { return h._reserved2 == kChecksumsCrc32c; }

// The sum a chunk with header `chunk` keeps, from the CRC-32C of its
// payload in use (crc32c::Value of its `_data_len` bytes).
KORVETH_EXPORT std::uint32_t ChunkChecksum(const Chunk& chunk, std::uint32_t payload_crc);
// The same from the payload's bytes.
KORVETH_EXPORT std::uint32_t ChunkChecksum(const Chunk& chunk, const void* payload,
                                           std::int64_t size);
// Whether the sum in `chunk` is the one of its header and its `_data_len`
// bytes of payload at `payload`.
inline bool ChunkMatches(const Chunk& chunk, const void* payload) {
  return static_cast<std::uint32_t>(chunk._reserved) ==
         ChunkChecksum(chunk, payload, chunk._data_len);
}

// A reader beside a writer loads the header until two loads agree: the
// writer stores it whole and last, so two equal loads are one write's. At
// most kHeaderLoads loads after the first. `load(bytes)` copies the header's
// kHeaderSize bytes into `bytes`, false when it cannot. Returns 1 when two
// loads agreed (`bytes` holds them), 0 when none did (`bytes` holds the
// last), -1 when a load failed. Every reader of the format settles a header
// this way.
constexpr int kHeaderLoads = 64;
template <typename Load>
int LoadSettledHeader(Load&& load, unsigned char* bytes) {
  if (!load(bytes)) return -1;
  for (int i = 0; i < kHeaderLoads; ++i) {
    alignas(8) unsigned char again[kHeaderSize];
    if (!load(again)) return -1;
    if (std::memcmp(again, bytes, sizeof again) == 0) return 1;
    std::memcpy(bytes, again, sizeof again);
  }
  return 0;
}

// The geometry of the index ring that a header describes. Offsets are file
// offsets of slots; a rank is a slot's place in the ring (0 for the first
// slot), an age its place from the oldest written slot (0 for the oldest).
// Only meaningful for a header that breaks none of the ring rules below.
class Ring {
 public:
  explicit Ring(const Header& h)
      : _begin(h._begin_index_offset),
        _end(h._end_index_offset),
        _cursor(h._index_offset),
        _wrapped(h._recycling > 0) {}

  // Slots in the ring.
  std::int64_t Slots() const { return (_end - _begin) / kSlotSize; }
  std::int64_t Begin() const { return _begin; }
  std::int64_t End() const { return _end; }
  // The slot under the writer's cursor: the one the next write stores.
  std::int64_t Cursor() const { return _cursor; }
  std::int64_t CursorRank() const { return RankOf(_cursor); }
  // Whether the cursor has wrapped at least once.
  bool Wrapped() const { return _wrapped; }

  // The last slot of the ring.
  std::int64_t Last() const { return _end - kSlotSize; }
  std::int64_t SlotAt(std::int64_t rank) const { return _begin + rank * kSlotSize; }
  std::int64_t RankOf(std::int64_t offset) const { return (offset - _begin) / kSlotSize; }
  std::int64_t Next(std::int64_t offset) const {
    return offset + kSlotSize >= _end ? _begin : offset + kSlotSize;
  }
  std::int64_t Previous(std::int64_t offset) const {
    return offset <= _begin ? _end - kSlotSize : offset - kSlotSize;
  }
  // Slots written so far: all of them once wrapped, else those before the cursor.
  std::int64_t Written() const { return _wrapped ? Slots() : CursorRank(); }
  // The oldest written slot: under the cursor once wrapped, else the first.
  std::int64_t Oldest() const { return _wrapped ? _cursor : _begin; }
  // The newest written slot: the one before the cursor (meaningless while
  // nothing is written).
  std::int64_t Newest() const { return Previous(_cursor); }
  // The slot `age` places after the oldest, wrapping at the end of the ring.
  std::int64_t ByAge(std::int64_t age) const {
    std::int64_t rank = RankOf(Oldest()) + age % Slots();
    if (rank >= Slots()) rank -= Slots();
    return SlotAt(rank);
  }
  // The age of the slot at `offset`: 0 for the oldest.
  std::int64_t AgeOf(std::int64_t offset) const {
    std::int64_t age = RankOf(offset) - RankOf(Oldest());
    return age < 0 ? age + Slots() : age;
  }

 private:
  std::int64_t _begin;
  std::int64_t _end;
  std::int64_t _cursor;
  bool _wrapped;
};

// The writer's count of writes that a header records. Write n (0 for the
// first) stores the slot of rank n modulo the ring, so the count is the
// wrap count x slots + the cursor's rank. Every reader beside a writer, the
// inspection layer, the follower and the writer take it from here.
struct WriteCount {
  std::int64_t writes = 0;  // meaningful only when `fits`
  // The ring has whole slots, the cursor is one of them, the wrap count is
  // not negative, and the count of every write of the current lap, up to
  // the one that stores the ring's last slot, fits in 64 bits.
  bool fits = false;
};
KORVETH_EXPORT WriteCount CountWrites(const Header& header);
// Whether `wraps` laps of a ring of `slots` slots count in 64 bits: every
// count wraps x slots + rank, rank up to slots - 1, fits. The writer asks
// before it starts a lap.
constexpr bool LapCountFits(std::int64_t wraps, std::int64_t slots) {
  return wraps >= 0 && slots > 0 && wraps <= (INT64_MAX - (slots - 1)) / slots;
}

// One broken rule: the offset of the header field at fault and a sentence
// that says what is wrong.
struct HeaderViolation {
  std::int64_t offset = 0;
  std::string text;
};

// What the header rules say of one header.
struct HeaderVerdict {
  // Every rule broken, in the order the rules are listed.
  std::vector<HeaderViolation> violations;
  // The ring (its bounds, the cursor and the data area) can be trusted
  // enough to read slots and chunks through it. False stops the rules that
  // depend on it; true with violations means only independent fields broke.
  bool ring_usable = true;

  bool Sound() const { return violations.empty(); }
};

// The rules of a sound header, one list for every reader of the format:
// - the header size is 104 and the first slot lies at 104;
// - the interval is positive, and the total time a positive multiple of it;
// - the ring ends after whole slots, one per interval of the total time,
//   and not past the end of the file;
// - the cursor is a slot of the ring;
// - the data area begins at the end of the ring and ends inside the file;
// - the wrap count is not negative, and its count of writes (CountWrites)
//   fits in 64 bits;
// - the free list is empty or starts at an item inside the data area.
// The stored times are not judged: a writer whose clock stepped back leaves
// `_first_time` after `_last_time`, and that store is sound. `file_size` < 0
// leaves out the comparisons with the file's size. Overflow-safe for any
// field values.
KORVETH_EXPORT HeaderVerdict JudgeHeader(const Header& header, std::int64_t file_size);

// Whether `v` says that the header describes no store at all: its size
// field or the place of its ring is wrong, as in any file that is not a
// store. A header that breaks only other rules is that of a damaged store.
inline bool DescribesNoStore(const HeaderViolation& v) {
  return v.offset == at::kHeaderSizeField || v.offset == at::kBeginIndex;
}

// Bytes far past any store's data whose advisory locks the writers share
// (nothing is ever read or written there): the lock each operation that
// writes the file holds while it runs, the whole-run writer claim, and the
// shared lock that every object open for writing holds while it is open.
// The claim's holder also locks the byte at kClaimOwnerAt plus its process
// id, so that a refused claimant can tell who holds it.
constexpr std::int64_t kWriteLockAt = std::int64_t{1} << 62;
constexpr std::int64_t kClaimLockAt = kWriteLockAt + 1;
constexpr std::int64_t kOpenLockAt = kWriteLockAt + 2;
constexpr std::int64_t kClaimOwnerAt = kWriteLockAt + (std::int64_t{1} << 32);
constexpr std::int64_t kClaimOwnerSpan = std::int64_t{1} << 32;

// The largest total time whose ring, at one slot per second, ends at an
// offset that fits in 64 bits.
constexpr std::int64_t kMaxTotalTime = (INT64_MAX - kHeaderSize) / kSlotSize;

// The bytes a new store's file holds before its first write: the header and
// one empty slot per second of total time, whatever the interval. For a
// total time up to kMaxTotalTime; past it the count does not fit in 64 bits.
constexpr std::int64_t NewStoreBytes(std::int64_t total_time) {
  return kHeaderSize + (total_time > 1 ? total_time : 1) * kSlotSize;
}
// The largest file a new store may make (32 GiB, a total time of about 68
// years): past it a total time is a mistake (a typo, a damaged dump or
// header) rather than a plan. Creation refuses it, and a file larger than
// the free space of its file system.
constexpr std::int64_t kMaxNewStoreBytes = std::int64_t{1} << 35;
// The largest total time a new store may have.
constexpr std::int64_t kMaxNewTotalTime = (kMaxNewStoreBytes - kHeaderSize) / kSlotSize;

}  // namespace format
}  // namespace korveth

#endif  // KORVETH_STOREFORMAT_H
