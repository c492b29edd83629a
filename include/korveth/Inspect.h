// A read-only look at a store file, and the rules of a sound store.
//
// Every part that reads a store without being the store (the checker, the
// structural check of a store reopened for writing, compaction's plan, the
// tool's info, slots, cat and salvage, the Python module's info() and len())
// reads and judges it here, so that they all agree on what is damaged. What
// each part does with a verdict (report, refuse, mend, skip or save) is its
// own policy; docs/design.md lists them.
//
// An `Inspection` never writes: it opens its file read-only through the
// current platform Env, which refuses anything but a regular file without
// blocking on it. Every loop is bounded by the records the file can hold and
// every sum over a value read from the file is checked for overflow, so a
// hostile file costs at most time and memory in proportion to its size. The
// ring is read a window of slots at a time (256 KiB), never whole; chunk
// headers and free items are read from the file's mapping where the platform
// has one.
//
// An inspection is a snapshot: the header is loaded until two loads agree,
// and the file's size is taken after it, so a writer appending meanwhile
// cannot make the header look as if it ran past the file. The ring and the
// records it names are read after that. A writer working at the same time
// may change them under the reader: `InspectSettled` retries such a reading
// and only reports damage that holds still.
//
// Not thread-safe: one thread uses one Inspection at a time.
#ifndef KORVETH_INSPECT_H
#define KORVETH_INSPECT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "korveth/Export.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"

namespace korveth {
namespace inspect {

// The rules of a sound store, one identifier each. `RuleName` gives each a
// stable name for reports and JSON ("chunk-stamp").
enum class Rule {
  kNone = 0,
  kHeader,             // a header rule of format::JudgeHeader
  kSlotNeverWritten,   // a slot of the written part of the ring is unwritten
  kSlotPastCursor,     // a slot past the cursor of a ring that never wrapped is written
  kSlotUnwrittenChunk, // an unwritten slot names a chunk
  kChunkOutside,       // a chunk named by a slot or free item lies outside the data area
  kChunkCapacity,      // a chunk's capacity runs past the data area
  kChunkLength,        // a chunk holds more than its capacity, or a negative length
  kChunkStamp,         // a chunk's stamp differs from its slot's
  kChunkNamedTwice,    // two slots, or a slot and a free item, name one chunk
  kOverlap,            // two records overlap
  kFreeLink,           // a free item links outside the data area
  kFreeCycle,          // the free list links back to an item it holds
  kFreeOffset,         // a free item records another offset as its own
  kFreeEmptySize,      // an empty free item records a size
  kFreeSize,           // a free item records a size other than its chunk's capacity
  kSlotOrder,          // slot times decrease from the oldest slot on
  kFirstTime,          // the header's first time is not the oldest slot's
  kLastTime,           // the header's last time is not the newest slot's
  kChunkChecksum,      // a chunk of a store with checksums does not match its sum
  kReadFailed,         // a read inside the file failed (last: not a rule of the store)
};

// "header", "slot-never-written", ... "read-failed"; "none" for kNone.
KORVETH_EXPORT const char* RuleName(Rule rule);

// One broken rule: which, the file offset of the record or header field at
// fault, and a sentence that says what is wrong.
struct Violation {
  Rule rule = Rule::kNone;
  std::int64_t offset = 0;
  std::string text;
  // The fault lies in the free list or in a record it names (as opposed to
  // the header or the ring and what the slots name).
  bool of_free_list = false;
};

// A slot of the ring as stored.
struct SlotView {
  std::int64_t at = 0;         // file offset of the slot
  std::int64_t rank = 0;       // place in the ring, 0 for the first slot
  std::int64_t timestamp = 0;  // 0 for a slot never written
  std::int64_t chunk = 0;      // offset of the chunk header it names, 0 for none
};

// A chunk header as stored.
struct ChunkView {
  std::int64_t at = 0;
  std::int64_t timestamp = 0;
  std::int64_t capacity = 0;  // `_total_data_len`
  std::int64_t length = 0;    // `_data_len`
  format::Chunk stored;       // the whole header, its sum (`_reserved`) with it
};

// A free item as stored.
struct FreeItemView {
  std::int64_t at = 0;
  std::int64_t next = 0;
  std::int64_t offset = 0;
  std::int64_t data = 0;  // chunk it records, 0 for an empty item
  std::int64_t size = 0;
};

// The free list as walked: every item reached, in list order, and the first
// rule the list itself breaks (a link out of the data area, a cycle, a failed
// read), after which the walk stopped. Items are not judged beyond what the
// walk needs; `JudgeFreeItem` judges one.
struct FreeWalk {
  std::vector<FreeItemView> items;
  Violation fault;
  bool Whole() const { return fault.rule == Rule::kNone; }
};

// The space a store takes, from the chunks its written slots name and its
// free list. Figures of a damaged store are not made: see `Space`.
struct SpaceFigures {
  std::int64_t file_bytes = 0;
  std::int64_t live_chunks = 0;    // chunks the written slots name
  std::int64_t live_held = 0;      // bytes those take, their headers included
  std::int64_t live_capacity = 0;  // their capacity
  std::int64_t live_size = 0;      // their payload
  std::int64_t free_items = 0;     // items of the free list
  std::int64_t free_chunks = 0;    // items that record a freed chunk
  std::int64_t free_bytes = 0;     // capacity of those chunks
  // file_bytes / live_size; 0 while nothing is held.
  double FilePerLive() const {
    return live_size > 0 ? static_cast<double>(file_bytes) / static_cast<double>(live_size) : 0.0;
  }
};

// Which rules `Judge` applies.
enum class Scope {
  // Every rule: what the checker reports.
  kAll,
  // The rules a writer depends on: every chunk a slot or a free item names
  // lies inside the data area with sound lengths, no two records overlap and
  // the free list is whole. Unwritten slots that name a chunk count, since a
  // write takes the chunk of the slot under the cursor whatever its stamp.
  // Stamps and times are not judged.
  kStructure,
  // Every rule, and in a store with checksums every stamped slot's payload
  // against its chunk's sum (`JudgePayload`): what `check --deep` reports.
  // Reads every payload once.
  kPayloads,
};

// The message the library throws for a store that breaks `v`'s rule:
// "Damaged store header." for the header and its stored times, "Damaged free
// list." for the free list and what it names, "Damaged data chunk." for the
// ring and the chunks its slots name.
KORVETH_EXPORT const char* DamageMessage(const Violation& v);

// What `Judge` found: the violations in the order found, at most
// `max_violations` of them, `total` counting all.
struct Judgement {
  std::vector<Violation> violations;
  std::int64_t total = 0;
  // What was seen; 0 where the judgement did not get that far.
  std::int64_t slots = 0;
  std::int64_t written_slots = 0;
  std::int64_t slots_with_data = 0;
  std::int64_t free_items = 0;
  std::int64_t filled_free_items = 0;
  // Payloads found to match their sums (Scope::kPayloads).
  std::int64_t payloads_compared = 0;

  bool Sound() const { return total == 0; }
  // The first violation; a kNone one when sound.
  Violation First() const { return violations.empty() ? Violation() : violations.front(); }
};

// Why a file could not be inspected.
enum class OpenStatus {
  kOpen,        // inspected
  kCannotOpen,  // not opened for reading: missing, unreadable, not a regular file
  kTooShort,    // shorter than a store header (104 bytes)
  kCannotRead,  // a read or the file's size failed
  kUnsettled,   // the header kept changing under a writer
};

// "cannot open the file for reading", "file is shorter than a store header
// (104 bytes)", ... ; "" for kOpen.
KORVETH_EXPORT const char* OpenStatusText(OpenStatus status);

// Copies into `buffer` the bytes of [offset, offset + length) that the caller
// holds newer than the file: the writer's own unwritten bytes.
using Overlay = std::function<void(std::int64_t offset, void* buffer, std::int64_t length)>;

class KORVETH_EXPORT Inspection {
 public:
  // Opens `path` read-only through the current Env and takes the header
  // snapshot. Returns null with `*status` telling why it could not, and
  // `*file_size` (optional) the file's size where it could be told, else 0;
  // never throws for what the file holds (std::bad_alloc only).
  static std::unique_ptr<Inspection> Open(const char* path, OpenStatus* status,
                                          std::int64_t* file_size = nullptr);

  // An inspection of a file the caller has open and keeps open (not owned),
  // with the header the caller holds and the file's size; `overlay`, when
  // set, lays the caller's newer bytes over every read. Moves the file's
  // position.
  Inspection(platform::File* file, const format::Header& header, std::int64_t file_size,
             Overlay overlay = Overlay());
  ~Inspection();
  Inspection(const Inspection&) = delete;
  Inspection& operator=(const Inspection&) = delete;

  // The header snapshot and the file's size taken after it.
  const format::Header& header() const { return _header; }
  std::int64_t file_size() const { return _file_size; }
  // The header rules' verdict for that size.
  const format::HeaderVerdict& header_verdict() const { return _verdict; }
  // Whether the ring can be walked: the header's ring rules hold. Every call
  // below that walks the ring needs it and finds nothing without it.
  bool RingUsable() const { return _verdict.ring_usable; }
  // The ring's geometry; meaningful only when RingUsable().
  format::Ring ring() const { return format::Ring(_header); }

  // Slots in the ring, and slots written so far (0 without a usable ring).
  std::int64_t Slots() const;
  std::int64_t Written() const;
  // Writes the store has taken: wraps x slots + the cursor's rank, or -1
  // when that does not fit in 64 bits or the ring is unusable.
  std::int64_t WriteCount() const;

  // Makes the ring ready to be read and reads its first window of slots
  // (once; later calls return the first result). False when the ring is
  // unusable or the read failed.
  bool LoadRing();
  // The slot of rank `rank`, or of age `age` (0 for the oldest written
  // slot). Needs LoadRing(); `rank` and `age` in 0..Slots()-1. Reads the
  // window of slots around it when it is not the one held; a window that
  // cannot be read gives an unwritten slot and sets RingReadFailed().
  SlotView SlotAtRank(std::int64_t rank) const;
  SlotView SlotByAge(std::int64_t age) const;
  // Calls `visit` for each slot in ring order, or in age order from the
  // oldest written slot (the unwritten ones after the written ones); stops
  // when `visit` returns false. False when the ring could not be read.
  bool ForEachSlot(bool by_age, const std::function<bool(const SlotView&)>& visit);
  // Whether a window of slots could not be read since the ring was loaded.
  bool RingReadFailed() const { return _ring_read_failed; }

  // Reads the chunk header at `offset` into `*chunk` and judges it where it
  // lies: inside the data area, capacity within it, length within the
  // capacity. Returns the first rule it breaks (kNone when sound), with
  // `*why` (optional) set; `*chunk` is filled whenever the header was read.
  Rule ReadChunk(std::int64_t offset, ChunkView* chunk, Violation* why = nullptr);
  // Judges the slot and the chunk it names: the chunk's place and lengths
  // and its stamp against the slot's. A slot naming no chunk is sound here.
  Rule JudgeSlot(const SlotView& slot, ChunkView* chunk = nullptr, Violation* why = nullptr);

  // Judges the payload of `chunk` (as ReadChunk or JudgeSlot filled it, its
  // header sound) against the sum its header keeps: kChunkChecksum when the
  // store has checksums and they differ, kReadFailed when the payload could
  // not be read, else kNone; a store without checksums is never judged.
  // `*payload_crc` (optional) gets the CRC-32C of the payload in use
  // (crc32c::Value of its `length` bytes) whenever it was read, which it is
  // in a store without checksums too when asked for. `*why` as ReadChunk.
  Rule JudgePayload(const ChunkView& chunk, Violation* why = nullptr,
                    std::uint32_t* payload_crc = nullptr);

  // Walks the free list from the header's head, bounded by the items the
  // data area can hold, with cycle detection.
  FreeWalk WalkFreeList();
  // Judges one free item: its own offset, the size of an empty item, and a
  // filled item's chunk (place, lengths, recorded size).
  Rule JudgeFreeItem(const FreeItemView& item, Violation* why = nullptr);

  // Applies the rules of `scope` to the whole store: the header, the ring,
  // the free list and the overlaps between every record they name. Memory
  // for one entry (32 bytes) per chunk and free item up to the overlap
  // budget; a store that names more is tested for overlaps in parts of the
  // data area that each hold no more, the ring read again for each part.
  Judgement Judge(Scope scope = Scope::kAll,
                  std::size_t max_violations = std::size_t(1000));
  // The records whose extents `Judge` holds at once (1,048,576 unless set;
  // at least 1).
  void SetOverlapBudget(std::int64_t records) { _overlap_budget = records < 1 ? 1 : records; }
  // Called, when set, as `Judge` walks the ring: `done` of `total` slots, on
  // the calling thread, from within `Judge` (for a progress line).
  void SetProgress(std::function<void(std::int64_t done, std::int64_t total)> progress) {
    _progress = std::move(progress);
  }

  // The space figures of a store whose header and structure hold: false
  // with `*why` (optional) the first rule broken otherwise. Every sum is
  // overflow-checked. After a `Judge` that found nothing broken the figures
  // are the ones it gathered, with no further reads.
  bool Space(SpaceFigures* figures, Violation* why = nullptr);

 private:
  friend KORVETH_EXPORT bool InspectSettled(const char*, OpenStatus*,
                                            const std::function<bool(Inspection&)>&, int);
  Inspection() = default;
  OpenStatus Settle();
  bool ReadAt(std::int64_t offset, void* buffer, std::int64_t length);
  // ReadAt with `*crc` extended over the bytes read, as they are copied.
  bool ReadSummedAt(std::int64_t offset, void* buffer, std::int64_t length, std::uint32_t* crc);
  // Reads and judges the chunk at `offset` that `who` at `referrer` names,
  // adding every rule broken to `found`; true when it was read, whatever
  // it broke.
  bool LoadChunk(std::int64_t offset, std::int64_t referrer, const char* who, bool of_list,
                 ChunkView* chunk, std::vector<Violation>* found);

  std::unique_ptr<platform::File> _owned;
  platform::File* _file = nullptr;
  format::Header _header{1, 1};
  std::int64_t _file_size = 0;
  format::HeaderVerdict _verdict;
  Overlay _overlay;
  // Reads the window of slots that holds `rank`; false when it cannot.
  bool LoadWindow(std::int64_t rank) const;
  struct Extent;
  // Appends to `*out` the extents that a judgement of `scope` keeps for the
  // overlap test and that begin in [from, to), `items` being the free list.
  void NameExtentsIn(std::int64_t from, std::int64_t to, Scope scope,
                     const std::vector<FreeItemView>& items, std::vector<Extent>* out);
  std::int64_t _overlap_budget = std::int64_t{1} << 20;
  std::function<void(std::int64_t, std::int64_t)> _progress;
  static constexpr std::int64_t kWindowSlots = 16384;

  int _ring_state = 0;  // 0 not read, 1 read, -1 failed
  // The window of slots held: ranks _window_from.. (_window_count of them).
  mutable std::vector<unsigned char> _window;
  mutable std::int64_t _window_from = 0;
  mutable std::int64_t _window_count = 0;
  mutable bool _ring_read_failed = false;
  std::vector<unsigned char> _piece;  // payloads are read through it
  bool _read_failed = false;
  // The space figures of the last judgement that found nothing broken.
  SpaceFigures _figures;
  bool _figures_fit = true;
  bool _figures_ready = false;
};

// A reading that holds still under a writer: opens `path` and calls `read`
// on the inspection. When `read` returns false (it found damage), the damage
// counts only if, after it, no writer holds the store's write lock and a new
// header snapshot equals the one read; otherwise a write was in progress and
// the reading starts over. The last of the `attempts` readings holds the
// store's write lock shared while it reads, so writers wait for it (one
// reading's time) and its verdict stands. Where a writer holds a whole-run
// claim (it takes no lock per write) the damage counts only once the header
// has stayed as it was for a while after the reading (250 ms), and the last
// reading is one more like the others. A sound store that a writer is
// writing therefore never yields a damage verdict from a record half
// written. Returns what the last `read` returned, false when the file could
// not be inspected; `*status` as Inspection::Open sets it.
KORVETH_EXPORT bool InspectSettled(const char* path, OpenStatus* status,
                                   const std::function<bool(Inspection&)>& read,
                                   int attempts = 20);

}  // namespace inspect
}  // namespace korveth

#endif  // KORVETH_INSPECT_H
