#pragma once
// The signature policies of gathered site content (signed file lists and the
// content of custom sites). Both root their trust in the site's own
// masthead: the top three certificates (root, registrar, site certificate)
// of every masthead signer chain form the trust store, and the content's
// signer must be authorized to publish by that masthead.
//
//   FileListSignaturePolicy policy(true, 0, false, false, "");   // action site
//   policy.SetMasthead(masthead);          // borrowed: outlives the policy's use
//   ... read the signed file list with the policy ...
//
//   CustomSiteSignaturePolicy custom(masthead, "CustomSite_Sales", CustomSiteRoleMode::OwnerOrUser);
//
// Every refusal is an exception the signature layer keeps as the reason of
// the NoAuthorizedSignature it throws (the classes below keep their class).
#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/trust/SignatureAcceptance.h"
#include "sites/trust/SiteRoles.h"
#include "foundation/errors/Exceptions.h"
#include "sites/masthead/Masthead.h"

VLT_DECLARE_EXCEPTION(CertificateNotAuthorizedToPublish, DebuggableException);
VLT_DECLARE_EXCEPTION(CustomSiteCertificateChainIsUnauthorized, DebuggableException);
VLT_DECLARE_EXCEPTION(NoMastheadSignatureAvailable, DebuggableException);
VLT_DECLARE_EXCEPTION(FileListSignatureAuthorizationDenied, DebuggableException);

// Adds the root, registrar and site certificate of every signer chain of the
// masthead to the store (each once; a short chain adds what it has).
void AddMastheadChainTops(X509_STORE* store, const Masthead& masthead);

// The same site certificate: identical, or a re-issue with the same serial
// number, public key and gather URL.
bool IsSameSiteCertificate(X509* siteCertificate, X509* candidate);

// Which roles a custom site's signer may hold.
enum class CustomSiteRoleMode : std::int32_t { Owner = 0, OwnerOrUser = 1 };

// The role decisions of a custom site: the site certificate and the
// administrators directly below it hold both roles; owner-role certificates
// must come from an administrator, user-role certificates from an
// administrator or an owner.
class CustomSiteRoleAuthorizationPolicy : public RoleAuthorizationPolicy {
 public:
  // Both borrowed.
  CustomSiteRoleAuthorizationPolicy(const Masthead& masthead, X509_STORE* store) : masthead_(masthead), store_(store) {}
  X509_STORE* GetStore() override { return store_; }
  bool IsAuthorizedToPublish(stack_st_X509* chain) override { return masthead_.IsAuthorizedToPublish(chain); }
  bool HasRole(const SiteRole& role, stack_st_X509* signerChain) override;
  bool IssuerHasRole(const SiteRole& role, stack_st_X509* signerChain, X509* roleCertificate,
                     stack_st_X509* issuerChain, stack_st_X509* messageCertificates) override;
  bool RevocationSignerHasRole(const SiteRole& role, stack_st_X509* signerChain, stack_st_X509* messageCertificates,
                               X509* certificate, X509_CRL* list, stack_st_X509* listSignerChain,
                               stack_st_X509* supporting) override;

 private:
  bool MayGrant(const SiteRole& role, stack_st_X509* chain, stack_st_X509* certificates);

  const Masthead& masthead_;
  X509_STORE* store_;
};

class CustomSiteSignaturePolicy : public PKCS7SignaturePolicy {
 public:
  // The masthead is borrowed. A role mode other than the two named accepts
  // nobody.
  CustomSiteSignaturePolicy(const Masthead& masthead, std::string_view siteName, CustomSiteRoleMode roleMode);
  // A signer info that names another site is refused (IntendedSiteDoesNotMatch).
  void CheckSignerInfo(PKCS7_SIGNER_INFO* signerInfo) override;
  // CustomSiteCertificateChainIsUnauthorized unless the signer holds a role
  // the mode accepts.
  void AcceptSigner(const VerifiedSignerChain& signer) override;

 private:
  const Masthead& masthead_;
  std::string siteName_;
  CustomSiteRoleMode roleMode_;
};

class FileListSignaturePolicy : public PKCS7SignaturePolicy {
 public:
  // The operator number counts only with an authorized signer required; an
  // empty intended site name checks no intended site.
  FileListSignaturePolicy(bool requireAuthorizedSigner, std::uint32_t operatorNumber, bool hasOperatorNumber,
                          bool checkActionAuthorized, std::string_view intendedSiteName);
  // Rebuilds the trust store from the masthead (borrowed). Without an
  // authorized signer required, chains may end at any certificate of the
  // store (typically the site certificate). With one required, the built-in
  // SHA-384 registrar and root are trusted too unless the masthead's own
  // chains already have that registrar.
  void SetMasthead(const Masthead& masthead);
  void ClearMasthead();
  void CheckSignerInfo(PKCS7_SIGNER_INFO* signerInfo) override;
  // NoMastheadSignatureAvailable, CertificateNotAuthorizedToPublish or
  // FileListSignatureAuthorizationDenied on refusal.
  void AcceptSigner(const VerifiedSignerChain& signer) override;

 private:
  const Masthead* masthead_ = nullptr;
  bool requireAuthorizedSigner_;
  bool hasOperatorNumber_;
  std::uint32_t operatorNumber_;
  bool checkActionAuthorized_;
  std::string intendedSiteName_;
};
