#include "crypto/setup/CryptoOwners.h"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// The library's free functions all accept null; the owners rely on that.
void FreeEVPKey::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
void FreeX509::operator()(X509* certificate) const noexcept { X509_free(certificate); }
void FreePKCS7::operator()(PKCS7* message) const noexcept { PKCS7_free(message); }
void FreeX509CRL::operator()(X509_CRL* list) const noexcept { X509_CRL_free(list); }
void FreeAuthorityKeyID::operator()(AUTHORITY_KEYID* identifier) const noexcept { AUTHORITY_KEYID_free(identifier); }
