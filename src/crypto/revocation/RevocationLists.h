#pragma once
// Certificate revocation lists and stacks of them: making, signing, copying,
// encoding, which certificate signed a list and which of two lists is newer.
// A stack of lists is encoded in the relay's own ASN.1 type X509_CRLStack
// ([1] IMPLICIT SET OF CertificateList), the format of the revocation store
// file.
//
//   X509CRLPtr list = CreateX509_CRL();
//   SetCRLIssuerName(list.get(), X509_get_subject_name(issuer));
//   ... AddX509_REVOKED(list.get(), entry); SortCRL(list.get()); SignCRL(list.get(), key, digest);
//   X509* signer = FindCRLIssuer(list.get(), candidates);  // borrowed, or null
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/x509/CertificateStacks.h"
#include "crypto/setup/CryptoOwners.h"
#include "crypto/setup/OpenSSLError.h"
#include "foundation/streams/ByteStreams.h"

struct stack_st_X509_CRL;

VLT_DECLARE_EXCEPTION(CreateX509_CRL_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(DuplicateX509_CRL_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SetCRLIssuerName_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SetCRLLastUpdate_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SetCRLNextUpdate_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(AddCRLExtension_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(DeleteCRLExtensionsByNID_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(AddX509_REVOKED_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SortCRL_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SignCRL_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(ReadX509_CRLFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(CreateX509_CRLStackFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(AddX509_CRLFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(RemoveX509_CRLFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(ReadX509_CRLStackFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(WriteX509_CRLStackFailed, OpenSSLError);

struct FreeX509Revoked {
  void operator()(X509_REVOKED* entry) const noexcept;
};
using X509RevokedPtr = std::unique_ptr<X509_REVOKED, FreeX509Revoked>;

// Frees every list, then the stack; nothing for null.
struct FreeX509_CRLStack {
  void operator()(stack_st_X509_CRL* stack) const noexcept;
};
using X509_CRLStackPtr = std::unique_ptr<stack_st_X509_CRL, FreeX509_CRLStack>;

X509CRLPtr CreateX509_CRL();
// A deep copy; DuplicateX509_CRL_Failed also for a null list.
X509CRLPtr DuplicateX509_CRL(X509_CRL* list);
void SetCRLIssuerName(X509_CRL* list, const X509_NAME* name);
void SetCRLLastUpdate(X509_CRL* list, const ASN1_TIME* time);
void SetCRLNextUpdate(X509_CRL* list, const ASN1_TIME* time);
// The list's authority key identifier, or null (no list, no extension, or
// one that does not decode).
AuthorityKeyIDPtr GetCRLAuthorityKeyID(X509_CRL* list);
// Appends a copy of the extension.
void AddCRLExtension(X509_CRL* list, X509_EXTENSION* extension);
// Removes every extension of the NID; the others keep their order.
void DeleteCRLExtensionsByNID(X509_CRL* list, int nid);
// On success the list owns the entry and the holder is empty.
void AddX509_REVOKED(X509_CRL* list, X509RevokedPtr& entry);
void SortCRL(X509_CRL* list);
void SignCRL(X509_CRL* list, EVP_PKEY* key, const EVP_MD* digest);
// False for a null key.
bool VerifyCRLSignature(X509_CRL* list, EVP_PKEY* key) noexcept;
// The first certificate of the stack whose subject is the list's issuer,
// whose subject key identifier (when it has one) is the list's key
// identifier, and whose key verifies the list; borrowed from the stack.
X509* FindCRLIssuer(X509_CRL* list, stack_st_X509* certificates) noexcept;
// True when a's lastUpdate is strictly later than b's. An unreadable time of
// a gives false; of b (with a readable) true.
bool IsNewerCRL(X509_CRL* a, X509_CRL* b) noexcept;
std::uint64_t X509_CRLEncodedSize(X509_CRL* list);
// Encodes at `cursor` and advances it; RequirementFailure, with nothing
// written, when the range is too short.
void WriteX509_CRL(std::uint8_t*& cursor, std::uint8_t* end, X509_CRL* list);
// Decodes one DER list into `list`, replacing its content; on failure the
// list is left as it was.
void ReadX509_CRL(ByteRange bytes, X509_CRL* list);
// Lets the library compute and cache a certificate's extensions; nothing
// for null.
void CacheCertificateExtensions(X509* certificate) noexcept;

X509_CRLStackPtr CreateX509_CRLStack();
// On success the stack owns the list and the holder is empty.
void AddX509_CRL(stack_st_X509_CRL* stack, X509CRLPtr& list);
// Deletes that very list (pointer identity) from the stack and hands it to
// the caller.
X509CRLPtr RemoveX509_CRL(stack_st_X509_CRL* stack, X509_CRL* list);
X509_CRLStackPtr DuplicateX509_CRLStack(stack_st_X509_CRL* stack);
std::uint32_t X509_CRLStackEncodedSize(stack_st_X509_CRL* stack);
// Encodes at `cursor` and advances it; RequirementFailure, with nothing
// written, when the range is too short.
void WriteX509_CRLStack(std::uint8_t*& cursor, std::uint8_t* end, stack_st_X509_CRL* stack);
// Decodes one X509_CRLStack value into the stack, which is emptied first and
// stays a valid (empty) stack when the bytes do not decode, or decode to
// lists whose encoding would not read back. The lists taken are those of the
// value's own encoding, the bytes WriteX509_CRLStack writes.
void ReadX509_CRLStack(ByteRange bytes, stack_st_X509_CRL* stack);
std::string X509_CRLStackToBytes(stack_st_X509_CRL* stack);

// The ASN.1 item functions of X509_CRLStack.
stack_st_X509_CRL* d2i_X509_CRLStack(stack_st_X509_CRL** reuse, const unsigned char** in, long length);
int i2d_X509_CRLStack(const stack_st_X509_CRL* stack, unsigned char** out);
stack_st_X509_CRL* X509_CRLStack_new();
void X509_CRLStack_free(stack_st_X509_CRL* stack);
