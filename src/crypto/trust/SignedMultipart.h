#pragma once
// Signed multipart messages (multipart/signed, RFC 1847) taken apart while
// they stream in: signed content sites, mastheads, file lists.
//
// - MultipartSignedSplitter is a MessageReceiver: it checks that the message
//   is multipart/signed and hands the first part and the signature part(s) to
//   a MultipartSignedReceiver, with the digest algorithms named by "micalg".
//   MultipartSignedSignatureIgnorer reads the signed content as a MIME entity
//   and drops the signature.
// - SignatureSplitter is the part receiver a verifying reader puts behind a
//   MultipartSplitter: it passes the first part on, feeds exactly the bytes
//   the signature covers into a digest receiver (a HashSet), and gives every
//   later part to the reader of the signature part.
//
//   HashSet digests(contentType.Micalg());
//   SignatureSplitter signedParts(content, digests, signatureMessage);
//   MultipartSplitter parts(signedParts, contentType.Boundary());
//
// The digest gets the first part in canonical form: its lines from the byte
// after the first boundary line up to the line break before the second, each
// line break inside turned into CR LF, and no line break at the end.
#include <cstdint>

#include "crypto/trust/ContentTypeReceiver.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/trust/SignatureErrors.h"
#include "formats/mime/Multipart.h"
#include "formats/mime/StructuredFields.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/LineFraming.h"
#include "foundation/streams/LineReceivers.h"

// The parts of a signed message. The defaults ignore them.
class MultipartSignedReceiver {
 public:
  virtual ~MultipartSignedReceiver() = default;
  virtual void Begin(std::uint64_t) {}
  // The receiver of the signed content (the first part).
  virtual LineReceiver& SignedContent(HashAlgorithmSet /*micalg*/) { return IgnoreLineReceiver::Instance(); }
  // The receiver of a later part (the signature, and any part after it).
  virtual LineReceiver& Signature() { return IgnoreLineReceiver::Instance(); }
  virtual void End(std::uint64_t) {}
};

// Reads the signed content as a MIME entity of its own through the target
// MessageMaker, and drops the signature.
class MultipartSignedSignatureIgnorer : public MultipartSignedReceiver {
 public:
  MultipartSignedSignatureIgnorer() = default;
  void SetTarget(MessageMaker& target) { target_ = &target; }
  LineReceiver& SignedContent(HashAlgorithmSet) override { return *target_; }

 private:
  MessageMaker* target_ = nullptr;
};

// Parts to the receiver: the first as signed content, every later one as a
// signature.
class MultipartSignedMaker : public MultipartReceiver {
 public:
  void Load(MultipartSignedReceiver& receiver, const HashAlgorithmSet& micalg) {
    receiver_ = &receiver;
    micalg_ = micalg;
  }

  void Begin(std::uint64_t offset) override;
  LineReceiver& Part(std::uint64_t offset) override;
  void PartEnd(std::uint64_t offset) override;
  void End(std::uint64_t offset) override;

 private:
  MultipartSignedReceiver* receiver_ = nullptr;
  HashAlgorithmSet micalg_;
  bool first_ = true;
};

class MultipartSignedSplitter : public MessageReceiver {
 public:
  MultipartSignedSplitter();
  MultipartSignedSplitter(const MultipartSignedSplitter&) = delete;
  MultipartSignedSplitter& operator=(const MultipartSignedSplitter&) = delete;
  // Set before the body is reached.
  void SetReceiver(MultipartSignedReceiver& receiver) { receiver_ = &receiver; }

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) override;
  void HeaderEnd(std::uint64_t) override {}
  // NotASignedMessage unless the Content-Type was multipart/signed (also when
  // there was none). The "protocol" parameter is not looked at.
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t) override {}

  const ContentTypeReceiver& ContentType() const { return contentType_; }

 private:
  MultipartSignedReceiver* receiver_ = nullptr;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeField_;
  MultipartSignedMaker signedParts_;
  MultipartMaker parts_;
};

class SignatureSplitter : public LineReceiver {
 public:
  SignatureSplitter() = default;
  SignatureSplitter(LineReceiver& content, DataReceiver& digests, LineReceiver& signature) {
    Load(content, digests, signature);
  }
  // The signature receiver is normally a MessageMaker reading the signature
  // part as a MIME entity. The next part given is the first again.
  void Load(LineReceiver& content, DataReceiver& digests, LineReceiver& signature);
  void Rearm() { first_ = true; }
  std::uint64_t FirstPartStart() const { return start_; }
  std::uint64_t FirstPartEnd() const { return end_; }

  void Begin(std::uint64_t offset) override;
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override;
  void LineEnd(std::uint64_t start, std::uint64_t end) override;
  void End(std::uint64_t offset) override;

 private:
  LineReceiver* content_ = nullptr;
  DataReceiver* digests_ = nullptr;
  LineReceiver* signature_ = nullptr;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
  bool first_ = true;
};
