/*
 * Checks how a multipart/signed message is split into content and signature, and that the digest
 * is taken over exactly the bytes that were signed. The first half records the calls of a
 * MultipartSignedSplitter with their offsets. The second half builds a small VerifyingReader from
 * the lower parts: headers give boundary and digests, the body is split, the first part is
 * digested and the signature part is decoded. Its digest is compared with one computed directly
 * and with the one stored in a signature made by openssl.
 */
#include "crypto/trust/SignedMultipart.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "crypto/digests/HashValue.h"
#include "formats/mime/TransferDecoding.h"
#include "support/MIMETestSupport.h"
#include "support/TestSupport.h"

namespace signed_multipart_test {

namespace {

using mimetest::LineLog;

// A signed message whose signature part holds "signature" in Base64.
std::string Message(const std::string& eol) {
  // The offsets expected below are counted in this text with "\n": the header takes 116 bytes, the
  // preamble 9 and the first delimiter 4, so the content starts at 129. Changing a word here
  // shifts them.
  return "MIME-Version: 1.0" + eol + "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\";" + eol +
         "\tmicalg=sha1; boundary=b" + eol + eol + "preamble" + eol + "--b" + eol + "Content-Type: text/plain" + eol +
         eol + "hello" + eol + "--b" + eol + "Content-Transfer-Encoding: base64" + eol + eol + "c2lnbmF0" + eol +
         "dXJl" + eol + "--b--" + eol + "epilogue" + eol;
}

// Records what a MultipartSignedSplitter hands on.
class SignedLog : public MultipartSignedReceiver {
 public:
  void Begin(std::uint64_t o) override { log += "M(" + std::to_string(o) + ")"; }
  LineReceiver& SignedContent(HashAlgorithmSet micalg) override {
    log += "CONTENT";
    // Keeps the digests named by micalg, which are known before the first content line arrives.
    algorithms = micalg;
    return content;
  }
  LineReceiver& Signature() override {
    log += "SIG";
    // Further signature parts go to the same log, while "SIG" is written once for each of them.
    return signature;
  }
  void End(std::uint64_t o) override { log += "E(" + std::to_string(o) + ")"; }
  std::string log;
  HashAlgorithmSet algorithms;
  LineLog content;
  LineLog signature;
};

// The readers live for one message. The caller owns the log and can inspect it afterwards, also
// when reading throws.
std::string ReadSigned(const std::string& message, SignedLog& log) {
  MultipartSignedSplitter splitter;
  splitter.SetReceiver(log);
  MessageMaker reader(splitter);
  LineMaker lines(reader);
  lines.ReceiveAll(message);
  return log.log;
}

TEST(SignedMultipart, SplitterHandsOnContentAndSignature) {
  SignedLog log;
  ReadSigned(Message("\n"), log);
  EXPECT_EQ(log.log, "M(116)CONTENTSIGE(229)");
  // "hello" ends at 160 with no L entry after it: the line break before a delimiter belongs to the
  // delimiter and not to the content. The preamble does not appear.
  EXPECT_EQ(log.content.Result(), "B(129)T(Content-Type: text/plain)L(153,154)L(154,155)T(hello)Z(160)");
  EXPECT_EQ(log.signature.Result(),
            "B(165)T(Content-Transfer-Encoding: base64)L(198,199)L(199,200)T(c2lnbmF0)L(208,209)T(dXJl)Z(213)");
  EXPECT_EQ(std::vector<std::int32_t>(log.algorithms.begin(), log.algorithms.end()), std::vector<std::int32_t>{DigestNID::SHA1});

  // Without micalg the set is empty; a third part is a signature too.
  SignedLog three;
  ReadSigned("Content-Type: multipart/signed; boundary=b\n\n--b\nc\n--b\ns1\n--b\ns2\n--b--\n", three);
  EXPECT_EQ(three.log, "M(44)CONTENTSIGSIGE(70)");
  EXPECT_TRUE(three.algorithms.IsEmpty());

  // Without a boundary the delimiter is "----": any line starting "--" splits.
  SignedLog noBoundary;
  ReadSigned("Content-Type: multipart/signed\n\n--x\nc\n-- \ns\n", noBoundary);
  EXPECT_EQ(noBoundary.log, "M(32)CONTENTSIGE(44)");
}

TEST(SignedMultipart, IgnorerReadsTheContentAsAMessage) {
  // The content is a MIME entity of its own: one field and the body line.
  class ContentLog : public MessageReceiver {
   public:
    void Begin(std::uint64_t) override {}
    DataReceiver& Header(std::uint64_t, const std::uint8_t* b, const std::uint8_t* e) override {
      // Field names arrive in lower case, which is why comparisons with them use "content-type".
      log += "H(" + mimetest::Text(b, e) + ")";
      return IgnoreDataReceiver::Instance();
    }
    void HeaderEnd(std::uint64_t) override {}
    LineReceiver& Body(std::uint64_t) override { return body; }
    void End(std::uint64_t) override {}
    std::string log;
    LineLog body;
  } content;
  MessageMaker contentReader(content);
  MultipartSignedSignatureIgnorer ignorer;
  // The ignorer passes the content to its target and drops the signature part, so the target sees
  // an ordinary message.
  ignorer.SetTarget(contentReader);
  MultipartSignedSplitter splitter;
  splitter.SetReceiver(ignorer);
  MessageMaker reader(splitter);
  LineMaker lines(reader);
  lines.ReceiveAll(Message("\n"));
  EXPECT_EQ(content.log, "H(content-type)");
  // Offsets count from the start of the whole message and not of the part, so the body begins at
  // 155.
  EXPECT_EQ(content.body.Result(), "B(155)T(hello)Z(160)");
}

TEST(SignedMultipart, OtherMessagesAreRefused) {
  for (const std::string message :
       {"Content-Type: multipart/mixed; boundary=b\n\n--b\nx\n--b--\n", "Subject: none\n\nbody\n", "\nbody\n",
        "Content-Type: multipart/signed; boundary=b\nContent-Type: text/plain\n\n--b\nx\n"}) {
    SignedLog log;
    EXPECT_THROW(ReadSigned(message, log), NotASignedMessage) << message;
    // The refusal must come before the content is handed on, or a receiver would already hold
    // unsigned text.
    EXPECT_EQ(log.log.find("CONTENT"), std::string::npos);
  }
}

// What a verifying reader does: the Content-Type gives the boundary and the
// digest algorithms; the first part is digested; the signature part is read
// as a MIME entity and decoded by its Content-Transfer-Encoding.
class VerifyingReader : public MessageReceiver {
 public:
  // One reader may read several messages. Without the restart, a message with no Content-Type
  // would use the boundary and digests of the one before.
  void Begin(std::uint64_t) override { contentType_.Restart(0); }
  DataReceiver& Header(std::uint64_t, const std::uint8_t* b, const std::uint8_t* e) override {
    if (mimetest::Text(b, e) != "content-type") return IgnoreDataReceiver::Instance();
    field_.SetReceiver(contentType_);
    return field_;
  }
  void HeaderEnd(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t) override {
    // Body is called after the last header, so the micalg list is complete by now. The set is made
    // anew for each message, since a digest must not continue from the previous one.
    digests = std::make_unique<HashSet>(contentType_.Micalg());
    signatureReader_.SetReceiver(signaturePart);
    // The content lines go to both the log and the digests, the signature part to its own message
    // reader. This wiring has to be in place before the first line of the body.
    splitter_.Load(content, *digests, signatureReader_);
    const UStringRef<UTF8> boundary = contentType_.Boundary();
    parts_.Load(splitter_, ByteRange(boundary.Begin(), boundary.End()));
    return parts_;
  }
  void End(std::uint64_t) override {}

  // The signature part: its body decoded into `bytes`.
  class SignaturePart : public MessageReceiver {
   public:
    // A part without its own encoding field must not be decoded by that of an earlier part.
    void Begin(std::uint64_t) override { encoding_.clear(); }
    DataReceiver& Header(std::uint64_t, const std::uint8_t* b, const std::uint8_t* e) override {
      if (mimetest::Text(b, e) != "content-transfer-encoding") return IgnoreDataReceiver::Instance();
      encodingSink_.SetTarget(&encoding_);
      return encodingSink_;
    }
    void HeaderEnd(std::uint64_t) override {}
    LineReceiver& Body(std::uint64_t) override {
      sink_.SetTarget(&bytes);
      // The encoding is known only once the part's headers are read, so the decoder is chosen
      // here.
      return decoder_.Select(ByteRange(std::string_view(encoding_)), sink_);
    }
    void End(std::uint64_t) override {}
    std::string bytes;

   private:
    std::string encoding_;
    StringReceiver encodingSink_;
    StringReceiver sink_;
    ContentTransferDecoder decoder_;
  } signaturePart;

  LineLog content;
  // Null until the body of the first message begins.
  std::unique_ptr<HashSet> digests;
  const ContentTypeReceiver& ContentType() const { return contentType_; }

 private:
  ContentTypeReceiver contentType_;
  StructuredFieldMaker field_;
  MessageMaker signatureReader_;
  SignatureSplitter splitter_;
  MultipartSplitter parts_;
};

// The digest must be one that the message's micalg named, as the result of Find is used directly.
std::string DigestHex(HashSet& digests, std::int32_t nid) {
  return std::string(AsStringView(digests.Find(nid)->GetHashValue().ToHexString().Ref()));
}

std::string Hex(const std::string& bytes) { return HexEncode(ByteRange(std::string_view(bytes))); }

TEST(SignedMultipart, DigestGetsTheCanonicalContentWhateverTheLineBreaks) {
  // The signed form has CRLF line ends and no break after "hello", whatever line ends the message
  // itself uses.
  const std::string canonical = "Content-Type: text/plain\r\n\r\nhello";
  OpenSSLHashReceiver expected(DigestNID::SHA1);
  expected.ReceiveAll(canonical);
  const std::string expectedHex(AsStringView(expected.GetHashValue().ToHexString().Ref()));
  for (const std::string eol : {"\n", "\r\n", "\r"}) {
    mimetest::ForEveryCut(
        Message(eol),
        [](const std::vector<std::string>& blocks) {
          // New readers for each cut, so a result does not depend on the cut before.
          VerifyingReader reader;
          MessageMaker message(reader);
          LineMaker lines(message);
          mimetest::Feed(lines, blocks);
          return DigestHex(*reader.digests, DigestNID::SHA1) + " " + reader.signaturePart.bytes;
        },
        expectedHex + " signature");
  }
}

// Runs a command line and fails the test when it does not exit with 0.
void RunCommand(const std::string& command) {
  const int status = std::system((command + " 2>/dev/null").c_str());
  ASSERT_EQ(status, 0) << command;
}

TEST(SignedMultipart, OpenSSLSignedMessagesDigestToTheSignedMessageDigest) {
  testsupport::ScratchDirectory scratch;
  const std::string key = scratch / "key.pem", cert = scratch / "cert.pem", content = scratch / "content.txt",
                    signedMessage = scratch / "signed.msg";
  // The certificate is made for this run and signs itself, so the test needs no PKI files. -nodes
  // leaves the key unencrypted, otherwise signing would ask for a password.
  RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=relay-test -days 1 -keyout '" + key + "' -out '" + cert +
      "'");
  testsupport::WriteFileBytes(content,
                              "Content-Type: text/plain\n\nA site's content,\n  with --dashes and trailing blanks  \n"
                              "\n--not-a-boundary\nlast line\n");
  RunCommand("openssl smime -sign -md sha256 -in '" + content + "' -signer '" + cert + "' -inkey '" + key + "' -out '" +
      signedMessage + "'");
  const std::string message = testsupport::ReadFileBytes(signedMessage);

  // The same readers take the message three times, which also tests that they start afresh. Block
  // size 1 puts a cut between any two bytes.
  VerifyingReader reader;
  MessageMaker messageReader(reader);
  LineMaker lines(messageReader);
  for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(block);
    mimetest::Feed(lines, [&] {
      std::vector<std::string> blocks;
      for (std::size_t at = 0; at < message.size(); at += block) blocks.push_back(message.substr(at, block));
      return blocks;
    }());
    // Stops here if the headers were misread, since the digest lookup below needs SHA-256 in the
    // set.
    ASSERT_EQ(reader.ContentType().ContentTypeCode(), ContentTypeReceiver::MultipartSigned);
    ASSERT_TRUE(reader.ContentType().Micalg().Contains(DigestNID::SHA256));
    EXPECT_EQ(reader.content.Result().find("T(--not-a-boundary)") != std::string::npos, true);

    // The signature's own record of the digest it signed.
    const std::string& der = reader.signaturePart.bytes;
    // d2i_PKCS7 moves the pointer it is given past the bytes it reads, so it gets a copy.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> pkcs7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())),
                                                        &PKCS7_free);
    ASSERT_NE(pkcs7, nullptr);
    // The signer list and the attribute belong to the PKCS7 object and must not be freed
    // separately.
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(pkcs7.get());
    ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(signers), 1);
    ASN1_TYPE* attribute = PKCS7_get_signed_attribute(sk_PKCS7_SIGNER_INFO_value(signers, 0), NID_pkcs9_messageDigest);
    ASSERT_NE(attribute, nullptr);
    // The value is a union, so its kind is checked before the octet string is read.
    ASSERT_EQ(attribute->type, V_ASN1_OCTET_STRING);
    // Digest bytes may include zeros, so the string is built with an explicit length.
    const std::string signedDigest(reinterpret_cast<const char*>(ASN1_STRING_get0_data(attribute->value.octet_string)),
                                   static_cast<std::size_t>(ASN1_STRING_length(attribute->value.octet_string)));
    // openssl computed this digest over its own canonical form of the content. Equal values mean
    // that the reader digested the same bytes.
    EXPECT_EQ(DigestHex(*reader.digests, DigestNID::SHA256), Hex(signedDigest));
  }
}

}  // namespace

}  // namespace signed_multipart_test
