/*
 * Builds, signs, compares and encodes revocation lists, singly and in stacks, on top of the crypto
 * library. Library failures mostly become exceptions of their own type, while the lookups and
 * comparisons marked noexcept answer false or null instead. Ownership passes through the smart
 * pointers: a holder is released only once the library has taken the object. Writers measure the
 * encoding first and check the room before they write; readers decode into a fresh object first
 * and only then fill the caller's.
 */
#include "crypto/revocation/RevocationLists.h"

#include <openssl/asn1t.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <limits>
#include <utility>

#include "crypto/x509/ASN1Values.h"
#include "crypto/x509/Keys.h"
#include "crypto/x509/ReencodedStacks.h"

// X509_CRLStack ::= [1] IMPLICIT SET OF CertificateList. The library writes a
// SET OF in ascending order of the element encodings, as DER requires; the
// in-memory stack keeps its own order.
ASN1_ITEM_TEMPLATE(X509_CRLStack) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF | ASN1_TFLG_IMPTAG | ASN1_TFLG_CONTEXT,
                                                          1, X509_CRLStack, X509_CRL)
ASN1_ITEM_TEMPLATE_END(X509_CRLStack)

stack_st_X509_CRL* d2i_X509_CRLStack(stack_st_X509_CRL** reuse, const unsigned char** in, long length) {
  return reinterpret_cast<stack_st_X509_CRL*>(
      ASN1_item_d2i(reinterpret_cast<ASN1_VALUE**>(reuse), in, length, ASN1_ITEM_rptr(X509_CRLStack)));
}
int i2d_X509_CRLStack(const stack_st_X509_CRL* stack, unsigned char** out) {
  return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(stack), out, ASN1_ITEM_rptr(X509_CRLStack));
}
stack_st_X509_CRL* X509_CRLStack_new() {
  return reinterpret_cast<stack_st_X509_CRL*>(ASN1_item_new(ASN1_ITEM_rptr(X509_CRLStack)));
}
void X509_CRLStack_free(stack_st_X509_CRL* stack) {
  ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(stack), ASN1_ITEM_rptr(X509_CRLStack));
}

namespace {

long RangeLength(ByteRange bytes) {
  // The decoders take a signed 32-bit count.
  return bytes.end > bytes.begin ? static_cast<long>(static_cast<std::int32_t>(bytes.end - bytes.begin)) : 0;
}

// Turns a missing or unconvertible time into false, so that IsNewerCRL can stay noexcept; out is
// then not to be used.
bool ReadLastUpdate(X509_CRL* list, DateTime& out) noexcept {
  const ASN1_TIME* time = list != nullptr ? X509_CRL_get0_lastUpdate(list) : nullptr;
  if (time == nullptr) return false;
  try {
    out = DateTimeFromASN1Time(time);
    return true;
  } catch (...) {
    return false;
  }
}

// Frees the lists but keeps the stack itself, which belongs to the caller and must stay usable.
void EmptyCRLStack(stack_st_X509_CRL* stack) {
  while (sk_X509_CRL_num(stack) > 0) X509_CRL_free(sk_X509_CRL_pop(stack));
}

}  // namespace

void FreeX509Revoked::operator()(X509_REVOKED* entry) const noexcept { X509_REVOKED_free(entry); }
void FreeX509_CRLStack::operator()(stack_st_X509_CRL* stack) const noexcept { sk_X509_CRL_pop_free(stack, X509_CRL_free); }

X509CRLPtr CreateX509_CRL() {
  X509CRLPtr list(X509_CRL_new());
  if (!list) throw CreateX509_CRL_Failed();
  return list;
}

X509CRLPtr DuplicateX509_CRL(X509_CRL* list) {
  X509CRLPtr copy(list != nullptr ? X509_CRL_dup(list) : nullptr);
  if (!copy) throw DuplicateX509_CRL_Failed();
  return copy;
}

void SetCRLIssuerName(X509_CRL* list, const X509_NAME* name) {
  if (X509_CRL_set_issuer_name(list, name) == 0) throw SetCRLIssuerName_Failed();
}

void SetCRLLastUpdate(X509_CRL* list, const ASN1_TIME* time) {
  if (X509_CRL_set1_lastUpdate(list, time) == 0) throw SetCRLLastUpdate_Failed();
}

void SetCRLNextUpdate(X509_CRL* list, const ASN1_TIME* time) {
  if (X509_CRL_set1_nextUpdate(list, time) == 0) throw SetCRLNextUpdate_Failed();
}

// Two key identifier extensions in one list also give null, because the lookup passes no index to
// step through them.
AuthorityKeyIDPtr GetCRLAuthorityKeyID(X509_CRL* list) {
  if (list == nullptr) return nullptr;
  return AuthorityKeyIDPtr(
      static_cast<AUTHORITY_KEYID*>(X509_CRL_get_ext_d2i(list, NID_authority_key_identifier, nullptr, nullptr)));
}

void AddCRLExtension(X509_CRL* list, X509_EXTENSION* extension) {
  if (X509_CRL_add_ext(list, extension, -1) == 0) throw AddCRLExtension_Failed();
}

void DeleteCRLExtensionsByNID(X509_CRL* list, int nid) {
  // An NID the library does not know throws here, before anything is deleted.
  const ASN1_OBJECT* object = OBJ_nid2obj(nid);
  if (object == nullptr) throw DeleteCRLExtensionsByNID_Failed();
  // Runs from the back because a deletion moves the later extensions down. With matches at 1 and
  // 2, a forward loop would delete 1, find the second match moved to 1 and step past it.
  for (int i = X509_CRL_get_ext_count(list) - 1; i >= 0; --i) {
    if (OBJ_cmp(X509_EXTENSION_get_object(X509_CRL_get_ext(list, i)), object) == 0)
      X509_EXTENSION_free(X509_CRL_delete_ext(list, i));
  }
}

void AddX509_REVOKED(X509_CRL* list, X509RevokedPtr& entry) {
  if (X509_CRL_add0_revoked(list, entry.get()) == 0) throw AddX509_REVOKED_Failed();
  // Released only after success: on failure the holder still owns the entry and frees it, and on
  // success keeping it would free the entry twice.
  entry.release();
}

void SortCRL(X509_CRL* list) {
  if (X509_CRL_sort(list) == 0) throw SortCRL_Failed();
}

// The signature covers the encoded body, so entries, extensions, dates and sorting must be final
// before this call; a later change needs a new signature.
void SignCRL(X509_CRL* list, EVP_PKEY* key, const EVP_MD* digest) {
  if (X509_CRL_sign(list, key, digest) == 0) throw SignCRL_Failed();
}

bool VerifyCRLSignature(X509_CRL* list, EVP_PKEY* key) noexcept {
  // The library returns 0 for a wrong signature and a negative value for an error, so only a
  // positive result counts.
  return key != nullptr && X509_CRL_verify(list, key) > 0;
}

X509* FindCRLIssuer(X509_CRL* list, stack_st_X509* certificates) noexcept {
  if (list == nullptr || certificates == nullptr) return nullptr;
  // Owns the key identifier that keyID points into, so it has to live through the whole loop. If
  // reading it throws, it stays empty and the name and signature decide alone.
  AuthorityKeyIDPtr authority;
  try {
    authority = GetCRLAuthorityKeyID(list);
  } catch (...) {
  }
  const ASN1_OCTET_STRING* keyID = authority ? authority->keyid : nullptr;
  const X509_NAME* issuer = X509_CRL_get_issuer(list);
  for (int i = 0; i < sk_X509_num(certificates); ++i) {
    X509* candidate = sk_X509_value(certificates, i);
    try {
      if (candidate == nullptr || X509_NAME_cmp(X509_get_subject_name(candidate), issuer) != 0) continue;
      if (keyID != nullptr) {
        CacheCertificateExtensions(candidate);
        const ASN1_OCTET_STRING* subjectKeyID = X509_get0_subject_key_id(candidate);
        // A certificate is ruled out here only when both identifiers exist and differ; if either
        // is missing, the signature check below decides. Several certificates may share a subject
        // name, as after a key change, so the loop goes on to the next one.
        if (subjectKeyID != nullptr && ASN1_OCTET_STRING_cmp(subjectKeyID, keyID) != 0) continue;
      }
      EVPKeyPtr key = GetCertificatePublicKey(candidate);
      if (VerifyCRLSignature(list, key.get())) return candidate;
    } catch (...) {
      // A certificate that cannot be tested is not the signer.
    }
  }
  return nullptr;
}

// Equal times give false in both directions, so neither list is newer than the other. Two
// unreadable times also give false, since a is tested first.
bool IsNewerCRL(X509_CRL* a, X509_CRL* b) noexcept {
  DateTime ta, tb;
  if (!ReadLastUpdate(a, ta)) return false;
  if (!ReadLastUpdate(b, tb)) return true;
  return tb < ta;
}

std::uint64_t X509_CRLEncodedSize(X509_CRL* list) {
  // With a null output the library only computes the length; an error gives zero or less and is
  // reported as size 0.
  int n = i2d_X509_CRL(list, nullptr);
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

void WriteX509_CRL(std::uint8_t*& cursor, std::uint8_t* end, X509_CRL* list) {
  std::uint64_t size = X509_CRLEncodedSize(list);
  VLT_REQUIRE(size > 0 && cursor <= end && static_cast<std::uint64_t>(end - cursor) >= size);
  // The library advances cursor itself by the bytes written. A list of 600 bytes with 500 left has
  // already failed the check above, with cursor unmoved.
  i2d_X509_CRL(list, &cursor);
}

void ReadX509_CRL(ByteRange bytes, X509_CRL* list) {
  // Decoded into a list of its own and swapped in, so that a failure leaves
  // the caller's list as it was rather than freed by the library.
  const unsigned char* p = bytes.begin;
  X509CRLPtr decoded(d2i_X509_CRL(nullptr, &p, RangeLength(bytes)));
  if (!decoded) throw ReadX509_CRLFailed();
  unsigned char* der = nullptr;
  int n = i2d_X509_CRL(decoded.get(), &der);
  // Decoding moves the pointer it is given, so it works on q and der keeps the start of the buffer
  // for OPENSSL_free.
  const unsigned char* q = der;
  X509_CRL* target = list;
  bool ok = n > 0 && d2i_X509_CRL(&target, &q, n) == list;
  OPENSSL_free(der);
  if (!ok) throw ReadX509_CRLFailed();
}

void CacheCertificateExtensions(X509* certificate) noexcept {
  // A purpose of -1 asks for no purpose check; the call is made only for the extension data it
  // caches.
  if (certificate != nullptr) X509_check_purpose(certificate, -1, 0);
}

X509_CRLStackPtr CreateX509_CRLStack() {
  X509_CRLStackPtr stack(sk_X509_CRL_new_null());
  if (!stack) throw CreateX509_CRLStackFailed();
  return stack;
}

void AddX509_CRL(stack_st_X509_CRL* stack, X509CRLPtr& list) {
  if (sk_X509_CRL_push(stack, list.get()) == 0) throw AddX509_CRLFailed();
  list.release();
}

X509CRLPtr RemoveX509_CRL(stack_st_X509_CRL* stack, X509_CRL* list) {
  // The library only unlinks the list and does not free it, so the returned pointer becomes its
  // owner. An equal copy of the list is not found.
  X509_CRL* removed = sk_X509_CRL_delete_ptr(stack, list);
  if (removed == nullptr) throw RemoveX509_CRLFailed();
  return X509CRLPtr(removed);
}

// Each list is copied in depth, so the two stacks share nothing. If a copy fails, the exception
// frees the lists copied so far and leaves the source untouched. A null source gives an empty
// stack.
X509_CRLStackPtr DuplicateX509_CRLStack(stack_st_X509_CRL* stack) {
  X509_CRLStackPtr copy = CreateX509_CRLStack();
  for (int i = 0; i < sk_X509_CRL_num(stack); ++i) {
    X509CRLPtr list = DuplicateX509_CRL(sk_X509_CRL_value(stack, i));
    AddX509_CRL(copy.get(), list);
  }
  return copy;
}

std::uint32_t X509_CRLStackEncodedSize(stack_st_X509_CRL* stack) {
  // An empty stack still encodes to two bytes, the tag and a zero length, so 0 stands for a null
  // stack or an error and not for an empty one.
  int n = i2d_X509_CRLStack(stack, nullptr);
  return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

void WriteX509_CRLStack(std::uint8_t*& cursor, std::uint8_t* end, stack_st_X509_CRL* stack) {
  std::uint32_t size = X509_CRLStackEncodedSize(stack);
  if (size == 0) throw WriteX509_CRLStackFailed();
  VLT_REQUIRE(cursor <= end && static_cast<std::uint64_t>(end - cursor) >= size);
  if (i2d_X509_CRLStack(stack, &cursor) <= 0) throw WriteX509_CRLStackFailed();
}

void ReadX509_CRLStack(ByteRange bytes, stack_st_X509_CRL* stack) {
  EmptyCRLStack(stack);
  const unsigned char* p = bytes.begin;
  // Decoded into a stack of its own: the library frees the stack it was
  // decoding into when the bytes turn out bad.
  X509_CRLStackPtr decoded(d2i_X509_CRLStack(nullptr, &p, RangeLength(bytes)));
  if (!decoded) throw ReadX509_CRLStackFailed();
  // What WriteX509_CRLStack writes of the stack taken must read back: taken
  // from the store file, a list that does not would be saved in a form that
  // fails to load at the next start, and the whole store with it.
  decoded = RereadFromOwnEncoding(decoded, i2d_X509_CRLStack, d2i_X509_CRLStack);
  if (!decoded) throw ReadX509_CRLStackFailed();
  while (sk_X509_CRL_num(decoded.get()) > 0) {
    // Taking from the front and appending at the back keeps the order. Between the two calls
    // neither stack owns the list, so a failed push has to free it here; the stack is then emptied
    // so that no partial result remains.
    X509_CRL* list = sk_X509_CRL_shift(decoded.get());
    if (sk_X509_CRL_push(stack, list) <= 0) {
      X509_CRL_free(list);
      EmptyCRLStack(stack);
      throw ReadX509_CRLStackFailed();
    }
  }
}

std::string X509_CRLStackToBytes(stack_st_X509_CRL* stack) {
  std::uint32_t size = X509_CRLStackEncodedSize(stack);
  std::string bytes(size, '\0');
  // A stack that cannot be encoded gives an empty string here, where WriteX509_CRLStack would
  // throw.
  if (size == 0) return bytes;
  auto* cursor = reinterpret_cast<std::uint8_t*>(bytes.data());
  // The end is computed before the call advances cursor, and the string has exactly the measured
  // size, so the encoding fills it completely.
  WriteX509_CRLStack(cursor, cursor + size, stack);
  return bytes;
}
