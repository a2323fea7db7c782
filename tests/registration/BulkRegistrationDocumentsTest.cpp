// The bulk registration's JSON documents and the reading of the parent's
// answer texts: exact writer output, every malformed shape refused with the
// member it concerns, first-pair-wins, and the line rules of an answer text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "formats/json/JSONParser.h"
#include "formats/json/JSONValue.h"
#include "foundation/net/WakeOnLANAdapterInfo.h"
#include "http/server/HTTPHeaderMap.h"
#include "registration/BulkClientRegisterPlugIn.h"
#include "registration/BulkRegistrationDocuments.h"

namespace {

// Copies the bytes into a string of its own, so the result stays valid when the argument is a
// temporary, as in Text(WriteBulkRegistrationRequest(entries)).
std::string Text(const CopiedUString<UTF8>& text) { return std::string(AsStringView(text.Ref())); }

// Parses and reads in one step. Neither step's exceptions are caught here: Failure turns them into
// the texts that the malformed cases compare.
std::vector<ClientDataEntry> ReadRequest(const std::string& json) {
  std::vector<ClientDataEntry> entries;
  ReadBulkRegistrationRequest(ParseJSON(MakeRef(json)), entries);
  return entries;
}

std::vector<std::string> ReadAnswer(const std::string& json) {
  std::vector<CopiedUString<UTF8>> texts;
  ReadBulkRegistrationAnswer(ParseJSON(MakeRef(json)), texts);
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(Text(t));
  return out;
}

// What a reader raised: "InvalidJSON", "type:<expected>", "field:<expected>:<key>", "missing:<key>" or "".
std::string Failure(const std::function<void()>& read) {
  // Handlers are tried from the top and the first match decides the text, so the types that carry
  // a key stand before the ones that don't. An exception of another type leaves this function and
  // fails the test.
  try {
    read();
  } catch (const NoSuchJSONValue& e) {
    return "missing:" + std::string(AsStringView(e.Key()));
  } catch (const JSONValueFieldTypeMismatch& e) {
    return "field:" + std::string(AsStringView(e.ExpectedType())) + ":" + std::string(AsStringView(e.Key()));
  } catch (const JSONTypeMismatch& e) {
    return "type:" + std::string(AsStringView(e.ExpectedType()));
  } catch (const InvalidJSON&) {
    return "InvalidJSON";
  }
  // The read returned normally. A malformed document that gets accepted therefore shows up as an
  // empty text where a failure was expected.
  return "";
}

TEST(BulkRegistrationDocuments, TheRequestIsWrittenInNameOrderAndReadBack) {
  ClientDataEntry first;
  // The lower-case name goes in first, yet the expected text has the capital one first: the map
  // orders names by byte value, and 'X' (0x58) comes before 'x' (0x78). The quote in the value
  // shows the escaping.
  first.Headers["x-veltro-zorezazo-register-signature"] = "s\"ig";
  first.Headers["X-Veltro-Zorezazo-A"] = "upper case sorts first";
  first.Query["SequenceNumber"] = "3";
  first.Query["Body"] = "0";
  // An entry without pairs is still written with both arrays, which the reader needs: it refuses
  // an entry that lacks headers or query.
  const ClientDataEntry empty;
  const std::vector<ClientDataEntry> entries{first, empty};
  const std::string text = Text(WriteBulkRegistrationRequest(entries));
  EXPECT_EQ(text,
            "{\"clientData\":[{\"headers\":[{\"first\":\"X-Veltro-Zorezazo-A\",\"second\":\"upper case sorts first\"},"
            "{\"first\":\"x-veltro-zorezazo-register-signature\",\"second\":\"s\\\"ig\"}],"
            "\"query\":[{\"first\":\"Body\",\"second\":\"0\"},{\"first\":\"SequenceNumber\",\"second\":\"3\"}]},"
            "{\"headers\":[],\"query\":[]}]}");
  const std::vector<ClientDataEntry> read = ReadRequest(text);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].Headers, first.Headers);
  EXPECT_EQ(read[0].Query, first.Query);
  EXPECT_TRUE(read[1].Headers.empty());
  EXPECT_TRUE(read[1].Query.empty());
  EXPECT_EQ(Text(WriteBulkRegistrationRequest({})), "{\"clientData\":[]}");
}

TEST(BulkRegistrationDocuments, TheFirstPairOfANameWinsAndOtherMembersAreIgnored) {
  const std::vector<ClientDataEntry> read = ReadRequest(
      "{\"extra\":1,\"clientData\":[{\"note\":true,"
      "\"headers\":[{\"first\":\"h\",\"second\":\"1\"},{\"first\":\"h\",\"second\":\"2\"}],"
      "\"query\":[{\"first\":\"Body\",\"second\":\"501\",\"third\":0},{\"first\":\"Body\",\"second\":\"502\"},"
      "{\"first\":\"body\",\"second\":\"503\"}]}]}");
  ASSERT_EQ(read.size(), 1u);
  // Two pairs named h carry 1 and 2, and the later one does not overwrite the earlier. The extra,
  // note and third members around them cause no error.
  EXPECT_EQ(read[0].Headers.at("h"), "1");
  EXPECT_EQ(read[0].Query.at("Body"), "501");
  EXPECT_EQ(read[0].Query.at("body"), "503");  // names are compared byte for byte
}

TEST(BulkRegistrationDocuments, MalformedRequestsNameWhatIsWrong) {
  // The key in a failure is the member that was being read. An array element of the wrong type is
  // reported under the array's own name: the number in clientData:[1] gives
  // field:object:clientData, while a pair's bad value gives field:string:second.
  const struct {
    const char* json;
    const char* failure;
  } cases[] = {
      {"{\"clientData\":[", "InvalidJSON"},
      {"[]", "type:object"},
      {"{}", "missing:clientData"},
      {"{\"ClientData\":[]}", "missing:clientData"},
      {"{\"clientData\":{}}", "field:array:clientData"},
      {"{\"clientData\":[1]}", "field:object:clientData"},
      {"{\"clientData\":[{\"query\":[]}]}", "missing:headers"},
      {"{\"clientData\":[{\"headers\":[]}]}", "missing:query"},
      {"{\"clientData\":[{\"headers\":\"x\",\"query\":[]}]}", "field:array:headers"},
      {"{\"clientData\":[{\"headers\":[],\"query\":[[]]}]}", "field:object:query"},
      {"{\"clientData\":[{\"headers\":[{\"second\":\"v\"}],\"query\":[]}]}", "missing:first"},
      {"{\"clientData\":[{\"headers\":[],\"query\":[{\"first\":\"Body\",\"second\":5}]}]}", "field:string:second"},
      {"{\"clientData\":[{\"headers\":[{\"first\":null,\"second\":\"v\"}],\"query\":[]}]}", "field:string:first"},
  };
  for (const auto& c : cases) EXPECT_EQ(Failure([&] { ReadRequest(c.json); }), c.failure) << c.json;
}

TEST(BulkRegistrationDocuments, AnswerTextsTravelUnchangedAndInOrder) {
  const std::vector<CopiedUString<UTF8>> texts{CopiedUString<UTF8>(MakeRef("Success\r\n7\r\n")),
                                               CopiedUString<UTF8>(MakeRef("")),
                                               CopiedUString<UTF8>(MakeRef("\"quoted\"\t\\ caf\xc3\xa9 </x>"))};
  const std::string json = Text(WriteBulkRegistrationAnswer(texts));
  // Searching backwards from position 0 makes this a test of the beginning alone. How the third
  // text is escaped stays open here; reading the document back checks that its bytes survive.
  EXPECT_EQ(json.rfind("{\"bodies\":[\"Success\\r\\n7\\r\\n\",\"\",", 0), 0u) << json;
  EXPECT_EQ(ReadAnswer(json),
            (std::vector<std::string>{"Success\r\n7\r\n", "", "\"quoted\"\t\\ caf\xc3\xa9 </x>"}));
  EXPECT_EQ(Text(WriteBulkRegistrationAnswer({})), "{\"bodies\":[]}");

  const struct {
    const char* json;
    const char* failure;
  } cases[] = {
      {"not json", "InvalidJSON"},
      {"\"bodies\"", "type:object"},
      {"{\"Bodies\":[]}", "missing:bodies"},
      {"{\"bodies\":\"a\"}", "field:array:bodies"},
      {"{\"bodies\":[\"a\",2]}", "field:string:bodies"},
      {"{\"bodies\":[null]}", "field:string:bodies"},
  };
  // A wrong element is refused even after a good one: ["a",2] raises a mismatch under bodies,
  // although its first text could be read.
  for (const auto& c : cases) EXPECT_EQ(Failure([&] { ReadAnswer(c.json); }), c.failure) << c.json;
}

TEST(BulkRegistrationDocuments, AnEntryKeepsTheLastValueOfARepeatedHeader) {
  HTTPHeaderMap headers;
  // Both lines of the repeated header are in the map when the entry is built, and the entry ends
  // up with "new". This is the opposite of the JSON reader, where the first pair of a name wins.
  // The x-veltro-other header is left out of the entry.
  headers.Add(MakeRef("x-veltro-zorezazo-register-signature"), MakeRef("old"));
  headers.Add(MakeRef("x-veltro-zorezazo-register-signature"), MakeRef("new"));
  headers.Add(MakeRef("x-veltro-other"), MakeRef("no"));
  RegistrationRequest registration;
  ClientDataEntry entry;
  BuildBulkRegistrationEntry(registration, entry, headers);
  EXPECT_EQ(entry.Headers, (std::map<std::string, std::string>{{"x-veltro-zorezazo-register-signature", "new"}}));
}

TEST(BulkRegistrationAnswerText, ComputerIDFromLineTwoAndAdapterFromLineNine) {
  const std::string adapter = "00-11-22-33-44-55_10.0.0.0/8_10.0.0.7_1";
  const std::string eight = "Success\r\n4711\r\n1\r\n52311\r\n\r\n\r\n\r\n";  // exactly eight lines
  const std::string before9 = eight + "\r\n";
  const struct {
    std::string text;
    std::uint64_t computerID;
    std::string adapter;  // empty: none
  } cases[] = {
      {"Success", 0, ""},
      {"", 0, ""},
      {"Success\r\n 4711 \r\n", 4711, ""},
      {"Success\r\n4711", 4711, ""},
      {"Success\n4711\n", 0, ""},  // only CR LF ends a line
      {"Success\r\n47x\r\n", 0, ""},
      {"Success\r\n-1\r\n", 0, ""},
      {"Success\r\n4294967295\r\n", 4294967295u, ""},
      {"Success\r\n4294967296\r\n", 0, ""},
      {"RelayRejectClient\r\nError: Different Deployment.\r\n", 0, ""},
      {eight, 4711, ""},
      {before9, 4711, ""},
      {before9 + " No WakeOnLAN adapter selected. \r\n", 4711, ""},
      {before9 + adapter, 4711, adapter},
      {eight + adapter, 4711, ""},  // the adapter on line 8 is not read
      {before9 + " " + adapter + "\r\nmore", 4711, adapter},
  };
  for (const auto& c : cases) {
    RegistrationRequest registration;
    // The old ID and adapter must be gone afterwards. Without these starting values, a call that
    // left the registration untouched would pass the rows that expect 0 and no adapter.
    registration.ComputerID = 99;
    registration.SetAdapters(WakeOnLANAdapterInfo(MakeRef("00-aa-aa-aa-aa-aa_192.168.0.0/16_192.168.0.1_1")));
    ApplyParentRegistrationAnswer(MakeRef(c.text), registration);
    // An ID that is not a plain number, or that exceeds 32 bits, becomes 0: 4294967295 is kept and
    // 4294967296 is not. Blanks around the number are accepted, as in " 4711 ".
    EXPECT_EQ(registration.ComputerID, c.computerID) << c.text;
    if (c.adapter.empty()) {
      EXPECT_TRUE(registration.Adapters.empty()) << c.text;
    } else {
      ASSERT_EQ(registration.Adapters.size(), 1u) << c.text;
      EXPECT_EQ(std::string(registration.Adapters[0].ToText().View()), c.adapter);
    }
  }
  RegistrationRequest registration;
  for (const char* bad : {"not an adapter", "No WakeOnLAN adapter selected"})
    EXPECT_THROW(ApplyParentRegistrationAnswer(MakeRef(before9 + bad), registration),
                 NotAWakeOnLANAdapterInfo) << bad;
}

}  // namespace
