#include "crypto/digests/ChecksumReceiver.h"

#include <array>
#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VLT_CHECKSUM_CLMUL 1
#endif

// The register update is the classic one, byte by byte:
//   register = (register << 8) ^ Table[0][(register >> 24) ^ byte]
// which leaves register * x^(8n) + message * x^32 (mod the polynomial) after
// n bytes. Two faster routes give the same register:
// - slicing by eight: Table[k][b] is the register contribution of byte b
//   followed by k zero bytes, so eight bytes cost eight independent lookups;
// - carry-less multiplication (PCLMULQDQ, checked at run time): the data is
//   folded 64 bytes at a time into four 128-bit remainders, which are merged
//   and finished through the tables.
namespace {

constexpr std::uint32_t Polynomial = 0x04C11DB7u;

using Table = std::array<std::uint32_t, 256>;

constexpr std::array<Table, 8> MakeTables() {
  std::array<Table, 8> tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t entry = i << 24;
    for (int bit = 0; bit < 8; ++bit) entry = (entry & 0x80000000u) ? (entry << 1) ^ Polynomial : entry << 1;
    tables[0][i] = entry;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      const std::uint32_t previous = tables[k - 1][i];
      tables[k][i] = (previous << 8) ^ tables[0][previous >> 24];
    }
  }
  return tables;
}

constexpr std::array<Table, 8> Tables = MakeTables();

inline std::uint32_t LoadBigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint32_t UpdateBytewise(std::uint32_t r, const std::uint8_t* p, std::size_t n) {
  for (; n > 0; --n, ++p) r = (r << 8) ^ Tables[0][(r >> 24) ^ *p];
  return r;
}

std::uint32_t UpdateSliced(std::uint32_t r, const std::uint8_t* p, std::size_t n) {
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint32_t a = r ^ LoadBigEndian32(p);
    const std::uint32_t b = LoadBigEndian32(p + 4);
    r = Tables[7][a >> 24] ^ Tables[6][(a >> 16) & 0xFF] ^ Tables[5][(a >> 8) & 0xFF] ^ Tables[4][a & 0xFF] ^
        Tables[3][b >> 24] ^ Tables[2][(b >> 16) & 0xFF] ^ Tables[1][(b >> 8) & 0xFF] ^ Tables[0][b & 0xFF];
  }
  return UpdateBytewise(r, p, n);
}

#ifdef VLT_CHECKSUM_CLMUL

// x^n modulo the polynomial, bit i holding the coefficient of x^i.
constexpr std::uint32_t PowerOfXModP(unsigned n) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ Polynomial : r << 1;
  return r;
}

// Fold constants for moving a 128-bit block d bits on: its high half is
// multiplied by x^(d+64), its low half by x^d (both mod the polynomial).
constexpr std::uint64_t Fold512High = PowerOfXModP(512 + 64);
constexpr std::uint64_t Fold512Low = PowerOfXModP(512);
constexpr std::uint64_t Fold128High = PowerOfXModP(128 + 64);
constexpr std::uint64_t Fold128Low = PowerOfXModP(128);

// Data of at least this many bytes takes the multiplication route.
constexpr std::size_t ClmulMinimum = 128;

__attribute__((target("pclmul,ssse3"))) inline __m128i LoadBlock(const std::uint8_t* p, __m128i byteOrder) {
  // Byte-reversed so that bit 127 is the first byte's top bit: bit i then is
  // the coefficient of x^i of the block, as PCLMULQDQ counts.
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteOrder);
}

__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i x, __m128i constants, __m128i next) {
  const __m128i high = _mm_clmulepi64_si128(x, constants, 0x11);
  const __m128i low = _mm_clmulepi64_si128(x, constants, 0x00);
  return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

// n >= ClmulMinimum. Each lane holds a 128-bit value congruent to the data it
// has taken so far, every lane 64 bytes apart; the register enters as an XOR
// into the first four bytes.
__attribute__((target("pclmul,ssse3"))) std::uint32_t UpdateClmul(std::uint32_t r, const std::uint8_t* p,
                                                                    std::size_t n) {
  const __m128i byteOrder = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m128i fold512 =
      _mm_set_epi64x(static_cast<long long>(Fold512High), static_cast<long long>(Fold512Low));
  const __m128i fold128 =
      _mm_set_epi64x(static_cast<long long>(Fold128High), static_cast<long long>(Fold128Low));

  __m128i x0 = _mm_xor_si128(LoadBlock(p, byteOrder), _mm_set_epi32(static_cast<int>(r), 0, 0, 0));
  __m128i x1 = LoadBlock(p + 16, byteOrder);
  __m128i x2 = LoadBlock(p + 32, byteOrder);
  __m128i x3 = LoadBlock(p + 48, byteOrder);
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    x0 = Fold(x0, fold512, LoadBlock(p, byteOrder));
    x1 = Fold(x1, fold512, LoadBlock(p + 16, byteOrder));
    x2 = Fold(x2, fold512, LoadBlock(p + 32, byteOrder));
    x3 = Fold(x3, fold512, LoadBlock(p + 48, byteOrder));
  }
  x1 = Fold(x0, fold128, x1);
  x2 = Fold(x1, fold128, x2);
  x3 = Fold(x2, fold128, x3);
  for (; n >= 16; n -= 16, p += 16) x3 = Fold(x3, fold128, LoadBlock(p, byteOrder));

  // The remainder as 16 message bytes, then the tail, through the tables
  // from a zero register.
  alignas(16) std::uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(x3, byteOrder));
  return UpdateSliced(UpdateSliced(0, rest, sizeof rest), p, n);
}

bool HasClmul() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  }();
  return has;
}

#endif

}  // namespace

void ChecksumReceiver::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::size_t n = static_cast<std::size_t>(end - begin);
#ifdef VLT_CHECKSUM_CLMUL
  if (n >= ClmulMinimum && HasClmul()) {
    register_ = UpdateClmul(register_, begin, n);
    return;
  }
#endif
  register_ = UpdateSliced(register_, begin, n);
}
