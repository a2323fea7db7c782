/*
 * Tests the CRC-32/BZIP2 receiver against the published check value, against itself when fed in
 * pieces, and against a bit-by-bit reference over many lengths, start addresses and cuts. It then
 * tests the hash that ManyVersion makes from its components. The noise data comes from a fixed
 * starting state, so a failure repeats with the same bytes.
 */
#include "crypto/digests/ChecksumReceiver.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/numbers/ManyVersion.h"
#include "support/MemoryStreams.h"

namespace {

using testsupport::BytesOf;

TEST(ChecksumReceiver, Crc32Bzip2CheckValue) {
  ChecksumReceiver crc;
  // With no input the register is still all ones, and the final inversion turns that into 0.
  EXPECT_EQ(crc.Checksum(), 0u);
  crc.ReceiveAll(BytesOf("123456789"), BytesOf("123456789") + 9);
  EXPECT_EQ(crc.Checksum(), 0xFC891918u);
}

TEST(ChecksumReceiver, PiecesGiveTheSameChecksumAndBeginRestarts) {
  const std::string data = "The quick brown fox jumps over the lazy dog";
  ChecksumReceiver whole;
  whole.ReceiveAll(BytesOf(data), BytesOf(data) + data.size());
  // The text is 43 bytes long, which neither 5 nor 13 divides, so those sizes leave an uneven
  // tail.
  for (std::size_t block : {1u, 5u, 13u}) {
    ChecksumReceiver pieces;
    testsupport::FeedInBlocks(pieces, data, block);
    EXPECT_EQ(pieces.Checksum(), whole.Checksum());
  }
  ChecksumReceiver reused;
  // Leaves bytes in the running checksum on purpose. ReceiveAll starts over, so "junk" must not
  // show in the result; a further ReceiveRange would have carried on from it.
  reused.ReceiveRange(BytesOf("junk"), BytesOf("junk") + 4);
  reused.ReceiveRange(BytesOf(data), BytesOf(data));  // an empty range changes nothing
  reused.ReceiveAll(BytesOf(data), BytesOf(data) + data.size());
  EXPECT_EQ(reused.Checksum(), whole.Checksum());
}

// CRC-32/BZIP2 one bit at a time, straight from its definition.
std::uint32_t ReferenceChecksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t r = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    // This CRC takes the most significant bit first, so the byte enters at the top of the
    // register. The bit about to be shifted out decides whether the polynomial is applied.
    r ^= std::uint32_t{p[i]} << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
  }
  return ~r;
}

// A xorshift generator. The starting state must not be zero, because shifts and exclusive-ors
// would then give zero for ever.
std::vector<std::uint8_t> NoiseBytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::uint32_t state = 2463534242u;
  for (auto& b : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

std::uint32_t ChecksumOf(const std::uint8_t* p, std::size_t n) {
  ChecksumReceiver crc;
  crc.ReceiveAll(p, p + n);
  return crc.Checksum();
}

// The word-at-a-time routes (short ranges and long ones take different ones)
// must agree with the bitwise definition whatever the length, the address the
// data starts at and how it is cut into ranges.
TEST(ChecksumReceiver, EveryLengthAlignmentAndSplitMatchesTheBitwiseDefinition) {
  // The 16 extra bytes leave room for the offsets: the longest run starts at 15 and ends at 335,
  // inside the 336 bytes.
  const std::vector<std::uint8_t> noise = NoiseBytes(320 + 16);
  for (std::size_t length = 0; length <= 320; ++length) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      const std::uint8_t* p = noise.data() + offset;
      ASSERT_EQ(ChecksumOf(p, length), ReferenceChecksum(p, length)) << "length " << length << " offset " << offset;
    }
  }
  for (std::size_t length : {200u, 300u}) {
    const std::uint8_t* p = noise.data() + 3;
    const std::uint32_t expected = ReferenceChecksum(p, length);
    // Cuts at 0 and at length are included, so an empty first or last range is covered as well.
    for (std::size_t cut = 0; cut <= length; ++cut) {
      ChecksumReceiver two;
      two.ReceiveRange(p, p + cut);
      two.ReceiveRange(p + cut, p + length);
      ASSERT_EQ(two.Checksum(), expected) << "length " << length << " cut " << cut;
      ChecksumReceiver three;
      // For cuts of 0 and 1, cut / 2 is 0 and this range is empty.
      three.ReceiveRange(p, p + cut / 2);
      three.ReceiveRange(p + cut / 2, p + cut);
      three.ReceiveRange(p + cut, p + length);
      ASSERT_EQ(three.Checksum(), expected) << "length " << length << " cuts " << cut / 2 << "," << cut;
    }
  }
  // Long data, also of all-ones and all-zero bytes.
  const std::vector<std::uint8_t> big = NoiseBytes((1u << 20) + 77);
  // Starting at the second byte moves the data off the buffer's own alignment.
  EXPECT_EQ(ChecksumOf(big.data() + 1, big.size() - 1), ReferenceChecksum(big.data() + 1, big.size() - 1));
  for (std::uint8_t fill : {0x00, 0xFF}) {
    // 4099 is 4096 + 3, so a few bytes are left over after whole words.
    const std::vector<std::uint8_t> same(4099, fill);
    EXPECT_EQ(ChecksumOf(same.data(), same.size()), ReferenceChecksum(same.data(), same.size()));
  }
}

// The hash is 0 both for a default version and for an empty range, just like the checksum of no
// bytes.
TEST(ManyVersionHash, ChecksumOfTheSignificantComponents) {
  EXPECT_EQ(ManyVersion::Hash(ManyVersion{1, 2, 3}.Components()), 0x26a14322u);
  EXPECT_EQ(ManyVersion::Hash(ManyVersion().Components()), 0u);
  EXPECT_EQ(ManyVersion::Hash(ManyVersionRange()), 0u);
  EXPECT_EQ(ManyVersion::Hash(ManyVersion{1, 2}.Components()), ManyVersion::Hash(ManyVersion{1, 2, 0, 0}.Components()));
  EXPECT_NE(ManyVersion::Hash(ManyVersion{1, 2}.Components()), ManyVersion::Hash(ManyVersion{2, 1}.Components()));
}

}  // namespace
