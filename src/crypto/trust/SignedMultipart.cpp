#include "crypto/trust/SignedMultipart.h"

#include <string_view>

// --- MultipartSignedMaker

void MultipartSignedMaker::Begin(std::uint64_t offset) {
  first_ = true;
  receiver_->Begin(offset);
}

LineReceiver& MultipartSignedMaker::Part(std::uint64_t) {
  return first_ ? receiver_->SignedContent(micalg_) : receiver_->Signature();
}

void MultipartSignedMaker::PartEnd(std::uint64_t) { first_ = false; }

void MultipartSignedMaker::End(std::uint64_t offset) { receiver_->End(offset); }

// --- MultipartSignedSplitter

MultipartSignedSplitter::MultipartSignedSplitter() { contentTypeField_.SetReceiver(contentType_); }

void MultipartSignedSplitter::Begin(std::uint64_t) { contentType_.Restart(0); }

DataReceiver& MultipartSignedSplitter::Header(std::uint64_t, const std::uint8_t* nameBegin,
                                              const std::uint8_t* nameEnd) {
  const std::string_view name(reinterpret_cast<const char*>(nameBegin), static_cast<std::size_t>(nameEnd - nameBegin));
  if (name == "content-type") return contentTypeField_;
  return IgnoreDataReceiver::Instance();
}

LineReceiver& MultipartSignedSplitter::Body(std::uint64_t) {
  if (contentType_.ContentTypeCode() != ContentTypeReceiver::MultipartSigned) throw NotASignedMessage();
  // Owners set the receiver before they feed the message.
  VLT_REQUIRE(receiver_ != nullptr);
  signedParts_.Load(*receiver_, contentType_.Micalg());
  const UStringRef<UTF8> boundary = contentType_.Boundary();
  return parts_.Load(signedParts_, ByteRange(boundary.Begin(), boundary.End()));
}

// --- SignatureSplitter

void SignatureSplitter::Load(LineReceiver& content, DataReceiver& digests, LineReceiver& signature) {
  content_ = &content;
  digests_ = &digests;
  signature_ = &signature;
  first_ = true;
}

void SignatureSplitter::Begin(std::uint64_t offset) {
  if (!first_) {
    signature_->Begin(offset);
    return;
  }
  start_ = end_ = offset;
  content_->Begin(offset);
  digests_->Begin();
}

void SignatureSplitter::LineText(const std::uint8_t* begin, const std::uint8_t* end) {
  if (!first_) {
    signature_->LineText(begin, end);
    return;
  }
  content_->LineText(begin, end);
  digests_->ReceiveRange(begin, end);
}

void SignatureSplitter::LineEnd(std::uint64_t start, std::uint64_t end) {
  if (!first_) {
    signature_->LineEnd(start, end);
    return;
  }
  content_->LineEnd(start, end);
  // Signatures cover the canonical form, whatever line breaks the stream used.
  static const std::uint8_t kCRLF[] = {'\r', '\n'};
  digests_->ReceiveRange(kCRLF, kCRLF + 2);
}

void SignatureSplitter::End(std::uint64_t offset) {
  if (!first_) {
    signature_->End(offset);
    return;
  }
  content_->End(offset);
  digests_->End();
  end_ = offset;
  first_ = false;
}
