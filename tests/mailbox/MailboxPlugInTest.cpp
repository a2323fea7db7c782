#include "mailbox/MailboxPlugIn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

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

// With no room left in the JSON readers' shared budget a request is refused
// for now, and passes once there is room again.
TEST_F(MailboxPlugInTest, NoRoomLeftForJSONIsRefusedForNow) {
  const std::string ask = R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[{"computerID":7,"version":"1"}]})";
  {
    // Taken by the tree, which may take the whole budget.
    JSONBudgetShare others(SharedJSONBudget(), PeerStanding::Judged(IPAddress(), PeerRank::Own));
    others.Take(SharedJSONBudget().Capacity() - SharedJSONBudget().InUse());
    EXPECT_EQ(Post(HTTPMethod::Post, ask, {}).status, 503u);
  }
  EXPECT_EQ(Post(HTTPMethod::Post, ask, {}).status, 200u);
}

std::string Entries(std::uint64_t first, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += (i ? "," : "") + (R"({"computerID":)" + std::to_string(first + i) + R"(,"version":"1"})");
  return text;
}

std::string Request(std::size_t computers, std::size_t clients) {
  return R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[)" + Entries(1000, computers) +
         R"(],"clientVersions":[)" + Entries(1000, clients) + "]}";
}

// A relay asks for one batch of computers at a time: more is refused before
// a record is made for any of them, as is a body or a tree past what such a
// request can hold.
TEST_F(MailboxPlugInTest, RequestsPastWhatARelayAsksForAreRefusedAsTooLarge) {
  std::string values = R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[],"x":[[])";
  for (std::uint64_t i = 0; i < MaxMailboxRequestValues; ++i) values += ",[]";
  values += "]}";
  struct Case {
    const char* name;
    std::string body;
    FakeRequest::Headers headers;
    std::uint32_t status;
  };
  const Case cases[] = {
      {"a full batch and as many client versions as allowed",
       Request(MailboxRequestBatchSize, MaxMailboxRequestClientVersions), {}, 200},
      {"one computer more than a batch", Request(MailboxRequestBatchSize + 1, 0), {}, 413},
      {"one client version too many", Request(0, MaxMailboxRequestClientVersions + 1), {}, 413},
      {"more values than a request holds", ZlibCompressText(ByteRange(std::string_view(values))),
       {{"Content-Encoding", "deflate"}}, 413},
      {"a plain body past the bound of this path", std::string(MaxMailboxRequestBytes, ' ') + Request(1, 0), {}, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mailboxtest::LogCapture log;
    EXPECT_EQ(Post(HTTPMethod::Post, c.body, c.headers).status, c.status);
    EXPECT_FALSE(log.Log().Has("critical"));
    // The computers asked for are strangers here: one line for all of them.
    EXPECT_EQ(log.Count("the client is not a descendant"), c.status == 200 ? 1u : 0u);
  }
}

// The peak resident size of this process since the last reset.
std::uint64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// 3,000,000 entries, 90 MB of JSON, deflate to a few hundred kilobytes:
// refused while inflating, before the text, its tree or its records take
// memory.
TEST_F(MailboxPlugInTest, ADeflatedBombIsRefusedWithoutTakingMemory) {
  std::string bomb;
  {
    std::string text = R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[)";
    text.reserve(100u << 20);
    for (std::uint64_t i = 0; i < 3'000'000; ++i)
      text += i ? R"(,{"computerID":123456,"version":"1"})" : R"({"computerID":123456,"version":"1"})";
    text += "]}";
    ASSERT_GT(text.size(), 90'000'000u);
    bomb = ZlibCompressText(ByteRange(std::string_view(text)));
  }
  ASSERT_LT(bomb.size(), 1u << 20);
  // Writing 5 resets the peak to what is resident now.
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const std::uint64_t before = PeakResidentBytes();
  ASSERT_GT(before, 0u);
  mailboxtest::LogCapture log;
  // A client is a stranger: its part of the JSON readers' budget (a
  // sixteenth) is spent before the value limit is reached.
  EXPECT_EQ(Post(HTTPMethod::Post, bomb, {{"Content-Encoding", "deflate"}}).status, 503u);
  // The bound of this path with room for the inflater's growth and a
  // sanitizer's bookkeeping; without it the text alone is 90 MB.
  EXPECT_LT(PeakResidentBytes() - before, 48u << 20);
  EXPECT_FALSE(log.Has("not a descendant"));
}

}  // namespace

}  // namespace mailbox_plug_in_test
