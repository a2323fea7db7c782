#include "crypto/x509/X509Stores.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "crypto/x509/Certificates.h"
#include "crypto/x509/ClientCertificateVersion.h"
#include "crypto/x509/NameEquivalence.h"
#include "crypto/x509/X509VerifyErrors.h"

namespace {

// The store's application data slot that copies of a store carry over.
constexpr int kStoreApplicationDataIndex = 4;

int CompareStoreObjectsHook(const X509_OBJECT* const* a, const X509_OBJECT* const* b) {
  return CompareStoreObjects(a, b);
}

}  // namespace

void FreeX509Store::operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
void FreeX509StoreContext::operator()(X509_STORE_CTX* context) const noexcept { X509_STORE_CTX_free(context); }

X509StorePtr NewX509Store() {
  X509StorePtr store(X509_STORE_new());
  if (!store) throw NewX509_STORE_Failed();
  return store;
}

void AddCertificateToX509_STORE(X509_STORE* store, X509* certificate) {
  if (X509_STORE_add_cert(store, certificate) == 0) throw AddToX509_STORE_Failed();
}

void AddCRLToX509_STORE(X509_STORE* store, X509_CRL* list) {
  if (X509_STORE_add_crl(store, list) == 0) throw AddToX509_STORE_Failed();
}

void AddObjectToX509_STORE(X509_STORE* store, const X509_OBJECT* object) {
  switch (X509_OBJECT_get_type(object)) {
    case X509_LU_X509:
      AddCertificateToX509_STORE(store, X509_OBJECT_get0_X509(object));
      return;
    case X509_LU_CRL:
      AddCRLToX509_STORE(store, X509_OBJECT_get0_X509_CRL(object));
      return;
    default:
      throw AddToX509_STORE_Failed();
  }
}

X509StorePtr DuplicateX509_STORE(X509_STORE* source) {
  X509StorePtr copy = NewX509Store();
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(source);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    AddObjectToX509_STORE(copy.get(), sk_X509_OBJECT_value(objects, i));
  X509_STORE_set1_param(copy.get(), X509_STORE_get0_param(source));
  X509_STORE_set_verify(copy.get(), X509_STORE_get_verify(source));
  X509_STORE_set_verify_cb(copy.get(), X509_STORE_get_verify_cb(source));
  X509_STORE_set_get_issuer(copy.get(), X509_STORE_get_get_issuer(source));
  X509_STORE_set_check_issued(copy.get(), X509_STORE_get_check_issued(source));
  X509_STORE_set_check_revocation(copy.get(), X509_STORE_get_check_revocation(source));
  X509_STORE_set_get_crl(copy.get(), X509_STORE_get_get_crl(source));
  X509_STORE_set_check_crl(copy.get(), X509_STORE_get_check_crl(source));
  X509_STORE_set_cert_crl(copy.get(), X509_STORE_get_cert_crl(source));
  X509_STORE_set_check_policy(copy.get(), X509_STORE_get_check_policy(source));
  X509_STORE_set_lookup_certs(copy.get(), X509_STORE_get_lookup_certs(source));
  X509_STORE_set_lookup_crls(copy.get(), X509_STORE_get_lookup_crls(source));
  X509_STORE_set_cleanup(copy.get(), X509_STORE_get_cleanup(source));
  if (X509_STORE_set_ex_data(copy.get(), kStoreApplicationDataIndex,
                             X509_STORE_get_ex_data(source, kStoreApplicationDataIndex)) == 0)
    throw DuplicateX509_STORE_Failed();
  return copy;
}

void SetVerifyParam(X509_STORE* store, const X509_VERIFY_PARAM* parameters) {
  if (X509_STORE_set1_param(store, parameters) == 0) throw SetVerifyParamFailed();
}

bool X509StoreContainsCertificate(X509_STORE* store, X509* certificate) {
  X509_OBJECT* probe = X509_OBJECT_new();
  if (probe == nullptr) throw NewX509_OBJECT_Failed();
  X509_OBJECT_set1_X509(probe, certificate);
  bool found = X509_OBJECT_retrieve_match(X509_STORE_get0_objects(store), probe) != nullptr;
  X509_OBJECT_free(probe);
  return found;
}

void AddCertificateToStoreOnce(X509_STORE* store, X509* certificate) {
  if (!X509StoreContainsCertificate(store, certificate)) AddCertificateToX509_STORE(store, certificate);
}

X509StoreContextPtr MakeX509StoreContext(X509_STORE* store, X509* certificate, stack_st_X509* untrusted) {
  X509StoreContextPtr context(X509_STORE_CTX_new());
  if (!context) throw X509_STORE_CTX_new_Failed();
  X509_STORE_set_check_issued(store, NameTolerantCheckIssued);
  if (X509_STORE_CTX_init(context.get(), store, certificate, untrusted) == 0) throw X509_STORE_CTX_init_Failed();
  return context;
}

int X509StoreContextError(X509_STORE_CTX* context) { return X509_STORE_CTX_get_error(context); }

X509_STORE* X509StoreContextStore(X509_STORE_CTX* context) { return X509_STORE_CTX_get0_store(context); }

void VerifyX509StoreContext(X509_STORE_CTX* context) {
  if (X509_verify_cert(context) <= 0) ThrowX509VerifyError(X509_STORE_CTX_get_error(context));
}

X509StackPtr VerifyCertificateChain(X509_STORE* store, X509* certificate, stack_st_X509* untrusted, int purpose) {
  if (store == nullptr) throw NoTrustedCertificates();
  X509StoreContextPtr context = MakeX509StoreContext(store, certificate, untrusted);
  X509_STORE_CTX_set_purpose(context.get(), purpose);
  // Issuers are looked up in the store's sorted object list; ordering it by
  // equivalent subject names lets a re-issued certificate be found.
  sk_X509_OBJECT_set_cmp_func(X509_STORE_get0_objects(store), CompareStoreObjectsHook);
  VerifyX509StoreContext(context.get());
  return CopyX509Stack(X509_STORE_CTX_get0_chain(context.get()));
}

int TolerantVerifyCallback(int ok, X509_STORE_CTX* context) {
  if (ok) return 1;
  switch (X509_STORE_CTX_get_error(context)) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return 1;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      try {
        return GetClientCertificateVersion(X509_STORE_CTX_get_current_cert(context)) == 0 ? 1 : 0;
      } catch (...) {
        // Without the identifier the version cannot be told: keep the expiry.
        return 0;
      }
    default:
      return 0;
  }
}

int NameTolerantCheckIssued(X509_STORE_CTX* context, X509* certificate, X509* issuer) {
  try {
    const X509_NAME* subject = X509_get_subject_name(issuer);
    const X509_NAME* issuerName = X509_get_issuer_name(certificate);
    X509* tested = certificate;
    X509Ptr renamed;
    if (X509_NAME_cmp(subject, issuerName) != 0 && EquivalentNameCompare(subject, issuerName) == 0) {
      renamed = DuplicateX509(certificate);
      SetX509IssuerName(renamed.get(), subject);
      tested = renamed.get();
    }
    int result = X509_check_issued(issuer, tested);
    if (result == X509_V_OK) return 1;
    if (result != X509_V_ERR_SUBJECT_ISSUER_MISMATCH) X509_STORE_CTX_set_error(context, result);
    return 0;
  } catch (...) {
    return 0;
  }
}
