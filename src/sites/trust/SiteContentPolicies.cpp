/*
 * Decides whose signatures count for site content, with the current masthead as the yardstick. The
 * policies load the tops of the masthead's accepted chains into their trust store, check signer
 * attributes in CheckSignerInfo, and judge the verified chain in AcceptSigner, which returns to
 * accept and throws to refuse. File lists need a chain that contains the masthead's site
 * certificate, while custom sites need an administrator chain or an owner or user role. The role
 * policy answers who holds a role and who may grant or revoke it.
 */
#include "sites/trust/SiteContentPolicies.h"

#include <openssl/x509.h>

#include <cstring>

#include "crypto/x509/Certificates.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/pkcs7/SignerAttributes.h"
#include "sites/trust/SiteCertificates.h"
#include "foundation/errors/CaughtException.h"

namespace {

int ContentChainLength(stack_st_X509* chain) { return chain == nullptr ? 0 : sk_X509_num(chain); }

bool SameBytes(ByteRange a, ByteRange b) {
  const std::size_t n = a.end - a.begin;
  // Two empty ranges are equal, and memcmp is not called for them because their pointers may be
  // null.
  return n == static_cast<std::size_t>(b.end - b.begin) && (n == 0 || std::memcmp(a.begin, b.begin, n) == 0);
}

}  // namespace

void AddMastheadChainTops(X509_STORE* store, const Masthead& masthead) {
  for (std::size_t i = 0; i < masthead.Signatures.AcceptedChainCount(); ++i) {
    stack_st_X509* chain = masthead.Signatures.AcceptedChain(i);
    // A short chain yields null for the positions it lacks, and those are skipped. Chains often
    // share a root, hence the adding only once.
    for (X509* certificate : {ChainRoot(chain), ChainCertificateBelowRoot(chain), ChainCertificateTwoBelowRoot(chain)})
      if (certificate != nullptr) AddCertificateToStoreOnce(store, certificate);
  }
}

bool IsSameSiteCertificate(X509* siteCertificate, X509* candidate) {
  if (siteCertificate == nullptr || candidate == nullptr) return false;
  if (X509_cmp(siteCertificate, candidate) == 0) return true;
  // A certificate with different bytes still stands for the same site when serial number, public
  // key and gather URL all agree. Two certificates without a gather URL agree on that point.
  return SameSerialNumber(siteCertificate, candidate) && SamePublicKey(siteCertificate, candidate) &&
         SameBytes(GetGatherURLField(siteCertificate), GetGatherURLField(candidate));
}

// --- publish authorization

bool Masthead::IsAuthorizedToPublish(stack_st_X509* chain) const {
  const int n = ContentChainLength(chain);
  // Accepted shapes are two certificates, or the site certificate as signer (three), or one signer
  // below it (four).
  if (n < 2 || n > 4) return false;
  for (std::size_t i = 0; i < Signatures.AcceptedChainCount(); ++i) {
    stack_st_X509* own = Signatures.AcceptedChain(i);
    // A masthead chain of one or two certificates has no site certificate to compare with.
    if (ContentChainLength(own) <= 2) continue;
    X509* site = ChainCertificateTwoBelowRoot(own);
    // Two certificates leave no place two below the root, so either one may be the site
    // certificate, but it must name a gather URL.
    if (n == 2) {
      for (int e = 0; e < 2; ++e) {
        X509* candidate = sk_X509_value(chain, e);
        if (candidate != nullptr && GetGatherURLField(candidate).begin != GetGatherURLField(candidate).end &&
            IsSameSiteCertificate(site, candidate))
          return true;
      }
    } else if (IsSameSiteCertificate(site, sk_X509_value(chain, n - 3))) {
      // Here n - 3 is the place two below the root: index 0 of three certificates, index 1 of
      // four.
      return true;
    }
  }
  return false;
}

bool Masthead::CheckAuthorizedToPublish(stack_st_X509* chain) const {
  RegisterExceptionCatchersFor<CertificateNotAuthorizedToPublish>();
  // The outcome is true or an exception, never false, so callers may ignore the result.
  if (!IsAuthorizedToPublish(chain)) throw CertificateNotAuthorizedToPublish();
  return true;
}

// --- custom-site roles

bool CustomSiteRoleAuthorizationPolicy::HasRole(const SiteRole& role, stack_st_X509* signerChain) {
  // Administrators hold both roles without any grant; for other signers this says no.
  return (role.IsOwner() || role.IsUser()) && IsAdministratorChain(signerChain);
}

bool CustomSiteRoleAuthorizationPolicy::MayGrant(const SiteRole& role, stack_st_X509* chain,
                                                 stack_st_X509* certificates) {
  // Only an administrator can make an owner, so owners cannot appoint further owners.
  if (role.IsOwner()) return IsAdministratorChain(chain);
  if (!role.IsUser()) return false;
  if (IsAdministratorChain(chain)) return true;
  // An owner may make users; a user may not.
  CustomSiteRoleAuthorizationPolicy owners(masthead_, store_);
  // The signer must own the same site the user role is for. An Owner question put to this policy
  // is settled by the administrator test above, so it does not lead back to this step.
  return HasSiteRole(SiteRole::Owner(role.value), owners, chain, certificates);
}

bool CustomSiteRoleAuthorizationPolicy::IssuerHasRole(const SiteRole& role, stack_st_X509*, X509*,
                                                      stack_st_X509* issuerChain, stack_st_X509* messageCertificates) {
  return MayGrant(role, issuerChain, messageCertificates);
}

bool CustomSiteRoleAuthorizationPolicy::RevocationSignerHasRole(const SiteRole& role, stack_st_X509*, stack_st_X509*,
                                                                X509*, X509_CRL*, stack_st_X509* listSignerChain,
                                                                stack_st_X509* supporting) {
  // Taking a role away needs the same standing as granting it.
  return MayGrant(role, listSignerChain, supporting);
}

// --- custom-site content

CustomSiteSignaturePolicy::CustomSiteSignaturePolicy(const Masthead& masthead, std::string_view siteName,
                                                     CustomSiteRoleMode roleMode)
    : masthead_(masthead), siteName_(siteName), roleMode_(roleMode) {
  // The anchors must be in the store before a signature is verified; the role checks in
  // AcceptSigner use this same store.
  AddMastheadChainTops(TrustStore(), masthead);
  UseTolerantVerification();
}

void CustomSiteSignaturePolicy::CheckSignerInfo(PKCS7_SIGNER_INFO* signerInfo) {
  CheckIntendedSite(signerInfo, siteName_, false);
}

void CustomSiteSignaturePolicy::AcceptSigner(const VerifiedSignerChain& signer) {
  RegisterExceptionCatchersFor<CustomSiteCertificateChainIsUnauthorized>();
  CustomSiteRoleAuthorizationPolicy roles(masthead_, TrustStore());
  // The owner role is tried first in both modes. A signer who is merely a user passes only in
  // OwnerOrUser mode.
  if (roleMode_ == CustomSiteRoleMode::Owner || roleMode_ == CustomSiteRoleMode::OwnerOrUser) {
    if (HasSiteRole(SiteRole::Owner(siteName_), roles, signer.chain, signer.messageCertificates)) return;
  }
  if (roleMode_ == CustomSiteRoleMode::OwnerOrUser) {
    if (HasSiteRole(SiteRole::User(siteName_), roles, signer.chain, signer.messageCertificates)) return;
  }
  throw CustomSiteCertificateChainIsUnauthorized();
}

// --- file lists

FileListSignaturePolicy::FileListSignaturePolicy(bool requireAuthorizedSigner, std::uint32_t operatorNumber,
                                                 bool hasOperatorNumber, bool checkActionAuthorized,
                                                 std::string_view intendedSiteName)
    : requireAuthorizedSigner_(requireAuthorizedSigner),
      hasOperatorNumber_(requireAuthorizedSigner && hasOperatorNumber),
      operatorNumber_(requireAuthorizedSigner ? operatorNumber : 0),
      checkActionAuthorized_(checkActionAuthorized),
      intendedSiteName_(intendedSiteName) {}

void FileListSignaturePolicy::SetMasthead(const Masthead& masthead) {
  // Starts from a fresh store so that the anchors of a previous masthead do not stay trusted.
  ResetTrustStore();
  // Only the address is kept: the masthead must outlive its use here, until ClearMasthead or the
  // next SetMasthead.
  masthead_ = &masthead;
  AddMastheadChainTops(TrustStore(), masthead);
  UseTolerantVerification();
  if (!requireAuthorizedSigner_) {
    AllowPartialChains();
  } else if (!masthead.HasRegistrarForDigest(DigestNID::SHA384)) {
    // Lets chains under the built-in SHA-384 registrar verify although the masthead has no
    // registrar for that digest. Trust alone does not authorize: AcceptSigner still looks for the
    // masthead's site certificate in the chain.
    AddTrustedCertificate(GetBuiltInRegistrar(DigestNID::SHA384).get());
    AddTrustedCertificate(GetBuiltInRootSHA384().get());
  }
}

void FileListSignaturePolicy::ClearMasthead() {
  masthead_ = nullptr;
  ResetTrustStore();
}

void FileListSignaturePolicy::CheckSignerInfo(PKCS7_SIGNER_INFO* signerInfo) {
  if (checkActionAuthorized_) CheckActionAuthorized(signerInfo, false);
  // An empty site name switches this check off.
  if (!intendedSiteName_.empty()) CheckIntendedSite(signerInfo, intendedSiteName_, false);
}

void FileListSignaturePolicy::AcceptSigner(const VerifiedSignerChain& signer) {
  RegisterExceptionCatchersFor<NoMastheadSignatureAvailable>();
  RegisterExceptionCatchersFor<FileListSignatureAuthorizationDenied>();
  // Must come before the masthead is used below; it is null before SetMasthead and after
  // ClearMasthead.
  if (masthead_ == nullptr) throw NoMastheadSignatureAvailable();
  // Applies whether or not an authorized signer is required, and throws on refusal. It also
  // ensures a chain of two to four certificates, so the leaf read further down exists.
  masthead_->CheckAuthorizedToPublish(signer.chain);
  if (!requireAuthorizedSigner_) return;
  // Signed by the site certificate itself.
  if (ContentChainLength(signer.chain) == 3) return;
  X509* leaf = sk_X509_value(signer.chain, 0);
  const std::int64_t serial = GetSerialNumber(leaf);
  // The operator number is matched against the leaf's serial number: for operator 7, a leaf with
  // serial 7 passes whatever its "Type:" field says. Zero and negative serials do not match.
  if (hasOperatorNumber_ && serial > 0 && static_cast<std::uint32_t>(serial) == operatorNumber_) return;
  // No "Type:" field, or an administrator.
  if (IsAdministrator(leaf)) return;
  throw FileListSignatureAuthorizationDenied();
}
