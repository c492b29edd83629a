// The one kind of failure the tool reports to the user.
#ifndef KORVETH_TOOLS_ULVSTORE_TOOL_ERROR_H
#define KORVETH_TOOLS_ULVSTORE_TOOL_ERROR_H

#include <cerrno>
#include <cstring>
#include <string>

namespace ulvstore {

// Exit codes, the same in every command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // a file, store or range the command cannot work on
constexpr int kExitUsage = 2;    // a malformed command line or time
// check: an interrupted write that the next writer (or check --repair) mends.
constexpr int kExitInterrupted = 3;
// The file is not a sound store: a damaged store, or a file that holds no
// store at all. Every command names the damage in the same words.
constexpr int kExitDamaged = 4;

// A failure meant for the user: one line of text and the process exit code.
// main prints "ulvstore: <message>" on standard error (nothing for an empty
// message) and exits with `_code`.
struct ToolError {
  std::string _message;
  int _code = 1;
};

// The errno of the first write to standard output that failed, 0 while none
// has; a command that writes without checking each call records it here, so
// that the exit can say why (stdio forgets it).
inline int& StandardOutputError() {
  static int error = 0;
  return error;
}
inline void NoteStandardOutputError(int error) {
  if (StandardOutputError() == 0) StandardOutputError() = error != 0 ? error : EIO;
}

// A write to standard output that failed with `error`: "standard output:
// <reason>", or, when the reader went away (EPIPE), a quiet failure, as
// other tools in a pipeline end.
inline ToolError OutputError(int error) {
  if (error == EPIPE) return ToolError{""};
  return ToolError{std::string("standard output: ") + std::strerror(error != 0 ? error : EIO)};
}

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_TOOL_ERROR_H
