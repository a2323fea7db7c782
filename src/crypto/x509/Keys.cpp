#include "crypto/x509/Keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <limits>
#include <vector>

#include "crypto/setup/CryptoSetup.h"

namespace {

// The library's common "unsupported" reason (reason 268 with the common
// flag), which providers give for algorithms they do not offer.
constexpr unsigned long CommonUnsupportedReason = 0x8010CUL;

unsigned long EarliestReason() {
  const unsigned long code = ERR_peek_error();
  if (code == 0) return 0;
  // ERR_GET_REASON takes the low 31 bits of a system error, else the low 23.
  return static_cast<unsigned long>(ERR_GET_REASON(code));
}

int KeyRangeLength(ByteRange range) {
  const std::uint64_t length = range.Length();
  return length > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? -1 : static_cast<int>(length);
}

}  // namespace

int PassPhraseCallback(char* buffer, int size, int /*writing*/, void* userData) {
  const auto* phrase = static_cast<const ByteRange*>(userData);
  if (phrase == nullptr || phrase->IsEmpty() || buffer == nullptr || size <= 0) return 0;
  const std::uint64_t length = phrase->Length();
  if (length > static_cast<std::uint64_t>(size)) return 0;
  std::memcpy(buffer, phrase->begin, length);
  return static_cast<int>(length);
}

EVPKeyPtr ReadPrivateKey(BIO* stream, ByteRange passPhrase) {
  CheckOpenSSLInitialized();
  EVP_PKEY* key = PEM_read_bio_PrivateKey(stream, nullptr, &PassPhraseCallback, &passPhrase);
  if (key != nullptr) return EVPKeyPtr(key);
  if (EarliestReason() == CommonUnsupportedReason) throw DisabledForFIPSReadFailed();
  throw ReadPrivateKeyFailed();
}

void WritePrivateKey(BIO* stream, EVP_PKEY* key, const EVP_CIPHER* cipher, ByteRange passPhrase) {
  CheckOpenSSLInitialized();
  const int length = KeyRangeLength(passPhrase);
  if (length < 0) throw WritePrivateKeyFailed();
  // The library takes the pass phrase as a writable pointer but only reads it.
  char* phrase = length == 0 ? nullptr : reinterpret_cast<char*>(const_cast<std::uint8_t*>(passPhrase.begin));
  if (PEM_write_bio_PKCS8PrivateKey(stream, key, cipher, phrase, length, nullptr, nullptr) != 1) {
    throw WritePrivateKeyFailed();
  }
}

EVPKeyPtr CreatePrivateKey(std::uint32_t bits) {
  CheckOpenSSLInitialized();
  // EVP_PKEY_Q_keygen's size argument is a size_t passed through varargs.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
  if (key == nullptr) throw CreatePrivateKeyFailed();
  return EVPKeyPtr(key);
}

EVPKeyPtr PEMReadPublicKey(BIO* stream) {
  CheckOpenSSLInitialized();
  EVP_PKEY* key = PEM_read_bio_PUBKEY(stream, nullptr, nullptr, nullptr);
  if (key == nullptr) throw PEMReadPublicKeyFailed();
  return EVPKeyPtr(key);
}

void PEMWritePublicKey(BIO* stream, EVP_PKEY* key) {
  CheckOpenSSLInitialized();
  if (PEM_write_bio_PUBKEY(stream, key) == 0) throw PEMWritePublicKeyFailed();
}

EVPKeyPtr DuplicatePrivateKey(EVP_PKEY* key) {
  if (key == nullptr) return EVPKeyPtr();
  CheckOpenSSLInitialized();
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  if (length <= 0) throw DuplicatePrivateKey_Failed();
  const unsigned char* p = der;
  EVP_PKEY* copy = d2i_AutoPrivateKey(nullptr, &p, length);
  // The DER copy holds the private key: wipe it before it goes back.
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  if (copy == nullptr) throw DuplicatePrivateKey_Failed();
  return EVPKeyPtr(copy);
}

void CheckKeyDefaultSize(EVP_PKEY* key) {
  if (key == nullptr) throw KeyDefaultSizeFailed();
  const int bits = EVP_PKEY_get_bits(key);
  if (bits != 2048 && bits != 4096) throw KeyDefaultSizeFailed();
}

EVPKeyPtr GetCertificatePublicKey(X509* certificate) {
  if (certificate == nullptr) return EVPKeyPtr();
  return EVPKeyPtr(X509_get_pubkey(certificate));
}

AuthorityKeyIDPtr NewAuthorityKeyID() {
  AUTHORITY_KEYID* identifier = AUTHORITY_KEYID_new();
  if (identifier == nullptr) throw NewAuthorityKeyID_Failed();
  return AuthorityKeyIDPtr(identifier);
}

AuthorityKeyIDPtr MakeAuthorityKeyID(X509* certificate) {
  // The purpose check with -1 only computes and caches the extensions.
  if (certificate != nullptr) (void)X509_check_purpose(certificate, -1, 0);
  const ASN1_OCTET_STRING* subjectKeyID = certificate != nullptr ? X509_get0_subject_key_id(certificate) : nullptr;
  if (subjectKeyID == nullptr) throw MakeAuthorityKeyID_Failed();
  AuthorityKeyIDPtr identifier = NewAuthorityKeyID();
  identifier->keyid = ASN1_OCTET_STRING_dup(subjectKeyID);
  if (identifier->keyid == nullptr) throw MakeAuthorityKeyID_Failed();
  return identifier;
}
