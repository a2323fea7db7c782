#include "gather/BuiltInAuthorities.h"

#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "sites/masthead/Masthead.h"
#include "sites/trust/SiteCertificates.h"

bool IsBuiltInAuthorityOfKind(int digestNID, X509* certificate) {
  if (certificate == nullptr) return false;
  try {
    const X509Ptr builtIn = GetBuiltInRegistrar(digestNID);
    return builtIn != nullptr && X509_cmp(builtIn.get(), certificate) == 0;
  } catch (...) {
    // The built-in certificates did not parse: nothing is built in.
    return false;
  }
}

bool IsBuiltInSHA1Authority(X509* certificate) { return IsBuiltInAuthorityOfKind(NID_sha1, certificate); }
bool IsBuiltInSHA256Authority(X509* certificate) { return IsBuiltInAuthorityOfKind(NID_sha256, certificate); }
bool IsBuiltInSHA384Authority(X509* certificate) { return IsBuiltInAuthorityOfKind(NID_sha384, certificate); }

bool HasBuiltInSigningAuthority(const Masthead& masthead, int digestNID) {
  // The masthead's own test compares the same certificate below each root.
  try {
    return masthead.HasRegistrarForDigest(digestNID);
  } catch (...) {
    return false;
  }
}
