/*
 * Reads, writes and judges the private extensions of a revocation list: the embedded lists that
 * revoke on behalf of another issuer, and the certificates that support the list's signer. The
 * first test decodes a list from the test PKI and encodes the parts again, byte for byte. The
 * second adds, walks and deletes extensions on a fresh list, with `position` carrying the walk
 * from one call to the next. The third feeds hand-built entry and extension stacks to
 * IsSerialRevoked.
 */
#include "crypto/revocation/CRLExtensions.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypto/x509/Certificates.h"
#include "crypto/revocation/RevocationLists.h"
#include "crypto/TestPKIFiles.h"

namespace {

using testsupport::PKICertificate;
using testsupport::PKIRevocationList;

// With a null output pointer the encoder allocates the buffer, so it is released here with
// OPENSSL_free. A failed encoding gives n <= 0 and an empty vector, which then differs from real
// extension bytes.
std::vector<std::uint8_t> BodyDER(const X509_CRL_INFO_LEGACY* body) {
  unsigned char* out = nullptr;
  int n = i2d_X509_CRL_INFO_LEGACY(body, &out);
  std::vector<std::uint8_t> der(out, out + (n > 0 ? n : 0));
  OPENSSL_free(out);
  return der;
}

TEST(CRLExtensions, ListsMadeByTheTestPKIDecode) {
  X509CRLPtr indirect = PKIRevocationList("indirect");
  // An arbitrary start value: the first lookup has to ignore it and set its own index.
  int position = 42;
  X509CRLInfoLegacyPtr body = GetFirstVLTIndirectRevocation(indirect.get(), position);
  ASSERT_NE(body, nullptr);
  EXPECT_GE(position, 0);
  X509Ptr repository = PKICertificate("repositorysite");
  // The embedded body names the repository site as its issuer, so its serials belong to that
  // issuer and not to whoever signed the outer list.
  EXPECT_EQ(X509_NAME_cmp(X509CRLInfoLegacyIssuer(body.get()), X509_get_subject_name(repository.get())), 0);
  EXPECT_TRUE(IsSerialRevokedInLegacyList(body.get(), X509_get0_serialNumber(PKICertificate("operator-indirect").get())));
  EXPECT_FALSE(IsSerialRevokedInLegacyList(body.get(), X509_get0_serialNumber(PKICertificate("operator-admin").get())));
  // Continues after the index found above. With no further extension the result is null and the
  // position goes back to -1.
  EXPECT_EQ(GetVLTIndirectRevocation(indirect.get(), position), nullptr);
  EXPECT_EQ(position, -1);

  // A decoded body encodes again to the bytes the extension carried.
  int at = X509_CRL_get_ext_by_NID(indirect.get(), RegisterIndirectRevocationListExtension(), -1);
  // The octet string belongs to the list, so it is only borrowed and must not be freed.
  const ASN1_OCTET_STRING* carried = X509_EXTENSION_get_data(X509_CRL_get_ext(indirect.get(), at));
  std::vector<std::uint8_t> original(ASN1_STRING_get0_data(carried),
                                     ASN1_STRING_get0_data(carried) + ASN1_STRING_length(carried));
  EXPECT_EQ(BodyDER(body.get()), original);

  X509StackPtr supporting = GetCRLSupportingCertificates(indirect.get());
  ASSERT_NE(supporting, nullptr);
  EXPECT_EQ(sk_X509_num(supporting.get()), 2);
  X509Ptr site = PKICertificate("actionsite");
  bool found = false;
  for (int i = 0; i < sk_X509_num(supporting.get()); ++i) found |= X509_cmp(sk_X509_value(supporting.get(), i), site.get()) == 0;
  EXPECT_TRUE(found);

  // Our encoding of the certificates is the one the independent test PKI wrote.
  int supportingAt = X509_CRL_get_ext_by_NID(indirect.get(), RegisterCRLSupportingCertificatesExtension(), -1);
  const ASN1_OCTET_STRING* written = X509_EXTENSION_get_data(X509_CRL_get_ext(indirect.get(), supportingAt));
  // The buffer has exactly the announced size, so a wrong size shows up as a failed write or as a
  // difference from the original bytes.
  std::vector<std::uint8_t> encoded(X509StackEncodedSize(supporting.get()));
  std::uint8_t* cursor = encoded.data();
  WriteX509Stack(cursor, encoded.data() + encoded.size(), supporting.get());
  EXPECT_EQ(encoded, std::vector<std::uint8_t>(ASN1_STRING_get0_data(written),
                                               ASN1_STRING_get0_data(written) + ASN1_STRING_length(written)));

  // A plain list has neither extension, and that is reported as null. A null list is a caller
  // error and throws instead.
  X509CRLPtr direct = PKIRevocationList("actionsite");
  EXPECT_EQ(GetCRLSupportingCertificates(direct.get()), nullptr);
  EXPECT_EQ(GetFirstVLTIndirectRevocation(direct.get(), position), nullptr);
  EXPECT_THROW(GetCRLSupportingCertificates(nullptr), GetCRLSupportingCertificatesFailed);
  EXPECT_THROW(GetVLTIndirectRevocation(nullptr, position), GetVLTIndirectRevocationFailed);
}

TEST(CRLExtensions, ExtensionsAreAddedReadBackAndDeleted) {
  X509CRLPtr indirect = PKIRevocationList("indirect");
  int position = -1;
  X509CRLInfoLegacyPtr body = GetFirstVLTIndirectRevocation(indirect.get(), position);
  ASSERT_NE(body, nullptr);

  X509CRLPtr list = CreateX509_CRL();
  // The same body is added twice on purpose, since indirect lists may repeat within one CRL,
  // unlike the supporting certificates below.
  AddIndirectRevocationList(list.get(), body.get());
  AddIndirectRevocationList(list.get(), body.get());
  position = -1;
  int count = 0;
  // The walk ends at the first null result. The position must be passed on unchanged, because it
  // tells the next call where to resume.
  for (auto b = GetFirstVLTIndirectRevocation(list.get(), position); b; b = GetVLTIndirectRevocation(list.get(), position))
    ++count;
  EXPECT_EQ(count, 2);
  DeleteIndirectRevocationLists(list.get());
  EXPECT_EQ(GetFirstVLTIndirectRevocation(list.get(), position), nullptr);

  X509StackPtr certs = NewX509Stack();
  X509Stack::Push(certs.get(), PKICertificate("actionsite").get());
  AddCRLSupportingCertificates(list.get(), certs.get());
  X509StackPtr back = GetCRLSupportingCertificates(list.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(sk_X509_num(back.get()), 1);
  // Index 0 is the supporting-certificates extension, because the indirect lists before it have
  // been deleted.
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_CRL_get_ext(list.get(), 0)), 0);
  // Carried twice, the certificates are not believed at all.
  AddCRLSupportingCertificates(list.get(), certs.get());
  EXPECT_EQ(GetCRLSupportingCertificates(list.get()), nullptr);
  DeleteCRLSupportingCertificates(list.get());
  // Deletion has to remove both copies, not just the first one found.
  EXPECT_EQ(X509_CRL_get_ext_count(list.get()), 0);
}

TEST(CRLExtensions, TheFirstMatchingEntryDecidesAndCriticalExtensionsVoidIt) {
  // Builds one entry that the caller owns. The serial setter and the extension call store their
  // own copies, so both temporaries are freed here.
  auto entry = [](long serial, bool critical) {
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* s = ASN1_INTEGER_new();
    ASN1_INTEGER_set(s, serial);
    X509_REVOKED_set_serialNumber(r, s);
    ASN1_INTEGER_free(s);
    if (critical) {
      ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
      ASN1_ENUMERATED_set(reason, 1);
      X509_REVOKED_add1_ext_i2d(r, NID_crl_reason, reason, 1, 0);
      ASN1_ENUMERATED_free(reason);
    }
    return r;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<long, bool>> entries;
    bool listCritical;
    bool revoked;
  };
  // Serial 5 is the one asked for in each case. With {5, true} before {5, false}, the first match
  // is void and the search stops there, so the clean second entry does not revoke.
  const Case cases[] = {
      {"listed", {{5, false}}, false, true},
      {"not listed", {{6, false}}, false, false},
      {"entry with a critical extension", {{5, true}}, false, false},
      {"first of two decides", {{5, true}, {5, false}}, false, false},
      {"first of two revokes", {{5, false}, {5, true}}, false, true},
      {"list with a critical extension", {{5, false}}, true, false},
  };
  ASN1_INTEGER* five = ASN1_INTEGER_new();
  ASN1_INTEGER_set(five, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    STACK_OF(X509_REVOKED)* revoked = sk_X509_REVOKED_new_null();
    for (auto [serial, critical] : c.entries) sk_X509_REVOKED_push(revoked, entry(serial, critical));
    STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
    if (c.listCritical) {
      ASN1_INTEGER* number = ASN1_INTEGER_new();
      // Takes the address of the stack pointer because the library may create or replace the
      // stack.
      X509V3_add1_i2d(&extensions, NID_crl_number, number, 1, 0);
      ASN1_INTEGER_free(number);
    }
    EXPECT_EQ(IsSerialRevoked(revoked, extensions, five), c.revoked);
    // Frees the entries together with the stack that took them over.
    sk_X509_REVOKED_pop_free(revoked, X509_REVOKED_free);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  }
  ASN1_INTEGER_free(five);
}

}  // namespace
