#include "http/tls/RelayTLSFiles.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "crypto/CryptoTestSupport.h"
#include "crypto/x509/Keys.h"
#include "crypto/x509/PrivateObjects.h"
#include "settings/ConfigurationFiles.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace {

class RelayTLSFilesTest : public ::testing::Test {
 protected:
  RelayTLSFilesTest() {
    testsupport::EnsureCryptoSetUp();
    ::setenv("VLT_ROOT", root_.Path().c_str(), 1);
    ResetConfigFilesForTesting();
  }
  ~RelayTLSFilesTest() override {
    ::unsetenv("VLT_ROOT");
    ResetConfigFilesForTesting();
  }
  void RelaySettings(const std::string& text) {
    const std::string path = root_ / "var/opt/VLTRelay/vltrelay.config";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::WriteFileBytes(path + ".new", text);
    std::filesystem::rename(path + ".new", path);
    ResetConfigFilesForTesting();
  }
  static std::string Setting(const std::string& module, const std::string& value) {
    return "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_" + module +
           "_CleanupHours]\nvalue = " + value + "\n";
  }
  FileLocation Location(const std::string& path) { return FileLocation(MakeRef(path)); }

  testsupport::ScratchDirectory root_;
};

TEST_F(RelayTLSFilesTest, CleanupAgesInMicroseconds) {
  EXPECT_EQ(UploadCleanupHours(), 259200000000LL);
  EXPECT_EQ(TransientDirCleanupHours(), 259200000000LL);
  RelaySettings(Setting("UploadManager", "0") + Setting("TransientDir", "2562047788"));
  EXPECT_EQ(UploadCleanupHours(), 0);
  EXPECT_EQ(TransientDirCleanupHours(), 2562047788LL * 3600000000LL);
  RelaySettings(Setting("TransientDir", "4294967295"));
  EXPECT_EQ(TransientDirCleanupHours(), std::numeric_limits<std::int64_t>::max());
}

TEST_F(RelayTLSFilesTest, PrivateKeyFilesRoundTripOwnerOnly) {
  EVPKeyPtr key = CreatePrivateKey(2048);
  const std::string path = root_ / "key.pvk";
  testsupport::WriteFileBytes(path, "old");
  ::chmod(path.c_str(), 0644);
  WritePrivateKeyFile(key.get(), Location(path));
  struct stat status;
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "TempSecurePrivateKey"));
  EXPECT_EQ(testsupport::ReadFileBytes(path).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EVPKeyPtr back = ReadPrivateKeyFile(Location(path));
  EXPECT_EQ(EVP_PKEY_eq(key.get(), back.get()), 1);

  // An encrypted key cannot be read with the empty pass phrase.
  const std::string encrypted = root_ / "encrypted.pem";
  FILE* out = std::fopen(encrypted.c_str(), "w");
  PEM_write_PKCS8PrivateKey(out, key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("secret"));
  std::fclose(out);
  EXPECT_THROW(ReadPrivateKeyFile(Location(encrypted)), ReadPrivateKeyFailed);
  EXPECT_ANY_THROW(ReadPrivateKeyFile(Location(root_ / "missing.pvk")));
}

TEST_F(RelayTLSFilesTest, CustomCAMarker) {
  char oid[128];
  OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(VLTUsedCustomCertificateAuthorityNID()), 1);
  std::filesystem::create_directories(root_ / "pki");
  testsupport::TestPKI pki(root_ / "pki");
  struct Case {
    const char* name;
    std::string extension;
    bool marked;
  } cases[] = {
      {"none", "", false},
      {"zero", std::string(oid) + "=ASN1:INTEGER:0", false},
      {"negative", std::string(oid) + "=ASN1:INTEGER:-1", false},
      {"one", std::string(oid) + "=ASN1:INTEGER:1", true},
      {"large", std::string(oid) + "=ASN1:INTEGER:4294967296", false},
  };
  for (const Case& c : cases) {
    const testsupport::TestCertificate made = pki.Issue(c.name, "", false, nullptr, c.extension);
    FILE* in = std::fopen(made.certificate.c_str(), "r");
    X509* certificate = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(UsesCustomCertificateAuthority(certificate), c.marked) << c.name;
    X509_free(certificate);
  }
  EXPECT_FALSE(UsesCustomCertificateAuthority(nullptr));
}

}  // namespace

#include "http/tls/TLSKeyLog.h"

namespace {

TEST(HexSHA256Test, KnownDigests) {
  testsupport::EnsureCryptoSetUp();
  EXPECT_EQ(std::string(AsStringView(UStringRef<UTF8>(HexSHA256(ByteRange(std::string_view("abc")))))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(std::string(AsStringView(UStringRef<UTF8>(HexSHA256(ByteRange())))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
