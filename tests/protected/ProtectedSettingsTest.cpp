/*
 * Checks how clear passwords typed into the relay's configuration are moved, encrypted, into a
 * store file while the setting they came from is blanked. Tests write a configuration, run a
 * start-up step or the settings store's SetValue, then compare the configuration text, the raw
 * store file and the revealed value. Configuration files, store caches and the derived key are
 * remembered between calls, so a test that imitates a restart or another machine has to drop them
 * first. Encryption is salted, which makes byte equality of two stored texts proof that nothing
 * was encrypted again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "settings/ConfigurationFiles.h"
#include "settings/SettingsStore.h"
#include "settings/TypedSettings.h"
#include "protected/ProtectedRoot.h"
#include "protected/ProtectedSettings.h"
#include "protected/TextProtection.h"
#include "support/TestSupport.h"

namespace {

constexpr const char* RelayStore = "/var/opt/VLTRelay/vltrelay.obf";
constexpr const char* ClientStore = "/var/opt/VLTClient/vltclient.obf";
constexpr const char* DiagnosticsSection =
    "Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_Diagnostics_Password";
constexpr const char* ReplicationSection = "Software\\Veltro\\Keystone Server\\Ingestor";

// Finds the table entry by the name its value has in the store, not by its configuration section.
// Throwing on a missing entry makes a renamed setting show up as a clear test error.
const PasswordSetting& Diagnostics() {
  for (const PasswordSetting& s : PasswordSettings()) {
    if (std::string(s.protectedValueName) == "VLTRelay_Diagnostics_Password") return s;
  }
  throw std::logic_error("no diagnostics password setting");
}

class ProtectedSettingsTest : public ProtectedRoot {
 protected:
  // The base runs first because it creates the store folders and installs the fake machine
  // identity. The empty configuration gives each test a file without any passwords.
  void SetUp() override {
    ProtectedRoot::SetUp();
    Write(RelayConfig, "");
  }
  void TearDown() override {
    // The writer outlives a fixture. Left installed, it would break the check in the settings
    // store test that a write is refused before a writer exists.
    SetProtectedSettingWriter(nullptr);
    ProtectedRoot::TearDown();
  }
  // What an administrator types into the relay's configuration file.
  void Configure(const std::string& diagnostics, const std::string& replication = "") {
    std::string text = OneEntry(DiagnosticsSection, "value", diagnostics);
    // With no replication password the entry is left out altogether, not written as an empty one.
    if (!replication.empty()) text += OneEntry(ReplicationSection, "ReplicationPassword", replication);
    Write(RelayConfig, text);
    // Written within the second of the last load: make the store read it.
    ResetConfigFilesForTesting();
  }
  // Returns the text still in its protected form. The true argument asks for a fresh read, so the
  // result reflects the files and not a copy cached before the last write.
  std::string Stored(const std::string& name) {
    return std::string(AsStringView(GetProtectedValue(MakeRef(name), true).Ref()));
  }
  static std::string Clear(const std::string& stored) {
    return std::string(AsStringView(textobfuscator::Reveal(MakeRef(stored)).Ref()));
  }
  // The text starts out empty and the call's result is not looked at, so a blanked setting and an
  // absent one both come back as "".
  std::string Configured() {
    CopiedUString<UTF8> text;
    ReadSettingFromRelayConfig(2, MakeRef("VLTRelay"), MakeRef("Diagnostics"), MakeRef("Password"), text);
    return std::string(AsStringView(text.Ref()));
  }
};

TEST_F(ProtectedSettingsTest, ConfiguredPasswordsMoveIntoTheRelaysStoreAndTheSettingIsBlanked) {
  Configure("Diag s3cret", "repl-pass");
  ProtectStoredValues();

  EXPECT_EQ(Configured(), "");
  const std::string config = Read(RelayConfig);
  EXPECT_EQ(config.find("s3cret"), std::string::npos) << config;
  EXPECT_EQ(config.find("repl-pass"), std::string::npos) << config;
  const std::string store = Read(RelayStore);
  EXPECT_EQ(store.find("s3cret"), std::string::npos) << "only the protected form is stored";
  EXPECT_EQ(ModeOf(PathOf(RelayStore)), 0600u);
  // Searching backwards from position 0 can match at position 0 alone, so this is a test for the
  // prefix.
  EXPECT_EQ(Stored("VLTRelay_Diagnostics_Password").rfind("{aes,1}", 0), 0u);
  EXPECT_EQ(Clear(Stored("VLTRelay_Diagnostics_Password")), "Diag s3cret");
  // The store uses its own names: what the configuration calls ReplicationPassword is kept as
  // Replication_Database_Password.
  EXPECT_EQ(Clear(Stored("Replication_Database_Password")), "repl-pass");
  EXPECT_EQ(std::string(AsStringView(ReadPasswordSetting(Diagnostics(), true).Ref())), "Diag s3cret");
  EXPECT_TRUE(TemporaryFiles(PathOf("/var/opt/VLTRelay")).empty());

  // The next start finds nothing to do and changes no byte anywhere.
  Forget();
  // Together with Forget this leaves the second run with nothing remembered from the first, as in
  // a new process.
  ResetConfigFilesForTesting();
  const std::string identity = Read("/var/opt/VLTCommon/VLTHostname.id");
  ProtectStoredValues();
  EXPECT_EQ(Read(RelayConfig), config);
  // A second encryption of the same password would get another salt and change these bytes.
  EXPECT_EQ(Read(RelayStore), store);
  EXPECT_EQ(Read("/var/opt/VLTCommon/VLTHostname.id"), identity);

  // A new value entered later replaces the stored one, still one entry.
  Configure("newer");
  ProtectStoredValues();
  EXPECT_EQ(Clear(Stored("VLTRelay_Diagnostics_Password")), "newer");
  const std::string after = Read(RelayStore);
  // First and last occurrence at the same position means one section. The check before it has
  // already shown that the value is there.
  EXPECT_EQ(after.find("[VLTRelay_Diagnostics_Password]"), after.rfind("[VLTRelay_Diagnostics_Password]"));
}

// The store file alone is worth nothing elsewhere: on a machine with other
// identity files, another volume and another host name the value does not
// open, and the reader learns so instead of getting garbage.
TEST_F(ProtectedSettingsTest, AStoreCopiedToAnotherMachineRefusesToOpen) {
  Configure("Diag s3cret");
  ProtectStoredValues();
  // Proves that the value opens on its own machine, so the refusal below can be put down to the
  // changed identity.
  ASSERT_EQ(std::string(AsStringView(ReadPasswordSetting(Diagnostics(), true).Ref())), "Diag s3cret");

  // Entries can be removed only from a folder its owner may write to and search, so those rights
  // are granted before the deletion.
  std::filesystem::permissions(Common(), std::filesystem::perms::owner_all);
  std::filesystem::remove_all(Common());
  machine_.host = "elsewhere.example";
  machine_.uuid = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";
  // Without this the encryptor made for the first identity could still be cached and open the
  // value.
  Forget();
  try {
    (void)ReadPasswordSetting(Diagnostics(), true);
    ADD_FAILURE() << "a copied store opened";
  } catch (const ExceptionPL& e) {
    EXPECT_EQ(std::string(AsStringView(e.Description())), "Unable to decrypt {aes,1} encrypted string");
  }
}

TEST_F(ProtectedSettingsTest, AnEncryptedSettingIsStoredAsItIsAndALegacyOneStopsStartUp) {
  const std::string encrypted(AsStringView(textobfuscator::Protect(MakeRef("pre-protected")).Ref()));
  Configure(encrypted);
  ProtectPasswordSettings();
  // Equality with the input shows that it was neither wrapped a second time nor opened and sealed
  // anew.
  EXPECT_EQ(Stored("VLTRelay_Diagnostics_Password"), encrypted);
  EXPECT_EQ(Configured(), "");

  Configure("{obf}czNjcmV0");
  EXPECT_THROW(ProtectPasswordSettings(), textobfuscator::LegacyObfuscationException);
  // The refused text stays in the configuration, so the password is not lost when start-up stops.
  EXPECT_EQ(Configured(), "{obf}czNjcmV0");
}

TEST_F(ProtectedSettingsTest, WithoutAWritableStoreEverySettingKeepsItsText) {
  Configure("Diag s3cret", "repl-pass");
  std::filesystem::remove_all(PathOf("/var/opt/VLTRelay/vltrelay.obf"));
  // A folder in the file's place blocks the write for root too, which removing permission bits
  // would not do.
  std::filesystem::create_directories(PathOf("/var/opt/VLTRelay/vltrelay.obf"));  // a folder where the file goes
  EXPECT_NO_THROW(ProtectStoredValues());
  EXPECT_EQ(Configured(), "Diag s3cret");
  EXPECT_NE(Read(RelayConfig).find("repl-pass"), std::string::npos);
}

TEST_F(ProtectedSettingsTest, StoredValuesInTheLegacyFormAreEncryptedAtStartUp) {
  // The configuration is empty here, so the value can be changed only by the pass over the store
  // itself.
  Write(RelayStore, "\n[Proxy_Password]\nvalue = {obf}czNjcmV0\n\n");
  ProtectStoredValues();
  const std::string stored = Stored("Proxy_Password");
  EXPECT_EQ(stored.rfind("{aes,1}", 0), 0u);
  EXPECT_EQ(Clear(stored), "s3cret");
}

TEST_F(ProtectedSettingsTest, TheSettingsStoreKeepsProtectedSettingsInTheClientsStore) {
  constexpr TimePoint Jan5 = 1736080496LL * 1000000;
  auto& store = GetSettingStore();
  const auto set = [&](const char* name, const char* value, TimePoint date, bool* newer = nullptr) {
    return store.SetValue(MakeRef("Client"), MakeRef(name), MakeRef(value), date, newer);
  };
  // Has to come before the writer is installed. A protected setting is refused outright, not
  // written in clear to the configuration.
  EXPECT_THROW(set("_VLTRelay_Diagnostics_Password", "s3cret", Jan5), ProtectedSettingRefused) << "no writer yet";

  InstallProtectedSettingWriter();
  ASSERT_TRUE(set("_VLTRelay_Diagnostics_Password", "s3cret", Jan5));
  EXPECT_EQ(Read(RelayConfig).find("s3cret"), std::string::npos);
  // The configuration keeps an entry with an empty value and the effective date, while the secret
  // goes to the client's store.
  UnixSettingIterator it = store.FindSetting(MakeRef("Client"), MakeRef("_VLTRelay_Diagnostics_Password"));
  ASSERT_FALSE(it.AtEnd());
  EXPECT_TRUE(it.Current().GetValue().IsEmpty());
  EXPECT_EQ(it.Current().GetEffectiveDate(), Jan5);
  EXPECT_EQ(Clear(Stored("VLTRelay_Diagnostics_Password")), "s3cret");
  EXPECT_NE(Read(ClientStore).find("{aes,1}"), std::string::npos);

  // The files ignore case, so does the protection.
  ASSERT_TRUE(set("_vltrelay_diagnostics_password", "other", Jan5));
  EXPECT_EQ(Clear(Stored("VLTRelay_Diagnostics_Password")), "other");
  EXPECT_EQ(Read(RelayConfig).find("other"), std::string::npos);

  // An older write reaches neither file.
  const std::string clientStore = Read(ClientStore);
  bool newer = false;
  // The flag tells the caller that the refusal came from a newer existing value and not from a
  // failed write.
  EXPECT_FALSE(set("_VLTRelay_Diagnostics_Password", "older", Jan5 - 1000000, &newer));
  EXPECT_TRUE(newer);
  EXPECT_EQ(Read(ClientStore), clientStore);

  // A deletion blanks the stored value.
  ASSERT_TRUE(store.DeleteValue(MakeRef("Client"), MakeRef("_VLTRelay_Diagnostics_Password"), Jan5));
  EXPECT_EQ(Clear(Stored("VLTRelay_Diagnostics_Password")), "");

  // A client store that cannot be written: nothing is reported as set.
  std::filesystem::remove(PathOf(ClientStore));
  std::filesystem::create_directories(PathOf(ClientStore));
  ForgetProtectedStoreCaches();
  const std::string config = Read(RelayConfig);
  // The date is later than the stored one, so the refusal can come only from the store that cannot
  // be written. The configuration must then stay as it was, or it would record a change that never
  // happened.
  EXPECT_FALSE(set("_VLTRelay_Diagnostics_Password", "lost?", Jan5 + 1000000));
  EXPECT_EQ(Read(RelayConfig), config);
}

}  // namespace
