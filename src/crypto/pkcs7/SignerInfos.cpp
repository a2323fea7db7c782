/*
 * Creates, encodes and decodes PKCS#7 signer infos, and makes and checks raw signatures. The
 * central path encodes a set of attributes, signs that encoding and stores both attributes and
 * signature in a new signer info. The functions that write to a cursor check the free room first
 * and move the cursor only after success.
 */
#include "crypto/pkcs7/SignerInfos.h"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "crypto/x509/ASN1Values.h"
#include "crypto/setup/CryptoSetup.h"

namespace {

struct FreeDigestContext {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, FreeDigestContext>;

DigestContextPtr NewDigestContext() {
  DigestContextPtr context(EVP_MD_CTX_new());
  if (!context) throw AutoEVP_MD_CTX_new_Failed();
  return context;
}

}  // namespace

PKCS7SignerInfoPtr CreateSignerInfo() {
  PKCS7SignerInfoPtr signerInfo(PKCS7_SIGNER_INFO_new());
  if (!signerInfo) throw CreatePKCS7_SIGNER_INFOFailed();
  return signerInfo;
}

void SetSignerInfo(PKCS7_SIGNER_INFO* signerInfo, X509* certificate, EVP_PKEY* key, const EVP_MD* digest) {
  // PKCS7_SIGNER_INFO_set takes issuer and serial from the certificate and the algorithm from the
  // key without comparing the two, so a mismatch has to be caught before it.
  CheckCertificatePrivateKey(certificate, key);
  if (PKCS7_SIGNER_INFO_set(signerInfo, certificate, key, digest) <= 0) throw SetSignerInfoFailed();
}

PKCS7SignerInfoPtr NewSignerInfo(X509* certificate, EVP_PKEY* key, const EVP_MD* digest) {
  PKCS7SignerInfoPtr signerInfo = CreateSignerInfo();
  SetSignerInfo(signerInfo.get(), certificate, key, digest);
  return signerInfo;
}

// The signature is made over the DER bytes first and stored last. The stack must not change
// between encoding and storing, or the stored attributes would no longer match what was signed.
PKCS7SignerInfoPtr MakeSignerInfoWithSignedAttributes(X509AttributeStackPtr attributes, X509* certificate,
                                                      EVP_PKEY* key, const EVP_MD* digest) {
  std::vector<std::uint8_t> der(SignedAttributesSize(attributes.get()));
  ByteCursor encoded(der.data(), der.data() + der.size());
  WriteSignedAttributes(encoded, attributes.get());
  std::vector<std::uint8_t> signature(KeySize(key));
  ByteCursor out(signature.data(), signature.data() + signature.size());
  MakeSignedHash(out, ByteRange(der.data(), encoded.current), digest, key);
  PKCS7SignerInfoPtr signerInfo = NewSignerInfo(certificate, key, digest);
  // The signer info takes the stack over.
  if (PKCS7_set_signed_attributes(signerInfo.get(), attributes.get()) == 0) throw SetSignerInfoFailed();
  // PKCS7_set_signed_attributes copies; ours is freed by its owner.
  ASN1OctetStringSet(signerInfo->enc_digest, ByteRange(signature.data(), out.current));
  return signerInfo;
}

std::uint64_t SignerInfoSize(PKCS7_SIGNER_INFO* signerInfo) {
  const int size = i2d_PKCS7_SIGNER_INFO(signerInfo, nullptr);
  if (size <= 0) throw PKCS7SignerInfoWrittenSizeBoundFailed();
  return static_cast<std::uint64_t>(size);
}

void WriteSignerInfo(ByteCursor& out, PKCS7_SIGNER_INFO* signerInfo) {
  // The encoder is not told where the buffer ends, so a separate sizing pass checks the room. It
  // advances the copy in `at`, which leaves the caller's cursor in place on failure.
  if (SignerInfoSize(signerInfo) > out.Remaining()) throw WritePKCS7SignerInfoFailed();
  unsigned char* at = out.current;
  const int written = i2d_PKCS7_SIGNER_INFO(signerInfo, &at);
  if (written <= 0) throw WritePKCS7SignerInfoFailed();
  out.current += written;
}

PKCS7SignerInfoPtr ReadSignerInfo(ByteRange& in) {
  if (in.begin == nullptr || in.end <= in.begin) throw ReadPKCS7SignerInfoFailed();
  const unsigned char* at = in.begin;
  PKCS7SignerInfoPtr signerInfo(d2i_PKCS7_SIGNER_INFO(nullptr, &at, static_cast<long>(in.end - in.begin)));
  if (!signerInfo) throw ReadPKCS7SignerInfoFailed();
  // Moves only after a successful decode, so a failed read leaves the caller's range as it was,
  // and infos stored back to back can be read by repeated calls.
  in.begin = at;
  return signerInfo;
}

std::uint64_t KeySize(EVP_PKEY* key) {
  const int size = EVP_PKEY_get_size(key);
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

void MakeSignedHash(ByteCursor& out, ByteRange data, const EVP_MD* digest, EVP_PKEY* key) {
  const std::uint64_t size = KeySize(key);
  // EVP_SignFinal gets no buffer length, so room for the largest signature is demanded even when
  // the real one is shorter. An ECDSA P-256 key needs 72 free bytes though its signatures are
  // often 70 or 71; the cursor then moves by the real length.
  if (size == 0 || out.Remaining() < size) throw MakeSignedHashFailed();
  DigestContextPtr context = NewDigestContext();
  unsigned int length = 0;
  if (EVP_SignInit_ex(context.get(), digest, nullptr) != 1 ||
      EVP_SignUpdate(context.get(), data.begin, static_cast<std::size_t>(data.end - data.begin)) != 1 ||
      EVP_SignFinal(context.get(), out.current, &length, key) != 1) {
    throw MakeSignedHashFailed();
  }
  out.current += length;
}

void VerifySignedHash(ByteRange data, ByteRange signature, const EVP_MD* digest, EVP_PKEY* publicKey) {
  DigestContextPtr context = NewDigestContext();
  // EVP_VerifyFinal returns 1 for a match, 0 for a mismatch and a negative value for an error;
  // comparing with 1 makes an error count as a refusal.
  if (EVP_VerifyInit_ex(context.get(), digest, nullptr) != 1 ||
      EVP_VerifyUpdate(context.get(), data.begin, static_cast<std::size_t>(data.end - data.begin)) != 1 ||
      EVP_VerifyFinal(context.get(), signature.begin, static_cast<unsigned int>(signature.end - signature.begin),
                      publicKey) != 1) {
    throw VerifySignedHashFailed();
  }
}

namespace OpenSSLUtility {

std::vector<std::uint8_t> SignString(ByteRange bytes, EVP_PKEY* key, const EVP_MD* digest) {
  if (key == nullptr) throw SignStringFailed();
  const int size = EVP_PKEY_get_size(key);
  if (size <= 0) throw SignStringFailed();
  DigestContextPtr context = NewDigestContext();
  std::vector<std::uint8_t> signature(static_cast<std::size_t>(size));
  std::size_t length = signature.size();
  // The one-shot call also serves keys such as Ed25519, which need the whole message at once and
  // take a null digest.
  if (EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, bytes.begin,
                     static_cast<std::size_t>(bytes.end - bytes.begin)) != 1) {
    throw SignStringFailed();
  }
  // The call has replaced the capacity in length with the real size, so unused tail bytes are cut
  // off.
  signature.resize(length);
  return signature;
}

}  // namespace OpenSSLUtility
