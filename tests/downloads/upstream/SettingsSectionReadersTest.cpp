#include "downloads/upstream/SettingsSectionReaders.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// A section over a map of texts, reading numbers the way the real sections
// do (found only for a numeral of the kind).
class MapSection : public SubsectionStore {
 public:
  std::map<std::string, std::string> values;
  int reads = 0;
  int writes = 0;

  CopiedUString<UTF8> GetString(UStringRef<UTF8> name, bool& found, bool* = nullptr) override {
    const std::string* v = Find(name, found);
    return v ? CopiedUString<UTF8>(MakeRef(*v)) : CopiedUString<UTF8>();
  }
  std::uint32_t GetNumber(UStringRef<UTF8> name, bool& found) override {
    const std::uint64_t v = GetNumber64(name, found);
    if (v > 0xFFFFFFFFu) found = false;
    return found ? static_cast<std::uint32_t>(v) : 0;
  }
  std::uint64_t GetNumber64(UStringRef<UTF8> name, bool& found) override {
    const std::string* v = Find(name, found);
    if (!v) return 0;
    try {
      std::size_t used = 0;
      const unsigned long long n = std::stoull(*v, &used);
      found = used == v->size() && (*v)[0] != '-';
      return found ? n : 0;
    } catch (const std::exception&) {
      found = false;
      return 0;
    }
  }
  std::int64_t GetSignedNumber64(UStringRef<UTF8> name, bool& found, std::int32_t flags) override {
    const std::string* v = Find(name, found);
    if (!v) return 0;
    try {
      std::size_t used = 0;
      const long long n = std::stoll(*v, &used);
      found = used == v->size();
      return found ? n : 0;
    } catch (const std::out_of_range&) {
      if (flags & 2) {
        --reads;
        return static_cast<std::int64_t>(GetNumber64(name, found));
      }
      found = false;
      return 0;
    }
  }
  bool GetBool(UStringRef<UTF8> name, bool& found) override {
    const std::uint32_t n = GetNumber(name, found);
    return n != 0;
  }
  FileLocation GetLocation(UStringRef<UTF8> name, bool& found) override {
    const std::string* v = Find(name, found);
    return v ? FileLocation(MakeRef(*v)) : FileLocation();
  }
  bool SetLocation(UStringRef<UTF8> name, const FileLocation& location) override {
    ++writes;
    values[std::string(name.Begin(), name.End())] = std::string(location.Text().Begin(), location.Text().End());
    return true;
  }
  bool SetString(UStringRef<UTF8>, UStringRef<UTF8>) override { return Unexpected(); }
  bool SetStringKeepDate(UStringRef<UTF8>, UStringRef<UTF8>) override { return Unexpected(); }
  bool SetNumber(UStringRef<UTF8>, std::uint32_t) override { return Unexpected(); }
  bool SetNumber64(UStringRef<UTF8>, std::uint64_t) override { return Unexpected(); }
  bool SetSignedNumber64(UStringRef<UTF8>, std::int64_t) override { return Unexpected(); }
  bool SetBool(UStringRef<UTF8>, bool) override { return Unexpected(); }
  bool ClearEffectiveDates() override { return Unexpected(); }

 private:
  const std::string* Find(UStringRef<UTF8> name, bool& found) {
    ++reads;
    auto it = values.find(std::string(name.Begin(), name.End()));
    found = it != values.end();
    return found ? &it->second : nullptr;
  }
  bool Unexpected() {
    ADD_FAILURE() << "a reader wrote something it should not";
    return false;
  }
};

using namespace SectionReaders;

TEST(SettingsSectionReaders, RangeFormsTakeOnlyValuesWithinTheBounds) {
  MapSection s;
  const auto name = MakeRef("v");
  struct Case {
    const char* stored;  // nullptr: missing
    std::uint32_t expected;
  } u32[] = {{"25", 15}, {"20", 20}, {"10", 10}, {"9", 15}, {"4294967296", 15}, {"x", 15}, {nullptr, 15}};
  for (const Case& c : u32) {
    s.values.clear();
    if (c.stored) s.values["v"] = c.stored;
    EXPECT_EQ(GetUInt32InRange(s, name, 10, 20, 15), c.expected) << (c.stored ? c.stored : "missing");
    if (c.stored) {
      EXPECT_EQ(s.values["v"], c.stored);
    }
  }
  s.values["v"] = "4294967296";
  EXPECT_EQ(GetUInt32(s, name, 7), 7u);
  s.values["v"] = "-5";
  EXPECT_EQ(GetInt64InRange(s, name, -5, 5, 0, 0), -5);
  s.values["v"] = "-6";
  EXPECT_EQ(GetInt64InRange(s, name, -5, 5, 0, 0), 0);
  s.values["v"] = "0";
  EXPECT_EQ(GetUInt64InRange(s, name, 1, 18446744073709551615u, 77, 0), 77u);
  s.values["v"] = "18446744073709551615";
  EXPECT_EQ(GetUInt64InRange(s, name, 1, 18446744073709551615u, 77, 0), 18446744073709551615u);
  // The unsigned numeral is taken as a signed bit pattern only with flag 2.
  EXPECT_EQ(GetInt64(s, name, 3, 0), 3);
  EXPECT_EQ(GetInt64(s, name, 3, 2), -1);
  // A minimum above the maximum: always the default.
  s.values["v"] = "12";
  EXPECT_EQ(GetUInt32InRange(s, name, 20, 10, 15), 15u);
  EXPECT_EQ(GetUInt64InRange(s, name, 20, 10, 15, 0), 15u);
  EXPECT_EQ(GetInt64InRange(s, name, 20, 10, 15, 0), 15);
}

TEST(SettingsSectionReaders, PlainFormsReadOnceAndFallBack) {
  MapSection s;
  EXPECT_EQ(GetString(s, MakeRef("missing"), MakeRef("")).Ref(), MakeRef(""));
  EXPECT_EQ(GetString(s, MakeRef("missing"), MakeRef("def")).Ref(), MakeRef("def"));
  s.values["u"] = "http://parent/";
  EXPECT_EQ(GetString(s, MakeRef("u"), MakeRef("def")).Ref(), MakeRef("http://parent/"));
  s.values["b"] = "0";
  EXPECT_FALSE(GetBool(s, MakeRef("b"), true));
  EXPECT_TRUE(GetBool(s, MakeRef("nb"), true));
  EXPECT_EQ(GetUInt64(s, MakeRef("n"), 9, 0), 9u);
  EXPECT_EQ(s.reads, 6);
}

TEST(SettingsSectionReaders, LocationWriteBackOnlyForAMissingValueAndANonEmptyDefault) {
  MapSection s;
  const FileLocation fallback(MakeRef("/var/opt/folder"));
  EXPECT_EQ(GetLocation(s, MakeRef("dir"), fallback, false), fallback);
  EXPECT_EQ(GetLocation(s, MakeRef("dir"), FileLocation(), true), FileLocation());
  EXPECT_EQ(s.writes, 0);
  EXPECT_EQ(GetLocation(s, MakeRef("dir"), fallback, true), fallback);
  EXPECT_EQ(s.writes, 1);
  EXPECT_EQ(s.values["dir"], "/var/opt/folder");
  // Found now: returned as read, nothing written.
  EXPECT_EQ(GetLocation(s, MakeRef("dir"), FileLocation(MakeRef("/elsewhere")), true), fallback);
  EXPECT_EQ(s.writes, 1);
}

}  // namespace
