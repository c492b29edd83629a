// The private folder where an archiver cuts its segment and a check of an
// archive downloads one.
#ifndef KORVETH_TOOLS_ULVSTORE_ARCHIVE_SCRATCH_H
#define KORVETH_TOOLS_ULVSTORE_ARCHIVE_SCRATCH_H

#include <string>

namespace ulvstore {

// A private directory for the segments being cut, made through the
// library's Env under $TMPDIR (else /tmp) and removed with what it holds.
// Its name carries the process id, so that the next run can tell a folder
// that a killed run left (its process gone) and remove it with its segment.
class ScratchDir {
 public:
  // Throws ToolError when no folder can be made.
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The folders of runs whose process is gone: only this user's own private
  // directories of this tool's name, and in them only the segment file.
  static void RemoveLeftovers(const std::string& dir);

  // The one segment file at a time.
  std::string File() const { return _path + "/segment.ulv"; }

 private:
  std::string _path;
};

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_ARCHIVE_SCRATCH_H
