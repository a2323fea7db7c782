/*
 * Exercises the dated settings store against the relay and client files: single writes, deletions,
 * enumeration and bulk changes. A setting has a section of its own, made of root, subkey and name,
 * which holds its value and effective date. The date decides conflicts: a change gives way only to
 * a strictly later stored date, and a deletion leaves a dated marker so that an older write
 * arriving late can't undo it. The fixture's helpers work on the Client subkey and look the
 * setting up anew for each check.
 */
#include "settings/SettingsStore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoding/DateTime.h"
#include "settings/ConfigRoot.h"

namespace settings_store_test {

namespace {

constexpr const char* Root = "Software\\Veltro\\KeystoneClient\\Settings";
constexpr TimePoint Second = 1000000;
// Sun, 05 Jan 2025 12:34:56 UTC.
constexpr TimePoint Jan5 = 1736080496 * Second;

// Joins the parts without checking them: "Client" and "one" give the root followed by \Client\one.
// A name with a backslash therefore lands a level deeper and an empty name leaves a trailing
// backslash, which the enumeration test relies on.
std::string Section(const std::string& subkey, const std::string& name) {
  return std::string(Root) + "\\" + subkey + "\\" + name;
}

class SettingsStoreTest : public ConfigRoot {
 protected:
  void SetUp() override {
    ConfigRoot::SetUp();
    // Store writes fail when there is no relay file, so an empty one is put in place before each
    // test.
    Write(RelayConfig, "");
  }

  UnixPlatform::UnixSettingStore& Store() { return GetSettingStore(); }
  static UStringRef<UTF8> R(const std::string& s) { return MakeRef(s); }

  // The result tells whether the value was stored. The optional newer flag tells whether a later
  // stored date was the reason for a refusal.
  bool Set(const std::string& name, const std::string& value, TimePoint date, bool* newer = nullptr) {
    return Store().SetValue(MakeRef("Client"), R(name), R(value), date, newer);
  }
  bool Delete(const std::string& name, TimePoint date, bool* newer = nullptr) {
    return Store().DeleteValue(MakeRef("Client"), R(name), date, newer);
  }
  // A fresh read of the setting.
  UnixSetting Find(const std::string& name, bool* atEnd = nullptr) {
    UnixSettingIterator it = Store().FindSetting(MakeRef("Client"), R(name));
    if (atEnd) *atEnd = it.AtEnd();
    // Current is taken even at the end, so a caller that must tell a missing setting from an empty
    // one has to pass atEnd.
    return it.Current();
  }
  std::string Value(const std::string& name) { return std::string(AsStringView(Find(name).GetValue().Ref())); }
  // Every setting an enumeration yields, as "key|name".
  static std::vector<std::string> Names(UnixSettingIterator it) {
    std::vector<std::string> out;
    for (; !it.AtEnd(); it.Advance()) {
      out.push_back(std::string(AsStringView(it.Current().Key().Ref())) + "|" +
                    std::string(AsStringView(it.Current().Name().Ref())));
    }
    return out;
  }
};

TEST_F(SettingsStoreTest, ADatedWriteStoresValueAndLocalDate) {
  // Starts as true, so the check below proves that a successful write resets it.
  bool newer = true;
  ASSERT_TRUE(Set("_VLTRelay_Skein_EligibilityTimeoutSeconds", "45", Jan5, &newer));
  EXPECT_FALSE(newer);
  const std::string file = Read(RelayConfig);
  EXPECT_NE(file.find("[" + Section("Client", "_VLTRelay_Skein_EligibilityTimeoutSeconds") + "]"), std::string::npos)
      << file;
  EXPECT_NE(file.find("= 45\n"), std::string::npos) << file;
  UnixSetting s = Find("_VLTRelay_Skein_EligibilityTimeoutSeconds");
  EXPECT_TRUE(s.Exists());
  EXPECT_FALSE(s.IsDeleted());
  EXPECT_EQ(s.GetEffectiveDate(), Jan5);
  // Only the relay file holds this setting, since writes go there.
  EXPECT_FALSE(s.CameFromClientFile());
}

TEST_F(SettingsStoreTest, OnlyAStrictlyLaterStoredDateBlocksAWriteOrADeletion) {
  bool newer = false;
  ASSERT_TRUE(Set("a", "1", Jan5));
  EXPECT_TRUE(Set("a", "2", Jan5, &newer));  // equal date: accepted
  EXPECT_FALSE(newer);
  // One second older than the stored date is enough for a refusal, and value and date both stay.
  EXPECT_FALSE(Set("a", "3", Jan5 - Second, &newer));
  EXPECT_TRUE(newer);
  EXPECT_EQ(Value("a"), "2");
  EXPECT_EQ(Find("a").GetEffectiveDate(), Jan5);

  // An outdated deletion still returns true, unlike an outdated write. Callers learn that nothing
  // happened from the newer flag alone.
  EXPECT_TRUE(Delete("a", Jan5 - Second, &newer));  // too old: reported, nothing changed
  EXPECT_TRUE(newer);
  EXPECT_EQ(Value("a"), "2");
}

TEST_F(SettingsStoreTest, ADeletionLeavesItsDateAndOnlyANewerWriteSetsTheSettingAgain) {
  ASSERT_TRUE(Set("a", "1", Jan5));
  bool newer = true;
  ASSERT_TRUE(Delete("a", Jan5 + 10 * Second, &newer));
  EXPECT_FALSE(newer);
  bool atEnd = true;
  UnixSetting s = Find("a", &atEnd);
  // A deleted setting is still found and still exists. Code that only checks for presence would
  // take it for live, so IsDeleted has to be asked too.
  EXPECT_FALSE(atEnd);
  EXPECT_TRUE(s.Exists());
  EXPECT_TRUE(s.IsDeleted());
  EXPECT_EQ(s.GetEffectiveDate(), Jan5 + 10 * Second);
  EXPECT_FALSE(Set("a", "old", Jan5 + 5 * Second, &newer));  // a late, older write cannot revive it
  EXPECT_TRUE(newer);
  EXPECT_TRUE(Find("a").IsDeleted());
  EXPECT_TRUE(Set("a", "new", Jan5 + 20 * Second));
  EXPECT_FALSE(Find("a").IsDeleted());
  EXPECT_EQ(Value("a"), "new");
}

TEST_F(SettingsStoreTest, AnEffectiveDateThatDoesNotReadCountsAsNone) {
  // Covers an empty date, a word, and a date without its time of day.
  for (const char* date : {"", "yesterday", "Sun, 05 Jan 2025"}) {
    // The date line is appended to the entry's text and so falls into the same section.
    Write(RelayConfig, OneEntry(Section("Client", "a"), "value", "1") + "effective date = " + date + "\n");
    UnixSetting s = Find("a");
    EXPECT_EQ(s.GetEffectiveDate(), NoEffectiveDate) << date;
    EXPECT_TRUE(Set("a", "2", 0)) << date;  // even the earliest date proceeds
    EXPECT_EQ(Value("a"), "2");
  }
}

TEST_F(SettingsStoreTest, SettingsOfPasswordKindAreNeverWrittenInClear) {
  // The name merely begins like a protected one. Protection applies to whole names, so this write
  // goes through.
  ASSERT_TRUE(Set("_VLTRelay_Diagnostics_PasswordHint", "fine", Jan5));  // not in the table
  const std::string before = Read(RelayConfig);
  for (const std::string name : {"_VLTRelay_Diagnostics_Password", "_vltrelay_diagnostics_password",
                                 "EmailServerClientSecret", "_Keystone Server_ClientRegister_ProxyPass"}) {
    // The second name in the list differs from the first only in case and is refused as well.
    EXPECT_THROW(Set(name, "s3cret", Jan5), ProtectedSettingRefused) << name;
    EXPECT_THROW(Store().WriteValue(MakeRef("Client"), R(name), MakeRef("s3cret")), ProtectedSettingRefused);
    // Deletions are refused too, not just writes, and the file comparison below shows that no
    // attempt changed anything.
    EXPECT_THROW(Delete(name, Jan5), ProtectedSettingRefused);
  }
  EXPECT_EQ(Read(RelayConfig), before);
  // The loop above already demands the exception, so this block only looks at its text: it has to
  // name the setting but must not repeat the value.
  try {
    Set("_VLTRelay_Diagnostics_Password", "s3cret", Jan5);
  } catch (const ProtectedSettingRefused& e) {
    const std::string message(AsStringView(e.Description()));
    EXPECT_NE(message.find("_VLTRelay_Diagnostics_Password"), std::string::npos);
    EXPECT_EQ(message.find("s3cret"), std::string::npos);
  }
  EXPECT_TRUE(IsProtectedSetting(MakeRef("_VLTRelay_Diagnostics_Password")));
  // This lookup respects case, while the write path above also refuses the lower-case spelling.
  // The two can't stand in for each other.
  EXPECT_FALSE(IsProtectedSetting(MakeRef("_vltrelay_diagnostics_password")));
  EXPECT_EQ(AsStringView(ProtectedValueNameFor(MakeRef("_Keystone Server_ClientRegister_ProxyPass"))), "Proxy_Password");
  // Pins the size of the table, so adding or dropping a protected name means changing this number
  // too.
  EXPECT_EQ(ProtectedSettingNames().size(), 14u);
}

TEST_F(SettingsStoreTest, RemovingASettingRemovesItsEntriesOrItsDeletionMarker) {
  // Removing a setting that isn't there counts as success.
  EXPECT_TRUE(Store().RemoveSetting(MakeRef("Client"), MakeRef("missing")));
  ASSERT_TRUE(Set("a", "1", Jan5));
  ASSERT_TRUE(Delete("a", Jan5));
  ASSERT_TRUE(Find("a").IsDeleted());
  // Removal differs from deletion: it takes the marker and its date away as well, so the setting
  // is no longer found at all.
  EXPECT_TRUE(Store().RemoveSetting(MakeRef("Client"), MakeRef("a")));
  bool atEnd = false;
  Find("a", &atEnd);
  EXPECT_TRUE(atEnd);
}

TEST_F(SettingsStoreTest, EnumerationsTakeTheirLevelOnlyAndCountEachFile) {
  const std::string text = OneEntry(std::string(Root) + "\\Client", "plain", "x") +        // the key itself
                           OneEntry(Section("Client", "one"), "value", "1") +              // subkey level
                           OneEntry(Section("Client", "two\\deeper"), "value", "2") +      // two below the key
                           OneEntry(Section("Other", "three"), "value", "3") +             // another subkey
                           OneEntry(std::string(Root) + "X\\Client\\four", "value", "4") + // not below the root
                           OneEntry(Section("Client", ""), "value", "5");                  // empty name
  Write(RelayConfig, text);
  Write(ClientConfig, OneEntry(Section("Client", "one"), "value", "client"));
  // "one" is in both files and is listed once for each. The entry in the key itself, the one two
  // levels down and the one under the similarly named root are left out, but an empty name counts
  // as a setting.
  EXPECT_EQ(Names(Store().EnumerateSubkey(MakeRef("Client"))),
            (std::vector<std::string>{std::string(Root) + "\\Client|one", std::string(Root) + "\\Client|one",
                                      std::string(Root) + "\\Client|"}));
  // Covers every subkey in file order, which puts "Other" before the empty name of "Client".
  EXPECT_EQ(Names(Store().EnumerateAll()),
            (std::vector<std::string>{std::string(Root) + "\\Client|one", std::string(Root) + "\\Client|one",
                                      std::string(Root) + "\\Other|three", std::string(Root) + "\\Client|"}));
}

TEST_F(SettingsStoreTest, BulkOperationsReachEverySetting) {
  // "q" stands between matching names and two matches are neighbours, so a removal that skips an
  // entry or stops at the first mismatch would leave something behind.
  for (const char* name : {"p_a", "p_b", "q", "p_c"}) ASSERT_TRUE(Set(name, "v", Jan5));
  ASSERT_TRUE(Store().SetValue(MakeRef("Other"), MakeRef("p_x"), MakeRef("v"), Jan5));

  // Limited to one subkey: values stay, and p_x under "Other" is left for ClearAllEffectiveDates
  // below.
  EXPECT_TRUE(Store().ClearEffectiveDates(MakeRef("Client")));
  for (const char* name : {"p_a", "p_b", "q", "p_c"}) {
    EXPECT_EQ(Find(name).GetEffectiveDate(), NoEffectiveDate) << name;
    EXPECT_EQ(Value(name), "v");
  }
  EXPECT_TRUE(Store().RemoveSettingsWithPrefix(MakeRef("Client"), MakeRef("p_")));
  EXPECT_EQ(Names(Store().EnumerateSubkey(MakeRef("Client"))), std::vector<std::string>{std::string(Root) + "\\Client|q"});
  EXPECT_TRUE(Store().ClearAllEffectiveDates());
  EXPECT_EQ(Store().FindSetting(MakeRef("Other"), MakeRef("p_x")).Current().GetEffectiveDate(), NoEffectiveDate);
  // An empty prefix matches every name, so this empties the subkey.
  EXPECT_TRUE(Store().RemoveSettingsWithPrefix(MakeRef("Client"), MakeRef("")));
  EXPECT_TRUE(Names(Store().EnumerateSubkey(MakeRef("Client"))).empty());
  EXPECT_TRUE(Store().RemoveSubkey(MakeRef("Other")));
  EXPECT_TRUE(Names(Store().EnumerateAll()).empty());

  for (const char* name : {"a", "b"}) ASSERT_TRUE(Set(name, "v", Jan5));
  EXPECT_TRUE(Store().RemoveAllSettings());
  EXPECT_TRUE(Names(Store().EnumerateAll()).empty());
}

TEST_F(SettingsStoreTest, BulkRemovalsReportARewriteThatFailed) {
  for (const char* name : {"p_a", "q"}) ASSERT_TRUE(Set(name, "v", Jan5));
  // A directory in the way of the temporary file makes the rewrite fail,
  // and the batch is dropped: every setting is still there.
  ASSERT_TRUE(std::filesystem::create_directory(PathOf(RelayConfig) + ".tmp"));
  // Each bulk call has to report the failed rewrite, and reads afterwards must show the old values
  // and date, not a half-applied batch.
  EXPECT_FALSE(Store().RemoveSettingsWithPrefix(MakeRef("Client"), MakeRef("p_")));
  EXPECT_FALSE(Store().RemoveSubkey(MakeRef("Client")));
  EXPECT_FALSE(Store().ClearAllEffectiveDates());
  EXPECT_EQ(Value("p_a"), "v");
  EXPECT_EQ(Value("q"), "v");
  EXPECT_EQ(Find("q").GetEffectiveDate(), Jan5);
}

TEST_F(SettingsStoreTest, WithoutARelayFileWritesFail) {
  std::filesystem::remove(PathOf(RelayConfig));
  ResetConfigFilesForTesting();
  bool newer = true;
  EXPECT_FALSE(Set("a", "1", Jan5, &newer));
  // Failure with newer still false means the file could not be written. A refusal because of the
  // date would have set it to true.
  EXPECT_FALSE(newer);
  EXPECT_FALSE(Delete("a", Jan5));
}

}  // namespace

}  // namespace settings_store_test
