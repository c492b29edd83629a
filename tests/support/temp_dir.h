// Where tests put their files: $KORVETH_TEST_TMP when set, else a folder of
// the system's temporary directory.
#ifndef KORVETH_TESTS_SUPPORT_TEMP_DIR_H
#define KORVETH_TESTS_SUPPORT_TEMP_DIR_H

#include <string>

namespace korveth {
namespace test {

// The base folder, created on first use.
std::string TempDir();
// The id of this process, to tell files of processes that run at once apart.
int ProcessId();

// A fresh folder `name` under TempDir() (emptied when it exists), removed
// with everything in it when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The folder, with forward slashes; empty when it could not be made.
  const std::string& path() const { return _path; }
  std::string Path(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

}  // namespace test
}  // namespace korveth

#endif  // KORVETH_TESTS_SUPPORT_TEMP_DIR_H
