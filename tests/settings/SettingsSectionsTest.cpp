/*
 * Checks the typed settings layer over configuration files: the dated Client view, the plain view
 * of a key, and the free functions that clamp or correct what they read. The tests put text in
 * place, often through the store with the fixed date Jan5, and read it back through the typed
 * calls. They then ask the store again, which shows whether a read also rewrote the setting and
 * which date it carries. The fixture lays down an empty relay file first, and the tests build on
 * that.
 */
#include "settings/SettingsSections.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation/text/RawByteText.h"
#include "settings/ConfigRoot.h"

namespace {

constexpr const char* ClientKey = "Software\\Veltro\\KeystoneClient\\Settings\\Client";
constexpr const char* GatherKey = "Software\\Veltro\\Keystone Server\\GatherService";
constexpr TimePoint Second = 1000000;
// Time points count microseconds. 1736080496 seconds is 5 Jan 2025, 12:34:56 UTC, which lies in
// the past for any write stamped with the current time.
constexpr TimePoint Jan5 = 1736080496 * Second;

class SettingsSectionsTest : public ConfigRoot {
 protected:
  void SetUp() override {
    // The base prepares the configuration root before the relay file can be written into it. The
    // file has to exist even when empty, because the store fails writes without one.
    ConfigRoot::SetUp();
    Write(RelayConfig, "");
  }
  static std::string Section(const std::string& name) { return std::string(ClientKey) + "\\" + name; }
  // A dated setting with a fixed date, as an administrator's tool writes it.
  void Dated(const std::string& name, const std::string& value) {
    // A failed ASSERT leaves only this helper, and the calling test goes on to its next statement.
    ASSERT_TRUE(GetSettingStore().SetValue(MakeRef("Client"), MakeRef(name), MakeRef(value), Jan5));
  }
  // Goes to the store and not through a typed reader, so the text comes back without clamping and
  // looking at it can't trigger a correction. A missing setting shows up as an empty value.
  UnixSetting Stored(const std::string& name) {
    return GetSettingStore().FindSetting(MakeRef("Client"), MakeRef(name)).Current();
  }
};

TEST_F(SettingsSectionsTest, NumbersAreClampedAndTheCorrectionWrittenBackWithItsDate) {
  struct Case {
    std::optional<std::string> text;  // nullopt: the setting is missing
    std::uint32_t defaultValue;
    std::uint32_t out;
    bool result;
    std::optional<std::string> written;  // the value afterwards, when it was rewritten
  };
  // The limits are 10 and 100. Empty or blank text yields the default, still counts as present and
  // is left as it is. Leading blanks are accepted, but a trailing one spoils the numeral: "42 "
  // falls back to 20, which is written back. A numeral too long for the type counts as too large
  // and becomes 100. The default is raised to the minimum, so "abc" with default 5 gives 10.
  const Case cases[] = {
      {std::nullopt, 20, 20, false, std::nullopt},
      {"", 20, 20, true, std::nullopt},
      {"   ", 20, 20, true, std::nullopt},
      {"  42", 20, 42, true, std::nullopt},
      {"42 ", 20, 20, true, "20"},
      {"4x2", 20, 20, true, "20"},
      {"abc", 20, 20, true, "20"},
      {"5", 20, 10, true, "10"},
      {"500", 20, 100, true, "100"},
      {"99999999999999999999", 20, 100, true, "100"},
      {"100", 20, 100, true, std::nullopt},
      {"abc", 5, 10, true, "10"},
      {"abc", 200, 200, true, "200"},  // the default is not held to the maximum
  };
  for (const Case& c : cases) {
    const std::string name = "_VLTRelay_Test_Number";
    // Clears what the previous case left, since the case without text needs the setting to be
    // truly missing.
    GetSettingStore().RemoveSetting(MakeRef("Client"), MakeRef(name));
    if (c.text) Dated(name, *c.text);
    // 7 is not an expected result of any case, so a reader that leaves the output alone is
    // noticed.
    std::uint32_t out = 7;
    EXPECT_EQ(ReadClientSettingNumber(MakeRef(name), out, 10, 100, c.defaultValue), c.result) << c.text.value_or("-");
    EXPECT_EQ(out, c.out) << c.text.value_or("-");
    UnixSetting after = Stored(name);
    const std::string stored(AsStringView(after.GetValue().Ref()));
    // Without a correction the stored text must be exactly what was planted, blanks included.
    EXPECT_EQ(stored, c.written.value_or(c.text.value_or(""))) << c.text.value_or("-");
    if (c.text) {
      // A correction keeps the original date. Stamped with the current time, it would block a
      // later write whose date falls between Jan5 and now.
      EXPECT_EQ(after.GetEffectiveDate(), Jan5) << c.text.value_or("-");
    }
  }
}

TEST_F(SettingsSectionsTest, BooleansAcceptZeroAndOneAndCorrectAnythingElse) {
  struct Case {
    std::optional<std::string> text;
    bool out;
    bool result;
    std::string stored;
  };
  // A number other than 0 and 1 counts as true and is stored as "1". Text that is no number ends
  // up false and is stored as "0", with false also being the default passed here. A missing
  // setting returns false and stays missing.
  const Case cases[] = {
      {"1", true, true, "1"},
      {"0", false, true, "0"},
      {"2", true, true, "1"},
      {"yes", false, true, "0"},
      {std::nullopt, false, false, ""},
  };
  for (const Case& c : cases) {
    const std::string name = "_VLTRelay_Test_Switch";
    GetSettingStore().RemoveSetting(MakeRef("Client"), MakeRef(name));
    if (c.text) Dated(name, *c.text);
    // Starts from the opposite of the expected value, so the reader has to assign the output even
    // when the setting is missing.
    bool out = !c.out;
    EXPECT_EQ(ReadClientSettingBool(MakeRef(name), out, false), c.result) << c.text.value_or("-");
    EXPECT_EQ(out, c.out) << c.text.value_or("-");
    EXPECT_EQ(std::string(AsStringView(Stored(name).GetValue().Ref())), c.stored);
  }
}

TEST_F(SettingsSectionsTest, TheDatedViewHidesDeletedSettingsAndIsStricterAboutBooleans) {
  SubsectionStore& client = GetClientSettings();
  // Opened on the same key as the Client view, but it reads entries directly in the key's section,
  // while the dated view reads a subsection per setting.
  UnixPlatform::UnixVLTSubsectionStore plain{MakeRef(ClientKey)};
  bool found = true;
  Dated("a", "x");
  ASSERT_TRUE(GetSettingStore().DeleteValue(MakeRef("Client"), MakeRef("a"), Jan5 + Second));
  // The deletion is one second later than the write, so it takes effect. The store keeps a marker
  // for it, yet this view reports an empty text and not found.
  EXPECT_EQ(client.GetString(MakeRef("a"), found).Length(), 0u);
  EXPECT_FALSE(found);

  Dated("two", "2");
  client.GetBool(MakeRef("two"), found);
  // "2" is rejected here, although ReadClientSettingBool and the plain view both accept it as
  // true.
  EXPECT_FALSE(found);
  // The plain view reads the key's own entries: the entry "two" of the key.
  Write(RelayConfig, Read(RelayConfig) + OneEntry(ClientKey, "two", "2"));
  EXPECT_TRUE(plain.GetBool(MakeRef("two"), found));
  EXPECT_TRUE(found);
}

TEST_F(SettingsSectionsTest, TheDatedViewReadsAndWritesEveryKind) {
  SubsectionStore& client = GetClientSettings();
  bool found = false;
  ASSERT_TRUE(client.SetNumber(MakeRef("n"), 4294967295u));
  EXPECT_EQ(client.GetNumber(MakeRef("n"), found), 4294967295u);
  EXPECT_TRUE(found);
  ASSERT_TRUE(client.SetNumber64(MakeRef("n64"), 18446744073709551615ull));
  EXPECT_EQ(client.GetNumber64(MakeRef("n64"), found), 18446744073709551615ull);
  // 2^64 - 1 does not fit 32 bits. The result is 0 and not found, not the low 32 bits.
  EXPECT_EQ(client.GetNumber(MakeRef("n64"), found), 0u);
  EXPECT_FALSE(found);
  // An unsigned numeral beyond the signed range reads only with flag 2.
  EXPECT_EQ(client.GetSignedNumber64(MakeRef("n64"), found), 0);
  EXPECT_FALSE(found);
  // With flag 2 the bits are taken as signed: 18446744073709551615 - 2^64 is -1.
  EXPECT_EQ(client.GetSignedNumber64(MakeRef("n64"), found, 2), -1);
  EXPECT_TRUE(found);
  ASSERT_TRUE(client.SetSignedNumber64(MakeRef("s"), -42));
  EXPECT_EQ(client.GetSignedNumber64(MakeRef("s"), found), -42);
  ASSERT_TRUE(client.SetBool(MakeRef("b"), true));
  EXPECT_TRUE(client.GetBool(MakeRef("b"), found));
  ASSERT_TRUE(client.SetLocation(MakeRef("l"), FileLocation(MakeRef("/var/opt/VLTRelay/"))));
  // The trailing slash is dropped on the way through FileLocation.
  EXPECT_EQ(AsStringView(client.GetLocation(MakeRef("l"), found).Text().Ref()), "/var/opt/VLTRelay");
  EXPECT_TRUE(found);

  // The write carries the current time as its date; the value-only write keeps it.
  const TimePoint date = Stored("l").GetEffectiveDate();
  EXPECT_GT(date, Jan5);
  ASSERT_TRUE(client.SetStringKeepDate(MakeRef("l"), MakeRef("/srv")));
  EXPECT_EQ(Stored("l").GetEffectiveDate(), date);
  EXPECT_EQ(AsStringView(Stored("l").GetValue().Ref()), "/srv");

  // A raw-byte path that is no UTF-8 text is refused before anything is written.
  const std::uint8_t raw[] = {'/', 't', 0xFF};
  EXPECT_THROW(client.SetLocation(MakeRef("l"), FileLocation::FromRawBytes(UStringRef<Binary8Bit>(raw, raw + 3))),
               UnrepresentableBinaryStringU8);

  FileLocation location(MakeRef("/default"));
  EXPECT_TRUE(ReadLocationSetting(MakeRef("l"), location, FileLocation(MakeRef("/default"))));
  EXPECT_EQ(AsStringView(location.Text().Ref()), "/srv");
  // A missing setting overwrites the output with the default, so the "/srv" from the previous read
  // does not linger.
  EXPECT_FALSE(ReadLocationSetting(MakeRef("missing"), location, FileLocation(MakeRef("/default"))));
  EXPECT_EQ(AsStringView(location.Text().Ref()), "/default");
  ASSERT_TRUE(WriteLocationSetting(MakeRef("written"), FileLocation(MakeRef("/opt/x"))));
  EXPECT_TRUE(ReadLocationSetting(MakeRef("written"), location, FileLocation()));
  EXPECT_EQ(AsStringView(location.Text().Ref()), "/opt/x");
  bool flag = false;
  ASSERT_TRUE(WriteFlagSetting(MakeRef("flag"), true));
  EXPECT_TRUE(ReadClientSettingBool(MakeRef("flag"), flag, false));
  EXPECT_TRUE(flag);
  ASSERT_TRUE(WriteFlagSetting(MakeRef("flag"), false));
  // The default is true this time, so false can only come from the stored value.
  EXPECT_TRUE(ReadClientSettingBool(MakeRef("flag"), flag, true));
  EXPECT_FALSE(flag);

  CopiedUString<UTF8> text(MakeRef("unchanged"));
  // Unlike ReadLocationSetting, this call has no default and leaves the output as it was when the
  // setting is missing.
  EXPECT_FALSE(ReadClientSetting(MakeRef("missing"), text));
  EXPECT_EQ(AsStringView(text.Ref()), "unchanged");
  ASSERT_TRUE(WriteClientSettingNumber(MakeRef("w"), 30));
  EXPECT_TRUE(ReadClientSetting(MakeRef("w"), text));
  EXPECT_EQ(AsStringView(text.Ref()), "30");
}

TEST_F(SettingsSectionsTest, TheGatherServiceSectionIsAPlainKey) {
  UnixPlatform::UnixVLTSubsectionStore& gather = GetGatherServiceSettings();
  bool found = true;
  // A missing number reads as 0, so only the found flag tells it from a stored 0.
  EXPECT_EQ(gather.GetNumber(MakeRef("ConnectivityTestResult"), found), 0u);
  EXPECT_FALSE(found);
  ASSERT_TRUE(gather.SetNumber(MakeRef("ConnectivityTestResult"), 3));
  ASSERT_TRUE(gather.SetString(MakeRef("DownloadMirror URL"), MakeRef("http://mirror/")));
  EXPECT_EQ(gather.GetNumber(MakeRef("ConnectivityTestResult"), found), 3u);
  EXPECT_EQ(AsStringView(gather.GetString(MakeRef("DownloadMirror URL"), found).Ref()), "http://mirror/");
  // Both entries sit under one section header named after the key, and no effective date is
  // written with them. Clearing the dates still succeeds when there are none.
  const std::string file = Read(RelayConfig);
  EXPECT_NE(file.find(std::string("[") + GatherKey + "]"), std::string::npos) << file;
  EXPECT_EQ(file.find("effective date"), std::string::npos);
  EXPECT_TRUE(gather.ClearEffectiveDates());
}

}  // namespace
