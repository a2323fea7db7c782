// Member readers of notification bodies and the version text they use.
#include <gtest/gtest.h>

#include <string>

#include "formats/json/JSONObjectReader.h"
#include "formats/json/JSONParser.h"
#include "formats/json/JSONWriter.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/TextReceivers.h"

namespace {

// "ok <value>", or the exception and the names it carries.
template <class Read>
std::string Outcome(const char* json, Read read) {
  // The parse stands outside the try, so malformed text in a case escapes and fails the test
  // instead of being turned into an outcome.
  const SharingPtr<JSONValue> doc = ParseJSON(MakeRef(json));
  try {
    return "ok " + read(JSONObjectReader(doc));
  } catch (const JSONValueFieldTypeMismatch& e) {
    // Handlers are tried from top to bottom. The mismatch that also carries a key comes before the
    // plainer one, so no broader handler can take it first and lose the key.
    return "mismatch " + std::string(AsStringView(e.ExpectedType())) + " " + std::string(AsStringView(e.Key()));
  } catch (const JSONTypeMismatch& e) {
    // No key is named here because the document itself has the wrong type: [1] gives "not object".
    return "not " + std::string(AsStringView(e.ExpectedType()));
  } catch (const NoSuchJSONValue& e) {
    return "missing " + std::string(AsStringView(e.Key()));
  } catch (const NumeralTooLarge&) {
    return "too large";
  }
}

TEST(JSONObjectReaderTest, NumberMembers) {
  const auto int32 = [](const JSONObjectReader& r) {
    // The start value 77 appears in no expected result, so a reader that returned without storing
    // anything would show up as "ok 77".
    std::uint32_t v = 77;
    r.GetInt32(MakeRef("v"), v);
    return std::to_string(v);
  };
  const auto uint64 = [](const JSONObjectReader& r) {
    std::uint64_t v = 77;
    r.GetUInt64(MakeRef("v"), v);
    return std::to_string(v);
  };
  // 4294967296 is 2^32, one past what 32 bits hold, hence "too large" for GetInt32 alone.
  // 9223372036854775808 is 2^63, which the parser delivers as a separate unsigned kind of value;
  // both readers answer that with a type mismatch, not a range error.
  struct Case {
    const char* json;
    std::string int32, uint64;
  } cases[] = {
      {R"({"v":4294967295})", "ok 4294967295", "ok 4294967295"},
      {R"({"v":4294967296})", "too large", "ok 4294967296"},
      {R"({"v":-1})", "too large", "too large"},
      {R"({"v":1.5})", "mismatch number v", "mismatch number v"},
      {R"({"v":"3"})", "mismatch number v", "mismatch number v"},
      {R"({"v":9223372036854775807})", "too large", "ok 9223372036854775807"},
      {R"({"v":9223372036854775808})", "mismatch number v", "mismatch number v"},
      {R"({"V":1})", "missing v", "missing v"},
      {R"([1])", "not object", "not object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(c.json, int32), c.int32) << c.json;
    EXPECT_EQ(Outcome(c.json, uint64), c.uint64) << c.json;
  }
  const SharingPtr<JSONValue> doc = ParseJSON(MakeRef(R"({"Version":"1"})"));
  std::uint64_t kept = 5;
  // With false as the last argument a missing member is no error and the variable keeps what it
  // held, here 5.
  JSONObjectReader(doc).GetUInt64(MakeRef("version"), kept, false);
  EXPECT_EQ(kept, 5u);
  ManyVersion version{9};
  JSONObjectReader(doc).GetManyVersion(MakeRef("version"), version, false);
  EXPECT_EQ(version, (ManyVersion{9})) << "a member differing in case is another member";
}

std::string Write(const ManyVersion& version) {
  CopiedUString<UTF8> text;
  UStringReceiver<CopiedUString<UTF8>> out(text);
  JSONWriter writer(out);
  writer.Begin();
  WriteManyVersionText(writer, version);
  writer.End();
  return std::string(AsStringView(text.Ref()));
}

TEST(JSONObjectReaderTest, VersionText) {
  EXPECT_EQ(ManyVersionFromText(MakeRef("12.0.3")), (ManyVersion{12, 0, 3}));
  EXPECT_EQ(ManyVersionFromText(MakeRef("12,0,3")), (ManyVersion{12, 0, 3}));
  // Any run of other characters separates numbers, and such characters at either end add no
  // component.
  EXPECT_EQ(ManyVersionFromText(MakeRef("x12 - 0/3,")), (ManyVersion{12, 0, 3}));
  EXPECT_EQ(ManyVersionFromText(MakeRef("")), ManyVersion{});
  // A component too large for 32 bits is held at the maximum instead of wrapping around.
  EXPECT_EQ(ManyVersionFromText(MakeRef("99999999999,1"))[0], 0xFFFFFFFFu);
  std::string many;
  for (int i = 1; i <= 130; ++i) many += std::to_string(i) + ",";
  const ManyVersion kept = ManyVersionFromText(MakeRef(many));
  // The text carries 130 numbers; index 127 must still hold the 128th of them.
  EXPECT_EQ(kept[127], 128u);

  // The trailing zero is dropped while the zero between 12 and 3 stays, since removing that one
  // would shift the 3.
  EXPECT_EQ(Write(ManyVersion{12, 0, 3, 0}), R"("12,0,3")");
  EXPECT_EQ(Write(ManyVersion{}), R"("")");

  const auto version = [](const JSONObjectReader& r) {
    ManyVersion v{1};
    r.GetManyVersion(MakeRef("version"), v);
    return std::string(AsStringView(ManyVersionText(v.Components()).Text()));
  };
  EXPECT_EQ(Outcome(R"({"version":"5.0.1"})", version), "ok 5,0,1");
  EXPECT_EQ(Outcome(R"({"version":5})", version), "mismatch string version");
  EXPECT_EQ(Outcome(R"({})", version), "missing version");

  ManyVersion read;
  ReadManyVersionValue(ParseJSON(MakeRef(R"("4,5")")), read);
  EXPECT_EQ(read, (ManyVersion{4, 5}));
  // A bare value has no member name to report, so the plain type mismatch is thrown.
  EXPECT_THROW(ReadManyVersionValue(ParseJSON(MakeRef("4")), read), JSONTypeMismatch);
}

}  // namespace
