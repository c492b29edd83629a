/*
 * Opens, identifies and reads files through the current Env and turns a failed open into a
 * ToolError worded from errno. ReadAt serves reads at given offsets within a known size. FileInput
 * feeds a File to a standard stream and seeks to its own offset before each refill, so a read of
 * the same File elsewhere between two refills does not shift the stream.
 */
#include "file_access.h"

#include <cerrno>
#include <cstring>

#include "tool_error.h"

namespace ulvstore {

using korveth::platform::CurrentEnv;
using korveth::platform::File;
using korveth::platform::FileId;
using korveth::platform::OpenMode;

std::string OpenFailure(const std::string& path, int error) {
  if (error == EISDIR) return path + ": is a directory";
  if (error == EINVAL) return path + ": not a regular file";
  return path + ": " + std::strerror(error != 0 ? error : EIO);
}

FileHandle OpenForReading(const std::string& path, int code) {
  // Cleared so that a failure that leaves errno alone is reported as EIO by OpenFailure and not
  // with a stale reason.
  errno = 0;
  FileHandle file(CurrentEnv()->Open(path.c_str(), OpenMode::kRead));
  if (!file) throw ToolError{OpenFailure(path, errno), code};
  return file;
}

bool ReadAt(File& file, std::int64_t size, std::int64_t offset, void* buffer, std::size_t length) {
  // Compared without a sum that could overflow on a crafted offset.
  if (offset < 0 || offset > size || length > static_cast<std::uint64_t>(size - offset))
    return false;
  return file.Seek(offset) == 0 && file.Read(buffer, length) == length;
}

bool Exists(const std::string& path) {
  FileId id;
  return CurrentEnv()->Identify(path.c_str(), &id);
}

bool SameFile(const std::string& a, const std::string& b) {
  FileId ia, ib;
  // When either name cannot be identified the answer is false, even for two equal strings.
  return CurrentEnv()->Identify(a.c_str(), &ia) && CurrentEnv()->Identify(b.c_str(), &ib) &&
         ia == ib;
}

FileInput::FileInput(File* file) : _file(file), _buffer(1 << 16) {}

FileInput::int_type FileInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (_file->Seek(_offset) != 0) return traits_type::eof();
  const std::size_t n = _file->Read(_buffer.data(), _buffer.size());
  if (n == 0) return traits_type::eof();
  _offset += static_cast<std::int64_t>(n);
  setg(_buffer.data(), _buffer.data(), _buffer.data() + n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace ulvstore
