#pragma once
// Certificate stores and chain verification. A store holds trusted
// certificates, revocation lists, verification parameters and callbacks;
// VerifyCertificateChain builds and checks a chain against it and returns the
// chain, leaf first, up to the trust anchor.
//
//   X509StorePtr store = NewX509Store();
//   X509_STORE_set_verify_cb(store.get(), TolerantVerifyCallback);
//   AddCertificateToStoreOnce(store.get(), anchor);
//   X509StackPtr chain = VerifyCertificateChain(store.get(), signer, carried, 7);
//
// Verification leaves two lasting marks on the store: its issuer check is
// the name-tolerant one (re-issued certificates are found as issuers under
// an equivalent name) and its object list is ordered by CompareStoreObjects.
// Both are the same on every call, so set a store up fully before sharing it.
#include <openssl/types.h>

#include <memory>

#include "crypto/x509/CertificateStacks.h"
#include "crypto/setup/OpenSSLError.h"

typedef struct x509_object_st X509_OBJECT;

VLT_DECLARE_EXCEPTION(NewX509_STORE_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(AddToX509_STORE_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(DuplicateX509_STORE_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SetVerifyParamFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(NewX509_OBJECT_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(X509_STORE_CTX_new_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(X509_STORE_CTX_init_Failed, OpenSSLError);
// A chain was to be verified without any trusted certificates.
VLT_DECLARE_EXCEPTION(NoTrustedCertificates, DebuggableException);

struct FreeX509Store {
  void operator()(X509_STORE* store) const noexcept;
};
struct FreeX509StoreContext {
  void operator()(X509_STORE_CTX* context) const noexcept;
};
using X509StorePtr = std::unique_ptr<X509_STORE, FreeX509Store>;
using X509StoreContextPtr = std::unique_ptr<X509_STORE_CTX, FreeX509StoreContext>;

X509StorePtr NewX509Store();
// The store takes its own reference; adding a certificate it holds succeeds.
void AddCertificateToX509_STORE(X509_STORE* store, X509* certificate);
void AddCRLToX509_STORE(X509_STORE* store, X509_CRL* list);
// A certificate or list object; any other type throws AddToX509_STORE_Failed.
void AddObjectToX509_STORE(X509_STORE* store, const X509_OBJECT* object);
// A new store with the same objects, parameters, callbacks and application
// data (index 4).
X509StorePtr DuplicateX509_STORE(X509_STORE* store);
void SetVerifyParam(X509_STORE* store, const X509_VERIFY_PARAM* parameters);
bool X509StoreContainsCertificate(X509_STORE* store, X509* certificate);
void AddCertificateToStoreOnce(X509_STORE* store, X509* certificate);

// A context over the store, the certificate and the untrusted certificates
// (may be null). Installs the name-tolerant issuer check on the store.
X509StoreContextPtr MakeX509StoreContext(X509_STORE* store, X509* certificate, stack_st_X509* untrusted);
int X509StoreContextError(X509_STORE_CTX* context);
X509_STORE* X509StoreContextStore(X509_STORE_CTX* context);
// Runs the library's verification; a failure throws the X509VerifyError of
// the context's error code (X509VerifyErrors.h).
void VerifyX509StoreContext(X509_STORE_CTX* context);
// NoTrustedCertificates for a null store; otherwise the verified chain, leaf
// first. `purpose` is the library's purpose number (7: any use).
X509StackPtr VerifyCertificateChain(X509_STORE* store, X509* certificate, stack_st_X509* untrusted, int purpose);
// The verification callback of content-signature stores: accepts what the
// library accepts, a certificate that is not yet valid, and an expired one
// that carries no client-certificate version. Not for stores that
// authenticate connections, where validity must hold.
int TolerantVerifyCallback(int ok, X509_STORE_CTX* context);
// The library's check-issued hook with the relaxed issuer names: a candidate
// whose subject is equivalent to the certificate's issuer name is tested as
// if the names were equal.
int NameTolerantCheckIssued(X509_STORE_CTX* context, X509* certificate, X509* issuer);
