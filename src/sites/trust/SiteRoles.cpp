#include "sites/trust/SiteRoles.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "crypto/x509/ASN1Values.h"
#include "crypto/x509/Certificates.h"
#include "crypto/revocation/IndirectRevocationPolicies.h"
#include "crypto/x509/Keys.h"
#include "crypto/x509/PrivateObjects.h"
#include "crypto/revocation/RevocationLists.h"
#include "crypto/revocation/RevocationStore.h"
#include "sites/trust/SiteCertificates.h"
#include "crypto/x509/X509Extensions.h"
#include "crypto/x509/X509Stores.h"

namespace {

std::int32_t OwnerNID() {
  static const std::int32_t nid = VLTCustomSiteOwnerNID();
  return nid;
}

std::int32_t UserNID() {
  static const std::int32_t nid = VLTCustomSiteUserNID();
  return nid;
}

int RoleChainLength(stack_st_X509* chain) { return chain == nullptr ? 0 : sk_X509_num(chain); }

// Lets the revocation store ask the role policy whether the signer of an
// indirect list may revoke a role certificate.
class RolePolicyForwarder : public IndirectRevocationPolicy {
 public:
  RolePolicyForwarder(RoleAuthorizationPolicy& policy, const SiteRole& role, stack_st_X509* signerChain,
                      stack_st_X509* messageCertificates)
      : policy_(policy), role_(role), signerChain_(signerChain), messageCertificates_(messageCertificates) {}

  bool AcceptsRevocationList(X509* certificate, X509_CRL* list) override {
    RevocationListSigner signer;
    if (!VerifyRevocationListSigner(list, policy_.GetStore(), signer)) return false;
    if (!policy_.IsAuthorizedToPublish(signer.chain.get())) return false;
    return policy_.RevocationSignerHasRole(role_, signerChain_, messageCertificates_, certificate, list,
                                           signer.chain.get(), signer.supporting.get());
  }

 private:
  RoleAuthorizationPolicy& policy_;
  const SiteRole& role_;
  stack_st_X509* signerChain_;
  stack_st_X509* messageCertificates_;
};

}  // namespace

SiteRole SiteRole::Owner(std::string_view siteName) { return SiteRole{OwnerNID(), std::string(siteName)}; }

SiteRole SiteRole::User(std::string_view siteName) { return SiteRole{UserNID(), std::string(siteName)}; }

bool SiteRole::IsOwner() const { return nid == OwnerNID(); }

bool SiteRole::IsUser() const { return nid == UserNID(); }

bool IsAdministratorChain(stack_st_X509* chain) {
  const int n = RoleChainLength(chain);
  return n == 3 || (n == 4 && IsAdministrator(sk_X509_value(chain, 0)));
}

bool HasSiteRole(const SiteRole& role, RoleAuthorizationPolicy& policy, stack_st_X509* signerChain,
                 stack_st_X509* messageCertificates) {
  if (!policy.IsAuthorizedToPublish(signerChain)) return false;
  try {
    if (policy.HasRole(role, signerChain)) return true;
  } catch (...) {
    // Undecidable counts as not holding the role.
  }
  for (int i = 0; i < RoleChainLength(messageCertificates); ++i) {
    try {
      if (IsRoleCertificateFor(role, policy, signerChain, messageCertificates, sk_X509_value(messageCertificates, i)))
        return true;
    } catch (...) {
      // This candidate drops out; the others are still tried.
    }
  }
  return false;
}

bool IsRoleCertificateFor(const SiteRole& role, RoleAuthorizationPolicy& policy, stack_st_X509* signerChain,
                          stack_st_X509* messageCertificates, X509* candidate) {
  if (RoleChainLength(signerChain) == 0 || candidate == nullptr) return false;
  if (X509_NAME_cmp(X509_get_subject_name(candidate), X509_get_subject_name(sk_X509_value(signerChain, 0))) != 0)
    return false;
  if (!HasRoleExtensionValue(candidate, role)) return false;
  // A critical extension nobody here understands may restrict the grant.
  CacheCertificateExtensions(candidate);
  if ((X509_get_extension_flags(candidate) & EXFLAG_CRITICAL) != 0) return false;
  X509StackPtr issuerChain = VerifyRoleCertificateIssuer(candidate, messageCertificates, policy.GetStore());
  if (!issuerChain) return false;
  if (!policy.IsAuthorizedToPublish(issuerChain.get())) return false;
  RolePolicyForwarder forwarder(policy, role, signerChain, messageCertificates);
  if (RevocationStore::Instance().IsIndirectlyRevoked(candidate, forwarder)) return false;
  return policy.IssuerHasRole(role, signerChain, candidate, issuerChain.get(), messageCertificates);
}

X509StackPtr VerifyRoleCertificateIssuer(X509* roleCertificate, stack_st_X509* messageCertificates, X509_STORE* store) {
  X509* issuer = FindRoleCertificateIssuer(roleCertificate, messageCertificates);
  if (issuer == nullptr || RevocationStore::Instance().IsRevoked(roleCertificate, issuer)) return nullptr;
  X509StackPtr chain = VerifyCertificateChain(store, issuer, messageCertificates, X509_PURPOSE_ANY);
  CheckChainNotRevoked(chain.get(), RevocationStore::Instance());
  return chain;
}

X509* FindRoleCertificateIssuer(X509* certificate, stack_st_X509* certificates) {
  if (certificate == nullptr) return nullptr;
  for (int i = 0; i < RoleChainLength(certificates); ++i) {
    X509* candidate = sk_X509_value(certificates, i);
    if (candidate == nullptr) continue;
    try {
      // Operators grant roles with keys that are not marked for certificate
      // signing.
      const int issued = X509_check_issued(candidate, certificate);
      if (issued != X509_V_OK && issued != X509_V_ERR_KEYUSAGE_NO_CERTSIGN) continue;
      EVPKeyPtr key = GetCertificatePublicKey(candidate);
      if (key && X509_verify(certificate, key.get()) == 1) return candidate;
      // Another candidate's key is expected to fail: its complaint must not
      // reach the text of a later, unrelated crypto failure.
      ERR_clear_error();
    } catch (...) {
      // A candidate that cannot be tested is not the issuer.
    }
  }
  return nullptr;
}

bool HasRoleExtensionValue(X509* certificate, const SiteRole& role) {
  if (certificate == nullptr) return false;
  int position = -1;
  while ((position = X509_get_ext_by_NID(certificate, role.nid, position)) >= 0) {
    X509_EXTENSION* extension = X509_get_ext(certificate, position);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
    if (data == nullptr) continue;
    const unsigned char* cursor = ASN1_STRING_get0_data(data);
    ASN1_OCTET_STRING* value = d2i_ASN1_OCTET_STRING(nullptr, &cursor, ASN1_STRING_length(data));
    if (value == nullptr) continue;
    const bool equal = static_cast<std::size_t>(ASN1_STRING_length(value)) == role.value.size() &&
                       std::memcmp(ASN1_STRING_get0_data(value), role.value.data(), role.value.size()) == 0;
    ASN1_OCTET_STRING_free(value);
    if (equal) return true;
  }
  return false;
}

X509ExtensionPtr MakeRoleExtension(const SiteRole& role) {
  // The library has no method for the role types: the extension's data is
  // the DER of the OCTET STRING value, encoded here.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(role.value.data());
  ASN1OctetStringPtr value = MakeASN1OctetString(ByteRange(bytes, bytes + role.value.size()));
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_OCTET_STRING(value.get(), &der);
  if (length <= 0) throw MakeX509Extension_Failed();
  ASN1OctetStringPtr data = MakeASN1OctetString(ByteRange(der, der + length));
  OPENSSL_free(der);
  X509ExtensionPtr extension(X509_EXTENSION_create_by_NID(nullptr, role.nid, 0, data.get()));
  if (!extension) throw MakeX509Extension_Failed();
  return extension;
}

void AddRoleExtension(X509* certificate, const SiteRole& role) {
  X509ExtensionPtr extension = MakeRoleExtension(role);
  AddCertificateExtension(certificate, extension.get());
}
