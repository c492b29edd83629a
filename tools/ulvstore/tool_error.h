// The one kind of failure the tool reports to the user.
#ifndef KORVETH_TOOLS_ULVSTORE_TOOL_ERROR_H
#define KORVETH_TOOLS_ULVSTORE_TOOL_ERROR_H

#include <string>

namespace ulvstore {

// A failure meant for the user: one line of text and the process exit code.
// main prints "ulvstore: <message>" on standard error and exits with `_code`.
struct ToolError {
  std::string _message;
  int _code = 1;
};

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_TOOL_ERROR_H
