/*
 * Builds, signs, encodes, reads and verifies PKCS #7 messages through the wrappers, and checks
 * them both ways against the openssl command. SignDetached makes a signed message that leaves its
 * content out, and VerifyDetached checks such a message against content given separately by
 * running it through a digest stream. Most tests pair a verification that must pass with one over
 * other content, or for another certificate, that must fail. The rest cover message types, copies,
 * signer matching and carrying an exception across threads.
 */
#include "crypto/pkcs7/PKCS7Objects.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <thread>

#include "crypto/setup/BIO.h"
#include "crypto/x509/Certificates.h"
#include "crypto/TestPKIFiles.h"
#include "foundation/errors/CaughtException.h"
#include "support/MemoryStreams.h"
#include "support/TestSupport.h"

namespace {

using testsupport::PKICertificate;
using testsupport::PKIFile;
using testsupport::PKIKey;

// Mixed line endings and bytes outside plain text: a text-mode conversion on either side would
// change the digest and break verification.
const std::string kContent = "Signed content of a test message.\r\nSecond line with bytes \x01\x02\xff.\n";

// The tools' output is thrown away, so only the exit status counts, and callers compare it with
// zero alone.
int RunCommand(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A detached signed message over `content`, signed by operator-admin with its
// issuing chain, built through the wrappers.
PKCS7Ptr SignDetached(const std::string& content) {
  X509Ptr signer = PKICertificate("operator-admin");
  EVPKeyPtr key = PKIKey("operator-admin");
  PKCS7Ptr message = CreatePKCS7();
  PKCS7SetType(message.get(), kPKCS7SignedNID);
  PKCS7ContentNew(message.get(), NID_pkcs7_data);
  // The order matters: the content type goes inside the signed structure, and detaching then drops
  // the data held there.
  PKCS7SetDetached(message.get(), true);
  PKCS7SignerInfoPtr info(PKCS7_SIGNER_INFO_new());
  // EXPECT instead of ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(PKCS7_SIGNER_INFO_set(info.get(), signer.get(), key.get(), EVP_sha256()), 1);
  // AddSigner takes over the signer info and leaves info null. This pointer still reaches the
  // object, which now lives as long as the message.
  PKCS7_SIGNER_INFO* borrowed = info.get();
  PKCS7AddSigner(message.get(), info);
  EXPECT_EQ(info, nullptr);
  // Once there are signed attributes, the signature covers them, and they carry the content's
  // digest. The attribute must therefore be in place before PKCS7_dataFinal signs.
  PKCS7_add_signed_attribute(borrowed, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data));
  X509StackPtr chain = NewX509Stack();
  X509Stack::Push(chain.get(), signer.get());
  X509Stack::Push(chain.get(), PKICertificate("actionsite").get());
  X509Stack::Push(chain.get(), PKICertificate("actionsite-registrar-sha256").get());
  PKCS7AddCertificates(message.get(), chain.get());

  std::string carried;
  StringReceiver receiver(&carried);
  receiver.Begin();
  BIOChainPtr head = PKCS7DataInit(message.get(), receiver);
  EXPECT_EQ(BIO_write(head.get(), content.data(), static_cast<int>(content.size())), static_cast<int>(content.size()));
  // Pushes through whatever the chain still holds before the digest is taken and signed.
  BIO_flush(head.get());
  EXPECT_EQ(PKCS7_dataFinal(message.get(), head.get()), 1);
  receiver.End();
  // The content passed through the digest chain to the receiver unchanged; the message itself does
  // not hold it.
  EXPECT_EQ(carried, content);
  return message;
}

// Verifies the first signer of a detached message the way the signature
// policies do: the content through a digest stream of the signer's algorithm.
void VerifyDetached(PKCS7* message, const std::string& content) {
  PKCS7_SIGNED* signedData = PKCS7SignedContent(message);
  PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(signedData->signer_info, 0);
  ASSERT_NE(info, nullptr);
  // No extra certificates are offered, so the signer has to be found among those the message
  // carries.
  X509StackPtr signers = GetPKCS7Signers(message, nullptr);
  ASSERT_NE(signers, nullptr);
  X509* signer = sk_X509_value(signers.get(), 0);
  EXPECT_TRUE(SignerInfoMatchesCertificate(info, signer));
  // Taken from the signer info, not fixed, so messages signed with SHA-384 verify through the same
  // code.
  const EVP_MD* digest = EVP_get_digestbyobj(info->digest_alg->algorithm);
  BIOChainPtr chain(NewDigestBIO(digest).release());
  // A digest BIO counts only bytes that the next BIO accepts. Without this sink the write would
  // fail and nothing would be digested.
  PushBIO(chain.get(), NewNullBIO());
  BIO_write(chain.get(), content.data(), static_cast<int>(content.size()));
  PKCS7SignatureVerify(chain.get(), message, info, signer);
}

class PKCS7Objects : public ::testing::Test {
 protected:
  testsupport::ScratchDirectory dir;
};

TEST_F(PKCS7Objects, SignedMessageRoundTripsThroughDERAndVerifiesOverADigestStream) {
  PKCS7Ptr message = SignDetached(kContent);
  std::string der = PKCS7ToDER(message.get());
  // From here on the checks use a message parsed from the encoding, so they cover what was written
  // out and not just the structure in memory.
  BIOPtr in = NewMemoryReadingBIO(ByteRange(std::string_view(der)));
  PKCS7Ptr back = ReadPKCS7(in.get());
  EXPECT_NO_THROW(PKCS7SignedContent(back.get()));
  EXPECT_TRUE(PKCS7_is_detached(back.get()));
  EXPECT_NO_THROW(VerifyDetached(back.get(), kContent));
  EXPECT_THROW(VerifyDetached(back.get(), kContent + "tampered"), PKCS7SignatureVerifyFailed);

  // The decode chain of signed data digests the content read through it.
  testsupport::MemoryReader reader(kContent, 7);
  BIOChainPtr decode = PKCS7DataDecode(back.get(), nullptr, reader, nullptr);
  char buffer[64];
  std::string passed;
  // The digest covers only what has been read, so the chain is drained to the end before
  // verifying.
  for (int n; (n = BIO_read(decode.get(), buffer, sizeof buffer)) > 0;) passed.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(passed, kContent);
  PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(PKCS7SignedContent(back.get())->signer_info, 0);
  EXPECT_NO_THROW(PKCS7SignatureVerify(decode.get(), back.get(), info, PKICertificate("operator-admin").get()));
  // OpenSSL finishes a copy of the digest state, so the same chain serves a second verification,
  // which fails because of the certificate alone.
  EXPECT_THROW(PKCS7SignatureVerify(decode.get(), back.get(), info, PKICertificate("client").get()),
               PKCS7SignatureVerifyFailed);
}

TEST_F(PKCS7Objects, OpenSSLVerifiesOurMessages) {
  PKCS7Ptr message = SignDetached(kContent);
  testsupport::WriteFileBytes(dir / "message.der", PKCS7ToDER(message.get()));
  testsupport::WriteFileBytes(dir / "content.bin", kContent);
  // The slash binds tighter than the plus, so each path is joined before it is added to the
  // command.
  const std::string common = " -inform DER -in " + dir / "message.der" + " -binary -content " + dir / "content.bin" +
                             " -CAfile " + PKIFile("root-sha256.pem") + " -purpose any -out /dev/null";
  EXPECT_EQ(RunCommand("openssl smime -verify" + common), 0);
  EXPECT_EQ(RunCommand("openssl cms -verify" + common), 0);
  // The same message over other content is refused, so the checks above mean something.
  testsupport::WriteFileBytes(dir / "content.bin", kContent + "x");
  EXPECT_NE(RunCommand("openssl cms -verify" + common), 0);
}

TEST_F(PKCS7Objects, WeVerifyMessagesSignedByOpenSSL) {
  testsupport::WriteFileBytes(dir / "content.bin", kContent);
  const std::string signer = " -signer " + PKIFile("operator-admin.pem") + " -inkey " + PKIFile("operator-admin.key") +
                             " -certfile " + PKIFile("actionsite.pem") + " -binary -outform DER -in " +
                             dir / "content.bin";
  for (const std::string tool : {"smime", "cms"}) {
    SCOPED_TRACE(tool);
    for (const std::string md : {"sha256", "sha384"}) {
      SCOPED_TRACE(md);
      // Each round writes the same signed.der. After a failed run the message of the previous
      // round would be verified in its place, so the test stops here.
      ASSERT_EQ(RunCommand("openssl " + tool + " -sign -md " + md + signer + " -out " + dir / "signed.der"), 0);
      BIOPtr in = OpenFileBIOForReading(FileLocation(MakeRef(dir / "signed.der")));
      PKCS7Ptr message = ReadPKCS7(in.get());
      EXPECT_NO_THROW(VerifyDetached(message.get(), kContent));
      EXPECT_THROW(VerifyDetached(message.get(), "other content"), PKCS7SignatureVerifyFailed);
    }
  }
}

TEST_F(PKCS7Objects, TypesCopiesAndSignerMatching) {
  PKCS7Ptr enveloped = CreatePKCS7();
  PKCS7SetType(enveloped.get(), kPKCS7EnvelopedNID);
  EXPECT_NO_THROW(PKCS7EnvelopedContent(enveloped.get()));
  EXPECT_THROW(PKCS7SignedContent(enveloped.get()), WrongPKCS7Type);
  X509StackPtr none = NewX509Stack();
  // An empty stack is no error; the result is the number of recipients added.
  EXPECT_EQ(PKCS7AddRecipients(enveloped.get(), none.get()), 0);
  X509StackPtr two = NewX509Stack();
  X509Stack::Push(two.get(), PKICertificate("client").get());
  X509Stack::Push(two.get(), PKICertificate("client-customca").get());
  PKCS7SetCipher(enveloped.get(), EVP_aes_256_cbc());
  EXPECT_EQ(PKCS7AddRecipients(enveloped.get(), two.get()), 2);

  PKCS7Ptr signedMessage = SignDetached(kContent);
  EXPECT_THROW(PKCS7EnvelopedContent(signedMessage.get()), WrongPKCS7Type);
  EXPECT_THROW(DuplicatePKCS7(nullptr), DuplicatePKCS7Failed);
  PKCS7Ptr copy = DuplicatePKCS7(signedMessage.get());
  EXPECT_EQ(PKCS7ToDER(copy.get()), PKCS7ToDER(signedMessage.get()));
  // Added after the comparison, since it changes the encoding of the copy.
  PKCS7AddRevocationList(copy.get(), testsupport::PKIRevocationList("actionsite").get());
  EXPECT_EQ(sk_X509_CRL_num(PKCS7SignedContent(copy.get())->crl), 1);

  PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(PKCS7SignedContent(signedMessage.get())->signer_info, 0);
  EXPECT_TRUE(SignerInfoMatchesCertificate(info, PKICertificate("operator-admin").get()));
  EXPECT_FALSE(SignerInfoMatchesCertificate(info, PKICertificate("operator-master").get()));
  // A missing signer info or certificate counts as no match and does not throw.
  EXPECT_FALSE(SignerInfoMatchesCertificate(nullptr, PKICertificate("operator-admin").get()));
  EXPECT_FALSE(SignerInfoMatchesCertificate(info, nullptr));
}

TEST_F(PKCS7Objects, AVerificationFailureKeepsItsTypeOnAnotherThread) {
  // Written by the worker and read only after join, which orders the two accesses, so no lock is
  // needed.
  std::unique_ptr<CaughtException> caught;
  std::thread worker([&] {
    try {
      throw PKCS7SignatureVerifyFailed();
    } catch (...) {
      // Captured inside the handler, while the exception is current. One that left the thread
      // function would end the program.
      caught = CaptureCurrentException();
    }
  });
  worker.join();
  ASSERT_NE(caught, nullptr);
  // Rethrowing has to give back the original type; a copy cut down to a base class would not match
  // here.
  EXPECT_THROW(caught->Rethrow(), PKCS7SignatureVerifyFailed);
}

}  // namespace
