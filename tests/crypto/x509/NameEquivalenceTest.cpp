#include "crypto/x509/NameEquivalence.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "crypto/trust/BuiltInCertificates.h"
#include "crypto/TestPKIFiles.h"

namespace {

struct NameEntry {
  const char* field;
  int type;
  std::string value;
};

struct FreeName {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, FreeName>;

constexpr int P = V_ASN1_PRINTABLESTRING;
constexpr int U = V_ASN1_UTF8STRING;
constexpr int I = V_ASN1_IA5STRING;

NamePtr Name(const std::vector<NameEntry>& entries) {
  NamePtr name(X509_NAME_new());
  for (const auto& e : entries)
    EXPECT_EQ(X509_NAME_add_entry_by_txt(name.get(), e.field, e.type,
                                         reinterpret_cast<const unsigned char*>(e.value.data()),
                                         static_cast<int>(e.value.size()), -1, 0),
              1);
  return name;
}

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(NameEquivalence, RelaxedComparisonRulesForCaseWhiteSpaceTypesAndLength) {
  struct Case {
    const char* what;
    std::vector<NameEntry> a;
    std::vector<NameEntry> b;
    int expected;  // sign of the result
  };
  const Case cases[] = {
      {"same", {{"O", P, "Org"}, {"CN", P, "Name"}}, {{"O", P, "Org"}, {"CN", P, "Name"}}, 0},
      {"letter case", {{"CN", P, "Test Name"}}, {{"CN", P, "tEST nAME"}}, 0},
      {"leading and trailing space", {{"CN", P, "  Test Name "}}, {{"CN", P, "Test Name"}}, 0},
      {"inner run length", {{"CN", P, "Test    Name"}}, {{"CN", P, "Test Name"}}, 0},
      {"space against none", {{"CN", P, "Te st"}}, {{"CN", P, "Test"}}, -1},
      {"shorter value", {{"CN", P, "Tes"}}, {{"CN", P, "Test"}}, -1},
      {"different letter", {{"CN", P, "Tesu"}}, {{"CN", P, "Test"}}, 1},
      {"UTF8String is exact", {{"CN", U, "Test"}}, {{"CN", U, "test"}}, -1},
      {"UTF8String length first", {{"CN", U, "zz"}}, {{"CN", U, "aaa"}}, -1},
      {"string types differ", {{"CN", U, "Test"}}, {{"CN", P, "Test"}}, U - P},
      {"e-mail ignores case", {{"emailAddress", I, "Ops@Example.COM"}}, {{"emailAddress", I, "ops@example.com"}}, 0},
      {"other IA5String is exact", {{"DC", I, "Example"}}, {{"DC", I, "example"}}, -1},
      {"attribute types differ", {{"O", P, "Same"}}, {{"OU", P, "Same"}}, -1},
      {"last entry ignored", {{"CN", P, "Op"}, {"name", P, "CustomActions:1"}}, {{"CN", P, "Op"}}, 0},
      // An ignored entry inside the name still moves the later entries to
      // other positions (RDN set numbers), which tells the names apart.
      {"inner entry ignored",
       {{"O", P, "Org"}, {"name", P, "CustomRetrievedProperties:x"}, {"CN", P, "Op"}},
       {{"O", P, "Org"}, {"CN", P, "Op"}},
       1},
      {"prefix must be PrintableString", {{"CN", P, "Op"}, {"name", U, "CustomActions:1"}}, {{"CN", P, "Op"}}, U - P},
      {"more entries", {{"C", P, "US"}, {"O", P, "Org"}}, {{"O", P, "Org"}}, 1},
      {"fewer entries", {{"O", P, "Org"}}, {{"C", P, "US"}, {"O", P, "Org"}}, -1},
      {"empty name", {}, {{"O", P, "Org"}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NamePtr a = Name(c.a);
    NamePtr b = Name(c.b);
    EXPECT_EQ(Sign(RelaxedNameCompare(a.get(), b.get())), Sign(c.expected));
    EXPECT_EQ(Sign(RelaxedNameCompare(b.get(), a.get())), -Sign(c.expected));
  }
}

TEST(NameEquivalence, IgnoredEntriesAreShortPrintablePrefixesOfTheTwoMarkers) {
  struct Case {
    int type;
    std::string value;
    bool ignored;
  };
  const Case cases[] = {
      {P, "CustomActions:", true},    {P, "CustomActions:Yes", true}, {P, "CustomRetrievedProperties:a", true},
      {P, "Custom", true},            {P, "", true},                  {P, "CustomA", true},
      {P, "CustomX", false},          {P, "Customer", false},         {P, "customActions:", false},
      {U, "CustomActions:Yes", false}, {P, "Other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    NamePtr n = Name({{"name", c.type, c.value}});
    EXPECT_EQ(IsIgnoredNameEntry(X509_NAME_get_entry(n.get(), 0)), c.ignored);
  }
}

TEST(NameEquivalence, TheCompiledInPairsAreTheTestPKIsAndTheirNamesCountAsOne) {
  const auto& pairs = BuildBuiltInCertificates();
  ASSERT_EQ(pairs.size(), 4u);
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    X509Ptr first = testsupport::PKICertificate("pair-" + std::to_string(n) + "a");
    X509Ptr second = testsupport::PKICertificate("pair-" + std::to_string(n) + "b");
    EXPECT_EQ(X509_cmp(pairs[n - 1].first, first.get()), 0);
    EXPECT_EQ(X509_cmp(pairs[n - 1].second, second.get()), 0);
    const X509_NAME* a = X509_get_subject_name(first.get());
    const X509_NAME* b = X509_get_subject_name(second.get());
    EXPECT_NE(RelaxedNameCompare(a, b), 0);
    EXPECT_EQ(EquivalentNameCompare(a, b), 0);
    EXPECT_EQ(EquivalentNameCompare(b, a), 0);
  }
  // Names of two different pairs stay apart.
  X509Ptr one = testsupport::PKICertificate("pair-1a");
  X509Ptr two = testsupport::PKICertificate("pair-2b");
  EXPECT_NE(EquivalentNameCompare(X509_get_subject_name(one.get()), X509_get_subject_name(two.get())), 0);
}

TEST(NameEquivalence, StoreObjectsOrderByTypeThenByEquivalentSubject) {
  X509Ptr pairA = testsupport::PKICertificate("pair-1a");
  X509Ptr pairB = testsupport::PKICertificate("pair-1b");
  X509CRLPtr list = testsupport::PKIRevocationList("actionsite");
  X509_OBJECT* certA = X509_OBJECT_new();
  X509_OBJECT* certB = X509_OBJECT_new();
  X509_OBJECT* crl = X509_OBJECT_new();
  X509_OBJECT_set1_X509(certA, pairA.get());
  X509_OBJECT_set1_X509(certB, pairB.get());
  X509_OBJECT_set1_X509_CRL(crl, list.get());
  EXPECT_EQ(CompareStoreObjects(&certA, &certB), 0);
  EXPECT_LT(CompareStoreObjects(&certA, &crl), 0);
  EXPECT_GT(CompareStoreObjects(&crl, &certB), 0);
  EXPECT_EQ(CompareStoreObjects(&crl, &crl), 0);
  X509_OBJECT_free(certA);
  X509_OBJECT_free(certB);
  X509_OBJECT_free(crl);
}

}  // namespace
