/*
 * Runs shell lines for the tests and hands back exit status, output and errors. A tool run goes
 * through the general shell runner, which asks for the command to use, captures both streams in
 * files in the test's folder, reads them and removes them. The folder path must be absolute and
 * free of single quotes, as it is quoted that way and used again after the cd. Reading a store
 * back goes through the library instead, without the shell.
 */
#include "run_tool.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "korveth/StoreFormat.h"
#include "support/store_image.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace korveth {
namespace test {


std::string ToolCommand(const std::string& dir) {
  const char* runner = std::getenv("ULVSTORE_RUNNER");
  if (!runner || !*runner) return ULVSTORE_BIN;
  const std::string script = dir + "/.ulvstore";
  // The runner is left unquoted so that it can carry options. The temporary stream closes at the
  // end of this statement, before the script can be run.
  std::ofstream(script) << "#!/bin/sh\nexec " << runner << " '" ULVSTORE_BIN "' \"$@\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

ToolRun RunShell(const std::string& dir, const std::string& line) {
  ToolRun r;
#ifndef _WIN32
  const std::string out = dir + "/.run-out", err = dir + "/.run-err";
  const std::string cmd = "U='" + ToolCommand(dir) + "'; cd '" + dir + "' && { " + line +
                          " ; } </dev/null >'" + out + "' 2>'" + err + "'";
  const int status = std::system(cmd.c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
#else
  (void)dir;
  (void)line;
#endif
  return r;
}

ToolRun RunTool(const std::string& dir, const std::string& args) {
  return RunShell(dir, "\"$U\" " + args);
}

bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<ReadSlot> ReadStore(const std::string& path) {
  // Opening needs the total time and interval, so they are taken from the file's own header first.
  const format::Header h = StoreImage::FromFile(path).header();
  ulv::Persistence store(path, ulv::Persistence::read_mode, h._total_time, h._interval_time);
  std::vector<ReadSlot> slots = ReadBack(store, 1, format::Ring(h).Slots());
  store.close();
  return slots;
}

}  // namespace test
}  // namespace korveth
