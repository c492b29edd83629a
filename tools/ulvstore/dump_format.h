// The dump format of `dump` and `restore` (docs/dump-format.md): NDJSON,
// one line for the store, one per slot, one with the checksum.
#ifndef KORVETH_TOOLS_ULVSTORE_DUMP_FORMAT_H
#define KORVETH_TOOLS_ULVSTORE_DUMP_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ulvstore {
namespace dump {

// The name in the first line, and the one version this tool writes and reads.
constexpr const char* kFormatName = "ulvstore-dump";
constexpr int kVersion = 1;

// Standard base64 (RFC 4648) with padding.
std::string Base64Encode(const char* data, std::size_t size);
// Decodes `text`; false for anything but canonical padded base64.
bool Base64Decode(const std::string& text, std::string* out);
// The same for `size` characters at `text`.
bool Base64Decode(const char* text, std::size_t size, std::string* out);

// CRC-32 (the polynomial of zlib and gzip), continued from `crc` (0 to start).
std::uint32_t Crc32(std::uint32_t crc, const char* data, std::size_t size);
// Eight lower-case hex digits.
std::string Hex32(std::uint32_t value);

}  // namespace dump
}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_DUMP_FORMAT_H
