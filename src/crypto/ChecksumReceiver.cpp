/*
 * Computes a table-driven 32-bit CRC, highest bit first, one byte per step.
 */
#include "crypto/ChecksumReceiver.h"

#include <array>

namespace {

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t entry = i << 24;
    // For i = 1, seven shifts reach 0x80000000 and the eighth leaves 0x04C11DB7.
    for (int bit = 0; bit < 8; ++bit) entry = (entry & 0x80000000u) ? (entry << 1) ^ 0x04C11DB7u : entry << 1;
    table[i] = entry;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> Table = MakeTable();

}  // namespace

void ChecksumReceiver::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  std::uint32_t r = register_;
  for (; begin < end; ++begin) r = (r << 8) ^ Table[(r >> 24) ^ *begin];
  // Kept between calls, so data may arrive in pieces of any size.
  register_ = r;
}
