#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "foundation/streams/Codecs.h"
#include "protected/IdentityFiles.h"
#include "protected/ProtectedRoot.h"
#include "protected/SystemDerivedKeyEncryptor.h"
#include "protected/TextProtection.h"

namespace {

class KeyEncryptorTest : public ProtectedRoot {};

std::string S(const CopiedUString<UTF8>& t) { return std::string(AsStringView(t.Ref())); }
CopiedUString<UTF8> WithTag(const CopiedUString<UTF8>& sealed) {
  CopiedUString<UTF8> out(MakeRef("{aes,1}"));
  out.AppendText(sealed.Ref());
  return out;
}

TEST_F(KeyEncryptorTest, EncryptionsDifferAndBothOpenWithTheirSizesFixedByTheLayout) {
  const SystemDerivedKeyEncryptor e(MakeRef("123456"), MakeRef("volume"), MakeRef("host"));
  const CopiedUString<UTF8> one = e.Encrypt(MakeRef("s3cret"));
  const CopiedUString<UTF8> two = e.Encrypt(MakeRef("s3cret"));
  EXPECT_NE(one.Ref(), two.Ref()) << "the salt makes each encryption differ";
  EXPECT_EQ(S(e.Decrypt(one.Ref())), "s3cret");
  EXPECT_EQ(S(e.Decrypt(two.Ref())), "s3cret");
  // Marker and salt fill one block: 32 cipher bytes for nothing, 48 for 16.
  EXPECT_EQ(e.Encrypt(MakeRef("")).Length(), 44u);
  EXPECT_EQ(e.Encrypt(MakeRef("0123456789abcdef")).Length(), 64u);
  EXPECT_EQ(S(e.Decrypt(e.Encrypt(MakeRef("")).Ref())), "");
  // Key and IV come from the texts alone.
  const SystemDerivedKeyEncryptor same(MakeRef("123456"), MakeRef("volume"), MakeRef("host"));
  EXPECT_EQ(S(DecryptWithKey(one.Ref(), same.KeyMaterial())), "s3cret");
  EXPECT_EQ(S(same.IdentityText()), "host123456");
}

// Stored values outlive builds: the derivation and the sealed layout are
// pinned by a value made outside the relay (openssl enc with the SHA-512
// key and IV of the three texts, over "vK#1", a 12-character salt and the
// password).
TEST_F(KeyEncryptorTest, AValueSealedOutsideTheRelayOpens) {
  const SystemDerivedKeyEncryptor e(MakeRef("305419896"), MakeRef("fuzz-volume"), MakeRef("fuzz-host"));
  EXPECT_EQ(S(DecryptWithKey(MakeRef("o8Tg32Suqv4Ff62Jbuf8fZxIjqsVuxfiXopP5Uc34xc="), e.KeyMaterial())), "s3cret");
}

// A store copied to a machine with another identity must fail to open, not
// hand out garbage as the password.
TEST_F(KeyEncryptorTest, AnotherMachinesKeyRefusesWithAnError) {
  const SystemDerivedKeyEncryptor here(MakeRef("123456"), MakeRef("volume"), MakeRef("host"));
  const CopiedUString<UTF8> sealed = here.Encrypt(MakeRef("s3cret"));
  for (const auto& [files, volume, host] :
       {std::tuple{"123457", "volume", "host"}, std::tuple{"123456", "other-volume", "host"},
        std::tuple{"123456", "volume", "other-host"}}) {
    SCOPED_TRACE(std::string(files) + " " + volume + " " + host);
    const SystemDerivedKeyEncryptor there(MakeRef(files), MakeRef(volume), MakeRef(host));
    EXPECT_THROW(DecryptWithKey(sealed.Ref(), there.KeyMaterial()), OpenSSLError);
  }
}

TEST_F(KeyEncryptorTest, DecryptedTextsTooShortOrWithoutTheMarkerAreRefusedInOrder) {
  const SystemDerivedKeyEncryptor e(MakeRef("1"), MakeRef("v"), MakeRef("h"));
  const auto sealedOf = [&](const std::string& inside) {
    const std::vector<std::uint8_t> c = SymmetricEncrypt(ByteRange(std::string_view(inside)), e.KeyMaterial());
    return Base64Encode(ByteRange(c.data(), c.data() + c.size()));
  };
  EXPECT_THROW(DecryptWithKey(MakeRef(sealedOf("vK#")), e.KeyMaterial()), NoPrefixInDecryptedString);
  EXPECT_THROW(DecryptWithKey(MakeRef(sealedOf("0123456789")), e.KeyMaterial()), DecryptedStringHasNoSaltAndPrefix);
  EXPECT_THROW(DecryptWithKey(MakeRef(sealedOf("XXXXabcdefghijklpass")), e.KeyMaterial()), PlainTextPrefixDoesNotMatch);
  EXPECT_THROW(DecryptWithKey(MakeRef("QUJD"), e.KeyMaterial()), OpenSSLError) << "not a whole block";
}

TEST_F(KeyEncryptorTest, AValueFromAFormerHostNameOpensUntilThatNameIsPruned) {
  machine_.host = "old-name";
  const CopiedUString<UTF8> sealed = SystemDerivedKeyEncryptor().Encrypt(MakeRef("s3cret"));

  machine_.host = "new-name";
  const SystemDerivedKeyEncryptor now;
  EXPECT_THROW(DecryptWithKey(sealed.Ref(), now.KeyMaterial()), OpenSSLError);
  EXPECT_EQ(S(now.Decrypt(sealed.Ref())), "s3cret") << "old-name is still recorded";

  // Start-up's re-keying: encrypted again under the current name.
  ForgetSystemDerivedKeyEncryptorForTesting();
  const CopiedUString<UTF8> rekeyed = RekeyEncryptedValue(WithTag(sealed).Ref());
  ASSERT_EQ(textobfuscator::GetProtectionKind(rekeyed.Ref()), textobfuscator::EncryptedKind);
  EXPECT_EQ(S(DecryptWithKey(UStringRef<UTF8>(rekeyed.Begin() + 7, rekeyed.End()), now.KeyMaterial())), "s3cret");
  EXPECT_TRUE(RekeyEncryptedValue(rekeyed.Ref()).IsEmpty()) << "already under the current key";

  PruneRelayHostNames();
  EXPECT_THROW(now.Decrypt(sealed.Ref()), OpenSSLError);
  EXPECT_TRUE(RekeyEncryptedValue(WithTag(sealed).Ref()).IsEmpty()) << "nothing opens it any more";
}

}  // namespace
