// The one-call request forms over a plain requester, and the receiver that
// turns an upstream answer back into header text for a header handler and
// stores its body in a file; all against the stand-in parent on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "StandInParent.h"
#include "http/client/ClientTestSupport.h"
#include "http/client/HTTPRequester.h"
#include "http/client/HeaderHandlerResponseReceiver.h"
#include "support/TestSupport.h"

namespace one_call_requests_test {

namespace {

using clienttest::RecordingReceiver;
using standin::ScriptedAnswer;
using standin::StandInParent;

const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class OneCallRequestsTest : public ::testing::Test {
 protected:
  HTTPRequestOptions options_ = [] {
    HTTPRequestOptions o;
    o.connectTimeout = 10'000'000;
    o.inactivityTimeout = 30'000'000;
    return o;
  }();
  HTTPRequester requester_;
  StandInParent parent_;
  testsupport::ScratchDirectory dir_;
};

TEST_F(OneCallRequestsTest, MethodsBodiesAndContentTypes) {
  const std::string body = "some bytes";
  struct Case {
    const char* name;
    std::function<void(RecordingReceiver&)> send;
    const char* method;
    std::string body;
    const char* contentType;  // nullptr: no Content-Type header at all
  };
  const std::string url = parent_.URL("/cgi-bin/one-call");
  const std::string file = dir_ / "upload.bin";
  WriteAll(file, "file content\n");
  const Case cases[] = {
      {"get", [&](RecordingReceiver& r) { SendGET(requester_, MakeRef(url), r, options_); }, "GET", "", nullptr},
      {"delete", [&](RecordingReceiver& r) { SendDELETE(requester_, MakeRef(url), r, options_); }, "DELETE", "",
       nullptr},
      {"post", [&](RecordingReceiver& r) { SendPOST(requester_, MakeRef(url), Bytes(body), Bytes(body) + body.size(), r, options_); },
       "POST", body, "application/octet-stream"},
      {"post-typed",
       [&](RecordingReceiver& r) {
         SendPOST(requester_, MakeRef(url), Bytes(body), Bytes(body) + body.size(), r, options_,
                  {{"content-type", "text/xml"}});
       },
       "POST", body, "text/xml"},
      {"put", [&](RecordingReceiver& r) { SendPUT(requester_, MakeRef(url), Bytes(body), Bytes(body) + body.size(), r, options_); },
       "PUT", body, "application/octet-stream"},
      {"reversed-range",
       [&](RecordingReceiver& r) { SendPOST(requester_, MakeRef(url), Bytes(body) + 4, Bytes(body), r, options_); },
       "POST", "", nullptr},
      {"post-file",
       [&](RecordingReceiver& r) { SendPOSTFile(requester_, MakeRef(url), FileLocation(MakeRef(file)), r, options_); },
       "POST", "file content\n", "application/octet-stream"},
      {"put-file",
       [&](RecordingReceiver& r) { SendPUTFile(requester_, MakeRef(url), FileLocation(MakeRef(file)), r, options_); },
       "PUT", "file content\n", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = parent_.Requests().size();
    RecordingReceiver receiver;
    c.send(receiver);
    EXPECT_EQ(receiver.status, 200u);
    const auto requests = parent_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& seen = requests.back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    if (c.contentType == nullptr) {
      EXPECT_FALSE(seen.HasHeader("Content-Type")) << seen.Header("Content-Type");
    } else {
      EXPECT_EQ(seen.Header("Content-Type"), c.contentType);
    }
  }
}

TEST_F(OneCallRequestsTest, DataReceiverFormsRequireStatus200) {
  parent_.Answer("/data/ok", ScriptedAnswer{.body = "payload"});
  parent_.Answer("/data/gone", ScriptedAnswer{.status = 410, .body = "not for you"});
  std::string text;
  StringReceiver sink(&text);
  SendGET(requester_, MakeRef(parent_.URL("/data/ok")), sink, options_);
  EXPECT_EQ(text, "payload");

  text.clear();
  try {
    SendPOST(requester_, MakeRef(parent_.URL("/data/gone")), nullptr, nullptr, sink, options_);
    ADD_FAILURE() << "a 410 answer was accepted";
  } catch (const UnexpectedHTTPResponse& e) {
    EXPECT_NE(std::string(AsStringView(e.Message())).find("410"), std::string::npos);
  }
  EXPECT_EQ(text, "") << "the body of a refused answer is not delivered";
}

TEST_F(OneCallRequestsTest, GETIntoFileReplacesOnlyWithACompleteAnswer) {
  const std::string target = dir_ / "site.bin";
  WriteAll(target, "old");
  parent_.Answer("/data/file", ScriptedAnswer{.body = std::string(100'000, 'x'), .times = 1});
  GETIntoFile(requester_, MakeRef(parent_.URL("/data/file")), FileLocation(MakeRef(target)), options_);
  EXPECT_EQ(ReadAll(target), std::string(100'000, 'x'));

  WriteAll(target, "old");
  parent_.Answer("/data/missing", ScriptedAnswer{.status = 404});
  EXPECT_THROW(GETIntoFile(requester_, MakeRef(parent_.URL("/data/missing")), FileLocation(MakeRef(target)), options_),
               UnexpectedHTTPResponse);
  parent_.Answer("/data/cut", ScriptedAnswer{.cutConnection = true});
  EXPECT_ANY_THROW(GETIntoFile(requester_, MakeRef(parent_.URL("/data/cut")), FileLocation(MakeRef(target)), options_));
  EXPECT_EQ(ReadAll(target), "old");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "no temporary file left behind";
}

// A receiver that fails in the middle of the body: the failure reaches the
// caller and the requester can send again.
TEST_F(OneCallRequestsTest, ReceiverFailureReachesTheCaller) {
  class Failing : public DataReceiver {
   public:
    void ReceiveRange(const std::uint8_t*, const std::uint8_t*) override { throw std::runtime_error("disk full"); }
  } failing;
  parent_.Answer("/data/big", ScriptedAnswer{.body = std::string(50'000, 'y')});
  EXPECT_THROW(SendGET(requester_, MakeRef(parent_.URL("/data/big")), failing, options_), std::runtime_error);
  RecordingReceiver receiver;
  SendGET(requester_, MakeRef(parent_.URL("/data/big")), receiver, options_);
  EXPECT_EQ(receiver.body.size(), 50'000u);
}

struct RecordingHandler {
  void ReadHeader(UStringRef<UTF8> head) {
    heads.emplace_back(AsStringView(head));
  }
  std::vector<std::string> heads;
};

TEST_F(OneCallRequestsTest, HeaderHandlerReceiverBuildsTheHeadAndStoresTheBody) {
  {
    // The block exactly: lower-case protocol, one line per header, empty line.
    RecordingHandler handler;
    HeaderHandlerResponseReceiver receiver(handler, FileLocation());
    receiver.Status(200, MakeRef("OK"));
    receiver.Header(MakeRef("A"), MakeRef("1"));
    receiver.Header(MakeRef("B"), MakeRef("2"));
    DataReceiver& body = receiver.EndOfHeaders();
    ASSERT_EQ(handler.heads.size(), 1u);
    EXPECT_EQ(handler.heads[0], "http/1.0 200 OK\r\na: 1\r\nb: 2\r\n\r\n");
    body.Begin();
    const std::string five = "12345";
    body.ReceiveRange(Bytes(five), Bytes(five) + five.size());
    body.End();
    receiver.End();
    EXPECT_EQ(receiver.BodySize(), 5u) << "no file: the body is counted only";
  }
  {
    // End without a head closes nothing and does not fail.
    RecordingHandler handler;
    HeaderHandlerResponseReceiver receiver(handler, FileLocation(MakeRef(dir_ / "never")));
    EXPECT_NO_THROW(receiver.End());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "never"));
    EXPECT_TRUE(handler.heads.empty());
  }

  // Through a real transfer: the server's "Content-Length" reaches the handler
  // as "content-length", and the body lands in the file.
  const std::string target = dir_ / "gathered";
  parent_.Answer("/bfgather/file", ScriptedAnswer{.headers = {{"X-Gather-Thing", "v"}}, .body = "file body"});
  RecordingHandler handler;
  {
    HeaderHandlerResponseReceiver receiver(handler, FileLocation(MakeRef(target)));
    SendGET(requester_, MakeRef(parent_.URL("/bfgather/file")), receiver, options_);
    EXPECT_EQ(receiver.BodySize(), 9u);
  }
  EXPECT_EQ(ReadAll(target), "file body");
  ASSERT_EQ(handler.heads.size(), 1u);
  const std::string& head = handler.heads[0];
  EXPECT_EQ(head.rfind("http/1.0 200 ", 0), 0u) << head;
  EXPECT_NE(head.find("\r\ncontent-length: 9\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nx-gather-thing: v\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");

  // An answer without a body truncates the file it was given.
  parent_.Answer("/bfgather/empty", ScriptedAnswer{.status = 204});
  {
    HeaderHandlerResponseReceiver receiver(handler, FileLocation(MakeRef(target)));
    SendGET(requester_, MakeRef(parent_.URL("/bfgather/empty")), receiver, options_);
    EXPECT_EQ(receiver.BodySize(), 0u);
  }
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

}  // namespace

}  // namespace one_call_requests_test
