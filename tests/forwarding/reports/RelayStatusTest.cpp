#include "forwarding/reports/RelayStatus.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "StandInParent.h"
#include "formats/json/JSONParser.h"
#include "formats/json/JSONValue.h"
#include "forwarding/reports/ReportTestSupport.h"
#include "foundation/numbers/Numerals.h"
#include "http/client/HTTPRequester.h"
#include "http/server/ServerTestSupport.h"
#include "sites/archives/ZlibFilters.h"

namespace relay_status_test {

using namespace reporttest;

namespace {

std::string InflateText(const std::string& compressed) {
  std::string out(1 << 20, '\0');
  uLongf length = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                       reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()),
            Z_OK);
  out.resize(length);
  return out;
}

RelayStatusEntries Read(const std::string& json) {
  RelayStatusEntries entries;
  ReadRelayStatusJSON(ParseJSON(MakeRef(json)), entries);
  return entries;
}

TEST(RelayStatusJSON, ReadsMergesAndRefuses) {
  EXPECT_EQ(Read("[]"), RelayStatusEntries());
  EXPECT_EQ(Read(R"([{"ComputerID":7,"Status":[{"SiteURL":"http://a","SiteVersion":3,"Extra":1}]},
                     {"ComputerID":7,"Status":[{"SiteURL":"http://a","SiteVersion":4},{"SiteURL":"http://b","SiteVersion":1}]}])"),
            (RelayStatusEntries{{7, {{"http://a", 4}, {"http://b", 1}}}}));
  EXPECT_THROW(Read("{}"), JSONTypeMismatch);
  EXPECT_THROW(Read(R"([{"ComputerID":7}])"), NoSuchJSONValue);
  // What was read before the failure stays, the failing computer included.
  RelayStatusEntries partial;
  EXPECT_THROW(ReadRelayStatus(ParseJSON(MakeRef(R"([{"ComputerID":3,"Status":[{"SiteURL":"a","SiteVersion":1}]},
                                                     {"ComputerID":7}])")),
                               partial),
               NoSuchJSONValue);
  EXPECT_EQ(partial, (RelayStatusEntries{{3, {{"a", 1}}}, {7, {}}}));
  EXPECT_THROW(Read(R"([{"ComputerID":"7","Status":[]}])"), JSONTypeMismatch);
  EXPECT_THROW(Read(R"([{"ComputerID":7,"Status":[{"SiteURL":"u","SiteVersion":4294967296}]}])"), NumeralTooLarge);
  // An ID the document could not carry up to the parent.
  for (const char* id : {"9223372036854775808", "18446744073709551615", "-1"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(Read(std::string(R"([{"ComputerID":)") + id + R"(,"Status":[]}])"), NumeralTooLarge);
  }
}

TEST(RelayStatusJSON, WritesInOrderAndReadsBack) {
  const RelayStatusEntries entries = {{2, {{"http://b", 5}, {"http://a", 4294967295u}}}, {1, {}}};
  const std::string text = WriteRelayStatusJSON(entries);
  // The writer's default form escapes "/".
  EXPECT_EQ(text, R"([{"ComputerID":1,"Status":[]},{"ComputerID":2,"Status":[{"SiteURL":"http:\u002f\u002fa","SiteVersion":4294967295},{"SiteURL":"http:\u002f\u002fb","SiteVersion":5}]}])");
  EXPECT_EQ(Read(text), entries);
  EXPECT_THROW(WriteRelayStatusJSON({{1ull << 63, {}}}), NumeralTooLarge);
}

struct StatusDependencies {
  RelayStatusMap map;
};

class IncomingRelayStatusTest : public StatusDependencies, public servertest::ServerFixture {
 protected:
  void SetUp() override {
    plugIns_.Register(std::make_unique<IncomingRelayStatusPlugIn>(map));
    Start();
  }
  servertest::Response Post(const std::string& body, const std::string& headers = "") {
    servertest::Client client(port_);
    client.Send("POST /relay-status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.Read();
  }
  RelayStatusEntries Map() { return *map.Lock(); }
};

TEST_F(IncomingRelayStatusTest, MergesEachComputerWhole) {
  EXPECT_EQ(Post("[]").status, 200);
  EXPECT_EQ(Post(R"([{"ComputerID":5,"Status":[{"SiteURL":"a","SiteVersion":1},{"SiteURL":"b","SiteVersion":2}]},
                     {"ComputerID":6,"Status":[]}])").status, 200);
  // Deflated, and one site fewer for computer 5.
  const servertest::Response second =
      Post(ZlibCompressText(ByteRange(std::string_view(R"([{"ComputerID":5,"Status":[{"SiteURL":"a","SiteVersion":9}]}])"))),
           "Content-Encoding: deflate\r\n");
  EXPECT_EQ(second.status, 200);
  EXPECT_FALSE(second.HasHeader("x-veltro-zorezazo-status"));
  EXPECT_EQ(Map(), (RelayStatusEntries{{5, {{"a", 9}}}, {6, {}}}));
}

TEST_F(IncomingRelayStatusTest, RefusalsLeaveTheMapAlone) {
  servertest::ScopedLogCapture log;  // the runner logs each refused document
  EXPECT_EQ(Post(R"([{"ComputerID":5,"Status":[]}])").status, 200);
  servertest::Client get(port_);
  EXPECT_EQ(get.Get("/relay-status").status, 405);
  EXPECT_EQ(Post("null").status, 400);
  for (const std::string& bad : {std::string(R"([{"ComputerID":8}])"), std::string("not json"), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Post(bad).status, 0);  // no answer: the connection is closed
  }
  EXPECT_EQ(Post("garbage", "Content-Encoding: deflate\r\n").status, 0);
  // Numbers out of range are answered, not dropped with the connection.
  for (const char* number : {R"("ComputerID":9223372036854775808,"Status":[])", R"("ComputerID":-1,"Status":[])",
                             R"("ComputerID":6,"Status":[{"SiteURL":"a","SiteVersion":4294967296}])"}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(Post(std::string("[{") + number + "}]").status, 400);
  }
  // A small body that would inflate past the bound is refused while
  // inflating, and one within it that holds more values than a full map is
  // refused while parsing: both as too large.
  const std::string bomb = ZlibCompressText(ByteRange(std::string(MaxRelayStatusBodySize + 1, ' ')));
  EXPECT_EQ(Post(bomb, "Content-Encoding: deflate\r\n").status, 413);
  std::string arrays = R"([{"ComputerID":9,"Status":[],"x":[[])";
  for (std::uint64_t i = 0; i < MaxRelayStatusValues; ++i) arrays += ",[]";
  EXPECT_EQ(Post(ZlibCompressText(ByteRange(std::string_view(arrays + "]}]"))), "Content-Encoding: deflate\r\n").status,
            413);
  EXPECT_EQ(Map(), (RelayStatusEntries{{5, {}}}));
}

TEST_F(IncomingRelayStatusTest, TheWaitingStatusesStayWithinTheirBound) {
  servertest::ScopedLogCapture log;
  {
    // Computer 1 with one site fewer than leaves room for one more computer.
    auto held = map.Lock();
    RelayStatusSites& sites = (*held)[1];
    for (std::size_t i = 0; i + 3 < MaxRelayStatusEntries; ++i) sites.emplace("s" + std::to_string(i), 1);
  }
  ASSERT_EQ(CountRelayStatusEntries(Map()), MaxRelayStatusEntries - 2);
  const struct {
    const char* body;
    int status;
    std::size_t count;  // afterwards
  } steps[] = {
      {R"([{"ComputerID":2,"Status":[]}])", 200, MaxRelayStatusEntries - 1},
      {R"([{"ComputerID":2,"Status":[{"SiteURL":"a","SiteVersion":1}]}])", 200, MaxRelayStatusEntries},
      // Full: neither a new computer nor another site of a held one.
      {R"([{"ComputerID":3,"Status":[]}])", 503, MaxRelayStatusEntries},
      {R"([{"ComputerID":2,"Status":[{"SiteURL":"a","SiteVersion":2},{"SiteURL":"b","SiteVersion":1}]}])", 503,
       MaxRelayStatusEntries},
      // A held computer replaced by as much still fits, and less makes room.
      {R"([{"ComputerID":2,"Status":[{"SiteURL":"b","SiteVersion":5}]}])", 200, MaxRelayStatusEntries},
      {R"([{"ComputerID":1,"Status":[]},{"ComputerID":3,"Status":[]}])", 200, 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    EXPECT_EQ(Post(step.body).status, step.status);
    EXPECT_EQ(CountRelayStatusEntries(Map()), step.count);
  }
  EXPECT_EQ(Map(), (RelayStatusEntries{{1, {}}, {2, {{"b", 5}}}, {3, {}}}));
}

class RelayStatusTaskTest : public ::testing::Test {
 protected:
  void Point(const std::string& url) {
    root_.Configure({{"Software\\Veltro\\KeystoneClient\\Settings\\Client\\_Keystone Server_ClientRegister_ParentRelayURL",
                      {{"value", url}}}});
  }
  standin::StandInParent parent_;
  ReportRoot root_;
  RelayStatusMap map_;
  HTTPRequester requester_;
  Event stop_;
  OwnRelayStatus own_{[] { return 42; }, [] { return RelayStatusSites{{"http://site", 7}}; }};
};

TEST_F(RelayStatusTaskTest, SendsEverythingDeflatedThenStartsEmpty) {
  Point(parent_.URL("/cgi-bin/zodudiveve/clientregister.exe?x=1#f"));
  (*map_.Lock())[5] = {{"a", 1}};
  UpdateAndSendRelayStatus(map_, requester_, own_, stop_);
  ASSERT_EQ(parent_.Requests().size(), 1u);
  const standin::RecordedRequest request = parent_.Requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/relay-status");
  EXPECT_EQ(request.query, "");
  EXPECT_EQ(request.Header("Content-Encoding"), "deflate");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(Read(InflateText(request.body)),
            (RelayStatusEntries{{5, {{"a", 1}}}, {42, {{"http://site", 7}}}}));
  EXPECT_TRUE(map_.Lock()->empty());
}

TEST_F(RelayStatusTaskTest, AFailedDeliveryKeepsTheStatusesForTheNextRun) {
  parent_.Answer("/relay-status", {.status = 500, .times = 1});
  Point(parent_.URL("/cgi-bin/zodudiveve/clientregister.exe"));
  (*map_.Lock())[5] = {{"a", 1}};
  EXPECT_ANY_THROW(UpdateAndSendRelayStatus(map_, requester_, own_, stop_));
  EXPECT_EQ(*map_.Lock(), (RelayStatusEntries{{5, {{"a", 1}}}, {42, {{"http://site", 7}}}}));
  // A child's newer report made meanwhile wins over the kept one.
  (*map_.Lock())[5] = {{"a", 2}};
  UpdateAndSendRelayStatus(map_, requester_, own_, stop_);
  EXPECT_EQ(Read(InflateText(parent_.Requests().back().body)),
            (RelayStatusEntries{{5, {{"a", 2}}}, {42, {{"http://site", 7}}}}));
  EXPECT_TRUE(map_.Lock()->empty());
}

}  // namespace

}  // namespace relay_status_test
