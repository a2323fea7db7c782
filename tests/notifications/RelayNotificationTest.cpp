// The notification relays pass down: its JSON form, member by member, the
// exception each malformed member gives, and merging.
#include <gtest/gtest.h>

#include <string>

#include "crypto/digests/HashValueJSON.h"
#include "formats/json/JSONParser.h"
#include "formats/json/JSONWriter.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/TextReceivers.h"
#include "notifications/RelayNotification.h"

namespace {

std::string Write(const RelayNotification& n) { return WriteNotificationText(n); }

RelayNotification Read(const std::string& json) {
  RelayNotification n;
  ReadNotificationJSON(ParseJSON(MakeRef(json)), n);
  return n;
}

CopiedUString<UTF8> U(const char* text) { return CopiedUString<UTF8>(MakeRef(text)); }

TEST(RelayNotificationTest, WritesMembersInOrderAndReadsThemBack) {
  EXPECT_EQ(Write(RelayNotification{}), "{}");
  EXPECT_TRUE(Read("{}").IsEmpty());

  RelayNotification n;
  n.actionSite = std::make_unique<ManyVersion>(ManyVersion{5, 0, 0});
  EXPECT_EQ(Write(n), R"({"actionSite":"5"})");
  n.actionSite = std::make_unique<ManyVersion>();
  EXPECT_EQ(Write(n), R"({"actionSite":""})");
  const RelayNotification zero = Read(Write(n));
  ASSERT_TRUE(zero.actionSite);
  EXPECT_EQ(*zero.actionSite, ManyVersion{});

  n.localSites.emplace(U("http://b/site"), ManyVersion{1, 2});
  n.localSites.emplace(U("http://a/site"), ManyVersion{3});
  n.externalSites.emplace(U("http://x/ext"), 4294967295u);
  n.indexedDownloads = {9, 3};
  n.mailboxes.emplace(7, ManyVersion{2});
  FastQuery query;
  query.queryId = 11;
  query.operatorId = 2;
  query.targetIds = std::vector<std::uint32_t>{};
  query.queryBody = U("q");
  n.queries.emplace(11, query);
  ForwardedClientMessage f;
  f.message.command = 4;
  f.message.arg1 = 1;
  n.forwarded.insert(f);
  const std::string text = Write(n);
  EXPECT_EQ(text, R"({"actionSite":"","localSites":[{"url":"http:\u002f\u002fa\u002fsite","version":"3"},)"
                  R"({"url":"http:\u002f\u002fb\u002fsite","version":"1,2"}],)"
                  R"("externalSites":[{"url":"http:\u002f\u002fx\u002fext","version":4294967295}],)"
                  R"("indexedDownloads":[3,9],"queries":[{"queryId":11,"operatorId":2,"targetIds":[],"queryBody":"q"}],)"
                  R"("mailboxes":[{"computer":7,"version":"2"}],"forwarded":[{"command":4,"arg1":1}]})");
  EXPECT_EQ(Write(Read(text)), text);

  RelayNotification big;
  big.mailboxes.emplace(0x8000000000000000ull, ManyVersion{1});
  EXPECT_THROW(Write(big), NumeralTooLarge);
}

TEST(RelayNotificationTest, FirstEntryOfAKeyWins) {
  const auto n = Read(R"({"localSites":[{"url":"http://a/s","version":"1.2"},{"url":"http://a/s","version":"9"}],)"
                      R"("mailboxes":[{"computer":9223372036854775807,"version":"3,4"}],)"
                      R"("Mailboxes":[1],"actionSite":null,"other":5})");
  ASSERT_EQ(n.localSites.size(), 1u);
  EXPECT_EQ(n.localSites.begin()->second, (ManyVersion{1, 2}));
  EXPECT_EQ(n.mailboxes.at(0x7FFFFFFFFFFFFFFFull), (ManyVersion{3, 4}));
  EXPECT_FALSE(n.actionSite);

  const auto hashes = Read(R"({"dynamicDownloads":[)"
                           R"({"algorithm":"sha256","value":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},)"
                           R"({"algorithm":"sha1","value":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}]})");
  ASSERT_EQ(hashes.dynamicDownloads.size(), 1u);
}

TEST(RelayNotificationTest, MalformedMembers) {
  const auto outcome = [](const std::string& json) -> std::string {
    try {
      Read(json);
    } catch (const JSONValueFieldTypeMismatch& e) {
      return "field " + std::string(AsStringView(e.ExpectedType())) + " " + std::string(AsStringView(e.Key()));
    } catch (const JSONTypeMismatch& e) {
      return "type " + std::string(AsStringView(e.ExpectedType()));
    } catch (const NoSuchJSONValue& e) {
      return "missing " + std::string(AsStringView(e.Key()));
    } catch (const NumeralTooLarge&) {
      return "too large";
    } catch (const DebuggableException&) {
      return "other";
    }
    return "read";
  };
  struct Case {
    const char* json;
    const char* outcome;
  } cases[] = {
      {R"([])", "type object"},
      {R"({"actionSite":5})", "field string actionSite"},
      {R"({"localSites":{}})", "type array"},
      {R"({"localSites":[1]})", "type object"},
      {R"({"localSites":[{"version":"1"}]})", "missing url"},
      {R"({"localSites":[{"url":"u"}]})", "missing version"},
      {R"({"localSites":[{"url":1,"version":"1"}]})", "field string url"},
      {R"({"externalSites":[{"url":"u","version":-1}]})", "too large"},
      {R"({"externalSites":[{"url":"u","version":4294967296}]})", "too large"},
      {R"({"externalSites":[{"url":"u","version":"3"}]})", "field number version"},
      {R"({"mailboxes":[{"computer":9223372036854775808,"version":"1"}]})", "field number computer"},
      {R"({"mailboxes":[{"computer":-1,"version":"1"}]})", "too large"},
      {R"({"mailboxes":[{"version":"1"}]})", "missing computer"},
      {R"({"indexedDownloads":[1.5]})", "field number indexedDownloads"},
      {R"({"indexedDownloads":{}})", "field array indexedDownloads"},
      {R"({"indexedDownloads":[4294967296]})", "too large"},
      {R"({"dynamicDownloads":[1]})", "field object dynamicDownloads"},
      {R"({"dynamicDownloads":[{"algorithm":"sha256"}]})", "missing value"},
      {R"({"queries":"x"})", "field array queries"},
      {R"({"queries":[[]]})", "field object queries"},
      {R"({"queries":[{"queryId":1,"operatorId":1}]})", "missing queryBody"},
      {R"({"forwarded":[{"arg1":1}]})", "missing command"},
      {R"({"forwarded":[5]})", "field object forwarded"},
      {R"({"Actionsite":5,"LocalSites":3})", "read"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.json), c.outcome) << c.json;
}

TEST(RelayNotificationTest, Merging) {
  RelayNotification first = Read(R"({"actionSite":"1","localSites":[{"url":"http://a/s","version":"1"}],)"
                                 R"("indexedDownloads":[1],"queries":[{"queryId":7,"operatorId":1,"queryBody":"first"}]})");
  const RelayNotification second = Read(R"({"localSites":[{"url":"http://a/s","version":"2"}],"indexedDownloads":[2],)"
                                        R"("queries":[{"queryId":7,"operatorId":9,"queryBody":"second"}],)"
                                        R"("mailboxes":[{"computer":3,"version":"4"}]})");
  MergeNotification(first, second);
  EXPECT_EQ(*first.actionSite, ManyVersion{1}) << "kept when the later one has none";
  EXPECT_EQ(first.localSites.begin()->second, ManyVersion{2}) << "the later version wins";
  EXPECT_EQ(first.indexedDownloads, (std::set<std::uint32_t>{1, 2}));
  EXPECT_EQ(AsStringView(first.queries.at(7).queryBody.Ref()), "first");
  EXPECT_EQ(first.mailboxes.at(3), ManyVersion{4});
  MergeNotification(first, first);
  EXPECT_TRUE(first.actionSite);
}

}  // namespace
