// What can be trusted of a damaged store: the ring found through the header
// rules, and each written slot judged intact or lost. Used by `salvage` and
// `cat --skip-damaged`. Reads the file only, through the platform seam.
#ifndef KORVETH_TOOLS_ULVSTORE_RING_SCAN_H
#define KORVETH_TOOLS_ULVSTORE_RING_SCAN_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"

namespace ulvstore {

// A written slot. For an intact one `_why` is empty and `_chunk`, `_size`
// locate its bytes (`_chunk` 0 for a slot without data).
struct ScannedSlot {
  std::int64_t _position = 0;     // rank in the ring
  std::int64_t _slot_offset = 0;  // of the slot record
  std::int64_t _time = 0;
  std::int64_t _chunk = 0;  // offset of the chunk header
  std::int64_t _size = 0;   // bytes in use
  std::string _why;         // why the slot cannot be saved; empty when intact
  bool _checksum_failed = false;  // its chunk does not match its checksum
};

// A header field that could not be trusted, and what was used instead.
struct DistrustedField {
  std::int64_t _offset = 0;
  std::string _text;  // the broken rule
  std::string _used;  // what the scan did instead ("took interval 1 from ...")
};

class RingScan {
 public:
  // Reads the header of `path`, finds the ring and judges every slot.
  // Throws ToolError when the file cannot be read or the ring cannot be
  // found (the header's total time, interval and ring end leave its length
  // open).
  explicit RingScan(const std::string& path);
  ~RingScan();
  RingScan(const RingScan&) = delete;
  RingScan& operator=(const RingScan&) = delete;

  std::int64_t total_time() const { return _total; }
  std::int64_t interval() const { return _interval; }
  std::int64_t ring_slots() const { return _slots; }
  std::int64_t file_size() const { return _file_size; }
  const std::vector<DistrustedField>& distrusted() const { return _distrusted; }
  // Every slot with a stamp, intact or not, in time order (slots with one
  // stamp in ring order from the cursor).
  const std::vector<ScannedSlot>& slots() const { return _found; }
  std::int64_t intact() const;
  // Whether the header says the store keeps payload checksums. A slot whose
  // chunk does not match its checksum is then not intact.
  bool checksums() const { return _checksums; }
  // Slots of a ring cut short by the end of the file, whose stamps are lost.
  std::int64_t slots_past_end() const { return _slots_past_end; }

  // The bytes of the intact slot `s` into `*out`. Throws ToolError.
  void ReadPayload(const ScannedSlot& s, std::string* out);

 private:
  bool ReadAt(std::int64_t offset, void* buffer, std::size_t length);
  void FindRing(korveth::format::Header h);
  void JudgeSlots();

  std::string _path;
  std::unique_ptr<korveth::platform::File> _file;
  std::int64_t _file_size = 0;
  korveth::format::Header _ring_header{1, 1};  // the header with the ring as found
  std::int64_t _total = 0, _interval = 0, _slots = 0, _ring_end = 0;
  std::int64_t _cursor = -1;     // rank; -1 when not trusted
  std::int64_t _data_end = 0;    // where chunks must end
  std::int64_t _free_list = 0;   // 0 when none or not trusted
  std::int64_t _slots_past_end = 0;
  bool _checksums = false;
  std::vector<DistrustedField> _distrusted;
  std::vector<ScannedSlot> _found;
};

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_RING_SCAN_H
