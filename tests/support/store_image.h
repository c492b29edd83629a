// Store files by hand: a byte image of a store that a fixture builds field by
// field (to show one fault), or reads back from a file (to see what the
// library wrote). Every offset and size comes from the format module.
#ifndef KORVETH_TESTS_SUPPORT_STORE_IMAGE_H
#define KORVETH_TESTS_SUPPORT_STORE_IMAGE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "korveth/StoreFormat.h"

namespace korveth {
namespace test {

using Bytes = std::vector<unsigned char>;

// The whole file at `path` (empty when it cannot be read), and a new file
// holding `bytes`.
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
bool FileExists(const std::string& path);
// Whether a temporary file of a new file for `target` (".NAME.tmp-...",
// korveth/NewFile.h) lies in its directory.
bool TemporaryFileLeft(const std::string& target);

// Little-endian fields of a file's bytes at `at`.
inline std::int64_t Get64(const Bytes& b, std::int64_t at) { return format::Load64(&b[at]); }
inline void Put64(Bytes& b, std::int64_t at, std::int64_t v) { format::Store64(&b[at], v); }
inline std::int32_t Get32(const Bytes& b, std::int64_t at) { return format::Load32(&b[at]); }
inline void Put32(Bytes& b, std::int64_t at, std::int32_t v) { format::Store32(&b[at], v); }
// The record of type R at `at`.
template <typename R>
R RecordAt(const Bytes& b, std::int64_t at);

class StoreImage {
 public:
  // The bytes a new store of `total_time` seconds in `interval`-second slots
  // holds: the header and the zeroed ring.
  static StoreImage Empty(std::int64_t total_time, std::int32_t interval = 1);
  static StoreImage FromFile(const std::string& path);
  explicit StoreImage(Bytes bytes) : _bytes(std::move(bytes)) {}

  void Save(const std::string& path) const { WriteFile(path, _bytes); }
  Bytes& bytes() { return _bytes; }
  const Bytes& bytes() const { return _bytes; }
  std::int64_t size() const { return static_cast<std::int64_t>(_bytes.size()); }

  // Little-endian fields at any offset. A store past the end grows the image.
  std::int64_t Get64(std::int64_t at) const;
  void Put64(std::int64_t at, std::int64_t value);
  std::int32_t Get32(std::int64_t at) const;
  void Put32(std::int64_t at, std::int32_t value);

  format::Header header() const { return Record<format::Header>(0); }
  void SetHeader(const format::Header& h) { PutRecord(0, h); }
  format::Ring ring() const { return format::Ring(header()); }
  // The offset of the slot of rank `rank`, and its record.
  std::int64_t SlotAt(std::int64_t rank) const { return ring().SlotAt(rank); }
  format::Slot slot(std::int64_t rank) const { return Record<format::Slot>(SlotAt(rank)); }
  format::Chunk chunk(std::int64_t at) const { return Record<format::Chunk>(at); }
  // `length` payload bytes of the chunk at `chunk_at`.
  std::string payload(std::int64_t chunk_at, std::int64_t length) const;
  format::FreeItem free_item(std::int64_t at) const { return Record<format::FreeItem>(at); }
  // The free list from the header's head, at most `bound` items.
  std::vector<format::FreeItem> free_list(std::size_t bound = 10000) const;

  // Writes the slot of rank `rank`.
  void SetSlot(std::int64_t rank, std::int64_t stamp, std::int64_t chunk);
  // Moves the writer's cursor to `rank` with the wrap count and stored times.
  void SetCursor(std::int64_t rank, std::int64_t recycling, std::int64_t first_time,
                 std::int64_t last_time);
  // Appends a chunk of `capacity` payload bytes (each `fill`) of which `used`
  // are in use, at the end of the data area, which moves past it. The chunk
  // header has `_type` 0 and `_flags_len` 4. Returns its offset.
  std::int64_t AddChunk(std::int64_t stamp, std::int64_t capacity, std::int64_t used,
                        unsigned char fill = 0);
  // Appends a free item for `data` (0: empty) of `size` at the end of the data
  // area and links it after the last item of the list. Returns its offset.
  std::int64_t AddFreeItem(std::int64_t data, std::int64_t size);

  template <typename R>
  R Record(std::int64_t at) const {
    R r(Blank<R>());
    format::LoadRecord(_bytes.data() + at, &r);
    return r;
  }
  template <typename R>
  void PutRecord(std::int64_t at, const R& r) {
    Grow(at + static_cast<std::int64_t>(sizeof(R)));
    format::StoreRecord(_bytes.data() + at, r);
  }

 private:
  template <typename R>
  static R Blank() {
    return R();
  }
  void Grow(std::int64_t to);

  Bytes _bytes;
};

template <>
inline format::Header StoreImage::Blank<format::Header>() {
  return format::Header(1, 1);
}

template <typename R>
R RecordAt(const Bytes& b, std::int64_t at) {
  return StoreImage(Bytes(b.begin() + at, b.begin() + at + sizeof(R))).Record<R>(0);
}

}  // namespace test
}  // namespace korveth

#endif  // KORVETH_TESTS_SUPPORT_STORE_IMAGE_H
