#pragma once
// Whether a certificate is one of the relay's built-in signing authorities,
// the certificates directly below the built-in roots, one per digest kind.
// Identity is by content (X509_cmp): a copy parsed afresh from a masthead
// matches when it carries the same DER bytes.
//
//   if (IsBuiltInSHA384Authority(ChainCertificateBelowRoot(chain))) ...
//
// None of them throws or changes the certificate; a null one matches nothing.
#include <openssl/types.h>

class Masthead;

bool IsBuiltInSHA1Authority(X509* certificate);
bool IsBuiltInSHA256Authority(X509* certificate);
bool IsBuiltInSHA384Authority(X509* certificate);
// By the OpenSSL digest number: 64 (SHA-1), 672 (SHA-256), 673 (SHA-384);
// any other number matches nothing.
bool IsBuiltInAuthorityOfKind(int digestNID, X509* certificate);

// Whether, in one of the masthead's verified signer chains, the certificate
// directly below the root is the built-in authority of the digest kind
// (compared as IsBuiltInAuthorityOfKind does). Never throws.
bool HasBuiltInSigningAuthority(const Masthead& masthead, int digestNID);
