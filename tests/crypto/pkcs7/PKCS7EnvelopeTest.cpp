/*
 * Encrypts messages for two recipients and decrypts them again, checking the framing bytes, the
 * refusals, the streaming and the exchange with the openssl command. The fixture's Encrypt pushes
 * plaintext in pieces through an encryptor, between Begin and End, into a string. Its Decrypt
 * opens a decryptor with one certificate and key over a reader and pulls plaintext until the end.
 * The reader counts the bytes it hands out, which lets the streaming test see how far ahead the
 * decryptor reads.
 */
#include "crypto/pkcs7/PKCS7Envelope.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "crypto/TestPKIFiles.h"
#include "crypto/x509/CertificateStacks.h"
#include "support/TestSupport.h"

namespace {

using testsupport::PKICertificate;
using testsupport::PKIFile;
using testsupport::PKIKey;

// Reads a string, counting what was taken.
class CountingReader : public DataReader {
 public:
  explicit CountingReader(const std::string& bytes) : bytes_(bytes) {}
  bool AtEnd() override { return at_ >= bytes_.size(); }
  // Hands over the smaller of the free space and the rest. At the end of the string it leaves the
  // cursor unmoved and does not throw.
  void Read(ByteCursor& cursor) override {
    const std::size_t n = std::min<std::size_t>(cursor.Remaining(), bytes_.size() - at_);
    std::copy(bytes_.data() + at_, bytes_.data() + at_ + n, cursor.current);
    cursor.current += n;
    at_ += n;
  }
  std::size_t taken() const { return at_; }

 private:
  // Held by reference, not copied: the string has to outlive the reader, so a temporary must not
  // be passed in.
  const std::string& bytes_;
  std::size_t at_ = 0;
};

// Without the second term the pattern would repeat every 256 bytes. With it byte 0 is 0, while
// byte 256 is 1792 + 1 = 1793, stored as 1, so shifted or swapped stretches show up.
std::string Plain(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 7 + i / 251));
  return s;
}

class Envelope : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::EnsureCryptoSetUp();
    // Certificates and keys are loaded in the same order, so one index picks a matching pair: 0 is
    // operator-admin and 1 is operator-master.
    for (const char* name : {"operator-admin", "operator-master"}) {
      certificates.push_back(PKICertificate(name));
      keys.push_back(PKIKey(name));
    }
    recipients = NewX509Stack();
    for (const X509Ptr& c : certificates) X509Stack::Push(recipients.get(), c.get());
  }

  // The block size sets only how the plaintext is cut into calls. Empty plaintext makes no
  // ReceiveRange call at all, and Begin and End alone must still give a complete message.
  std::string Encrypt(const std::string& plain, std::size_t block = 4096) {
    std::string out;
    StringReceiver receiver(&out);
    PKCS7Encryptor encryptor(receiver, recipients.get(), EVP_aes_256_cbc());
    encryptor.Begin();
    for (std::size_t at = 0; at < plain.size(); at += block) {
      const std::string piece = plain.substr(at, block);
      encryptor.ReceiveRange(reinterpret_cast<const std::uint8_t*>(piece.data()),
                             reinterpret_cast<const std::uint8_t*>(piece.data() + piece.size()));
    }
    encryptor.End();
    return out;
  }

  std::string Decrypt(const std::string& message, std::size_t who = 1) {
    CountingReader input(message);
    PKCS7Decryptor decryptor;
    decryptor.Open({{certificates[who].get(), keys[who].get()}}, input);
    std::string out;
    // 777 is no multiple of the 16-byte cipher block, so reads stop in the middle of a block and
    // the decryptor has to carry the rest over.
    std::uint8_t buffer[777];
    while (!decryptor.AtEnd()) {
      ByteCursor cursor(buffer, buffer + sizeof buffer);
      decryptor.Read(cursor);
      out.append(reinterpret_cast<const char*>(buffer), cursor.Used());
    }
    return out;
  }

  std::vector<X509Ptr> certificates;
  std::vector<EVPKeyPtr> keys;
  X509StackPtr recipients;
};

TEST_F(Envelope, EveryRecipientDecryptsAtEveryBlockSize) {
  // The sizes sit on both sides of a cipher block and of a full chunk. CBC padding always adds 1
  // to 16 bytes: 1007 becomes 1008, while 1008 and 1009 both become 1024.
  for (const std::size_t size : {0, 1, 15, 16, 17, 1007, 1008, 1009, 5000}) {
    const std::string plain = Plain(size);
    for (const std::size_t block : {1, 16, 1000}) {
      const std::string message = Encrypt(plain, block);
      EXPECT_EQ(Decrypt(message, 0), plain) << size << " " << block;
      EXPECT_EQ(Decrypt(message, 1), plain) << size << " " << block;
    }
  }
}

TEST_F(Envelope, ChunkFramingAndClosingBytes) {
  const std::string tail8(8, '\0');
  // Empty plaintext: one chunk with the padding block.
  const std::string empty = Encrypt("");
  // Keeps the substr calls below within the string. The message ends in 28 known bytes: the header
  // 04 10, one 16-byte block of padding, and ten zeros that close five levels of indefinite
  // length.
  ASSERT_GE(empty.size(), 30u);
  EXPECT_EQ(empty.substr(empty.size() - 28, 2), std::string("\x04\x10", 2));
  EXPECT_EQ(empty.substr(empty.size() - 10), std::string(10, '\0'));
  EXPECT_EQ(Decrypt(empty), "");
  // 1008 bytes give exactly 1024 of ciphertext: one full chunk.
  const std::string full = Encrypt(Plain(1008));
  // An OCTET STRING header with a two-byte length: 0x0400 is 1024.
  EXPECT_EQ(full.substr(full.size() - 10 - 1024 - 4, 4), std::string("\x04\x82\x04\x00", 4));
  // A SEQUENCE of indefinite length, which lets the writer start before the total size is known.
  EXPECT_EQ(full.substr(0, 2), std::string("\x30\x80", 2));
  EXPECT_TRUE(IsEncryptedForAll(recipients.get(), ByteRange(std::string_view(full))));
  X509StackPtr other = NewX509Stack();
  X509Stack::Push(other.get(), PKICertificate("client").get());
  EXPECT_FALSE(IsEncryptedForAll(other.get(), ByteRange(std::string_view(full))));

  // Damaged closing bytes: the plaintext comes, then the refusal.
  for (std::size_t back = 1; back <= 8; back += 7) {
    // The loop runs for 1 and 8 bytes from the end, both among the ten closing zeros, so the
    // ciphertext itself stays intact.
    std::string damaged = Encrypt(Plain(100));
    damaged[damaged.size() - back] = 1;
    CountingReader input(damaged);
    PKCS7Decryptor decryptor;
    decryptor.Open({{certificates[0].get(), keys[0].get()}}, input);
    std::uint8_t buffer[200];
    // Declared outside the throwing block, so what was delivered before the exception can still be
    // compared. With 200 bytes of room for 100 of plaintext, the loop goes on to the closing
    // bytes.
    ByteCursor cursor(buffer, buffer + sizeof buffer);
    EXPECT_THROW(
        {
          while (!decryptor.AtEnd()) decryptor.Read(cursor);
        },
        FormatError);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), cursor.Used()), Plain(100));
  }
}

TEST_F(Envelope, RefusalsOfOpen) {
  const std::string message = Encrypt(Plain(50));
  {
    CountingReader input(message);
    PKCS7Decryptor decryptor;
    EXPECT_THROW(decryptor.Open({{PKICertificate("client").get(), PKIKey("client").get()}}, input),
                 NoMatchingRecipient);
  }
  // signedData instead of envelopedData.
  std::string signedType = message;
  // The contents of the envelopedData identifier. They start at 4, after 30 80 and the
  // identifier's own header 06 09; changing the last byte from 3 to 2 names signedData.
  const std::size_t oid = signedType.find(std::string("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x03", 9));
  ASSERT_EQ(oid, 4u);
  signedType[oid + 8] = 0x02;
  CountingReader input(signedType);
  PKCS7Decryptor decryptor;
  EXPECT_THROW(decryptor.Open({{certificates[0].get(), keys[0].get()}}, input), FormatError);
  // Truncated: the reader's own failure, not a silent end.
  const std::string cut = message.substr(0, message.size() - 40);
  // 50 bytes encrypt to 64. Cutting 40 takes the ten closing bytes and the last 30 of the
  // ciphertext, so the data ends inside a chunk.
  EXPECT_THROW(Decrypt(cut), NoMoreData);
}

TEST_F(Envelope, StreamsBothWays) {
  const std::string plain = Plain(4 << 20);
  // The writer's output arrives while the plaintext does.
  std::string out;
  StringReceiver receiver(&out);
  PKCS7Encryptor encryptor(receiver, recipients.get(), EVP_aes_256_cbc());
  encryptor.Begin();
  encryptor.ReceiveRange(reinterpret_cast<const std::uint8_t*>(plain.data()),
                         reinterpret_cast<const std::uint8_t*>(plain.data() + plain.size() / 2));
  // Half the plaintext has gone in, and less than 2048 bytes may be held back. A writer that
  // gathered everything until End would fail here.
  EXPECT_GT(out.size(), plain.size() / 2 - 2048);
  encryptor.ReceiveRange(reinterpret_cast<const std::uint8_t*>(plain.data() + plain.size() / 2),
                         reinterpret_cast<const std::uint8_t*>(plain.data() + plain.size()));
  encryptor.End();
  // The reader takes little more input than the plaintext it has given.
  CountingReader input(out);
  PKCS7Decryptor decryptor;
  decryptor.Open({{certificates[1].get(), keys[1].get()}}, input);
  std::vector<std::uint8_t> buffer(64 * 1024);
  ByteCursor cursor(buffer.data(), buffer.data() + buffer.size());
  while (cursor.Remaining() > 0) decryptor.Read(cursor);
  // The 16 KiB allowance covers headers, framing and reading ahead. The whole message is over 4
  // MiB, so a decryptor that loaded it all would fail.
  EXPECT_LT(input.taken(), 64u * 1024 + 16 * 1024);
}

TEST_F(Envelope, OpenSSLReadsOursAndWeReadItsMessages) {
  testsupport::ScratchDirectory scratch;
  const std::string plain = Plain(70000);
  const std::string ours = scratch / "ours.p7m", theirs = scratch / "theirs.p7m", in = scratch / "plain",
                    out = scratch / "out";
  testsupport::WriteFileBytes(ours, Encrypt(plain));
  testsupport::WriteFileBytes(in, plain);
  const std::string decrypt = "openssl cms -decrypt -binary -inform DER -in '" + ours + "' -recip '" +
                              PKIFile("operator-master.pem") + "' -inkey '" + PKIFile("operator-master.key") +
                              "' -out '" + out + "' 2>/dev/null";
  ASSERT_EQ(std::system(decrypt.c_str()), 0);
  EXPECT_EQ(testsupport::ReadFileBytes(out), plain);
  // With -stream the tool writes indefinite lengths and chunks of its own choosing, so the
  // decryptor is tried on framing other than that of the encryptor here.
  const std::string encrypt = "openssl cms -encrypt -binary -stream -aes256 -outform DER -in '" + in + "' -out '" +
                              theirs + "' '" + PKIFile("operator-admin.pem") + "' '" +
                              PKIFile("operator-master.pem") + "' 2>/dev/null";
  ASSERT_EQ(std::system(encrypt.c_str()), 0);
  EXPECT_EQ(Decrypt(testsupport::ReadFileBytes(theirs), 0), plain);
}

}  // namespace
