#pragma once
// Custom-site roles: who may publish a custom site's content besides the
// holder of its site certificate. A signer holds a role by its position (the
// policy decides, e.g. the site certificate or an administrator below it) or
// through a role certificate: a certificate with the signer's own subject
// carrying a role extension that names the site, issued by someone the
// policy lets grant that role, not revoked by its issuer and not revoked
// indirectly by someone the policy lets revoke it.
//
//   if (HasSiteRole(SiteRole::Owner("CustomSite_Sales"), policy, chain, messageCertificates)) accept();
//
// A role extension's value is an OCTET STRING of the site name's bytes,
// compared byte for byte. Candidates that cannot be examined (verification
// failure, revocation, bad encoding) only drop out of the search.
#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/x509/CertificateStacks.h"
#include "crypto/x509/X509Attributes.h"

struct SiteRole {
  static SiteRole Owner(std::string_view siteName);
  static SiteRole User(std::string_view siteName);
  bool IsOwner() const;
  bool IsUser() const;

  std::int32_t nid = 0;
  std::string value;
};

// The decisions a role check asks of its site. Only used as a local object,
// hence no virtual destructor.
class RoleAuthorizationPolicy {
 public:
  // The store that issuers of role certificates (and signers of indirect
  // revocation lists) must chain to.
  virtual X509_STORE* GetStore() = 0;
  virtual bool IsAuthorizedToPublish(stack_st_X509* chain) = 0;
  // The chain holds the role by itself.
  virtual bool HasRole(const SiteRole& role, stack_st_X509* signerChain) = 0;
  // The issuer (verified chain) of a role certificate may grant the role.
  virtual bool IssuerHasRole(const SiteRole& role, stack_st_X509* signerChain, X509* roleCertificate,
                             stack_st_X509* issuerChain, stack_st_X509* messageCertificates) = 0;
  // The signer (verified chain) of an indirect revocation list may revoke a
  // role certificate.
  virtual bool RevocationSignerHasRole(const SiteRole& role, stack_st_X509* signerChain,
                                       stack_st_X509* messageCertificates, X509* certificate, X509_CRL* list,
                                       stack_st_X509* listSignerChain, stack_st_X509* supporting) = 0;

 protected:
  ~RoleAuthorizationPolicy() = default;
};

// Three certificates (the signer is the site certificate), or four whose
// signer is an administrator ("Type:" absent or exactly "Administrator").
bool IsAdministratorChain(stack_st_X509* chain);

bool HasSiteRole(const SiteRole& role, RoleAuthorizationPolicy& policy, stack_st_X509* signerChain,
                 stack_st_X509* messageCertificates);
bool IsRoleCertificateFor(const SiteRole& role, RoleAuthorizationPolicy& policy, stack_st_X509* signerChain,
                          stack_st_X509* messageCertificates, X509* candidate);
// The verified chain of the role certificate's issuer (found among the
// message certificates), or null when no issuer is there or the issuer has
// revoked it. Verification errors and CertificateRevoked (of the issuer's
// chain) leave the call.
X509StackPtr VerifyRoleCertificateIssuer(X509* roleCertificate, stack_st_X509* messageCertificates, X509_STORE* store);
// The first certificate of the set that issued the certificate (a missing
// certificate-signing key usage is tolerated) and whose key verifies it;
// null when none. Borrowed from the set.
X509* FindRoleCertificateIssuer(X509* certificate, stack_st_X509* certificates);
bool HasRoleExtensionValue(X509* certificate, const SiteRole& role);

// The role as a non-critical certificate extension, and the same added to a
// certificate.
X509ExtensionPtr MakeRoleExtension(const SiteRole& role);
void AddRoleExtension(X509* certificate, const SiteRole& role);
