/*
 * Checks whether UTF-8 text is well formed and fits a character set, and how a refusal is worded.
 * ValidateUTF8 and CheckTranscode return a result code, while RequireRepresentableInQdtEncoding
 * throws, using the process-wide deployment set. DeploymentSet switches that set for one scope, so
 * the tests leave it as they found it.
 */
#include <gtest/gtest.h>

#include <string>

#include "encoding/QDTEncodingRestriction.h"
#include "encoding/TextEncodings.h"

namespace {

std::string S(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }
// A literal argument creates a temporary string that lives until the end of the full expression,
// so use the result within the same call and do not store it.
UStringRef<UTF8> R(const std::string& s) { return MakeRef(s); }

// The deployment set for the scope.
class DeploymentSet {
 public:
  // The old name is copied in the initializer list, before the body replaces the process-wide set;
  // the destructor puts it back even when a test leaves its scope early.
  explicit DeploymentSet(const std::string& name) : previous_(GetQdtEncodingName()) {
    InitializeTextEncodings(name, false);
  }
  ~DeploymentSet() { InitializeTextEncodings(previous_, false); }

 private:
  std::string previous_;
};

TEST(QDTEncodingRestriction, ValidateUTF8FindsTheFirstIllFormedSequence) {
  // If accepted, C0 AF would decode to 0x2F, ED A0 80 to 0xD800 and F4 90 80 80 to 0x110000. They
  // share code 10 with a truncated sequence, so the code alone does not tell the kinds apart.
  const struct {
    std::string bytes;
    std::int32_t code;
  } cases[] = {
      {"", 0},
      {"plain", 0},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 0},
      {"\xc0", 10},              // a lead byte alone, and never the start of a shortest form
      {"\xc0\xaf", 10},          // overlong '/'
      {"\xed\xa0\x80", 10},      // a surrogate
      {"\xf4\x90\x80\x80", 10},  // above U+10FFFF
      {"ok\xe2\x82", 10},        // cut short at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(ValidateUTF8(R(c.bytes)).code, c.code);
  }
}

TEST(QDTEncodingRestriction, CheckTranscodeReportsWhatTheTargetCannotHoldAndUnknownSets) {
  const std::string cafe = "caf\xc3\xa9";
  EXPECT_EQ(CheckTranscode(R(cafe), std::string("ISO-8859-1")).code, 0);
  EXPECT_GT(CheckTranscode(R(cafe), std::string("US-ASCII")).code, 0);
  EXPECT_EQ(CheckTranscode(R("plain"), UTF8EncodingName()).code, 0);
  EXPECT_EQ(CheckTranscode(R("bad \xc0"), UTF8EncodingName()).code, 10) << "UTF-8 to UTF-8 is checked too";

  const CharacterSetResult unknown = CheckTranscode(R(cafe), std::string("no-such-set"));
  EXPECT_GT(unknown.code, 0);
  EXPECT_EQ(unknown.function, "ucnv_open");
  // An overlong name throws, whereas an unknown shorter one comes back as a result.
  EXPECT_THROW(CheckTranscode(R(cafe), std::string(49, 'x')), ConstDataCapacityExceeded);
}

TEST(QDTEncodingRestriction, TheDeploymentSetRefusesWhatItCannotHoldWithTheContextFirst) {
  {
    DeploymentSet ascii("US-ASCII");
    EXPECT_NO_THROW(RequireRepresentableInQdtEncoding(R("plain"), R("The name")));
    // With an empty context the separating space stays, so the description then starts with a
    // blank.
    for (const std::string& context : {std::string("The name"), std::string()}) {
      try {
        RequireRepresentableInQdtEncoding(R("caf\xc3\xa9"), R(context));
        ADD_FAILURE() << "accepted";
      } catch (const QDTEncodingRestrictionError& e) {
        EXPECT_EQ(std::string(AsStringView(e.Description())),
                  context + " " + S(EncodingRestrictionMessage(GetQdtEncodingName())));
        // what() gives only the type's name; the readable text is in Description().
        EXPECT_STREQ(e.what(), "QDTEncodingRestrictionError");
      }
    }
  }
  {
    DeploymentSet utf8("UTF-8");
    EXPECT_NO_THROW(RequireRepresentableInQdtEncoding(R("caf\xc3\xa9"), R("x")));
    // A UTF-8 deployment set can hold every character, but ill-formed input is still refused.
    EXPECT_THROW(RequireRepresentableInQdtEncoding(R("\xed\xa0\x80"), R("x")), QDTEncodingRestrictionError);
  }
}

TEST(QDTEncodingRestriction, TheMessageNamesTheSetAndItsDescription) {
  EXPECT_EQ(S(EncodingRestrictionMessage(std::string("windows-1252"))),
            "This text is restricted to the windows-1252 (Latin 1 / Western European) character set.");
  // A set without a description drops the parenthesised part.
  EXPECT_EQ(S(EncodingRestrictionMessage(IANANamedTextEncoding("no-description"))),
            "This text is restricted to the no-description character set.");
}

TEST(QDTEncodingRestriction, FirstUnrepresentableCharacterNamesItsCodePoint) {
  // The euro sign does not fit either, but only the first misfit is named.
  EXPECT_EQ(S(FirstUnrepresentableCharacter(R("caf\xc3\xa9 \xe2\x82\xac"), std::string("US-ASCII"))),
            "'\xc3\xa9' (U+00E9)");
  EXPECT_EQ(S(FirstUnrepresentableCharacter(R("} then \xc3\xa9"), std::string("US-ASCII"))), "'\xc3\xa9' (U+00E9)");
  EXPECT_EQ(S(FirstUnrepresentableCharacter(R("U+0041} then \xc3\xa9"), std::string("US-ASCII"))), "'A' (U+0041)");
  EXPECT_EQ(S(FirstUnrepresentableCharacter(R("all ascii"), std::string("US-ASCII"))), "");
  EXPECT_EQ(S(FirstUnrepresentableCharacter(R("caf\xc3\xa9"), UTF8EncodingName())), "");
  // An unknown set also gives an empty string, so an empty answer alone does not prove that the
  // text fits.
  EXPECT_EQ(S(FirstUnrepresentableCharacter(R("caf\xc3\xa9"), std::string("no-such-set"))), "");
}

TEST(QDTEncodingRestriction, FixedNames) {
  EXPECT_EQ(AsStringView(UTF8EncodingName().Name()), "UTF-8");
  EXPECT_EQ(AsStringView(UTF16LEEncodingName().Name()), "UTF-16LE");
  EXPECT_EQ(AsStringView(UTF32LEEncodingName().Name()), "UTF-32LE");
}

}  // namespace
