#include "forwarding/queries/FastQuestionPlugIn.h"

#include <gtest/gtest.h>

#include <string>

#include "forwarding/queries/FastQueryStore.h"
#include "http/server/ServerTestSupport.h"
#include "relay/RelayTestSupport.h"

namespace {

struct StoreRoot {
  StoreRoot() { root.WriteRelayConfig({}); }
  relaytest::PrivateRoot root;
  FastQueryStore store;
};

class FastQuestionPlugInTest : public StoreRoot, public servertest::ServerFixture {
 protected:
  void StartWithMode(std::int32_t mode) {
    FastQuery held;
    held.queryId = 5;
    held.queryBody = CopiedUString<UTF8>(MakeRef("relevance of it"));
    ASSERT_TRUE(store.Add(held));
    FastQuery empty;
    empty.queryId = 6;
    ASSERT_TRUE(store.Add(empty));
    plugIns_.Register(std::make_unique<RelayFastQuestionPlugIn>(mode, store));
    Start();
  }
 public:
  servertest::Response Request(const std::string& method, const std::string& target) {
    servertest::Client client(port_);
    const std::string body = method == "GET" ? "" : "x";
    client.Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.Read();
  }
};

struct Case {
  std::int32_t mode;
  const char* method;
  const char* target;
  int status;
  const char* body;
};

void Check(FastQuestionPlugInTest& test, const Case& c) {
  const servertest::Response r = test.Request(c.method, c.target);
  const std::string what = std::string(c.method) + " " + c.target + " mode " + std::to_string(c.mode);
  EXPECT_EQ(r.status, c.status) << what;
  EXPECT_EQ(r.body, c.body) << what;
  EXPECT_EQ(r.Header("x-veltro-zorezazo-status"), c.status == 200 ? "1" : "0") << what;
}

const char kNoId[] = "\r\nError: no question ID specified\r\n";
const char kNoCertificate[] = "Invalid existing certificate for retrieve-query-content";
const char kNoQuery[] = "No query available for the required id";

TEST_F(FastQuestionPlugInTest, AnOrdinaryRelayAnswersFromItsStore) {
  StartWithMode(0);
  const Case cases[] = {
      {0, "GET", "/retrieve-query-content", 400, kNoId},
      {0, "GET", "/retrieve-query-content?query-id=", 400, kNoId},  // an empty value is no value
      {0, "POST", "/retrieve-query-content", 400, kNoId},           // the id is looked for first
      {0, "POST", "/retrieve-query-content?query-id=5", 405, "Only GETs are allowed"},
      {0, "PUT", "/retrieve-query-content?query-id=5", 405, "Only GETs are allowed"},
      {0, "GET", "/retrieve-query-content?query-id=5", 200, "relevance of it"},
      {0, "GET", "/Retrieve-Query-Content?query-id=005", 200, "relevance of it"},
      {0, "GET", "/retrieve-query-content?query-id=6", 503, kNoQuery},  // held with an empty text
  };
  for (const Case& c : cases) Check(*this, c);
}

TEST_F(FastQuestionPlugInTest, AnAuthenticatingRelayWantsAVerifiedCertificateAfterTheOtherChecks) {
  StartWithMode(2);
  const Case cases[] = {
      {2, "GET", "/retrieve-query-content", 400, kNoId},
      {2, "POST", "/retrieve-query-content?query-id=5", 405, "Only GETs are allowed"},
      {2, "GET", "/retrieve-query-content?query-id=5", 403, kNoCertificate},
      {2, "GET", "/retrieve-query-content?query-id=7", 403, kNoCertificate},
  };
  for (const Case& c : cases) Check(*this, c);
}

TEST_F(FastQuestionPlugInTest, AnUnknownIdIsLoggedAndAnsweredUnavailable) {
  StartWithMode(0);
  relaytest::CapturedLog log;
  Check(*this, {0, "GET", "/retrieve-query-content?query-id=4294967295", 503, kNoQuery});
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    logged |= line.find("Error: No query available for a client requesting query id = 4294967295") !=
              std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// Any host may send a bad id, again and again: each is answered 400, the
// administrator reads one line per kind (not a number, too large), and
// nothing is logged as a failure of the plug-in.
TEST_F(FastQuestionPlugInTest, AnIdThatIsNoThirtyTwoBitNumeralIsABadRequestLoggedOncePerKind) {
  StartWithMode(0);
  relaytest::CapturedLog log;
  for (int round = 0; round < 2; ++round) {
    for (const char* id : {"abc", "-1", "1e3", "0x7", "5x", "4294967296", "99999999999999999999"}) {
      Check(*this, {0, "GET", std::string("/retrieve-query-content?query-id=").append(id).c_str(), 400,
                    "\r\nError: invalid question ID specified\r\n"});
    }
  }
  std::size_t notANumber = 0, tooLarge = 0;
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("Uncaught exception"), std::string::npos) << line;
    notANumber += line.find("a query id that is not a decimal number was answered 400") != std::string::npos;
    tooLarge += line.find("a query id above 4294967295 was answered 400") != std::string::npos;
  }
  EXPECT_EQ(notANumber, 1u);
  EXPECT_EQ(tooLarge, 1u);
  // The server serves on.
  Check(*this, {0, "GET", "/retrieve-query-content?query-id=5", 200, "relevance of it"});
}

}  // namespace
