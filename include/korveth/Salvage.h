// What can be trusted of a damaged store: the ring found from whichever
// header fields agree, and each written slot judged intact or lost by the
// inspection layer's rules of a slot and its chunk. `ulvstore salvage`
// copies the intact slots into a new store, `cat --skip-damaged` reads them.
//
// The scan trusts less than a judgement of the whole store: the free list
// is not read (a new store gets one of its own, so an item that names a live
// chunk costs the item, never the slot), the data area ends at the header's
// end of data or, where that cannot be trusted, at the end of the file, and
// a geometry rebuilt from the other header fields is taken only when the
// slots it finds are plausible: their chunks lie after the ring and inside
// the file, and their stamps are in order.
//
// A scan only reads, through the platform File it is given. Memory: one
// entry per stamped slot of the ring that the file holds.
#ifndef KORVETH_SALVAGE_H
#define KORVETH_SALVAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "korveth/Export.h"
#include "korveth/Inspect.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"

namespace korveth {
namespace inspect {

// A stamped slot as the scan found it. For an intact one `why` is empty and
// `chunk`, `size` locate its bytes (`chunk` 0 for a slot without data).
struct ScannedSlot {
  std::int64_t rank = 0;         // place in the ring
  std::int64_t slot_offset = 0;  // of the slot record
  std::int64_t time = 0;
  std::int64_t chunk = 0;  // offset of the chunk header
  std::int64_t size = 0;   // bytes in use
  std::string why;         // why the slot cannot be saved; empty when intact
  Rule rule = Rule::kNone;  // the rule it breaks (kReadFailed: a read failed)
  bool checksum_failed = false;  // its chunk does not match its sum
  bool Intact() const { return why.empty(); }
};

// A header field that could not be trusted, and what the scan did instead.
struct DistrustedField {
  std::int64_t offset = 0;
  std::string text;  // the broken rule
  std::string used;  // "took interval 1 from ..."
};

enum class ScanStatus {
  kScanned,     // the ring was found and its slots judged
  kTooShort,    // shorter than a store header
  kCannotRead,  // a read of the header or the ring failed
  kNoRing,      // the header's total time, interval and ring end leave the ring open
};

class KORVETH_EXPORT RingScan {
 public:
  // Scans the store in `file`, which the caller keeps open (not owned) for
  // the life of the scan. Never throws for what the file holds
  // (std::bad_alloc only); `status()` tells whether the ring was found.
  explicit RingScan(platform::File* file);
  RingScan(const RingScan&) = delete;
  RingScan& operator=(const RingScan&) = delete;

  ScanStatus status() const { return _status; }
  // Why the ring cannot be found (kNoRing): the first header rule broken,
  // and what the repairs tried found.
  const std::string& failure() const { return _failure; }

  // The geometry as found; 0 unless scanned.
  std::int64_t total_time() const { return _total; }
  std::int64_t interval() const { return _interval; }
  std::int64_t ring_slots() const { return _slots; }
  std::int64_t file_size() const { return _file_size; }
  const std::vector<DistrustedField>& distrusted() const { return _distrusted; }
  // Every stamped slot the file holds, intact or not, in age order (a stable
  // sort by time of ring order from the cursor, or from the first slot when
  // the cursor is not trusted).
  const std::vector<ScannedSlot>& slots() const { return _found; }
  std::int64_t intact() const;
  // Whether the slots were judged against payload checksums: the header
  // says the store keeps them, and they are not all wrong at once (a flag
  // set on a store written without sums, which the scan says in
  // `distrusted()`).
  bool checksums() const { return _checksums; }
  // Slots of a ring cut short by the end of the file, whose stamps are lost.
  std::int64_t slots_past_end() const { return _slots_past_end; }

  // The bytes of the intact slot `s` into `*out`; false when they cannot be
  // read.
  bool ReadPayload(const ScannedSlot& s, std::string* out);

 private:
  bool ReadAt(std::int64_t offset, void* buffer, std::int64_t length);
  bool FindRing(format::Header h);
  // Whether the ring of `h` holds slots a store could hold: the stamped
  // slots name no chunk or one after the ring (and, unless `cut` allows a
  // file cut inside its ring, one whose header lies in the file), and their
  // stamps have one step back in ring order at most (the seam of a wrapped
  // ring); a tenth of the slots may break either, as damage to single slots
  // does. `*stamps` (optional) gets the stamps in ring order, `*lowest`
  // (optional) the lowest chunk offset named. Reads the slots in pieces.
  bool Plausible(const format::Header& h, bool cut, std::vector<std::int64_t>* stamps,
                 std::int64_t* lowest);
  void JudgeSlots(bool checksums);

  platform::File* _file;
  ScanStatus _status = ScanStatus::kCannotRead;
  std::string _failure;
  std::int64_t _file_size = 0;
  format::Header _ring_header{1, 1};  // the header with the ring as found
  std::int64_t _total = 0, _interval = 0, _slots = 0, _ring_end = 0;
  std::int64_t _cursor = -1;   // rank; -1 when not trusted
  std::int64_t _data_end = 0;  // where chunks must end
  std::int64_t _slots_past_end = 0;
  bool _checksums = false;
  std::int64_t _zero_sums = 0;  // chunks failing their sum that keep a sum of 0
  std::vector<DistrustedField> _distrusted;
  std::vector<ScannedSlot> _found;
};

}  // namespace inspect
}  // namespace korveth

#endif  // KORVETH_SALVAGE_H
