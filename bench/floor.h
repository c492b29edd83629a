// The floor: the least work that gives the store's guarantees, written with
// positioned I/O on a file laid out as a store file (a 104-byte header, a
// ring of 16-byte slots, and one 48-byte chunk header plus payload space per
// slot). The library's figures are read as ratios to these.
#ifndef KORVETH_BENCH_FLOOR_H
#define KORVETH_BENCH_FLOOR_H

#include <cstdint>
#include <string>

#include "korveth/StoreFormat.h"

namespace korveth {
namespace bench {

// A ring written as cheaply as the store's guarantee allows: per write one
// pwritev of the chunk header and payload, one pwrite of the slot and one of
// the header; nothing is read, and every byte is handed to the operating
// system before Write returns. Each slot owns a chunk of a fixed capacity.
class FloorRing {
 public:
  // Creates `path` (header and zeroed ring in one write) for `slots` slots
  // whose chunks hold up to `capacity` bytes.
  FloorRing(const std::string& path, std::int64_t slots, std::int64_t capacity);
  ~FloorRing();
  FloorRing(const FloorRing&) = delete;
  FloorRing& operator=(const FloorRing&) = delete;

  // Stores `size` bytes (at most the capacity) stamped `stamp` in the slot
  // under the cursor and moves the cursor on.
  void Write(const char* data, std::int64_t size, std::int64_t stamp) {
    write(data, size, stamp, false);
  }
  // The same after one pread of the header: the least a store that reloads
  // its header from the file on every write can do.
  void WriteReloading(const char* data, std::int64_t size, std::int64_t stamp);
  // The same as Write between the two calls of the writers' lock (fcntl
  // open-file-description lock of the store's lock byte, taken and given
  // back): the least a store can do that takes the lock per write.
  void WriteLocked(const char* data, std::int64_t size, std::int64_t stamp);
  // The same as Write with the chunk's CRC-32C (the store's checksum of
  // the header and the payload) computed before it is written.
  void WriteSummed(const char* data, std::int64_t size, std::int64_t stamp);

  std::int64_t slots() const { return _slots; }
  const std::string& path() const { return _path; }

 private:
  void write(const char* data, std::int64_t size, std::int64_t stamp, bool summed);
  std::string _path;
  int _fd;
  std::int64_t _slots;
  std::int64_t _capacity;
  std::int64_t _cursor = 0;  // slot number
  format::Header _header;
};

// Reading the file of a FloorRing with pread, the least work a reader of
// that layout can do.
class FloorReader {
 public:
  explicit FloorReader(const std::string& path);
  ~FloorReader();
  FloorReader(const FloorReader&) = delete;
  FloorReader& operator=(const FloorReader&) = delete;

  // A whole pass, oldest first: one pread of the header, one of the ring,
  // and per slot with data one pread of its chunk header and one of its
  // payload into a fresh heap buffer (the store hands out buffers the caller
  // owns). Returns the number of slots read.
  std::int64_t Pass();

  // Reads the header, then binary-searches the rotated ring for the oldest
  // slot stamped at or after `time` with one 16-byte pread per probe. Returns
  // the found stamp, or -1.
  std::int64_t Seek(std::int64_t time);

  // The same pass and search over a read-only shared mapping of the file
  // (made once, of the file's size when the reader was opened): no system
  // call at all, what a reader could reach by mapping the file (and guarding
  // against SIGBUS when another process truncates it). Each chunk is still
  // copied into a fresh heap buffer.
  std::int64_t PassMapped();
  std::int64_t SeekMapped(std::int64_t time);

 private:
  void Map();

  int _fd;
  const char* _map = nullptr;
  std::size_t _map_length = 0;
};

// Writes the file of a ring of `slots` slots without data that has been
// written one and a half times around with consecutive stamps, the oldest
// being `first_stamp`: the cursor, and the oldest slot, in the middle.
void BuildRotatedRing(const std::string& path, std::int64_t slots, std::int64_t first_stamp);

// Copies `from` to a new file `to`: with copy_file_range, or with read and
// write through a 128 KiB buffer.
void CopyFileRange(const std::string& from, const std::string& to);
void CopyReadWrite(const std::string& from, const std::string& to);

// Writes a new store's bytes for `total_time` one-second slots (the header
// and the zeroed ring) into `path` with one write.
void CreateByOneWrite(const std::string& path, std::int64_t total_time);

}  // namespace bench
}  // namespace korveth

#endif  // KORVETH_BENCH_FLOOR_H
