#pragma once
// Keys and authority key identifiers through the crypto library. Each failing
// library call throws its own OpenSSLError subclass; the library's error queue
// of the calling thread is its text (ask for it on that thread).
//
//   BIOPtr in = NewMemoryReadingBIO(ByteRange(pemText));
//   EVPKeyPtr key = ReadPrivateKey(in.get(), ByteRange(passPhrase));
//
// The wrappers neither clear nor read the error queue themselves; they only
// create, read and write, and never open files.
#include <cstdint>

#include "crypto/setup/CryptoOwners.h"
#include "crypto/setup/OpenSSLError.h"
#include "foundation/streams/ByteStreams.h"

VLT_DECLARE_EXCEPTION(ReadPrivateKeyFailed, OpenSSLError);
// The library refused the key as unsupported, as it does in FIPS mode for
// algorithms the FIPS provider does not offer. Caught as ReadPrivateKeyFailed too.
VLT_DECLARE_EXCEPTION(DisabledForFIPSReadFailed, ReadPrivateKeyFailed);
VLT_DECLARE_EXCEPTION(WritePrivateKeyFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(CreatePrivateKeyFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PEMReadPublicKeyFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PEMWritePublicKeyFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(DuplicatePrivateKey_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(KeyDefaultSizeFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(NewAuthorityKeyID_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(MakeAuthorityKeyID_Failed, OpenSSLError);

// The pass-phrase callback of the PEM key reader: copies the pass phrase
// (no terminating zero) into the library's buffer and returns its length;
// 0 for an empty pass phrase and for one longer than the buffer, which is
// never cut short. `userData` is the ByteRange of the pass phrase.
int PassPhraseCallback(char* buffer, int size, int writing, void* userData);

// One PEM private key of any type, traditional or PKCS#8, encrypted or not.
EVPKeyPtr ReadPrivateKey(BIO* stream, ByteRange passPhrase);
// The key as PEM PKCS#8, encrypted with the cipher and the pass phrase (no
// callback); a null cipher writes it unencrypted.
void WritePrivateKey(BIO* stream, EVP_PKEY* key, const EVP_CIPHER* cipher, ByteRange passPhrase);
// A new RSA key of that many bits with the library's default exponent.
EVPKeyPtr CreatePrivateKey(std::uint32_t bits);
// One PEM public key (SubjectPublicKeyInfo); no pass phrase.
EVPKeyPtr PEMReadPublicKey(BIO* stream);
void PEMWritePublicKey(BIO* stream, EVP_PKEY* key);
// An independent copy through DER; null gives null without a library call.
EVPKeyPtr DuplicatePrivateKey(EVP_PKEY* key);
// KeyDefaultSizeFailed unless the key has exactly 2048 or 4096 bits.
void CheckKeyDefaultSize(EVP_PKEY* key);
// A new reference to the certificate's key; null for a null certificate or a
// key the library cannot decode. Never throws.
EVPKeyPtr GetCertificatePublicKey(X509* certificate);

AuthorityKeyIDPtr NewAuthorityKeyID();
// An identifier holding a copy of the certificate's subject key identifier
// and no issuer or serial. MakeAuthorityKeyID_Failed for a null certificate
// or one without a subject key identifier.
AuthorityKeyIDPtr MakeAuthorityKeyID(X509* certificate);
