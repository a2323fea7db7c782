/*
 * Puts two private extension types into certificate revocation lists, reads them back and answers
 * whether a serial number is revoked. Each type has one process-wide registration object; the
 * make, add, delete and get functions go through it first, because it supplies the NID and lets
 * the library encode or decode the value. A value is built as an extension and then added to a
 * list, which must happen before the list is signed. Indirect bodies come back one at a time
 * through a position the caller keeps, and their entries and extensions then feed the serial
 * lookup.
 */
#include "crypto/revocation/CRLExtensions.h"

#include <openssl/asn1t.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "crypto/x509/PrivateObjects.h"
#include "crypto/revocation/RevocationLists.h"

// The ASN.1 template below refers to these fields by member name, so the order on the wire is the
// template's and not the struct's. The pointer of an optional part stays null when the part is
// absent.
struct X509_CRL_INFO_LEGACY {
  ASN1_INTEGER* version;
  X509_ALGOR* sig_alg;
  X509_NAME* issuer;
  ASN1_TIME* lastUpdate;
  ASN1_TIME* nextUpdate;
  STACK_OF(X509_REVOKED)* revoked;
  STACK_OF(X509_EXTENSION)* extensions;
  // Holds the bytes the body was decoded from. The encoder writes them back as long as they are
  // not marked modified, so a field changed in place after decoding does not show in the output
  // without that mark.
  ASN1_ENCODING enc;
};

ASN1_SEQUENCE_enc(X509_CRL_INFO_LEGACY, enc, nullptr) = {
    ASN1_OPT(X509_CRL_INFO_LEGACY, version, ASN1_INTEGER),
    ASN1_SIMPLE(X509_CRL_INFO_LEGACY, sig_alg, X509_ALGOR),
    ASN1_SIMPLE(X509_CRL_INFO_LEGACY, issuer, X509_NAME),
    ASN1_SIMPLE(X509_CRL_INFO_LEGACY, lastUpdate, ASN1_TIME),
    ASN1_OPT(X509_CRL_INFO_LEGACY, nextUpdate, ASN1_TIME),
    ASN1_SEQUENCE_OF_OPT(X509_CRL_INFO_LEGACY, revoked, X509_REVOKED),
    ASN1_EXP_SEQUENCE_OF_OPT(X509_CRL_INFO_LEGACY, extensions, X509_EXTENSION, 0),
} ASN1_SEQUENCE_END_enc(X509_CRL_INFO_LEGACY, X509_CRL_INFO_LEGACY)

X509_CRL_INFO_LEGACY* X509_CRL_INFO_LEGACY_new() {
  return reinterpret_cast<X509_CRL_INFO_LEGACY*>(ASN1_item_new(ASN1_ITEM_rptr(X509_CRL_INFO_LEGACY)));
}
void X509_CRL_INFO_LEGACY_free(X509_CRL_INFO_LEGACY* body) {
  ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(body), ASN1_ITEM_rptr(X509_CRL_INFO_LEGACY));
}
X509_CRL_INFO_LEGACY* d2i_X509_CRL_INFO_LEGACY(X509_CRL_INFO_LEGACY** reuse, const unsigned char** in, long length) {
  return reinterpret_cast<X509_CRL_INFO_LEGACY*>(
      ASN1_item_d2i(reinterpret_cast<ASN1_VALUE**>(reuse), in, length, ASN1_ITEM_rptr(X509_CRL_INFO_LEGACY)));
}
int i2d_X509_CRL_INFO_LEGACY(const X509_CRL_INFO_LEGACY* body, unsigned char** out) {
  return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(body), out, ASN1_ITEM_rptr(X509_CRL_INFO_LEGACY));
}

const X509_NAME* X509CRLInfoLegacyIssuer(const X509_CRL_INFO_LEGACY* body) noexcept {
  return body != nullptr ? body->issuer : nullptr;
}
stack_st_X509_REVOKED* X509CRLInfoLegacyRevoked(const X509_CRL_INFO_LEGACY* body) noexcept {
  return body != nullptr ? body->revoked : nullptr;
}
stack_st_X509_EXTENSION* X509CRLInfoLegacyExtensions(const X509_CRL_INFO_LEGACY* body) noexcept {
  return body != nullptr ? body->extensions : nullptr;
}

namespace {

// An extension type of the system: its NID is taken from the private object
// registry first; adding the type to the library's table is a second step
// that a later call retries when it failed.
class PrivateExtensionType {
 public:
  PrivateExtensionType(int (*nid)(), const ASN1_ITEM* (*item)()) : nid_(nid), item_(item) {}

  // The lock covers both steps, so threads that arrive together on first use take the NID once and
  // add the type once.
  int Register() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Zero means the NID has not been obtained yet; if nid_ throws it stays zero and the next call
    // starts over.
    if (method_.ext_nid == 0) {
      method_.ext_nid = nid_();
      method_.it = item_;  // the library calls it to reach the item
    }
    if (!added_) {
      RegisterX509ExtensionType(&method_);
      added_ = true;
    }
    return method_.ext_nid;
  }

 private:
  std::mutex mutex_;
  int (*nid_)();
  const ASN1_ITEM* (*item_)();
  X509V3_EXT_METHOD method_{};  // lives as long as the process: the library keeps a pointer to it
  bool added_ = false;
};

const ASN1_ITEM* SupportingCertificatesItem() { return X509Stack_it(); }
const ASN1_ITEM* IndirectListItem() { return ASN1_ITEM_rptr(X509_CRL_INFO_LEGACY); }

// Allocated once and never deleted, so no destructor at exit can take method_ away while the
// library still points to it.
PrivateExtensionType& SupportingCertificatesType() {
  static PrivateExtensionType* type = new PrivateExtensionType(&VLTCRLSupportingCertificatesNID, &SupportingCertificatesItem);
  return *type;
}

PrivateExtensionType& IndirectListType() {
  static PrivateExtensionType* type = new PrivateExtensionType(&VLTIndirectRevocationListNID, &IndirectListItem);
  return *type;
}

// A null stack counts as -1 elements, so absent extensions give false.
bool HasCriticalExtension(const STACK_OF(X509_EXTENSION)* extensions) {
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i)
    if (X509_EXTENSION_get_critical(sk_X509_EXTENSION_value(extensions, i)) > 0) return true;
  return false;
}

}  // namespace

int RegisterCRLSupportingCertificatesExtension() { return SupportingCertificatesType().Register(); }

X509ExtensionPtr MakeCRLSupportingCertificatesExtension(stack_st_X509* certificates) {
  return MakeX509Extension(RegisterCRLSupportingCertificatesExtension(), false, certificates);
}

void AddCRLSupportingCertificates(X509_CRL* list, stack_st_X509* certificates) {
  X509ExtensionPtr extension = MakeCRLSupportingCertificatesExtension(certificates);
  AddCRLExtension(list, extension.get());
}

void DeleteCRLSupportingCertificates(X509_CRL* list) {
  DeleteCRLExtensionsByNID(list, RegisterCRLSupportingCertificatesExtension());
}

X509StackPtr GetCRLSupportingCertificates(X509_CRL* list) {
  if (list == nullptr) throw GetCRLSupportingCertificatesFailed();
  // Registration comes before the lookup because the library decodes a value by the type
  // registered for its NID.
  int nid = RegisterCRLSupportingCertificatesExtension();
  return X509StackPtr(static_cast<stack_st_X509*>(X509_CRL_get_ext_d2i(list, nid, nullptr, nullptr)));
}

int RegisterIndirectRevocationListExtension() { return IndirectListType().Register(); }

X509ExtensionPtr MakeIndirectRevocationListExtension(X509_CRL_INFO_LEGACY* body) {
  return MakeX509Extension(RegisterIndirectRevocationListExtension(), false, body);
}

void AddIndirectRevocationList(X509_CRL* list, X509_CRL_INFO_LEGACY* body) {
  X509ExtensionPtr extension = MakeIndirectRevocationListExtension(body);
  AddCRLExtension(list, extension.get());
}

void DeleteIndirectRevocationLists(X509_CRL* list) {
  DeleteCRLExtensionsByNID(list, RegisterIndirectRevocationListExtension());
}

// Each search starts just after position, so the loop moves forward and ends. With indirect lists
// at extensions 2 and 5, the first of them undecodable, a start at -1 finds 2, skips it and
// returns the body at 5 with position 5. The next call finds nothing, sets position to -1 and
// returns null; a further call would begin again from the front.
X509CRLInfoLegacyPtr GetVLTIndirectRevocation(X509_CRL* list, int& position) {
  if (list == nullptr) throw GetVLTIndirectRevocationFailed();
  int nid = RegisterIndirectRevocationListExtension();
  // An occurrence that does not decode is skipped, not taken for the end.
  for (;;) {
    int at = X509_CRL_get_ext_by_NID(list, nid, position);
    if (at < 0) {
      position = -1;
      return nullptr;
    }
    position = at;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_CRL_get_ext(list, at));
    const unsigned char* p = ASN1_STRING_get0_data(data);
    if (X509_CRL_INFO_LEGACY* body = d2i_X509_CRL_INFO_LEGACY(nullptr, &p, ASN1_STRING_length(data)))
      return X509CRLInfoLegacyPtr(body);
  }
}

X509CRLInfoLegacyPtr GetFirstVLTIndirectRevocation(X509_CRL* list, int& position) {
  position = -1;
  return GetVLTIndirectRevocation(list, position);
}

bool IsSerialRevoked(stack_st_X509_REVOKED* revoked, stack_st_X509_EXTENSION* listExtensions,
                     const ASN1_INTEGER* serial) noexcept {
  if (serial == nullptr) return false;
  // Entries are compared one by one, so the stack need not be sorted; a null stack runs no round
  // and gives false.
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    const X509_REVOKED* entry = sk_X509_REVOKED_value(revoked, i);
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(entry), serial) != 0) continue;
    // An extension we may not understand could narrow or void the list:
    // a critical one anywhere means the entry revokes nothing.
    if (HasCriticalExtension(listExtensions)) return false;
    // Reached when the list's own extensions hold nothing critical; a non-critical extension on
    // the entry, such as a reason code, does not stop the revocation.
    return !HasCriticalExtension(X509_REVOKED_get0_extensions(entry));
  }
  return false;
}

bool IsSerialRevokedInLegacyList(const X509_CRL_INFO_LEGACY* body, const ASN1_INTEGER* serial) noexcept {
  return body != nullptr && IsSerialRevoked(body->revoked, body->extensions, serial);
}
