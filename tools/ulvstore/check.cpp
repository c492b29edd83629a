#include <korveth/Check.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"

namespace ulvstore {

namespace {

std::string Describe(const korveth::CheckFinding& f) {
  return "offset " + std::to_string(f.offset) + ": " + f.text;
}

}  // namespace

std::vector<std::string> FindProblems(const std::string& file) {
  korveth::CheckResult r = korveth::CheckStore(file.c_str());
  if (r.status == korveth::CheckStatus::kUnreadable) {
    throw ToolError{file + ": " + r.summary};
  }
  std::vector<std::string> problems;
  for (const korveth::CheckFinding& f : r.findings) problems.push_back(Describe(f));
  return problems;
}

int Check(const CheckOptions& o) {
  // The exit status is the check's own: 0 sound, 1 damaged, 2 unreadable.
  korveth::CheckResult r = korveth::CheckStore(o._file.c_str());
  const bool ok = r.status == korveth::CheckStatus::kSound;
  if (o._json) {
    nlohmann::ordered_json problems = nlohmann::ordered_json::array();
    for (const korveth::CheckFinding& f : r.findings) {
      problems.push_back({{"offset", f.offset}, {"text", f.text}});
    }
    nlohmann::ordered_json j{{"file", o._file},
                             {"ok", ok},
                             {"status", korveth::CheckStatusName(r.status)},
                             {"summary", r.summary},
                             {"total_problems", r.total_findings},
                             {"problems", problems}};
    std::cout << j.dump(2) << "\n";
  } else if (r.status == korveth::CheckStatus::kUnreadable) {
    std::fprintf(stderr, "ulvstore: %s: %s\n", o._file.c_str(), r.summary.c_str());
  } else {
    for (const korveth::CheckFinding& f : r.findings) {
      std::printf("%s: %s\n", o._file.c_str(), Describe(f).c_str());
    }
    std::printf("%s: %s\n", o._file.c_str(), r.summary.c_str());
  }
  return static_cast<int>(r.status);
}

}  // namespace ulvstore
