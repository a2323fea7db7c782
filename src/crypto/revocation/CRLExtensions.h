#pragma once
// The system's own revocation-list extensions and the revocation lookup.
//
// - CRL supporting certificates: the certificates that verify the list
//   itself, encoded as X509Stack (CertificateStacks.h).
// - Indirect revocation list: a second list body (issuer, dates, revoked
//   entries, extensions) inside the list, naming certificates of another
//   issuer. A list may carry several.
//
//   int position = -1;
//   while (X509CRLInfoLegacyPtr body = GetVLTIndirectRevocation(list, position)) ...
//
// Both extension types are registered with the library on first use; the
// library can then encode and decode their values, nothing more.
#include <openssl/types.h>

#include <memory>

#include "crypto/x509/CertificateStacks.h"
#include "crypto/x509/X509Extensions.h"
#include "crypto/x509/X509Stores.h"
#include "foundation/errors/Exceptions.h"

struct stack_st_X509_REVOKED;
struct stack_st_X509_EXTENSION;

// The body of a version 2 list: version (optional), signature algorithm,
// issuer, lastUpdate, nextUpdate (optional), revoked entries (optional) and
// [0] extensions (optional). Re-encoding a decoded body unchanged gives the
// bytes it was read from.
struct X509_CRL_INFO_LEGACY;
X509_CRL_INFO_LEGACY* X509_CRL_INFO_LEGACY_new();
void X509_CRL_INFO_LEGACY_free(X509_CRL_INFO_LEGACY* body);
X509_CRL_INFO_LEGACY* d2i_X509_CRL_INFO_LEGACY(X509_CRL_INFO_LEGACY** reuse, const unsigned char** in, long length);
int i2d_X509_CRL_INFO_LEGACY(const X509_CRL_INFO_LEGACY* body, unsigned char** out);
// The body's issuer, revoked entries and extensions (borrowed; may be null).
const X509_NAME* X509CRLInfoLegacyIssuer(const X509_CRL_INFO_LEGACY* body) noexcept;
stack_st_X509_REVOKED* X509CRLInfoLegacyRevoked(const X509_CRL_INFO_LEGACY* body) noexcept;
stack_st_X509_EXTENSION* X509CRLInfoLegacyExtensions(const X509_CRL_INFO_LEGACY* body) noexcept;

struct FreeX509CRLInfoLegacy {
  void operator()(X509_CRL_INFO_LEGACY* body) const noexcept { X509_CRL_INFO_LEGACY_free(body); }
};
using X509CRLInfoLegacyPtr = std::unique_ptr<X509_CRL_INFO_LEGACY, FreeX509CRLInfoLegacy>;

VLT_DECLARE_EXCEPTION(GetCRLSupportingCertificatesFailed, DebuggableException);
VLT_DECLARE_EXCEPTION(GetVLTIndirectRevocationFailed, DebuggableException);

// Supporting certificates.
int RegisterCRLSupportingCertificatesExtension();
X509ExtensionPtr MakeCRLSupportingCertificatesExtension(stack_st_X509* certificates);
void AddCRLSupportingCertificates(X509_CRL* list, stack_st_X509* certificates);
void DeleteCRLSupportingCertificates(X509_CRL* list);
// The certificates, or null when the list has no such extension, has it more
// than once, or it does not decode. GetCRLSupportingCertificatesFailed for a
// null list.
X509StackPtr GetCRLSupportingCertificates(X509_CRL* list);

// Indirect revocation lists.
int RegisterIndirectRevocationListExtension();
X509ExtensionPtr MakeIndirectRevocationListExtension(X509_CRL_INFO_LEGACY* body);
void AddIndirectRevocationList(X509_CRL* list, X509_CRL_INFO_LEGACY* body);
void DeleteIndirectRevocationLists(X509_CRL* list);
// The next indirect body after `position`, which is set to where it was
// found; null (position -1) when there is none. Start with -1.
// GetVLTIndirectRevocationFailed for a null list.
X509CRLInfoLegacyPtr GetVLTIndirectRevocation(X509_CRL* list, int& position);
X509CRLInfoLegacyPtr GetFirstVLTIndirectRevocation(X509_CRL* list, int& position);

// The first revoked entry with the serial decides: it revokes only when the
// list's extensions hold no critical extension and the entry holds none.
bool IsSerialRevoked(stack_st_X509_REVOKED* revoked, stack_st_X509_EXTENSION* listExtensions,
                     const ASN1_INTEGER* serial) noexcept;
bool IsSerialRevokedInLegacyList(const X509_CRL_INFO_LEGACY* body, const ASN1_INTEGER* serial) noexcept;

// The issuer check of the system's verification stores (the same hook as
// NameTolerantCheckIssued): equivalent issuer names count as equal.
inline int CheckIssuedAllowingEquivalentNames(X509_STORE_CTX* context, X509* certificate, X509* issuer) {
  return NameTolerantCheckIssued(context, certificate, issuer);
}
