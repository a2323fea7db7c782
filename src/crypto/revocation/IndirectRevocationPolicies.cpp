/*
 * Accepts a revocation list as grounds for an indirect revocation when its signer can be verified:
 * the signer is found among the certificates the list carries, chained to the given store and
 * checked for revocation itself.
 */
#include "crypto/revocation/IndirectRevocationPolicies.h"

#include <openssl/x509v3.h>

#include "crypto/revocation/CRLExtensions.h"
#include "crypto/revocation/RevocationLists.h"
#include "crypto/revocation/RevocationStore.h"
#include "crypto/x509/X509Stores.h"

bool VerifyRevocationListSigner(X509_CRL* list, X509_STORE* store, RevocationListSigner& result) {
  result.supporting = GetCRLSupportingCertificates(list);
  if (!result.supporting || sk_X509_num(result.supporting.get()) == 0) return false;
  result.signer = FindCRLIssuer(list, result.supporting.get());
  if (result.signer == nullptr) return false;
  result.chain = VerifyCertificateChain(store, result.signer, result.supporting.get(), X509_PURPOSE_ANY);
  // Runs after the chain is built because it examines that chain; a revoked certificate in it
  // throws, so true is not reached.
  CheckChainNotRevoked(result.chain.get(), RevocationStore::Instance());
  return true;
}

bool ComputersRevokedPolicy::AcceptsRevocationList(X509*, X509_CRL* list) {
  RevocationListSigner signer;
  return VerifyRevocationListSigner(list, store_, signer);
}

bool IsIndirectlyRevokedByStore(X509* certificate, X509_STORE* store) {
  ComputersRevokedPolicy policy(store);
  return RevocationStore::Instance().IsIndirectlyRevoked(certificate, policy);
}
