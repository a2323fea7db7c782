#pragma once
// Decides whether a revocation list that names a certificate indirectly (in
// an indirect revocation entry for the certificate's issuer) may revoke it.
// The revocation store asks the policy about each such list; an exception of
// the policy counts as a refusal.
#include <openssl/types.h>

class IndirectRevocationPolicy {
 public:
  virtual ~IndirectRevocationPolicy() = default;
  virtual bool AcceptsRevocationList(X509* certificate, X509_CRL* list) = 0;
};
