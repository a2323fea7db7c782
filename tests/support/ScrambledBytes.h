#pragma once
// Content that deflate cannot shrink, for tests of compressed formats.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace testsupport {

// Bytes whose values spread evenly, as in compressed or encrypted files;
// the same seed gives the same bytes.
inline std::string ScrambledBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 bytes(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(bytes() & 0xFF);
  return out;
}

}  // namespace testsupport
