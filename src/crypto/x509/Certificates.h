#pragma once
// X.509 certificates: making, copying, encoding, reading fields, comparing,
// signing, and the text form of subject alternative names. Created
// certificates come in an X509Ptr; inspected ones are borrowed. Names,
// serial numbers and times read from a certificate are borrowed from it.
//
//   X509Ptr cert = X509FromDER(bytes);
//   if (SameCertificateIdentity(cert.get(), other)) ...
//   CopiedUString<UTF8> names = SubjectAltNamesText(cert.get());  // "DNS:a,DNS:b,IP:10.0.0.1"
//
// Each failing library step throws its own OpenSSLError subclass; tests and
// comparisons never throw and treat a missing certificate or field as "not
// equal" or "not present".
#include <openssl/types.h>

#include <cstdint>
#include <vector>

#include "crypto/setup/CryptoOwners.h"
#include "crypto/digests/HashValue.h"
#include "crypto/setup/OpenSSLError.h"
#include "crypto/x509/X509Extensions.h"
#include "encoding/DateTime.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/text/UString.h"

VLT_DECLARE_EXCEPTION(CreateX509Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(DuplicateX509_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PEMReadX509Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(PEMWriteX509Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SetX509Version_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SetX509SerialNumber_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SerialNumberFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(RandomSerialNumberFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SetX509IssuerName_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SetX509SubjectName_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SetX509NotBefore_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SetX509NotAfter_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(MissingNotBeforeValue, OpenSSLError);
VLT_DECLARE_EXCEPTION(MissingNotAfterValue, OpenSSLError);
VLT_DECLARE_EXCEPTION(SetX509PublicKey_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SHA1HashFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(AddCertificateExtension_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(DeleteCertificateExtensionsByNID_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SignX509_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(CertificateDoesNotMatchPrivateKey, OpenSSLError);
VLT_DECLARE_EXCEPTION(GetSubjectAltName_Failed, OpenSSLError);

// Creating, copying and encoding.
X509Ptr CreateX509();
// Null gives null without a library call.
X509Ptr DuplicateX509(X509* certificate);
// The certificate whose DER encoding starts the range; CreateX509Failed when
// none does (also for an empty range).
X509Ptr X509FromDER(ByteRange der);
// One PEM "CERTIFICATE" block from the stream.
X509Ptr PEMReadX509(BIO* stream);
// As PEMReadX509, null instead of an exception (reading until none is left).
X509Ptr PEMReadX509OrNull(BIO* stream) noexcept;
void PEMWriteX509(BIO* stream, X509* certificate);
// The readable dump (without the public key when it does not decode), then
// the PEM block.
void WriteX509Text(BIO* stream, X509* certificate);
std::uint64_t X509DERSize(X509* certificate);
// Writes the DER encoding at `cursor` and advances it. The range must hold
// X509DERSize bytes; a shorter one raises RequirementFailure and writes
// nothing.
void WriteX509DER(std::uint8_t*& cursor, std::uint8_t* end, X509* certificate);
std::vector<std::uint8_t> X509ToDER(X509* certificate);

// Fields.
// The version number 1 to 3 (the stored value plus one).
std::int32_t GetX509Version(X509* certificate);
// Takes the stored value: 2 makes a version 3 certificate.
void SetX509Version(X509* certificate, long storedValue);
void SetX509SerialNumber(X509* certificate, const ASN1_INTEGER* serial);
// The serial as a signed 64-bit value, -1 when it does not fit;
// SerialNumberFailed when the certificate has none.
std::int64_t GetSerialNumber(X509* certificate);
// Eight random bytes as a number, in the machine's byte order.
std::uint64_t RandomSerialNumber();
void SetX509IssuerName(X509* certificate, const X509_NAME* name);
void SetX509SubjectName(X509* certificate, const X509_NAME* name);
void SetX509NotBefore(X509* certificate, const ASN1_TIME* time);
void SetX509NotAfter(X509* certificate, const ASN1_TIME* time);
// End of validity in microseconds since 1970 (UTC).
TimePoint X509NotAfterTime(X509* certificate);
// End minus start of validity, in microseconds.
TimeInterval X509ValidityPeriod(X509* certificate);
// The certificate takes its own reference to the key.
void SetX509PublicKey(X509* certificate, EVP_PKEY* key);

// The data bytes, as stored, of the first subject entry of the NID; empty
// for a null certificate or no such entry. Borrowed from the certificate.
ByteRange SubjectNameEntry(X509* certificate, int nid);
ByteRange SubjectCommonName(X509* certificate);
ByteRange SubjectOrganization(X509* certificate);
ByteRange SubjectCountry(X509* certificate);
ByteRange SubjectEmailAddress(X509* certificate);
// The digest NID of the certificate's signature algorithm.
std::int32_t SignatureHashNID(X509* certificate);
// SHA-1 of the certificate's DER encoding.
OpenSSLHashValue CertificateSHA1Hash(X509* certificate);

// Tests and comparisons.
bool SameSerialNumber(X509* a, X509* b) noexcept;
// The DER encodings of the two public-key fields agree.
bool SamePublicKey(X509* a, X509* b) noexcept;
bool SameSubjectName(X509* a, X509* b) noexcept;
bool SameIssuerName(X509* a, X509* b) noexcept;
// Same subject, issuer and serial, and the same subject key identifier when
// both have one. Both certificates must be non-null.
bool SameCertificateIdentity(X509* a, X509* b) noexcept;
bool IsSelfIssued(X509* certificate) noexcept;
bool IsCACertificate(X509* certificate) noexcept;
bool HasSubjectKeyIdentifier(X509* certificate) noexcept;
bool SignatureVerifiesWithKey(X509* certificate, EVP_PKEY* key) noexcept;
bool CertificateMatchesPrivateKey(X509* certificate, EVP_PKEY* key) noexcept;

// Extensions, signing and keys.
// Appends a copy of the extension.
void AddCertificateExtension(X509* certificate, X509_EXTENSION* extension);
// Removes every extension of the NID; the others keep their order.
void DeleteCertificateExtensionsByNID(X509* certificate, int nid);
// A copy of the first subject-alternative-name extension, or null.
X509ExtensionPtr SubjectAltNameExtension(X509* certificate);
void SignX509(X509* certificate, EVP_PKEY* key, const EVP_MD* digest);
// CertificateDoesNotMatchPrivateKey unless the key is the certificate's.
void CheckCertificatePrivateKey(X509* certificate, EVP_PKEY* key);

// Subject alternative names.
// "DNS:a,DNS:b,IP:10.0.0.1": the DNS and IP entries in order, other kinds
// skipped; empty for a null certificate or one without the extension.
// GetSubjectAltName_Failed for an entry that cannot be converted.
CopiedUString<UTF8> SubjectAltNamesText(X509* certificate);
// The DNS entries in order; GetSubjectAltName_Failed also when the
// certificate is null or has no such extension.
std::vector<CopiedUString<UTF8>> SubjectAltDNSNames(X509* certificate);

// The certificate whose DER encoding the base64 text holds; CreateX509Failed
// when it holds none.
X509Ptr X509FromBase64DER(UStringRef<UTF8> base64);
