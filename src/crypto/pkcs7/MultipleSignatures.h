#pragma once
// The multiple-signatures signed attribute (RFC 5752,
// id-smime-aa-multipleSignatures): a signer who signs one content several
// times with different digests binds the parallel signer infos together.
// The attribute on one signer info names a sibling's digest and signature
// algorithms and carries a digest of the sibling's signed attributes (those
// attributes without any multiple-signatures attribute of their own).
//
// Its value, an OCTET STRING holding:
//   SEQUENCE { bodyHashAlg AlgorithmIdentifier, signAlg AlgorithmIdentifier,
//              OCTET STRING { SEQUENCE { algID AlgorithmIdentifier,
//                                        hash OCTET STRING } } }
// where hash is the lower-case hexadecimal text of the digest, not its bytes.
//
// The check run after a signature verified: every such attribute whose
// body-hash algorithm is one of `allowed` must name a sibling by the same
// signer (equivalent subject names) whose signed-attribute digest matches.
#include <openssl/types.h>

#include <cstdint>
#include <memory>

#include "crypto/x509/ASN1Values.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/digests/HashValue.h"
#include "crypto/setup/OpenSSLError.h"
#include "crypto/x509/X509Attributes.h"

typedef struct pkcs7_signer_info_st PKCS7_SIGNER_INFO;
struct stack_st_PKCS7_SIGNER_INFO;

VLT_DECLARE_EXCEPTION(NewPKCS7MultipleSignaturesAttributeFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(DeserializePKCS7MultipleSignaturesAttributeFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(VerifyMultiSignaturesFailed, OpenSSLError);

struct FreeAlgorithmIdentifier {
  void operator()(X509_ALGOR* algorithm) const noexcept;
};
using AlgorithmIdentifierPtr = std::unique_ptr<X509_ALGOR, FreeAlgorithmIdentifier>;

struct MultipleSignatures {
  AlgorithmIdentifierPtr bodyHashAlg;
  AlgorithmIdentifierPtr signAlg;
  // signAttrsHash
  AlgorithmIdentifierPtr algID;
  ASN1OctetStringPtr hash;
};

// The attribute's NID. The library knows the identifier under another name
// (id-smime-aa-signatureType), so its own NID is used when it has one.
std::int32_t MultipleSignaturesNID();

// bodyHashAlg and signAlg from the NIDs, algID from the value's algorithm
// (OpenSSLNoAlgorithm without one), hash its lower-case hex text; every
// algorithm identifier with NULL parameters.
MultipleSignatures MakeMultipleSignatures(const OpenSSLHashValue& value, int bodyHashNID, int signatureNID);
// The value's DER in a new OCTET STRING.
ASN1OctetStringPtr SerializeMultipleSignatures(const MultipleSignatures& record);
// DeserializePKCS7MultipleSignaturesAttributeFailed for anything that does
// not decode, and for bytes left after a definite-length value.
MultipleSignatures DeserializeMultipleSignatures(ByteRange der);
X509AttributePtr MakeMultipleSignaturesAttribute(const MultipleSignatures& record);

// Builds `digests` for the algorithms and feeds it the DER SET OF the
// attributes without their multiple-signatures attributes.
void HashSignedAttributesWithoutMultipleSignatures(const stack_st_X509_ATTRIBUTE* attributes, HashSet& digests,
                                                   const HashAlgorithmSet& algorithms);
// The candidate is the sibling the record names: both signer infos' certificates
// are among `certificates`, their subjects are equivalent, and the candidate's
// digest and signature algorithms are the record's.
bool IsPairedSignerInfo(PKCS7_SIGNER_INFO* signerInfo, const MultipleSignatures& record, PKCS7_SIGNER_INFO* candidate,
                        stack_st_X509* certificates);
// The first paired sibling's signed-attribute digest, as lower-case hex,
// equals the record's hash byte for byte. An algID outside the six digests
// never matches.
bool CheckMultipleSignatures(stack_st_PKCS7_SIGNER_INFO* signerInfos, PKCS7_SIGNER_INFO* signerInfo,
                             const MultipleSignatures& record, stack_st_X509* certificates);
// True, or VerifyMultiSignaturesFailed (or the decoding failure). Attributes
// whose body-hash algorithm is not in `allowed` are skipped.
bool VerifyMultiSignaturesAttributes(stack_st_PKCS7_SIGNER_INFO* signerInfos, PKCS7_SIGNER_INFO* signerInfo,
                                     const HashAlgorithmSet& allowed, stack_st_X509* certificates);
