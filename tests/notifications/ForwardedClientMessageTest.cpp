// Forwarded client messages: the request parameter form a parent sends, the
// JSON form relays exchange, and the order that lets sets drop repeats.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "formats/json/JSONParser.h"
#include "formats/json/JSONWriter.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/net/ClientCommands.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/text/TextReceivers.h"
#include "http/server/CGIParameterMgr.h"
#include "notifications/ForwardedClientMessage.h"

namespace {

ForwardedClientMessage FromQuery(const char* query) {
  CGIParameterMgr parameters;
  parameters.LoadParameters(MakeRef(query));
  return ForwardedClientMessage::FromRequestParameters(parameters);
}

std::string Write(const ForwardedClientMessage& message) {
  CopiedUString<UTF8> text;
  UStringReceiver<CopiedUString<UTF8>> out(text);
  JSONWriter writer(out);
  writer.Begin();
  WriteForwardedClientMessage(writer, message);
  writer.End();
  return std::string(AsStringView(text.Ref()));
}

ForwardedClientMessage Read(const std::string& json) {
  ForwardedClientMessage message;
  ReadForwardedClientMessage(ParseJSON(MakeRef(json)), message);
  return message;
}

bool Same(const ForwardedClientMessage& a, const ForwardedClientMessage& b) { return !(a < b) && !(b < a); }

TEST(ForwardedClientMessageTest, RequestParameters) {
  const auto gather = FromQuery("RequestType=NotifyAllClients&Body=GatherHash&Argument1MV=7&Argument=5&Argument2=9");
  EXPECT_FALSE(gather.dest);
  EXPECT_EQ(gather.message.command, 16u);
  EXPECT_EQ(gather.message.arg1, 7u);
  EXPECT_EQ(gather.message.arg2, 9u);

  const auto action = FromQuery("RequestType=NotifyAllClients&Body=gatheraction&Argument1MV=3");
  EXPECT_EQ(action.message.command, 13u);

  const auto negative = FromQuery("RequestType=notifyclient&ComputerID=-5&Body=ForceRefresh&Argument=1");
  EXPECT_EQ(negative.dest, 0xFFFFFFFFFFFFFFFBull);
  EXPECT_THROW(Write(negative), NumeralTooLarge);

  const auto path = FromQuery("RequestType=NotifyAllClients&RelayPath=12!%2034!!x!4294967296!56&Body=Register");
  EXPECT_EQ(path.path, (std::vector<std::uint64_t>{12, 34, 56}));

  const auto push = FromQuery(
      "RequestType=NotifyAllClients&Body=PushNotification&Argument=1&PushNotifyType=abc&PushNotifyPayload=0123456789");
  EXPECT_EQ(push.message.arg1, 3u);
  EXPECT_EQ(push.message.arg2, 10u);
  EXPECT_EQ(AsStringView(push.message.pushNotifyType->Ref()), "abc");

  const auto wake = FromQuery(
      "RequestType=NotifyClient&ComputerID=4&Body=WakeOnLanForward&WOLSubnet=10.0.0.0/8&WOLPayload=AAAAAAAA&Argument=3");
  EXPECT_EQ(wake.message.command, 20u);
  EXPECT_EQ(wake.dest, 4u);
  EXPECT_FALSE(wake.message.arg1) << "nothing else is read for a wake-on-LAN request";
  EXPECT_EQ(AsStringView(wake.message.payload->Ref()), "AAAAAAAA");
}

TEST(ForwardedClientMessageTest, RequestParameterFailures) {
  EXPECT_THROW(FromQuery("RequestType=NotifyAllClients&Body=WakeOnLanForward&WOLPayload=AA"), URLParameterNotFound);
  EXPECT_THROW(FromQuery("RequestType=NotifyAllClients&Body=WakeOnLanForward&WOLSubnet=10.0.0.1/8&WOLPayload=AA"),
               NonCanonicalSubnetAddress);
  EXPECT_THROW(FromQuery("RequestType=NotifyAllClients&Body=Fetch"), UnknownClientCommand);
  EXPECT_THROW(FromQuery("RequestType=NotifyClient&Body=Register"), URLParameterNotFound);
  EXPECT_THROW(FromQuery("Body=Register"), URLParameterNotFound);
  EXPECT_THROW(FromQuery("RequestType=NotifyAllClients&Body=Register&Body=Register"), MoreThanOneURLValue);
  EXPECT_THROW(FromQuery("RequestType=NotifyAllClients&Body=DownloadAvailable&Argument=x"), NotANumeral);
  EXPECT_THROW(FromQuery("RequestType=NotifyAllClients&Body=DownloadAvailable&Argument=4294967296"), NumeralTooLarge);
  EXPECT_THROW(FromQuery("RequestType=NotifyAllClients&Body=PushNotification&PushNotifyType=a"), URLParameterNotFound);
}

TEST(ForwardedClientMessageTest, JSONRoundTripAndMemberOrder) {
  ForwardedClientMessage wake;
  wake.message = ClientMessage::MakeWakeOnLanForward(IPSubnet::Parse(MakeRef("10.1.0.0/16")), {0x010203040506ull});
  EXPECT_EQ(Write(wake), R"({"command":20,"subnet":"10.1.0.0\u002f16","payload":"AQIDBAUG"})");
  EXPECT_TRUE(Same(Read(Write(wake)), wake));

  ForwardedClientMessage full;
  full.dest = 0x7FFFFFFFFFFFFFFFull;
  full.path = {1, 2};
  full.message = ClientMessage::MakePushNotification(MakeRef("t"), MakeRef("p"));
  EXPECT_EQ(Write(full),
            R"({"command":24,"arg1":1,"arg2":1,"path":[1,2],"dest":9223372036854775807,)"
            R"("pushNotifyType":"t","pushNotifyPayload":"p"})");
  const auto back = Read(Write(full));
  EXPECT_TRUE(Same(back, full));
  EXPECT_EQ(AsStringView(back.message.pushNotifyPayload->Ref()), "p");

  const auto read = Read(R"({"command": 9, "arg1": null, "path": [3, 4], "other": {}})");
  EXPECT_EQ(read.message.command, 9u);
  EXPECT_FALSE(read.message.arg1);
  EXPECT_EQ(read.path, (std::vector<std::uint64_t>{3, 4}));
}

TEST(ForwardedClientMessageTest, JSONFailures) {
  const auto member = [](const std::string& json) -> std::string {
    try {
      Read(json);
    } catch (const JSONValueFieldTypeMismatch& e) {
      return std::string(AsStringView(e.ExpectedType())) + " " + std::string(AsStringView(e.Key()));
    } catch (const NoSuchJSONValue& e) {
      return "missing " + std::string(AsStringView(e.Key()));
    } catch (const NumeralTooLarge&) {
      return "too large";
    } catch (const JSONTypeMismatch& e) {
      return "not " + std::string(AsStringView(e.ExpectedType()));
    } catch (const NotAnIPSubnet&) {
      return "subnet";
    }
    return "read";
  };
  struct Case {
    const char* json;
    const char* outcome;
  } cases[] = {
      {R"({"command": 4294967296})", "too large"},
      {R"({"command": -1})", "too large"},
      {R"({"arg1": 1})", "missing command"},
      {R"([])", "not object"},
      {R"({"command": "4"})", "number command"},
      {R"({"command": 4.5})", "number command"},
      {R"({"command": 4, "arg2": true})", "number arg2"},
      {R"({"command": 4, "subnet": 5})", "string subnet"},
      {R"({"command": 4, "subnet": "x"})", "subnet"},
      {R"({"command": 4, "payload": 1})", "string payload"},
      {R"({"command": 4, "path": {}})", "array path"},
      {R"({"command": 4, "path": ["1"]})", "number path"},
      {R"({"command": 4, "path": [-1]})", "too large"},
      {R"({"command": 4, "path": [9223372036854775808]})", "number path"},
      {R"({"command": 4, "dest": -2})", "too large"},
      {R"({"command": 4, "dest": null, "payload": null})", "read"},
      {R"({"command": 4, "pushNotifyType": []})", "string pushNotifyType"},
  };
  for (const Case& c : cases) EXPECT_EQ(member(c.json), c.outcome) << c.json;
}

TEST(ForwardedClientMessageTest, SetOrderKeepsMessagesThatDifferOnlyInPushTextsOrBinaryPayload) {
  const std::uint8_t bytes[] = {1, 2, 3, 4};
  const auto push = [](const char* type, const char* text) {
    return ClientMessage::MakePushNotification(MakeRef(type), MakeRef(text));
  };
  struct Case {
    const char* name;
    ClientMessage first, second;
    std::size_t elements;
  };
  const Case cases[] = {
      {"the type", push("abc", "12345"), push("xyz", "12345"), 2},
      {"the text", push("abc", "12345"), push("abc", "67890"), 2},
      {"the binary payload", ClientMessage::MakePeerShareFileAnswer(bytes, bytes + 3),
       ClientMessage::MakePeerShareFileAnswer(bytes + 1, bytes + 4), 2},
      {"a binary payload against none", ClientMessage::MakePeerShareFileAnswer(bytes, bytes),
       [] { ClientMessage m; m.command = 30; return m; }(), 2},
      {"nothing", push("abc", "12345"), push("abc", "12345"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardedClientMessage a, b;
    a.dest = b.dest = 5;
    a.path = b.path = {1};
    a.message = c.first;
    b.message = c.second;
    EXPECT_EQ((std::set<ForwardedClientMessage>{a, b}.size()), c.elements);
    EXPECT_EQ((std::set<ForwardedClientMessage>{b, a}.size()), c.elements);
  }
}

TEST(ForwardedClientMessageTest, SetOrderOfDestinationsAndPaths) {
  ForwardedClientMessage all, shortPath, longPath;
  shortPath.dest = longPath.dest = 1;
  shortPath.path = {7};
  longPath.path = {7, 0};
  EXPECT_TRUE(shortPath < all) << "a destination before none";
  EXPECT_TRUE(shortPath < longPath) << "a proper prefix first";
  EXPECT_TRUE(longPath.PathContains(0));
  EXPECT_FALSE(longPath.PathContains(8));
}

}  // namespace
