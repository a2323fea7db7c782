#pragma once
// The eight built-in certificates: four pairs of re-issued deployment
// authorisation certificates whose two subject names count as one name
// (see NameEquivalence.h). Their base64 DER texts are compiled in from a PEM
// file chosen when the build is configured (VLT_BUILTIN_CERTIFICATES, by
// default the build's test PKI); nothing at run time can change or add to
// them.
//
//   for (const auto& pair : BuildBuiltInCertificates()) ... pair.first, pair.second
#include <openssl/types.h>

#include <vector>

// Base64 of each certificate's DER encoding, in pair order: slots 1 and 2
// form the first pair, 3 and 4 the second, and so on.
extern const char* const BuiltInCertificateTexts[8];

struct BuiltInCertificatePair {
  X509* first;   // borrowed; lives until process exit
  X509* second;  // borrowed; lives until process exit
};

// The four pairs, parsed on the first call. A certificate that does not parse
// throws CreateX509Failed and the next call tries again.
const std::vector<BuiltInCertificatePair>& BuildBuiltInCertificates();
