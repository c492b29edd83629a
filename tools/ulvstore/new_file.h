// A file that appears at its name only when it is complete.
#ifndef KORVETH_TOOLS_ULVSTORE_NEW_FILE_H
#define KORVETH_TOOLS_ULVSTORE_NEW_FILE_H

#include <string>

namespace ulvstore {

// A temporary name in the target's directory, to be written in full and then
// renamed onto the target. Until Commit succeeds the target is untouched;
// the temporary file is removed on every other path.
class NewFile {
 public:
  explicit NewFile(std::string target);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  const std::string& target() const { return _target; }
  // Where to write.
  const std::string& temporary() const { return _temporary; }

  // Syncs the temporary file to the device, renames it onto the target
  // (replacing a file there in one step) and syncs the directory. Throws
  // ToolError naming the target and the operating system's reason.
  void Commit();

 private:
  std::string _target;
  std::string _temporary;
  bool _committed = false;
};

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_NEW_FILE_H
