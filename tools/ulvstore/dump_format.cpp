/*
 * Turns bytes into base64 text and back, and computes a CRC-32 and its hex form. kAlphabet serves
 * encoding and Sextet decoding, so the two must change together. Nothing but the CRC table is kept
 * between calls: a caller working in pieces carries the running checksum itself.
 */
#include "dump_format.h"

#include <array>
#include <cstdio>

namespace ulvstore {
namespace dump {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' too, so padding anywhere but at the end of the text fails the decode.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

}  // namespace

// Pieces encoded separately join into one valid text only if each but the last is a multiple of 3
// bytes long.
std::string Base64Encode(const char* data, std::size_t size) {
  // Unsigned, or bytes from 0x80 up would sign-extend and spoil the bits above them.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    const std::uint32_t v = b[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool Base64Decode(const std::string& text, std::string* out) {
  return Base64Decode(text.data(), text.size(), out);
}

// On false, `out` may still hold the groups decoded before the bad one.
bool Base64Decode(const char* text, std::size_t size, std::string* out) {
  out->clear();
  if (size % 4 != 0) return false;
  out->reserve(size / 4 * 3);
  for (std::size_t i = 0; i < size; i += 4) {
    const bool last = i + 4 == size;
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=') return false;
    int v[4];
    for (int k = 0; k < 4 - pad; ++k)
      if ((v[k] = Sextet(text[i + k])) < 0) return false;
    for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
    // "QQ==" gives 16, 16, 0, 0, so 0x410000 and the single byte 0x41; "QR==" gives 0x411000 and
    // is refused.
    const std::uint32_t word = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Canonical: the bits that padding drops are zero.
    if ((pad == 1 && (word & 0xFF) != 0) || (pad == 2 && (word & 0xFFFF) != 0)) return false;
    out->push_back(static_cast<char>(word >> 16));
    if (pad < 2) out->push_back(static_cast<char>((word >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(word & 0xFF));
  }
  return true;
}

// The inversion on entry undoes the one on exit, which lets a result be passed back in to
// continue.
std::uint32_t Crc32(std::uint32_t crc, const char* data, std::size_t size) {
  static const std::array<std::uint32_t, 256> table = MakeTable();
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i)
    crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string Hex32(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

}  // namespace dump
}  // namespace ulvstore
