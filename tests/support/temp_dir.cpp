/*
 * Picks and creates the base folder for test files, and manages a named folder below it that is
 * emptied at construction and deleted at destruction.
 */
#include "support/temp_dir.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace korveth {
namespace test {

namespace fs = std::filesystem;

std::string TempDir() {
  const char* configured = std::getenv("KORVETH_TEST_TMP");
  std::string dir;
  if (configured && *configured) {
    dir = configured;
  } else {
    std::error_code no_temp;
    fs::path tmp = fs::temp_directory_path(no_temp);
    dir = (no_temp ? fs::path("/tmp") : tmp).string() + "/korveth_tests";
  }
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir;
}

int ProcessId() {
#ifdef _WIN32
  return ::_getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

ScratchDir::ScratchDir(const std::string& name) {
  fs::path dir = fs::path(TempDir()) / name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  // create_directories sets ec afresh, so a failed remove_all alone does not leave the path empty.
  if (!ec) _path = dir.generic_string();
}

ScratchDir::~ScratchDir() {
  // An empty path means the folder was never made, so there is nothing to delete.
  if (_path.empty()) return;
  std::error_code ignored;
  fs::remove_all(_path, ignored);
}

}  // namespace test
}  // namespace korveth
