#pragma once
// Reading multipart/signed messages (RFC 1847 with detached PKCS#7
// signatures) as they stream in:
//
//   MessageSignatures signatures;
//   SignedMessageMaker reader;
//   reader.SetTargets(contentMaker, signatures, &policy);
//   MessageMaker message(reader);
//   LineMaker lines(message);
//   lines.ReceiveAll(bytes);    // throws NoAuthorizedSignature & co. at the end
//
// The content part goes to the content maker (as a MIME entity) while it
// arrives and is digested with every algorithm of the "micalg" parameter;
// each signature part is decoded by its transfer encoding and, when it holds
// a detached signedData object, collected. At the end the signatures are
// verified against the digests and, when a policy is given, judged by it: a
// message without an accepted signature throws NoAuthorizedSignature
// carrying the last refusal. Without a policy the caller applies one itself
// (MessageSignatures::ApplyPolicy, RequireAcceptedSignature).
//
// The content maker has seen the whole content when the refusal comes:
// callers keep what it made provisional until End returns.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/setup/BIO.h"
#include "crypto/trust/ContentTypeReceiver.h"
#include "crypto/digests/HashValue.h"
#include "crypto/trust/SignatureAcceptance.h"
#include "crypto/trust/SignedMultipart.h"
#include "formats/mime/Multipart.h"
#include "formats/mime/StructuredFields.h"
#include "formats/mime/TransferDecoding.h"
#include "foundation/streams/LineFraming.h"

// The decoded bytes the signature parts of one message may hold together. A
// detached signature with its signer's chain is a few kilobytes; this leaves
// room for long chains and embedded revocation lists, and bounds what a
// sender can make the reader hold in memory.
inline constexpr std::size_t MaxSignatureBytes = 1024 * 1024;

// Collects the decoded bytes of one signature part and hands the PKCS#7
// object they hold to the signatures when it is a detached signedData;
// anything else is dropped without an error. More than MaxSignatureBytes
// since the last Restart throws SignaturePartTooLarge.
class PKCS7SignatureMaker : public DataReceiver {
 public:
  void SetTarget(MessageSignatures& signatures) { signatures_ = &signatures; }
  // A new message: its parts start the count afresh.
  void Restart() { received_ = 0; }
  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  MessageSignatures* signatures_ = nullptr;
  BIOPtr bytes_;
  std::size_t received_ = 0;
};

// The signature part of a signed message. Parts of any type other than
// application/pkcs7-signature (or x-pkcs7-signature) are read and ignored.
class SignatureMaker : public MessageReceiver {
 public:
  SignatureMaker();
  SignatureMaker(const SignatureMaker&) = delete;
  SignatureMaker& operator=(const SignatureMaker&) = delete;
  void SetTarget(MessageSignatures& signatures) { signature_.SetTarget(signatures); }
  void Restart() { signature_.Restart(); }

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) override;
  void HeaderEnd(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t) override {}

 private:
  // Keeps the first 32 bytes of the Content-Transfer-Encoding value.
  class EncodingCapture : public DataReceiver {
   public:
    void Begin() override {}
    void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
    void End() override {}
    void Clear() { text.clear(); }
    std::string text;
  };

  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeField_;
  EncodingCapture encoding_;
  PKCS7SignatureMaker signature_;
  ContentTransferDecoder decoder_;
};

class SignedMessageMaker : public MessageReceiver {
 public:
  SignedMessageMaker();
  SignedMessageMaker(const SignedMessageMaker&) = delete;
  SignedMessageMaker& operator=(const SignedMessageMaker&) = delete;
  // `policy` may be null: then End only verifies the signatures.
  void SetTargets(MessageMaker& content, MessageSignatures& signatures, SignatureAcceptancePolicy* policy);

  // Clears the signatures (a refusal recorded before stays until reported).
  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) override;
  void HeaderEnd(std::uint64_t) override {}
  // NotASignedMessage unless the message is multipart/signed.
  LineReceiver& Body(std::uint64_t offset) override;
  // Verifies, then applies the policy and demands an accepted signature.
  void End(std::uint64_t offset) override;

  // The content's digests of the last message.
  HashSet& Digests() { return digests_; }

 private:
  MessageMaker* content_ = nullptr;
  MessageSignatures* signatures_ = nullptr;
  SignatureAcceptancePolicy* policy_ = nullptr;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeField_;
  HashSet digests_;
  SignatureMaker signatureMaker_;
  MessageMaker signatureMessage_;
  SignatureSplitter splitter_;
  MultipartSplitter parts_;
  bool inBody_ = false;
};
