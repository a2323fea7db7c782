#include "sites/masthead/ParentTrustAnchors.h"

#include <openssl/x509.h>

#include "crypto/digests/HashAlgorithms.h"
#include "crypto/x509/CertificateStacks.h"
#include "platform/locations/FileLocation.h"
#include "settings/WellKnownLocations.h"
#include "sites/masthead/CurrentMasthead.h"
#include "sites/trust/SiteCertificates.h"
#include "sites/trust/SiteContentPolicies.h"

namespace {

// The certificate of one of this machine's files, when it holds one; the
// getters throw when the client's storage folder is not configured.
void AddFileIfReadable(X509_STORE* store, FileLocation (*location)()) {
  try {
    const FileLocation file = location();
    if (file.IsEmpty()) return;
    const X509Ptr certificate = ReadPEMCertificateFile(file);
    if (certificate) AddCertificateToStoreOnce(store, certificate.get());
  } catch (...) {
    // Missing or unreadable: one anchor fewer.
  }
}

}  // namespace

X509StorePtr MakeParentTrustAnchors() {
  X509StorePtr store = NewX509Store();
  for (const X509Ptr& root : {GetBuiltInRootSHA1(), GetBuiltInRootSHA256(), GetBuiltInRootSHA384()})
    AddCertificateToStoreOnce(store.get(), root.get());
  for (const int digest : {DigestNID::SHA1, DigestNID::SHA256, DigestNID::SHA384}) {
    const X509Ptr registrar = GetBuiltInRegistrar(digest);
    if (registrar) AddCertificateToStoreOnce(store.get(), registrar.get());
  }

  bool customCA = false;
  try {
    const Masthead masthead = CurrentMasthead::Instance().GetMasthead();
    AddMastheadChainTops(store.get(), masthead);
    customCA = masthead.Headers.UseCustomCA != 0;
  } catch (...) {
    // No masthead in force yet: the built-in certificates and the files.
  }
  // The custom root the relay's own client check trusts, chosen the same way.
  AddFileIfReadable(store.get(),
                    customCA ? &GetClientCustomRootCertificateLocation : &GetClientCustomRootLegacyCertificateLocation);
  AddFileIfReadable(store.get(), &GetClientCACertificateLocation);
  AddFileIfReadable(store.get(), &GetClientLegacyCACertificateLocation);
  return store;
}
