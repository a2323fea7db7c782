#include "crypto/setup/CryptoSetup.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "crypto/setup/FIPSConfiguration.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/x509/Keys.h"
#include "crypto/x509/PrivateObjects.h"
#include "crypto/x509/X509Attributes.h"
#include "platform/files/FileErrors.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::ScratchDirectory;
using testsupport::WriteFileBytes;

// Sets or removes VLT_LIBPATH for the scope and puts the old value back.
class ScopedLibPath {
 public:
  explicit ScopedLibPath(const char* value) {
    if (const char* old = std::getenv("VLT_LIBPATH")) old_ = old;
    if (value != nullptr) {
      ::setenv("VLT_LIBPATH", value, 1);
    } else {
      ::unsetenv("VLT_LIBPATH");
    }
  }
  ~ScopedLibPath() {
    if (old_) {
      ::setenv("VLT_LIBPATH", old_->c_str(), 1);
    } else {
      ::unsetenv("VLT_LIBPATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

FileLocation Location(const std::string& path) { return FileLocation::FromLocalPath(path.c_str()); }

TEST(CryptoSetup, ModuleDirectoryRule) {
  struct Case {
    const char* variable;  // null: not in the environment
    const char* fallback;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "/fallback", "/fallback/"},
      {nullptr, "", "/opt/VLTClient/bin/"},
      {"", "/fallback", "/opt/VLTClient/bin/"},
      {"/lib/vlt", "/fallback", "/lib/vlt/"},
      {"/lib/vlt/", "", "/lib/vlt//"},
  };
  for (const Case& c : cases) {
    ScopedLibPath path(c.variable);
    EXPECT_EQ(GetModuleDirectory(c.fallback), c.expected) << (c.variable ? c.variable : "(unset)");
  }
}

TEST(CryptoSetup, ModuleDirectoryOfALocation) {
  ScratchDirectory dir;
  WriteFileBytes(dir / "VLTRelay", "binary");
  ScopedLibPath unset(nullptr);
  const FileLocation file = Location(dir / "VLTRelay");
  const FileLocation folder = Location(dir.Path());
  const FileLocation missing = Location(dir / "missing");
  EXPECT_EQ(ModuleDirectoryFor(&file), dir.Path() + "/");
  EXPECT_EQ(ModuleDirectoryFor(&folder), dir.Path() + "/");
  EXPECT_EQ(ModuleDirectoryFor(nullptr), "/opt/VLTClient/bin/");
  EXPECT_THROW(ModuleDirectoryFor(&missing), InvalidStats);
  ScopedLibPath empty("");
  EXPECT_EQ(ModuleDirectoryFor(&file), "/opt/VLTClient/bin/") << "an empty variable wins over a location";
}

TEST(CryptoSetup, ModeZeroWithoutConfigurationIsSetUp) {
  // The test environment set the library up in mode 0 with no fipsmodule.cnf.
  EXPECT_TRUE(IsOpenSSLInitialized());
  EXPECT_NO_THROW(CheckOpenSSLInitialized());
  EXPECT_EQ(GetFIPSMode(), FIPSMode::Off);
  EXPECT_FALSE(IsFIPSModeEnabled());
  EXPECT_EQ(std::string(GetCryptoLibraryVersion()).rfind("OpenSSL 3.", 0), 0u) << GetCryptoLibraryVersion();
}

TEST(CryptoSetup, LaterCallsOnlyUpdateTheConfiguration) {
  ScratchDirectory dir;
  const std::string path = dir / "fipsmodule.cnf";
  const std::string original = "[fips_sect]\nactivate = 0\ntls1-prf-ems-check = 0\n";
  WriteFileBytes(path, original);
  ScopedLibPath here(dir.Path().c_str());

  SetFIPSMode(FIPSMode::Strict, false);
  EXPECT_EQ(ReadFileBytes(path), original) << "write flag off";
  SetFIPSMode(FIPSMode::Strict, true);
  EXPECT_EQ(ReadFileBytes(path), "[fips_sect]\nactivate = 1\ntls1-prf-ems-check = 1\n");
  // The library keeps the mode of the first set-up.
  EXPECT_FALSE(IsFIPSModeEnabled());
  EXPECT_EQ(GetFIPSMode(), FIPSMode::Off);

  // A FIPS mode demands the file; mode 0 does without it.
  ScratchDirectory empty;
  ScopedLibPath nowhere(empty.Path().c_str());
  EXPECT_THROW(SetFIPSMode(FIPSMode::Compliant1402, true), VLT_FIPS_fipsconfig_exception);
  EXPECT_NO_THROW(SetFIPSMode(FIPSMode::Off, true));
  const FileLocation missing = Location(empty / "missing");
  EXPECT_THROW(SetFIPSMode(FIPSMode::Off, &missing, true), InvalidStats);
}

TEST(CryptoSetup, FIPSProviderLoadingFailuresAreTheirOwn) {
  // A private library context: the process's own set-up stays untouched.
  OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
  ASSERT_NE(context, nullptr);
  ScratchDirectory dir;
  const FileLocation folder = Location(dir.Path());
  ScopedLibPath unset(nullptr);
  ERR_clear_error();
  EXPECT_THROW(LoadFIPSProvider(context, &folder), Load_Fips_Configuration_Failed);
  ERR_clear_error();
  // A configuration but no "fips" module in the directory.
  WriteFileBytes(dir / "fipsmodule.cnf", "[fips_sect]\nactivate = 1\n");
  try {
    OSSL_PROVIDER* provider = LoadFIPSProvider(context, &folder);
    OSSL_PROVIDER_unload(provider);
    GTEST_SKIP() << "a FIPS provider module is installed here";
  } catch (const OSSL_PROVIDER_load_Failed& e) {
    EXPECT_NE(std::string(e.what()).find("OSSL_PROVIDER_load_Failed"), std::string::npos) << e.what();
  }
  OSSL_LIB_CTX_free(context);
}

// Runs in a child process that starts without the set-up (see
// CryptoTestEnvironment.cpp): every entry point refuses.
TEST(CryptoSetupDeathTest, EntryPointsRefuseBeforeTheSetUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("VLT_TEST_CRYPTO_NOT_SET_UP", "1", 1);
  EXPECT_EXIT(
      {
        int refused = 0;
        const auto refuses = [&refused](auto call) {
          try {
            call();
          } catch (const OpenSSLNotInitialized&) {
            ++refused;
          }
        };
        refuses([] { CheckOpenSSLInitialized(); });
        refuses([] { (void)GetCryptoLibraryVersion(); });
        refuses([] { (void)GetSHA256Digest(); });
        refuses([] { (void)DigestForNID(DigestNID::SHA1); });
        refuses([] { (void)CreatePrivateKey(2048); });
        refuses([] { (void)NewMemoryBIO(); });
        refuses([] { (void)MakeASN1Integer(1); });
        refuses([] { (void)NewX509Name(); });
        refuses([] { (void)VLTRoleNID(); });
        const bool state = !IsOpenSSLInitialized() && GetFIPSMode() == 0;
        std::_Exit(refused == 9 && state ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("VLT_TEST_CRYPTO_NOT_SET_UP");
}

// Before the set-up, an early scope lets its own thread work with the
// library; another thread, and the same thread once the scope has gone, are
// still refused, and nothing counts as set up.
TEST(CryptoSetupDeathTest, AnEarlyScopeOpensTheLibraryToItsOwnThreadOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("VLT_TEST_CRYPTO_NOT_SET_UP", "1", 1);
  EXPECT_EXIT(
      {
        const auto refused = [] {
          try {
            CheckOpenSSLInitialized();
          } catch (const OpenSSLNotInitialized&) {
            return true;
          }
          return false;
        };
        bool digested = false;
        bool otherRefused = false;
        {
          const EarlyCryptoScope early;
          unsigned char digest[EVP_MAX_MD_SIZE];
          unsigned int length = 0;
          digested = EVP_Digest("abc", 3, digest, &length, GetSHA256Digest(), nullptr) == 1 && length == 32 &&
                     digest[0] == 0xba && digest[31] == 0xad;
          std::thread other([&] { otherRefused = refused(); });
          other.join();
        }
        const bool state = refused() && !IsOpenSSLInitialized() && GetFIPSMode() == 0;
        std::_Exit(digested && otherRefused && state ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("VLT_TEST_CRYPTO_NOT_SET_UP");
}

// In a fresh process: each FIPS mode fails where no "fips" provider is
// installed, leaves the library as it was, and a later set-up in mode 0 still
// succeeds.
TEST(CryptoSetupDeathTest, FIPSModesFailWithoutAProviderAndTheSetUpCanBeRepeated) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDirectory dir;
  const std::string cnf = dir / "fipsmodule.cnf";
  WriteFileBytes(cnf, "[fips_sect]\nactivate = 0\n");
  ScopedLibPath here(dir.Path().c_str());
  ::setenv("VLT_TEST_CRYPTO_NOT_SET_UP", "1", 1);
  EXPECT_EXIT(
      {
        int failures = 0;
        for (const int mode : {FIPSMode::Compliant1402, FIPSMode::Compliant1403, FIPSMode::Strict}) {
          try {
            SetFIPSMode(mode, true);
          } catch (const OSSL_PROVIDER_load_Failed&) {
            ++failures;
          } catch (const Load_Fips_Configuration_Failed&) {
            ++failures;
          }
          ERR_clear_error();
        }
        const bool untouched = !IsOpenSSLInitialized() && !IsFIPSModeEnabled() && GetFIPSMode() == 0;
        SetFIPSMode(FIPSMode::Off, true);
        const bool setUp = IsOpenSSLInitialized() && !IsFIPSModeEnabled() && GetSHA256Digest() != nullptr;
        // The last mode written was 0: the five listed switches on, others off.
        const bool written = ReadFileBytes(cnf) == "[fips_sect]\nactivate = 1\n";
        std::_Exit(failures == 3 && untouched && setUp && written ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("VLT_TEST_CRYPTO_NOT_SET_UP");
}

}  // namespace
