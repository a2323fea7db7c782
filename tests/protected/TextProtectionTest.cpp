/*
 * Pins down how a text's leading tag decides its treatment: plain text is encrypted, encrypted
 * text is kept, and legacy text can be revealed or migrated but is refused by Protect. Values are
 * sealed under a key derived from the fixture's fake machine, so each round trip needs that
 * identity to stay the same throughout the test.
 */
#include <gtest/gtest.h>

#include <string>

#include "protected/ProtectedRoot.h"
#include "protected/TextProtection.h"

namespace text_protection_test {

namespace {

class TextProtectionTest : public ProtectedRoot {};

std::string S(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }
// The result refers to the string's own characters, so the string must outlive it.
UStringRef<UTF8> R(const std::string& s) { return MakeRef(s); }

TEST_F(TextProtectionTest, KindsAreTheTagAtTheStart) {
  using namespace textobfuscator;
  // Classification looks at the tag and not at what follows: a bare "{aes,1}" counts as encrypted
  // although it cannot be opened, and with two tags the first decides.
  const struct {
    const char* text;
    std::int32_t kind;
  } cases[] = {
      {"", PlainKind},
      {"s3cret", PlainKind},
      {"{aes,1}", EncryptedKind},
      {"{aes,1}{obf}", EncryptedKind},
      {"{obf}czNjcmV0", LegacyKind},
      // A password that merely contains a tag is a password.
      {"my{obf}pass", PlainKind},
      {"pass{aes,1}word", PlainKind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GetProtectionKind(MakeRef(c.text)), c.kind);
    EXPECT_EQ(IsProtected(MakeRef(c.text)), c.kind != PlainKind);
  }
}

TEST_F(TextProtectionTest, PlainTextIsEncryptedAndRevealedAndEncryptedTextKeptAsItIs) {
  for (const std::string plain : {"", "s3cret", "pass{aes,1}word", "my{obf}pass", "\xc3\xa9t\xc3\xa9"}) {
    SCOPED_TRACE(plain);
    const CopiedUString<UTF8> stored = textobfuscator::Protect(R(plain));
    EXPECT_EQ(S(stored).rfind("{aes,1}", 0), 0u);
    // Searching for an empty string succeeds at position 0, so the empty password is replaced by a
    // byte that neither the tag nor Base64 contains.
    EXPECT_EQ(S(stored).find(plain.empty() ? "\x01" : plain), std::string::npos) << "no clear text inside";
    EXPECT_EQ(S(textobfuscator::Reveal(stored.Ref())), plain);
    // Protecting twice must change nothing, otherwise one Reveal would return a sealed text
    // instead of the password.
    EXPECT_EQ(textobfuscator::Protect(stored.Ref()).Ref(), stored.Ref());
  }
  EXPECT_EQ(S(textobfuscator::Reveal(MakeRef("plain"))), "plain");
}

TEST_F(TextProtectionTest, LegacyValuesAreRevealedMigratedButNeverProtected) {
  EXPECT_EQ(S(textobfuscator::Reveal(MakeRef("{obf}czNj!cmV0"))), "s3cret") << "bytes outside Base64 are skipped";
  EXPECT_EQ(S(textobfuscator::RevealLegacy(MakeRef("{obf}czNjcmV0"))), "s3cret");
  // Without the tag the text is returned unchanged, even if it looks like Base64.
  EXPECT_EQ(S(textobfuscator::RevealLegacy(MakeRef("czNjcmV0"))), "czNjcmV0");
  try {
    (void)textobfuscator::Protect(MakeRef("{obf}czNjcmV0"));
    ADD_FAILURE() << "a legacy value was protected";
  } catch (const textobfuscator::LegacyObfuscationException& e) {
    EXPECT_EQ(std::string(AsStringView(e.Description())), "Impossible to obfuscate legacy obfusctaed password");
  }

  const CopiedUString<UTF8> migrated = MigrateLegacyValue(MakeRef("{obf}czNjcmV0"));
  EXPECT_EQ(textobfuscator::GetProtectionKind(migrated.Ref()), textobfuscator::EncryptedKind);
  EXPECT_EQ(S(textobfuscator::Reveal(migrated.Ref())), "s3cret");
  const CopiedUString<UTF8> encrypted = textobfuscator::Protect(MakeRef("x"));
  // An empty result means "nothing to migrate". Plain text gets it too, so migration does not
  // encrypt untagged values. This suits a store pass, which writes back non-empty results alone.
  for (const std::string& untouched : {std::string(), std::string("plain"), S(encrypted)}) {
    EXPECT_TRUE(MigrateLegacyValue(R(untouched)).IsEmpty()) << untouched;
  }
}

TEST_F(TextProtectionTest, AValueNoKeyOpensGivesOneClearErrorWithoutTheValue) {
  // Nothing after the tag, valid Base64 that was not sealed with this key, and text that is not
  // Base64: the inputs are bad in different ways, yet the caller sees one message, which names the
  // tag and not the value.
  for (const std::string text : {"{aes,1}", "{aes,1}QUJDREVGR0hJSktMTU5PUA==", "{aes,1}not base64 at all!"}) {
    SCOPED_TRACE(text);
    try {
      (void)textobfuscator::Reveal(R(text));
      ADD_FAILURE() << "revealed";
    } catch (const ExceptionPL& e) {
      EXPECT_EQ(std::string(AsStringView(e.Description())), "Unable to decrypt {aes,1} encrypted string");
    }
  }
}

}  // namespace

}  // namespace text_protection_test
