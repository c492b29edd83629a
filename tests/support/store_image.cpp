/*
 * Builds and reads store files as plain bytes in memory. An image starts as an empty store or a
 * file's content, is changed in place, and is then saved. The header at offset 0 is the shared
 * state: slot offsets are worked out from it, and each added chunk or free item goes at its first
 * free offset and moves that offset on.
 */
#include "support/store_image.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace korveth {
namespace test {

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// For "out/a.ulv" this scans "out" for names that start with ".a.ulv.tmp-"; a bare name is looked
// up in the current directory. A directory that cannot be opened gives an empty scan, hence false.
bool TemporaryFileLeft(const std::string& target) {
  const std::filesystem::path path(target);
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  std::error_code ignored;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
    if (entry.path().filename().string().compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

StoreImage StoreImage::Empty(std::int64_t total_time, std::int32_t interval) {
  const format::Header h(total_time, interval);
  StoreImage image{Bytes(static_cast<std::size_t>(h._end_index_offset), 0)};
  image.SetHeader(h);
  return image;
}

StoreImage StoreImage::FromFile(const std::string& path) { return StoreImage(ReadFile(path)); }

// Only enlarges, with zero bytes, so a write inside the image keeps its length and one past the
// end leaves a zeroed gap.
void StoreImage::Grow(std::int64_t to) {
  if (to > size()) _bytes.resize(static_cast<std::size_t>(to), 0);
}

std::int64_t StoreImage::Get64(std::int64_t at) const { return format::Load64(&_bytes[at]); }
void StoreImage::Put64(std::int64_t at, std::int64_t value) {
  Grow(at + sizeof(std::int64_t));
  format::Store64(&_bytes[at], value);
}
std::int32_t StoreImage::Get32(std::int64_t at) const { return format::Load32(&_bytes[at]); }
void StoreImage::Put32(std::int64_t at, std::int32_t value) {
  Grow(at + sizeof(std::int32_t));
  format::Store32(&_bytes[at], value);
}

std::string StoreImage::payload(std::int64_t chunk_at, std::int64_t length) const {
  const auto from = _bytes.begin() + chunk_at + format::kChunkHeaderSize;
  return std::string(from, from + length);
}

std::vector<format::FreeItem> StoreImage::free_list(std::size_t bound) const {
  std::vector<format::FreeItem> out;
  // Offset 0 holds the header, so it can mark the end of the list. The bound is what ends the walk
  // over a list that loops back on itself.
  for (std::int64_t at = header()._free_list; at != 0 && out.size() < bound;) {
    out.push_back(free_item(at));
    at = out.back()._next;
  }
  return out;
}

void StoreImage::SetSlot(std::int64_t rank, std::int64_t stamp, std::int64_t chunk) {
  format::Slot s;
  s._timestamp = stamp;
  s._offset = chunk;
  PutRecord(SlotAt(rank), s);
}

void StoreImage::SetCursor(std::int64_t rank, std::int64_t recycling, std::int64_t first_time,
                           std::int64_t last_time) {
  format::Header h = header();
  h._index_offset = SlotAt(rank);
  h._recycling = recycling;
  h._first_time = first_time;
  h._last_time = last_time;
  SetHeader(h);
}

// Lays out header and payload at the first free offset. With capacity 100 and used 60, all 100
// bytes get the fill, the header records both numbers, and the free offset moves by the header
// size plus 100.
std::int64_t StoreImage::AddChunk(std::int64_t stamp, std::int64_t capacity, std::int64_t used,
                                  unsigned char fill) {
  format::Header h = header();
  const std::int64_t at = h._first_free_space;
  format::Chunk c;
  c._type = 0;
  c._timestamp = stamp;
  c._total_data_len = capacity;
  c._data_len = used;
  PutRecord(at, c);
  Grow(at + format::kChunkHeaderSize + capacity);
  std::fill(_bytes.begin() + at + format::kChunkHeaderSize,
            _bytes.begin() + at + format::kChunkHeaderSize + capacity, fill);
  h._first_free_space = at + format::kChunkHeaderSize + capacity;
  SetHeader(h);
  return at;
}

std::int64_t StoreImage::AddFreeItem(std::int64_t data, std::int64_t size) {
  format::Header h = header();
  const std::int64_t at = h._first_free_space;
  format::FreeItem item;
  item._offset = at;
  item._data = data;
  item._size = size;
  PutRecord(at, item);
  h._first_free_space = at + format::kFreeItemSize;
  if (h._free_list == 0) {
    h._free_list = at;
  } else {
    // New items go on the tail, so the list keeps the order of the calls. The walk needs a list
    // that ends in 0.
    std::int64_t last = h._free_list;
    while (free_item(last)._next != 0) last = free_item(last)._next;
    format::FreeItem tail = free_item(last);
    tail._next = at;
    PutRecord(last, tail);
  }
  SetHeader(h);
  return at;
}

}  // namespace test
}  // namespace korveth
