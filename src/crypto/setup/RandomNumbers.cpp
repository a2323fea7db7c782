#include "crypto/setup/RandomNumbers.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <limits>

#include "crypto/setup/internal/RandomSource.h"

namespace {

int LibraryRandomBytes(unsigned char* buffer, std::size_t count) {
  return RAND_bytes_ex(nullptr, buffer, count, 0);
}

std::atomic<RandomByteSource> currentSource{&LibraryRandomBytes};

// The generator takes the count as a signed 32-bit number, so anything larger
// is refused rather than truncated.
void CheckCount(std::uint64_t count) {
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) throw RAND_bytesFailed();
}

// One call to the generator.
void Fill(unsigned char* buffer, std::uint64_t count) {
  CheckCount(count);
  if (currentSource.load()(buffer, static_cast<std::size_t>(count)) != 1) throw RAND_bytesFailed();
}

}  // namespace

RandomByteSource SetRandomByteSource(RandomByteSource source) {
  return currentSource.exchange(source ? source : &LibraryRandomBytes);
}

std::vector<std::uint8_t> RandomBytes(std::uint64_t n) {
  CheckCount(n);
  std::vector<std::uint8_t> bytes(n);
  Fill(bytes.data(), n);
  return bytes;
}

std::uint32_t RandomUInt32() {
  unsigned char raw[sizeof(std::uint32_t)];
  Fill(raw, sizeof raw);
  std::uint32_t value;
  std::memcpy(&value, raw, sizeof value);
  return value;
}

std::uint64_t RandomUInt64() {
  unsigned char raw[sizeof(std::uint64_t)];
  Fill(raw, sizeof raw);
  std::uint64_t value;
  std::memcpy(&value, raw, sizeof value);
  return value;
}

std::uint32_t RandomBelow(std::uint32_t n) {
  const double scaled = static_cast<double>(RandomUInt32()) * 0x1p-32 * static_cast<double>(n);
  return static_cast<std::uint32_t>(scaled);
}

std::uint64_t RandomUpTo(std::uint64_t m) {
  // Draws that fall into the incomplete last bucket are thrown away, so every
  // value of [0, m] is equally likely.
  const std::uint64_t bucket = std::numeric_limits<std::uint64_t>::max() / (m + 1);
  for (;;) {
    const std::uint64_t q = RandomUInt64() / bucket;
    if (q <= m) return q;
  }
}
