// An Env whose files live in memory: fast, and it sees every write, so that a
// write outside the store's regions can be caught (the fuzz targets).
#ifndef KORVETH_TESTS_SUPPORT_MEM_ENV_H
#define KORVETH_TESTS_SUPPORT_MEM_ENV_H

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "korveth/Platform.h"

namespace korveth {
namespace test {

using Bytes = std::vector<unsigned char>;

// A file of a MemEnv: its bytes are the Env's, so that they outlive it.
class MemFile : public platform::File {
 public:
  // `on_write(offset, length)` is told of every write before it lands; a
  // write or extension past `max_size` bytes fails with EFBIG, as past a
  // file size limit.
  MemFile(Bytes* bytes, bool writable, std::function<void(std::int64_t, std::size_t)> on_write,
          std::int64_t max_size = INT64_MAX)
      : _bytes(bytes), _writable(writable), _on_write(std::move(on_write)), _max_size(max_size) {}
  int Seek(std::int64_t offset) override {
    if (offset < 0) return -1;
    _pos = offset;
    return 0;
  }
  std::size_t Read(void* buffer, std::size_t length) override {
    std::int64_t size = static_cast<std::int64_t>(_bytes->size());
    if (_pos >= size || length == 0) return 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(length, size - _pos));
    std::memcpy(buffer, _bytes->data() + _pos, n);
    _pos += static_cast<std::int64_t>(n);
    return n;
  }
  std::size_t Write(const void* data, std::size_t length) override {
    if (!_writable) return 0;
    if (length > static_cast<std::uint64_t>(_max_size) ||
        _pos > _max_size - static_cast<std::int64_t>(length)) {
      errno = EFBIG;
      return 0;
    }
    if (_on_write) _on_write(_pos, length);
    if (static_cast<std::uint64_t>(_pos) + length > _bytes->size())
      _bytes->resize(static_cast<std::size_t>(_pos) + length);
    if (length > 0) std::memcpy(_bytes->data() + _pos, data, length);
    _pos += static_cast<std::int64_t>(length);
    return length;
  }
  // Grows (or cuts) the file to `size` bytes of zeros past its end, as a
  // file system extends a file.
  int Extend(std::int64_t size) override {
    if (!_writable || size < 0) return -1;
    if (size > _max_size) {
      errno = EFBIG;
      return -1;
    }
    _bytes->resize(static_cast<std::size_t>(size), 0);
    return 0;
  }
  int Flush() override { return 0; }
  int Sync() override { return 0; }
  int Close() override { return 0; }
  std::int64_t Size() override { return static_cast<std::int64_t>(_bytes->size()); }
  bool Identity(platform::FileId* id) override {
    id->device = 1;
    id->inode = reinterpret_cast<std::uintptr_t>(_bytes);
    return true;
  }

 private:
  Bytes* _bytes;
  bool _writable;
  std::function<void(std::int64_t, std::size_t)> _on_write;
  std::int64_t _max_size;
  std::int64_t _pos = 0;
};

class MemEnv : public platform::Env {
 public:
  // The files by name; a test may fill or inspect them directly.
  std::map<std::string, Bytes> _files;
  // Told of every write (file name, offset, length) before it lands.
  std::function<void(const std::string&, std::int64_t, std::size_t)> _on_write;
  // Names that are directories: opening one fails with EISDIR, as a
  // directory does for the platform's Env.
  std::set<std::string> _directories{"."};
  // The largest a file may grow (see MemFile).
  std::int64_t _max_file_size = INT64_MAX;

  std::unique_ptr<platform::File> Open(const char* name, platform::OpenMode mode) override {
    if (_directories.count(name) != 0) {
      errno = EISDIR;
      return nullptr;
    }
    auto it = _files.find(name);
    if (mode == platform::OpenMode::kCreateNew && it != _files.end()) {
      errno = EEXIST;
      return nullptr;
    }
    if (mode == platform::OpenMode::kCreate || mode == platform::OpenMode::kCreateNew) {
      _files[name].clear();
      it = _files.find(name);
    } else if (it == _files.end()) {
      errno = ENOENT;
      return nullptr;
    }
    std::string key = name;
    auto hook = [this, key](std::int64_t o, std::size_t n) {
      if (_on_write) _on_write(key, o, n);
    };
    return std::unique_ptr<platform::File>(
        new MemFile(&it->second, mode != platform::OpenMode::kRead, hook, _max_file_size));
  }
  bool Identify(const char* name, platform::FileId* id) override {
    auto it = _files.find(name);
    if (it == _files.end()) return false;
    id->device = 1;
    id->inode = reinterpret_cast<std::uintptr_t>(&it->second);
    return true;
  }
  // The file's bytes keep their address: a file open under the old name
  // goes on working on them.
  int Rename(const char* from, const char* to) override {
    auto node = _files.extract(from);
    if (node.empty()) return -1;
    _files.erase(to);
    node.key() = to;
    _files.insert(std::move(node));
    return 0;
  }
  int RenameNew(const char* from, const char* to) override {
    if (_files.count(to) != 0) {
      errno = EEXIST;
      return -1;
    }
    return Rename(from, to);
  }
  int Remove(const char* name) override { return _files.erase(name) == 1 ? 0 : -1; }
  std::int64_t Time64() override { return 1700000000; }
  double Now() override { return 1700000000.0; }
  std::uint32_t ThreadId() override { return 1; }
};

// The fuzz targets' setup: one MemEnv for the whole process, installed as the
// library's Env on the first call, with a time source that steps one second
// at each reading from 1700000001 (so that every write of a store gets a
// second of its own). Never removed: the library may hold it to the end.
inline std::int64_t& MemClockTicks() {
  static std::int64_t ticks = 0;
  return ticks;
}
inline std::int64_t MemClock() { return 1700000000 + (++MemClockTicks()); }
inline MemEnv& ProcessMemEnv() {
  static MemEnv* env = [] {
    auto* e = new MemEnv;
    platform::SetEnv(e);
    platform::SetTimeSource(&MemClock);
    return e;
  }();
  return *env;
}

// Begins one input of a fuzz target: ProcessMemEnv holding the one file
// `name` with `bytes`, no write hook, and the clock back at its start. The
// time source is set again, as a part that sets its own may leave none.
inline MemEnv& ResetMemEnv(const std::string& name, const Bytes& bytes) {
  MemEnv& env = ProcessMemEnv();
  env._files.clear();
  env._on_write = nullptr;
  env._files[name] = bytes;
  MemClockTicks() = 0;
  platform::SetTimeSource(&MemClock);
  return env;
}

}  // namespace test
}  // namespace korveth

#endif  // KORVETH_TESTS_SUPPORT_MEM_ENV_H
