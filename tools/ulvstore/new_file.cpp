#include "new_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "file_access.h"
#include "korveth/Platform.h"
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
    _temporary = prefix + "." + base + ".tmp-" +
                 std::to_string(korveth::platform::CurrentProcessId()) + "-" +
                 std::to_string(g_serial++);
  } while (Exists(_temporary));
}

NewFile::~NewFile() {
  if (!_committed) korveth::platform::CurrentEnv()->Remove(_temporary.c_str());
}

void NewFile::Commit() {
  korveth::platform::Env* env = korveth::platform::CurrentEnv();
  // The Env's rename also makes the new name durable in its directory.
  errno = 0;
  FileHandle written(env->Open(_temporary.c_str(), korveth::platform::OpenMode::kUpdate));
  const bool synced = written && written->Sync() == 0 && written->Close() == 0;
  if (!synced || env->Rename(_temporary.c_str(), _target.c_str()) != 0)
    throw ToolError{_target + ": " + std::strerror(errno != 0 ? errno : EIO)};
  _committed = true;
}

}  // namespace ulvstore
