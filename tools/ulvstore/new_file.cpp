#include "new_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "os.h"
#include "tool_error.h"

namespace ulvstore {

namespace {

std::atomic<int> g_serial{0};

}  // namespace

NewFile::NewFile(std::string target) : _target(std::move(target)) {
  // Hidden, beside the target (a rename does not cross file systems), and
  // named after the process so that two tools never pick the same one.
  const std::size_t slash = _target.find_last_of(
#ifdef _WIN32
      "/\\:"
#else
      "/"
#endif
  );
  const std::string base = slash == std::string::npos ? _target : _target.substr(slash + 1);
  const std::string prefix =
      slash == std::string::npos ? std::string() : _target.substr(0, slash + 1);
  do {
    _temporary = prefix + "." + base + ".tmp-" + std::to_string(os::ProcessId()) + "-" +
                 std::to_string(g_serial++);
  } while (os::FileExists(_temporary));
}

NewFile::~NewFile() {
  if (!_committed) os::Remove(_temporary);
}

void NewFile::Commit() {
  if (os::SyncFile(_temporary) != 0 || os::Rename(_temporary, _target) != 0)
    throw ToolError{_target + ": " + std::strerror(errno)};
  _committed = true;
  if (os::SyncDirectory(os::DirectoryOf(_target)) != 0)
    throw ToolError{os::DirectoryOf(_target) + ": " + std::strerror(errno)};
}

}  // namespace ulvstore
