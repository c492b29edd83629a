// Running the built ulvstore from the tests of the commands that work on
// whole files (dump, restore, salvage, plot, following, the media example):
// through sh, in a test's folder, with its output and errors captured.
#ifndef KORVETH_TESTS_TOOL_RUN_TOOL_H
#define KORVETH_TESTS_TOOL_RUN_TOOL_H

#include <cstdint>
#include <string>
#include <vector>

#include "korveth/Persistence.h"
#include "support/read_back.h"

namespace korveth {
namespace test {

struct ToolRun {
  int code = -1;
  std::string out, err;
};

// The tool to run: the built binary, or, when ULVSTORE_RUNNER is set (the
// memcheck step), a script in `dir` that runs the binary under it.
std::string ToolCommand(const std::string& dir);

// Runs the shell line `line` in `dir` with $U naming the tool and standard
// input from /dev/null; returns its exit status and output.
ToolRun RunShell(const std::string& dir, const std::string& line);

// Runs `ulvstore ARGS` in `dir`.
ToolRun RunTool(const std::string& dir, const std::string& args);

// Whether the program `name` is on the PATH.
bool HaveProgram(const std::string& name);

// The bytes of the file `path` ("" when it cannot be read).
std::string Slurp(const std::string& path);

// Every slot of the store in `path`, read back through the library.
std::vector<ReadSlot> ReadStore(const std::string& path);

}  // namespace test
}  // namespace korveth

#endif  // KORVETH_TESTS_TOOL_RUN_TOOL_H
