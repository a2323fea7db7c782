#pragma once
// Single owners of the crypto library's objects. Each deleter does nothing
// for null and otherwise releases the object with the library's own free
// function. Objects reached inside another object (a certificate's names, a
// list's entries) are borrowed and never put into these owners.
//
//   EVPKeyPtr key = CreatePrivateKey(2048);   // released at scope end
//
// Only the library's forward declarations are included here, so headers that
// hand these owners around stay light.
#include <openssl/types.h>

#include <memory>

typedef struct bio_method_st BIO_METHOD;
typedef struct pkcs7_st PKCS7;
typedef struct x509_attributes_st X509_ATTRIBUTE;
typedef struct X509_extension_st X509_EXTENSION;
typedef struct X509_name_entry_st X509_NAME_ENTRY;
struct stack_st_X509;
struct stack_st_X509_ATTRIBUTE;
struct stack_st_X509_EXTENSION;

struct FreeEVPKey {
  void operator()(EVP_PKEY* key) const noexcept;
};
struct FreeX509 {
  void operator()(X509* certificate) const noexcept;
};
struct FreePKCS7 {
  void operator()(PKCS7* message) const noexcept;
};
struct FreeX509CRL {
  void operator()(X509_CRL* list) const noexcept;
};
struct FreeAuthorityKeyID {
  void operator()(AUTHORITY_KEYID* identifier) const noexcept;
};

using EVPKeyPtr = std::unique_ptr<EVP_PKEY, FreeEVPKey>;
using X509Ptr = std::unique_ptr<X509, FreeX509>;
using PKCS7Ptr = std::unique_ptr<PKCS7, FreePKCS7>;
using X509CRLPtr = std::unique_ptr<X509_CRL, FreeX509CRL>;
using AuthorityKeyIDPtr = std::unique_ptr<AUTHORITY_KEYID, FreeAuthorityKeyID>;
