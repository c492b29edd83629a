/*
 * Makes a private temporary folder with a random name and deletes it, with its files, when the
 * object goes. The constructor first sweeps the same parent directory for folders whose process
 * has ended, then tries names until one can be created. _path is set only on success, and all file
 * access but the ownership check goes through the platform Env.
 */
#include "archive_scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "korveth/Platform.h"
#include "tool_error.h"

namespace ulvstore {

ScratchDir::ScratchDir() {
  korveth::platform::Env* env = korveth::platform::CurrentEnv();
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  const std::string dir = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
  RemoveLeftovers(dir);
  const std::string base =
      dir + "/ulvstore-archive-" + std::to_string(static_cast<long long>(getpid())) + "-";
  static const char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  // Two draws of 32 bits fill the 64-bit seed.
  std::mt19937_64 pick((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  // A name someone already holds (or put a link at) is passed over.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = base;
    // sizeof counts the closing NUL, so one is taken off to pick among the 62 characters alone.
    for (int i = 0; i < 6; ++i) name += kLetters[pick() % (sizeof kLetters - 1)];
    if (env->MakePrivateDir(name.c_str()) == 0) {
      _path = name;
      return;
    }
    // Only a taken name is worth another try; other errors would repeat.
    if (errno != EEXIST)
      throw ToolError{name + ": cannot make a temporary directory: " + std::strerror(errno)};
  }
  throw ToolError{base + "XXXXXX: cannot make a temporary directory: no free name"};
}

void ScratchDir::RemoveLeftovers(const std::string& dir) {
  korveth::platform::Env* env = korveth::platform::CurrentEnv();
  std::vector<std::string> names;
  // Names are gathered first, so nothing is deleted while the directory is being listed.
  env->List(
      dir.c_str(),
      [](const char* name, void* into) {
        static_cast<std::vector<std::string>*>(into)->push_back(name);
      },
      &names);
  for (const std::string& name : names) {
    static const std::string kStart = "ulvstore-archive-";
    if (name.compare(0, kStart.size(), kStart) != 0) continue;
    const std::string rest = name.substr(kStart.size());
    const std::size_t dash = rest.find('-');
    // For "4242-aB3xY9" dash is 4 and the size 11, which is 4 + 7: digits, the dash, six
    // characters.
    if (dash == 0 || dash == std::string::npos || rest.size() != dash + 7 ||
        rest.find_first_not_of("0123456789") != dash)
      continue;
    const long long pid = std::atoll(rest.substr(0, dash).c_str());
    // This process's own folders may still be in use.
    if (pid <= 0 || pid == getpid() || !env->ProcessGone(pid)) continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat does not follow links, so a link to a directory fails S_ISDIR.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 0777) != 0700)
      continue;
    env->Remove((path + "/segment.ulv").c_str());
    if (env->RemoveDir(path.c_str()) == 0)
      std::fprintf(stderr, "ulvstore: removed %s, left by a stopped archiver\n", path.c_str());
  }
}

// Failures are ignored here, since a destructor should not throw.
ScratchDir::~ScratchDir() {
  // Whatever a pass left (a segment cut short by a stop or a failure).
  korveth::platform::Env* env = korveth::platform::CurrentEnv();
  std::vector<std::string> names;
  env->List(
      _path.c_str(),
      [](const char* name, void* into) {
        static_cast<std::vector<std::string>*>(into)->push_back(name);
      },
      &names);
  for (const std::string& name : names) env->Remove((_path + "/" + name).c_str());
  env->RemoveDir(_path.c_str());
}

}  // namespace ulvstore
