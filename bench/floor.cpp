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

namespace korveth {
namespace bench {
namespace {

constexpr std::int64_t kHeaderSize = 104;
constexpr std::int64_t kSlotSize = 16;
constexpr std::int64_t kChunkHeaderSize = 48;

// Word numbers of the header fields.
enum HeaderWord {
  kHeaderSizeWord = 1,
  kTotalTime = 2,
  kBegin = 3,
  kEnd = 4,
  kCursor = 5,
  kFirstFree = 6,
  kRecycling = 7,
  kFirstTime = 9,
  kLastTime = 10,
  kInterval = 12,  // low 32 bits
};

void NewHeader(std::int64_t* header, std::int64_t slots) {
  std::memset(header, 0, kHeaderSize);
  header[kHeaderSizeWord] = kHeaderSize;
  header[kTotalTime] = slots;
  header[kBegin] = kHeaderSize;
  header[kEnd] = kHeaderSize + slots * kSlotSize;
  header[kCursor] = kHeaderSize;
  header[kFirstFree] = header[kEnd];
  header[kInterval] = 1;
}

void PwriteAll(int fd, const void* data, std::size_t length, std::int64_t offset) {
  Check(::pwrite(fd, data, length, offset) == static_cast<ssize_t>(length), "pwrite");
}

void PreadAll(int fd, void* data, std::size_t length, std::int64_t offset) {
  Check(::pread(fd, data, length, offset) == static_cast<ssize_t>(length), "pread");
}

}  // namespace

FloorRing::FloorRing(const std::string& path, std::int64_t slots, std::int64_t capacity)
    : path_(path), slots_(slots), capacity_(capacity) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  Check(fd_ >= 0, "open floor ring");
  NewHeader(header_, slots);
  std::vector<char> bytes(kHeaderSize + slots * kSlotSize, 0);
  std::memcpy(bytes.data(), header_, kHeaderSize);
  PwriteAll(fd_, bytes.data(), bytes.size(), 0);
}

FloorRing::~FloorRing() { ::close(fd_); }

void FloorRing::Write(const char* data, std::int64_t size, std::int64_t stamp) {
  // A slot without data names no chunk, and no chunk is written.
  std::int64_t chunk = 0;
  if (size > 0) {
    chunk = header_[kEnd] + cursor_ * (kChunkHeaderSize + capacity_);
    std::int64_t chunk_header[6] = {0, stamp, 4, capacity_, size, 0};
    iovec parts[2] = {{chunk_header, kChunkHeaderSize}, {const_cast<char*>(data), size_t(size)}};
    Check(::pwritev(fd_, parts, 2, chunk) == kChunkHeaderSize + size, "pwritev");
  }

  const std::int64_t slot[2] = {stamp, chunk};
  PwriteAll(fd_, slot, kSlotSize, kHeaderSize + cursor_ * kSlotSize);

  if (++cursor_ == slots_) {
    cursor_ = 0;
    ++header_[kRecycling];
  }
  header_[kCursor] = kHeaderSize + cursor_ * kSlotSize;
  header_[kFirstFree] = header_[kEnd] + slots_ * (kChunkHeaderSize + capacity_);
  if (header_[kFirstTime] == 0) header_[kFirstTime] = stamp;
  if (header_[kRecycling] > 0) header_[kFirstTime] = stamp - slots_ + 1;
  header_[kLastTime] = stamp;
  PwriteAll(fd_, header_, kHeaderSize, 0);
}

void FloorRing::WriteReloading(const char* data, std::int64_t size, std::int64_t stamp) {
  std::int64_t stored[13];
  PreadAll(fd_, stored, kHeaderSize, 0);
  benchmark::DoNotOptimize(stored);
  Write(data, size, stamp);
}

FloorReader::FloorReader(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY);
  Check(fd_ >= 0, "open floor reader");
}

FloorReader::~FloorReader() {
  if (map_ != nullptr) ::munmap(const_cast<char*>(map_), map_length_);
  ::close(fd_);
}

void FloorReader::Map() {
  if (map_ != nullptr) return;
  struct stat st;
  Check(::fstat(fd_, &st) == 0, "fstat");
  map_length_ = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, map_length_, PROT_READ, MAP_SHARED, fd_, 0);
  Check(p != MAP_FAILED, "mmap");
  map_ = static_cast<const char*>(p);
}

std::int64_t FloorReader::PassMapped() {
  Map();
  std::int64_t header[13];
  std::memcpy(header, map_, kHeaderSize);
  const std::int64_t slots = (header[kEnd] - header[kBegin]) / kSlotSize;
  const std::int64_t start = header[kRecycling] > 0 ? (header[kCursor] - header[kBegin]) / 16 : 0;
  std::int64_t read = 0;
  for (std::int64_t i = 0; i < slots; ++i) {
    const std::int64_t k = (start + i) % slots;
    std::int64_t slot[2];
    std::memcpy(slot, map_ + header[kBegin] + k * kSlotSize, kSlotSize);
    if (slot[0] == 0) break;
    ++read;
    if (slot[1] == 0) continue;
    std::int64_t chunk_header[6];
    std::memcpy(chunk_header, map_ + slot[1], kChunkHeaderSize);
    const std::int64_t length = chunk_header[4];
    char* buffer = static_cast<char*>(std::malloc(length > 0 ? length : 1));
    std::memcpy(buffer, map_ + slot[1] + kChunkHeaderSize, length);
    benchmark::DoNotOptimize(buffer);
    std::free(buffer);
  }
  return read;
}

std::int64_t FloorReader::SeekMapped(std::int64_t time) {
  Map();
  std::int64_t header[13];
  std::memcpy(header, map_, kHeaderSize);
  if (time < header[kFirstTime] || time > header[kLastTime]) return -1;
  const std::int64_t slots = (header[kEnd] - header[kBegin]) / kSlotSize;
  const std::int64_t start = (header[kCursor] - header[kBegin]) / kSlotSize;
  const std::int64_t count = header[kRecycling] > 0 ? slots : start;
  const std::int64_t first = header[kRecycling] > 0 ? start : 0;
  std::int64_t low = 0, high = count, found = -1;
  while (low < high) {
    const std::int64_t mid = low + (high - low) / 2;
    std::int64_t stamp;
    std::memcpy(&stamp, map_ + header[kBegin] + ((first + mid) % slots) * kSlotSize, 8);
    if (stamp >= time) {
      found = stamp;
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return found;
}

std::int64_t FloorReader::Pass() {
  std::int64_t header[13];
  PreadAll(fd_, header, kHeaderSize, 0);
  const std::int64_t slots = (header[kEnd] - header[kBegin]) / kSlotSize;
  std::vector<std::int64_t> ring(2 * slots);
  PreadAll(fd_, ring.data(), slots * kSlotSize, header[kBegin]);
  const std::int64_t start = header[kRecycling] > 0 ? (header[kCursor] - header[kBegin]) / 16 : 0;
  std::int64_t read = 0;
  for (std::int64_t i = 0; i < slots; ++i) {
    const std::int64_t k = (start + i) % slots;
    const std::int64_t stamp = ring[2 * k];
    const std::int64_t offset = ring[2 * k + 1];
    if (stamp == 0) break;
    ++read;
    if (offset == 0) continue;
    std::int64_t chunk_header[6];
    PreadAll(fd_, chunk_header, kChunkHeaderSize, offset);
    const std::int64_t length = chunk_header[4];
    char* buffer = static_cast<char*>(std::malloc(length > 0 ? length : 1));
    PreadAll(fd_, buffer, length, offset + kChunkHeaderSize);
    std::free(buffer);
  }
  return read;
}

std::int64_t FloorReader::Seek(std::int64_t time) {
  std::int64_t header[13];
  PreadAll(fd_, header, kHeaderSize, 0);
  if (time < header[kFirstTime] || time > header[kLastTime]) return -1;
  const std::int64_t slots = (header[kEnd] - header[kBegin]) / kSlotSize;
  const std::int64_t start = (header[kCursor] - header[kBegin]) / kSlotSize;
  const std::int64_t count = header[kRecycling] > 0 ? slots : start;
  const std::int64_t first = header[kRecycling] > 0 ? start : 0;
  // Lower bound over ranks 0 .. count - 1.
  std::int64_t low = 0, high = count, found = -1;
  while (low < high) {
    const std::int64_t mid = low + (high - low) / 2;
    std::int64_t slot[2];
    PreadAll(fd_, slot, kSlotSize, header[kBegin] + ((first + mid) % slots) * kSlotSize);
    if (slot[0] >= time) {
      found = slot[0];
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return found;
}

void BuildRotatedRing(const std::string& path, std::int64_t slots, std::int64_t first_stamp) {
  std::vector<std::int64_t> words((kHeaderSize + slots * kSlotSize) / 8, 0);
  std::int64_t* header = words.data();
  NewHeader(header, slots);
  const std::int64_t cursor = slots / 2;
  header[kCursor] = kHeaderSize + cursor * kSlotSize;
  header[kRecycling] = 1;
  header[kFirstTime] = first_stamp;
  header[kLastTime] = first_stamp + slots - 1;
  std::int64_t* ring = header + kHeaderSize / 8;
  for (std::int64_t k = 0; k < slots; ++k) {
    ring[2 * k] = first_stamp + (k - cursor + slots) % slots;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  Check(fd >= 0, "open rotated ring");
  const std::size_t length = words.size() * 8;
  Check(::write(fd, words.data(), length) == static_cast<ssize_t>(length), "write");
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
  static std::vector<char> bytes;
  if (bytes.size() != std::size_t(kHeaderSize + total_time * kSlotSize)) {
    bytes.assign(kHeaderSize + total_time * kSlotSize, 0);
    NewHeader(reinterpret_cast<std::int64_t*>(bytes.data()), total_time);
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  Check(fd >= 0, "open new store");
  Check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
  ::close(fd);
}

}  // namespace bench
}  // namespace korveth
