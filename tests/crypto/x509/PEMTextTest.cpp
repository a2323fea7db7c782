#include "crypto/x509/PEMText.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "crypto/TestPKIFiles.h"
#include "crypto/setup/BIO.h"
#include "crypto/x509/CertificateStacks.h"
#include "crypto/x509/Certificates.h"
#include "crypto/x509/Keys.h"
#include "support/TestSupport.h"

namespace pem_text_test {
namespace {

using testsupport::PKICertificate;
using testsupport::PKIFile;
using testsupport::PKIKey;

class PEMText : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::EnsureCryptoSetUp(); }
  FileLocation At(const std::string& name) const { return FileLocation(MakeRef<UTF8>(scratch / name)); }
  testsupport::ScratchDirectory scratch;
};

TEST_F(PEMText, CertificatesToTextAndBack) {
  X509Ptr first = PKICertificate("actionsite");
  X509Ptr second = PKICertificate("client");
  const std::string firstFile = testsupport::ReadFileBytes(PKIFile("actionsite.pem"));
  EXPECT_EQ(CertificateToPEMText(first.get()), firstFile);
  X509Ptr back = CertificateFromPEMText(firstFile);
  EXPECT_EQ(X509_cmp(back.get(), first.get()), 0);

  // The printed form: the library's description, then the PEM block.
  const std::string printed = CertificateToPrintedPEMText(first.get());
  EXPECT_EQ(printed.rfind("Certificate:", 0), 0u);
  EXPECT_NE(printed.find("Subject Public Key Info"), std::string::npos);
  EXPECT_EQ(printed.substr(printed.size() - firstFile.size()), firstFile);

  X509StackPtr both = NewX509Stack();
  X509Stack::Push(both.get(), first.get());
  X509Stack::Push(both.get(), second.get());
  const std::string printedSecond = CertificatesToPrintedPEMText(both.get(), 1, -1);
  EXPECT_EQ(printedSecond, CertificateToPrintedPEMText(second.get()) + "\n");

  const std::string text = CertificatesToPEMText(both.get(), -3, 99);
  X509StackPtr read = CertificatesFromPEMText(text);
  ASSERT_EQ(sk_X509_num(read.get()), 2);
  EXPECT_EQ(X509_cmp(sk_X509_value(read.get(), 0), first.get()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(read.get(), 1), second.get()), 0);
}

TEST_F(PEMText, CertificateReadersOnDamagedText) {
  const std::string good = testsupport::ReadFileBytes(PKIFile("client.pem"));
  struct Case {
    const char* what;
    std::string text;
    int certificates;  // -1: PEMReadX509Failed
  };
  const std::vector<Case> cases = {
      {"empty text", "", -1},
      {"no PEM block", "not a certificate\n", -1},
      {"a damaged first block", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", -1},
      {"text after the first block", good + "trailing words\n", 1},
      {"a damaged second block", good + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 1},
  };
  for (const Case& c : cases) {
    if (c.certificates < 0) {
      EXPECT_THROW(CertificatesFromPEMText(c.text), PEMReadX509Failed) << c.what;
      EXPECT_THROW(CertificateFromPEMText(c.text), PEMReadX509Failed) << c.what;
    } else {
      EXPECT_EQ(sk_X509_num(CertificatesFromPEMText(c.text).get()), c.certificates) << c.what;
    }
  }
}

TEST_F(PEMText, KeysToTextAndBack) {
  EVPKeyPtr key = PKIKey("client");
  const std::string privateText = PrivateKeyToPEMText(key.get());
  EXPECT_EQ(privateText.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "unencrypted PKCS#8";
  EVPKeyPtr privateBack = PrivateKeyFromPEMText(privateText);
  EXPECT_EQ(EVP_PKEY_eq(privateBack.get(), key.get()), 1);
  EXPECT_THROW(PrivateKeyFromPEMText("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
               ReadPrivateKeyFailed);

  const std::string publicText = PublicKeyToPEMText(key.get());
  EXPECT_EQ(publicText.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EVPKeyPtr publicBack = PublicKeyFromPEMText(publicText);
  EXPECT_EQ(EVP_PKEY_eq(publicBack.get(), key.get()), 1);
  EXPECT_THROW(PublicKeyFromPEMText(privateText), PEMReadPublicKeyFailed);
}

TEST_F(PEMText, EncryptedKeyFiles) {
  EVPKeyPtr key = PKIKey("client");
  const FileLocation file = At("client.key");
  WriteEncryptedPrivateKeyFile(key.get(), file, MakeRef("first secret"));
  struct stat info {};
  ASSERT_EQ(::stat((scratch / "client.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string stored = testsupport::ReadFileBytes(scratch / "client.key");
  EXPECT_EQ(stored.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(EVP_PKEY_eq(ReadEncryptedPrivateKeyFile(file, MakeRef("first secret")).get(), key.get()), 1);

  struct Case {
    const char* what;
    FileLocation file;
    const char* password;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"the right password", file, "first secret", true},
      {"a wrong password", file, "second secret", false},
      {"no password", file, "", false},
      {"a missing file", At("missing.key"), "first secret", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrivateKeyFilePasswordMatches(c.file, MakeRef(c.password)), c.matches) << c.what;
    if (c.matches) {
      EXPECT_TRUE(PrivateKeyFilePasswordMatches(c.file, MakeRef(c.password), true)) << c.what;
    } else {
      EXPECT_ANY_THROW(PrivateKeyFilePasswordMatches(c.file, MakeRef(c.password), true)) << c.what;
    }
  }
}

TEST_F(PEMText, ChangingTheKeyFilePassword) {
  EVPKeyPtr key = PKIKey("client");
  const FileLocation file = At("client.key");
  WriteEncryptedPrivateKeyFile(key.get(), file, MakeRef("old"));
  const std::string before = testsupport::ReadFileBytes(scratch / "client.key");

  EXPECT_THROW(ChangePrivateKeyFilePassword(file, MakeRef("wrong"), MakeRef("new")), ReadPrivateKeyFailed);
  EXPECT_EQ(testsupport::ReadFileBytes(scratch / "client.key"), before) << "a refused change keeps the file";

  ChangePrivateKeyFilePassword(file, MakeRef("old"), MakeRef("new"));
  EXPECT_FALSE(PrivateKeyFilePasswordMatches(file, MakeRef("old")));
  EXPECT_EQ(EVP_PKEY_eq(ReadEncryptedPrivateKeyFile(file, MakeRef("new")).get(), key.get()), 1);
  struct stat info {};
  ASSERT_EQ(::stat((scratch / "client.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Nothing else is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(scratch / "")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"client.key"});
}

TEST_F(PEMText, PasswordGivenInTheLocaleCharacterSet) {
  // A key file encrypted under the Latin-1 bytes of "café", as a tool that
  // took the password as local text wrote it.
  EVPKeyPtr key = PKIKey("client");
  const std::string latin1 = "caf\xe9";
  {
    BIOPtr out = OpenFileBIOForWriting(At("latin1.key"));
    WritePrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), ByteRange(std::string_view(latin1)));
  }
  const FileLocation file = At("latin1.key");
  EXPECT_FALSE(PrivateKeyFilePasswordMatches(file, MakeRef("caf\xc3\xa9"))) << "UTF-8 locale: no second try helps";
  testsupport::ScopedLocale locale(testsupport::GeneratedLocale("ISO-8859-1"));
  EXPECT_EQ(EVP_PKEY_eq(ReadEncryptedPrivateKeyFile(file, MakeRef("caf\xc3\xa9")).get(), key.get()), 1);
  // A password with no Latin-1 form fails as a wrong password does, not
  // with the character set's complaint.
  EXPECT_THROW(ReadEncryptedPrivateKeyFile(file, MakeRef("\xe2\x82\xac")), ReadPrivateKeyFailed);
}

TEST(X509NameText, OneLineInTheNamesOwnOrder) {
  struct Entry {
    const char* field;
    const char* value;
    int set;  // -1: a component of its own; 0: joins the previous one
  };
  struct Case {
    std::vector<Entry> entries;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"C", "US", -1}, {"O", "Test Org", -1}, {"CN", "made.test", -1}}, "C=US, O=Test Org, CN=made.test"},
      {{{"CN", "relay", -1}, {"OU", "Sales", 0}}, "CN=relay + OU=Sales"},
      {{{"L", "Z\xc3\xbcrich", -1}}, "L=Z\xc3\xbcrich"},
      {{{"O", "Acme, Inc.", -1}}, "O=\"Acme, Inc.\""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    X509_NAME* name = X509_NAME_new();
    for (const Entry& e : c.entries) {
      X509_NAME_add_entry_by_txt(name, e.field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(e.value), -1,
                                 -1, e.set < 0 ? 0 : -1);
    }
    EXPECT_EQ(X509NameToText(name), c.text);
    X509_NAME_free(name);
  }
}

}  // namespace
}  // namespace pem_text_test
