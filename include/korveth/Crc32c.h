// CRC-32C (Castagnoli): the checksum a store with checksums keeps in each
// chunk header.
//
// The value is the standard CRC-32C: polynomial 0x1EDC6F41 (0x82F63B78
// reflected), initial value and final XOR 0xFFFFFFFF, so Value("123456789")
// is 0xE3069283. The machine's CRC instruction is used where there is one
// (SSE4.2 on x86-64, the CRC extension on ARMv8; carry-less multiplies on
// x86-64 with AVX-512), found once at run time; elsewhere a table-driven loop
// gives the same values.
#ifndef KORVETH_CRC32C_H
#define KORVETH_CRC32C_H

#include <cstddef>
#include <cstdint>

#include "korveth/Export.h"

namespace korveth {
namespace crc32c {

// The CRC-32C of `crc`'s bytes followed by `size` bytes at `data`: pass 0
// to start, and the result of one call to go on with the next piece.
// `data` may be null when `size` is 0. Thread-safe.
KORVETH_EXPORT std::uint32_t Extend(std::uint32_t crc, const void* data, std::size_t size);

inline std::uint32_t Value(const void* data, std::size_t size) { return Extend(0, data, size); }

// Copies `size` bytes from `from` to `to` (which must not overlap) and
// returns Extend(crc, from, size): one pass over the source, for a reader
// that copies what it checks. `to` and `from` may be null when `size` is 0.
// Thread-safe.
KORVETH_EXPORT std::uint32_t ExtendCopy(std::uint32_t crc, void* to, const void* from,
                                        std::size_t size);

// The loops that compute it: the table-driven one, the CRC instruction
// (three blocks side by side), and folding with 512-bit carry-less
// multiplies (x86-64 with AVX-512 and VPCLMULQDQ, 256 bytes and up).
enum class Loop { kPortable, kInstruction, kFolding };
// Whether this machine can run `loop`. Extend takes the fastest that it can.
KORVETH_EXPORT bool Runs(Loop loop);
// Extend with `loop`, which must run here (else the portable loop), for
// tests and benchmarks that compare the loops.
KORVETH_EXPORT std::uint32_t ExtendWith(Loop loop, std::uint32_t crc, const void* data,
                                        std::size_t size);

// Which loop Extend runs on this machine: "sse4.2+vpclmulqdq", "sse4.2",
// "armv8-crc" or "portable".
KORVETH_EXPORT const char* Implementation();

}  // namespace crc32c
}  // namespace korveth

#endif  // KORVETH_CRC32C_H
