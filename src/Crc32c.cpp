// CRC-32C with the machine's CRC instruction where there is one, and a
// table-driven loop that gives the same values everywhere else.
//
// The loops work on the raw register (the CRC before its final inversion).
// Long buffers are cut into three blocks whose CRCs run side by side, since
// the instruction's latency is three times its issue rate; the three are
// joined by shifting the first two over the blocks after them, a linear map
// kept as four byte tables per block length.
#include "korveth/Crc32c.h"

#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#define KORVETH_CRC_X86 1
#include <nmmintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define KORVETH_TARGET_CRC
#else
#include <cpuid.h>
#define KORVETH_TARGET_CRC __attribute__((target("sse4.2")))
#endif
#elif defined(__aarch64__) && (defined(__linux__) || defined(__APPLE__)) && defined(__GNUC__)
#define KORVETH_CRC_ARM 1
#include <arm_acle.h>
#if defined(__linux__)
#include <sys/auxv.h>
#endif
#if defined(__clang__)
#define KORVETH_TARGET_CRC __attribute__((target("crc")))
#else
#define KORVETH_TARGET_CRC __attribute__((target("+crc")))
#endif
#endif

namespace korveth {
namespace crc32c {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;  // reflected 0x1EDC6F41

// The two block lengths of the side-by-side loop, in bytes (multiples of 8).
constexpr std::size_t kLongBlock = 2048;
constexpr std::size_t kShortBlock = 256;

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);  // the store's hosts are little-endian
  return v;
}

struct tables {
  std::uint32_t bytes[8][256];  // slicing by eight
  // The raw register moved over 2·B and B zero bytes, for both block lengths.
  std::uint32_t shift_long2[4][256], shift_long1[4][256];
  std::uint32_t shift_short2[4][256], shift_short1[4][256];

  tables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
      bytes[0][i] = c;
    }
    for (int t = 1; t < 8; ++t) {
      for (int i = 0; i < 256; ++i) {
        const std::uint32_t prev = bytes[t - 1][i];
        bytes[t][i] = (prev >> 8) ^ bytes[0][prev & 0xFF];
      }
    }
    fill_shift(shift_long2, 2 * kLongBlock);
    fill_shift(shift_long1, kLongBlock);
    fill_shift(shift_short2, 2 * kShortBlock);
    fill_shift(shift_short1, kShortBlock);
  }

  std::uint32_t over_zeros(std::uint32_t raw, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) raw = (raw >> 8) ^ bytes[0][raw & 0xFF];
    return raw;
  }

  // The shift is linear in the register: the tables come from its value on
  // each of the 32 single bits.
  void fill_shift(std::uint32_t (&out)[4][256], std::size_t n) const {
    std::uint32_t bit[32];
    for (int i = 0; i < 32; ++i) bit[i] = over_zeros(std::uint32_t{1} << i, n);
    for (int j = 0; j < 4; ++j) {
      for (int b = 0; b < 256; ++b) {
        std::uint32_t v = 0;
        for (int k = 0; k < 8; ++k) {
          if (b & (1 << k)) v ^= bit[8 * j + k];
        }
        out[j][b] = v;
      }
    }
  }
};

const tables& the_tables() {
  static const tables t;
  return t;
}

inline std::uint32_t shift(const std::uint32_t (&t)[4][256], std::uint32_t raw) {
  return t[0][raw & 0xFF] ^ t[1][(raw >> 8) & 0xFF] ^ t[2][(raw >> 16) & 0xFF] ^ t[3][raw >> 24];
}

std::uint32_t raw_portable(std::uint32_t raw, const unsigned char* p, std::size_t n) {
  const tables& t = the_tables();
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint64_t x = load64(p) ^ raw;
    raw = t.bytes[7][x & 0xFF] ^ t.bytes[6][(x >> 8) & 0xFF] ^ t.bytes[5][(x >> 16) & 0xFF] ^
          t.bytes[4][(x >> 24) & 0xFF] ^ t.bytes[3][(x >> 32) & 0xFF] ^
          t.bytes[2][(x >> 40) & 0xFF] ^ t.bytes[1][(x >> 48) & 0xFF] ^ t.bytes[0][x >> 56];
  }
  for (; n > 0; --n, ++p) raw = (raw >> 8) ^ t.bytes[0][(raw ^ *p) & 0xFF];
  return raw;
}

#if defined(KORVETH_CRC_X86) || defined(KORVETH_CRC_ARM)

#if defined(KORVETH_CRC_X86)
KORVETH_TARGET_CRC inline std::uint32_t step64(std::uint32_t raw, std::uint64_t word) {
  return static_cast<std::uint32_t>(_mm_crc32_u64(raw, word));
}
KORVETH_TARGET_CRC inline std::uint32_t step8(std::uint32_t raw, unsigned char byte) {
  return _mm_crc32_u8(raw, byte);
}
#elif defined(__clang__)
// Clang's arm_acle.h declares these only when the whole build targets the
// extension; the builtins are there for a function that targets it.
KORVETH_TARGET_CRC inline std::uint32_t step64(std::uint32_t raw, std::uint64_t word) {
  return __builtin_arm_crc32cd(raw, word);
}
KORVETH_TARGET_CRC inline std::uint32_t step8(std::uint32_t raw, unsigned char byte) {
  return __builtin_arm_crc32cb(raw, byte);
}
#else
KORVETH_TARGET_CRC inline std::uint32_t step64(std::uint32_t raw, std::uint64_t word) {
  return __crc32cd(raw, word);
}
KORVETH_TARGET_CRC inline std::uint32_t step8(std::uint32_t raw, unsigned char byte) {
  return __crc32cb(raw, byte);
}
#endif

// Three blocks of `block` bytes side by side while they fit, joined with
// the tables of that length.
KORVETH_TARGET_CRC inline std::uint32_t raw_three_way(std::uint32_t raw, const unsigned char*& p,
                                                      std::size_t& n, std::size_t block,
                                                      const std::uint32_t (&by2)[4][256],
                                                      const std::uint32_t (&by1)[4][256]) {
  while (n >= 3 * block) {
    std::uint32_t a = raw, b = 0, c = 0;
    const unsigned char* pb = p + block;
    const unsigned char* pc = p + 2 * block;
    for (std::size_t i = 0; i < block; i += 8) {
      a = step64(a, load64(p + i));
      b = step64(b, load64(pb + i));
      c = step64(c, load64(pc + i));
    }
    raw = shift(by2, a) ^ shift(by1, b) ^ c;
    p += 3 * block;
    n -= 3 * block;
  }
  return raw;
}

KORVETH_TARGET_CRC std::uint32_t raw_hardware(std::uint32_t raw, const unsigned char* p,
                                              std::size_t n) {
  if (n >= 3 * kShortBlock) {
    const tables& t = the_tables();
    raw = raw_three_way(raw, p, n, kLongBlock, t.shift_long2, t.shift_long1);
    raw = raw_three_way(raw, p, n, kShortBlock, t.shift_short2, t.shift_short1);
  }
  for (; n >= 8; n -= 8, p += 8) raw = step64(raw, load64(p));
  for (; n > 0; --n, ++p) raw = step8(raw, *p);
  return raw;
}

bool has_instruction() {
#if defined(KORVETH_CRC_X86) && defined(_MSC_VER) && !defined(__clang__)
  int info[4];
  __cpuid(info, 1);
  return (info[2] & (1 << 20)) != 0;
#elif defined(KORVETH_CRC_X86)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_2) != 0;
#elif defined(__APPLE__)
  return true;  // every ARM Mac has it
#else
  return (getauxval(AT_HWCAP) & (1ul << 7)) != 0;  // HWCAP_CRC32
#endif
}

#endif

using raw_loop = std::uint32_t (*)(std::uint32_t, const unsigned char*, std::size_t);

struct chosen {
  raw_loop loop = raw_portable;
  const char* name = "portable";
  chosen() {
#if defined(KORVETH_CRC_X86) || defined(KORVETH_CRC_ARM)
    if (has_instruction()) {
      loop = raw_hardware;
#if defined(KORVETH_CRC_X86)
      name = "sse4.2";
#else
      name = "armv8-crc";
#endif
    }
#endif
  }
};

const chosen& the_loop() {
  static const chosen c;
  return c;
}

}  // namespace

std::uint32_t Extend(std::uint32_t crc, const void* data, std::size_t size) {
  if (size == 0) return crc;
  return ~the_loop().loop(~crc, static_cast<const unsigned char*>(data), size);
}

std::uint32_t ExtendPortable(std::uint32_t crc, const void* data, std::size_t size) {
  if (size == 0) return crc;
  return ~raw_portable(~crc, static_cast<const unsigned char*>(data), size);
}

const char* Implementation() { return the_loop().name; }

}  // namespace crc32c
}  // namespace korveth
