#include "crypto/x509/ClientCertificateVersion.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "crypto/x509/PrivateObjects.h"

std::uint32_t GetClientCertificateVersion(X509* certificate) {
  if (certificate == nullptr) return 0;
  {
    int index = X509_get_ext_by_NID(certificate, VLTClientCertificateVersionNID(), -1);
    if (index < 0) return 0;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(certificate, index));
    const unsigned char* p = ASN1_STRING_get0_data(data);
    ASN1_INTEGER* value = d2i_ASN1_INTEGER(nullptr, &p, ASN1_STRING_length(data));
    if (value == nullptr) return 0;
    std::int64_t number = 0;
    int ok = ASN1_INTEGER_get_int64(&number, value);
    ASN1_INTEGER_free(value);
    if (ok != 1 || number < 0 || number > 0xFFFFFFFFLL) return 0;
    return static_cast<std::uint32_t>(number);
  }
}
