/*
 * Turns the library's failures to create or rename a temporary file into ToolErrors, preferring
 * the system's reason, with a watch on its calls kept beside it.
 */
#include "new_file.h"

#include <cstring>

#include "tool_error.h"

namespace ulvstore {

NewFile::NewFile(const std::string& target) {
  try {
    _new = std::make_unique<korveth::NewFile>(target);
  } catch (const korveth::FileError& e) {
    // Error 0 has no useful system text, so the library's wording is used.
    throw ToolError{e.error() != 0 ? target + ": " + std::strerror(e.error())
                                   : target + ": cannot create: " + e.what()};
  }
  _watch.Show(korveth::TemporaryPrefixOf(target), target);
}

NewFile::~NewFile() { _new.reset(); }

void NewFile::Commit(bool replace) {
  try {
    if (replace) {
      _new->Commit();
    } else {
      _new->CommitNew();
    }
  } catch (const korveth::FileError& e) {
    const std::string blame = _watch.Blame();
    throw ToolError{blame.empty() ? std::string(e.what()) : blame};
  }
}

}  // namespace ulvstore
