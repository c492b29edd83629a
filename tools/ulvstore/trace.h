// --trace: the library's log on standard error.
#ifndef KORVETH_TOOLS_ULVSTORE_TRACE_H
#define KORVETH_TOOLS_ULVSTORE_TRACE_H

#include <string>

namespace ulvstore {

// Turns the library's log on at severity 0, one line per record on standard
// error, with the library's Latin-1 text turned into UTF-8.
void StartTrace();

// `text` as UTF-8: unchanged when it is valid UTF-8 already (a file name, for
// instance), otherwise each byte read as Latin-1.
std::string ToUtf8(const std::string& text);

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_TRACE_H
