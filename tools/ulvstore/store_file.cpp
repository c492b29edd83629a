#include "store_file.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "commands.h"
#include "os.h"

namespace ulvstore {

void RequireReadable(const std::string& path, int code, bool any_kind) {
  os::PathStatus st;
  if (!os::Stat(path, &st)) throw ToolError{path + ": " + std::strerror(errno), code};
  if (st._is_directory) throw ToolError{path + ": is a directory", code};
  // Opening a FIFO would wait for a writer forever; a store is a plain file.
  if (!any_kind && !st._is_regular) throw ToolError{path + ": not a regular file", code};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw ToolError{path + ": " + std::strerror(errno), code};
  std::fclose(f);
}

std::string NotAStore(const Header& header, std::int64_t file_size) {
  for (const korveth::format::HeaderViolation& v :
       korveth::format::JudgeHeader(header, file_size).violations)
    if (v.offset == korveth::format::at::kHeaderSizeField ||
        v.offset == korveth::format::at::kBeginIndex)
      return v.text;
  return "";
}

StoreFile::StoreFile(const std::string& path) : _path(path) {
  RequireReadable(path, kExitFailure);
  os::PathStatus st;
  _file = std::fopen(path.c_str(), "rb");
  if (_file == nullptr || !os::Stat(path, &st)) {
    const int error = errno;
    if (_file != nullptr) std::fclose(_file);
    throw ToolError{path + ": " + std::strerror(error)};
  }
  _file_size = st._size;
  if (_file_size < korveth::format::kHeaderSize || !ReadAt(0, &_header, sizeof _header)) {
    std::fclose(_file);
    throw ToolError{path + ": not a store file (shorter than a header)"};
  }
  korveth::format::HeaderVerdict verdict = korveth::format::JudgeHeader(_header, _file_size);
  if (!verdict.Sound()) {
    std::fclose(_file);
    throw ToolError{path + ": not a store file (" + verdict.violations.front().text + ")"};
  }
}

StoreFile::~StoreFile() {
  if (_file != nullptr) std::fclose(_file);
}

std::int64_t StoreFile::ring_slots() const { return korveth::format::Ring(_header).Slots(); }

std::int64_t StoreFile::cursor_position() const {
  return korveth::format::Ring(_header).CursorRank();
}

std::int64_t StoreFile::written_slots() const { return korveth::format::Ring(_header).Written(); }

bool StoreFile::ReadAt(std::int64_t offset, void* buffer, std::size_t length) {
  if (offset < 0 || offset + static_cast<std::int64_t>(length) > _file_size) return false;
  if (os::Seek(_file, offset) != 0) return false;
  return std::fread(buffer, 1, length, _file) == length;
}

Slot StoreFile::ReadSlot(std::int64_t position) {
  Slot slot;
  if (!ReadAt(korveth::format::Ring(_header).SlotAt(position), &slot, sizeof slot))
    throw ToolError{_path + ": cannot read slot " + std::to_string(position)};
  return slot;
}

bool StoreFile::ReadChunkHeader(std::int64_t offset, ChunkHeader* chunk) {
  return ReadAt(offset, chunk, sizeof *chunk);
}

std::vector<SlotInfo> StoreFile::SlotsInOrder() {
  const korveth::format::Ring ring(_header);
  const std::int64_t written = ring.Written();
  std::vector<SlotInfo> out;
  out.reserve(static_cast<std::size_t>(written));
  for (std::int64_t age = 0; age < written; ++age) {
    std::int64_t position = ring.RankOf(ring.ByAge(age));
    Slot slot = ReadSlot(position);
    if (slot._timestamp == 0) continue;
    SlotInfo info;
    info._position = position;
    info._time = slot._timestamp;
    info._offset = slot._offset;
    if (slot._offset != 0) {
      ChunkHeader chunk;
      if (ReadChunkHeader(slot._offset, &chunk)) {
        info._used = chunk._data_len;
        info._capacity = chunk._total_data_len;
      } else {
        info._chunk_readable = false;
      }
    }
    out.push_back(info);
  }
  return out;
}

FreeListSummary StoreFile::ReadFreeList() {
  FreeListSummary summary;
  const std::int64_t bound =
      (_header._first_free_space - _header._end_index_offset) / korveth::format::kFreeItemSize;
  std::set<std::int64_t> seen;
  for (std::int64_t at = _header._free_list; at != 0;) {
    if (summary._items >= bound || !seen.insert(at).second) {
      summary._problem = "free list loops back on itself";
      break;
    }
    FreeItem item;
    if (at < _header._end_index_offset ||
        at > _header._first_free_space - korveth::format::kFreeItemSize ||
        !ReadAt(at, &item, sizeof item)) {
      summary._problem = "free item at " + std::to_string(at) + " lies outside the data area";
      break;
    }
    summary._list.push_back(item);
    ++summary._items;
    if (item._data != 0) {
      ++summary._filled;
      summary._free_bytes += item._size;
    }
    at = item._next;
  }
  return summary;
}

}  // namespace ulvstore
