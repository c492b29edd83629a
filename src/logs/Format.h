// printf-style formatting into a string, shared by the logger and the code
// that emits through it. Internal to the library.
#ifndef KORVETH_SRC_LOGS_FORMAT_H
#define KORVETH_SRC_LOGS_FORMAT_H

#include <cstdarg>
#include <string>

namespace korveth {
namespace logs {

// Replaces `out` by `format` formatted with `args` (which it consumes).
void FormatInto(std::string& out, const char* format, va_list args);

}  // namespace logs
}  // namespace korveth

#endif  // KORVETH_SRC_LOGS_FORMAT_H
