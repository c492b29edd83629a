/*
 * Does the work of a ring store with bare system calls, so that benchmarks have a low bar to
 * measure against. FloorRing gives each slot a fixed place for its data and writes chunk, slot and
 * header straight to the file, with the header and the cursor kept in memory between calls.
 * FloorReader walks or searches such a file oldest slot first, either by pread or through a
 * mapping made on first use. The free functions build a ring that has already wrapped, copy whole
 * files in two ways, and create an empty store with one write. Failed or short transfers go to
 * Check.
 */
#include "floor.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_common.h"
#include "korveth/StoreFormat.h"
#include "support/store_image.h"

namespace korveth {
namespace bench {
namespace {

using format::kChunkHeaderSize;
using format::kHeaderSize;
using format::kSlotSize;

void PwriteAll(int fd, const void* data, std::size_t length, std::int64_t offset) {
  Check(::pwrite(fd, data, length, offset) == static_cast<ssize_t>(length), "pwrite");
}

// Reading past the end of the file comes back short and so fails the check; the buffer is never
// left partly filled unnoticed.
void PreadAll(int fd, void* data, std::size_t length, std::int64_t offset) {
  Check(::pread(fd, data, length, offset) == static_cast<ssize_t>(length), "pread");
}

}  // namespace

// Writes the complete empty image first, so header and index are valid before the first write and
// readers find zero stamps in unused slots.
FloorRing::FloorRing(const std::string& path, std::int64_t slots, std::int64_t capacity)
    : _path(path), _slots(slots), _capacity(capacity), _header(slots, 1) {
  _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  Check(_fd >= 0, "open floor ring");
  const test::Bytes bytes = test::StoreImage::Empty(slots).bytes();
  PwriteAll(_fd, bytes.data(), bytes.size(), 0);
}

FloorRing::~FloorRing() { ::close(_fd); }

// Issues up to three writes in the order chunk, slot, header, so a slot is written only after the
// chunk it names. The header goes out whole from memory, so one object must be the ring's only
// writer.
void FloorRing::write(const char* data, std::int64_t size, std::int64_t stamp, bool summed) {
  // A slot without data names no chunk, and no chunk is written.
  std::int64_t chunk = 0;
  if (size > 0) {
    // The place depends on the cursor alone, so each lap overwrites the same places and no free
    // list is searched. `size` must not exceed _capacity, or the data would run into the next
    // slot's place.
    chunk = _header._end_index_offset + _cursor * (kChunkHeaderSize + _capacity);
    format::Chunk chunk_header;
    chunk_header._type = 0;
    chunk_header._timestamp = stamp;
    chunk_header._total_data_len = _capacity;
    chunk_header._data_len = size;
    // The checksum covers header fields too, so it is computed after they are set.
    if (summed) chunk_header._reserved = format::ChunkChecksum(chunk_header, data, size);
    iovec parts[2] = {{&chunk_header, kChunkHeaderSize}, {const_cast<char*>(data), size_t(size)}};
    Check(::pwritev(_fd, parts, 2, chunk) == kChunkHeaderSize + size, "pwritev");
  }

  format::Slot slot;
  slot._timestamp = stamp;
  slot._offset = chunk;
  PwriteAll(_fd, &slot, kSlotSize, format::kRingBegin + _cursor * kSlotSize);

  if (++_cursor == _slots) {
    _cursor = 0;
    ++_header._recycling;
  }
  _header._index_offset = format::kRingBegin + _cursor * kSlotSize;
  _header._first_free_space = _header._end_index_offset + _slots * (kChunkHeaderSize + _capacity);
  if (_header._first_time == 0) _header._first_time = stamp;
  // Once the ring has wrapped, the oldest stamp is derived, not read back, which needs stamps that
  // rise by one per write: with 3600 slots and stamp 5000 it is 1401.
  if (_header._recycling > 0) _header._first_time = stamp - _slots + 1;
  _header._last_time = stamp;
  PwriteAll(_fd, &_header, kHeaderSize, 0);
}

void FloorRing::WriteLocked(const char* data, std::int64_t size, std::int64_t stamp) {
  // Zeroed because open file description locks require l_pid to be 0.
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = format::kWriteLockAt;
  range.l_len = 1;
  Check(::fcntl(_fd, F_OFD_SETLKW, &range) == 0, "lock");
  Write(data, size, stamp);
  range.l_type = F_UNLCK;
  Check(::fcntl(_fd, F_OFD_SETLK, &range) == 0, "unlock");
}

void FloorRing::WriteSummed(const char* data, std::int64_t size, std::int64_t stamp) {
  write(data, size, stamp, true);
}

// Adds the cost of reading the header before each write. The loaded copy is thrown away, and the
// write goes on from the header in memory.
void FloorRing::WriteReloading(const char* data, std::int64_t size, std::int64_t stamp) {
  format::Header stored(_header);
  PreadAll(_fd, &stored, kHeaderSize, 0);
  benchmark::DoNotOptimize(stored);
  Write(data, size, stamp);
}

FloorReader::FloorReader(const std::string& path) {
  _fd = ::open(path.c_str(), O_RDONLY);
  Check(_fd >= 0, "open floor reader");
}

FloorReader::~FloorReader() {
  if (_map != nullptr) ::munmap(const_cast<char*>(_map), _map_length);
  ::close(_fd);
}

// The length is fixed at the first call, so data appended to the file later lies outside the
// mapping.
void FloorReader::Map() {
  if (_map != nullptr) return;
  struct stat st;
  Check(::fstat(_fd, &st) == 0, "fstat");
  _map_length = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, _map_length, PROT_READ, MAP_SHARED, _fd, 0);
  Check(p != MAP_FAILED, "mmap");
  _map = static_cast<const char*>(p);
}

namespace {
format::Header HeaderAt(const char* p) {
  format::Header h(1, 1);
  format::LoadRecord(p, &h);
  return h;
}
}  // namespace

std::int64_t FloorReader::PassMapped() {
  Map();
  const format::Ring ring(HeaderAt(_map));
  const std::int64_t slots = ring.Slots();
  std::int64_t read = 0;
  for (std::int64_t i = 0; i < slots; ++i) {
    format::Slot slot;
    format::LoadRecord(_map + ring.ByAge(i), &slot);
    // A zero stamp marks a slot never written. Walking by age meets the written slots first, so
    // nothing is left to read after it.
    if (slot._timestamp == 0) break;
    ++read;
    if (slot._offset == 0) continue;
    format::Chunk chunk_header;
    format::LoadRecord(_map + slot._offset, &chunk_header);
    const std::int64_t length = chunk_header._data_len;
    // At least one byte is asked for, since malloc(0) may return null.
    char* buffer = static_cast<char*>(std::malloc(length > 0 ? length : 1));
    std::memcpy(buffer, _map + slot._offset + kChunkHeaderSize, length);
    benchmark::DoNotOptimize(buffer);
    std::free(buffer);
  }
  return read;
}

// Returns the first stamp at or after `time`, or -1 outside the stored range. It needs stamps that
// rise with age. With stamps 100 to 107 and time 103, the probes hit 104, 102 and 103, and 103 is
// returned.
std::int64_t FloorReader::SeekMapped(std::int64_t time) {
  Map();
  const format::Header header = HeaderAt(_map);
  if (time < header._first_time || time > header._last_time) return -1;
  const format::Ring ring(header);
  // Lower bound over ages 0 .. written - 1.
  std::int64_t low = 0, high = ring.Written(), found = -1;
  while (low < high) {
    const std::int64_t mid = low + (high - low) / 2;
    const std::int64_t stamp = format::Load64(_map + ring.ByAge(mid) + format::at::kSlotTimestamp);
    if (stamp >= time) {
      found = stamp;
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return found;
}

// Takes the whole index in one read, then makes two reads per chunk, because the data length is
// known only from the chunk header.
std::int64_t FloorReader::Pass() {
  format::Header header(1, 1);
  PreadAll(_fd, &header, kHeaderSize, 0);
  const format::Ring ring(header);
  const std::int64_t slots = ring.Slots();
  std::vector<format::Slot> slot_records(static_cast<std::size_t>(slots));
  PreadAll(_fd, slot_records.data(), slots * kSlotSize, ring.Begin());
  std::int64_t read = 0;
  for (std::int64_t i = 0; i < slots; ++i) {
    // ByAge gives a file offset; RankOf turns it into an index into the array just read.
    const format::Slot& slot = slot_records[static_cast<std::size_t>(ring.RankOf(ring.ByAge(i)))];
    if (slot._timestamp == 0) break;
    ++read;
    if (slot._offset == 0) continue;
    format::Chunk chunk_header;
    PreadAll(_fd, &chunk_header, kChunkHeaderSize, slot._offset);
    const std::int64_t length = chunk_header._data_len;
    char* buffer = static_cast<char*>(std::malloc(length > 0 ? length : 1));
    PreadAll(_fd, buffer, length, slot._offset + kChunkHeaderSize);
    std::free(buffer);
  }
  return read;
}

// Same search as SeekMapped, but each probe is a pread: at most 12 for 3600 slots, after the one
// for the header.
std::int64_t FloorReader::Seek(std::int64_t time) {
  format::Header header(1, 1);
  PreadAll(_fd, &header, kHeaderSize, 0);
  if (time < header._first_time || time > header._last_time) return -1;
  const format::Ring ring(header);
  // Lower bound over ages 0 .. written - 1.
  std::int64_t low = 0, high = ring.Written(), found = -1;
  while (low < high) {
    const std::int64_t mid = low + (high - low) / 2;
    format::Slot slot;
    PreadAll(_fd, &slot, kSlotSize, ring.ByAge(mid));
    if (slot._timestamp >= time) {
      found = slot._timestamp;
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return found;
}

void BuildRotatedRing(const std::string& path, std::int64_t slots, std::int64_t first_stamp) {
  test::StoreImage image = test::StoreImage::Empty(slots);
  const std::int64_t cursor = slots / 2;
  image.SetCursor(cursor, 1, first_stamp, first_stamp + slots - 1);
  // The oldest stamp sits at the cursor. With 8 slots, cursor 4 and first stamp 100, slots 4 to 7
  // hold 100 to 103 and slots 0 to 3 hold 104 to 107. Adding `slots` keeps the remainder from
  // going negative below the cursor.
  for (std::int64_t k = 0; k < slots; ++k)
    image.SetSlot(k, first_stamp + (k - cursor + slots) % slots, 0);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  Check(fd >= 0, "open rotated ring");
  const std::size_t length = image.bytes().size();
  Check(::write(fd, image.bytes().data(), length) == static_cast<ssize_t>(length), "write");
  ::close(fd);
}

void CopyFileRange(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY);
  Check(in >= 0, "open copy source");
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Check(out >= 0, "open copy target");
  struct stat st;
  Check(::fstat(in, &st) == 0, "fstat");
  off_t left = st.st_size;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, left, 0);
    // Zero here would mean the source ended early; without failing on it the loop would never
    // finish.
    Check(n > 0, "copy_file_range");
    left -= n;
  }
  ::close(out);
  ::close(in);
}

void CopyReadWrite(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY);
  Check(in >= 0, "open copy source");
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Check(out >= 0, "open copy target");
  // Allocated once and shared by all calls, so two copies must not run at the same time.
  static std::vector<char> buffer(128 << 10);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    Check(n >= 0, "read");
    if (n == 0) break;
    Check(::write(out, buffer.data(), n) == n, "write");
  }
  ::close(out);
  ::close(in);
}

void CreateByOneWrite(const std::string& path, std::int64_t total_time) {
  // The bytes are made once: the floor is the write alone.
  static test::Bytes bytes;
  // The image's size serves as its key: it is rebuilt only when total_time differs from the
  // previous call's.
  if (bytes.size() != std::size_t(kHeaderSize + total_time * kSlotSize))
    bytes = test::StoreImage::Empty(total_time).bytes();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  Check(fd >= 0, "open new store");
  Check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
  ::close(fd);
}

}  // namespace bench
}  // namespace korveth
