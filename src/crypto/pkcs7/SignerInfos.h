#pragma once
// Signer infos of PKCS#7 signed data and raw signed hashes.
//
//   PKCS7SignerInfoPtr si = MakeSignerInfoWithSignedAttributes(std::move(attributes), cert, key, EVP_sha256());
//   MakeSignedHash(out, data, EVP_sha256(), key);     // appends KeySize(key) bytes at most
//   VerifySignedHash(data, signature, EVP_sha256(), publicKey);
//
// A signer info made here verifies the way PKCS#7 lays down for signed
// attributes: its signature is over the DER SET OF the attributes, which the
// caller supplies in full (content type, signing time, message digest, ...).
#include <openssl/types.h>

#include <cstdint>
#include <vector>

#include "crypto/x509/Certificates.h"
#include "crypto/setup/OpenSSLError.h"
#include "crypto/pkcs7/PKCS7Objects.h"
#include "crypto/x509/X509Attributes.h"
#include "foundation/streams/ByteStreams.h"

VLT_DECLARE_EXCEPTION(CreatePKCS7_SIGNER_INFOFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SetSignerInfoFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PKCS7SignerInfoWrittenSizeBoundFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(WritePKCS7SignerInfoFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(ReadPKCS7SignerInfoFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(MakeSignedHashFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(VerifySignedHashFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(AutoEVP_MD_CTX_new_Failed, OpenSSLError);

PKCS7SignerInfoPtr CreateSignerInfo();
// Issuer and serial of the certificate, the digest and the key's algorithm.
// CertificateDoesNotMatchPrivateKey when the key is not the certificate's.
void SetSignerInfo(PKCS7_SIGNER_INFO* signerInfo, X509* certificate, EVP_PKEY* key, const EVP_MD* digest);
PKCS7SignerInfoPtr NewSignerInfo(X509* certificate, EVP_PKEY* key, const EVP_MD* digest);
PKCS7SignerInfoPtr MakeSignerInfoWithSignedAttributes(X509AttributeStackPtr attributes, X509* certificate,
                                                      EVP_PKEY* key, const EVP_MD* digest);

std::uint64_t SignerInfoSize(PKCS7_SIGNER_INFO* signerInfo);
// The caller's range holds at least SignerInfoSize bytes.
void WriteSignerInfo(ByteCursor& out, PKCS7_SIGNER_INFO* signerInfo);
// Decoded from the cursor (bounded by its end), which moves past it.
PKCS7SignerInfoPtr ReadSignerInfo(ByteRange& in);

// The key's largest signature.
std::uint64_t KeySize(EVP_PKEY* key);
// The signature over the data, appended at the cursor; MakeSignedHashFailed
// also when fewer than KeySize bytes are free.
void MakeSignedHash(ByteCursor& out, ByteRange data, const EVP_MD* digest, EVP_PKEY* key);
// Returns when the signature is valid; VerifySignedHashFailed otherwise.
void VerifySignedHash(ByteRange data, ByteRange signature, const EVP_MD* digest, EVP_PKEY* publicKey);

namespace OpenSSLUtility {

VLT_DECLARE_EXCEPTION(SignStringFailed, OpenSSLError);

// The raw signature of the bytes with the key's default signature scheme
// over the digest (no PKCS#7 around it). SignStringFailed for any failing
// step, a key without its private half included.
std::vector<std::uint8_t> SignString(ByteRange bytes, EVP_PKEY* key, const EVP_MD* digest);

}  // namespace OpenSSLUtility
