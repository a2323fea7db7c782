#include "crypto/pkcs7/MultipleSignatures.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string_view>
#include <vector>

#include "crypto/x509/NameEquivalence.h"
#include "crypto/pkcs7/PKCS7Objects.h"

namespace {

constexpr const char* kMultipleSignaturesOID = "1.2.840.113549.1.9.16.2.28";

AlgorithmIdentifierPtr AlgorithmWithNullParameters(int nid) {
  AlgorithmIdentifierPtr algorithm(X509_ALGOR_new());
  ASN1_OBJECT* object = OBJ_nid2obj(nid);
  if (!algorithm || object == nullptr || X509_ALGOR_set0(algorithm.get(), object, V_ASN1_NULL, nullptr) == 0) {
    throw NewPKCS7MultipleSignaturesAttributeFailed();
  }
  return algorithm;
}

// One DER element of the library's type from the cursor, within `end`.
template <class T, class Decode>
T* DecodeElement(const unsigned char*& at, const unsigned char* end, Decode decode) {
  if (at >= end) throw DeserializePKCS7MultipleSignaturesAttributeFailed();
  const unsigned char* p = at;
  T* value = decode(nullptr, &p, static_cast<long>(end - at));
  if (value == nullptr) throw DeserializePKCS7MultipleSignaturesAttributeFailed();
  at = p;
  return value;
}

// An AlgorithmIdentifier from the cursor. The library takes a parameter
// with the end-of-contents tag (0x20 0x00, a constructed "EOC") as a value
// of type EOC, and writes it back as 0x00 0x00: an end-of-contents marker in
// the middle of the SEQUENCE, which no decoder (ours included) reads again.
// Tag 0 is reserved for the marker and never a value, so such a parameter is
// refused here rather than producing an attribute that cannot be read back.
X509_ALGOR* DecodeAlgorithm(const unsigned char*& at, const unsigned char* end) {
  AlgorithmIdentifierPtr algorithm(DecodeElement<X509_ALGOR>(at, end, d2i_X509_ALGOR));
  const ASN1_OBJECT* object = nullptr;
  int parameterType = V_ASN1_UNDEF;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&object, &parameterType, &parameter, algorithm.get());
  if (parameterType == V_ASN1_EOC) throw DeserializePKCS7MultipleSignaturesAttributeFailed();
  return algorithm.release();
}

// The header of a constructed element; its content range, or (for an
// indefinite length) everything up to `end`.
bool ReadHeader(const unsigned char*& at, const unsigned char* end, const unsigned char*& contentEnd) {
  long length = 0;
  int tag = 0;
  int tagClass = 0;
  const unsigned char* p = at;
  const int result = ASN1_get_object(&p, &length, &tag, &tagClass, static_cast<long>(end - at));
  if ((result & 0x80) != 0) throw DeserializePKCS7MultipleSignaturesAttributeFailed();
  const bool indefinite = result == (V_ASN1_CONSTRUCTED | 1);
  at = p;
  contentEnd = indefinite ? end : p + length;
  return indefinite;
}

std::vector<std::uint8_t> EncodeAlgorithm(const X509_ALGOR* algorithm) {
  const int size = i2d_X509_ALGOR(algorithm, nullptr);
  if (size <= 0) throw ASN1Encode_Failed();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  unsigned char* p = out.data();
  if (i2d_X509_ALGOR(algorithm, &p) != size) throw ASN1Encode_Failed();
  return out;
}

std::vector<std::uint8_t> EncodeOctetString(ByteRange bytes) {
  ASN1OctetStringPtr string = MakeASN1OctetString(bytes);
  const int size = i2d_ASN1_OCTET_STRING(string.get(), nullptr);
  if (size <= 0) throw ASN1Encode_Failed();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  unsigned char* p = out.data();
  if (i2d_ASN1_OCTET_STRING(string.get(), &p) != size) throw ASN1Encode_Failed();
  return out;
}

std::vector<std::uint8_t> Sequence(const std::vector<std::vector<std::uint8_t>>& elements) {
  std::size_t length = 0;
  for (const auto& e : elements) length += e.size();
  const int headerSize = ASN1_object_size(1, static_cast<int>(length), V_ASN1_SEQUENCE) - static_cast<int>(length);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(headerSize));
  unsigned char* p = out.data();
  ASN1_put_object(&p, 1, static_cast<int>(length), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  for (const auto& e : elements) out.insert(out.end(), e.begin(), e.end());
  return out;
}

X509* CertificateOf(PKCS7_SIGNER_INFO* signerInfo, stack_st_X509* certificates) {
  X509* found = nullptr;
  for (int i = 0; i < sk_X509_num(certificates); ++i) {
    X509* certificate = sk_X509_value(certificates, i);
    if (certificate != nullptr && SignerInfoMatchesCertificate(signerInfo, certificate)) found = certificate;
  }
  return found;
}

int AlgorithmNID(const X509_ALGOR* algorithm) {
  return algorithm != nullptr && algorithm->algorithm != nullptr ? OBJ_obj2nid(algorithm->algorithm) : NID_undef;
}

}  // namespace

void FreeAlgorithmIdentifier::operator()(X509_ALGOR* algorithm) const noexcept { X509_ALGOR_free(algorithm); }

std::int32_t MultipleSignaturesNID() {
  static const std::int32_t nid = [] {
    const int known = OBJ_txt2nid(kMultipleSignaturesOID);
    if (known != NID_undef) return known;
    const int created = OBJ_create(kMultipleSignaturesOID, "id-smime-aa-multipleSignatures",
                                   "id-smime-aa-multipleSignatures");
    if (created == NID_undef) throw NewPKCS7MultipleSignaturesAttributeFailed();
    return created;
  }();
  return nid;
}

MultipleSignatures MakeMultipleSignatures(const OpenSSLHashValue& value, int bodyHashNID, int signatureNID) {
  MultipleSignatures record;
  record.algID = AlgorithmWithNullParameters(value.GetAlgorithm());
  record.bodyHashAlg = AlgorithmWithNullParameters(bodyHashNID);
  record.signAlg = AlgorithmWithNullParameters(signatureNID);
  const CopiedUString<UTF8> hex = value.ToHexString();
  record.hash = MakeASN1OctetString(ByteRange(hex.Begin(), hex.Begin() + hex.Length()));
  return record;
}

ASN1OctetStringPtr SerializeMultipleSignatures(const MultipleSignatures& record) {
  const std::vector<std::uint8_t> inner =
      Sequence({EncodeAlgorithm(record.algID.get()), EncodeOctetString(ASN1OctetStringBytes(record.hash.get()))});
  const std::vector<std::uint8_t> outer =
      Sequence({EncodeAlgorithm(record.bodyHashAlg.get()), EncodeAlgorithm(record.signAlg.get()),
                EncodeOctetString(ByteRange(inner.data(), inner.data() + inner.size()))});
  return MakeASN1OctetString(ByteRange(outer.data(), outer.data() + outer.size()));
}

MultipleSignatures DeserializeMultipleSignatures(ByteRange der) {
  const unsigned char* at = der.begin;
  const unsigned char* const end = der.end;
  if (at == nullptr || at >= end) throw DeserializePKCS7MultipleSignaturesAttributeFailed();
  const unsigned char* outerEnd = nullptr;
  const bool indefinite = ReadHeader(at, end, outerEnd);
  MultipleSignatures record;
  record.bodyHashAlg.reset(DecodeAlgorithm(at, outerEnd));
  record.signAlg.reset(DecodeAlgorithm(at, outerEnd));
  ASN1OctetStringPtr wrapped(DecodeElement<ASN1_OCTET_STRING>(at, outerEnd, d2i_ASN1_OCTET_STRING));
  const ByteRange innerBytes = ASN1OctetStringBytes(wrapped.get());
  const unsigned char* in = innerBytes.begin;
  if (in == nullptr || in >= innerBytes.end) throw DeserializePKCS7MultipleSignaturesAttributeFailed();
  const unsigned char* innerEnd = nullptr;
  ReadHeader(in, innerBytes.end, innerEnd);
  record.algID.reset(DecodeAlgorithm(in, innerEnd));
  record.hash.reset(DecodeElement<ASN1_OCTET_STRING>(in, innerEnd, d2i_ASN1_OCTET_STRING));
  if (indefinite) {
    if (end - at < 2 || at[0] != 0 || at[1] != 0) throw DeserializePKCS7MultipleSignaturesAttributeFailed();
  } else if (at != outerEnd || outerEnd != end) {
    throw DeserializePKCS7MultipleSignaturesAttributeFailed();
  }
  return record;
}

X509AttributePtr MakeMultipleSignaturesAttribute(const MultipleSignatures& record) {
  ASN1OctetStringPtr value = SerializeMultipleSignatures(record);
  return MakeOctetStringAttribute(MultipleSignaturesNID(), value);
}

void HashSignedAttributesWithoutMultipleSignatures(const stack_st_X509_ATTRIBUTE* attributes, HashSet& digests,
                                                   const HashAlgorithmSet& algorithms) {
  X509AttributeStackPtr kept = NewX509AttributeStack();
  const int nid = MultipleSignaturesNID();
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    const X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(const_cast<X509_ATTRIBUTE*>(attribute))) == nid) continue;
    X509AttributePtr copy = DuplicateX509Attribute(attribute);
    PushX509Attribute(kept.get(), copy);
  }
  std::vector<std::uint8_t> der(SignedAttributesSize(kept.get()));
  ByteCursor out(der.data(), der.data() + der.size());
  WriteSignedAttributes(out, kept.get());
  digests.SetAlgorithms(HashAlgorithmSet(algorithms));
  digests.Begin();
  digests.ReceiveRange(der.data(), out.current);
  digests.End();
}

bool IsPairedSignerInfo(PKCS7_SIGNER_INFO* signerInfo, const MultipleSignatures& record, PKCS7_SIGNER_INFO* candidate,
                        stack_st_X509* certificates) {
  X509* own = CertificateOf(signerInfo, certificates);
  X509* other = CertificateOf(candidate, certificates);
  if (own == nullptr || other == nullptr) return false;
  if (EquivalentNameCompare(X509_get_subject_name(own), X509_get_subject_name(other)) != 0) return false;
  X509_ALGOR* digest = nullptr;
  X509_ALGOR* signature = nullptr;
  PKCS7_SIGNER_INFO_get0_algs(candidate, nullptr, &digest, &signature);
  if (digest == nullptr || signature == nullptr) return false;
  return AlgorithmNID(digest) == AlgorithmNID(record.bodyHashAlg.get()) &&
         AlgorithmNID(signature) == AlgorithmNID(record.signAlg.get());
}

bool CheckMultipleSignatures(stack_st_PKCS7_SIGNER_INFO* signerInfos, PKCS7_SIGNER_INFO* signerInfo,
                             const MultipleSignatures& record, stack_st_X509* certificates) {
  auto* infos = reinterpret_cast<STACK_OF(PKCS7_SIGNER_INFO)*>(signerInfos);
  PKCS7_SIGNER_INFO* sibling = nullptr;
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos) && sibling == nullptr; ++i) {
    PKCS7_SIGNER_INFO* candidate = sk_PKCS7_SIGNER_INFO_value(infos, i);
    if (candidate != nullptr && IsPairedSignerInfo(signerInfo, record, candidate, certificates)) sibling = candidate;
  }
  if (sibling == nullptr) return false;
  const int algorithm = AlgorithmNID(record.algID.get());
  // A digest outside the six cannot be computed: nothing can match.
  if (!IsKnownDigestNID(algorithm)) return false;
  HashSet digests;
  HashSignedAttributesWithoutMultipleSignatures(PKCS7_get_signed_attributes(sibling), digests,
                                                HashAlgorithmSet(algorithm));
  const CopiedUString<UTF8> hex = digests.Find(algorithm)->GetHashValue().ToHexString();
  const ByteRange expected = ASN1OctetStringBytes(record.hash.get());
  return std::string_view(reinterpret_cast<const char*>(hex.Begin()), hex.Length()) ==
         std::string_view(reinterpret_cast<const char*>(expected.begin), static_cast<std::size_t>(expected.end - expected.begin));
}

bool VerifyMultiSignaturesAttributes(stack_st_PKCS7_SIGNER_INFO* signerInfos, PKCS7_SIGNER_INFO* signerInfo,
                                     const HashAlgorithmSet& allowed, stack_st_X509* certificates) {
  const int nid = MultipleSignaturesNID();
  const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_signed_attributes(signerInfo);
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)) != nid) continue;
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    if (value == nullptr || value->type != V_ASN1_OCTET_STRING) throw DeserializePKCS7MultipleSignaturesAttributeFailed();
    const MultipleSignatures record = DeserializeMultipleSignatures(ASN1OctetStringBytes(value->value.octet_string));
    if (!allowed.Contains(AlgorithmNID(record.bodyHashAlg.get()))) continue;
    if (!CheckMultipleSignatures(signerInfos, signerInfo, record, certificates)) throw VerifyMultiSignaturesFailed();
  }
  return true;
}
