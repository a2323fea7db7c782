/*
 * Decides whether a verified signer chain may sign a masthead, by comparing its certificates with
 * the masthead's headers. SetUp must run first: it fills the trust store and stores the pointer to
 * the headers and the accepted types. AcceptSigner then tries the chain checks those types enable;
 * returning accepts the signer and throwing refuses it. GetMastheadRegistrarKind works afterwards,
 * on the chains that were accepted.
 */
#include "sites/masthead/MastheadSignaturePolicy.h"

#include <openssl/x509.h>

#include <string_view>

#include "crypto/digests/AllowedHashAlgorithms.h"
#include "crypto/x509/Certificates.h"
#include "sites/trust/SiteCertificates.h"
#include "formats/url/URLInfo.h"
#include "foundation/errors/CaughtException.h"
#include "sites/trust/CertificateProviders.h"

namespace {

// An absent or inverted range becomes an empty view, so the checks can treat a missing field as
// empty text. The view borrows the certificate's bytes.
std::string_view View(ByteRange r) {
  return r.begin < r.end ? std::string_view(reinterpret_cast<const char*>(r.begin), r.end - r.begin)
                         : std::string_view();
}

// A null chain counts as 0 and so fails each length test below.
int Length(stack_st_X509* chain) { return chain == nullptr ? 0 : sk_X509_num(chain); }

bool CommonNameBeginsWith(X509* certificate, const char* prefix) {
  return certificate != nullptr && View(SubjectCommonName(certificate)).starts_with(prefix);
}

bool PolicyEqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The site name, gather URL and organization of the certificate equal the
// headers', all three non-empty.
bool SiteFieldsMatch(X509* site, const MastheadHeaders& h) {
  // Without the non-empty tests, a header and a certificate field that are both missing would
  // compare equal. The comparisons are exact, letter case included.
  const std::string_view name = h.SiteName.View();
  const std::string_view url = h.GatherURL.View();
  const std::string_view organization = h.Organization.View();
  return !name.empty() && name == View(GetSitenameField(site)) && !url.empty() &&
         url == View(GetGatherURLField(site)) && !organization.empty() &&
         organization == View(SubjectOrganization(site));
}

// Looks for the certificate through a temporary probe object. The probe takes its own reference,
// which X509_OBJECT_free releases; the match belongs to the store and must not be freed. If the
// probe cannot be made, the answer is false.
bool StoreHolds(X509_STORE* store, X509* certificate) {
  X509_OBJECT* probe = X509_OBJECT_new();
  if (probe == nullptr) return false;
  bool held = false;
  if (X509_OBJECT_set1_X509(probe, certificate) == 1) {
    held = X509_OBJECT_retrieve_match(X509_STORE_get0_objects(store), probe) != nullptr;
  }
  X509_OBJECT_free(probe);
  return held;
}

}  // namespace

bool ActionMastheadSignaturePolicy::AuthorizeChain(stack_st_X509* chain) {
  // Exactly signer, registrar and root, so the certificate two below the root is the signer
  // itself.
  if (Length(chain) != 3 || headers_ == nullptr) return false;
  if (!CommonNameBeginsWith(ChainCertificateBelowRoot(chain), ActionSiteRegistrarPrefix)) return false;
  X509* site = ChainCertificateTwoBelowRoot(chain);
  if (site == nullptr) return false;
  const std::string_view server = View(GetServerField(site));
  if (server.empty()) return false;
  // This copy keeps the URL text alive for as long as url and host are used.
  const std::string gatherURL(headers_->GatherURL.View());
  const URLInfo url(MakeRef(gatherURL));
  if (!url.HasAuthority()) return false;
  std::string_view host;
  try {
    host = AsStringView(url.Host());
  } catch (const InvalidURLInfoUse&) {
    // A URL whose host cannot be read is a refusal, in keeping with the rule that these checks
    // return false.
    return false;
  }
  // A gather URL with host "Relay" matches a server field "relay"; the port and path play no part.
  if (host.empty() || !PolicyEqualsIgnoringAsciiCase(host, server)) return false;
  if (View(SubjectOrganization(site)).empty()) return false;
  return GetSerialNumber(site) != 0;
}

bool KeystoneMastheadSignaturePolicy::AuthorizeChain(stack_st_X509* chain) {
  if (Length(chain) != 3 || headers_ == nullptr) return false;
  if (!CommonNameBeginsWith(ChainCertificateBelowRoot(chain), KeystoneSiteRegistrarPrefix)) return false;
  X509* signer = ChainCertificateTwoBelowRoot(chain);
  if (signer == nullptr || !SiteFieldsMatch(signer, *headers_)) return false;
  return GetSerialNumber(signer) != 0;
}

bool ConsumerMastheadSignaturePolicy::AuthorizeChain(stack_st_X509* chain) {
  const int n = Length(chain);
  // Positions are counted from the root, so both lengths use the same two certificates. With
  // three, the one two below the root is the signer; with four, it is the signer's issuer.
  if ((n != 3 && n != 4) || headers_ == nullptr) return false;
  X509* registration = ChainCertificateBelowRoot(chain);
  // The whole name must be equal here, where the other checks test only a prefix.
  if (registration == nullptr || View(SubjectCommonName(registration)) != "Site Registration") return false;
  X509* site = ChainCertificateTwoBelowRoot(chain);
  if (site == nullptr) return false;
  // Empty headers match absent fields here, unlike the other checks.
  return View(GetGatherURLField(site)) == headers_->GatherURL.View() &&
         View(GetSitenameField(site)) == headers_->SiteName.View() &&
         View(SubjectOrganization(site)) == headers_->Organization.View();
}

bool RepositorySiteMastheadSignaturePolicy::AuthorizeChain(stack_st_X509* chain) {
  if (Length(chain) != 3 || headers_ == nullptr || root_ == nullptr) return false;
  X509* root = ChainRoot(chain);
  // The chain must end in this very certificate; ending in another trusted root is not enough.
  if (root == nullptr || X509_cmp(root, root_) != 0) return false;
  if (!CommonNameBeginsWith(ChainCertificateBelowRoot(chain), RepositorySiteRegistrarPrefix)) return false;
  X509* site = ChainCertificateTwoBelowRoot(chain);
  if (site == nullptr || !SiteFieldsMatch(site, *headers_)) return false;
  return GetSerialNumber(site) != 0;
}

SignatureAcceptancePolicy& MastheadSignaturePolicy::SetUp(const MastheadHeaders& headers,
                                                          AcceptableMastheadTypes types) {
  if (AllowedHashAlgorithms::Instance().IsAllowedSignatureAlgorithm(MakeRef("sha256"))) {
    AddTrustedCertificate(GetBuiltInRootSHA256().get());
  }
  AddTrustedCertificate(GetBuiltInRootSHA384().get());
  // A provider's certificate (the deployment's site certificate) is not
  // self-signed, so it anchors a chain only with partial chains allowed.
  bool added = false;
  for (const auto& provider : CertificateProviderRegistry::Instance().GetAll()) {
    X509Ptr certificate = provider->GetCertificate();
    // Skips providers without a certificate and certificates already in the store, such as one
    // that two providers share. These leave added unchanged, so partial chains are allowed only
    // when a new anchor went in.
    if (!certificate || StoreHolds(TrustStore(), certificate.get())) continue;
    AddTrustedCertificate(certificate.get());
    added = true;
  }
  if (added) AllowPartialChains();
  UseTolerantVerification();
  // Only the address is kept. The fields are read in AcceptSigner, so the headers may still be
  // unfilled at this point.
  headers_ = &headers;
  types_ = types;
  return *this;
}

// With types 6 only the action check runs, since 6 has neither bit 8, 1 nor 16. With types 7 the
// keystone check, the action check and the provider loop can run.
void MastheadSignaturePolicy::AcceptSigner(const VerifiedSignerChain& signer) {
  RegisterExceptionCatchersFor<UnacceptableMastheadType>();
  stack_st_X509* chain = signer.chain;
  if ((types_ & AcceptConsumerSite) != 0 && ConsumerMastheadSignaturePolicy().SetHeaders(*headers_).AuthorizeChain(chain)) {
    return;
  }
  if ((types_ & AcceptKeystoneSite) != 0 && KeystoneMastheadSignaturePolicy().SetHeaders(*headers_).AuthorizeChain(chain)) {
    return;
  }
  if ((types_ & (AcceptActionSite | AcceptActionSiteAlso)) != 0 &&
      ActionMastheadSignaturePolicy().SetHeaders(*headers_).AuthorizeChain(chain)) {
    return;
  }
  // The keystone bit opens this check as well, so types 7 reaches it without bit 16.
  if ((types_ & (AcceptKeystoneSite | AcceptRepositorySite)) != 0) {
    for (const auto& provider : CertificateProviderRegistry::Instance().GetAll()) {
      // Holds the certificate while the policy uses its raw pointer.
      X509Ptr root = provider->GetCertificate();
      if (root && RepositorySiteMastheadSignaturePolicy(root.get()).SetHeaders(*headers_).AuthorizeChain(chain)) return;
    }
  }
  throw UnacceptableMastheadType();
}

// The results 1, 2 and 16 equal the matching Accept bits. A "Site Registration" chain has none of
// the prefixes and is passed over: followed by an action site chain it gives 2, alone it gives 0.
std::uint32_t GetMastheadRegistrarKind(const MessageSignatures& signatures) {
  for (std::size_t i = 0; i < signatures.AcceptedChainCount(); ++i) {
    X509* registrar = ChainCertificateBelowRoot(signatures.AcceptedChain(i));
    if (CommonNameBeginsWith(registrar, KeystoneSiteRegistrarPrefix)) return 1;
    if (CommonNameBeginsWith(registrar, ActionSiteRegistrarPrefix)) return 2;
    if (CommonNameBeginsWith(registrar, RepositorySiteRegistrarPrefix)) return 16;
  }
  return 0;
}
