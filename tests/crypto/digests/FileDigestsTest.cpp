/*
 * Tests digests computed from files: the whole file, a byte range, several algorithms in one call,
 * a stop by an Interruptor, and the MappedHashes record with its serialized form. Expected values
 * mostly come from DigestOf, which hashes the same bytes in memory, so the tests show that both
 * routes agree. The fixture writes its content to a scratch file before each test, and File()
 * gives the location of that file.
 */
#include "crypto/digests/FileDigests.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/digests/MappedHashes.h"
#include "foundation/system/Interruptor.h"
#include "support/MemoryStreams.h"
#include "support/TestSupport.h"

namespace {

using testsupport::BytesOf;
using testsupport::ScratchDirectory;
using testsupport::WriteFileBytes;

OpenSSLHashValue DigestOf(std::int32_t nid, const std::string& data) {
  OpenSSLHashReceiver receiver(nid);
  receiver.ReceiveAll(BytesOf(data), BytesOf(data) + data.size());
  return receiver.GetHashValue();
}

std::string Hex(const OpenSSLHashValue& v) { return v.ToNarrowHexString(); }

// Content over several 4096-byte chunks with an uneven tail.
std::string Content() {
  std::string text;
  // Counting numbers keep the chunks different from each other. The size is tested before each
  // append, so the text ends at 12411 bytes or a few more.
  for (int i = 0; text.size() < 3 * 4096 + 123; ++i) text += std::to_string(i) + ",";
  return text;
}

class FileDigests : public ::testing::Test {
 protected:
  FileDigests() { WriteFileBytes(path_, content_); }
  FileLocation File() const { return FileLocation::FromLocalPath(path_.c_str()); }

  // The order of these members matters: path_ is built from dir_, and all three must be ready
  // before the constructor's body writes the file.
  ScratchDirectory dir_;
  std::string path_ = dir_ / "file";
  std::string content_ = Content();
};

TEST_F(FileDigests, WholeFileRangeAndSeveralAtOnce) {
  EXPECT_EQ(Hex(ComputeFileHash(File(), GetSHA256Digest())), Hex(DigestOf(DigestNID::SHA256, content_)));
  // The end is exclusive: 4000 to 9000 is 5000 bytes, and the range crosses the chunk boundaries
  // at 4096 and 8192.
  EXPECT_EQ(Hex(ComputeFileRangeHash(File(), GetSHA1Digest(), 4000, 9000)),
            Hex(DigestOf(DigestNID::SHA1, content_.substr(4000, 5000))));
  // An empty range is no error and gives the digest of no bytes.
  EXPECT_EQ(Hex(ComputeFileRangeHash(File(), GetSHA1Digest(), 10, 10)), Hex(DigestOf(DigestNID::SHA1, "")));

  // Starts out with MD5 so that the test can tell replacing the set from adding to it.
  HashSet all(HashAlgorithmSet(DigestNID::MD5));
  ComputeFileHashes(File(), HashAlgorithmSet(DigestNID::SHA1, DigestNID::SHA256, DigestNID::SHA384), all);
  EXPECT_EQ(all.Find(DigestNID::MD5), nullptr) << "the set is replaced";
  for (const std::int32_t nid : {DigestNID::SHA1, DigestNID::SHA256, DigestNID::SHA384}) {
    ASSERT_NE(all.Find(nid), nullptr);
    EXPECT_TRUE(all.Find(nid)->GetHashValue() == DigestOf(nid, content_)) << nid;
  }
}

TEST_F(FileDigests, InterruptorStopsBetweenChunks) {
  // Two calls of Check pass and the third throws. The content fills three chunks and part of a
  // fourth, so a check per chunk gets that far before the file ends.
  struct StopAfter : Interruptor {
    int left = 2;
    void Check() override {
      if (--left < 0) throw StopRequest();
    }
  } stop;
  EXPECT_THROW(ComputeFileHash(File(), GetSHA1Digest(), &stop), StopRequest);
  const FileLocation missing = FileLocation::FromLocalPath((dir_ / "missing").c_str());
  EXPECT_ANY_THROW(ComputeFileHash(missing, GetSHA1Digest()));
}

TEST_F(FileDigests, MappedHashesComputeWhatIsNotGiven) {
  MappedHashes hashes;
  // With no value given, all three digests are computed from the file.
  hashes.Compute(File(), nullptr);
  EXPECT_TRUE(hashes.GetSHA512() == DigestOf(DigestNID::SHA512, content_));
  EXPECT_TRUE(hashes.GetSHA256() == DigestOf(DigestNID::SHA256, content_));
  EXPECT_TRUE(hashes.Matches(DigestOf(DigestNID::SHA1, content_)));

  // A given SHA-1 value is kept as it is, not checked against the file.
  OpenSSLHashValue given;
  given.Assign(ByteRange(std::string_view("0123456789abcdefghij")), DigestNID::SHA1);
  hashes.Compute(File(), &given);
  EXPECT_TRUE(hashes.Matches(given));
  EXPECT_TRUE(hashes.Get(given) == given);
  EXPECT_TRUE(hashes.GetSHA256() == DigestOf(DigestNID::SHA256, content_));

  // Another algorithm: nothing is computed.
  const OpenSSLHashValue sha384 = DigestOf(DigestNID::SHA384, content_);
  // The call also drops the earlier results: the SHA-512 and SHA-1 values from the previous
  // Compute are gone afterwards.
  hashes.Compute(File(), &sha384);
  EXPECT_THROW(hashes.GetSHA512(), NoSuchMappedHash);
  EXPECT_THROW(hashes.GetSHA1(), NoSuchMappedHash);
  EXPECT_THROW(hashes.Get(DigestOf(DigestNID::SHA256, "")), NoSuchMappedHash);
  // For an algorithm that is not held, Matches answers false where Get throws.
  EXPECT_FALSE(hashes.Matches(DigestOf(DigestNID::SHA384, content_)));
}

TEST_F(FileDigests, MappedHashesSerializedForm) {
  MappedHashes hashes;
  const OpenSSLHashValue sha256 = DigestOf(DigestNID::SHA256, "abc");
  const OpenSSLHashValue sha384 = DigestOf(DigestNID::SHA384, "");
  hashes.Compute(File(), &sha384);  // all absent
  std::string out;
  StringReceiver sink(&out);
  hashes.Serialize(sink);
  // Each of the three slots begins with a flag byte: 1 means absent, 0 means that a serialized
  // value follows.
  EXPECT_EQ(out, std::string("\x01\x01\x01", 3));

  // Builds a record by hand with the first and third slots absent; the second slot is SHA-256.
  std::string one = std::string("\x01\x00", 2);
  {
    std::string value;
    StringReceiver valueSink(&value);
    sha256.Serialize(valueSink);
    one += value;
  }
  one += "\x01";
  testsupport::MemoryReader reader(one);
  MappedHashes read;
  read.Deserialize(reader);
  EXPECT_TRUE(read.GetSHA256() == sha256);
  EXPECT_THROW(read.GetSHA512(), NoSuchMappedHash);
  // sink still writes into out, so the three bytes from before have to go first.
  out.clear();
  read.Serialize(sink);
  EXPECT_EQ(out, one);

  // Cut short: the object keeps what it had.
  testsupport::MemoryReader cut(one.substr(0, 10));
  // Ten bytes cover the two flags and the first eight bytes of the value, which are its marker and
  // length. The data therefore ends before the first digest byte.
  EXPECT_ANY_THROW(read.Deserialize(cut));
  EXPECT_TRUE(read.GetSHA256() == sha256);
}

}  // namespace
