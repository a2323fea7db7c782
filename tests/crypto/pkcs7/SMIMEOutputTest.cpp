#include "crypto/pkcs7/SMIMEOutput.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "crypto/TestPKIFiles.h"
#include "crypto/pkcs7/MultipleSignatures.h"
#include "crypto/trust/SignatureAcceptance.h"
#include "crypto/trust/SignedMessages.h"
#include "crypto/pkcs7/SignerAttributes.h"
#include "crypto/pkcs7/SignerInfos.h"
#include "crypto/setup/BIO.h"
#include "crypto/pkcs7/PKCS7Objects.h"
#include "support/TestSupport.h"

namespace {

using testsupport::PKICertificate;
using testsupport::PKIFile;
using testsupport::PKIKey;

// The content is the first body part, canonical already: what is digested.
const std::string kAnswer = "Content-Type: text/plain\r\n\r\nThe relay's answer,\r\nsigned.";

class SignedOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::EnsureCryptoSetUp();
    signer = PKICertificate("operator-admin");
    key = PKIKey("operator-admin");
    extra = NewX509Stack();
    X509Stack::Push(extra.get(), PKICertificate("actionsite").get());
    X509Stack::Push(extra.get(), PKICertificate("actionsite-registrar-sha256").get());
  }

  PKCS7Ptr Sign(const HashAlgorithmSet& algorithms) {
    HashSet digests(algorithms);
    digests.ReceiveAll(kAnswer);
    return MakeDetachedSignedMessage({{signer.get(), algorithms}}, key.get(), digests, extra.get());
  }

  std::string Message(const HashAlgorithmSet& algorithms) {
    PKCS7Ptr signature = Sign(algorithms);
    std::string out;
    StringReceiver receiver(&out);
    WriteSMIMESignedMessage(receiver, ByteRange(std::string_view(kAnswer)), signature.get(), algorithms);
    return out;
  }

  X509Ptr signer;
  EVPKeyPtr key;
  X509StackPtr extra;
};

TEST_F(SignedOutput, OpenSSLAndOurReaderAcceptTheSignedAnswer) {
  const HashAlgorithmSet both(DigestNID::SHA256, DigestNID::SHA384);
  const std::string message = Message(both);
  testsupport::ScratchDirectory scratch;
  const std::string file = scratch / "answer.msg", content = scratch / "content.out";
  testsupport::WriteFileBytes(file, message);
  const std::string verify = "openssl smime -verify -in '" + file + "' -CAfile '" + PKIFile("root-sha256.pem") +
                             "' -out '" + content + "' 2>/dev/null";
  ASSERT_EQ(std::system(verify.c_str()), 0) << message;

  // Our reader: both parallel signatures verify, each bound to its sibling.
  PKCS7SignaturePolicy policy;
  policy.AddTrustedCertificate(PKICertificate("root-sha256").get());
  MessageSignatures signatures;
  SignedMessageMaker reader;
  MessageMaker content2;
  class Ignore : public MessageReceiver {
   public:
    void Begin(std::uint64_t) override {}
    DataReceiver& Header(std::uint64_t, const std::uint8_t*, const std::uint8_t*) override {
      return IgnoreDataReceiver::Instance();
    }
    void HeaderEnd(std::uint64_t) override {}
    LineReceiver& Body(std::uint64_t) override { return IgnoreLineReceiver::Instance(); }
    void End(std::uint64_t) override {}
  } ignore;
  content2.SetReceiver(ignore);
  reader.SetTargets(content2, signatures, &policy);
  MessageMaker messageMaker(reader);
  LineMaker lines(messageMaker);
  lines.ReceiveAll(message);
  EXPECT_EQ(signatures.Verified().size(), 2u);
  EXPECT_EQ(signatures.AcceptedChainCount(), 2u);
  EXPECT_EQ(signatures.Failure(), nullptr);
}

TEST_F(SignedOutput, MessageLayout) {
  const std::string a = Message(HashAlgorithmSet(DigestNID::SHA256));
  const std::string b = Message(HashAlgorithmSet(DigestNID::SHA256));
  const std::size_t at = a.find("boundary=\"");
  ASSERT_NE(at, std::string::npos);
  const std::string boundary = a.substr(at + 10, 36);
  EXPECT_EQ(boundary.substr(0, 4), "----");
  EXPECT_EQ(boundary.find_first_not_of("0123456789ABCDEF", 4), std::string::npos);
  EXPECT_EQ(b.find(boundary), std::string::npos);
  EXPECT_EQ(a.substr(0, 19), "MIME-Version: 1.0\r\n");
  EXPECT_NE(a.find("micalg=\"SHA256\"; boundary"), std::string::npos);
  EXPECT_NE(a.find("\r\n--" + boundary + "\r\n" + kAnswer + "\r\n--" + boundary + "\r\n"), std::string::npos);
  EXPECT_EQ(a.substr(a.size() - boundary.size() - 8), "\r\n--" + boundary + "--\r\n");
  // Base64 lines: at most 64 characters, each ended by a lone line feed.
  const std::size_t body = a.find("\r\n\r\n", a.find("filename=\"smime.p7s\"")) + 4;
  const std::string base64 = a.substr(body, a.size() - boundary.size() - 8 - body);
  std::size_t start = 0;
  while (start < base64.size()) {
    const std::size_t end = base64.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - start, 64u);
    EXPECT_NE(base64[end - 1], '\r');
    start = end + 1;
  }
}

TEST_F(SignedOutput, MicalgText) {
  EXPECT_EQ(SMIMEMicAlgText(HashAlgorithmSet(DigestNID::SHA256)), "SHA256");
  EXPECT_EQ(SMIMEMicAlgText(HashAlgorithmSet(DigestNID::SHA384, DigestNID::SHA1)), "SHA1,SHA384");
  EXPECT_EQ(SMIMEMicAlgText(HashAlgorithmSet(DigestNID::SHA512)), "");
}

TEST_F(SignedOutput, CertificatesAsPEMText) {
  const std::string first = CertificatesToPEMText(extra.get(), 0, 1);
  const std::string both = CertificatesToPEMText(extra.get(), 0, -1);
  const std::string second = CertificatesToPEMText(extra.get(), 1, 5);
  EXPECT_EQ(first.substr(first.size() - 27), "-----END CERTIFICATE-----\n\n");
  EXPECT_EQ(both, first + second);
  EXPECT_EQ(second, testsupport::ReadFileBytes(PKIFile("actionsite-registrar-sha256.pem")) + "\n");
}

TEST_F(SignedOutput, MultipleSignaturesBindSiblings) {
  PKCS7Ptr signature = Sign(HashAlgorithmSet(DigestNID::SHA256, DigestNID::SHA384));
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(signature.get());
  ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(infos), 2);
  STACK_OF(X509)* certificates = signature->d.sign->cert;
  auto* stack = reinterpret_cast<stack_st_PKCS7_SIGNER_INFO*>(infos);
  const HashAlgorithmSet allowed(DigestNID::SHA256, DigestNID::SHA384);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(VerifyMultiSignaturesAttributes(stack, sk_PKCS7_SIGNER_INFO_value(infos, i), allowed, certificates));
  }
  // Without its sibling the attribute fails; a body-hash algorithm outside
  // the allowed set is not looked at.
  PKCS7_SIGNER_INFO* first = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  PKCS7_SIGNER_INFO* sibling = sk_PKCS7_SIGNER_INFO_delete(infos, 1);
  EXPECT_THROW(VerifyMultiSignaturesAttributes(stack, first, allowed, certificates), VerifyMultiSignaturesFailed);
  EXPECT_TRUE(VerifyMultiSignaturesAttributes(stack, first, HashAlgorithmSet(DigestNID::SHA1), certificates));
  sk_PKCS7_SIGNER_INFO_push(infos, sibling);

  // The record's hash is compared as lower-case text.
  const ASN1_TYPE* value = PKCS7_get_signed_attribute(first, MultipleSignaturesNID());
  ASSERT_NE(value, nullptr);
  const ByteRange der = ASN1OctetStringBytes(value->value.octet_string);
  MultipleSignatures record = DeserializeMultipleSignatures(der);
  EXPECT_TRUE(CheckMultipleSignatures(stack, first, record, certificates));
  std::string upper(reinterpret_cast<const char*>(ASN1OctetStringBytes(record.hash.get()).begin),
                    static_cast<std::size_t>(ASN1_STRING_length(record.hash.get())));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASN1OctetStringSet(record.hash.get(), ByteRange(std::string_view(upper)));
  EXPECT_FALSE(CheckMultipleSignatures(stack, first, record, certificates));
}

TEST_F(SignedOutput, MultipleSignaturesEncoding) {
  OpenSSLHashValue value;
  const std::uint8_t bytes[32] = {0xab, 0x01};
  value.Assign(ByteRange(bytes, bytes + 32), DigestNID::SHA256);
  const MultipleSignatures record = MakeMultipleSignatures(value, DigestNID::SHA384, NID_rsaEncryption);
  ASN1OctetStringPtr encoded = SerializeMultipleSignatures(record);
  const ByteRange der = ASN1OctetStringBytes(encoded.get());
  const MultipleSignatures back = DeserializeMultipleSignatures(der);
  EXPECT_EQ(X509_ALGOR_cmp(back.bodyHashAlg.get(), record.bodyHashAlg.get()), 0);
  EXPECT_EQ(X509_ALGOR_cmp(back.signAlg.get(), record.signAlg.get()), 0);
  EXPECT_EQ(X509_ALGOR_cmp(back.algID.get(), record.algID.get()), 0);
  EXPECT_EQ(ASN1_STRING_cmp(back.hash.get(), record.hash.get()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1OctetStringBytes(back.hash.get()).begin), 4), "ab01");

  std::string longer(reinterpret_cast<const char*>(der.begin), static_cast<std::size_t>(der.end - der.begin));
  longer += '\0';
  EXPECT_THROW(DeserializeMultipleSignatures(ByteRange(std::string_view(longer))),
               DeserializePKCS7MultipleSignaturesAttributeFailed);
  for (std::size_t cut = 0; cut < longer.size() - 1; ++cut) {
    EXPECT_THROW(DeserializeMultipleSignatures(ByteRange(std::string_view(longer).substr(0, cut))),
                 DeserializePKCS7MultipleSignaturesAttributeFailed)
        << cut;
  }
}

// A parameter tagged end-of-contents (0x20 0x00) was taken as a value and
// written back as 0x00 0x00, which cannot be read again: it is refused in
// each of the three algorithm identifiers.
TEST_F(SignedOutput, MultipleSignaturesEndOfContentsParameter) {
  OpenSSLHashValue value;
  const std::uint8_t bytes[32] = {0xab, 0x01};
  value.Assign(ByteRange(bytes, bytes + 32), DigestNID::SHA256);
  const MultipleSignatures record = MakeMultipleSignatures(value, DigestNID::SHA384, NID_rsaEncryption);
  ASN1OctetStringPtr encoded = SerializeMultipleSignatures(record);
  const ByteRange der = ASN1OctetStringBytes(encoded.get());
  const std::string original(reinterpret_cast<const char*>(der.begin), static_cast<std::size_t>(der.end - der.begin));
  // The NULL parameters of bodyHashAlg, signAlg and algID, in that order.
  std::vector<std::size_t> nulls;
  for (std::size_t at = original.find(std::string("\x05\x00", 2)); at != std::string::npos;
       at = original.find(std::string("\x05\x00", 2), at + 1)) {
    nulls.push_back(at);
  }
  ASSERT_EQ(nulls.size(), 3u);
  for (const std::size_t at : nulls) {
    std::string changed = original;
    changed[at] = '\x20';
    EXPECT_THROW(DeserializeMultipleSignatures(ByteRange(std::string_view(changed))),
                 DeserializePKCS7MultipleSignaturesAttributeFailed)
        << at;
  }
}

TEST_F(SignedOutput, SignedHashes) {
  const std::string data = "bytes to sign";
  std::vector<std::uint8_t> out(256);
  ByteCursor tooSmall(out.data(), out.data() + 255);
  EXPECT_THROW(MakeSignedHash(tooSmall, ByteRange(std::string_view(data)), EVP_sha256(), key.get()),
               MakeSignedHashFailed);
  ByteCursor room(out.data(), out.data() + 256);
  MakeSignedHash(room, ByteRange(std::string_view(data)), EVP_sha256(), key.get());
  EXPECT_EQ(room.current, out.data() + 256);
  EVPKeyPtr publicKey(X509_get_pubkey(signer.get()));
  VerifySignedHash(ByteRange(std::string_view(data)), ByteRange(out.data(), out.data() + 256), EVP_sha256(),
                   publicKey.get());
  EXPECT_THROW(VerifySignedHash(ByteRange(std::string_view("other bytes")), ByteRange(out.data(), out.data() + 256),
                                EVP_sha256(), publicKey.get()),
               VerifySignedHashFailed);
  // A signer info written and read back is the same.
  PKCS7SignerInfoPtr info = NewSignerInfo(signer.get(), key.get(), EVP_sha256());
  std::vector<std::uint8_t> buffer(SignerInfoSize(info.get()) + 3);
  ByteCursor write(buffer.data(), buffer.data() + buffer.size());
  WriteSignerInfo(write, info.get());
  ByteRange read(buffer.data(), write.current);
  PKCS7SignerInfoPtr back = ReadSignerInfo(read);
  EXPECT_EQ(read.begin, write.current);
  EXPECT_EQ(SignerInfoSize(back.get()), SignerInfoSize(info.get()));
  EXPECT_THROW(NewSignerInfo(signer.get(), PKIKey("operator-revoked").get(), EVP_sha256()),
               CertificateDoesNotMatchPrivateKey);
}

TEST_F(SignedOutput, IntendedSiteInEverySignerInfo) {
  struct Case {
    const char* site;
    const char* expected;
    bool required;
    const char* failure;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"CustomSite_Sales", "CustomSite_Sales", true, nullptr},
      {"CustomSite_Sales", "CustomSite_Other", false, "does not match"},
      {"", "CustomSite_Sales", true, "not present"},
      {"", "CustomSite_Sales", false, nullptr},
  };
  const HashAlgorithmSet both(DigestNID::SHA256, DigestNID::SHA384);
  for (const Case& c : cases) {
    HashSet digests(both);
    digests.ReceiveAll(kAnswer);
    PKCS7Ptr signature = MakeDetachedSignedMessage({{signer.get(), both}}, key.get(), digests, extra.get(), c.site);
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(signature.get());
    ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(infos), 2);
    for (int i = 0; i < 2; ++i) {
      PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, i);
      if (c.failure == nullptr) {
        EXPECT_NO_THROW(CheckIntendedSite(info, c.expected, c.required)) << c.site;
      } else if (std::string(c.failure) == "not present") {
        EXPECT_THROW(CheckIntendedSite(info, c.expected, c.required), IntendedSiteNotPresent) << c.site;
      } else {
        EXPECT_THROW(CheckIntendedSite(info, c.expected, c.required), IntendedSiteDoesNotMatch) << c.site;
      }
    }
    // The site attribute is covered by the sibling binding as well.
    auto* stack = reinterpret_cast<stack_st_PKCS7_SIGNER_INFO*>(infos);
    EXPECT_TRUE(VerifyMultiSignaturesAttributes(stack, sk_PKCS7_SIGNER_INFO_value(infos, 0), both,
                                                signature->d.sign->cert));
  }
}

TEST_F(SignedOutput, OneSignerAddedWithItsAttributes) {
  HashSet digests(HashAlgorithmSet(DigestNID::SHA256));
  digests.ReceiveAll(kAnswer);
  PKCS7Ptr message = CreatePKCS7();
  PKCS7SetType(message.get(), NID_pkcs7_signed);
  PKCS7ContentNew(message.get(), NID_pkcs7_data);
  PKCS7SetDetached(message.get(), true);
  AddSignerWithAttributes(message.get(), signer.get(), key.get(), digests.Find(DigestNID::SHA256)->GetHashValue(),
                          DigestNID::SHA256, "CustomSite_Sales");
  PKCS7AddCertificate(message.get(), signer.get());
  PKCS7AddCertificates(message.get(), extra.get());
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(message.get());
  ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(infos), 1);
  EXPECT_NO_THROW(CheckIntendedSite(sk_PKCS7_SIGNER_INFO_value(infos, 0), "CustomSite_Sales", true));

  std::string out;
  StringReceiver receiver(&out);
  WriteSMIMESignedMessage(receiver, ByteRange(std::string_view(kAnswer)), message.get(),
                          HashAlgorithmSet(DigestNID::SHA256));
  testsupport::ScratchDirectory scratch;
  testsupport::WriteFileBytes(scratch / "one.msg", out);
  const std::string verify = "openssl smime -verify -in '" + scratch / "one.msg" + "' -CAfile '" +
                             PKIFile("root-sha256.pem") + "' -out /dev/null 2>/dev/null";
  EXPECT_EQ(std::system(verify.c_str()), 0) << out;
}

TEST_F(SignedOutput, SignedFileVerifiesWithItsContentInCanonicalForm) {
  testsupport::ScratchDirectory scratch;
  // Bare line feeds go out as CR LF, as any S/MIME reader sees the content
  // anyway, and the signature covers what went out.
  const std::string content = "line one\nline two\n\xff tail";
  const std::string canonical = "line one\r\nline two\r\n\xff tail";
  testsupport::WriteFileBytes(scratch / "content.bin", content);
  const FileLocation contentFile(MakeRef<UTF8>(scratch / "content.bin"));
  const std::vector<SMIMESigner> signers = {{signer.get(), HashAlgorithmSet(DigestNID::SHA256)},
                                            {signer.get(), HashAlgorithmSet(DigestNID::SHA384)}};
  X509CRLPtr crl = testsupport::PKIRevocationList("actionsite");

  struct Case {
    const char* name;
    X509_CRL* crl;
    bool omitCertificates;
  };
  const std::vector<Case> cases = {{"plain.msg", nullptr, false}, {"withcrl.msg", crl.get(), false},
                                   {"bare.msg", nullptr, true}};
  for (const Case& c : cases) {
    const FileLocation output(MakeRef<UTF8>(scratch / c.name));
    WriteSMIMEFile(contentFile, output, signers, key.get(), extra.get(), c.crl, c.omitCertificates);

    BIOPtr in = OpenFileBIOForReading(output);
    BIO* detached = nullptr;
    PKCS7Ptr read(SMIME_read_PKCS7(in.get(), &detached));
    ASSERT_NE(read, nullptr) << c.name;
    BIOPtr detachedOwner(detached);
    ASSERT_NE(detached, nullptr) << c.name;
    std::string carried;
    char buffer[256];
    for (int n; (n = BIO_read(detached, buffer, sizeof buffer)) > 0;) carried.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(carried, canonical) << c.name;
    EXPECT_EQ(sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(read.get())), 2) << c.name;
    EXPECT_EQ(std::max(sk_X509_CRL_num(read->d.sign->crl), 0), c.crl == nullptr ? 0 : 1) << c.name;
    // Each signer's certificate (twice here), then the extra ones.
    EXPECT_EQ(std::max(sk_X509_num(read->d.sign->cert), 0), c.omitCertificates ? 0 : 4) << c.name;

    if (!c.omitCertificates) {
      const std::string verify = "openssl smime -verify -binary -in '" + scratch / c.name + "' -CAfile '" +
                                 PKIFile("root-sha256.pem") + "' -out '" + scratch / "verified.out" + "' 2>/dev/null";
      ASSERT_EQ(std::system(verify.c_str()), 0) << c.name;
      EXPECT_EQ(testsupport::ReadFileBytes(scratch / "verified.out"), canonical) << c.name;
    }
  }
}

TEST_F(SignedOutput, DigestSetsOfSignersAndTexts) {
  const std::vector<SMIMESigner> signers = {{signer.get(), HashAlgorithmSet(DigestNID::SHA1)},
                                            {signer.get(), HashAlgorithmSet(DigestNID::SHA256, DigestNID::SHA384)}};
  const HashAlgorithmSet all = UnionOfSignerDigests(signers);
  EXPECT_EQ(all.Count(), 3u);
  EXPECT_TRUE(all.Contains(DigestNID::SHA1) && all.Contains(DigestNID::SHA256) && all.Contains(DigestNID::SHA384));
  EXPECT_TRUE(UnionOfSignerDigests({}).IsEmpty());

  struct Case {
    const char* text;
    std::vector<std::int32_t> nids;
  };
  const std::vector<Case> cases = {
      {"all", {DigestNID::SHA1, DigestNID::SHA256}},
      {"sha384", {DigestNID::SHA384}},
      {"SHA-256", {DigestNID::SHA256}},
      {"ALL", {}},
      {"whirlpool", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const HashAlgorithmSet set = HashAlgorithmSetFromText(MakeRef(c.text));
    EXPECT_EQ(std::vector<std::int32_t>(set.begin(), set.end()), c.nids) << c.text;
  }
}

TEST_F(SignedOutput, RawSignatureOfAString) {
  const std::string text = "sign these bytes";
  EVPKeyPtr publicKey(X509_get_pubkey(signer.get()));
  for (const EVP_MD* digest : {EVP_sha1(), EVP_sha256(), EVP_sha384()}) {
    std::vector<std::uint8_t> signature =
        OpenSSLUtility::SignString(ByteRange(std::string_view(text)), key.get(), digest);
    EXPECT_EQ(signature.size(), static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
    auto verifies = [&](const std::string& data) {
      EVP_MD_CTX* context = EVP_MD_CTX_new();
      const int ok = EVP_DigestVerifyInit(context, nullptr, digest, nullptr, publicKey.get()) == 1 &&
                     EVP_DigestVerify(context, signature.data(), signature.size(),
                                      reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
      EVP_MD_CTX_free(context);
      return ok;
    };
    EXPECT_TRUE(verifies(text)) << EVP_MD_get0_name(digest);
    EXPECT_FALSE(verifies("sign these bytez")) << EVP_MD_get0_name(digest);
  }
  // Only the public half: nothing to sign with.
  EXPECT_THROW(OpenSSLUtility::SignString(ByteRange(std::string_view(text)), publicKey.get(), EVP_sha256()),
               OpenSSLUtility::SignStringFailed);
  EXPECT_THROW(OpenSSLUtility::SignString(ByteRange(std::string_view(text)), nullptr, EVP_sha256()),
               OpenSSLUtility::SignStringFailed);
  ERR_clear_error();
}

}  // namespace
