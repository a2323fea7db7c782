/*
 * Sends requests to the mirror request plug-in and checks the page, the status header, the log and
 * what reaches the download manager. Most tests call ProcessRequest directly with a recording
 * context; the last one registers the plug-in with a running server to see its thread limit at
 * work. Failures are planted in the state store, and the plug-in's reports and retries are
 * expected to find them there. The manager is a recorder, so a retry ends in its lists instead of
 * starting a transfer.
 */
#include "gather/plugins/VLTMirrorRequestPlugIn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "crypto/digests/HashAlgorithms.h"
#include "downloads/upstream/DownloadPings.h"
#include "downloads/upstream/UpstreamFixture.h"
#include "gather/plugins/RecordingPlugInContext.h"
#include "http/server/FakePlugInContext.h"
#include "http/server/ServerTestSupport.h"
#include "sites/archives/ZlibFilters.h"

using downloadtest::Digest;

namespace {

using RecordingManager = upstreamtest::RecordingPingHandoff;

// The settings, the cache and the state store come from StateAndCache. As a base class it is built
// before the members, so plugIn can be given them in the constructor's initialiser list.
class VLTMirrorRequestPlugInTest : public ::testing::Test, public upstreamtest::StateAndCache {
 protected:
  VLTMirrorRequestPlugInTest() : plugIn(settings, *cache, manager, MakeRef("11.0.7.61")) {}

  // Runs one request to its end without a server or a socket. The context is returned whole, so a
  // test can read both the response and the logged lines.
  std::unique_ptr<RecordingContext> Ask(const std::string& target, HTTPMethod method = HTTPMethod::Get) {
    auto context = std::make_unique<RecordingContext>(FakeRequest{method, target, {}});
    plugIn.ProcessRequest(*context);
    return context;
  }
  // Registers a single indexed download and takes it from queued to failed, which makes the action
  // one that can be retried.
  void FailedAction(std::uint32_t actionID) {
    const DownloadRequestTarget target(actionID, 0, MakeRef("http://h/f"), Digest("f", DigestNID::SHA1), 1);
    state->ReplaceIndexedDownloads(actionID, {target});
    state->SetQueued(target);
    state->SetFailed(target, DownloadError(DownloadError::Generic, MakeRef("refused")));
  }

  // Declared ahead of plugIn, which is given a reference to it: the manager is built first and
  // destroyed last.
  RecordingManager manager;
  VLTMirrorRequestPlugIn plugIn;
};

TEST_F(VLTMirrorRequestPlugInTest, CommandsByTheirLastPathComponent) {
  const std::string exe = "/cgi-bin/zodudiveve/VLTMirrorRequest.exe";
  // Command names match in any letter case and after percent decoding, so "%2dversion" works like
  // "-Version". No command, or just a trailing slash, means the HTML report.
  const struct {
    std::string target;
    const char* contentType;
    const char* code;  // of the status page; "" for a report
    const char* text;  // in the body
  } cases[] = {
      {exe, "text/html", "", "<TITLE>Download Status Report</TITLE>"},
      {exe + "/-report", "text/html", "", "<TITLE>Download Status Report</TITLE>"},
      {exe + "/-REPORT", "text/html", "", "<TITLE>Download Status Report</TITLE>"},
      {"/VLTMirrorRequest", "text/html", "", "<TITLE>Download Status Report</TITLE>"},
      {exe + "/", "text/html", "", "<TITLE>Download Status Report</TITLE>"},
      {exe + "/-Version", "text/html", "1", "<P>\r\nVLTMirrorRequest version 11.0.7.61\r\n</BODY></HTML>\r\n"},
      {exe + "/%2dversion", "text/html", "1", "VLTMirrorRequest version 11.0.7.61"},
      {exe + "/-foo", "text/html", "9", "<P>\r\ninvalid command\r\n"},
      {exe + "/-textreport", "text/xml", "", "<DownloadReport></DownloadReport>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto context = Ask(c.target);
    // An invalid command is answered with 200 as well; the outcome is told by the status header, 9
    // in that row. For reports the expected "" means that the header was not written at all.
    EXPECT_EQ(context->response.status, 200u);
    EXPECT_TRUE(context->response.ended);
    EXPECT_EQ(context->response.Header("Content-Type"), c.contentType);
    EXPECT_EQ(context->response.Header("x-vlt-download-mirror-status"), c.code);
    EXPECT_NE(context->response.body.find(c.text), std::string::npos) << context->response.body;
  }
}

TEST_F(VLTMirrorRequestPlugInTest, RetryRefusalsAnswerTheirPageAndCode) {
  const std::string retry = "/cgi-bin/zodudiveve/VLTMirrorRequest.exe/-retry";
  // A POST is refused even with a good id. Parameter names ignore letter case and the last value
  // counts, so "id=5&ID=" is a missing id. 4294967296 is one more than 32 bits hold and is refused
  // instead of wrapping to 0. Id 77 is well formed but has no failed download.
  const struct {
    std::string target;
    HTTPMethod method;
    const char* message;
    const char* code;
  } cases[] = {
      {retry + "?id=5", HTTPMethod::Post, "Incorrect submit method.", "11"},
      {retry, HTTPMethod::Get, "Missing required parameter(s).", "14"},
      {retry + "?x=1", HTTPMethod::Get, "Missing action id.", "14"},
      {retry + "?id=", HTTPMethod::Get, "Missing action id.", "14"},
      {retry + "?id=5&ID=", HTTPMethod::Get, "Missing action id.", "14"},
      {retry + "?id=0", HTTPMethod::Get, "Invalid action id.", "14"},
      {retry + "?id=abc", HTTPMethod::Get, "Invalid action id.", "14"},
      {retry + "?id=4294967296", HTTPMethod::Get, "Invalid action id.", "14"},
      {retry + "?id=-1", HTTPMethod::Get, "Invalid action id.", "14"},
      {retry + "?id=77", HTTPMethod::Get, "That download has not failed.", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto context = Ask(c.target, c.method);
    EXPECT_EQ(context->response.status, 200u);
    EXPECT_EQ(context->response.Header("x-vlt-download-mirror-status"), c.code);
    EXPECT_EQ(context->response.body, "<HTML><HEAD>\r\n<TITLE>Configuration message</TITLE>\r\n</HEAD><BODY>\r\n<P>\r\n" +
                                          std::string(c.message) + "\r\n</BODY></HTML>\r\n");
    // The rows with another code must log exactly one line, the message itself. The row with code
    // 1 is a normal answer, and its log is left unchecked.
    if (std::string(c.code) != "1") {
      EXPECT_EQ(context->logged, std::string("VLTMirrorRequest: ") + c.message + "\n");
    }
  }
  // Checked once after the loop: not one of the refused requests may have reached the manager.
  EXPECT_TRUE(manager.retried.empty());
}

TEST_F(VLTMirrorRequestPlugInTest, RetryHandsTheFailedDownloadsToTheManager) {
  FailedAction(42);
  // Both spellings name the same parameter and the later one wins, so 42 is retried and 7 is
  // ignored.
  const auto context = Ask("/cgi-bin/zodudiveve/VLTMirrorRequest.exe/-retry?ID=7&id=42");
  EXPECT_NE(context->response.body.find("Request retry started."), std::string::npos);
  EXPECT_EQ(context->response.Header("x-vlt-download-mirror-status"), "1");
  ASSERT_EQ(manager.retried.size(), 1u);
  EXPECT_EQ(manager.retried[0].ActionID(), 42u);
  EXPECT_EQ(manager.flags, std::vector<std::uint32_t>{1});
}

TEST_F(VLTMirrorRequestPlugInTest, PageLinksAFailedActionToItsRetry) {
  FailedAction(42);
  EXPECT_NE(Ask("/cgi-bin/zodudiveve/VLTMirrorRequest.exe")
                ->response.body.find("<A HREF=\"/cgi-bin/zodudiveve/VLTMirrorRequest.exe/-retry?id=42\">"),
            std::string::npos);
  // The short path yields an empty link prefix, so the same failed action is listed without a
  // link.
  EXPECT_EQ(Ask("/VLTMirrorRequest")->response.body.find("<A HREF"), std::string::npos);
}

TEST_F(VLTMirrorRequestPlugInTest, CompressedReportInflatesToThePlainOne) {
  FailedAction(42);
  FailedAction(43);
  // The minutes to a failed download's next retry count from the clock's
  // whole second: a plain report asked for on either side of the compressed
  // one, as the asks may straddle a second's tick on a busy machine.
  const auto plain = Ask("/VLTMirrorRequest/-textreport");
  const auto compressed = Ask("/VLTMirrorRequest/-compressedtextreport");
  // If the second ticks between the first two asks, the compressed report matches this later one;
  // if it ticks after the compressed ask, it matches the first.
  const auto plainAfter = Ask("/VLTMirrorRequest/-textreport");
  EXPECT_EQ(plain->response.Header("Content-Encoding"), "");
  EXPECT_EQ(compressed->response.Header("Content-Encoding"), "deflate");
  EXPECT_EQ(compressed->response.Header("Content-Type"), "text/xml");
  // A zlib stream: the RFC 1950 header, not raw deflate and not gzip.
  ASSERT_GE(compressed->response.body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(compressed->response.body[0]), 0x78);
  // The body may contain zero bytes, so it is passed as a view with its length and not as a C
  // string.
  const std::string inflated = ZlibDecompressText(ByteRange(std::string_view(compressed->response.body)));
  // A match with either neighbour passes. The earlier report is compared only when the later one
  // differs, so a real mismatch still fails with both texts printed.
  if (inflated != plainAfter->response.body) {
    EXPECT_EQ(inflated, plain->response.body);
  }
  EXPECT_NE(plain->response.body.find("<ActionID>43</ActionID>"), std::string::npos);
}

TEST_F(VLTMirrorRequestPlugInTest, AFailureBeforeTheAnswerIsA500WithItsMessage) {
  // The database path is taken by a folder, so the report cannot open it.
  state.reset();
  const std::string database = scratch.Path() + "/db/DownloadState.db";
  // The database file has to go first, as create_directories reports an error when a plain file
  // already has that name.
  std::filesystem::remove_all(database);
  std::filesystem::create_directories(database);
  const auto context = Ask("/VLTMirrorRequest/-report");
  EXPECT_EQ(context->response.status, 500u);
  // Finding the text at position 0 is a starts-with test. What follows depends on the underlying
  // error, so it is printed on failure but not compared.
  EXPECT_EQ(context->response.body.rfind("Error:\n", 0), 0u) << context->response.body;
  EXPECT_EQ(context->logged.rfind("VLTMirrorRequest: Error:\n", 0), 0u) << context->logged;
}

class VLTMirrorRequestServerTest : public servertest::ServerFixture, public upstreamtest::StateAndCache {};

TEST_F(VLTMirrorRequestServerTest, ASecondRequestWhileOneRunsIsTurnedAway) {
  RecordingManager manager;
  auto owned = std::make_unique<VLTMirrorRequestPlugIn>(settings, *cache, manager, MakeRef("1.2.3.4"));
  // Register takes over the pointer, so the reference is taken beforehand; the test still needs it
  // to reserve the thread.
  VLTMirrorRequestPlugIn& plugIn = *owned;
  EXPECT_EQ(plugIn.ThreadLimit(), 1);
  plugIns_.Register(std::move(owned));
  Start();
  // One request holds the only slot, as a long report would.
  std::shared_ptr<FairShareHold> held = plugIn.TryReserveThread(PeerStanding());
  ASSERT_TRUE(held);
  {
    // The inner scope closes this connection before the slot is released; the second request uses
    // a new client.
    servertest::Client client(port_);
    const servertest::Response busy = client.Get("/cgi-bin/zodudiveve/VLTMirrorRequest.exe/-version");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "Server too busy");
  }
  // Dropping the hold gives the slot back. Without this the next request would be turned away with
  // 503 too.
  held.reset();
  servertest::Client client(port_);
  const servertest::Response answer = client.Get("/VLTMirrorRequest/-version");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("x-vlt-download-mirror-status"), "1");
  EXPECT_NE(answer.body.find("VLTMirrorRequest version 1.2.3.4"), std::string::npos);
}

}  // namespace
