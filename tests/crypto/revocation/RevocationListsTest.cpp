/*
 * Checks how single revocation lists and stacks of them are encoded, compared, matched to an
 * issuer and edited. MakeList builds a signed list from the test PKI, and DER turns a list into
 * bytes so that tests can compare content instead of pointers. The tests also pin down ownership:
 * the add functions take the caller's pointer and leave it null, while removal hands the object
 * back. Failed reads differ by target, since a stack ends up empty but a single list keeps its
 * earlier content.
 */
#include "crypto/revocation/RevocationLists.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypto/x509/Certificates.h"
#include "crypto/x509/Keys.h"
#include "crypto/TestPKIFiles.h"
#include "crypto/x509/X509Extensions.h"

namespace {

using testsupport::PKICertificate;
using testsupport::PKIKey;

// Lets unique_ptr release times through the library's own free function.
struct TimeOwner {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};
using TimePtr = std::unique_ptr<ASN1_TIME, TimeOwner>;

// A time written exactly as given (UTCTime for 13 characters).
TimePtr RawTime(const std::string& text) {
  TimePtr t(ASN1_TIME_new());
  // Stores the text without checking it, which lets the tests build times that cannot be parsed.
  ASN1_STRING_set(t.get(), text.data(), static_cast<int>(text.size()));
  // Length alone picks the form: "250101000000Z" has 13 characters and becomes UTCTime, while
  // "20240101000000Z" with 15 and "notatime" with 8 become GeneralizedTime.
  t->type = text.size() == 13 ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME;
  return t;
}

// A list of the issuer, signed with its key, last updated at `lastUpdate`.
X509CRLPtr MakeList(const std::string& issuerStem, const std::string& lastUpdate, bool withKeyID = true) {
  X509Ptr issuer = PKICertificate(issuerStem);
  X509CRLPtr list = CreateX509_CRL();
  // The encoded value 1 means a version 2 list, the version that permits extensions.
  X509_CRL_set_version(list.get(), 1);
  SetCRLIssuerName(list.get(), X509_get_subject_name(issuer.get()));
  SetCRLLastUpdate(list.get(), RawTime(lastUpdate).get());
  if (withKeyID) {
    AuthorityKeyIDPtr id = MakeAuthorityKeyID(issuer.get());
    X509ExtensionPtr ext = MakeAuthorityKeyIDExtension(id.get());
    AddCRLExtension(list.get(), ext.get());
  }
  // Signing comes last, because the signature covers the issuer, the time and the extensions set
  // above.
  SignCRL(list.get(), PKIKey(issuerStem).get(), EVP_sha256());
  return list;
}

std::vector<std::uint8_t> DER(X509_CRL* list) {
  // Sized up front, since the writer is given a fixed end and cannot grow the buffer.
  std::vector<std::uint8_t> bytes(X509_CRLEncodedSize(list));
  std::uint8_t* cursor = bytes.data();
  WriteX509_CRL(cursor, bytes.data() + bytes.size(), list);
  return bytes;
}

TEST(RevocationLists, StackEncodingIsATaggedSetInEncodingOrderAndReadsBackInFileOrder) {
  X509_CRLStackPtr empty = CreateX509_CRLStack();
  // An empty stack is still two bytes, tag 0xA1 and length 0. The explicit size 2 keeps the zero
  // byte in the string.
  EXPECT_EQ(X509_CRLStackToBytes(empty.get()), std::string("\xA1\x00", 2));
  X509_CRLStackPtr back = CreateX509_CRLStack();
  ReadX509_CRLStack(ByteRange(std::string_view("\xA1\x00", 2)), back.get());
  EXPECT_EQ(sk_X509_CRL_num(back.get()), 0);

  X509CRLPtr one = MakeList("actionsite", "250101000000Z");
  X509CRLPtr two = MakeList("repositorysite", "250101000000Z");
  std::vector<std::uint8_t> d1 = DER(one.get()), d2 = DER(two.get());
  X509_CRLStackPtr stack = CreateX509_CRLStack();
  // In the stack the larger encoding comes first.
  X509CRLPtr first = DuplicateX509_CRL(d1 > d2 ? one.get() : two.get());
  // The two picks mirror each other, so the stack starts in descending order whichever encoding
  // happens to be larger.
  X509CRLPtr second = DuplicateX509_CRL(d1 > d2 ? two.get() : one.get());
  AddX509_CRL(stack.get(), first);
  AddX509_CRL(stack.get(), second);
  // Adding moves the list into the stack and clears the caller's pointer.
  EXPECT_EQ(first, nullptr);
  std::string bytes = X509_CRLStackToBytes(stack.get());
  ASSERT_EQ(bytes.size(), X509_CRLStackEncodedSize(stack.get()));
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xA1);
  ReadX509_CRLStack(ByteRange(std::string_view(bytes)), back.get());
  ASSERT_EQ(sk_X509_CRL_num(back.get()), 2);
  // The stack held the larger encoding first, yet the smaller one is read back first: writing
  // sorts the set, and reading keeps the order of the bytes.
  EXPECT_LT(DER(sk_X509_CRL_value(back.get(), 0)), DER(sk_X509_CRL_value(back.get(), 1)));

  std::string universal = bytes;
  // 0x31 is the universal SET tag. The content is otherwise unchanged, so the refusal comes from
  // the tag alone.
  universal[0] = '\x31';
  EXPECT_THROW(ReadX509_CRLStack(ByteRange(std::string_view(universal)), back.get()), ReadX509_CRLStackFailed);
  // The target held two lists before this call, so a failed read clears it.
  EXPECT_EQ(sk_X509_CRL_num(back.get()), 0);
  EXPECT_THROW(ReadX509_CRLStack(ByteRange(std::string_view(bytes).substr(0, bytes.size() - 1)), back.get()),
               ReadX509_CRLStackFailed);

  // One byte too short: the writer has to notice the end of the range before it runs past it.
  std::vector<std::uint8_t> shortRange(bytes.size() - 1);
  std::uint8_t* cursor = shortRange.data();
  EXPECT_THROW(WriteX509_CRLStack(cursor, shortRange.data() + shortRange.size(), stack.get()), RequirementFailure);

  X509_CRLStackPtr copy = DuplicateX509_CRLStack(stack.get());
  ASSERT_EQ(sk_X509_CRL_num(copy.get()), 2);
  // Different pointers show that the lists themselves were duplicated, not just the stack around
  // them.
  EXPECT_NE(sk_X509_CRL_value(copy.get(), 0), sk_X509_CRL_value(stack.get(), 0));
  X509_CRL* held = sk_X509_CRL_value(stack.get(), 1);
  // Removal goes by the object's address and passes ownership to the caller. `held` stays valid
  // through `removed`, so the second attempt fails only because the stack no longer contains it.
  X509CRLPtr removed = RemoveX509_CRL(stack.get(), held);
  EXPECT_EQ(removed.get(), held);
  EXPECT_THROW(RemoveX509_CRL(stack.get(), held), RemoveX509_CRLFailed);
}

TEST(RevocationLists, NewerComparesLastUpdateInstantsAcrossTimeForms) {
  struct Case {
    const char* a;
    const char* b;
    bool aNewer;
  };
  // Equal instants are not newer, and an unreadable time loses to a readable one. The second case
  // is one second apart, 2024-01-01 00:00:00 against 2023-12-31 23:59:59; comparing the texts
  // would get it wrong, since "20" sorts before "23".
  const Case cases[] = {
      {"250101000000Z", "250101000000Z", false},
      {"20240101000000Z", "231231235959Z", true},
      {"231231235959Z", "20240101000000Z", false},
      {"490101000000Z", "500101000000Z", true},  // 2049 against 1950
      {"notatime", "250101000000Z", false},
      {"250101000000Z", "notatime", true},
      {"20241301000000Z", "250101000000Z", false},  // month 13
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    X509CRLPtr a = CreateX509_CRL();
    X509CRLPtr b = CreateX509_CRL();
    // The setter copies the time, so the temporary may end with the statement.
    X509_CRL_set1_lastUpdate(a.get(), RawTime(c.a).get());
    X509_CRL_set1_lastUpdate(b.get(), RawTime(c.b).get());
    EXPECT_EQ(IsNewerCRL(a.get(), b.get()), c.aNewer);
  }
}

TEST(RevocationLists, FindIssuerNeedsNameKeyIdentifierAndSignature) {
  X509CRLPtr list = MakeList("actionsite", "250101000000Z");
  X509Ptr site = PKICertificate("actionsite");
  X509Ptr other = PKICertificate("repositorysite");
  X509StackPtr candidates = NewX509Stack();
  X509Stack::Push(candidates.get(), other.get());
  EXPECT_EQ(FindCRLIssuer(list.get(), candidates.get()), nullptr);
  X509Stack::Push(candidates.get(), site.get());
  // The result points at the stack's own element, here index 1 because the site was pushed second.
  // It must not be freed or outlive the stack.
  EXPECT_EQ(FindCRLIssuer(list.get(), candidates.get()), sk_X509_value(candidates.get(), 1));

  // Right subject, other subject key identifier: skipped before its key is tried.
  X509Ptr renamedKeyID = DuplicateX509(site.get());
  DeleteCertificateExtensionsByNID(renamedKeyID.get(), NID_subject_key_identifier);
  // The library encodes the value and keeps its own copy.
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> emptyKeyID(ASN1_OCTET_STRING_new(),
                                                                                  &ASN1_OCTET_STRING_free);
  // The certificate now carries an empty key identifier, which differs from the one in the list,
  // though its name and public key would still match.
  X509_add1_ext_i2d(renamedKeyID.get(), NID_subject_key_identifier, emptyKeyID.get(), 0, 0);
  X509StackPtr onlyWrongID = NewX509Stack();
  X509Stack::Push(onlyWrongID.get(), renamedKeyID.get());
  EXPECT_EQ(FindCRLIssuer(list.get(), onlyWrongID.get()), nullptr);

  // Without any subject key identifier the key decides.
  X509Ptr noKeyID = DuplicateX509(site.get());
  DeleteCertificateExtensionsByNID(noKeyID.get(), NID_subject_key_identifier);
  X509StackPtr onlyNoID = NewX509Stack();
  X509Stack::Push(onlyNoID.get(), noKeyID.get());
  EXPECT_NE(FindCRLIssuer(list.get(), onlyNoID.get()), nullptr);
  // A missing key counts as a failed verification, not as an error.
  EXPECT_FALSE(VerifyCRLSignature(list.get(), nullptr));
}

TEST(RevocationLists, ExtensionsEntriesAndCopies) {
  // Duplicating null throws, whereas asking a null list for its key identifier below gives null.
  EXPECT_THROW(DuplicateX509_CRL(nullptr), DuplicateX509_CRL_Failed);
  X509CRLPtr list = MakeList("actionsite", "250101000000Z");
  AuthorityKeyIDPtr id = GetCRLAuthorityKeyID(list.get());
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(GetCRLAuthorityKeyID(nullptr), nullptr);
  X509ExtensionPtr usage = MakeKeyUsageExtension(1);
  X509ExtensionPtr number = MakeDNSNamesExtension({});
  AddCRLExtension(list.get(), usage.get());
  AddCRLExtension(list.get(), number.get());
  AddCRLExtension(list.get(), usage.get());
  // The extensions are now key identifier, usage, names, usage. Both usage entries have to go,
  // including the one after a kept entry, and the other two must stay in order.
  DeleteCRLExtensionsByNID(list.get(), NID_key_usage);
  ASSERT_EQ(X509_CRL_get_ext_count(list.get()), 2);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_CRL_get_ext(list.get(), 0))), NID_authority_key_identifier);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_CRL_get_ext(list.get(), 1))), NID_subject_alt_name);
  // A number that names no known object is refused instead of being treated as nothing to delete.
  EXPECT_THROW(DeleteCRLExtensionsByNID(list.get(), 999999), DeleteCRLExtensionsByNID_Failed);

  X509RevokedPtr entry(X509_REVOKED_new());
  X509_REVOKED_set_serialNumber(entry.get(), X509_get_serialNumber(PKICertificate("client").get()));
  X509_REVOKED_set_revocationDate(entry.get(), RawTime("250101000000Z").get());
  AddX509_REVOKED(list.get(), entry);
  EXPECT_EQ(entry, nullptr);
  SortCRL(list.get());
  // The list was changed after MakeList signed it, so the old signature no longer fits. Sorting
  // may reorder the entries and therefore has to come before signing.
  SignCRL(list.get(), PKIKey("actionsite").get(), EVP_sha256());
  EXPECT_TRUE(VerifyCRLSignature(list.get(), GetCertificatePublicKey(PKICertificate("actionsite").get()).get()));

  std::vector<std::uint8_t> der = DER(list.get());
  X509CRLPtr target = CreateX509_CRL();
  ReadX509_CRL(ByteRange(der.data(), der.data() + der.size()), target.get());
  // Equal bytes show that the entry, the extensions and the signature survived the round trip.
  EXPECT_EQ(DER(target.get()), der);
  // Ten bytes cut the list off early. The read must fail without touching what the target already
  // holds.
  EXPECT_THROW(ReadX509_CRL(ByteRange(der.data(), der.data() + 10), target.get()), ReadX509_CRLFailed);
  EXPECT_EQ(DER(target.get()), der);
}

}  // namespace
