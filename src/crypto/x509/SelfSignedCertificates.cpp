#include "crypto/x509/SelfSignedCertificates.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "crypto/x509/Certificates.h"
#include "crypto/x509/Keys.h"

namespace {

constexpr std::uint32_t SelfSignedKeyBits = 4096;
constexpr long SelfSignedLifetimeSeconds = 315360000;

}  // namespace

KeyAndCertificate MakeSelfSignedCertificate(UStringRef<UTF8> commonName) {
  KeyAndCertificate made;
  made.key = CreatePrivateKey(SelfSignedKeyBits);
  made.certificate = CreateX509();
  X509* certificate = made.certificate.get();
  SetX509Version(certificate, 2);

  const std::uint64_t serial = RandomSerialNumber();
  std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> number(ASN1_INTEGER_new(), ASN1_INTEGER_free);
  if (!number || ASN1_INTEGER_set_uint64(number.get(), serial) == 0) throw SetX509SerialNumber_Failed();
  SetX509SerialNumber(certificate, number.get());

  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
  if (!name || X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(commonName.Begin()),
                                          static_cast<int>(commonName.Length()), -1, 0) == 0) {
    throw SetX509SubjectName_Failed();
  }
  SetX509SubjectName(certificate, name.get());
  SetX509IssuerName(certificate, name.get());

  if (X509_gmtime_adj(X509_getm_notBefore(certificate), 0) == nullptr) throw SetX509NotBefore_Failed();
  if (X509_gmtime_adj(X509_getm_notAfter(certificate), SelfSignedLifetimeSeconds) == nullptr) {
    throw SetX509NotAfter_Failed();
  }
  SetX509PublicKey(certificate, made.key.get());
  SignX509(certificate, made.key.get(), EVP_sha256());
  return made;
}
