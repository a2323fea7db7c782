#pragma once
// The masthead's encryption certificate: the certificate reports forwarded
// upstream are encrypted to. It travels as the "Encryption-Certificate" part
// of the action-site masthead and is handed out only after the masthead
// verified and the certificate is not revoked indirectly by the masthead's
// own site certificate.
//
//   X509Ptr certificate = GetMastheadEncryptionCertificate();   // empty: none
//
// Indirect revocation of the encryption certificate counts only from a list
// signed by the site certificate itself (a chain of three under the
// masthead's root and registrar); lists signed by anyone below it, operators
// included, are ignored.
#include <openssl/types.h>

#include <string_view>

#include "crypto/x509/CertificateStacks.h"
#include "crypto/revocation/IndirectRevocationPolicy.h"
#include "crypto/x509/X509Stores.h"
#include "foundation/errors/Exceptions.h"
#include "sites/masthead/Masthead.h"

class FileLocation;
class RevocationStore;

// The masthead has no encryption-certificate part.
VLT_DECLARE_EXCEPTION(NoEncryptionCertificateFound, DebuggableException);

class EncryptionCertificateRevocationPolicy : public IndirectRevocationPolicy {
 public:
  // Trusts the root, registrar and site certificate of every signer chain
  // of the masthead.
  explicit EncryptionCertificateRevocationPolicy(const Masthead& masthead);
  bool AcceptsRevocationList(X509* certificate, X509_CRL* list) override;

 private:
  X509StorePtr store_;
  X509StackPtr siteCertificates_;
};

// CertificateIndirectlyRevoked when the revocation store holds an indirect
// list naming the certificate that the masthead's site certificate signed.
void CheckEncryptionCertificateNotRevoked(X509* certificate, const Masthead& masthead, RevocationStore& store);

// Loads and verifies the masthead (site and action masthead kinds) into
// `masthead`, then returns its encryption certificate (a new reference).
// The load's exceptions, PEMReadX509Failed for a part that is not a PEM
// certificate, CertificateIndirectlyRevoked, or NoEncryptionCertificateFound.
X509Ptr GetEncryptionCertificate(std::string_view mastheadText, Masthead& masthead);
X509Ptr GetEncryptionCertificate(std::string_view mastheadText);
X509Ptr GetEncryptionCertificate(const FileLocation& location, Masthead& masthead);
X509Ptr GetEncryptionCertificate(const FileLocation& location);

// The encryption certificate of a masthead file: GetEncryptionCertificate
// of the location, under the name the report forwarding reads it by.
inline X509Ptr ReadMastheadEncryptionCertificate(const FileLocation& location) {
  return GetEncryptionCertificate(location);
}

// The encryption certificate of the action-site masthead file (read afresh,
// not the current masthead's copy); empty when the masthead has none.
// UnknownMastheadLocation, file, parse and signature failures leave the call.
X509Ptr GetMastheadEncryptionCertificate();
