#include "crypto/setup/FIPSConfiguration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "crypto/setup/CryptoSetup.h"
#include "support/ChildProcesses.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::ScratchDirectory;
using testsupport::WriteFileBytes;

std::string ForMode(const std::string& text, int mode) {
  bool defaultValue = false;
  std::map<std::string, bool> keys;
  FIPSSectionValuesForMode(mode, defaultValue, keys);
  return RewriteFIPSSection(text, defaultValue, keys);
}

const char* const Sample =
    "config_diagnostics = 1\n"
    "[fips_sect]\n"
    "activate = 0\n"
    "install-version = 1\n"
    "conditional-errors = 1\n"
    "security-checks = 1\n"
    "tls1-prf-ems-check = 1\n"
    "drbg-no-trunc-md = 0\n"
    "module-mac = 01:D2:3E:AF\n"
    "install-mac = 41:9C:38:C2\n"
    "install-status = INSTALL_SELF_TEST_KATS_RUN\n"
    "# activate = 1\n"
    "[other]\n"
    "activate = 0\n"
    "tls1-prf-ems-check = 1\n";

TEST(FIPSConfiguration, SwitchLinesFollowTheMode) {
  struct Case {
    int mode;
    const char* activate;
    const char* ems;
    const char* noTrunc;
    const char* comment;
  };
  const Case cases[] = {
      {0, "activate = 1", "tls1-prf-ems-check = 0", "drbg-no-trunc-md = 0", "# activate = 0"},
      {1, "activate = 1", "tls1-prf-ems-check = 0", "drbg-no-trunc-md = 0", "# activate = 0"},
      {2, "activate = 1", "tls1-prf-ems-check = 1", "drbg-no-trunc-md = 1", "# activate = 0"},
      {3, "activate = 1", "tls1-prf-ems-check = 1", "drbg-no-trunc-md = 1", "# activate = 1"},
  };
  for (const Case& c : cases) {
    const std::string out = ForMode(Sample, c.mode);
    const std::string expected = std::string("config_diagnostics = 1\n[fips_sect]\n") + c.activate +
                                 "\ninstall-version = 1\nconditional-errors = 1\nsecurity-checks = 1\n" + c.ems + "\n" +
                                 c.noTrunc +
                                 "\nmodule-mac = 01:D2:3E:AF\ninstall-mac = 41:9C:38:C2\n"
                                 "install-status = INSTALL_SELF_TEST_KATS_RUN\n" +
                                 c.comment +
                                 "\n"
                                 // After the next section header nothing changes.
                                 "[other]\nactivate = 0\ntls1-prf-ems-check = 1\n";
    EXPECT_EQ(out, expected) << "mode " << c.mode;
  }
}

TEST(FIPSConfiguration, OnlyTheMatchedPartOfALineIsRewritten) {
  // No blanks around "=": only "=1" is replaced.
  EXPECT_EQ(ForMode("[fips_sect]\nactivate=0\n", 0), "[fips_sect]\nactivate= 1\n");
  // A value that is not a lone 0 or 1 stays, as do mac values starting with digits.
  EXPECT_EQ(ForMode("[fips_sect]\nx = 10\ny-mac = 01:AB\n", 3), "[fips_sect]\nx = 10\ny-mac = 01:AB\n");
  // A last line without a line feed gets one.
  EXPECT_EQ(ForMode("[fips_sect]\nactivate = 1", 1), "[fips_sect]\nactivate = 1\n");
  // Carriage-return line ends hide the section header: nothing changes.
  const std::string crlf = "[fips_sect]\r\nactivate = 0\r\n";
  EXPECT_EQ(ForMode(crlf, 3), crlf);
  // Without the section the text is copied through.
  EXPECT_EQ(ForMode("activate = 0\n", 3), "activate = 0\n");
  EXPECT_EQ(ForMode("", 3), "");
}

TEST(FIPSConfiguration, CarriageReturnsAndVeryLongLines) {
  // A carriage return counts as a blank before "=": the key of "activate\r = 0"
  // is "activate".
  EXPECT_EQ(ForMode("[fips_sect]\nactivate\r = 0\n", 0), "[fips_sect]\nactivate\r = 1\n");
  EXPECT_EQ(ForMode("[fips_sect]\nx =\r1\n", 0), "[fips_sect]\nx = 0\n");
  EXPECT_EQ(ForMode("[fips_sect]\nmodule-mac\t= 0\n", 3), "[fips_sect]\nmodule-mac\t= 0\n");
  EXPECT_EQ(ForMode("[fips_sect]\n[]\nactivate = 0\n", 0), "[fips_sect]\n[]\nactivate = 1\n") << "not a header";
  EXPECT_EQ(ForMode("[fips_sect]\na = 1_\nb = 1 c = 0\n", 3), "[fips_sect]\na = 1_\nb = 1 c = 1\n");
  // A line far longer than any real one is handled like a short one.
  const std::string longValue(300000, 'x');
  const std::string text = "[fips_sect]\nactivate = 0 " + longValue + "\n" + longValue + " = 1\n";
  EXPECT_EQ(ForMode(text, 0), "[fips_sect]\nactivate = 1 " + longValue + "\n" + longValue + " = 0\n");
}

TEST(FIPSConfiguration, KeyIsWhatPrecedesTheFirstEquals) {
  // A carriage return after the first "=" leaves the key alone, so the
  // rewrite, which drops the carriage return of "= \r0", gives the same
  // text when run again on its own output.
  struct Case {
    const char* line;
    int mode;
    const char* expected;
  };
  const Case cases[] = {
      {"activate =x = \r0", 0, "activate =x = 1"},
      {"activate =x = \r0", 3, "activate =x = 1"},
      {"tls1-prf-ems-check =on = \r1 y", 1, "tls1-prf-ems-check =on = 0 y"},
      {"tls1-prf-ems-check =on = \r0 y", 2, "tls1-prf-ems-check =on = 1 y"},
      {"# x = 1\ractivate = 0", 0, "# x = 0\ractivate = 0"},
  };
  for (const Case& c : cases) {
    const std::string once = ForMode(std::string("[fips_sect]\n") + c.line + "\n", c.mode);
    EXPECT_EQ(once, std::string("[fips_sect]\n") + c.expected + "\n") << "mode " << c.mode;
    EXPECT_EQ(ForMode(once, c.mode), once) << "mode " << c.mode;
  }
}

TEST(FIPSConfiguration, FileIsRewrittenOnlyWhenItChanges) {
  ScratchDirectory dir;
  const std::string path = dir / "fipsmodule.cnf";
  WriteFileBytes(path, Sample);
  ::chmod(path.c_str(), 0640);

  UpdateFIPSConfiguration(path, FIPSMode::Strict, false);
  EXPECT_EQ(ReadFileBytes(path), Sample) << "write flag off";

  UpdateFIPSConfiguration(path, FIPSMode::Strict, true);
  const std::string strict = ReadFileBytes(path);
  EXPECT_EQ(strict, ForMode(Sample, FIPSMode::Strict));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "permissions kept";
  const ino_t replaced = st.st_ino;

  // Same mode again: the text is unchanged, so the file is not written.
  UpdateFIPSConfiguration(path, FIPSMode::Strict, true);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, replaced);
  EXPECT_EQ(ReadFileBytes(path), strict);
}

TEST(FIPSConfiguration, MissingFileIsReported) {
  ScratchDirectory dir;
  const std::string missing = dir / "fipsmodule.cnf";
  try {
    UpdateFIPSConfiguration(missing, FIPSMode::Compliant1402, true);
    FAIL();
  } catch (const VLT_FIPS_fipsconfig_exception& e) {
    EXPECT_EQ(std::string(e.what()), "FIPS config file not found at expected location: " + missing +
                                         "\nFIPS mode cannot be set without a valid fipsmodule.cnf file.");
    EXPECT_EQ(AsStringView(e.Description()), e.what());
  }
}

TEST(FIPSConfiguration, FileThatCannotBeReplacedKeepsItsContent) {
  // Root writes into read-only directories, so the attempt runs as an
  // ordinary user, who may read the file but not replace it.
  ScratchDirectory dir;
  const std::string configuration = dir / "fipsmodule.cnf";
  WriteFileBytes(configuration, Sample);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0555), 0);
  ASSERT_EQ(::chmod(configuration.c_str(), 0644), 0);
  const std::string report = testsupport::RunUnprivileged([&]() -> std::string {
    try {
      UpdateFIPSConfiguration(configuration, FIPSMode::Strict, true);
      return "the file was replaced";
    } catch (const VLT_FIPS_fipsconfig_exception& e) {
      const std::string expected = "Failed to open FIPS config file for writing: " + configuration;
      return e.what() == expected ? "" : std::string("unexpected message: ") + e.what();
    }
  });
  ::chmod(dir.Path().c_str(), 0755);
  EXPECT_EQ(report, "");
  EXPECT_EQ(ReadFileBytes(configuration), Sample);
}

}  // namespace
