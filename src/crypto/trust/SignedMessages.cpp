#include "crypto/trust/SignedMessages.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include <string_view>

namespace {

std::string_view Name(const std::uint8_t* begin, const std::uint8_t* end) {
  return std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

constexpr std::size_t kEncodingCapacity = 32;

}  // namespace

// --- PKCS7SignatureMaker

void PKCS7SignatureMaker::Begin() { bytes_ = NewMemoryBIO(); }

void PKCS7SignatureMaker::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  const auto size = static_cast<std::size_t>(end - begin);
  if (size > MaxSignatureBytes - received_) {
    bytes_.reset();
    throw SignaturePartTooLarge();
  }
  received_ += size;
  WriteBIO(bytes_.get(), begin, end);
}

void PKCS7SignatureMaker::End() {
  BIOPtr bytes = std::move(bytes_);
  if (!bytes || signatures_ == nullptr) return;
  PKCS7Ptr message(d2i_PKCS7_bio(bytes.get(), nullptr));
  // Bytes that are no signature are dropped: the check at the end reports
  // the lack of an accepted one. The parser's complaint goes too, or the
  // next failure on this thread would be reported with it.
  if (!message) {
    ERR_clear_error();
    return;
  }
  signatures_->AddSignedMessage(message);
}

// --- SignatureMaker

SignatureMaker::SignatureMaker() { contentTypeField_.SetReceiver(contentType_); }

void SignatureMaker::EncodingCapture::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::size_t room = kEncodingCapacity - text.size();
  const std::size_t n = std::min(room, static_cast<std::size_t>(end - begin));
  text.append(reinterpret_cast<const char*>(begin), n);
}

void SignatureMaker::Begin(std::uint64_t) {
  contentType_.Restart(0);
  encoding_.Clear();
}

DataReceiver& SignatureMaker::Header(std::uint64_t, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) {
  const std::string_view name = Name(nameBegin, nameEnd);
  if (name == "content-type") return contentTypeField_;
  if (name == "content-transfer-encoding") return encoding_;
  return IgnoreDataReceiver::Instance();
}

LineReceiver& SignatureMaker::Body(std::uint64_t) {
  if (contentType_.ContentTypeCode() != ContentTypeReceiver::PKCS7Signature) return IgnoreLineReceiver::Instance();
  return decoder_.Select(ByteRange(std::string_view(encoding_.text)), signature_);
}

// --- SignedMessageMaker

SignedMessageMaker::SignedMessageMaker() { contentTypeField_.SetReceiver(contentType_); }

void SignedMessageMaker::SetTargets(MessageMaker& content, MessageSignatures& signatures,
                                    SignatureAcceptancePolicy* policy) {
  content_ = &content;
  signatures_ = &signatures;
  policy_ = policy;
  signatureMaker_.SetTarget(signatures);
}

void SignedMessageMaker::Begin(std::uint64_t) {
  VLT_REQUIRE(signatures_ != nullptr);
  signatures_->Clear();
  signatureMaker_.Restart();
  contentType_.Restart(0);
  inBody_ = false;
}

DataReceiver& SignedMessageMaker::Header(std::uint64_t, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) {
  if (Name(nameBegin, nameEnd) == "content-type") return contentTypeField_;
  return IgnoreDataReceiver::Instance();
}

LineReceiver& SignedMessageMaker::Body(std::uint64_t) {
  if (contentType_.ContentTypeCode() != ContentTypeReceiver::MultipartSigned) throw NotASignedMessage();
  digests_.SetAlgorithms(HashAlgorithmSet(contentType_.Micalg()));
  signatureMessage_.SetReceiver(signatureMaker_);
  splitter_.Load(*content_, digests_, signatureMessage_);
  const UStringRef<UTF8> boundary = contentType_.Boundary();
  parts_.Load(splitter_, ByteRange(boundary.Begin(), boundary.End()));
  inBody_ = true;
  return parts_;
}

void SignedMessageMaker::End(std::uint64_t) {
  // A message that ended before its body (no blank line after the headers)
  // has no content type judged yet.
  if (!inBody_) throw NotASignedMessage();
  signatures_->VerifySignatures(digests_);
  if (policy_ == nullptr) return;
  signatures_->ApplyPolicy(*policy_);
  signatures_->RequireAcceptedSignature();
}
