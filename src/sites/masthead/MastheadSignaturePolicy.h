#pragma once
// Which signers may sign a site masthead.
//
// MastheadSignaturePolicy is the policy a masthead load hands to the signed
// message reader: it trusts the built-in roots (SHA-256 only while "sha256"
// is an allowed signature digest, SHA-384 always) and, for every signer whose
// chain verified, asks the chain checks of the masthead types the caller
// allows. Each check compares the signer's certificates with the masthead's
// own headers, which the reader has filled before the signatures are judged.
//
//   MastheadSignaturePolicy policy;
//   policy.SetUp(headers, AcceptActionSite);
//   ... ParseSignedMasthead(source, ..., signatures, policy);
//
// A refused signer raises UnacceptableMastheadType; the load then fails with
// NoAuthorizedSignature carrying it.
#include <openssl/types.h>

#include <cstdint>

#include "crypto/trust/SignatureAcceptance.h"
#include "foundation/errors/Exceptions.h"
#include "sites/masthead/MastheadHeaders.h"

// Bits of the masthead types a load accepts.
using AcceptableMastheadTypes = std::uint32_t;
inline constexpr AcceptableMastheadTypes AcceptKeystoneSite = 1;
inline constexpr AcceptableMastheadTypes AcceptActionSite = 2;
inline constexpr AcceptableMastheadTypes AcceptActionSiteAlso = 4;  // the same check as 2
inline constexpr AcceptableMastheadTypes AcceptConsumerSite = 8;
inline constexpr AcceptableMastheadTypes AcceptRepositorySite = 16;
// What the relay's loads pass: the action site only, or keystone or action.
inline constexpr AcceptableMastheadTypes ActionSiteMastheads = 6;
inline constexpr AcceptableMastheadTypes SiteMastheads = 7;

// Registrar certificates (issued directly by a root) are known by the start
// of their subject common name.
inline constexpr const char* KeystoneSiteRegistrarPrefix = "KeystoneSite Registrar:";
inline constexpr const char* ActionSiteRegistrarPrefix = "ActionSite Registrar:";
inline constexpr const char* RepositorySiteRegistrarPrefix = "Deployment Repository Site Registrar:";

// No check of an acceptable masthead type authorized the signer's chain.
VLT_DECLARE_EXCEPTION(UnacceptableMastheadType, DebuggableException);

// One chain check: the verified chain (signer first, root last) against the
// masthead's headers. False rather than an exception for a refusal.
class CertificateChainAuthorizationPolicy {
 public:
  virtual ~CertificateChainAuthorizationPolicy() = default;
  virtual bool AuthorizeChain(stack_st_X509* chain) = 0;
  CertificateChainAuthorizationPolicy& SetHeaders(const MastheadHeaders& headers) {
    headers_ = &headers;
    return *this;
  }

 protected:
  const MastheadHeaders* headers_ = nullptr;
};

// Root, "ActionSite Registrar:" registrar, site certificate whose "Server:"
// field names the gather URL's host (any case) and which has an organization
// and a serial other than 0.
class ActionMastheadSignaturePolicy : public CertificateChainAuthorizationPolicy {
 public:
  bool AuthorizeChain(stack_st_X509* chain) override;
};

// Root, "KeystoneSite Registrar:" registrar, signer whose site name, gather
// URL and organization equal the (non-empty) headers and whose serial is not 0.
class KeystoneMastheadSignaturePolicy : public CertificateChainAuthorizationPolicy {
 public:
  bool AuthorizeChain(stack_st_X509* chain) override;
};

// Three or four certificates under a "Site Registration" certificate; the
// one below it carries the headers' gather URL, site name and organization.
class ConsumerMastheadSignaturePolicy : public CertificateChainAuthorizationPolicy {
 public:
  bool AuthorizeChain(stack_st_X509* chain) override;
};

// Root equal to the given provider certificate, "Deployment Repository Site
// Registrar:" registrar, site certificate matching the non-empty headers.
class RepositorySiteMastheadSignaturePolicy : public CertificateChainAuthorizationPolicy {
 public:
  explicit RepositorySiteMastheadSignaturePolicy(X509* root) : root_(root) {}
  bool AuthorizeChain(stack_st_X509* chain) override;

 private:
  X509* root_;
};

class MastheadSignaturePolicy : public PKCS7SignaturePolicy {
 public:
  // Fills the trust store and keeps the headers (borrowed: they must outlive
  // the policy's use) and the acceptable types.
  SignatureAcceptancePolicy& SetUp(const MastheadHeaders& headers, AcceptableMastheadTypes types);
  void AcceptSigner(const VerifiedSignerChain& signer) override;

 private:
  const MastheadHeaders* headers_ = nullptr;
  AcceptableMastheadTypes types_ = 0;
};

// The kind of registrar that signed: 1 keystone site, 2 action site, 16
// deployment repository site, 0 none; the first accepted chain that matches
// decides.
std::uint32_t GetMastheadRegistrarKind(const MessageSignatures& signatures);
