// Where a command's data goes: standard output ("-", the default), or a new
// file that appears whole at its name once the command has written it all.
#ifndef KORVETH_TOOLS_ULVSTORE_OUTPUT_H
#define KORVETH_TOOLS_ULVSTORE_OUTPUT_H

#include <cstddef>
#include <memory>
#include <string>

#include "new_file.h"
#include "tool_error.h"

namespace ulvstore {

class Output {
 public:
  // `path` "-" (or empty) is standard output, switched to binary; any other
  // is a new file, checked as CheckNewFile checks it (an existing one only
  // replaced with `force`) and written through the library's new-file
  // routine. Throws ToolError.
  Output(const std::string& path, bool force);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool to_stdout() const { return !_file; }
  // What messages call the output: "standard output" or the file's name.
  const std::string& name() const { return _name; }

  // Writes `size` bytes; false, with errno set, when a write failed.
  bool Write(const char* data, std::size_t size);
  // Hands what is buffered on; false, with errno set, on failure.
  bool Flush();
  // Flushes, and for a file puts it in place. Throws ToolError (standard
  // output: OutputError, quiet for a reader that went away).
  void Finish();
  // The error for a failed Write or Flush that set `error`.
  ToolError Failure(int error) const;

 private:
  std::string _name;
  bool _force = false;  // an existing file may be replaced
  std::unique_ptr<NewFile> _file;
  std::string _buffer;
};

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_OUTPUT_H
