/*
 * Opens store files for reading, judges their headers and words what is wrong with them as
 * ToolError. StoreFile takes a settled header and then the file's size when it is made, and later
 * answers rest on those two. Slots and the free list are read through one Inspection, made on
 * first use and kept, so the ring is a snapshot that does not follow a writer. Listing the slots
 * also records the first damage met in their chunks, so slot_damage() has something to tell only
 * after SlotsInOrder ran.
 */
#include "store_file.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "commands.h"

namespace ulvstore {

// The handle is dropped at once; only the ToolError that opening may throw matters.
void RequireReadable(const std::string& path, int code) { OpenForReading(path, code); }

namespace {

// What to do about a damaged store, in every command's message.
constexpr const char* kDamageHelp =
    " ('ulvstore check' lists every problem; 'ulvstore salvage' copies the intact slots into a "
    "new store; 'ulvstore cat --skip-damaged' reads past the damaged ones)";

}  // namespace

ToolError NotAStoreError(const std::string& path, const std::string& reason) {
  return ToolError{path + ": not a store file (" + reason + ")", kExitDamaged};
}

ToolError DamagedStore(const std::string& path, const korveth::inspect::Violation& v) {
  namespace inspect = korveth::inspect;
  // Without a rule there is no name or place to print, so the general wording of the other
  // overload is used.
  if (v.rule == inspect::Rule::kNone) return DamagedStore(path, "the store could not be read whole");
  return ToolError{path + ": damaged store: " + inspect::RuleName(v.rule) + " at offset " +
                       std::to_string(v.offset) + ": " + v.text + kDamageHelp,
                   kExitDamaged};
}

ToolError DamagedStore(const std::string& path, const std::string& what) {
  return ToolError{path + ": damaged store: " + what + kDamageHelp, kExitDamaged};
}

// A header that is damaged rather than foreign is recast as an inspection violation under kHeader,
// with its offset and text kept, so that it is worded like damage found elsewhere in the store.
ToolError HeaderError(const std::string& path, const korveth::format::HeaderViolation& v) {
  if (korveth::format::DescribesNoStore(v)) return NotAStoreError(path, v.text);
  return DamagedStore(path, korveth::inspect::Violation{korveth::inspect::Rule::kHeader, v.offset,
                                                        v.text, false});
}

// Violations that are mere damage are passed over, so "" does not mean that the header is sound.
std::string NotAStore(const Header& header, std::int64_t file_size) {
  for (const korveth::format::HeaderViolation& v :
       korveth::format::JudgeHeader(header, file_size).violations)
    if (korveth::format::DescribesNoStore(v)) return v.text;
  return "";
}

// Judges in two passes, so that a file that is no store is named so even when a field checked
// later is wrong too. Violations at offsets other than the three listed are let through: the
// returned header may still break other rules.
Header FixedFieldsOf(const std::string& path) {
  FileHandle f = OpenForReading(path, kExitFailure);
  const std::int64_t size = f->Size();
  Header header{1, 1};
  if (size < korveth::format::kHeaderSize || !ReadAt(*f, size, 0, &header, sizeof header))
    throw NotAStoreError(path, "shorter than a header");
  const korveth::format::HeaderVerdict verdict = korveth::format::JudgeHeader(header, size);
  for (const korveth::format::HeaderViolation& v : verdict.violations)
    if (korveth::format::DescribesNoStore(v)) throw HeaderError(path, v);
  for (const korveth::format::HeaderViolation& v : verdict.violations) {
    namespace at = korveth::format::at;
    if (v.offset == at::kInterval || v.offset == at::kTotalTime || v.offset == at::kEndIndex)
      throw HeaderError(path, v);
  }
  return header;
}

StoreFile::StoreFile(const std::string& path)
    : _path(path), _file(OpenForReading(path, kExitFailure)) {
  // The header until two reads agree, and the size after it: a writer only
  // makes a file longer, so a header read so never ends past the size, as
  // one read after a stale size could while a writer appends.
  alignas(8) unsigned char bytes[korveth::format::kHeaderSize];
  const int settled = korveth::format::LoadSettledHeader(
      [&](unsigned char* into) {
        // The size is not taken yet, so the largest value is passed in its place; the real size is
        // checked further down.
        return ulvstore::ReadAt(*_file, INT64_MAX, 0, into,
                                static_cast<std::size_t>(korveth::format::kHeaderSize));
      },
      bytes);
  if (settled < 0) throw NotAStoreError(path, "shorter than a header");
  if (settled == 0) throw ToolError{path + ": the header kept changing while it was read"};
  korveth::format::LoadRecord(bytes, &_header);
  _file_size = _file->Size();
  // The file may have been cut after the header was read, so the fresh size is held against the
  // header's length again.
  if (_file_size < korveth::format::kHeaderSize) throw NotAStoreError(path, "shorter than a header");
  korveth::format::HeaderVerdict verdict = korveth::format::JudgeHeader(_header, _file_size);
  // A header that describes no store at all is named so before other broken rules.
  for (const korveth::format::HeaderViolation& v : verdict.violations)
    if (korveth::format::DescribesNoStore(v)) throw HeaderError(path, v);
  // Ordinary damage refuses the file too, named by the first violation in the verdict. A StoreFile
  // that was made therefore holds a header that passed every rule of JudgeHeader for the size kept
  // with it.
  if (!verdict.Sound()) throw HeaderError(path, verdict.violations.front());
}

std::int64_t StoreFile::ring_slots() const { return korveth::format::Ring(_header).Slots(); }

std::int64_t StoreFile::cursor_position() const {
  return korveth::format::Ring(_header).CursorRank();
}

std::int64_t StoreFile::written_slots() const { return korveth::format::Ring(_header).Written(); }

bool StoreFile::ReadAt(std::int64_t offset, void* buffer, std::size_t length) {
  return ulvstore::ReadAt(*_file, _file_size, offset, buffer, length);
}

korveth::inspect::Inspection& StoreFile::Look() {
  if (!_look) {
    // The inspection gets the bare file pointer. `_look` is declared after `_file` and so is
    // destroyed before it; keep that order.
    _look = std::make_unique<korveth::inspect::Inspection>(_file.get(), _header, _file_size);
    if (!_look->LoadRing()) throw ToolError{_path + ": cannot read the ring of slots"};
  }
  return *_look;
}

// `position` counts places in the ring, not ages as in SlotsInOrder. It is checked against all
// slots of the ring, so a slot not written yet can be asked for as well.
Slot StoreFile::ReadSlot(std::int64_t position) {
  korveth::inspect::Inspection& look = Look();
  if (position < 0 || position >= look.Slots())
    throw ToolError{_path + ": cannot read slot " + std::to_string(position)};
  const korveth::inspect::SlotView view = look.SlotAtRank(position);
  Slot slot;
  slot._timestamp = view.timestamp;
  slot._offset = view.chunk;
  return slot;
}

bool StoreFile::ReadChunkHeader(std::int64_t offset, ChunkHeader* chunk) {
  return ReadAt(offset, chunk, sizeof *chunk);
}

std::vector<SlotInfo> StoreFile::SlotsInOrder() {
  korveth::inspect::Inspection& look = Look();
  const std::int64_t written = look.Written();
  std::vector<SlotInfo> out;
  out.reserve(static_cast<std::size_t>(written));
  for (std::int64_t age = 0; age < written; ++age) {
    const korveth::inspect::SlotView slot = look.SlotByAge(age);
    // The result can therefore be shorter than written_slots().
    if (slot.timestamp == 0) continue;
    SlotInfo info;
    info._position = slot.rank;
    info._time = slot.timestamp;
    info._offset = slot.chunk;
    if (slot.chunk != 0) {
      korveth::inspect::ChunkView chunk;
      // Marks the view as not filled in. The lengths are copied below only if `at` has become the
      // slot's own chunk offset; otherwise the slot is still listed, with its chunk marked
      // unreadable.
      chunk.at = -1;
      korveth::inspect::Violation why;
      // JudgeSlot must stay on the left of the &&: it fills `chunk` for the lines below, and so
      // has to run for every slot with a chunk, even after damage was recorded. Only the first
      // violation is kept, and damage does not end the listing.
      if (look.JudgeSlot(slot, &chunk, &why) != korveth::inspect::Rule::kNone &&
          _slot_damage.rule == korveth::inspect::Rule::kNone)
        _slot_damage = why;
      if (chunk.at == slot.chunk) {
        info._used = chunk.length;
        info._capacity = chunk.capacity;
      } else {
        info._chunk_readable = false;
      }
    }
    out.push_back(info);
  }
  // Checked once after the loop: if the ring could not be read, the whole list is given up rather
  // than returned with gaps.
  if (look.RingReadFailed()) throw ToolError{_path + ": cannot read the ring of slots"};
  return out;
}

FreeListSummary StoreFile::ReadFreeList() {
  FreeListSummary summary;
  const korveth::inspect::FreeWalk walk = Look().WalkFreeList();
  for (const korveth::inspect::FreeItemView& item : walk.items) {
    FreeItem record;
    record._next = item.next;
    record._offset = item.offset;
    record._data = item.data;
    record._size = item.size;
    summary._list.push_back(record);
    ++summary._items;
    // Items without data are listed and counted in `_items`, but add nothing to `_filled` or the
    // free bytes. Once the sum stands at INT64_MAX, each further positive size overflows again, so
    // it stays there.
    if (item.data != 0) {
      ++summary._filled;
      // Summed without overflow: a crafted size makes the figure saturate.
      if (item.size > 0 &&
          __builtin_add_overflow(summary._free_bytes, item.size, &summary._free_bytes))
        summary._free_bytes = INT64_MAX;
    }
  }
  // The items found before the fault are still returned; a caller must look at `_problem` to know
  // whether the list is whole.
  if (!walk.Whole()) summary._problem = walk.fault.text;
  return summary;
}

}  // namespace ulvstore
