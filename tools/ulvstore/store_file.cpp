#include "store_file.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "os.h"

namespace ulvstore {

// The records are read whole into the library's structs, whose bytes are the
// stored fields; this holds on the little-endian hosts the store runs on.
static_assert(sizeof(Header) == kHeaderBytes, "header layout");
static_assert(sizeof(Slot) == kSlotBytes, "slot layout");
static_assert(sizeof(ChunkHeader) == kChunkHeaderBytes, "chunk header layout");
static_assert(sizeof(FreeItem) == kFreeItemBytes, "free item layout");

bool FileExists(const std::string& path) {
  os::PathStatus st;
  return os::Stat(path, &st);
}

namespace {

// Why the header does not describe a store, or empty when it does.
std::string HeaderProblem(const Header& h, std::int64_t file_size) {
  if (h._header_size != kHeaderBytes) return "header size is not 104";
  if (h._begin_index_offset != kHeaderBytes) return "index ring does not start at 104";
  if (h._interval_time <= 0) return "interval is not positive";
  if (h._total_time <= 0) return "total time is not positive";
  if (h._end_index_offset <= h._begin_index_offset ||
      (h._end_index_offset - h._begin_index_offset) % kSlotBytes != 0)
    return "index ring bounds are not whole slots";
  if (h._total_time % h._interval_time != 0 ||
      (h._end_index_offset - h._begin_index_offset) / kSlotBytes !=
          h._total_time / h._interval_time)
    return "index ring does not match total time and interval";
  if (h._index_offset < h._begin_index_offset || h._index_offset >= h._end_index_offset ||
      (h._index_offset - h._begin_index_offset) % kSlotBytes != 0)
    return "cursor is not on a slot of the ring";
  if (h._first_free_space < h._end_index_offset || h._first_free_space > file_size)
    return "end of data area lies outside the file";
  if (h._recycling < 0) return "wrap count is negative";
  if (h._free_list != 0 &&
      (h._free_list < h._end_index_offset || h._free_list >= h._first_free_space))
    return "free list starts outside the data area";
  if (h._first_time > h._last_time) return "oldest time is after newest time";
  return "";
}

}  // namespace

StoreFile::StoreFile(const std::string& path) : _path(path) {
  os::PathStatus st;
  if (!os::Stat(path, &st)) throw ToolError{path + ": " + std::strerror(errno)};
  if (st.is_directory) throw ToolError{path + ": is a directory"};
  _file = std::fopen(path.c_str(), "rb");
  if (_file == nullptr) throw ToolError{path + ": " + std::strerror(errno)};
  _file_size = st.size;
  if (_file_size < kHeaderBytes || !ReadAt(0, &_header, sizeof _header)) {
    std::fclose(_file);
    throw ToolError{path + ": not a store file (shorter than a header)"};
  }
  std::string problem = HeaderProblem(_header, _file_size);
  if (!problem.empty()) {
    std::fclose(_file);
    throw ToolError{path + ": not a store file (" + problem + ")"};
  }
}

StoreFile::~StoreFile() {
  if (_file != nullptr) std::fclose(_file);
}

std::int64_t StoreFile::ring_slots() const {
  return (_header._end_index_offset - _header._begin_index_offset) / kSlotBytes;
}

std::int64_t StoreFile::cursor_position() const {
  return (_header._index_offset - _header._begin_index_offset) / kSlotBytes;
}

std::int64_t StoreFile::written_slots() const {
  return _header._recycling > 0 ? ring_slots() : cursor_position();
}

bool StoreFile::ReadAt(std::int64_t offset, void* buffer, std::size_t length) {
  if (offset < 0 || offset + static_cast<std::int64_t>(length) > _file_size) return false;
  if (os::Seek(_file, offset) != 0) return false;
  return std::fread(buffer, 1, length, _file) == length;
}

Slot StoreFile::ReadSlot(std::int64_t position) {
  Slot slot;
  if (!ReadAt(_header._begin_index_offset + position * kSlotBytes, &slot, sizeof slot))
    throw ToolError{_path + ": cannot read slot " + std::to_string(position)};
  return slot;
}

bool StoreFile::ReadChunkHeader(std::int64_t offset, ChunkHeader* chunk) {
  return ReadAt(offset, chunk, sizeof *chunk);
}

std::vector<SlotInfo> StoreFile::SlotsInOrder() {
  const std::int64_t n = ring_slots();
  const std::int64_t written = written_slots();
  // While filling, the written slots are 0 .. cursor - 1; once wrapped, the
  // oldest is under the cursor.
  const std::int64_t start = _header._recycling > 0 ? cursor_position() : 0;
  std::vector<SlotInfo> out;
  out.reserve(static_cast<std::size_t>(written));
  for (std::int64_t i = 0; i < written; ++i) {
    std::int64_t position = (start + i) % n;
    Slot slot = ReadSlot(position);
    if (slot._timestamp == 0) continue;
    SlotInfo info;
    info.position = position;
    info.time = slot._timestamp;
    info.offset = slot._offset;
    if (slot._offset != 0) {
      ChunkHeader chunk;
      if (ReadChunkHeader(slot._offset, &chunk)) {
        info.used = chunk._data_len;
        info.capacity = chunk._total_data_len;
      } else {
        info.chunk_readable = false;
      }
    }
    out.push_back(info);
  }
  return out;
}

FreeListSummary StoreFile::ReadFreeList() {
  FreeListSummary summary;
  const std::int64_t bound =
      (_header._first_free_space - _header._end_index_offset) / kFreeItemBytes;
  std::set<std::int64_t> seen;
  for (std::int64_t at = _header._free_list; at != 0;) {
    if (summary.items >= bound || !seen.insert(at).second) {
      summary.problem = "free list loops back on itself";
      break;
    }
    FreeItem item;
    if (at < _header._end_index_offset || at + kFreeItemBytes > _header._first_free_space ||
        !ReadAt(at, &item, sizeof item)) {
      summary.problem = "free item at " + std::to_string(at) + " lies outside the data area";
      break;
    }
    summary.list.push_back(item);
    ++summary.items;
    if (item._data != 0) {
      ++summary.filled;
      summary.free_bytes += item._size;
    }
    at = item._next;
  }
  return summary;
}

}  // namespace ulvstore
