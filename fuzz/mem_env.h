// An Env whose files live in memory, for the fuzz target: fast, and it sees
// every write, so that a write outside the store's regions can be caught.
#ifndef KORVETH_FUZZ_MEM_ENV_H
#define KORVETH_FUZZ_MEM_ENV_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "korveth/Platform.h"

namespace korveth {
namespace fuzz {

using Bytes = std::vector<unsigned char>;

// Keeps each file as a byte vector in a map keyed by name, and hands out handles that point
// straight at that vector. Handles on one name therefore share its bytes at once, each with its
// own position, and the contents outlast every handle. A std::map does not move its elements on
// insertion, so a handle stays valid until its entry is erased.
class MemFile : public platform::File {
 public:
  // `on_write(offset, length)` is told of every write before it lands.
  MemFile(Bytes* bytes, bool writable, std::function<void(std::int64_t, std::size_t)> on_write)
      : bytes_(bytes), writable_(writable), on_write_(std::move(on_write)) {}
  int Seek(std::int64_t offset) override {
    if (offset < 0) return -1;
    pos_ = offset;
    return 0;
  }
  std::size_t Read(void* buffer, std::size_t length) override {
    std::int64_t size = static_cast<std::int64_t>(bytes_->size());
    // Seek accepts a position past the end; stopping here also keeps `size - pos_` positive below.
    if (pos_ >= size) return 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(length, size - pos_));
    std::memcpy(buffer, bytes_->data() + pos_, n);
    pos_ += static_cast<std::int64_t>(n);
    return n;
  }
  std::size_t Write(const void* data, std::size_t length) override {
    if (!writable_) return 0;
    if (on_write_) on_write_(pos_, length);
    // Growth zero-fills any gap: with 10 bytes, a 4-byte write at 16 makes 20, and bytes 10 to 15
    // read as zero.
    if (static_cast<std::uint64_t>(pos_) + length > bytes_->size())
      bytes_->resize(static_cast<std::size_t>(pos_) + length);
    if (length > 0) std::memcpy(bytes_->data() + pos_, data, length);
    pos_ += static_cast<std::int64_t>(length);
    return length;
  }
  int Flush() override { return 0; }
  int Close() override { return 0; }
  std::int64_t Size() override { return static_cast<std::int64_t>(bytes_->size()); }
  bool Identity(platform::FileId* id) override {
    id->device = 1;
    // The vector's address serves as the inode, so this matches what MemEnv::Identify gives for
    // the same name.
    id->inode = reinterpret_cast<std::uintptr_t>(bytes_);
    return true;
  }

 private:
  Bytes* bytes_;
  bool writable_;
  std::function<void(std::int64_t, std::size_t)> on_write_;
  std::int64_t pos_ = 0;
};

class MemEnv : public platform::Env {
 public:
  std::map<std::string, Bytes> files;
  std::function<void(const std::string&, std::int64_t, std::size_t)> on_write;

  platform::File* Open(const char* name, platform::OpenMode mode) override {
    auto it = files.find(name);
    if (mode == platform::OpenMode::kCreate) {
      // Emptied in place, so handles already open on the name stay attached and its identity is
      // unchanged.
      files[name].clear();
      it = files.find(name);
    } else if (it == files.end()) {
      return nullptr;
    }
    std::string key = name;
    // Looks up `on_write` at each write, so setting or clearing it also affects handles already
    // open; the Env must outlive them.
    auto hook = [this, key](std::int64_t o, std::size_t n) {
      if (on_write) on_write(key, o, n);
    };
    return new MemFile(&it->second, mode != platform::OpenMode::kRead, hook);
  }
  bool Identify(const char* name, platform::FileId* id) override {
    auto it = files.find(name);
    if (it == files.end()) return false;
    id->device = 1;
    id->inode = reinterpret_cast<std::uintptr_t>(&it->second);
    return true;
  }
  // A fixed clock keeps runs on the same input repeatable.
  std::int64_t Time64() override { return 1700000000; }
  double Now() override { return 1700000000.0; }
  std::uint32_t ThreadId() override { return 1; }
};

}  // namespace fuzz
}  // namespace korveth

#endif  // KORVETH_FUZZ_MEM_ENV_H
