// The real VLTRelay and fast queries: a client's answer to a fast query,
// posted to the report path with the query content type, reaches the parent
// (a stand-in) on the fast path; "retrieve-query-content" is served.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HTTPExchange.h"
#include "RelayProcess.h"
#include "StandInParent.h"
#include "forwarding/reports/ReportTestSupport.h"

namespace {

using namespace relaytest;

constexpr char kParentPath[] = "/cgi-bin/zodudiveve/PostResults.exe";
constexpr char kQueryType[] = "application/x-veltro-zorezazo-query";

class RelayFastQueries : public RelayProcessTest {
 protected:
  RelayFastQueries() {
    WriteMasthead();
    WriteConfig(Setting("VLTRelay", "PostResults", "ResultTimeLimit", "1") +
                Setting("VLTRelay", "PostResults", "ParentRelayURL", parent_.URL(kParentPath)));
  }

  // The plain results that reached the parent in query documents.
  std::vector<std::string> DeliveredResults() {
    std::vector<std::string> results;
    for (const standin::RecordedRequest& request : parent_.Requests()) {
      if (request.path != kParentPath || request.Header("Content-type") != kQueryType) continue;
      EXPECT_EQ(request.body.compare(0, 8, reporttest::Marker("SN")), 0);
      for (const std::string& entry : reporttest::Sections(request.body.substr(12))) {
        for (const std::string& result : reporttest::Sections(reporttest::Expand(entry))) results.push_back(result);
      }
    }
    return results;
  }

  standin::StandInParent parent_;
};

TEST_F(RelayFastQueries, AQueryResultReachesTheParentOnTheFastPath) {
  Start();
  const std::string body = reporttest::Marker("SN") + "0000" + reporttest::Section("answer to query 42");
  const HTTPAnswer answer =
      Exchange(port_,
               "POST /cgi-bin/zodudiveve/PostResults.exe HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 10.0.0.5\r\n"
               "Content-Type: " + std::string(kQueryType) + "\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body,
               false);
  EXPECT_EQ(answer.status, 200) << answer.head;
  EXPECT_EQ(answer.Header("x-veltro-zorezazo-status"), "1");
  EXPECT_TRUE(EventuallyTrue([&] { return !DeliveredResults().empty(); })) << Log();
  EXPECT_EQ(DeliveredResults(), std::vector<std::string>{"answer to query 42"});
  EXPECT_EQ(Stop(), 0);
}

TEST_F(RelayFastQueries, QueryContentIsServedFromTheRelaysOwnStore) {
  Start();
  const HTTPAnswer noId = Exchange(port_, GetRequest("/retrieve-query-content"), false);
  EXPECT_EQ(noId.status, 400) << noId.head;
  EXPECT_EQ(noId.body, "\r\nError: no question ID specified\r\n");
  // Nothing has filled the store: the relay answers without asking the parent.
  const HTTPAnswer unknown = Exchange(port_, GetRequest("/retrieve-query-content?query-id=42"), false);
  EXPECT_EQ(unknown.status, 503) << unknown.head;
  EXPECT_EQ(unknown.body, "No query available for the required id");
  EXPECT_EQ(unknown.Header("x-veltro-zorezazo-status"), "0");
  for (const standin::RecordedRequest& request : parent_.Requests()) {
    EXPECT_EQ(request.path.find("retrieve-query-content"), std::string::npos);
  }
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
