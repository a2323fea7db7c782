#pragma once
// Who may revoke a certificate indirectly. An indirect revocation list is
// carried inside a list signed by someone other than the issuer of the
// certificates it names, so the revocation store asks a policy whether that
// signer counts. The signer is the certificate among the list's supporting
// certificates that signed it, verified to a trust store.
//
//   if (IsIndirectlyRevokedByStore(clientCertificate, trustedStore)) refuse();
//
// ComputersRevokedPolicy accepts any list whose signer chains to its store;
// a signer outside the store (or a list without supporting certificates)
// revokes nothing.
#include <openssl/types.h>

#include "crypto/x509/CertificateStacks.h"
#include "crypto/revocation/IndirectRevocationPolicy.h"

// The verified signer of a list: the supporting certificates, the signer
// among them (borrowed from `supporting`) and its chain, leaf first.
struct RevocationListSigner {
  X509StackPtr supporting;
  X509* signer = nullptr;
  X509StackPtr chain;
};

// False when the list carries no supporting certificates or none of them
// signed it. Otherwise verifies the signer to the store for any purpose with
// the supporting certificates as intermediates and checks its chain against
// the process-wide revocation store: the verification error or
// CertificateRevoked leave the call. GetCRLSupportingCertificatesFailed for a
// null list.
bool VerifyRevocationListSigner(X509_CRL* list, X509_STORE* store, RevocationListSigner& result);

class ComputersRevokedPolicy : public IndirectRevocationPolicy {
 public:
  // The store is borrowed.
  explicit ComputersRevokedPolicy(X509_STORE* store) : store_(store) {}
  bool AcceptsRevocationList(X509* certificate, X509_CRL* list) override;

 private:
  X509_STORE* store_;
};

// An indirect list in the process-wide revocation store names the
// certificate and its signer chains to the store.
bool IsIndirectlyRevokedByStore(X509* certificate, X509_STORE* store);
