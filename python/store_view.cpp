#include "store_view.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <vector>

#include "korveth/Platform.h"

namespace korveth_python {

namespace format = korveth::format;
namespace platform = korveth::platform;

namespace {

struct close_file {
  void operator()(platform::File* file) const {
    file->Close();
    delete file;
  }
};
using file_ptr = std::unique_ptr<platform::File, close_file>;

file_ptr open_for_read(const std::string& path) {
  return file_ptr(platform::CurrentEnv()->Open(path.c_str(), platform::OpenMode::kRead));
}

bool read_at(platform::File& file, std::int64_t offset, void* buffer, std::size_t length) {
  return file.Seek(offset) == 0 && file.Read(buffer, length) == length;
}

bool read_header_from(platform::File& file, HeaderRead& out) {
  out.file_size = file.Size();
  unsigned char bytes[format::kHeaderSize];
  if (out.file_size < format::kHeaderSize || !read_at(file, 0, bytes, sizeof bytes)) return false;
  format::LoadRecord(bytes, &out.header);
  out.present = true;
  return true;
}

void judge(const HeaderRead& read) {
  if (!format::JudgeHeader(read.header, read.file_size).Sound()) throw "Damaged store header.";
}

}  // namespace

HeaderRead ReadHeader(const std::string& path) {
  HeaderRead out;
  file_ptr file = open_for_read(path);
  if (file) read_header_from(*file, out);
  return out;
}

HeaderRead ReadSoundHeader(const std::string& path) {
  HeaderRead out;
  file_ptr file = open_for_read(path);
  if (!file) throw "Can't open file for read.";
  if (!read_header_from(*file, out)) throw "Can't read all data";
  judge(out);
  return out;
}

SpaceUse ReadSpaceUse(const std::string& path) {
  SpaceUse use;
  file_ptr file = open_for_read(path);
  if (!file) throw "Can't open file for read.";
  if (!read_header_from(*file, use.read)) throw "Can't read all data";
  judge(use.read);
  const format::Header& h = use.read.header;
  const format::Ring ring(h);
  use.slots = ring.Slots();
  use.written_slots = ring.Written();
  use.wrapped = ring.Wrapped();
  const std::int64_t data_begin = h._end_index_offset;
  const std::int64_t data_end = h._first_free_space;

  // The ring in blocks, so that memory stays small for a long ring.
  constexpr std::int64_t kBlock = 4096;
  std::vector<unsigned char> block(static_cast<std::size_t>(kBlock * format::kSlotSize));
  unsigned char chunk_bytes[format::kChunkHeaderSize];
  for (std::int64_t first = 0; first < use.written_slots; first += kBlock) {
    const std::int64_t count = std::min(kBlock, use.written_slots - first);
    const std::int64_t bytes = count * format::kSlotSize;
    if (!read_at(*file, ring.SlotAt(first), block.data(), static_cast<std::size_t>(bytes)))
      throw "Can't read all data";
    for (std::int64_t i = 0; i < count; ++i) {
      format::Slot slot;
      format::LoadRecord(block.data() + i * format::kSlotSize, &slot);
      if (slot._timestamp == 0 || slot._offset == 0) continue;
      if (slot._offset < data_begin || slot._offset > data_end - format::kChunkHeaderSize)
        throw "Damaged data chunk.";
      if (!read_at(*file, slot._offset, chunk_bytes, sizeof chunk_bytes))
        throw "Can't read all data";
      format::Chunk chunk;
      format::LoadRecord(chunk_bytes, &chunk);
      if (chunk._data_len < 0 || chunk._data_len > chunk._total_data_len ||
          chunk._total_data_len > data_end - slot._offset - format::kChunkHeaderSize)
        throw "Damaged data chunk.";
      ++use.live_chunks;
      use.live_held += format::kChunkHeaderSize + chunk._total_data_len;
      use.live_capacity += chunk._total_data_len;
      use.live_size += chunk._data_len;
    }
  }

  // Every item lies in the data area, so its size bounds the walk.
  const std::int64_t bound = (data_end - data_begin) / format::kFreeItemSize;
  std::unordered_set<std::int64_t> seen;
  unsigned char item_bytes[format::kFreeItemSize];
  for (std::int64_t at = h._free_list; at != 0;) {
    if (at < data_begin || at > data_end - format::kFreeItemSize ||
        static_cast<std::int64_t>(seen.size()) >= bound || !seen.insert(at).second)
      throw "Damaged free list.";
    if (!read_at(*file, at, item_bytes, sizeof item_bytes)) throw "Can't read all data";
    format::FreeItem item;
    format::LoadRecord(item_bytes, &item);
    if (item._offset != at) throw "Damaged free list.";
    if (item._data != 0) {
      ++use.free_chunks;
      use.free_bytes += item._size;
    }
    at = item._next;
  }
  return use;
}

}  // namespace korveth_python
