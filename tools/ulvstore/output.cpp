/*
 * Gathers small writes to a new file into pieces of up to 64 KiB, while standard output goes
 * straight to stdio. A null _file marks standard output throughout. Commit runs only in Finish,
 * once the last flush has succeeded.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "console.h"
#include "korveth/Platform.h"

namespace ulvstore {

namespace {
// Writes to the file go out in pieces of this size.
constexpr std::size_t kPiece = 1 << 16;
}  // namespace

Output::Output(const std::string& path, bool force) {
  if (path.empty() || path == "-") {
    _name = "standard output";
    // Payloads are bytes: no line-end translation on the way out.
    std::fflush(stdout);
    console::SetBinary(stdout);
    return;
  }
  _name = path;
  _force = force;
  CheckNewFile(path, force);
  _file = std::make_unique<NewFile>(path);
  _buffer.reserve(kPiece);
}

bool Output::Write(const char* data, std::size_t size) {
  if (size == 0) return true;
  if (!_file) {
    errno = 0;
    return std::fwrite(data, 1, size, stdout) == size;
  }
  // Flushing first keeps the bytes in order: with 60000 held, 10000 more would pass 65536, so the
  // 60000 go out before the 10000 are buffered.
  if (_buffer.size() + size > kPiece && !Flush()) return false;
  if (size >= kPiece) {
    errno = 0;
    return _file->file().file()->Write(data, size) == size;
  }
  _buffer.append(data, size);
  return true;
}

bool Output::Flush() {
  if (!_file) {
    errno = 0;
    return std::fflush(stdout) == 0;
  }
  if (_buffer.empty()) return true;
  errno = 0;
  const bool wrote = _file->file().file()->Write(_buffer.data(), _buffer.size()) == _buffer.size();
  _buffer.clear();
  return wrote;
}

ToolError Output::Failure(int error) const {
  if (!_file) return OutputError(error);
  const std::string blame = _file->Blame();
  // Write and Flush zero errno beforehand, so 0 here is a failure that gave no reason, shown as
  // EIO.
  return ToolError{blame.empty() ? _name + ": " + std::strerror(error != 0 ? error : EIO) : blame};
}

void Output::Finish() {
  if (!Flush()) throw Failure(errno);
  if (_file) _file->Commit(_force);
}

}  // namespace ulvstore
