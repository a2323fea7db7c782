/*
 * Tests single certificates: making and signing them, moving them through DER and PEM, and reading
 * out names, validity times, alternative names and extensions. Most tests either make a
 * self-signed certificate with the helper, which sets every field through the wrappers before
 * signing, or load a ready one from the test PKI. A second helper encodes alternative names from
 * raw bytes, so entries that no ordinary builder would produce can be put into a certificate.
 * Other checks cover comparing two certificates, matching one with a private key and the readable
 * text dump.
 */
#include "crypto/x509/Certificates.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509v3.h>

#include <string>

#include "crypto/setup/BIO.h"
#include "crypto/TestPKIFiles.h"
#include "crypto/x509/X509Extensions.h"

namespace certificates_test {

namespace {

using testsupport::PKICertificate;
using testsupport::PKIKey;

std::string Text(ByteRange r) { return std::string(reinterpret_cast<const char*>(r.begin), r.end - r.begin); }

// Lets unique_ptr release times with the library's own free function; plain delete would be wrong
// for them.
struct TimeOwner {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};
using TimePtr = std::unique_ptr<ASN1_TIME, TimeOwner>;

// The library parses the text and picks the time type. A bad text is recorded as a test failure
// but the function still returns, so the caller goes on with an unset time.
TimePtr TimeFromText(const char* text) {
  TimePtr t(ASN1_TIME_new());
  EXPECT_EQ(ASN1_TIME_set_string(t.get(), text), 1) << text;
  return t;
}

// A version 3 certificate made through the wrappers, self-signed with the
// test PKI's client key, valid for exactly one day.
X509Ptr MakeCertificate(EVP_PKEY* key, const std::vector<X509_EXTENSION*>& extensions = {}) {
  X509Ptr cert = CreateX509();
  // Versions are encoded from zero, so 2 is version 3, and the getter reports it as 3.
  SetX509Version(cert.get(), 2);
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  ASN1_INTEGER_set_int64(serial, 4242);
  SetX509SerialNumber(cert.get(), serial);
  // The certificate keeps its own copy of the serial number, as it does of the name and the times,
  // so the originals are released right after use.
  ASN1_INTEGER_free(serial);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test Org"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("made.test"), -1, -1, 0);
  SetX509SubjectName(cert.get(), name);
  // The same name as subject and as issuer is what makes the certificate self-issued.
  SetX509IssuerName(cert.get(), name);
  X509_NAME_free(name);
  SetX509NotBefore(cert.get(), TimeFromText("20300101000000Z").get());
  SetX509NotAfter(cert.get(), TimeFromText("20300102000000Z").get());
  SetX509PublicKey(cert.get(), key);
  // The extension is copied in; the caller goes on owning the one it passed.
  for (X509_EXTENSION* e : extensions) AddCertificateExtension(cert.get(), e);
  // Must follow every setter above, since the signature covers all those fields.
  SignX509(cert.get(), key, EVP_sha256());
  return cert;
}

// A subject-alternative-name extension of DNS names, an e-mail address and
// IP addresses given as raw bytes (so that malformed lengths can be made).
X509ExtensionPtr AltNames(const std::vector<std::pair<int, std::string>>& entries) {
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  for (const auto& [type, value] : entries) {
    GENERAL_NAME* n = GENERAL_NAME_new();
    // An address is stored as raw octets, while DNS names and e-mail addresses are IA5 text.
    ASN1_STRING* s = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    // The explicit length keeps zero bytes inside the value and allows addresses of an odd size.
    ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()));
    GENERAL_NAME_set0_value(n, type, s);
    // Ownership moves step by step, from the string to its entry and from the entry to the list,
    // so freeing the list releases everything. The extension holds an encoded form and does not
    // depend on the list.
    sk_GENERAL_NAME_push(names, n);
  }
  X509ExtensionPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names));
  GENERAL_NAMES_free(names);
  return ext;
}

TEST(Certificates, MadeCertificateRoundTripsThroughDERAndPEM) {
  EVPKeyPtr key = PKIKey("client");
  X509Ptr cert = MakeCertificate(key.get());
  EXPECT_EQ(GetX509Version(cert.get()), 3);
  EXPECT_EQ(GetSerialNumber(cert.get()), 4242);
  EXPECT_TRUE(IsSelfIssued(cert.get()));
  EXPECT_TRUE(SignatureVerifiesWithKey(cert.get(), key.get()));
  EXPECT_EQ(SignatureHashNID(cert.get()), 672);
  // The period is in microseconds: 24 × 3600 = 86,400 seconds, times 1,000,000.
  EXPECT_EQ(X509ValidityPeriod(cert.get()), 86400000000LL);

  std::vector<std::uint8_t> der = X509ToDER(cert.get());
  ASSERT_EQ(der.size(), X509DERSize(cert.get()));
  X509Ptr back = X509FromDER(ByteRange(der.data(), der.data() + der.size()));
  EXPECT_EQ(X509_cmp(back.get(), cert.get()), 0);

  BIOPtr memory(BIO_new(BIO_s_mem()));
  PEMWriteX509(memory.get(), cert.get());
  X509Ptr fromPEM = PEMReadX509(memory.get());
  EXPECT_EQ(X509_cmp(fromPEM.get(), cert.get()), 0);
  // The first read consumed the only block. At the end of the data this variant gives null, where
  // the plain reader throws.
  EXPECT_EQ(PEMReadX509OrNull(memory.get()), nullptr);

  EXPECT_EQ(Text(SubjectCommonName(cert.get())), "made.test");
  EXPECT_EQ(Text(SubjectOrganization(cert.get())), "Test Org");
  EXPECT_EQ(Text(SubjectCountry(cert.get())), "US");
  EXPECT_TRUE(Text(SubjectEmailAddress(cert.get())).empty());

  OpenSSLHashValue sha1 = CertificateSHA1Hash(cert.get());
  EXPECT_EQ(sha1.Length(), 20u);
  EXPECT_EQ(sha1.GetAlgorithm(), 64);
}

TEST(Certificates, WriteDERRefusesARangeShorterThanTheEncoding) {
  EVPKeyPtr key = PKIKey("client");
  X509Ptr cert = MakeCertificate(key.get());
  // One byte less than needed. The checks below show that the refusal comes before any effect: the
  // cursor has not moved and the last byte keeps its filler.
  std::vector<std::uint8_t> buffer(X509DERSize(cert.get()) - 1, 0xEE);
  std::uint8_t* cursor = buffer.data();
  EXPECT_THROW(WriteX509DER(cursor, buffer.data() + buffer.size(), cert.get()), RequirementFailure);
  EXPECT_EQ(cursor, buffer.data());
  EXPECT_EQ(buffer.back(), 0xEE);
}

TEST(Certificates, ReadingAndCopyingEdgeCases) {
  EXPECT_EQ(DuplicateX509(nullptr), nullptr);
  EXPECT_THROW(X509FromDER(ByteRange()), CreateX509Failed);
  // Well-formed DER, a SEQUENCE holding the INTEGER 1, but without the structure of a certificate.
  const std::uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_THROW(X509FromDER(ByteRange(junk, junk + sizeof junk)), CreateX509Failed);
  BIOPtr empty(BIO_new(BIO_s_mem()));
  EXPECT_THROW(PEMReadX509(empty.get()), PEMReadX509Failed);
  X509Ptr cert = PKICertificate("operator-admin");
  X509Ptr copy = DuplicateX509(cert.get());
  EXPECT_NE(copy.get(), cert.get());
  EXPECT_EQ(X509_cmp(copy.get(), cert.get()), 0);
  EXPECT_TRUE(Text(SubjectNameEntry(nullptr, 13)).empty());
}

TEST(Certificates, EndOfValidityReadsTwoDigitYearsAroundTheCentury) {
  EVPKeyPtr key = PKIKey("client");
  struct Case {
    const char* notAfter;
    int year;
  };
  for (const Case& c : {Case{"491231235959Z", 2049}, Case{"500101000000Z", 1950}, Case{"20500101000000Z", 2050}}) {
    SCOPED_TRACE(c.notAfter);
    X509Ptr cert = MakeCertificate(key.get());
    TimePtr t(ASN1_TIME_new());
    // Text and type are set directly, without the parser, so the certificate gets exactly these
    // digits.
    ASSERT_EQ(ASN1_STRING_set(t.get(), c.notAfter, -1), 1);
    t->type = std::string(c.notAfter).size() == 13 ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME;
    // The end time is replaced after signing and the certificate is not signed again. That is
    // enough here, because only the field is read back.
    SetX509NotAfter(cert.get(), t.get());
    DateTime end = DateTime::FromTimePoint(X509NotAfterTime(cert.get()), 0, 0);
    EXPECT_EQ(end.date.year, static_cast<std::uint32_t>(c.year));
  }
}

TEST(Certificates, ValidityWithoutStartTimeThrowsBeforeLookingAtTheEnd) {
  X509Ptr cert = CreateX509();
  // A new certificate has both time fields but no values: they do not parse.
  EXPECT_ANY_THROW(X509ValidityPeriod(cert.get()));
}

TEST(Certificates, SubjectAltNamesListDNSAndIPEntriesAndSkipTheRest) {
  EVPKeyPtr key = PKIKey("client");
  // The lengths are given because the addresses contain zero bytes; a plain C string would end
  // after the first byte, 0x0a. Four bytes make an IPv4 address and sixteen an IPv6 address.
  const std::string v4("\x0a\x00\x00\x01", 4);
  const std::string v6("\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16);
  X509ExtensionPtr alt = AltNames({{GEN_DNS, "a.example"},
                                   {GEN_EMAIL, "x@example"},
                                   {GEN_DNS, "b.example"},
                                   {GEN_IPADD, v4},
                                   {GEN_IPADD, v6}});
  X509Ptr cert = MakeCertificate(key.get(), {alt.get()});
  // Entries keep their order and are joined by commas without spaces. The e-mail entry is left
  // out, and the run of zero groups in the second address is shortened to "::".
  EXPECT_EQ(std::string(AsStringView(SubjectAltNamesText(cert.get()).Ref())),
            "DNS:a.example,DNS:b.example,IP:10.0.0.1,IP:2001:db8::1");
  auto dns = SubjectAltDNSNames(cert.get());
  ASSERT_EQ(dns.size(), 2u);
  EXPECT_EQ(std::string(AsStringView(dns[1].Ref())), "b.example");
  X509ExtensionPtr copy = SubjectAltNameExtension(cert.get());
  ASSERT_NE(copy, nullptr);

  X509Ptr plain = MakeCertificate(key.get());
  // Without the extension the text is empty and the extension pointer null, but asking for the
  // list of DNS names throws. Callers have to expect the difference.
  EXPECT_EQ(SubjectAltNamesText(plain.get()).Length(), 0u);
  EXPECT_EQ(SubjectAltNamesText(nullptr).Length(), 0u);
  EXPECT_EQ(SubjectAltNameExtension(plain.get()), nullptr);
  EXPECT_THROW(SubjectAltDNSNames(plain.get()), GetSubjectAltName_Failed);

  // Five bytes are neither an IPv4 nor an IPv6 address, and the whole text is refused instead of
  // skipping the entry.
  X509ExtensionPtr bad = AltNames({{GEN_IPADD, std::string("\x01\x02\x03\x04\x05", 5)}});
  X509Ptr badCert = MakeCertificate(key.get(), {bad.get()});
  EXPECT_THROW(SubjectAltNamesText(badCert.get()), GetSubjectAltName_Failed);
  // The 18 bytes are 12 for the first part, one zero and 5 for ".good". Code that stops at the
  // zero would see only "evil.example", so such a name is refused and not shortened.
  X509ExtensionPtr zero = AltNames({{GEN_DNS, std::string("evil.example\0.good", 18)}});
  X509Ptr zeroCert = MakeCertificate(key.get(), {zero.get()});
  EXPECT_THROW(SubjectAltNamesText(zeroCert.get()), GetSubjectAltName_Failed);
}

TEST(Certificates, DeletingExtensionsByNIDRemovesEveryOccurrenceAndKeepsTheOthersInOrder) {
  EVPKeyPtr key = PKIKey("client");
  X509ExtensionPtr alt1 = AltNames({{GEN_DNS, "one"}});
  X509ExtensionPtr usage = MakeKeyUsageExtension(1);
  X509ExtensionPtr alt2 = AltNames({{GEN_DNS, "two"}});
  X509Ptr cert = MakeCertificate(key.get(), {alt1.get(), usage.get(), alt2.get()});
  ASSERT_EQ(X509_get_ext_count(cert.get()), 3);
  // The two matches stand on either side of the key usage extension. Each removal shifts the later
  // indexes down, so a loop that ignored this could miss an entry.
  DeleteCertificateExtensionsByNID(cert.get(), NID_subject_alt_name);
  ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert.get(), 0))), NID_key_usage);
  // This number makes the call throw; it does not pass as having nothing to delete.
  EXPECT_THROW(DeleteCertificateExtensionsByNID(cert.get(), 999999), DeleteCertificateExtensionsByNID_Failed);
}

TEST(Certificates, ComparisonsOfNamesSerialsKeysAndIdentity) {
  X509Ptr pairA = PKICertificate("pair-1a");
  X509Ptr pairB = PKICertificate("pair-1b");
  X509Ptr other = PKICertificate("pair-2a");
  EXPECT_TRUE(SameSerialNumber(pairA.get(), pairB.get()));
  EXPECT_TRUE(SamePublicKey(pairA.get(), pairB.get()));
  EXPECT_TRUE(SameIssuerName(pairA.get(), pairB.get()));
  // The pair shares serial number, key and issuer name; the differing subject name is enough to
  // make the identities differ.
  EXPECT_FALSE(SameSubjectName(pairA.get(), pairB.get()));
  EXPECT_FALSE(SameCertificateIdentity(pairA.get(), pairB.get()));
  EXPECT_FALSE(SamePublicKey(pairA.get(), other.get()));
  // A null certificate compares as different and does not throw.
  EXPECT_FALSE(SameSerialNumber(pairA.get(), nullptr));
  EXPECT_TRUE(IsCACertificate(pairA.get()));
  EXPECT_FALSE(IsCACertificate(PKICertificate("client").get()));
  EXPECT_TRUE(HasSubjectKeyIdentifier(pairA.get()));

  // Equal names and serials, one without a subject key identifier: the same identity.
  X509Ptr withoutKeyID = DuplicateX509(pairA.get());
  // The change is made on a duplicate, so the original keeps its key identifier for the comparison
  // below.
  DeleteCertificateExtensionsByNID(withoutKeyID.get(), NID_subject_key_identifier);
  EVPKeyPtr pairKey = PKIKey("pair-1a");
  // Removing an extension changes the signed content, so the copy is signed again.
  SignX509(withoutKeyID.get(), PKIKey("root-sha256").get(), EVP_sha256());
  EXPECT_FALSE(HasSubjectKeyIdentifier(withoutKeyID.get()));
  // The key identifier is missing on one side and so does not count against the match.
  EXPECT_TRUE(SameCertificateIdentity(pairA.get(), withoutKeyID.get()));
}

TEST(Certificates, CheckCertificatePrivateKeyRefusesAnotherCertificatesKey) {
  X509Ptr cert = PKICertificate("client");
  EXPECT_NO_THROW(CheckCertificatePrivateKey(cert.get(), PKIKey("client").get()));
  // The key is valid in itself but belongs to another certificate; the mismatch has its own
  // exception type.
  EXPECT_THROW(CheckCertificatePrivateKey(cert.get(), PKIKey("operator-admin").get()), CertificateDoesNotMatchPrivateKey);
}

TEST(Certificates, TextDumpIsFollowedByThePEMBlock) {
  X509Ptr cert = PKICertificate("actionsite");
  BIOPtr memory(BIO_new(BIO_s_mem()));
  WriteX509Text(memory.get(), cert.get());
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length while the BIO still exists.
  long n = BIO_get_mem_data(memory.get(), &data);
  std::string text(data, static_cast<std::size_t>(n));
  EXPECT_NE(text.find("Sitename:actionsite"), std::string::npos);
  EXPECT_NE(text.find("Public-Key"), std::string::npos);
  EXPECT_GT(text.find("-----BEGIN CERTIFICATE-----"), text.find("Sitename:actionsite"));
}

}  // namespace

}  // namespace certificates_test
