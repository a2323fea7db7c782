#pragma once
// What site certificates say about their sites, where a verified chain holds
// its registrar and site certificate, and the three built-in roots.
//
// Site facts are subject entries of the attribute type "name" (2.5.4.41),
// each the field's prefix directly followed by its value:
// "GatherURL:http://relay:52311/cgi-bin/vxgather/actionsite".
//
//   ByteRange url = GetGatherURLField(siteCertificate);
//   X509* registrar = ChainCertificateBelowRoot(chain);   // leaf-first chain
//
// Caveat: a field is taken from the first "name" entry with its prefix, raw
// (no trimming, no character-set conversion); a field no entry carries is
// empty, which callers cannot tell from an empty value.
#include <openssl/types.h>

#include "crypto/setup/CryptoOwners.h"
#include "foundation/streams/ByteStreams.h"

// The value after `prefix` of the first matching "name" entry; empty for a
// null certificate or no such entry. Borrowed from the certificate.
ByteRange GetSubjectField(X509* certificate, const char* prefix);
ByteRange GetGatherURLField(X509* certificate);
ByteRange GetServerField(X509* certificate);
ByteRange GetHashField(X509* certificate);
ByteRange GetSitenameField(X509* certificate);
ByteRange GetTypeField(X509* certificate);

// The "Type:" field is empty or exactly "Administrator".
bool IsAdministrator(X509* certificate);
bool IsServerSigningCertificate(X509* certificate);
bool IsCustomServerTLSCertificate(X509* certificate);

// Positions in a verified chain (signer first, root last); null when the
// chain is too short. Borrowed from the chain.
X509* ChainRoot(stack_st_X509* chain);
X509* ChainCertificateBelowRoot(stack_st_X509* chain);
X509* ChainCertificateTwoBelowRoot(stack_st_X509* chain);

// Base64 DER of the SHA-1, SHA-256 and SHA-384 roots, in that order.
extern const char* const BuiltInRootTexts[3];

// New references to the built-in "Site Authorization" roots, compiled in
// from a PEM file chosen when the build is configured (by default the build's
// test PKI). CreateX509Failed when one does not parse.
X509Ptr GetBuiltInRootSHA1();
X509Ptr GetBuiltInRootSHA256();
X509Ptr GetBuiltInRootSHA384();
// Base64 DER of the action-site registrars below the SHA-1, SHA-256 and
// SHA-384 roots, in that order.
extern const char* const BuiltInRegistrarTexts[3];
// New references to the built-in action-site registrars, chosen by their
// signature digest NID (SHA-1, SHA-256, SHA-384); null for any other NID.
X509Ptr GetBuiltInRegistrar(int digestNID);

// The certificate is the built-in root of its own signature digest (SHA-256
// or SHA-384).
bool IsBuiltInRootForSignatureDigest(X509* certificate);

// Takes the first certificate of the stack that the built-in action-site
// registrar of the digest (NID) issued out of it and releases it; false when
// none was issued by it, or the digest has no registrar. Whether a
// certificate was issued is the crypto library's test (names, key
// identifiers and the issuer's key usage), without a signature check.
bool RemoveRegistrarIssued(stack_st_X509* certificates, int digestNID);
// A certificate of the stack is signed with that digest (NID); a null
// stack holds none.
bool HasCertificateSignedWith(stack_st_X509* certificates, int digestNID);
