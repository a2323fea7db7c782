#include "crypto/x509/Keys.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "crypto/setup/BIO.h"
#include "crypto/CryptoTestSupport.h"

namespace {

// An RSA key in the traditional PEM form, encrypted with DES-CBC (pass phrase
// "secret"): the providers the relay loads do not offer DES, so the library
// refuses it as unsupported, as FIPS mode refuses non-approved algorithms.
const char* const DESEncryptedKey =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "Proc-Type: 4,ENCRYPTED\n"
    "DEK-Info: DES-CBC,F2652C23291ABFD9\n"
    "\n"
    "J0JXTwcTdtgOpxR0y7fx2j1zY21iZNKS+1wsaqTJbGKA1f3PcwKb2RkedYk1fyRX\n"
    "guSTIvo5mZ+z/a0Ohnz2shzKTbqJheUHYvGBSM5PguwuhWQYDvaLaLBhKlrUyJ6j\n"
    "mlOL/oNwgQZ25VnsLZvgp7M7g2UBkSg+rMEhcwNsyFakXMZfFAkGq7PQMUPnZhhS\n"
    "znrnPUKdNnCxwLUuKrLi9LTifNygnsqPPnyJ/vVIKR4J/4pmMV4xTaZJSvMOqATo\n"
    "USo7Z8HF8ouT88r3cnLVpb+g/cdDKV0cuOPvQ5xTSJxD9Bahs0je9mECNOfSW75d\n"
    "kLd54FV3fOXg80UQ+B8+ljSK3QxikW7tO92JOaZcQIbxyB7BwYbOZvQl/oDO3XJp\n"
    "iJeXtSpWhG2zqJyXH0EpigADSkngBHN3Bssh4958WX7HVlkDlFweHXTQ1B4eHKDC\n"
    "/TGG1audFSf/uvLe4s2lVvF8BIR/3EZPFCFkpY2vmFTcDkUocOQ9H5Jnp0ZgGBTd\n"
    "mdSalJAw0TSrWI4RBmNnSDQ9GpOY2pUCmUHruH5Ib1gDLvDhPHm6xtRmdqTAv1CP\n"
    "CQJ/q+IgJw2kKdKJgt9PB9kgaV8OCvYS5lnrkeX69O5AxH7+jewcEqcZL+tlvm+S\n"
    "nHJDs8fl8QJT0naskQ4tgXjce5HryBEEwuY648XYcN4Sxip53j6/j3OM/cliZ6/D\n"
    "eW/HITmGHdX87ZmC0+5AZCoaMFMSkRYXj8KEuxJIO4fDacuBZV8E+e4iU1andRRk\n"
    "uLKZ+I4xUvLSO6LwRRFTAPRfw2nFKzJ203r6NnC+LhaFXRoQO7Menw==\n"
    "-----END RSA PRIVATE KEY-----\n";

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

class KeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::EnsureCryptoSetUp();
    key_ = CreatePrivateKey(2048).release();
  }
  static void TearDownTestSuite() { FreeEVPKey()(key_); }
  void SetUp() override { ERR_clear_error(); }

  static std::string EncryptedPEM(const std::string& phrase) {
    BIOPtr out = NewMemoryBIO();
    WritePrivateKey(out.get(), key_, EVP_aes_256_cbc(), ByteRange(std::string_view(phrase)));
    return BioText(out.get());
  }
  static EVPKeyPtr Read(const std::string& pem, const std::string& phrase) {
    BIOPtr in = NewMemoryReadingBIO(ByteRange(std::string_view(pem)));
    return ReadPrivateKey(in.get(), ByteRange(std::string_view(phrase)));
  }

  static EVP_PKEY* key_;
};
EVP_PKEY* KeysTest::key_ = nullptr;

TEST_F(KeysTest, EncryptedKeyReadsBackOnlyWithItsPassPhrase) {
  const std::string pem = EncryptedPEM("correct horse");
  EXPECT_NE(pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
  EVPKeyPtr back = Read(pem, "correct horse");
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(back.get(), key_), 1);

  struct Case {
    const char* name;
    std::string phrase;
  };
  const Case refused[] = {
      {"wrong", "correct horsE"},
      {"empty", ""},
      // Longer than the library's pass-phrase buffer: refused, never cut to fit.
      {"too long", std::string(4096, 'p')},
  };
  for (const Case& c : refused) {
    EXPECT_THROW(Read(pem, c.phrase), ReadPrivateKeyFailed) << c.name;
    ERR_clear_error();
  }
  const std::string longPhrase(1023, 'q');
  EXPECT_TRUE(Read(EncryptedPEM(longPhrase), longPhrase));
}

TEST_F(KeysTest, UnencryptedWriteAndPublicKeyRoundTrip) {
  BIOPtr out = NewMemoryBIO();
  WritePrivateKey(out.get(), key_, nullptr, ByteRange());
  const std::string pem = BioText(out.get());
  EXPECT_NE(pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(EVP_PKEY_eq(Read(pem, "").get(), key_), 1);

  BIOPtr pub = NewMemoryBIO();
  PEMWritePublicKey(pub.get(), key_);
  const std::string pubText = BioText(pub.get());
  EXPECT_NE(pubText.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
  BIOPtr in = NewMemoryReadingBIO(ByteRange(std::string_view(pubText)));
  EXPECT_EQ(EVP_PKEY_eq(PEMReadPublicKey(in.get()).get(), key_), 1);

  BIOPtr garbage = NewMemoryReadingBIO(ByteRange(std::string_view("not a key")));
  EXPECT_THROW(PEMReadPublicKey(garbage.get()), PEMReadPublicKeyFailed);
}

TEST_F(KeysTest, KeyTheProvidersRefuseIsDisabledForFIPS) {
  try {
    Read(DESEncryptedKey, "secret");
    FAIL() << "a DES-encrypted key was read";
  } catch (const DisabledForFIPSReadFailed& e) {
    // Caught by a ReadPrivateKeyFailed handler as well, and the queue was
    // left for the message.
    const ReadPrivateKeyFailed& base = e;
    EXPECT_NE(std::string(base.what()).find("unsupported"), std::string::npos) << base.what();
  }
}

TEST_F(KeysTest, DuplicateIsIndependentAndNullStaysNull) {
  EXPECT_FALSE(DuplicatePrivateKey(nullptr));
  EVPKeyPtr copy = DuplicatePrivateKey(key_);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), key_);
  EXPECT_EQ(EVP_PKEY_eq(copy.get(), key_), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(copy.get()), 2048);
}

TEST_F(KeysTest, DefaultSizeIsExactly2048Or4096Bits) {
  EXPECT_NO_THROW(CheckKeyDefaultSize(key_));
  EXPECT_THROW(CheckKeyDefaultSize(nullptr), KeyDefaultSizeFailed);
  EXPECT_THROW(CheckKeyDefaultSize(CreatePrivateKey(1024).get()), KeyDefaultSizeFailed);
}

// A self-signed certificate over the suite's key, with or without a
// subject key identifier.
X509Ptr Certificate(EVP_PKEY* key, bool withSubjectKeyID) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  if (withSubjectKeyID) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

TEST_F(KeysTest, AuthorityKeyIDCopiesTheSubjectKeyID) {
  X509Ptr with = Certificate(key_, true);
  AuthorityKeyIDPtr id = MakeAuthorityKeyID(with.get());
  ASSERT_TRUE(id);
  ASSERT_NE(id->keyid, nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(id->keyid, X509_get0_subject_key_id(with.get())), 0);
  EXPECT_EQ(id->issuer, nullptr);
  EXPECT_EQ(id->serial, nullptr);

  X509Ptr without = Certificate(key_, false);
  EXPECT_THROW(MakeAuthorityKeyID(without.get()), MakeAuthorityKeyID_Failed);
  EXPECT_THROW(MakeAuthorityKeyID(nullptr), MakeAuthorityKeyID_Failed);

  EXPECT_FALSE(GetCertificatePublicKey(nullptr));
  EXPECT_EQ(EVP_PKEY_eq(GetCertificatePublicKey(with.get()).get(), key_), 1);
}

TEST_F(KeysTest, EmptyQueueMessageIsTheClassName) {
  const NewAuthorityKeyID_Failed e;
  EXPECT_STREQ(e.what(), ReadableTypeName(typeid(NewAuthorityKeyID_Failed)));
}

}  // namespace
