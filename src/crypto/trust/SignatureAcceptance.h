#pragma once
// Acceptance of detached PKCS#7 signatures over signed content: the
// signatures of one message are collected, verified against the content's
// digests, judged by a policy (its trust store, revocation, its own rules),
// and at least one must be accepted.
//
//   MessageSignatures signatures;
//   signatures.Clear();
//   signatures.AddSignedMessage(message);      // per signature part
//   signatures.VerifySignatures(digests);      // HashSet of the content
//   signatures.ApplyPolicy(policy);
//   signatures.RequireAcceptedSignature();     // NoAuthorizedSignature ...
//
// Verifying and applying a policy never throw for a refused signature: the
// refusal is recorded (the last one wins) and the other signatures are still
// tried. Only RequireAcceptedSignature reports, carrying the last recorded
// failure as the reason.
//
// Revocation lists carried in a message are offered to the process-wide
// revocation store only once one of the message's signers has been accepted,
// with that signer's verified chain as the lists' trusted signers: a message
// nobody trusts cannot add lists.
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/x509/CertificateStacks.h"
#include "crypto/setup/CryptoOwners.h"
#include "crypto/trust/SignatureErrors.h"
#include "crypto/x509/X509Stores.h"
#include "foundation/errors/Exceptions.h"

class CaughtException;
class HashSet;
typedef struct pkcs7_signer_info_st PKCS7_SIGNER_INFO;

// The digest of a signature is not in the list of digests allowed for
// signatures. Description: Digest Algorithm "<name>" not allowed or invalid.
class NoAuthorizedDigestAlgorithm : public DebuggableException {
 public:
  explicit NoAuthorizedDigestAlgorithm(std::string text) : text_(std::move(text)) {}
  UStringRef<UTF8> Description() const noexcept override { return MakeRef(text_); }

 private:
  std::string text_;
};

// A signature whose signature verified: borrowed from the message.
struct VerifiedSigner {
  X509* certificate = nullptr;
  stack_st_X509* messageCertificates = nullptr;
  PKCS7_SIGNER_INFO* signerInfo = nullptr;
};

struct VerifiedSignerChain : VerifiedSigner {
  // Leaf first, trust anchor last; borrowed for the call.
  stack_st_X509* chain = nullptr;
};

// The type every reader of signed content takes.
class SignatureAcceptancePolicy {
 public:
  virtual ~SignatureAcceptancePolicy() = default;
};

// A policy over a trust store. The defaults verify the signer's chain to the
// store for S/MIME signing and accept every signer whose chain verifies.
class PKCS7SignaturePolicy : public virtual SignatureAcceptancePolicy {
 public:
  PKCS7SignaturePolicy();
  PKCS7SignaturePolicy(const PKCS7SignaturePolicy& other);
  PKCS7SignaturePolicy& operator=(const PKCS7SignaturePolicy& other);
  ~PKCS7SignaturePolicy() override;

  // The signer's verified chain (leaf first), or an exception: the
  // X509VerifyError of the failure, NoTrustedCertificates without a store.
  virtual X509StackPtr VerifyChain(X509_STORE* store, const VerifiedSigner& signer);
  // Refuses a signer info by exception; the default accepts all.
  virtual void CheckSignerInfo(PKCS7_SIGNER_INFO* signerInfo);
  // Refuses a verified signer by exception; the default accepts all.
  virtual void AcceptSigner(const VerifiedSignerChain& signer);

  // A null certificate or one the store holds already is not added.
  void AddTrustedCertificate(X509* certificate);
  // Certificates that are not yet valid, and expired ones without a client
  // certificate version, verify (TolerantVerifyCallback).
  void UseTolerantVerification();
  // A chain may end in any trusted certificate, not only a self-signed root.
  void AllowPartialChains();
  // An empty store keeping the old store's verification callback.
  void ResetTrustStore();
  X509_STORE* TrustStore() const { return store_.get(); }

 private:
  X509StorePtr store_;
};

class MessageSignatures {
 public:
  MessageSignatures();
  // The copy holds duplicates of the messages and the accepted chains; it has
  // no verified signers and no recorded failure.
  MessageSignatures(const MessageSignatures& other);
  MessageSignatures& operator=(const MessageSignatures&) = delete;
  ~MessageSignatures();

  // Takes the message when it is a detached signedData signature; otherwise
  // leaves it with the caller. Returns whether it was taken.
  bool AddSignedMessage(PKCS7Ptr& message);
  // Rebuilds the verified signers from the content's digests.
  void VerifySignatures(HashSet& digests);
  // Rebuilds the accepted chains; a policy that is not a PKCS7SignaturePolicy
  // changes nothing.
  void ApplyPolicy(SignatureAcceptancePolicy& policy);
  // Returns when a signer verified and was accepted; otherwise throws
  // NoVerifiedSignature (nothing verified, nothing recorded) or
  // NoAuthorizedSignature carrying the recorded failure (which then leaves
  // this object).
  void RequireAcceptedSignature();
  // Drops messages, verified signers and accepted chains; a recorded failure
  // stays until it is reported.
  void Clear();

  std::size_t MessageCount() const { return messages_.size(); }
  const std::vector<VerifiedSigner>& Verified() const { return verified_; }
  std::size_t AcceptedChainCount() const { return accepted_.size(); }
  stack_st_X509* AcceptedChain(std::size_t index) const { return accepted_.at(index).get(); }
  // The recorded failure, or null.
  const CaughtException* Failure() const { return failure_.get(); }

 private:
  void Record();
  void CheckSignature(PKCS7* message, PKCS7_SIGNER_INFO* signerInfo, X509* certificate, HashSet& digests);

  std::vector<PKCS7Ptr> messages_;
  std::vector<VerifiedSigner> verified_;
  // The message of each verified signer, in the same order.
  std::vector<PKCS7*> verifiedMessages_;
  std::vector<X509StackPtr> accepted_;
  std::unique_ptr<CaughtException> failure_;
};
