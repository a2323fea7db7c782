#pragma once
// Why signed content was not accepted. Callers that catch
// NoAuthorizedSignature also catch the narrower NoVerifiedSignature and
// NotASignedMessage.
//
// A refusal may carry the failure of the last signature that was tried (a
// digest not allowed, a chain that did not verify, a revoked signer, a
// policy's own refusal); its description then reads
// "NoAuthorizedSignature (<the failure's description>)".
#include <memory>
#include <string>

#include "foundation/errors/Exceptions.h"

class CaughtException;

// No signature of the content was accepted by the policy.
class NoAuthorizedSignature : public DebuggableException {
 public:
  NoAuthorizedSignature();
  // The cause may be null.
  explicit NoAuthorizedSignature(std::unique_ptr<CaughtException> cause);
  ~NoAuthorizedSignature() override;

  // The description in the locale's character set; the class name when it
  // cannot be built.
  const char* what() const noexcept override;
  // The class name, and " (<cause>)" when a cause is carried.
  UStringRef<UTF8> Description() const noexcept override;
  // The carried failure, or null.
  const CaughtException* Cause() const noexcept;

 private:
  struct Detail;
  // Copies share the record: exceptions must copy without throwing.
  std::shared_ptr<Detail> detail_;
};

// No signature of the content verified at all.
class NoVerifiedSignature : public NoAuthorizedSignature {
 public:
  using NoAuthorizedSignature::NoAuthorizedSignature;
};

// The content is not a multipart/signed message.
class NotASignedMessage : public NoVerifiedSignature {
 public:
  NotASignedMessage() = default;
};

// The signature parts of a message hold more bytes than any signature (with
// its certificates) comes to: refused before they are all taken into memory.
class SignaturePartTooLarge : public NoVerifiedSignature {
 public:
  SignaturePartTooLarge() = default;
};
