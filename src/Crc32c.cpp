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
#include <utility>

#if defined(__x86_64__) || defined(_M_X64)
#define KORVETH_CRC_X86 1
#include <nmmintrin.h>
// Folding with carry-less multiplies on 512-bit registers, where the
// compiler has the attributes for it; not on Windows, whose compilers here
// do not align the stack for 512-bit spills.
#if defined(__GNUC__) && !defined(_WIN32)
#define KORVETH_CRC_FOLD 1
#include <immintrin.h>
#define KORVETH_TARGET_FOLD \
  __attribute__((target("sse4.2,pclmul,avx2,avx512f,avx512vl,vpclmulqdq")))
#endif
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

  // x^n mod P in the reflected register (bit 31 stands for x^0).
  static std::uint32_t power(std::size_t n) {
    std::uint32_t r = 0x80000000u;
    for (std::size_t i = 0; i < n; ++i) r = (r & 1) ? (r >> 1) ^ kPolynomial : r >> 1;
    return r;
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

#if defined(KORVETH_CRC_FOLD)

// Folding: the message is kept as a 128-bit block B (16 bytes, loaded
// little-endian, so bit j stands for the block's x^(127-j)) whose CRC from
// a zero register is the CRC so far. Moving B over S more bits multiplies
// its two halves by x^(S+64) and x^S mod P; a carry-less multiply of
// reflected operands yields the product times x, hence the powers one less.
// Four such blocks side by side in a 512-bit register, four registers at a
// time; the last block goes through the CRC instruction.
struct fold_constants {
  // Per 128-bit lane: S = 2048 and 512 bits; 384, 256 and 128 for lanes 0-2
  // of the last register; S = 128 for single blocks.
  std::uint64_t by256[8], by64[8], lanes[8], by16[2];
  fold_constants() : lanes() {
    for (int lane = 0; lane < 4; ++lane) {
      set(by256 + 2 * lane, 2048);
      set(by64 + 2 * lane, 512);
      if (lane < 3) set(lanes + 2 * lane, 384 - 128 * static_cast<std::size_t>(lane));
    }
    set(by16, 128);
  }
  // The qword that multiplies the block's first half, then the second's.
  static void set(std::uint64_t* at, std::size_t bits) {
    at[0] = std::uint64_t{tables::power(bits + 63)} << 32;
    at[1] = std::uint64_t{tables::power(bits - 1)} << 32;
  }
};

KORVETH_TARGET_FOLD inline __m512i fold512(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                   _mm512_clmulepi64_epi128(x, k, 0x11), next, 0x96);
}

KORVETH_TARGET_FOLD inline __m128i fold128(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00),
                                     _mm_clmulepi64_si128(x, k, 0x11)),
                       next);
}

constexpr std::size_t kFoldMinimum = 256;

// The end of a fold: the rest in 64-byte blocks, the four lanes down to one,
// 16-byte blocks, then the last bytes through the CRC instruction.
KORVETH_TARGET_FOLD inline std::uint32_t fold_rest(const fold_constants& constants, __m512i x,
                                                   __m512i by64, const unsigned char* p,
                                                   std::size_t n) {
  for (; n >= 64; p += 64, n -= 64) x = fold512(x, by64, _mm512_loadu_si512(p));
  // Lanes 0-2 moved over the lanes after them, lane 3 as it is.
  const __m512i moved = fold512(x, _mm512_loadu_si512(constants.lanes), _mm512_setzero_si512());
  std::uint64_t m[8], last[8];
  _mm512_storeu_si512(m, moved);
  _mm512_storeu_si512(last, x);
  __m128i b = _mm_set_epi64x(static_cast<long long>(m[1] ^ m[3] ^ m[5] ^ last[7]),
                             static_cast<long long>(m[0] ^ m[2] ^ m[4] ^ last[6]));
  const __m128i by16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(constants.by16));
  for (; n >= 16; p += 16, n -= 16)
    b = fold128(b, by16, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  std::uint64_t halves[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), b);
  std::uint32_t raw = static_cast<std::uint32_t>(_mm_crc32_u64(0, halves[0]));
  raw = static_cast<std::uint32_t>(_mm_crc32_u64(raw, halves[1]));
  return raw_hardware(raw, p, n);
}

KORVETH_TARGET_FOLD std::uint32_t raw_fold(std::uint32_t raw, const unsigned char* p,
                                           std::size_t n) {
  if (n < kFoldMinimum) return raw_hardware(raw, p, n);
  static const fold_constants constants;
  const __m512i by256 = _mm512_loadu_si512(constants.by256);
  const __m512i by64 = _mm512_loadu_si512(constants.by64);
  // The register so far joins the message in its first four bytes.
  __m512i x0 = _mm512_xor_si512(_mm512_loadu_si512(p),
                                _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(raw))));
  __m512i x1 = _mm512_loadu_si512(p + 64);
  __m512i x2 = _mm512_loadu_si512(p + 128);
  __m512i x3 = _mm512_loadu_si512(p + 192);
  p += 256;
  n -= 256;
  for (; n >= 256; p += 256, n -= 256) {
    // A page ahead, as in the copying loop.
    for (int line = 0; line < 256; line += 64)
      _mm_prefetch(reinterpret_cast<const char*>(p) + 4096 + line, _MM_HINT_T0);
    x0 = fold512(x0, by256, _mm512_loadu_si512(p));
    x1 = fold512(x1, by256, _mm512_loadu_si512(p + 64));
    x2 = fold512(x2, by256, _mm512_loadu_si512(p + 128));
    x3 = fold512(x3, by256, _mm512_loadu_si512(p + 192));
  }
  __m512i x = fold512(x0, by64, x1);
  x = fold512(x, by64, x2);
  x = fold512(x, by64, x3);
  return fold_rest(constants, x, by64, p, n);
}

// raw_fold that also copies the bytes to `to` as it loads them: one pass
// over the source, the folding hidden under the copy's loads and stores.
KORVETH_TARGET_FOLD std::uint32_t raw_fold_copy(std::uint32_t raw, unsigned char* to,
                                                const unsigned char* p, std::size_t n) {
  if (n < kFoldMinimum) {
    std::memcpy(to, p, n);
    return raw_hardware(raw, to, n);
  }
  static const fold_constants constants;
  const __m512i by256 = _mm512_loadu_si512(constants.by256);
  const __m512i by64 = _mm512_loadu_si512(constants.by64);
  __m512i y0 = _mm512_loadu_si512(p), y1 = _mm512_loadu_si512(p + 64);
  __m512i y2 = _mm512_loadu_si512(p + 128), y3 = _mm512_loadu_si512(p + 192);
  _mm512_storeu_si512(to, y0);
  _mm512_storeu_si512(to + 64, y1);
  _mm512_storeu_si512(to + 128, y2);
  _mm512_storeu_si512(to + 192, y3);
  __m512i x0 = _mm512_xor_si512(y0, _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(raw))));
  __m512i x1 = y1, x2 = y2, x3 = y3;
  p += 256;
  to += 256;
  n -= 256;
  for (; n >= 256; p += 256, to += 256, n -= 256) {
    // Asked for a page ahead: the folding would otherwise hold back the
    // loads that bring the source in.
    for (int line = 0; line < 256; line += 64)
      _mm_prefetch(reinterpret_cast<const char*>(p) + 4096 + line, _MM_HINT_T0);
    y0 = _mm512_loadu_si512(p);
    y1 = _mm512_loadu_si512(p + 64);
    y2 = _mm512_loadu_si512(p + 128);
    y3 = _mm512_loadu_si512(p + 192);
    _mm512_storeu_si512(to, y0);
    _mm512_storeu_si512(to + 64, y1);
    _mm512_storeu_si512(to + 128, y2);
    _mm512_storeu_si512(to + 192, y3);
    x0 = fold512(x0, by256, y0);
    x1 = fold512(x1, by256, y1);
    x2 = fold512(x2, by256, y2);
    x3 = fold512(x3, by256, y3);
  }
  __m512i x = fold512(x0, by64, x1);
  x = fold512(x, by64, x2);
  x = fold512(x, by64, x3);
  // The rest is copied first and folded from the copy, which is in cache.
  std::memcpy(to, p, n);
  const unsigned char* q = to;
  return fold_rest(constants, x, by64, q, n);
}

bool has_folding() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool osxsave = (ecx & bit_OSXSAVE) != 0, pclmul = (ecx & bit_PCLMUL) != 0;
  if (!osxsave || !pclmul || !(ecx & bit_SSE4_2)) return false;
  // The system saves the 512-bit state: XCR0 has SSE, AVX, opmask, ZMM.
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 0xE6) != 0xE6) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool avx512f = (ebx & (1u << 16)) != 0, avx512vl = (ebx & (1u << 31)) != 0;
  const bool vpclmulqdq = (ecx & (1u << 10)) != 0;
  return avx512f && avx512vl && vpclmulqdq;
}

#endif

using raw_loop = std::uint32_t (*)(std::uint32_t, const unsigned char*, std::size_t);

// What this machine runs, found once.
struct machine {
  bool instruction = false;
  bool folding = false;
  machine() {
#if defined(KORVETH_CRC_X86) || defined(KORVETH_CRC_ARM)
    instruction = has_instruction();
#endif
#if defined(KORVETH_CRC_FOLD)
    folding = instruction && has_folding();
#endif
  }
};

const machine& the_machine() {
  static const machine m;
  return m;
}

raw_loop loop_of(Loop loop) {
  const machine& m = the_machine();
#if defined(KORVETH_CRC_FOLD)
  if (loop == Loop::kFolding && m.folding) return raw_fold;
#endif
#if defined(KORVETH_CRC_X86) || defined(KORVETH_CRC_ARM)
  if (loop != Loop::kPortable && m.instruction) return raw_hardware;
#endif
  (void)m;
  return raw_portable;
}

raw_loop fastest() {
  static const raw_loop loop = loop_of(Loop::kFolding);
  return loop;
}

using raw_copy_loop = std::uint32_t (*)(std::uint32_t, unsigned char*, const unsigned char*,
                                        std::size_t);

// Copy, then the CRC of the copy, a piece at a time: each piece is still in
// the first-level cache when the CRC reads it.
constexpr std::size_t kCopyPiece = 8192;

std::uint32_t raw_copy_pieces(std::uint32_t raw, unsigned char* to, const unsigned char* p,
                              std::size_t n) {
  const raw_loop loop = fastest();
  while (n > 0) {
    const std::size_t piece = n < kCopyPiece ? n : kCopyPiece;
    std::memcpy(to, p, piece);
    raw = loop(raw, to, piece);
    to += piece;
    p += piece;
    n -= piece;
  }
  return raw;
}

raw_copy_loop fastest_copy() {
  static const raw_copy_loop loop = [] {
#if defined(KORVETH_CRC_FOLD)
    if (the_machine().folding) return raw_copy_loop(raw_fold_copy);
#endif
    return raw_copy_loop(raw_copy_pieces);
  }();
  return loop;
}

}  // namespace

std::uint32_t Extend(std::uint32_t crc, const void* data, std::size_t size) {
  if (size == 0) return crc;
  return ~fastest()(~crc, static_cast<const unsigned char*>(data), size);
}

std::uint32_t ExtendCopy(std::uint32_t crc, void* to, const void* from, std::size_t size) {
  if (size == 0) return crc;
  return ~fastest_copy()(~crc, static_cast<unsigned char*>(to),
                         static_cast<const unsigned char*>(from), size);
}

bool Runs(Loop loop) {
  switch (loop) {
    case Loop::kPortable:
      return true;
    case Loop::kInstruction:
      return the_machine().instruction;
    case Loop::kFolding:
      return the_machine().folding;
  }
  return false;
}

std::uint32_t ExtendWith(Loop loop, std::uint32_t crc, const void* data, std::size_t size) {
  if (size == 0) return crc;
  return ~loop_of(loop)(~crc, static_cast<const unsigned char*>(data), size);
}

const char* Implementation() {
  if (Runs(Loop::kFolding)) return "sse4.2+vpclmulqdq";
#if defined(KORVETH_CRC_X86)
  if (Runs(Loop::kInstruction)) return "sse4.2";
#elif defined(KORVETH_CRC_ARM)
  if (Runs(Loop::kInstruction)) return "armv8-crc";
#endif
  return "portable";
}

}  // namespace crc32c
}  // namespace korveth
