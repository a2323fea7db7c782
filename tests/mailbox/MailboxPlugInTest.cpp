#include "mailbox/MailboxPlugIn.h"

#include <gtest/gtest.h>

#include "formats/json/JSONParser.h"
#include "http/client/HTTPRequester.h"
#include "http/server/FakePlugInContext.h"
#include "mailbox/MailboxState.h"
#include "mailbox/MailboxTestSupport.h"
#include "notifications/NotificationTestSupport.h"
#include "relay/RelayTestSupport.h"
#include "sites/archives/ZlibFilters.h"
#include "support/TestSupport.h"

namespace mailbox_plug_in_test {

namespace {

class NoAnnouncements : public MailboxAnnouncer {
 public:
  void NotifyMailboxes(const std::vector<MailboxVersionEntry>&) override {}
};

// Keeps what the plug-in answers.
class AnswerRecorder : public HTTPResponseReceiver {
 public:
  void Status(std::uint32_t code, UStringRef<UTF8>) override { status = code; }
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override {
    headers.emplace_back(std::string(AsStringView(name)), std::string(AsStringView(value)));
  }
  DataReceiver& EndOfHeaders() override {
    body_.SetTarget(&body);
    return body_;
  }
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "";
  }
  std::uint32_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

 private:
  StringReceiver body_;
};

class RecordingContext : public FakePlugInContext {
 public:
  RecordingContext(FakeRequest request, AnswerRecorder& recorder)
      : FakePlugInContext(std::move(request)), recorder_(recorder) {}
  HTTPResponseReceiver& GetResponseReceiver() override { return recorder_; }

 private:
  AnswerRecorder& recorder_;
};

class MailboxPlugInTest : public ::testing::Test {
 protected:
  MailboxPlugInTest() {
    testsupport::EnsureCryptoSetUp();
    list_ = notifytest::OpenRegistrationList(scratch_.Path(), 1);
    notifytest::RegisterComputer(*list_, 7, 1, "127.0.0.2");
    database_ = std::make_unique<RelayMailboxDatabase>(FileLocation(MakeRef(scratch_ / "mailbox")));
    state_ = std::make_unique<MailboxState>(FileLocation(MakeRef(scratch_ / "mailbox")), *database_, *list_,
                                            announcer_, requester_);
    MailboxResponse stored;
    stored.actionSiteEpoch = 5'000'000;
    ComputerMailbox record;
    record.computerID = 7;
    record.version = ManyVersion{2};
    record.signatureAlgorithm = 672;
    stored.computers.push_back(record);
    database_->StoreMailboxes(stored);
  }

  AnswerRecorder Post(HTTPMethod method, const std::string& body, FakeRequest::Headers headers = {}) {
    AnswerRecorder recorder;
    RecordingContext context(
        FakeRequest{method, "/mailbox-request", std::move(headers), "127.0.0.2", false, false, body}, recorder);
    MailboxPlugIn plugIn(*state_);
    plugIn.Serve(context);
    return recorder;
  }

  relaytest::PrivateRoot scratch_;
  std::unique_ptr<RelayRegistrationList> list_;
  NoAnnouncements announcer_;
  HTTPRequester requester_;
  std::unique_ptr<RelayMailboxDatabase> database_;
  std::unique_ptr<MailboxState> state_;
};

TEST_F(MailboxPlugInTest, AnswersWithTheStatusesAndBodiesOfEachCase) {
  const std::string ask = R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[{"computerID":7,"version":"1"}]})";
  const std::string deflated = ZlibCompressText(ByteRange(std::string_view(ask)));
  // A valid request with a member of many empty arrays: little to send,
  // millions of values to parse.
  const auto arrays = [](std::uint64_t count) {
    std::string text = R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[],"x":[[])";
    for (std::uint64_t i = 1; i < count; ++i) text += ",[]";
    return ZlibCompressText(ByteRange(std::string_view(text + "]}")));
  };
  struct Case {
    const char* name;
    HTTPMethod method;
    std::string body;
    FakeRequest::Headers headers;
    std::uint32_t status;
    std::size_t bodySize;  // 0: empty; npos: not checked
    const char* critical;
  };
  const Case cases[] = {
      {"GET", HTTPMethod::Get, "", {}, 405, 0, nullptr},
      {"empty body", HTTPMethod::Post, "", {}, 400, 0, nullptr},
      {"version 2", HTTPMethod::Post,
       R"({"version":2,"actionSiteEpoch":null,"mailboxVersions":[]})", {}, 500, 0,
       "Error processing mailbox request: UnknownMailboxRequestVersion"},
      {"plain request", HTTPMethod::Post, ask, {}, 200, std::string::npos, nullptr},
      {"deflated, header in other case", HTTPMethod::Post, deflated, {{"Content-Encoding", "DeFlate"}}, 200,
       std::string::npos, nullptr},
      {"more values than the parser takes", HTTPMethod::Post, arrays(kMaxJSONValues), {{"Content-Encoding", "deflate"}},
       413, 0, nullptr},
      {"other epoch", HTTPMethod::Post,
       R"({"version":1,"actionSiteEpoch":9000000,"mailboxVersions":[{"computerID":7,"version":"1"}]})", {}, 200, 18,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mailboxtest::LogCapture log;
    const AnswerRecorder answer = Post(c.method, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status);
    if (c.bodySize != std::string::npos) {
      EXPECT_EQ(answer.body.size(), c.bodySize);
    }
    if (c.critical) {
      EXPECT_TRUE(log.Log().Has(std::string("critical: ") + c.critical));
    } else {
      EXPECT_FALSE(log.Log().Has("critical"));
    }
    if (c.status == 200) {
      EXPECT_EQ(answer.Header("Content-Type"), "application/octet-stream");
      const MailboxResponse read = ReadMailboxResponse(ByteRange(std::string_view(answer.body)));
      if (c.bodySize == 18) {
        EXPECT_TRUE(read.computers.empty());
      } else {
        // The relay holds 2, the asker 1: the answer carries computer 7.
        ASSERT_EQ(read.computers.size(), 1u);
        EXPECT_EQ(read.computers[0].computerID, 7u);
        EXPECT_EQ(static_cast<int>(static_cast<std::uint8_t>(answer.body[0])), read.version);
      }
    }
  }
}

}  // namespace

}  // namespace mailbox_plug_in_test
