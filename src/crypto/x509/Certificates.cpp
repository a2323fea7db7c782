#include "crypto/x509/Certificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "crypto/x509/ASN1Values.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/x509/Keys.h"
#include "foundation/streams/Codecs.h"
#include "foundation/net/IPAddress.h"

namespace {

constexpr int kCommonNameNID = NID_commonName;              // 13
constexpr int kCountryNID = NID_countryName;                // 14
constexpr int kOrganizationNID = NID_organizationName;      // 17
constexpr int kEmailAddressNID = NID_pkcs9_emailAddress;    // 48
constexpr int kSubjectAltNameNID = NID_subject_alt_name;    // 85

struct FreeGeneralNames {
  void operator()(GENERAL_NAMES* names) const noexcept { GENERAL_NAMES_free(names); }
};
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, FreeGeneralNames>;

TimePoint TimeOf(const ASN1_TIME* time) { return DateTimeFromASN1Time(time).ToTimePoint(); }

// A DNS entry as UTF-8; GetSubjectAltName_Failed when it does not convert or
// holds a zero byte (a name that would read as a shorter one).
CopiedUString<UTF8> DNSNameText(const GENERAL_NAME* entry) {
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, entry->d.dNSName);
  if (length < 0 || utf8 == nullptr) throw GetSubjectAltName_Failed();
  bool embeddedZero = std::strlen(reinterpret_cast<const char*>(utf8)) != static_cast<std::size_t>(length);
  CopiedUString<UTF8> text(utf8, utf8 + (embeddedZero ? 0 : length));
  OPENSSL_free(utf8);
  if (embeddedZero) throw GetSubjectAltName_Failed();
  return text;
}

CopiedUString<UTF8> IPText(const GENERAL_NAME* entry) {
  const ASN1_OCTET_STRING* bytes = entry->d.iPAddress;
  int length = bytes != nullptr ? ASN1_STRING_length(bytes) : 0;
  const std::uint8_t* data = bytes != nullptr ? ASN1_STRING_get0_data(bytes) : nullptr;
  IPAddress address;
  if (length == 4) {
    std::uint8_t v4[4];
    std::memcpy(v4, data, 4);
    address = IPAddress::FromIPv4Bytes(v4);
  } else if (length == 16) {
    std::uint8_t v6[16];
    std::memcpy(v6, data, 16);
    address = IPAddress::FromIPv6Bytes(v6);
  } else {
    throw GetSubjectAltName_Failed();
  }
  auto text = address.ToText();
  return CopiedUString<UTF8>(text.Text());
}

GeneralNamesPtr DecodeSubjectAltNames(X509* certificate) {
  if (certificate == nullptr) return nullptr;
  return GeneralNamesPtr(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, kSubjectAltNameNID, nullptr, nullptr)));
}

void CacheExtensions(X509* certificate) {
  if (certificate != nullptr) X509_check_purpose(certificate, -1, 0);
}

}  // namespace

X509Ptr CreateX509() {
  X509Ptr certificate(X509_new());
  if (!certificate) throw CreateX509Failed();
  return certificate;
}

X509Ptr DuplicateX509(X509* certificate) {
  if (certificate == nullptr) return nullptr;
  X509Ptr copy(X509_dup(certificate));
  if (!copy) throw DuplicateX509_Failed();
  return copy;
}

X509Ptr X509FromDER(ByteRange der) {
  const unsigned char* p = der.begin;
  long length = der.end > der.begin ? static_cast<long>(der.end - der.begin) : 0;
  X509Ptr certificate(length > 0 ? d2i_X509(nullptr, &p, length) : nullptr);
  if (!certificate) throw CreateX509Failed();
  return certificate;
}

X509Ptr PEMReadX509(BIO* stream) {
  X509Ptr certificate(PEM_read_bio_X509(stream, nullptr, nullptr, nullptr));
  if (!certificate) throw PEMReadX509Failed();
  return certificate;
}

X509Ptr PEMReadX509OrNull(BIO* stream) noexcept {
  return X509Ptr(stream != nullptr ? PEM_read_bio_X509(stream, nullptr, nullptr, nullptr) : nullptr);
}

void PEMWriteX509(BIO* stream, X509* certificate) {
  if (PEM_write_bio_X509(stream, certificate) == 0) throw PEMWriteX509Failed();
}

void WriteX509Text(BIO* stream, X509* certificate) {
  bool keyDecodes = GetCertificatePublicKey(certificate) != nullptr;
  X509_print_ex(stream, certificate, 0, keyDecodes ? 0 : X509_FLAG_NO_PUBKEY);
  PEMWriteX509(stream, certificate);
}

std::uint64_t X509DERSize(X509* certificate) {
  int n = i2d_X509(certificate, nullptr);
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

void WriteX509DER(std::uint8_t*& cursor, std::uint8_t* end, X509* certificate) {
  std::uint64_t size = X509DERSize(certificate);
  VLT_REQUIRE(cursor <= end && static_cast<std::uint64_t>(end - cursor) >= size);
  i2d_X509(certificate, &cursor);
}

std::vector<std::uint8_t> X509ToDER(X509* certificate) {
  std::vector<std::uint8_t> der(X509DERSize(certificate));
  std::uint8_t* cursor = der.data();
  if (!der.empty()) WriteX509DER(cursor, der.data() + der.size(), certificate);
  return der;
}

std::int32_t GetX509Version(X509* certificate) { return static_cast<std::int32_t>(X509_get_version(certificate)) + 1; }

void SetX509Version(X509* certificate, long storedValue) {
  if (X509_set_version(certificate, storedValue) == 0) throw SetX509Version_Failed();
}

void SetX509SerialNumber(X509* certificate, const ASN1_INTEGER* serial) {
  if (X509_set_serialNumber(certificate, const_cast<ASN1_INTEGER*>(serial)) == 0) throw SetX509SerialNumber_Failed();
}

std::int64_t GetSerialNumber(X509* certificate) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  if (serial == nullptr) throw SerialNumberFailed();
  std::int64_t value = 0;
  // The library's conversion: a serial outside the signed 64-bit range is -1.
  if (ASN1_INTEGER_get_int64(&value, serial) != 1) return -1;
  return value;
}

std::uint64_t RandomSerialNumber() {
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 0) throw RandomSerialNumberFailed();
  return serial;
}

void SetX509IssuerName(X509* certificate, const X509_NAME* name) {
  if (X509_set_issuer_name(certificate, name) == 0) throw SetX509IssuerName_Failed();
}

void SetX509SubjectName(X509* certificate, const X509_NAME* name) {
  if (X509_set_subject_name(certificate, name) == 0) throw SetX509SubjectName_Failed();
}

void SetX509NotBefore(X509* certificate, const ASN1_TIME* time) {
  if (X509_set1_notBefore(certificate, time) == 0) throw SetX509NotBefore_Failed();
}

void SetX509NotAfter(X509* certificate, const ASN1_TIME* time) {
  if (X509_set1_notAfter(certificate, time) == 0) throw SetX509NotAfter_Failed();
}

TimePoint X509NotAfterTime(X509* certificate) {
  const ASN1_TIME* end = X509_get0_notAfter(certificate);
  if (end == nullptr) throw MissingNotAfterValue();
  return TimeOf(end);
}

TimeInterval X509ValidityPeriod(X509* certificate) {
  const ASN1_TIME* start = X509_get0_notBefore(certificate);
  if (start == nullptr) throw MissingNotBeforeValue();
  const ASN1_TIME* end = X509_get0_notAfter(certificate);
  if (end == nullptr) throw MissingNotAfterValue();
  return TimeOf(end) - TimeOf(start);
}

void SetX509PublicKey(X509* certificate, EVP_PKEY* key) {
  if (X509_set_pubkey(certificate, key) == 0) throw SetX509PublicKey_Failed();
}

ByteRange SubjectNameEntry(X509* certificate, int nid) {
  if (certificate == nullptr) return ByteRange();
  const X509_NAME* name = X509_get_subject_name(certificate);
  int index = name != nullptr ? X509_NAME_get_index_by_NID(name, nid, -1) : -1;
  if (index < 0) return ByteRange();
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  if (data == nullptr) return ByteRange();
  const std::uint8_t* bytes = ASN1_STRING_get0_data(data);
  return ByteRange(bytes, bytes + ASN1_STRING_length(data));
}

ByteRange SubjectCommonName(X509* certificate) { return SubjectNameEntry(certificate, kCommonNameNID); }
ByteRange SubjectOrganization(X509* certificate) { return SubjectNameEntry(certificate, kOrganizationNID); }
ByteRange SubjectCountry(X509* certificate) { return SubjectNameEntry(certificate, kCountryNID); }
ByteRange SubjectEmailAddress(X509* certificate) { return SubjectNameEntry(certificate, kEmailAddressNID); }

std::int32_t SignatureHashNID(X509* certificate) {
  return DigestNIDForSignatureNID(X509_get_signature_nid(certificate));
}

OpenSSLHashValue CertificateSHA1Hash(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, GetSHA1Digest(), digest, &length) == 0) throw SHA1HashFailed();
  OpenSSLHashValue value;
  value.Assign(ByteRange(digest, digest + length), DigestNID::SHA1);
  return value;
}

bool SameSerialNumber(X509* a, X509* b) noexcept {
  return a != nullptr && b != nullptr &&
         ASN1_INTEGER_cmp(X509_get0_serialNumber(a), X509_get0_serialNumber(b)) == 0;
}

bool SamePublicKey(X509* a, X509* b) noexcept {
  if (a == nullptr || b == nullptr) return false;
  X509_PUBKEY* ka = X509_get_X509_PUBKEY(a);
  X509_PUBKEY* kb = X509_get_X509_PUBKEY(b);
  if (ka == nullptr || kb == nullptr) return false;
  unsigned char* da = nullptr;
  unsigned char* db = nullptr;
  int la = i2d_X509_PUBKEY(ka, &da);
  int lb = i2d_X509_PUBKEY(kb, &db);
  bool same = la > 0 && la == lb && std::memcmp(da, db, static_cast<std::size_t>(la)) == 0;
  OPENSSL_free(da);
  OPENSSL_free(db);
  return same;
}

bool SameSubjectName(X509* a, X509* b) noexcept {
  return a != nullptr && b != nullptr && X509_NAME_cmp(X509_get_subject_name(a), X509_get_subject_name(b)) == 0;
}

bool SameIssuerName(X509* a, X509* b) noexcept {
  return a != nullptr && b != nullptr && X509_NAME_cmp(X509_get_issuer_name(a), X509_get_issuer_name(b)) == 0;
}

bool SameCertificateIdentity(X509* a, X509* b) noexcept {
  if (X509_NAME_cmp(X509_get_subject_name(a), X509_get_subject_name(b)) != 0) return false;
  if (X509_NAME_cmp(X509_get_issuer_name(a), X509_get_issuer_name(b)) != 0) return false;
  if (ASN1_INTEGER_cmp(X509_get0_serialNumber(a), X509_get0_serialNumber(b)) != 0) return false;
  CacheExtensions(a);
  CacheExtensions(b);
  const ASN1_OCTET_STRING* ka = X509_get0_subject_key_id(a);
  const ASN1_OCTET_STRING* kb = X509_get0_subject_key_id(b);
  if (ka == nullptr || kb == nullptr) return true;
  return ASN1_OCTET_STRING_cmp(ka, kb) == 0;
}

bool IsSelfIssued(X509* certificate) noexcept {
  return X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0;
}

bool IsCACertificate(X509* certificate) noexcept { return X509_check_ca(certificate) != 0; }

bool HasSubjectKeyIdentifier(X509* certificate) noexcept {
  CacheExtensions(certificate);
  return certificate != nullptr && X509_get0_subject_key_id(certificate) != nullptr;
}

bool SignatureVerifiesWithKey(X509* certificate, EVP_PKEY* key) noexcept {
  return X509_verify(certificate, key) > 0;
}

bool CertificateMatchesPrivateKey(X509* certificate, EVP_PKEY* key) noexcept {
  return X509_check_private_key(certificate, key) != 0;
}

void AddCertificateExtension(X509* certificate, X509_EXTENSION* extension) {
  if (X509_add_ext(certificate, extension, -1) == 0) throw AddCertificateExtension_Failed();
}

void DeleteCertificateExtensionsByNID(X509* certificate, int nid) {
  const ASN1_OBJECT* object = OBJ_nid2obj(nid);
  if (object == nullptr) throw DeleteCertificateExtensionsByNID_Failed();
  for (int i = X509_get_ext_count(certificate) - 1; i >= 0; --i) {
    if (OBJ_cmp(X509_EXTENSION_get_object(X509_get_ext(certificate, i)), object) == 0)
      X509_EXTENSION_free(X509_delete_ext(certificate, i));
  }
}

X509ExtensionPtr SubjectAltNameExtension(X509* certificate) {
  if (certificate == nullptr) return nullptr;
  int index = X509_get_ext_by_NID(certificate, kSubjectAltNameNID, -1);
  if (index < 0) return nullptr;
  return DuplicateX509Extension(X509_get_ext(certificate, index));
}

void SignX509(X509* certificate, EVP_PKEY* key, const EVP_MD* digest) {
  if (X509_sign(certificate, key, digest) == 0) throw SignX509_Failed();
}

void CheckCertificatePrivateKey(X509* certificate, EVP_PKEY* key) {
  if (!CertificateMatchesPrivateKey(certificate, key)) throw CertificateDoesNotMatchPrivateKey();
}

CopiedUString<UTF8> SubjectAltNamesText(X509* certificate) {
  GeneralNamesPtr names = DecodeSubjectAltNames(certificate);
  CopiedUString<UTF8> text;
  if (!names) return text;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
    if (entry == nullptr) throw GetSubjectAltName_Failed();
    if (entry->type == GEN_DNS) {
      CopiedUString<UTF8> name = DNSNameText(entry);
      text.AppendText(MakeRef(text.Length() == 0 ? "DNS:" : ",DNS:")).AppendText(name.Ref());
    } else if (entry->type == GEN_IPADD) {
      CopiedUString<UTF8> address = IPText(entry);
      text.AppendText(MakeRef(text.Length() == 0 ? "IP:" : ",IP:")).AppendText(address.Ref());
    }
  }
  return text;
}

std::vector<CopiedUString<UTF8>> SubjectAltDNSNames(X509* certificate) {
  GeneralNamesPtr names = DecodeSubjectAltNames(certificate);
  if (!names) throw GetSubjectAltName_Failed();
  std::vector<CopiedUString<UTF8>> result;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
    if (entry == nullptr) throw GetSubjectAltName_Failed();
    if (entry->type == GEN_DNS) result.push_back(DNSNameText(entry));
  }
  return result;
}

X509Ptr X509FromBase64DER(UStringRef<UTF8> base64) {
  std::vector<std::uint8_t> der = Base64Decode(base64);
  return X509FromDER(ByteRange(der.data(), der.data() + der.size()));
}
