#include "notifications/persistent/PersistentConnectionPlugIn.h"

#include <gtest/gtest.h>

#include "http/client/RelayHTTPRequester.h"
#include "http/server/FakePlugInContext.h"

namespace persistent_connection_plug_in_test {

namespace {

TEST(PersistentConnectionPlugIn, OnlyAVerifiedHTTPSGetWithAComputerIDAsksForTheConnection) {
  struct Case {
    const char* name;
    FakeRequest request;
    std::int32_t status;
    bool asked;
  };
  const Case cases[] = {
      {"a POST", {HTTPMethod::Post, "/OpenPersistentConnection?computer-id=5", {}, "10.0.0.1", true, true}, 405, false},
      {"plain HTTP", {HTTPMethod::Get, "/OpenPersistentConnection?computer-id=5", {{"Host", "relay"}}, "10.0.0.1", false,
                      true}, 301, false},
      {"no verified certificate", {HTTPMethod::Get, "/OpenPersistentConnection?computer-id=5", {}, "10.0.0.1", true,
                                   false}, 403, false},
      {"no computer ID", {HTTPMethod::Get, "/OpenPersistentConnection", {}, "10.0.0.1", true, true}, 400, false},
      {"an ID that is no number", {HTTPMethod::Get, "/OpenPersistentConnection?computer-id=ab", {}, "10.0.0.1", true,
                                   true}, 200, true},
      {"a good request", {HTTPMethod::Get, "/OpenPersistentConnection?computer-id=5", {}, "10.0.0.1", true, true}, 200,
       true},
  };
  for (const Case& c : cases) {
    Event stop;
    RelayHTTPRequester requester(stop, 1);
    PersistentConnectionPlugIn plugIn(requester);
    FakePlugInContext context(c.request);
    const HTTPResponse answer = plugIn.AnswerRequest(context);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(requester.PersistentRequestEvent().Wait(0), c.asked) << c.name;
  }
}

}  // namespace

}  // namespace persistent_connection_plug_in_test
