/*
 * Runs signed messages through the whole acceptance path and checks which are accepted and why
 * others are refused. The openssl command line signs a fixed content with test PKI keys; Read then
 * pushes the bytes through a LineMaker and a MessageMaker into the SignedMessageMaker, which
 * passes content to a ContentLog and signatures to MessageSignatures under a policy. Outcome turns
 * a refusal into text for the tables. The allowed digests and the revocation store are shared by
 * the whole process, so the fixture resets them around the tests.
 */
#include "crypto/trust/SignatureAcceptance.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "crypto/TestPKIFiles.h"
#include "crypto/digests/AllowedHashAlgorithms.h"
#include "crypto/revocation/RevocationStore.h"
#include "crypto/trust/SignedMessages.h"
#include "foundation/errors/CaughtException.h"
#include "support/MIMETestSupport.h"
#include "support/TestSupport.h"

namespace signature_acceptance_test {

namespace {

using testsupport::PKICertificate;
using testsupport::PKIFile;

// Returns void because ASSERT_EQ needs that. A failure ends this function but not its caller,
// which goes on with whatever output exists.
void RunCommand(const std::string& command) {
  const int status = std::system((command + " 2>/dev/null").c_str());
  ASSERT_EQ(status, 0) << command;
}

// The tests rely on this wording: "The site's" is altered to break the digest, and "last line"
// tells Read that the content has arrived. The line starting with two dashes must not be taken for
// a delimiter.
const std::string kContent = "Content-Type: text/plain\n\nThe site's content.\n--not-a-boundary\nlast line\n";

// A multipart/signed message made by the openssl command line: the signer's
// key and certificate from the test PKI, its issuers carried along.
std::string SignWithOpenSSL(const testsupport::ScratchDirectory& scratch, const std::string& signer,
                            const std::string& digest) {
  // The output name holds signer and digest, so several signatures made in one scratch directory
  // do not overwrite each other.
  const std::string content = scratch / "content.txt", out = scratch / ("signed-" + signer + digest),
                    chain = scratch / "chain.pem";
  testsupport::WriteFileBytes(content, kContent);
  testsupport::WriteFileBytes(chain, testsupport::ReadFileBytes(PKIFile("actionsite.pem")) +
                                         testsupport::ReadFileBytes(PKIFile("actionsite-registrar-sha256.pem")));
  // Without -nodetach, smime writes multipart/signed with the content in clear. The certificates
  // given by -certfile travel inside the signature, so a chain can be built from the signer up to
  // the trusted root.
  RunCommand("openssl smime -sign -md " + digest + " -in '" + content + "' -signer '" + PKIFile(signer + ".pem") +
             "' -inkey '" + PKIFile(signer + ".key") + "' -certfile '" + chain + "' -out '" + out + "'");
  return testsupport::ReadFileBytes(out);
}

// Records the content part as it arrives.
class ContentLog : public MessageReceiver {
 public:
  void Begin(std::uint64_t) override {}
  // Header fields of the content are dropped, as the tests look at the body alone.
  DataReceiver& Header(std::uint64_t, const std::uint8_t*, const std::uint8_t*) override {
    return IgnoreDataReceiver::Instance();
  }
  void HeaderEnd(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t) override { return body; }
  void End(std::uint64_t) override {}
  mimetest::LineLog body;
};

class SignatureAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::EnsureCryptoSetUp();
    // Puts the digest list into a known state, since the sha1 row below counts on the defaults
    // refusing it.
    AllowedHashAlgorithms::Instance().ResetToDefaults();
    policy.AddTrustedCertificate(PKICertificate("root-sha256").get());
  }
  void TearDown() override {
    // Without this, the revocation list loaded by one test would still be there for the next.
    RevocationStore::Instance().Clear();
    AllowedHashAlgorithms::Instance().ResetToDefaults();
  }

  // Feeds the message in blocks of `block` bytes.
  void Read(const std::string& message, std::size_t block = 4096) {
    // The line and message makers below are new for each call, but the reader, signatures and
    // content log belong to the fixture. A test may therefore read several messages and see what
    // carries over.
    contentMaker.SetReceiver(content);
    reader.SetTargets(contentMaker, signatures, &policy);
    MessageMaker messageMaker(reader);
    LineMaker lines(messageMaker);
    lines.Begin();
    for (std::size_t at = 0; at < message.size(); at += block) {
      const std::string piece = message.substr(at, block);
      lines.ReceiveRange(reinterpret_cast<const std::uint8_t*>(piece.data()),
                         reinterpret_cast<const std::uint8_t*>(piece.data() + piece.size()));
      // The last block is left out on purpose: the flag means that the content's final line was
      // delivered while bytes of the message were still to come.
      if (at + block < message.size() && content.body.Result().find("last line") != std::string::npos) {
        contentBeforeEnd = true;
      }
    }
    lines.End();
  }

  // The refusal's description, or "accepted".
  std::string Outcome(const std::string& message) {
    // Other exception types pass through and fail the test, so the names in the tables are
    // descriptions carried by NoAuthorizedSignature.
    try {
      Read(message);
      return "accepted";
    } catch (const NoAuthorizedSignature& refusal) {
      return std::string(AsStringView(refusal.Description()));
    }
  }

  testsupport::ScratchDirectory scratch;
  PKCS7SignaturePolicy policy;
  MessageSignatures signatures;
  SignedMessageMaker reader;
  ContentLog content;
  MessageMaker contentMaker;
  bool contentBeforeEnd = false;
};

TEST_F(SignatureAcceptance, AcceptedSignatureStreamsTheContentBeforeTheEnd) {
  const std::string message = SignWithOpenSSL(scratch, "operator-admin", "sha256");
  // With 64-byte blocks the signature part spans many blocks, which leaves room to see the content
  // before the end. The default of 4096 would leave few steps to observe.
  Read(message, 64);
  EXPECT_TRUE(contentBeforeEnd);
  ASSERT_EQ(signatures.AcceptedChainCount(), 1u);
  // Leaf, site, registrar, root.
  EXPECT_EQ(sk_X509_num(signatures.AcceptedChain(0)), 4);
  EXPECT_EQ(signatures.Failure(), nullptr);
}

TEST_F(SignatureAcceptance, RefusalsNameTheirReason) {
  const std::string good = SignWithOpenSSL(scratch, "operator-admin", "sha256");
  std::string altered = good;
  // Changes one letter and keeps the length, so the message still splits as before and the digest
  // alone differs.
  altered[altered.find("The site's")] = 't';
  // The revocation list of the site certificate names the revoked operator;
  // the store keeps it because the site certificate is trusted here.
  X509StackPtr trusted = NewX509Stack();
  X509Stack::Push(trusted.get(), PKICertificate("actionsite").get());
  // The list stays loaded for the rows that follow and for the final check, which shows that it
  // does not touch the other operator.
  RevocationStore::Instance().AddCRL(testsupport::PKIRevocationList("actionsite").get(), trusted.get());

  struct Case {
    std::string name;
    std::string message;
    std::string trustedRoot;
    // Compared as a substring, because the X509VerifyError text goes on with details after the
    // name.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"altered content", altered, "root-sha256", "PKCS7SignatureVerifyFailed"},
      {"signer outside the trust store", good, "root-sha1", "NoAuthorizedSignature (X509VerifyError"},
      {"revoked signer", SignWithOpenSSL(scratch, "operator-revoked", "sha256"), "root-sha256",
       "NoAuthorizedSignature (CertificateRevoked)"},
      {"digest not allowed", SignWithOpenSSL(scratch, "operator-admin", "sha1"), "root-sha256",
       "NoAuthorizedSignature (Digest Algorithm \"sha1\" not allowed or invalid)"},
      {"not signed", kContent, "root-sha256", "NotASignedMessage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp already trusts root-sha256. Unless it is removed first, the row with root-sha1 would
    // find its signer trusted.
    policy.ResetTrustStore();
    policy.AddTrustedCertificate(PKICertificate(c.trustedRoot).get());
    // Class names read as the source writes them.
    const std::string outcome = Outcome(c.message);
    EXPECT_NE(outcome.find(c.expected), std::string::npos) << outcome;
  }
  // The same signature is accepted when its root is trusted again.
  policy.ResetTrustStore();
  policy.AddTrustedCertificate(PKICertificate("root-sha256").get());
  // Shows that the refusal came from the trust store and left nothing behind that blocks a good
  // message.
  EXPECT_EQ(Outcome(good), "accepted");
}

// A signature part is held in memory until the message ends: more than any
// real signature comes to is refused as it arrives, not buffered.
TEST_F(SignatureAcceptance, SignaturePartsBeyondAnyRealSignatureAreRefusedAsTheyArrive) {
  const std::string good = SignWithOpenSSL(scratch, "operator-admin", "sha256");
  // Takes the text between the first line break with two dashes and the next line break. If that
  // starts at 10 and the next break is at 15, the boundary is 15 - 10 - 3 = 2 characters from 13
  // on.
  const std::string boundary = good.substr(good.find("\n--") + 3, good.find('\n', good.find("\n--") + 3) -
                                                                          good.find("\n--") - 3);
  const std::string end = "\n--" + boundary + "--";
  const std::size_t closing = good.rfind(end);
  ASSERT_NE(closing, std::string::npos);
  // Another signature part of `bytes` decoded bytes before the closing line.
  const auto withPart = [&](std::string message, std::size_t bytes) {
    std::string part = "\n--" + boundary +
                       "\nContent-Type: application/pkcs7-signature; name=\"extra.p7s\"\n"
                       "Content-Transfer-Encoding: base64\n\n";
    const std::string line = std::string(76, 'A') + "\n";  // 57 bytes each
    // Rounds up to whole lines: asking for 100 bytes gives two lines, which decode to 114.
    for (std::size_t decoded = 0; decoded < bytes; decoded += 57) part += line;
    // The last match is the closing delimiter, so the new part follows the real signature. The
    // message was passed by value and the caller's copy stays as it was.
    message.insert(message.rfind(end), part);
    return message;
  };
  const struct {
    const char* name;
    std::string message;
    // Two parts of half the limit plus 1000 come to 2000 over it, so the sum over parts must be
    // counted. The part that fits decodes to zero bytes and is no signature, yet it does not spoil
    // the good one.
    std::string expected;
  } cases[] = {
      {"a part of twice the limit", withPart(good, 2 * MaxSignatureBytes), "SignaturePartTooLarge"},
      {"parts under the limit each, over it together",
       withPart(withPart(good, MaxSignatureBytes / 2 + 1000), MaxSignatureBytes / 2 + 1000), "SignaturePartTooLarge"},
      {"an extra part that fits", withPart(good, MaxSignatureBytes / 4), "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(c.message), c.expected);
  }
  // The count starts afresh with each message.
  EXPECT_EQ(Outcome(withPart(good, MaxSignatureBytes / 2)), "accepted");
  // If the first message's half were still counted, this half and the real signature would go over
  // the limit.
  EXPECT_EQ(Outcome(withPart(good, MaxSignatureBytes / 2)), "accepted");
}

TEST_F(SignatureAcceptance, RequireAcceptedSignatureTable) {
  // Nothing verified, nothing recorded.
  EXPECT_THROW(signatures.RequireAcceptedSignature(), NoVerifiedSignature);
  // Without a micalg digest nothing verifies and nothing is recorded.
  std::string noMicalg = SignWithOpenSSL(scratch, "operator-admin", "sha256");
  const std::size_t micalg = noMicalg.find("micalg=\"sha-256\"");
  // The replacement depends on openssl's exact spelling. The text is 16 characters long, and
  // another parameter takes its place so that the field stays well formed.
  ASSERT_NE(micalg, std::string::npos);
  noMicalg.replace(micalg, 16, "x=\"y\"");
  try {
    Read(noMicalg);
    FAIL() << "accepted without a digest";
  } catch (const NoVerifiedSignature& refusal) {
    // No cause means that nothing was refused, as opposed to a signature that was verified and
    // then turned down by the policy.
    EXPECT_EQ(refusal.Cause(), nullptr);
  }
}

TEST_F(SignatureAcceptance, EarlierRefusalIsReportedByALaterMessageWithNothingAccepted) {
  const std::string good = SignWithOpenSSL(scratch, "operator-admin", "sha256");
  // Accepted, but a second policy refuses: the refusal stays recorded.
  class RefuseAll : public PKCS7SignaturePolicy {
   public:
    void AcceptSigner(const VerifiedSignerChain&) override { throw FormatError(); }
  } refuse;
  // The root is trusted here too, so the chain passes and the refusal comes from AcceptSigner, as
  // the FormatError below confirms.
  refuse.AddTrustedCertificate(PKICertificate("root-sha256").get());
  Read(good);
  // The exception from AcceptSigner does not reach the test. It is stored as the failure, and the
  // chain accepted by Read is taken back.
  signatures.ApplyPolicy(refuse);
  EXPECT_EQ(signatures.AcceptedChainCount(), 0u);
  ASSERT_NE(signatures.Failure(), nullptr);
  signatures.Clear();
  // Clear drops the signatures but keeps the failure, so that a later message can still report it.
  ASSERT_NE(signatures.Failure(), nullptr);
  try {
    signatures.RequireAcceptedSignature();
    FAIL();
  } catch (const NoAuthorizedSignature& refusal) {
    EXPECT_EQ(std::string(AsStringView(refusal.Description())), "NoAuthorizedSignature (FormatError)");
    EXPECT_STREQ(refusal.what(), "NoAuthorizedSignature (FormatError)");
  }
  // Reporting the failure also uses it up, so it is not reported twice.
  EXPECT_EQ(signatures.Failure(), nullptr);
}

TEST_F(SignatureAcceptance, OnlyDetachedSignedDataIsTaken) {
  PKCS7Ptr none;
  EXPECT_FALSE(signatures.AddSignedMessage(none));
  PKCS7Ptr enveloped(PKCS7_new());
  PKCS7_set_type(enveloped.get(), NID_pkcs7_enveloped);
  EXPECT_FALSE(signatures.AddSignedMessage(enveloped));
  // A refused object stays with the caller. An accepted one is moved out, which leaves the
  // caller's pointer null, as the last case shows.
  EXPECT_NE(enveloped, nullptr);
  // A signature that carries its content inside is not a detached one.
  X509Ptr signer = PKICertificate("operator-admin");
  EVPKeyPtr key = testsupport::PKIKey("operator-admin");
  BIOPtr content = NewMemoryReadingBIO(ByteRange(std::string_view("content")));
  PKCS7Ptr attached(PKCS7_sign(signer.get(), key.get(), nullptr, content.get(), PKCS7_BINARY));
  ASSERT_NE(attached, nullptr);
  EXPECT_FALSE(signatures.AddSignedMessage(attached));
  EXPECT_NE(attached, nullptr);
  // The first signing read its BIO to the end, so the second needs a new one.
  BIOPtr again = NewMemoryReadingBIO(ByteRange(std::string_view("content")));
  PKCS7Ptr detached(PKCS7_sign(signer.get(), key.get(), nullptr, again.get(), PKCS7_BINARY | PKCS7_DETACHED));
  EXPECT_TRUE(signatures.AddSignedMessage(detached));
  EXPECT_EQ(detached, nullptr);
  EXPECT_EQ(signatures.MessageCount(), 1u);
}

}  // namespace

}  // namespace signature_acceptance_test
