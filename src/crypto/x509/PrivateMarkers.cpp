#include "crypto/x509/PrivateMarkers.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "crypto/x509/ASN1Values.h"
#include "crypto/x509/Certificates.h"
#include "crypto/x509/PrivateObjects.h"
#include "crypto/x509/X509Extensions.h"

namespace {

const ASN1_ITEM* IntegerItem() { return ASN1_ITEM_rptr(ASN1_INTEGER); }

std::mutex markerMutex;
X509V3_EXT_METHOD markerMethod{};  // the library keeps a pointer to it
bool markerAdded = false;

}  // namespace

int GetCustomCAMarkerNID() {
  std::lock_guard<std::mutex> guard(markerMutex);
  if (markerMethod.ext_nid == 0) {
    markerMethod.ext_nid = VLTUsedCustomCertificateAuthorityNID();
    markerMethod.it = IntegerItem;
  }
  if (!markerAdded) {
    // Another part of the process may have registered the type already.
    if (X509V3_EXT_get_nid(markerMethod.ext_nid) == nullptr) RegisterX509ExtensionType(&markerMethod);
    markerAdded = true;
  }
  return markerMethod.ext_nid;
}

std::uint32_t ReadCustomCAMarker(X509* certificate) noexcept {
  if (certificate == nullptr) return 0;
  try {
    ASN1_INTEGER* value =
        static_cast<ASN1_INTEGER*>(X509_get_ext_d2i(certificate, GetCustomCAMarkerNID(), nullptr, nullptr));
    if (value == nullptr) {
      ERR_clear_error();
      return 0;
    }
    std::int64_t number = 0;
    const bool ok = ASN1_INTEGER_get_int64(&number, value) == 1;
    ASN1_INTEGER_free(value);
    ERR_clear_error();
    return ok && number >= 0 && number <= 0xFFFFFFFFll ? static_cast<std::uint32_t>(number) : 0;
  } catch (...) {
    ERR_clear_error();
    return 0;
  }
}

void AddCustomCAMarker(X509* certificate) {
  ASN1IntegerPtr one = MakeASN1Integer(1);
  X509ExtensionPtr extension = MakeX509Extension(GetCustomCAMarkerNID(), false, one.get());
  AddCertificateExtension(certificate, extension.get());
}

X509AttributePtr MakeActionAuthorizedAttribute(bool authorized) {
  return MakeBooleanAttribute(VLTActionAuthorizedNID(), authorized);
}
