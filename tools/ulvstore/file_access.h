// How the tool reaches files: every open goes through the library's Env, so
// that the tool refuses what the library refuses (a directory, pipe, socket
// or device is never opened, and nothing waits for a writer of a FIFO), and
// so that a test's Env sees the tool's files as well as the library's.
#ifndef KORVETH_TOOLS_ULVSTORE_FILE_ACCESS_H
#define KORVETH_TOOLS_ULVSTORE_FILE_ACCESS_H

#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "korveth/Platform.h"

namespace ulvstore {

using FileHandle = std::unique_ptr<korveth::platform::File>;

// "FILE: <why>" for a failed open whose errno is `error`: "is a directory",
// "not a regular file", or the operating system's reason.
std::string OpenFailure(const std::string& path, int error);

// Opens `path` for reading. Throws ToolError with `code` and OpenFailure's
// words when it cannot.
FileHandle OpenForReading(const std::string& path, int code);

// Reads the `length` bytes at `offset` of `file`, which holds `size` bytes;
// false when they do not all lie within those bytes or cannot be read.
bool ReadAt(korveth::platform::File& file, std::int64_t size, std::int64_t offset, void* buffer,
            std::size_t length);

// Whether `path` names an existing file or directory.
bool Exists(const std::string& path);

// Whether `a` and `b` name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

// A stream buffer that reads a File from its start in large pieces, for the
// commands that read a text file line by line. The File stays the caller's.
class FileInput : public std::streambuf {
 public:
  explicit FileInput(korveth::platform::File* file);

 protected:
  int_type underflow() override;

 private:
  korveth::platform::File* _file;
  std::vector<char> _buffer;
  std::int64_t _offset = 0;
};

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_FILE_ACCESS_H
