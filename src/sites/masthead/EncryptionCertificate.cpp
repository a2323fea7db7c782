/*
 * Loads a masthead, cuts the encryption certificate out of the same text and returns it only once
 * the revocation check has let it pass. The overloads taking a location read the file into memory
 * and join the text path, so the order of load, cut, parse and revocation check stands in one
 * place. The policy class gives that check its rule for which revocation lists count.
 */
#include "sites/masthead/EncryptionCertificate.h"

#include <openssl/x509.h>

#include <string>

#include "crypto/revocation/IndirectRevocationPolicies.h"
#include "sites/masthead/MastheadLocation.h"
#include "crypto/x509/NameEquivalence.h"
#include "crypto/revocation/RevocationStore.h"
#include "sites/trust/SiteCertificates.h"
#include "foundation/streams/ByteStreams.h"
#include "platform/files/FileFeeding.h"
#include "platform/locations/FileLocation.h"
#include "sites/trust/SiteContentPolicies.h"

EncryptionCertificateRevocationPolicy::EncryptionCertificateRevocationPolicy(const Masthead& masthead)
    : store_(NewX509Store()), siteCertificates_(NewX509Stack()) {
  X509_STORE_set_verify_cb(store_.get(), TolerantVerifyCallback);
  AddMastheadChainTops(store_.get(), masthead);
  for (std::size_t i = 0; i < masthead.Signatures.AcceptedChainCount(); ++i) {
    // A chain too short to have a certificate two below its root adds nothing here, so no list can
    // match through it.
    if (X509* site = ChainCertificateTwoBelowRoot(masthead.Signatures.AcceptedChain(i)))
      X509Stack::Push(siteCertificates_.get(), site);
  }
}

bool EncryptionCertificateRevocationPolicy::AcceptsRevocationList(X509*, X509_CRL* list) {
  RevocationListSigner signer;
  if (!VerifyRevocationListSigner(list, store_.get(), signer)) return false;
  // Signer, registrar and root make three. An operator's chain below the site certificate has at
  // least four and is turned away here, even though it verified.
  if (sk_X509_num(signer.chain.get()) != 3) return false;
  for (int i = 0; i < sk_X509_num(siteCertificates_.get()); ++i) {
    // Zero means equal names. Subjects are compared, not whole certificates, so a list signed
    // under a reissued site certificate of the same name still counts.
    if (EquivalentNameCompare(X509_get_subject_name(signer.signer),
                              X509_get_subject_name(sk_X509_value(siteCertificates_.get(), i))) == 0)
      return true;
  }
  return false;
}

void CheckEncryptionCertificateNotRevoked(X509* certificate, const Masthead& masthead, RevocationStore& store) {
  EncryptionCertificateRevocationPolicy policy(masthead);
  CheckCertificateNotIndirectlyRevoked(store, certificate, policy);
}

X509Ptr GetEncryptionCertificate(std::string_view mastheadText, Masthead& masthead) {
  // Must come first: it fills PartRanges and throws on a refused signature, so the part below is
  // cut only from accepted text.
  masthead.LoadFromData(mastheadText, SiteMastheads);
  const MastheadPartRange part = masthead.PartRanges.EncryptionCertificatePart;
  if (!part.Present()) throw NoEncryptionCertificateFound();
  // The part range was found in these bytes, so it lies inside them.
  const std::string_view pem = mastheadText.substr(part.start, part.end - part.start);
  X509Ptr certificate = ReadPEMCertificateBytes(ByteRange(pem.data(), pem.data() + pem.size()));
  CheckEncryptionCertificateNotRevoked(certificate.get(), masthead, RevocationStore::Instance());
  return certificate;
}

X509Ptr GetEncryptionCertificate(std::string_view mastheadText) {
  Masthead masthead;
  return GetEncryptionCertificate(mastheadText, masthead);
}

X509Ptr GetEncryptionCertificate(const FileLocation& location, Masthead& masthead) {
  std::string text;
  StringReceiver receiver(&text);
  ReadFileInto(location, receiver);
  return GetEncryptionCertificate(std::string_view(text), masthead);
}

X509Ptr GetEncryptionCertificate(const FileLocation& location) {
  Masthead masthead;
  return GetEncryptionCertificate(location, masthead);
}

X509Ptr GetMastheadEncryptionCertificate() {
  const FileLocation location = GetActionMastheadPath();
  try {
    return ReadMastheadEncryptionCertificate(location);
  } catch (const NoEncryptionCertificateFound&) {
    // Only a missing part becomes an empty pointer; a revoked certificate or a refused masthead
    // still throws.
    return nullptr;
  }
}
