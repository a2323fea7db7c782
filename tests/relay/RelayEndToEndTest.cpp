// The real VLTRelay executable, started in the foreground on a private
// VLT_ROOT with its own configuration and storage directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ProcessSupport.h"
#include "deployment/DeploymentMaker.h"
#include "platform/files/FileWriteLock.h"
#include "support/TestSupport.h"

namespace {

using namespace relaytest;

class RelayEndToEnd : public ::testing::Test {
 protected:
  RelayEndToEnd() {
    std::filesystem::create_directories(root_ / "var/log");
    std::filesystem::create_directories(Storage());
    WriteConfig(true);
  }

  std::string Storage() const { return root_ / "var/opt/VLTRelay"; }
  std::string Log() const { return ReadIfThere(root_ / "var/log/VLTRelay.log"); }

  void WriteConfig(bool withStoragePath) const {
    std::string text = "[Software\\Veltro\\Keystone Server\\GlobalOptions]\n";
    if (withStoragePath) text += "StoragePath = " + Storage() + "\n";
    testsupport::WriteFileBytes(root_ / "var/opt/VLTRelay/vltrelay.config", text);
  }

  // What a run killed in the middle of writing leaves in the temporary
  // directory, beside a file that is not the relay's.
  void LeaveTemporaryFiles() const {
    std::filesystem::create_directories(root_ / "tmp");
    testsupport::WriteFileBytes(root_ / "tmp/veltroAb3dE9", "half a download");
    testsupport::WriteFileBytes(root_ / "tmp/keep.txt", "not ours");
  }

  pid_t StartRelay(bool withMasthead, const std::string& output) {
    ProcessOptions options;
    options.arguments = {"-noservice"};
    options.environment["VLT_ROOT"] = root_.Path();
    // The FIPS provider's directory: private, and empty unless a test puts a
    // fipsmodule.cnf there.
    options.environment["VLT_LIBPATH"] = ModuleDirectory();
    options.environment["VLTClientActionMastheadPath"] =
        withMasthead ? std::optional<std::string>(root_ / "actionsite.afxm") : std::nullopt;
    options.outputFile = output;
    return StartProcess(VLT_RELAY_BINARY, options);
  }
  int RunRelay(bool withMasthead = false) { return WaitForExit(StartRelay(withMasthead, Output())); }
  std::string Output() const { return root_ / "output"; }
  std::string ModuleDirectory() const { return root_ / "modules"; }

  // The client setting that demands or forbids FIPS mode.
  void WriteFipsModeSetting(const std::string& value) const {
    WriteConfig(true);
    const std::string path = root_ / "var/opt/VLTRelay/vltrelay.config";
    testsupport::WriteFileBytes(path, testsupport::ReadFileBytes(path) +
                                          "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTClient_"
                                          "Cryptography_FipsMode]\nvalue = " +
                                          value + "\n");
  }

  // Each line is in the log, after the one before it.
  static void ExpectInOrder(const std::string& log, const std::vector<std::string>& lines) {
    std::size_t previous = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::size_t at = log.find(lines[i]);
      ASSERT_NE(at, std::string::npos) << lines[i] << "\n" << log;
      if (i > 0) {
        EXPECT_LT(previous, at) << lines[i];
      }
      previous = at;
    }
  }

  // An action masthead signed by the deployment with the given extra headers.
  static std::string SignedMasthead(std::vector<std::pair<std::string, std::string>> headers) {
    deployment::MastheadOptions options;
    options.pkiDirectory = VLT_TEST_PKI_DIR;
    options.extraHeaders = std::move(headers);
    return deployment::MakeMasthead(options);
  }
  // The same headers in a masthead that one byte of a header value (`from`,
  // which must be in it) no longer matches its signature.
  static std::string AlteredMasthead(std::vector<std::pair<std::string, std::string>> headers, const std::string& from,
                                     char replacement) {
    std::string bytes = SignedMasthead(std::move(headers));
    bytes[bytes.find(from) + from.size() - 1] = replacement;
    return bytes;
  }

  testsupport::ScratchDirectory root_;
};

TEST_F(RelayEndToEnd, StartUpLogsItsLinesInOrderAndStopsAtTheMissingMastheadLocation) {
  LeaveTemporaryFiles();
  EXPECT_EQ(RunRelay(), 1);
  const std::string log = Log();
  const std::vector<std::string> lines = {
      " - Veltro Relay version 11.0.7.61 built for ",
      " running on sysname:",
      " - Soft Limit for Max Open Files: ",
      " - Using cURL library - ",
      " - Environment variable VLTClientActionMastheadPath missing.\n",
      " - Unable to determine location of action masthead. Exiting.\n",
  };
  ASSERT_NO_FATAL_FAILURE(ExpectInOrder(log, lines));
  EXPECT_FALSE(Contains(log, "Error detected during RelayRun()")) << log;

  // Temporary files that a killed run left went once the lock was held;
  // other files of the temporary directory stayed.
  EXPECT_FALSE(std::filesystem::exists(root_ / "tmp/veltroAb3dE9"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "tmp/keep.txt"));

  // The instance lock and the trusted certificates folder are in the storage directory.
  EXPECT_TRUE(std::filesystem::exists(Storage() + "/.VLTServiceRunning.write"));
  EXPECT_TRUE(std::filesystem::exists(Storage() + "/.VLTServiceRunning.read"));
  struct stat folder{};
  ASSERT_EQ(::stat((Storage() + "/TrustedDownloadCerts").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0755u);
}

TEST_F(RelayEndToEnd, WithTheMastheadNamedStartUpSetsUpTheCryptoLibraryWithoutFIPS) {
  EXPECT_EQ(RunRelay(true), 1) << "the failure that ends the run is the exit status";
  const std::string log = Log();
  EXPECT_FALSE(Contains(log, "VLTClientActionMastheadPath missing")) << log;
  EXPECT_FALSE(Contains(log, "Unable to determine location of action masthead")) << log;
  const std::vector<std::string> lines = {
      " - Using cURL library - ",
      " - OpenSSL Initialized (Non-FIPS Mode)\n",
      " - Using OpenSSL crypto library OpenSSL 3.",
      // The masthead the environment names is not there: loading it ends start-up.
      " - Error detected during RelayRun() :",
      "actionsite.afxm",
  };
  ASSERT_NO_FATAL_FAILURE(ExpectInOrder(log, lines));
  EXPECT_FALSE(Contains(log, "FIPS mode:")) << log;
  EXPECT_FALSE(Contains(log, "Exiting.")) << log;
}

// An administrator types passwords into the configuration file; the next
// start moves them, encrypted, into the relay's protected value store.
TEST_F(RelayEndToEnd, PasswordsInTheConfigurationFileMoveIntoTheProtectedStoreAtStart) {
  const std::string config = root_ / "var/opt/VLTRelay/vltrelay.config";
  WriteConfig(true);
  testsupport::WriteFileBytes(
      config, testsupport::ReadFileBytes(config) +
                  "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_Diagnostics_Password]\n"
                  "value = Diag-s3cret\n"
                  // Every category on: not one line may carry a secret.
                  "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_Log_Verbose]\nvalue = 1\n"
                  "[Software\\Veltro\\Keystone Server\\Ingestor]\nReplicationPassword = Repl-s3cret\n");
  EXPECT_EQ(RunRelay(true), 1);
  const std::string log = Log();
  // Start-up went past the protected settings and the registration list,
  // up to loading the masthead (which this test does not provide).
  EXPECT_TRUE(Contains(log, " - Error detected during RelayRun() :")) << log;
  EXPECT_TRUE(std::filesystem::exists(root_ / "var/opt/VLTRelay/ClientRegisterData/registrationlist.db"));
  EXPECT_FALSE(Contains(log, "s3cret")) << log;

  const std::string moved = testsupport::ReadFileBytes(config);
  EXPECT_FALSE(Contains(moved, "s3cret")) << moved;
  EXPECT_TRUE(Contains(moved, "_VLTRelay_Diagnostics_Password]\nvalue                          = \"\"\n")) << moved;
  const std::string storePath = Storage() + "/vltrelay.obf";
  const std::string store = ReadIfThere(storePath);
  EXPECT_FALSE(Contains(store, "s3cret")) << store;
  EXPECT_TRUE(Contains(store, "[VLTRelay_Diagnostics_Password]\nvalue                          = {aes,1}")) << store;
  EXPECT_TRUE(Contains(store, "[Replication_Database_Password]\nvalue                          = {aes,1}")) << store;
  struct stat st{};
  ASSERT_EQ(::stat(storePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(Storage())) {
    const std::string name = entry.path().filename();
    EXPECT_EQ(name.find("veltro"), std::string::npos) << "a temporary file was left: " << name;
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << "a temporary file was left: " << name;
  }
  // The machine's identity for the key, made under the private root.
  const std::string common = root_ / "var/opt/VLTCommon";
  EXPECT_TRUE(std::filesystem::exists(common + "/VLTComm.id"));
  EXPECT_TRUE(Contains(ReadIfThere(common + "/VLTHostname.id"), "<Component>Relay</Component>"));

  // A second start finds nothing to move and changes no byte, nor any
  // identity file's time (the key depends on them).
  const std::string hosts = ReadIfThere(common + "/VLTHostname.id");
  const auto identity = [&] {
    std::string all;
    for (const char* name : {"VLTShared.id", "VLTLib.id", "VLTDeploy.id", "VLTComm.id"}) {
      struct stat file{};
      EXPECT_EQ(::stat((common + "/" + name).c_str(), &file), 0) << name;
      EXPECT_EQ(file.st_mode & 07777, 0400u) << name;
      all += ReadIfThere(common + "/" + name) + std::to_string(file.st_mtime) + "|";
    }
    return all;
  };
  const std::string identityBefore = identity();
  EXPECT_EQ(RunRelay(true), 1);
  EXPECT_EQ(testsupport::ReadFileBytes(config), moved);
  EXPECT_EQ(ReadIfThere(storePath), store);
  EXPECT_EQ(ReadIfThere(common + "/VLTHostname.id"), hosts);
  EXPECT_EQ(identity(), identityBefore);
}

// The "x-vlt-qdt-charset" header of a masthead whose signature is accepted
// wins; without it the client settings decide, else UTF-8. A masthead whose
// signature is refused names nothing, and the log says so.
TEST_F(RelayEndToEnd, TheQDTCharacterSetComesFromTheMastheadTheDeploymentSettingOrTheDefault) {
  const std::string config = root_ / "var/opt/VLTRelay/vltrelay.config";
  const std::vector<std::pair<std::string, std::string>> charset = {{"x-vlt-qdt-charset", "WINDOWS-1250"}};
  struct Case {
    const char* what;
    std::optional<std::string> masthead;
    const char* setting;
    const char* logged;
    bool refused;
  };
  const Case cases[] = {
      {"no masthead, no setting", std::nullopt, "", "UTF-8", false},
      {"the setting", std::nullopt, "WINDOWS-1252", "windows-1252", false},
      {"the masthead over the setting", SignedMasthead(charset), "WINDOWS-1252", "windows-1250", false},
      {"an altered masthead", AlteredMasthead(charset, "WINDOWS-1250", '7'), "WINDOWS-1252", "windows-1252", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteConfig(true);
    std::string text = testsupport::ReadFileBytes(config) +
                       "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_Log_Verbose]\n"
                       "value = 1\n"
                       // A FIPS demand this machine cannot meet ends start-up
                       // right after the character set is chosen, before a
                       // relay with a good masthead would start serving.
                       "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTClient_Cryptography_FipsMode]\n"
                       "value = required\n";
    if (*c.setting != '\0') {
      text += "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTClient_DeploymentEncoding_IANAName]\n"
              "value = " + std::string(c.setting) + "\n";
    }
    testsupport::WriteFileBytes(config, text);
    if (c.masthead) testsupport::WriteFileBytes(root_ / "actionsite.afxm", *c.masthead);
    std::filesystem::remove(root_ / "var/log/VLTRelay.log");
    EXPECT_EQ(RunRelay(c.masthead.has_value()), 1);
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, " - QDT character set is " + std::string(c.logged) + "\n")) << log;
    EXPECT_EQ(Contains(log, " - The action masthead " + (root_ / "actionsite.afxm") + " was refused (NoAuthorizedSignature"),
              c.refused)
        << log;
    EXPECT_EQ(Contains(log, "): the character set is not taken from it.\n"), c.refused) << log;
  }
}

TEST_F(RelayEndToEnd, TheFIPSHeadersOfAnAcceptedMastheadDecideTheFIPSMode) {
  const std::vector<std::pair<std::string, std::string>> fips = {{"x-vlt-require-fips-cryptography", "1"}};
  // A masthead signed by one of the deployment's operators rather than by
  // its site: refused, so its FIPS demand is not obeyed.
  deployment::MastheadOptions operatorSigned;
  operatorSigned.pkiDirectory = VLT_TEST_PKI_DIR;
  operatorSigned.extraHeaders = fips;
  operatorSigned.signerName = "operator-admin";
  operatorSigned.chainNames = {"actionsite", "actionsite-registrar-sha256"};
  testsupport::WriteFileBytes(root_ / "actionsite.afxm", deployment::MakeMasthead(operatorSigned));
  EXPECT_EQ(RunRelay(true), 1);
  std::string log = Log();
  const std::vector<std::string> lines = {
      " - The action masthead " + (root_ / "actionsite.afxm") + " was refused (NoAuthorizedSignature",
      "): the FIPS mode is not taken from it.\n",
      " - OpenSSL Initialized (Non-FIPS Mode)\n",
      // The masthead is refused again where it is loaded for good.
      " - Error detected during RelayRun() :",
  };
  ASSERT_NO_FATAL_FAILURE(ExpectInOrder(log, lines));

  // The deployment's own masthead asking for FIPS makes start-up need the
  // FIPS module's configuration, which this machine lacks ...
  std::filesystem::remove(root_ / "var/log/VLTRelay.log");
  testsupport::WriteFileBytes(root_ / "actionsite.afxm", SignedMasthead(fips));
  EXPECT_EQ(RunRelay(true), 1);
  log = Log();
  EXPECT_TRUE(Contains(log, " - Failed FIPS config file setup! Exiting.\n")) << log;
  EXPECT_FALSE(Contains(log, "OpenSSL Initialized")) << log;
  EXPECT_FALSE(Contains(log, "was refused")) << log;

  // ... and, given one, the FIPS provider itself, which it lacks too.
  std::filesystem::remove(root_ / "var/log/VLTRelay.log");
  std::filesystem::create_directories(ModuleDirectory());
  testsupport::WriteFileBytes(ModuleDirectory() + "/fipsmodule.cnf",
                              "[fips_sect]\nactivate = 0\ntls1-prf-ems-check = 0\nmodule-mac = 00:11\n");
  EXPECT_EQ(RunRelay(true), 1);
  log = Log();
  EXPECT_TRUE(Contains(log, " - Failed FIPS module initialization! Exiting.\n")) << log;
  EXPECT_FALSE(Contains(log, "OpenSSL Initialized")) << log;

  // A signed file that is no masthead ends start-up with its reason.
  std::filesystem::remove(root_ / "var/log/VLTRelay.log");
  std::string mixed = SignedMasthead(fips);
  mixed.replace(mixed.find("multipart/related"), 17, "multipart/mixed  ");
  testsupport::WriteFileBytes(root_ / "actionsite.afxm", mixed);
  EXPECT_EQ(RunRelay(true), 1);
  EXPECT_TRUE(Contains(Log(), " - Failed OpenSSL initialization! Exiting.\n")) << Log();
}

TEST_F(RelayEndToEnd, FIPSDemandWithoutFipsmoduleCnfEndsStartUp) {
  WriteFipsModeSetting("REQUIRED");
  EXPECT_EQ(RunRelay(true), 1);
  const std::string log = Log();
  const std::string expected = " - FIPS config file not found at expected location: " + ModuleDirectory() +
                               "/fipsmodule.cnf\nFIPS mode cannot be set without a valid fipsmodule.cnf file.\n";
  const std::size_t message = log.find(expected);
  ASSERT_NE(message, std::string::npos) << log;
  const std::size_t exit = log.find(" - Failed FIPS config file setup! Exiting.\n");
  ASSERT_NE(exit, std::string::npos) << log;
  EXPECT_LT(message, exit);
  EXPECT_FALSE(Contains(log, "OpenSSL Initialized")) << log;
}

TEST_F(RelayEndToEnd, FIPSDemandWithoutAFIPSProviderEndsStartUpAfterUpdatingTheConfiguration) {
  // The machine has no "fips" provider module: loading it fails, and start-up
  // must end rather than run without FIPS.
  WriteFipsModeSetting("required");
  std::filesystem::create_directories(ModuleDirectory());
  const std::string cnf = ModuleDirectory() + "/fipsmodule.cnf";
  testsupport::WriteFileBytes(cnf, "[fips_sect]\nactivate = 0\ntls1-prf-ems-check = 0\nmodule-mac = 00:11\n");
  EXPECT_EQ(RunRelay(true), 1);
  const std::string log = Log();
  const std::size_t exit = log.find(" - Failed FIPS module initialization! Exiting.\n");
  ASSERT_NE(exit, std::string::npos) << log;
  const std::size_t reason = log.rfind("OSSL_PROVIDER_load_Failed)\n", exit);
  ASSERT_NE(reason, std::string::npos) << log;
  EXPECT_FALSE(Contains(log, "OpenSSL Initialized")) << log;
  // Mode 2 (the setting's demand) switched its checks on before the loading.
  EXPECT_EQ(testsupport::ReadFileBytes(cnf), "[fips_sect]\nactivate = 1\ntls1-prf-ems-check = 1\nmodule-mac = 00:11\n");
}

TEST_F(RelayEndToEnd, ASecondInstanceFindsTheLockHeldAndLeavesWithoutTouchingAnything) {
  // This test process plays the running relay.
  FileWriteLock running(FileLocation(MakeRef(Storage() + "/.VLTServiceRunning")), 0);
  ASSERT_TRUE(running.IsHeld());
  LeaveTemporaryFiles();

  EXPECT_EQ(RunRelay(), 1);
  EXPECT_TRUE(Contains(ReadIfThere(Output()), "VLTService is already running.\n"));
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, " - Another instance of VLTRelay is already running! Exiting.\n")) << log;
  EXPECT_FALSE(Contains(log, "Soft Limit for Max Open Files")) << "nothing after the lock runs";
  EXPECT_FALSE(std::filesystem::exists(Storage() + "/TrustedDownloadCerts"));
  EXPECT_TRUE(running.Acquire(0)) << "the running relay's lock is untouched";
  EXPECT_TRUE(std::filesystem::exists(root_ / "tmp/veltroAb3dE9")) << "the running relay's files are untouched";
}

TEST_F(RelayEndToEnd, RelaysStartedTogetherEachEndForOneReasonWithoutWaiting) {
  std::vector<pid_t> relays;
  for (int i = 0; i < 4; ++i) relays.push_back(StartRelay(false, Output()));
  for (pid_t pid : relays) EXPECT_EQ(WaitForExit(pid), 1);
  const std::string log = Log();
  const std::size_t ranOn = Occurrences(log, "Unable to determine location of action masthead. Exiting.");
  const std::size_t leftEarly = Occurrences(log, "Another instance of VLTRelay is already running! Exiting.");
  EXPECT_GE(ranOn, 1u);
  EXPECT_EQ(ranOn + leftEarly, 4u) << log;
  EXPECT_EQ(Occurrences(ReadIfThere(Output()), "VLTService is already running."), leftEarly);
}

TEST_F(RelayEndToEnd, WithoutAStoragePathTheFailureIsLoggedAndNothingIsLocked) {
  WriteConfig(false);
  EXPECT_EQ(RunRelay(), 1);
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, " - Error detected during RelayRun() :Missing configuration setting "
                            "Software\\Veltro\\Keystone Server\\GlobalOptions\\StoragePath\n"))
      << log;
  EXPECT_FALSE(std::filesystem::exists(Storage() + "/.VLTServiceRunning.write"));
}

}  // namespace
