#include "crypto/ChecksumReceiver.h"

#include <gtest/gtest.h>

#include "foundation/ManyVersion.h"
#include "support/MemoryStreams.h"

namespace {

using testsupport::BytesOf;

TEST(ChecksumReceiver, Crc32Bzip2CheckValue) {
  ChecksumReceiver crc;
  EXPECT_EQ(crc.Checksum(), 0u);
  crc.ReceiveAll(BytesOf("123456789"), BytesOf("123456789") + 9);
  EXPECT_EQ(crc.Checksum(), 0xFC891918u);
}

TEST(ChecksumReceiver, PiecesGiveTheSameChecksumAndBeginRestarts) {
  const std::string data = "The quick brown fox jumps over the lazy dog";
  ChecksumReceiver whole;
  whole.ReceiveAll(BytesOf(data), BytesOf(data) + data.size());
  for (std::size_t block : {1u, 5u, 13u}) {
    ChecksumReceiver pieces;
    testsupport::FeedInBlocks(pieces, data, block);
    EXPECT_EQ(pieces.Checksum(), whole.Checksum());
  }
  ChecksumReceiver reused;
  reused.ReceiveRange(BytesOf("junk"), BytesOf("junk") + 4);
  reused.ReceiveRange(BytesOf(data), BytesOf(data));  // an empty range changes nothing
  reused.ReceiveAll(BytesOf(data), BytesOf(data) + data.size());
  EXPECT_EQ(reused.Checksum(), whole.Checksum());
}

TEST(ManyVersionHash, ChecksumOfTheSignificantComponents) {
  EXPECT_EQ(ManyVersion::Hash(ManyVersion{1, 2, 3}.Components()), 0x26a14322u);
  EXPECT_EQ(ManyVersion::Hash(ManyVersion().Components()), 0u);
  EXPECT_EQ(ManyVersion::Hash(ManyVersionRange()), 0u);
  EXPECT_EQ(ManyVersion::Hash(ManyVersion{1, 2}.Components()), ManyVersion::Hash(ManyVersion{1, 2, 0, 0}.Components()));
  EXPECT_NE(ManyVersion::Hash(ManyVersion{1, 2}.Components()), ManyVersion::Hash(ManyVersion{2, 1}.Components()));
}

}  // namespace
