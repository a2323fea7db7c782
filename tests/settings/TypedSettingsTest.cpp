/*
 * Checks setting objects that are addressed by scope, application, module and variable.
 * ComposeSettingLocation turns these four into a section path and an entry name, and the objects
 * return what the files hold there or else their default. Set writes to the relay file and throws
 * when it can't. Many tests therefore build a second object after a write, since only that shows
 * the value reached the file and not just the first object. Password settings are the exception:
 * they can be read and blanked, but not given a new clear value.
 */
#include "settings/TypedSettings.h"

#include <gtest/gtest.h>

#include <string>

#include "ConfigRoot.h"
#include "settings/PasswordSettings.h"

namespace {

std::string Str(const CopiedUString<UTF8>& s) { return std::string(AsStringView(s.Ref())); }

using TypedSettingsTest = ConfigRoot;

TEST(ComposeSettingLocation, KeyPathsAndEntriesByScope) {
  // Scopes 0 and 1 use application and module as path levels and the variable as entry name; an
  // empty module drops its level. Scopes 2 and 3 fold all three into one section name below
  // Client, with the entry always "value". There an empty module keeps its separator, so "A", ""
  // and "V" give _A__V, and scope 3 starts with two underscores. Text in braces passes through
  // unchanged.
  const struct {
    std::int32_t scope;
    const char *app, *mod, *var;
    const char* keyPath;  // nullptr: invalid scope
    const char* entry;
  } cases[] = {
      {0, "App", "Mod", "Var", "Software\\Veltro\\App\\Mod", "Var"},
      {1, "KeystoneClient", "GlobalOptions", "ComputerId", "Software\\Veltro\\KeystoneClient\\GlobalOptions",
       "ComputerId"},
      {1, "App", "", "Var", "Software\\Veltro\\App", "Var"},
      {2, "VLTRelay", "HTTPServer", "PortNumber",
       "Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_HTTPServer_PortNumber", "value"},
      {2, "A", "", "V", "Software\\Veltro\\KeystoneClient\\Settings\\Client\\_A__V", "value"},
      {3, "Relay", "Control", "Server1", "Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1",
       "value"},
      {2, "{app}", "{mod}", "x", "Software\\Veltro\\KeystoneClient\\Settings\\Client\\_{app}_{mod}_x", "value"},
      {4, "A", "B", "C", nullptr, nullptr},
      {-1, "A", "B", "C", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    CopiedUString<UTF8> keyPath, entry;
    const bool ok = ComposeSettingLocation(c.scope, MakeRef(c.app), MakeRef(c.mod), MakeRef(c.var), keyPath, entry);
    EXPECT_EQ(ok, c.keyPath != nullptr);
    // The output strings are only compared after success, as an invalid scope has no location.
    if (!ok) continue;
    EXPECT_EQ(Str(keyPath), c.keyPath);
    EXPECT_EQ(Str(entry), c.entry);
  }
}

TEST_F(TypedSettingsTest, NumbersKeepTheirDefaultUnlessTheFileHoldsAValidOne) {
  // The whole text has to be a plain numeral: a sign or a trailing letter brings the default back,
  // while a leading blank does no harm. 4294967295 is the largest 32-bit value. One more yields
  // the default and is not clamped, unlike in ReadClientSettingNumber.
  const struct {
    const char* fileValue;  // nullptr: no entry at all
    std::uint32_t want;
  } cases[] = {
      {nullptr, 52311}, {"8080", 8080}, {"80x", 52311}, {"-1", 52311}, {"\"\"", 52311},
      {"4294967295", 0xFFFFFFFFu}, {"4294967296", 52311}, {"+80", 52311}, {" 80", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileValue ? c.fileValue : "<none>");
    // The case without an entry still writes a file, with an unrelated section, so it tests a
    // missing entry and not a missing file.
    Write(RelayConfig, c.fileValue ? OneEntry(PortSection, "value", c.fileValue) : std::string("[Other]\n"));
    ResetConfigFilesForTesting();
    ConfigurationNumber port(2, "VLTRelay", "HTTPServer", "PortNumber", 52311);
    EXPECT_EQ(port.Value(), c.want);
  }
}

TEST_F(TypedSettingsTest, SixtyFourBitNumbersAndScopeOneEntries) {
  Write(RelayConfig,
        "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_Cache_Limit]\nvalue = 18446744073709551615\n"
        "[Software\\Veltro\\App\\Mod]\nCount = 12\nvalue = 99\n");
  // This is 2^64 - 1, the largest value the type holds.
  EXPECT_EQ(ConfigurationNumber64(2, "VLTRelay", "Cache", "Limit", 5).Value(), 18446744073709551615ull);
  EXPECT_EQ(ConfigurationNumber64(2, "VLTRelay", "Cache", "Other", 5).Value(), 5u);
  // Scopes 0 and 1 read the variable's own entry.
  EXPECT_EQ(ConfigurationNumber(1, "App", "Mod", "Count", 3).Value(), 12u);
  EXPECT_EQ(ConfigurationNumber(0, "App", "Mod", "Count", 3).Value(), 12u);
  EXPECT_EQ(ConfigurationNumber64(1, "App", "Mod", "Count", 3).Value(), 12u);
  // In this scope "value" is a variable name like any other. The same section gives 12 for Count
  // and 99 for value, so neither is used in place of the other.
  EXPECT_EQ(ConfigurationNumber(1, "App", "Mod", "value", 3).Value(), 99u);
}

TEST_F(TypedSettingsTest, StringsOfScopeThreeReadAndWriteTheirRecord) {
  const std::string section = "Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1";
  Write(RelayConfig, OneEntry(section, "value", "http://parent:52311"));
  ConfigurationString server(3, "Relay", "Control", "Server1", "none");
  EXPECT_EQ(Str(server.Value()), "http://parent:52311");
  // The module has a record for Server1 only, so Server2 keeps its default.
  EXPECT_EQ(Str(ConfigurationString(3, "Relay", "Control", "Server2", "none").Value()), "none");

  server.Set(MakeRef("http://other:80"));
  EXPECT_EQ(Str(server.Value()), "http://other:80");
  // Compares the whole file: the old entry is replaced, not joined by a second one, and the name
  // is padded to 30 columns, 5 letters and 25 blanks.
  EXPECT_EQ(Read(RelayConfig), "\n[" + section + "]\nvalue" + std::string(25, ' ') + " = http://other:80\n\n");
  EXPECT_EQ(Str(ConfigurationString(3, "Relay", "Control", "Server1", "none").Value()), "http://other:80");
}

TEST_F(TypedSettingsTest, NumberWritesGoToTheRelayFile) {
  Write(RelayConfig, "");
  ConfigurationNumber port(2, "VLTRelay", "HTTPServer", "PortNumber", 52311);
  port.Set(8080);
  EXPECT_EQ(port.Value(), 8080u);
  EXPECT_EQ(ConfigurationNumber(2, "VLTRelay", "HTTPServer", "PortNumber", 52311).Value(), 8080u);
  ConfigurationNumber count(1, "App", "", "Count", 0);
  // The largest value has to be written unsigned. As "-1" it would be rejected on reading and the
  // default 0 would come back.
  count.Set(0xFFFFFFFFu);
  EXPECT_EQ(ConfigurationNumber(1, "App", "", "Count", 0).Value(), 0xFFFFFFFFu);
  // With an empty module the section ends at the application, and the variable is the entry name.
  EXPECT_NE(Read(RelayConfig).find("[Software\\Veltro\\App]\nCount"), std::string::npos);
  ConfigurationNumber scopeThree(3, "Relay", "Control", "Number", 1);
  scopeThree.Set(2);
  EXPECT_EQ(ConfigurationNumber(3, "Relay", "Control", "Number", 1).Value(), 2u);
}

TEST_F(TypedSettingsTest, InvalidScopesKeepDefaultsAndRefuseWrites) {
  Write(RelayConfig, "");
  for (std::int32_t scope : {4, -1}) {
    SCOPED_TRACE(scope);
    ConfigurationNumber n(scope, "A", "B", "C", 9);
    EXPECT_EQ(n.Value(), 9u);
    EXPECT_THROW(n.Set(1), ConfigurationNumberWriteError);
    // A failed Set leaves the held value alone, so the object does not claim a number that was
    // never stored.
    EXPECT_EQ(n.Value(), 9u);
    ConfigurationString s(scope, "A", "B", "C", "d");
    EXPECT_EQ(Str(s.Value()), "d");
    EXPECT_THROW(s.Set(MakeRef("x")), ConfigurationStringWriteError);
    EXPECT_EQ(Str(s.Value()), "d");
    EXPECT_FALSE(IsSettingInClientConfig(scope, MakeRef("A"), MakeRef("B"), MakeRef("C")));
  }
  // None of the refused writes may leave even an empty section behind.
  EXPECT_EQ(Read(RelayConfig), "");
}

TEST_F(TypedSettingsTest, WritesFailWithoutRelayFile) {
  // Stderr is captured and discarded, which keeps anything the failing writes print out of the
  // test output.
  testing::internal::CaptureStderr();
  ConfigurationString s(2, "VLTRelay", "X", "Y", "d");
  EXPECT_THROW(s.Set(MakeRef("x")), ConfigurationStringWriteError);
  ConfigurationNumber n(2, "VLTRelay", "X", "Z", 1);
  EXPECT_THROW(n.Set(2), ConfigurationNumberWriteError);
  testing::internal::GetCapturedStderr();
  // The object still holds its default after the failed write.
  EXPECT_EQ(Str(s.Value()), "d");
}

TEST_F(TypedSettingsTest, PasswordSettingsAreNeverWrittenInClear) {
  Write(RelayConfig, "");
  // Runs over the table itself, so a password setting added there is covered without a change
  // here.
  for (const PasswordSetting& p : PasswordSettings()) {
    SCOPED_TRACE(p.protectedValueName);
    ConfigurationString secret(p.scope, p.application, p.module, p.variable, "");
    EXPECT_THROW(secret.Set(MakeRef("hunter2")), PasswordSettingWriteRefused);
    // The free function reports the refusal by returning false where the object throws.
    EXPECT_FALSE(WriteSettingString(p.scope, MakeRef(p.application), MakeRef(p.module), MakeRef(p.variable),
                                    MakeRef("hunter2")));
  }
  // Any spelling that reaches the same entry is refused too.
  ConfigurationString lower(2, "vltrelay", "DIAGNOSTICS", "password", "");
  try {
    lower.Set(MakeRef("hunter2"));
    // Reached only if Set did not throw, so a silent acceptance fails the test.
    FAIL() << "accepted";
  } catch (const ConfigurationStringWriteError& e) {
    // The message has to name the variable, in the spelling the caller used.
    EXPECT_NE(std::string(e.what()).find("password"), std::string::npos) << e.what();
  }
  // Covers the whole loop and the odd spelling at once: no attempt left the value in the file.
  EXPECT_EQ(Read(RelayConfig).find("hunter2"), std::string::npos);

  // Blanking one is how a value leaves the file, so that stays possible.
  Write(RelayConfig, OneEntry("Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_Diagnostics_Password",
                              "value", "plain"));
  ConfigurationString diag(2, "VLTRelay", "Diagnostics", "Password", "");
  // Reading a clear value that is already in the file still works; only writing a new one is
  // refused.
  EXPECT_EQ(Str(diag.Value()), "plain");
  diag.Set(MakeRef(""));
  // The default "x" tells the cases apart: an empty result means the entry is there and blank,
  // while a missing entry would give "x".
  EXPECT_EQ(Str(ConfigurationString(2, "VLTRelay", "Diagnostics", "Password", "x").Value()), "");
  EXPECT_EQ(Read(RelayConfig).find("plain"), std::string::npos);
  // Other settings of the same module are ordinary.
  ConfigurationString user(2, "VLTRelay", "Diagnostics", "User", "");
  user.Set(MakeRef("admin"));
  EXPECT_EQ(Str(user.Value()), "admin");
}

TEST_F(TypedSettingsTest, ClientAndRelayFileQueries) {
  Write(ClientConfig, OneEntry("Software\\Veltro\\KeystoneClient\\Settings\\Client\\_A_B_C", "value", "client"));
  Write(RelayConfig, OneEntry("Software\\Veltro\\KeystoneClient\\Settings\\Client\\_A_B_D", "value", "relay"));
  // The ordinary lookup also finds a setting that only the client file has.
  EXPECT_EQ(Str(ConfigurationString(2, "A", "B", "C", "").Value()), "client");
  EXPECT_TRUE(IsSettingInClientConfig(2, MakeRef("A"), MakeRef("B"), MakeRef("C")));
  // D is in the relay file only, so the client query has to say no although an ordinary lookup
  // would find it.
  EXPECT_FALSE(IsSettingInClientConfig(2, MakeRef("A"), MakeRef("B"), MakeRef("D")));
  CopiedUString<UTF8> text;
  EXPECT_TRUE(ReadSettingFromRelayConfig(2, MakeRef("A"), MakeRef("B"), MakeRef("D"), text));
  EXPECT_EQ(Str(text), "relay");
  // C is in the client file only. The failed read also empties the output, which still held
  // "relay", whereas ReadClientSetting leaves its output untouched.
  EXPECT_FALSE(ReadSettingFromRelayConfig(2, MakeRef("A"), MakeRef("B"), MakeRef("C"), text));
  EXPECT_TRUE(text.IsEmpty());
}

}  // namespace
