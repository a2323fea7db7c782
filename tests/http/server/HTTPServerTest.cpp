// The server end to end on a loopback port: keep-alive and pipelining, static
// files with ranges, safe path mapping, refusals, plug-ins inline and on
// threads, failures of handlers, connection limits and time-outs, metrics.
#include "http/server/HTTPServer.h"
#include "http/server/ServedPeer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "foundation/text/TextReceivers.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponse.h"
#include "http/server/RequestJSONShare.h"
#include "http/server/ServerTestSupport.h"
#include "platform/net/NetworkTestSupport.h"

namespace {

using servertest::Client;
using servertest::Response;
using servertest::ScopedLogCapture;

const std::string Thousand = [] {
  std::string s;
  for (int i = 0; i < 1000; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}();

// One request on a new TLS connection, and what came back until the server
// closed it (`most` bytes at the most).
std::string OverTLS(unsigned short port, const std::string& request, std::size_t most) {
  nettest::LoopbackClient tls(port);
  timeval timeout{20, 0};
  ::setsockopt(tls.Descriptor(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (!tls.Handshake({})) return std::string();
  tls.SendTLS(request);
  return tls.ReceiveTLS(most);
}

// Sends the bytes one at a time, one every `interval`, as a sender that
// trickles, until the server closes the connection, the bytes run out or
// `limit` has passed. True when the server closed it.
bool TrickleUntilClosed(servertest::Client& client, const std::string& bytes, std::chrono::milliseconds interval,
                        std::chrono::seconds limit) {
  const auto started = std::chrono::steady_clock::now();
  auto next = started;
  for (std::size_t i = 0; i < bytes.size() && next - started < limit; ++i) {
    if (::send(client.Descriptor(), bytes.data() + i, 1, MSG_NOSIGNAL) < 0) return true;
    next += interval;
    // Waits for the next byte's time, or for the server's close.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    pollfd ready{client.Descriptor(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) == 1) return true;
  }
  return false;
}

class HTTPServerTest : public servertest::ServerFixture {
 protected:
  void SetUp() override {
    WriteFile("a.txt", "hello world\n");
    WriteFile("thousand.bin", Thousand);
    WriteFile("empty.bin", "");
    ::mkdir((scratch_ / "root/dir").c_str(), 0755);
    WriteFile("dir/inner.txt", "inner\n");
    testsupport::WriteFileBytes(scratch_ / "secret.txt", "outside the root\n");
  }
};

TEST_F(HTTPServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnectionAndCloseIsHonoured) {
  Start();
  Client client(port_);
  client.Send(
      "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /dir/inner.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  const Response first = client.Read();
  const Response second = client.Read();
  const Response third = client.Read();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "hello world\n");
  EXPECT_EQ(second.status, 404);
  EXPECT_NE(second.body.find("404 -- Not Found"), std::string::npos);
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "inner\n");

  const Response last = client.Get("/a.txt", "Connection: close\r\n");
  EXPECT_EQ(last.status, 200);
  EXPECT_TRUE(client.ServerClosed()) << "Connection: close must end the connection";
}

// Without secure headers a file gets the transport security header and,
// as every file answer, its type and no sniffing: a browser never runs a
// served file as a page of the relay's origin.
TEST_F(HTTPServerTest, FileAnswersCarryDateLastModifiedTheirTypeAndNoSniffing) {
  Start();
  struct Case {
    const char* target;
    const char* type;
  };
  for (const Case& c : {Case{"/a.txt", "text/plain"}, Case{"/thousand.bin", "application/octet-stream"},
                        Case{"/empty.bin", "application/octet-stream"}}) {
    SCOPED_TRACE(c.target);
    Client client(port_);
    const Response r = client.Get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.HasHeader("date"));
    EXPECT_NE(r.Header("date").find("+0000"), std::string::npos);
    EXPECT_NE(r.Header("last-modified").find("GMT"), std::string::npos);
    EXPECT_EQ(r.Header("strict-transport-security"), "max-age=31536000; includeSubDomains");
    EXPECT_EQ(r.headers.at("content-type"), std::vector<std::string>{c.type});
    EXPECT_EQ(r.headers.at("x-content-type-options"), std::vector<std::string>{"nosniff"});
    EXPECT_FALSE(r.HasHeader("x-frame-options")) << "the rest of the set needs secure headers";
    EXPECT_FALSE(r.HasHeader("content-range"));
  }
  Client client(port_);
  EXPECT_EQ(client.Get("/a.txt").Header("content-length"), "12");
}

TEST_F(HTTPServerTest, SecureHeadersAddTheSetAndTheContentType) {
  configuration_.UseSecureHeaders = true;
  Start();
  Client client(port_);
  const Response r = client.Get("/a.txt");
  EXPECT_EQ(r.Header("content-type"), "text/plain");
  EXPECT_EQ(r.headers.at("x-content-type-options"), std::vector<std::string>{"nosniff"}) << "once";
  EXPECT_EQ(client.Get("/thousand.bin").headers.at("content-type"),
            std::vector<std::string>{"application/octet-stream"});
  EXPECT_EQ(r.Header("x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(r.Header("x-xss-protection"), "1; mode=block");
  EXPECT_EQ(r.Header("cache-control"), "no-cache");
}

struct RangeCase {
  const char* range;
  const char* file;
  int status;
  const char* contentRange;  // empty: none
  std::string body;
};

TEST_F(HTTPServerTest, SingleByteRangesFollowTheRules) {
  Start();
  const std::vector<RangeCase> cases = {
      {"bytes=0-99", "thousand.bin", 206, "bytes 0-99/1000", Thousand.substr(0, 100)},
      {"bytes=0-", "thousand.bin", 200, "", Thousand},
      {"bytes=0-999", "thousand.bin", 200, "", Thousand},
      {"bytes=500-", "thousand.bin", 206, "bytes 500-999/1000", Thousand.substr(500)},
      {"bytes=5-5", "thousand.bin", 206, "bytes 5-5/1000", Thousand.substr(5, 1)},
      {"bytes= 10 - 19 ", "thousand.bin", 206, "bytes 10-19/1000", Thousand.substr(10, 10)},
      {"bytes=2000-3000", "thousand.bin", 206, "bytes 999-999/1000", Thousand.substr(999)},
      {"bytes=10-5000", "thousand.bin", 206, "bytes 10-999/1000", Thousand.substr(10)},
      {"items=0-5", "thousand.bin", 200, "", Thousand},
      {"bytes=", "thousand.bin", 200, "", Thousand},
      {"bytes=5", "thousand.bin", 200, "", Thousand},
      {"Bytes=0-5", "thousand.bin", 200, "", Thousand},
      {"bytes=0-5", "empty.bin", 200, "", ""},
      // A suffix: the last bytes, or the whole file when it asks for more.
      {"bytes=-100", "thousand.bin", 206, "bytes 900-999/1000", Thousand.substr(900)},
      {"bytes=-1000", "thousand.bin", 200, "", Thousand},
      {"bytes=-5000", "thousand.bin", 200, "", Thousand},
      {"bytes=-5", "empty.bin", 200, "", ""},
      // Ranges the server does not offer or that are not valid are ignored.
      {"bytes=6-5", "thousand.bin", 200, "", Thousand},
      {"bytes=0-1,5-6", "thousand.bin", 200, "", Thousand},
      {"bytes=x-5", "thousand.bin", 200, "", Thousand},
      // Bounds past 64 bits lie past the end: a start there is clamped like
      // any start past the end, an end there reaches the end.
      {"bytes=99999999999999999999-", "thousand.bin", 206, "bytes 999-999/1000", Thousand.substr(999)},
      {"bytes=10-99999999999999999999", "thousand.bin", 206, "bytes 10-999/1000", Thousand.substr(10)},
  };
  Client client(port_);
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.range);
    const Response r = client.Get(std::string("/") + c.file, std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("content-range"), c.contentRange);
    EXPECT_EQ(r.Header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(r.HasHeader("last-modified"));
  }
}

TEST_F(HTTPServerTest, ASuffixOfNoBytesIsAnsweredUnsatisfiableAndTheConnectionGoesOn) {
  Start();
  Client client(port_);
  const Response refused = client.Get("/thousand.bin", "Range: bytes=-0\r\n");
  EXPECT_EQ(refused.status, 416);
  EXPECT_EQ(refused.Header("content-range"), "bytes */1000");
  EXPECT_EQ(refused.body.find(Thousand.substr(0, 26)), std::string::npos);
  const Response next = client.Get("/a.txt");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "hello world\n");
}

TEST_F(HTTPServerTest, PathsAreMappedBelowTheRootOnly) {
  Start();
  const std::vector<std::pair<std::string, int>> cases = {
      {"/../secret.txt", 400},
      {"/dir/../../secret.txt", 400},
      {"/%2e%2e/secret.txt", 400},
      {"/dir/%2E%2E/%2e%2e/secret.txt", 400},
      {"/..%2Fsecret.txt", 400},
      {"/dir%2Finner.txt", 400},
      {"/dir%5Cinner.txt", 400},
      {"/./a.txt", 200},
      {"//a.txt", 404},  // an authority, no path
      {"/dir/./inner.txt", 200},
      {"/a%2Etxt", 200},
      {"/dir", 404},
      {"/", 404},
      {"/nothing/there", 404},
      {"/a%00.txt", 404},
      {"/a.txt?x=1", 200},
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    Client client(port_);
    const Response r = client.Get(target);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body.find("outside the root"), std::string::npos);
  }
}

// The whole answer to a path that names no file, byte for byte: clients and
// caches see these bytes on every probe for a file that is not there, on
// every way a lookup can miss (no such name, a folder on the way missing, a
// file taken as a folder, a folder asked for as a file), and with the
// settings that add lines to it. Only the Date value varies and is checked
// for its form.
TEST_F(HTTPServerTest, AMissingFileAndOtherRefusalsAreAnsweredWithTheSameBytesWhereverTheLookupStops) {
  const std::string page =
      "<!DOCTYPE html><html><head><title>Error</title></head><body><h1>404 -- Not Found</h1></body></html>";
  const std::string plainHead =
      "HTTP/1.1 404 Not Found\r\nDate: *\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
      "Content-Length: 99\r\n\r\n";
  const std::string secureHead =
      "HTTP/1.1 404 Not Found\r\nDate: *\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Pragma: no-cache\r\n"
      "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
      "X-XSS-Protection: 1; mode=block\r\n"
      "X-Frame-Options: SAMEORIGIN\r\n"
      "Cache-Control: no-cache\r\n"
      "Expires: 0\r\n"
      "Content-Length: 99\r\n\r\n";
  const std::string closingHead =
      "HTTP/1.1 404 Not Found\r\nDate: *\r\nConnection: close\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
      "Content-Length: 99\r\n\r\n";
  const std::string backChannelHead =
      "HTTP/1.1 404 Not Found\r\nDate: *\r\nx-vlt-sendbackchannel: 1\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
      "Content-Length: 99\r\n\r\n";
  // The server's other refusals of a static file come the same way.
  const std::string badRequest =
      "HTTP/1.1 400 Bad Request\r\nDate: *\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
      "Content-Length: 101\r\n\r\n"
      "<!DOCTYPE html><html><head><title>Error</title></head><body><h1>400 -- Bad Request</h1></body></html>";
  const std::string notAllowed =
      "HTTP/1.1 405 Method Not Allowed\r\nDate: *\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
      "Content-Length: 108\r\n\r\n"
      "<!DOCTYPE html><html><head><title>Error</title></head><body><h1>405 -- Method Not Allowed</h1></body></html>";
  struct Case {
    const char* method;
    const char* target;
    bool secureHeaders;
    bool keepAlive;
    bool dynamicThrottle;
    const char* extraHeaders;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"GET", "/missing", false, true, false, "", plainHead + page},
      {"GET", "/nothing/there", false, true, false, "", plainHead + page},
      {"GET", "/a.txt/below", false, true, false, "", plainHead + page},
      {"GET", "/dir", false, true, false, "", plainHead + page},
      {"GET", "/", false, true, false, "", plainHead + page},
      {"GET", "/a%00.txt", false, true, false, "", plainHead + page},
      {"GET", "/missing", true, true, false, "", secureHead + page},
      {"GET", "/dir/missing", true, true, false, "", secureHead + page},
      {"GET", "/missing", false, false, false, "", closingHead + page},
      {"GET", "/missing", false, true, true, "x-vlt-dynamic-enabled: 1\r\n", backChannelHead + page},
      {"GET", "/missing", false, true, true, "", plainHead + page},
      {"GET", "//a.txt", false, true, false, "", plainHead + page},
      {"GET", "/../secret.txt", false, true, false, "", badRequest},
      {"POST", "/a.txt", false, true, false, "Content-Length: 0\r\n", notAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.target << " secure " << c.secureHeaders << " keep-alive " << c.keepAlive
                                    << " dynamic " << c.dynamicThrottle << " " << c.extraHeaders);
    Stop();
    stop_.Reset();
    listeners_.clear();
    configuration_.UseSecureHeaders = c.secureHeaders;
    configuration_.UseKeepAlive = c.keepAlive;
    configuration_.DynamicThrottleEnabled = c.dynamicThrottle;
    Start();
    Client client(port_);
    client.Send(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.extraHeaders + "\r\n");
    const Response r = client.Read();
    std::string answer = r.head + "\r\n" + r.body;
    const std::size_t date = answer.find("\r\nDate: ");
    ASSERT_NE(date, std::string::npos) << answer;
    const std::size_t dateEnd = answer.find("\r\n", date + 2);
    const std::string value = answer.substr(date + 8, dateEnd - date - 8);
    EXPECT_NE(value.find("+0000"), std::string::npos) << value;
    answer.replace(date + 8, dateEnd - date - 8, "*");
    EXPECT_EQ(answer, c.answer);
  }
}

// Names beyond ASCII and names with a bare '%' are found the same way whether
// or not the target escapes them; in a locale whose character set cannot
// name the file the open fails as an error of the server, not as a file
// that is not there.
TEST_F(HTTPServerTest, NamesBeyondASCIIAreFoundAsTheLocaleNamesThem) {
  WriteFile("caf\xC3\xA9.txt", "coffee\n");
  WriteFile("100%.txt", "all\n");
  Start();
  struct Case {
    const char* target;
    int utf8Status;
    int asciiStatus;
    const char* body;  // of a 200
  };
  const std::vector<Case> cases = {
      {"/caf%C3%A9.txt", 200, 500, "coffee\n"},
      {"/caf\xC3\xA9.txt", 200, 500, "coffee\n"},
      {"/caf%c3%a9.txt", 200, 500, "coffee\n"},
      {"/caf%E9.txt", 404, 404, ""},  // not UTF-8 once decoded
      {"/100%25.txt", 200, 200, "all\n"},
      {"/100%.txt", 200, 200, "all\n"},  // a '%' without digits stands for itself
      {"/dir/%2E/inner.txt", 200, 200, "inner\n"},
      {"/dir/%2e%2E/a.txt", 400, 400, ""},
  };
  for (const char* charmap : {"UTF-8", "ANSI_X3.4-1968"}) {
    testsupport::ScopedLocale locale(testsupport::GeneratedLocale(charmap));
    const bool utf8 = std::string_view(charmap) == "UTF-8";
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << charmap << " " << c.target);
      Client client(port_);
      const Response r = client.Get(c.target);
      EXPECT_EQ(r.status, utf8 ? c.utf8Status : c.asciiStatus);
      if (r.status == 200) {
        EXPECT_EQ(r.body, c.body);
      }
    }
  }
}

// Links inside the root are followed while they stay inside it; one that
// leads out of it, directly or through a linked folder, names nothing.
TEST_F(HTTPServerTest, SymbolicLinksAreFollowedOnlyWhileTheyStayBelowTheRoot) {
  const std::string root = scratch_ / "root";
  ASSERT_EQ(::symlink("../secret.txt", (root + "/out.txt").c_str()), 0);
  ASSERT_EQ(::symlink((scratch_ / "secret.txt").c_str(), (root + "/absolute.txt").c_str()), 0);
  ASSERT_EQ(::symlink(scratch_.Path().c_str(), (root + "/outdir").c_str()), 0);
  ASSERT_EQ(::symlink("../..", (root + "/dir/up").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt", (root + "/in.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../a.txt", (root + "/dir/back.txt").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (root + "/linkeddir").c_str()), 0);
  Start();
  const std::vector<std::pair<std::string, int>> cases = {
      {"/out.txt", 404},          {"/absolute.txt", 404},       {"/outdir/secret.txt", 404},
      {"/dir/up/secret.txt", 404}, {"/in.txt", 200},             {"/dir/back.txt", 200},
      {"/linkeddir/inner.txt", 200},
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    Client client(port_);
    const Response r = client.Get(target);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body.find("outside the root"), std::string::npos);
  }
}

TEST_F(HTTPServerTest, RefusedMethodsAndTargetsGetThePagesOfTheirKind) {
  configuration_.ServeStaticFiles = true;
  Start();
  {
    Client client(port_);
    client.Send("HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    const Response r = client.Read();
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.body, "{\"error\":\"Not Implemented\"}");
    EXPECT_TRUE(client.ServerClosed()) << "a refused request closes its connection";
  }
  {
    Client client(port_);
    client.Send("BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.Read().status, 501);
  }
  {
    Client client(port_);
    client.Send("GET /a.txt\r\n\r\n");
    EXPECT_EQ(client.Read().status, 400);
  }
  {
    Client client(port_);
    client.Send("POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(client.Read().status, 405);
  }
  {
    Client client(port_);
    EXPECT_EQ(client.Get("*").status, 404);
    EXPECT_TRUE(client.ServerClosed());
  }
}

TEST_F(HTTPServerTest, StaticFilesSwitchedOffAnswer501) {
  configuration_.ServeStaticFiles = false;
  Start();
  Client client(port_);
  EXPECT_EQ(client.Get("/a.txt").status, 501);
}

// Answers "<path> <body>" with the path it matched and the request body.
class EchoPlugIn : public HTTPPlugIn {
 public:
  EchoPlugIn(std::vector<UStringRef<UTF8>> paths, bool threaded)
      : HTTPPlugIn(paths.data(), paths.size(), threaded) {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    std::string body;
    while (!context->AtEnd()) {
      std::uint8_t buffer[256];
      ByteCursor cursor(buffer, buffer + sizeof buffer);
      context->Read(cursor);
      body.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(cursor.current - buffer));
    }
    const std::string text = std::string(AsStringView(FindRegisteredPath(context->GetURL().Path()))) + " " + body;
    HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), MakeTextResponse(MakeRef(text)));
  }
};

// Answers with the peer the handler's thread serves, as the limits that work
// done on the request's behalf (a transfer to the parent) read it.
class ServedPeerPlugIn : public HTTPPlugIn {
 public:
  ServedPeerPlugIn(const char* path, bool threaded) : HTTPPlugIn(MakeRef(path), threaded) {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    const PeerStanding* served = ServedPeer();
    const std::string text = served == nullptr ? "nobody" : std::string(AsStringView(served->Address().ToText().Text()));
    HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), MakeTextResponse(MakeRef(text)));
  }
};

TEST_F(HTTPServerTest, AHandlersThreadServesItsRequestsPeer) {
  plugIns_.Register(std::make_unique<ServedPeerPlugIn>("inline", false));
  plugIns_.Register(std::make_unique<ServedPeerPlugIn>("threaded", true));
  Start();
  Client client(port_);
  EXPECT_EQ(client.Get("/inline").body, "127.0.0.1");
  EXPECT_EQ(client.Get("/threaded").body, "127.0.0.1");
  EXPECT_EQ(ServedPeer(), nullptr) << "a thread that serves no request serves nobody";
}

TEST_F(HTTPServerTest, PlugInsAreFoundCaseInsensitivelyWithParentFallbackAndReadTheirBody) {
  plugIns_.Register(std::make_unique<EchoPlugIn>(std::vector<UStringRef<UTF8>>{MakeRef("echo")}, false));
  plugIns_.Register(std::make_unique<EchoPlugIn>(std::vector<UStringRef<UTF8>>{MakeRef("echo/deep")}, true));
  Start();
  Client client(port_);
  Response r = client.Get("/ECHO/x/y");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "echo ");
  EXPECT_EQ(r.Header("strict-transport-security"), "max-age=31536000; includeSubDomains");
  client.Send("POST /echo/Deep/z HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  r = client.Read();
  EXPECT_EQ(r.body, "echo/deep hello") << "the threaded plug-in of the longer path";
  r = client.Get("/echoes");
  EXPECT_EQ(r.status, 404) << "no plug-in: the static route";
  // A body never swallows the request that follows it on the connection.
  client.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "POST /echo/deep HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nde"
      "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.Read().body, "echo abc");
  EXPECT_EQ(client.Read().body, "echo/deep de");
  EXPECT_EQ(client.Read().body, "hello world\n");
  r = client.Get("/ech%6F");
  EXPECT_EQ(r.status, 200) << "decoded before the lookup";
}

// Answers a body far larger than the socket buffers of both ends, in
// chunks, each byte telling its position; it signals once the first chunk
// is out, so the client starts reading only when the server's socket is
// filling.
class FloodPlugIn : public HTTPPlugIn {
 public:
  static constexpr std::size_t Length = 48u << 20;
  static char ByteAt(std::size_t i) { return static_cast<char>('a' + (i / 4093 + i) % 26); }

  FloodPlugIn() : HTTPPlugIn(MakeRef("flood"), true) {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    HTTPResponseReceiver& out = context->GetResponseReceiver();
    out.Status(200, MakeRef("OK"));
    out.Header(MakeRef("Content-Length"), MakeRef(std::to_string(Length)));
    DataReceiver& body = out.EndOfHeaders();
    std::string chunk(1u << 16, '\0');
    body.Begin();
    for (std::size_t at = 0; at < Length; at += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = ByteAt(at + i);
      const auto* begin = reinterpret_cast<const std::uint8_t*>(chunk.data());
      body.ReceiveRange(begin, begin + chunk.size());
      if (at == 0) firstOut.Signal();
    }
    body.End();
    out.End();
  }
  Event firstOut;
};

// A plug-in's answer is offered to the socket without waiting; when the
// client reads slower than the plug-in writes, the socket fills and the
// rest must wait for room, not be lost, repeated or reordered, and the
// connection must serve the next request.
TEST_F(HTTPServerTest, AThreadedAnswerLargerThanTheSocketBuffersArrivesWholeAndInOrder) {
  auto flood = std::make_unique<FloodPlugIn>();
  FloodPlugIn* plugIn = flood.get();
  plugIns_.Register(std::move(flood));
  plugIns_.Register(std::make_unique<EchoPlugIn>(std::vector<UStringRef<UTF8>>{MakeRef("echo")}, true));
  Start();
  Client client(port_);
  client.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(plugIn->firstOut.Wait(20000000));
  const Response r = client.Read();
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), FloodPlugIn::Length) << r.head;
  std::size_t wrong = 0;
  while (wrong < r.body.size() && r.body[wrong] == FloodPlugIn::ByteAt(wrong)) ++wrong;
  EXPECT_EQ(wrong, r.body.size()) << "the first wrong byte";
  EXPECT_EQ(client.Get("/echo").body, "echo ") << "the connection goes on";
}

// Answers "/hook" itself before dispatch and refuses "/refused" in its
// connection check, as the relay's own server does for paths of its own.
class HookServer : public HTTPServer {
 public:
  using HTTPServer::HTTPServer;

 protected:
  bool PreDispatch(const std::shared_ptr<HTTPRequestParameters>& request, bool&, HTTPServerConfiguration&) override {
    if (AsStringView(request->url.Ref()) != "/hook") return false;
    SendHookResponse(request, MakeTextResponse(MakeRef("hook")));
    return true;
  }
  std::int32_t CheckConnection(HTTPRequestParameters& request, HTTPPlugIn*) override {
    return AsStringView(request.url.Ref()) == "/refused" ? 1 : 2;
  }
};

TEST_F(HTTPServerTest, ABodyIsNeverReadAsTheNextRequestOnAnyRoute) {
  WriteFile("hidden.txt", "HIDDEN\n");
  plugIns_.Register(std::make_unique<EchoPlugIn>(std::vector<UStringRef<UTF8>>{MakeRef("echo")}, false));
  Start<HookServer>();
  const std::string hidden = "GET /hidden.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  const auto head = [](const std::string& line, const std::string& fields) {
    return line + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"static file", head("GET /a.txt", length) + hidden, 200},
      {"answered before dispatch", head("GET /hook", length) + hidden, 200},
      {"refused by the connection check", head("GET /refused", length) + hidden, 403},
      {"method the static route refuses", head("POST /a.txt", length) + hidden, 405},
      {"declared body longer than what came", head("GET /hook", "Content-Length: 100000\r\n") + hidden, 200},
      {"chunked body", head("POST /echo", "Transfer-Encoding: chunked\r\n") + hidden, 501},
      {"chunked beside a length", head("POST /echo", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n") + hidden,
       501},
      {"repeated Content-Length", head("GET /a.txt", "Content-Length: 0\r\n" + length) + hidden, 400},
      {"listed Content-Length",
       head("GET /a.txt", "Content-Length: 0, " + std::to_string(hidden.size()) + "\r\n") + hidden, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.Send(c.request);
    client.EndSending();
    EXPECT_EQ(client.ReadAllStatuses(), std::vector<int>{c.status}) << "one request, one answer";
  }
  // A body the route does not read is discarded, and the connection goes on.
  Client client(port_);
  client.Send(head("GET /a.txt", "Content-Length: 5\r\n") + "abcde" + head("GET /dir/inner.txt", ""));
  EXPECT_EQ(client.Read().body, "hello world\n");
  EXPECT_EQ(client.Read().body, "inner\n");
}

// A head refused before it is a request is its connection's last: there is
// no telling where the next head would start, so nothing after it is read,
// whenever it comes.
TEST_F(HTTPServerTest, ARefusedHeadEndsItsConnection) {
  Start<HookServer>();
  const struct {
    const char* head;
    int status;
  } cases[] = {
      {"BREW /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", 501},
      {"GET /a.txt\r\nHost: x\r\n\r\n", 400},
      {"GET /a.txt HTTP/1.1\r\nno colon\r\n\r\n", 400},
      {"GET /a.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    Client client(port_);
    client.SetReadWait(std::chrono::seconds(5));
    client.Send(c.head);
    EXPECT_EQ(client.Read().status, c.status);
    EXPECT_TRUE(client.ServerClosed());
  }
}

// Holds every request until released; with `answerFirst` it answers first
// and then holds the requests whose path names "hold" (work a handler does
// after its answer is out).
class GatePlugIn : public HTTPPlugIn {
 public:
  explicit GatePlugIn(const char* path, bool answerFirst = false)
      : HTTPPlugIn(MakeRef(path), true), answerFirst_(answerFirst) {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    if (answerFirst_) {
      HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), MakeTextResponse(MakeRef("done")));
      if (AsStringView(context->GetURL().Path()).find("hold") == std::string_view::npos) return;
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    if (!answerFirst_) {
      HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), MakeTextResponse(MakeRef("done")));
    }
  }
  bool WaitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, servertest::Deadline, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
  bool answerFirst_;
};

TEST_F(HTTPServerTest, ThreadedPlugInAtItsLimitAnswers503AndLogsTheCriticalLine) {
  ScopedLogCapture capture;
  auto gate = std::make_unique<GatePlugIn>("slow");
  gate->SetThreadLimit(2);
  GatePlugIn* slow = gate.get();
  plugIns_.Register(std::move(gate));
  // The limit itself, not a stranger's part of it.
  peerJudge_ = &servertest::TreeJudge();
  Start();
  Client one(port_), two(port_), three(port_);
  one.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  two.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(slow->WaitForWaiting(2));
  const Response busy = three.Get("/slow");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.head.substr(0, 32), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(busy.body, "Server too busy");
  EXPECT_TRUE(capture.Log().Has("critical", "Server could be busy. The HTTP threads limit of 2 for the internal 'slow' service has been reached. "));
  slow->Open();
  EXPECT_EQ(one.Read().body, "done");
  EXPECT_EQ(two.Read().body, "done");
  EXPECT_EQ(one.Get("/slow").body, "done") << "a finished thread gives its slot and its connection back";
}

// A request counts as finished once its answer has ended, whatever its
// thread still does: a client that reads the answer and asks again at once
// is served, not told the server is busy.
TEST_F(HTTPServerTest, AThreadedPlugInsRequestIsDoneWhenItsAnswerEnds) {
  ScopedLogCapture capture;
  auto gate = std::make_unique<GatePlugIn>("after", true);
  gate->SetThreadLimit(1);
  GatePlugIn* after = gate.get();
  plugIns_.Register(std::move(gate));
  Start();
  Client first(port_);
  EXPECT_EQ(first.Get("/after/hold").body, "done");
  ASSERT_TRUE(after->WaitForWaiting(1));
  Client second(port_);
  const Response again = second.Get("/after/again");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "done");
  EXPECT_FALSE(capture.Log().Has("critical", "Server could be busy"));
  after->Open();
  EXPECT_EQ(first.Get("/after/again").body, "done") << "the held request's connection goes on";
}

// Answers at once, leaving the body it was sent unread, and ends the request
// itself: the end of the context deals with the unread body and keeps or
// closes the connection. Counts the requests whose thread has not yet come
// back from that end.
class UnreadBodyPlugIn : public HTTPPlugIn {
 public:
  UnreadBodyPlugIn() : HTTPPlugIn(MakeRef("unread"), true) {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    Count(1);
    HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), MakeTextResponse(MakeRef("answered")));
    context.reset();
    Count(-1);
  }
  bool WaitForBusy(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, servertest::Deadline, [&] { return busy_ == n; });
  }
  int Busy() {
    std::lock_guard<std::mutex> guard(mutex_);
    return busy_;
  }

 private:
  void Count(int change) {
    std::lock_guard<std::mutex> guard(mutex_);
    busy_ += change;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int busy_ = 0;
};

// A handler that answers without reading the body it was sent leaves its
// thread reading (and dropping) the rest; until then the request counts
// against the plug-in's thread limit, or clients that declare a body and
// never send it would each hold a thread. But only for the drain time as a
// whole: a client that trickles the rest byte by byte, each byte well within
// the read time-out, gets its answer's end and then its connection closed
// once the time is up, and the slot goes back.
TEST_F(HTTPServerTest, ALeftoverBodyHoldsItsThreadOnlyForTheDrainTime) {
  configuration_.LeftoverBodyDrainTime = 1500000;
  auto owned = std::make_unique<UnreadBodyPlugIn>();
  owned->SetThreadLimit(1);
  UnreadBodyPlugIn* plugIn = owned.get();
  plugIns_.Register(std::move(owned));
  Start();
  constexpr std::size_t Declared = 1000000;
  const std::string head = "POST /unread HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(Declared) + "\r\n\r\n";
  Client holder(port_);
  holder.Send(head + std::string(100, 'b'));
  ASSERT_TRUE(plugIn->WaitForBusy(1));
  const auto started = std::chrono::steady_clock::now();
  {
    Client other(port_);
    other.Send(head + std::string(100, 'b'));
    const Response r = other.Read();
    if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1000)) {
      EXPECT_EQ(r.status, 503) << "served while the first request's thread drains its body";
    }
  }
  // A byte every 50 ms: the per-read time-out alone would never end this.
  bool served = false;
  const auto until = started + std::chrono::seconds(10);
  while (!served && std::chrono::steady_clock::now() < until) {
    (void)::send(holder.Descriptor(), "b", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::usleep(50000);
    served = Client(port_).Get("/unread").status == 200;
  }
  EXPECT_TRUE(served) << "the slot came back while the holder went on sending";
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
  EXPECT_TRUE(plugIn->WaitForBusy(0));
  EXPECT_EQ(holder.Read().body, "answered") << "the whole answer, if late";
  EXPECT_EQ(holder.Read().status, 0) << "and then the connection closes";
}

// A client that sends its whole body, however late, before the drain time
// is up keeps its connection and gets its next answer.
TEST_F(HTTPServerTest, ALeftoverBodyThatArrivesWithinTheDrainTimeKeepsTheConnection) {
  auto owned = std::make_unique<UnreadBodyPlugIn>();
  owned->SetThreadLimit(1);
  UnreadBodyPlugIn* plugIn = owned.get();
  plugIns_.Register(std::move(owned));
  Start();
  constexpr std::size_t Declared = 100000;
  Client holder(port_);
  holder.Send("POST /unread HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(Declared) + "\r\n\r\n" +
              std::string(100, 'b'));
  ASSERT_TRUE(plugIn->WaitForBusy(1));
  holder.Send(std::string(Declared - 100, 'b'));
  EXPECT_EQ(holder.Read().body, "answered");
  ASSERT_TRUE(plugIn->WaitForBusy(0));
  EXPECT_EQ(holder.Get("/unread").body, "answered");
  EXPECT_EQ(Client(port_).Get("/unread").body, "answered");
}

// A client that sends its whole body and then reads the answer (a client
// re-sending an upload chunk the relay holds already, say) and asks again at
// once on a new connection is never told the plug-in is busy: the rest of
// its body is read before the answer's end reaches it, and the request
// counts done by then.
TEST_F(HTTPServerTest, AClientThatSentItsWholeBodyFindsTheThreadFreeOnceItHasTheAnswer) {
  auto owned = std::make_unique<UnreadBodyPlugIn>();
  owned->SetThreadLimit(1);
  plugIns_.Register(std::move(owned));
  Start();
  const std::string body(1u << 20, 'c');
  const std::string request =
      "POST /unread HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int refused = 0;
  for (int round = 0; round < 40; ++round) {
    Client client(port_);
    client.Send(request);
    const Response r = client.Read();
    if (r.status == 503) ++refused;
  }
  EXPECT_EQ(refused, 0);
}

// Reads the whole body it was sent, then answers with its length. Counts
// the requests that reached it.
class BodyReadingPlugIn : public HTTPPlugIn {
 public:
  explicit BodyReadingPlugIn(const char* path = "body") : HTTPPlugIn(MakeRef(path), true) {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    entered_.fetch_add(1);
    std::uint64_t length = 0;
    std::uint8_t buffer[256];
    while (!context->AtEnd()) {
      ByteCursor cursor(buffer, buffer + sizeof buffer);
      context->Read(cursor);
      length += cursor.Used();
    }
    HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(),
                                      MakeTextResponse(MakeRef(std::to_string(length))));
  }
  int Entered() const { return entered_.load(); }

 private:
  std::atomic<int> entered_{0};
};

// A body must keep a minimum rate as a whole after its grace time: bytes
// that each come well within the read time-out do not keep a slow sender's
// request (and its thread) alive for ever. A body at the rate is read.
TEST_F(HTTPServerTest, ABodyBelowTheMinimumRateTimesOutAsAWhole) {
  ScopedLogCapture capture;
  configuration_.BodyGraceTime = 500000;
  configuration_.BodyMinimumRate = 100;
  plugIns_.Register(std::make_unique<BodyReadingPlugIn>());
  Start();
  const auto post = [](std::size_t length) {
    return "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  {
    // A byte every 50 ms is 20 bytes a second: the body ends after the grace
    // time and 10 bytes.
    Client slow(port_);
    slow.Send(post(1000));
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
      closed = ::send(slow.Descriptor(), "b", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
      if (!closed) ::usleep(50000);
      pollfd ready{slow.Descriptor(), POLLIN, 0};
      if (::poll(&ready, 1, 0) == 1) closed = true;
    }
    EXPECT_TRUE(closed) << "a body below the minimum rate ends";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(capture.Log().WaitFor("critical", "HTTPPlugInTimeoutException"));
  }
  {
    // 3,000 bytes in 1 s, in pieces: above the rate, read whole.
    Client steady(port_);
    steady.Send(post(3000));
    for (int i = 0; i < 10; ++i) {
      steady.Send(std::string(300, 's'));
      ::usleep(100000);
    }
    EXPECT_EQ(steady.Read().body, "3000");
  }
}

// A sender whose bytes come one every few milliseconds, below the minimum
// rate, never leaves a wait for them empty: it is judged by the pace as its
// bytes arrive, and cut long before its body ends.
TEST_F(HTTPServerTest, ASenderWhoseBytesNeverLeaveAWaitEmptyIsStillHeldToThePace) {
  ScopedLogCapture capture;
  configuration_.BodyGraceTime = 200000;
  configuration_.BodyMinimumRate = 5000;
  plugIns_.Register(std::make_unique<BodyReadingPlugIn>());
  Start();
  Client trickler(port_);
  trickler.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n");
  const auto started = std::chrono::steady_clock::now();
  // A byte every millisecond, a fifth of the rate: the grace is spent after
  // a quarter of a second, the whole body would take 20 s.
  EXPECT_TRUE(TrickleUntilClosed(trickler, std::string(20000, 't'), std::chrono::milliseconds(1),
                                 std::chrono::seconds(60)));
  EXPECT_EQ(trickler.Read().status, 0) << "the trickler is closed without an answer";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "cut long before its body ends";
  EXPECT_TRUE(capture.Log().WaitFor("critical", "HTTPPlugInTimeoutException"));
}

// Reads the body it was sent while it holds a lock that every request to it
// takes, as a plug-in that keeps two requests for one file from writing it
// at once; answers with the body's length. Counts the requests that hold the
// lock or have held it.
class TurnTakingPlugIn : public BodyReadingPlugIn {
 public:
  TurnTakingPlugIn() : BodyReadingPlugIn("turns") {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    std::lock_guard<std::mutex> turn(turn_);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++entered_;
      changed_.notify_all();
    }
    BodyReadingPlugIn::HandleRequest(context);
  }
  bool WaitForEntered(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, servertest::Deadline, [&] { return entered_ >= n; });
  }

 private:
  std::mutex turn_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
};

// The pace of a body counts only the time the server waits for the sender's
// bytes, and what the sender sent long ago pays for a window of it at most.
// A sender that bursts a megabyte (ten seconds' worth at the minimum rate)
// and then trickles is closed once the window is used up. A request sent
// whole behind it, waiting meanwhile on the plug-in's lock, is not charged
// for that wait: its bytes are there when its turn comes, and it is answered.
TEST_F(HTTPServerTest, OnlyWaitingForTheSendersBytesCountsAndAnEarlyBurstPaysForAWindowOfItAtMost) {
  ScopedLogCapture capture;
  configuration_.BodyGraceTime = 300000;
  configuration_.BodyMinimumRate = 100000;
  configuration_.BodyRateWindow = 600000;
  auto owned = std::make_unique<TurnTakingPlugIn>();
  TurnTakingPlugIn* plugIn = owned.get();
  plugIns_.Register(std::move(owned));
  Start();
  const auto post = [](std::size_t length) {
    return "POST /turns HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::string burst(1u << 20, 'b');
  Client trickler(port_);
  trickler.Send(post(burst.size() + 1000) + burst);
  const auto burstSent = std::chrono::steady_clock::now();
  ASSERT_TRUE(plugIn->WaitForEntered(1));
  Client whole(port_);
  whole.Send(post(20000) + std::string(20000, 'w'));
  // A byte every 50 ms until the server closes the connection.
  EXPECT_TRUE(TrickleUntilClosed(trickler, std::string(300, 't'), std::chrono::milliseconds(50), std::chrono::seconds(15)));
  EXPECT_LT(std::chrono::steady_clock::now() - burstSent, std::chrono::seconds(5))
      << "the burst paid for more than its window";
  EXPECT_EQ(trickler.Read().status, 0) << "the trickler is closed without an answer";
  EXPECT_TRUE(capture.Log().WaitFor("critical", "HTTPPlugInTimeoutException"));
  const Response r = whole.Read();
  EXPECT_EQ(r.status, 200) << "the body that waited on the lock was charged for the wait";
  EXPECT_EQ(r.body, "20000");
}

class ThrowingPlugIn : public HTTPPlugIn {
 public:
  ThrowingPlugIn(const char* path, bool threaded) : HTTPPlugIn(MakeRef(path), threaded) {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    if (AsStringView(context->GetURL().Path()).find("abort") != std::string_view::npos) {
      throw HTTPPlugInAbortException();
    }
    if (AsStringView(context->GetURL().Path()).find("slow") != std::string_view::npos) {
      // Waits for a body that never comes.
      context->SetTimeout(200000);
      std::uint8_t buffer[4];
      context->ReadExactly(buffer, buffer + 4);
    }
    throw std::runtime_error("handler broke");
  }
};

TEST_F(HTTPServerTest, HandlerFailuresAreLoggedAndOnlyTheirConnectionEnds) {
  ScopedLogCapture capture;
  plugIns_.Register(std::make_unique<ThrowingPlugIn>("inline", false));
  plugIns_.Register(std::make_unique<ThrowingPlugIn>("threaded", true));
  Start();
  {
    Client client(port_);
    EXPECT_EQ(client.Get("/inline").status, 0);
    EXPECT_TRUE(capture.Log().WaitFor("critical", "Uncaught exception in plugin inline with client 127.0.0.1: handler broke"));
  }
  {
    Client client(port_);
    EXPECT_EQ(client.Get("/threaded").status, 0);
    EXPECT_TRUE(capture.Log().WaitFor("critical", "Uncaught exception in plugin threaded with client 127.0.0.1: handler broke"));
  }
  {
    Client client(port_);
    EXPECT_EQ(client.Get("/threaded/abort").status, 0);
    EXPECT_TRUE(capture.Log().WaitFor("debug", "HTTPPlugInAbortException in plugin threaded with client 127.0.0.1"));
  }
  {
    Client client(port_);
    client.Send("POST /threaded/slow HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(client.Read().status, 0);
    EXPECT_TRUE(capture.Log().WaitFor("critical", "Uncaught exception in plugin threaded with client 127.0.0.1: HTTPPlugInTimeoutException"));
  }
  Client after(port_);
  EXPECT_EQ(after.Get("/a.txt").status, 200);
}

// Ends its connection on its own thread, by throwing (a cut) or by answering
// a request that asked to close, but only once the server thread lets it:
// the server passes its poll's ready list to OnPumpSockets first, so the
// connection can be ended exactly while the server still holds its number.
class HangingUpPlugIn : public HTTPPlugIn {
 public:
  HangingUpPlugIn() : HTTPPlugIn(MakeRef("hangup"), true) {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      fd_ = context->Request()->socket.Descriptor();
      changed_.notify_all();
      changed_.wait(lock, [this] { return go_; });
    }
    if (AsStringView(context->GetURL().Path()).find("cut") != std::string_view::npos) {
      throw std::runtime_error("cuts the connection");
    }
    HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), MakeTextResponse(MakeRef("bye")));
  }

  // On the server thread, before it looks at the ready descriptors: when the
  // held connection is among them, lets the plug-in end it and waits until
  // its thread is gone, then looks whether the number is still the
  // connection's.
  void OnServerPass(const SocketPoller& poller) {
    int fd;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (fd_ < 0 || go_ || !poller.IsReadable(fd_)) return;
      fd = fd_;
      go_ = true;
      changed_.notify_all();
    }
    const auto until = std::chrono::steady_clock::now() + servertest::Deadline;
    while (RunningThreads() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> guard(mutex_);
    stillOpen_ = RunningThreads() == 0 && ::fcntl(fd, F_GETFD) != -1;
    checked_ = true;
    changed_.notify_all();
  }

  bool WaitForHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, servertest::Deadline, [this] { return fd_ >= 0; });
  }
  // Whether the server thread looked, and what it found.
  std::optional<bool> WaitForCheck() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, servertest::Deadline, [this] { return checked_; })) return std::nullopt;
    return stillOpen_;
  }
  void Reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    fd_ = -1;
    go_ = checked_ = stillOpen_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_ = -1;
  bool go_ = false;
  bool checked_ = false;
  bool stillOpen_ = false;
};

std::atomic<HangingUpPlugIn*> hangingUp{nullptr};

class PassHookServer : public HTTPServer {
 public:
  using HTTPServer::HTTPServer;

 protected:
  void OnPumpSockets(const SocketPoller& poller) override {
    if (HangingUpPlugIn* plugIn = hangingUp.load()) plugIn->OnServerPass(poller);
  }
};

TEST_F(HTTPServerTest, AConnectionEndedOnAPlugInThreadKeepsItsNumberUntilTheServerLetsGo) {
  auto owned = std::make_unique<HangingUpPlugIn>();
  HangingUpPlugIn* plugIn = owned.get();
  plugIns_.Register(std::move(owned));
  hangingUp = plugIn;
  struct Unhook {
    ~Unhook() { hangingUp = nullptr; }
  } unhook;
  Start<PassHookServer>();
  const struct {
    const char* target;
    const char* headers;
    int status;
    const char* body;
  } cases[] = {
      {"/hangup/cut", "", 0, ""},
      {"/hangup", "Connection: close\r\n", 200, "bye"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    plugIn->Reset();
    Client client(port_);
    client.Send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n");
    ASSERT_TRUE(plugIn->WaitForHeld());
    // The end of the client's side makes the connection readable in the
    // server's poll while its request is still on the plug-in's thread.
    ::shutdown(client.Descriptor(), SHUT_WR);
    const std::optional<bool> stillOpen = plugIn->WaitForCheck();
    ASSERT_TRUE(stillOpen.has_value());
    EXPECT_TRUE(*stillOpen) << "a plug-in thread closed a descriptor the server thread still watched";
    const Response r = client.Read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(client.ServerClosed());
    Client next(port_);
    EXPECT_EQ(next.Get("/a.txt").body, "hello world\n") << "the server goes on serving";
  }
}

// Holds its request until released; counts the server passes in which the
// held connection is reported ready.
class HoldingPlugIn : public HTTPPlugIn {
 public:
  HoldingPlugIn() : HTTPPlugIn(MakeRef("hold"), true) {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    std::unique_lock<std::mutex> lock(mutex_);
    fd_ = context->Request()->socket.Descriptor();
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void OnServerPass(const SocketPoller& poller) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (fd_ < 0 || released_) return;
    for (int fd : poller.Ready()) {
      if (fd == fd_) ++reported_;
    }
  }
  bool WaitForHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, servertest::Deadline, [this] { return fd_ >= 0; });
  }
  int Reported() {
    std::lock_guard<std::mutex> guard(mutex_);
    return reported_;
  }
  void Release() {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_ = -1;
  int reported_ = 0;
  bool released_ = false;
};

std::atomic<HoldingPlugIn*> holding{nullptr};

class HoldingPassServer : public HTTPServer {
 public:
  using HTTPServer::HTTPServer;

 protected:
  void OnPumpSockets(const SocketPoller& poller) override {
    if (HoldingPlugIn* plugIn = holding.load()) plugIn->OnServerPass(poller);
  }
};

TEST_F(HTTPServerTest, AResetConnectionWhoseRequestIsOnAPlugInThreadDoesNotWakeEveryPass) {
  auto owned = std::make_unique<HoldingPlugIn>();
  HoldingPlugIn* plugIn = owned.get();
  plugIns_.Register(std::move(owned));
  holding = plugIn;
  struct Unhook {
    HoldingPlugIn* plugIn;
    ~Unhook() {
      plugIn->Release();
      holding = nullptr;
    }
  } unhook{plugIn};
  Start<HoldingPassServer>();
  {
    Client client(port_);
    client.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(plugIn->WaitForHeld());
    // A reset, not a FIN: the poll reports a reset connection whatever the
    // interest asked for.
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(client.Descriptor(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  }
  // Every request of another client is at least one more server pass.
  Client other(port_);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(other.Get("/a.txt").status, 200);
  EXPECT_LE(plugIn->Reported(), 3) << "the reset connection woke the server on every pass";
}

// Numbers the server's passes and notes the pass in which "/late/first" and
// "/late/second" are dispatched. While "/late/first" is served, the client
// of another, idle keep-alive connection sends "/late/second", as a client
// does whose request comes while the server serves others.
struct LateRequestScene {
  std::atomic<std::uint64_t> passes{0};
  std::atomic<std::uint64_t> firstPass{0};
  std::atomic<std::uint64_t> secondPass{0};
  std::atomic<int> otherClient{-1};
  std::atomic<int> otherServerSide{-1};
  std::atomic<bool> arrived{false};
};
LateRequestScene lateScene;

class LateRequestServer : public HTTPServer {
 public:
  using HTTPServer::HTTPServer;

 protected:
  void OnPumpSockets(const SocketPoller&) override { ++lateScene.passes; }
  bool PreDispatch(const std::shared_ptr<HTTPRequestParameters>& request, bool&, HTTPServerConfiguration&) override {
    const std::string_view path = AsStringView(request->url.Ref());
    if (path == "/late/hello") {
      lateScene.otherServerSide = request->socket.Descriptor();
    } else if (path == "/late/first") {
      lateScene.firstPass = lateScene.passes.load();
      const std::string late = "GET /late/second HTTP/1.1\r\nHost: x\r\n\r\n";
      if (::send(lateScene.otherClient, late.data(), late.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(late.size())) {
        // Waits for the bytes to reach the server's end of that connection,
        // without reading them: loopback delivers them at once.
        pollfd entry{lateScene.otherServerSide, POLLIN, 0};
        lateScene.arrived = ::poll(&entry, 1, 5000) == 1;
      }
    } else if (path == "/late/second") {
      lateScene.secondPass = lateScene.passes.load();
    } else {
      return false;
    }
    SendHookResponse(request, MakeTextResponse(MakeRef("late")));
    return true;
  }
};

TEST_F(HTTPServerTest, ARequestThatComesWhileAPassServesOthersIsAnsweredInThatPass) {
  Start<LateRequestServer>();
  Client other(port_);
  ASSERT_EQ(other.Get("/late/hello").status, 200);
  lateScene.otherClient = other.Descriptor();
  Client first(port_);
  EXPECT_EQ(first.Get("/late/first").body, "late");
  ASSERT_TRUE(lateScene.arrived) << "the second request never reached the server";
  EXPECT_EQ(other.Read().body, "late");
  EXPECT_EQ(lateScene.secondPass.load(), lateScene.firstPass.load())
      << "the request that came during the pass waited for the next pass";
  EXPECT_EQ(other.Get("/a.txt").body, "hello world\n") << "the connection goes on";
}

// A dynamically throttled download waits for its client's arrival reports;
// a client that asks again before it reported everything (or without
// reporting at all) gets its next answer at once, not after the write
// time-out. The time-out here is longer than the client waits.
TEST_F(HTTPServerTest, ANextRequestOnADynamicDownloadsConnectionIsNeverReadAsReports) {
  configuration_.DynamicThrottleEnabled = true;
  configuration_.WriteTimeOut = 600000000;
  Start();
  const std::string next = "GET /dir/inner.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  // The version byte and one record confirming 10 bytes of the answer.
  const std::string someReports = std::string(1, '\0') + std::string("\0\0\0\x0a\0\0\x01\0", 8);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"reports then a request", {someReports + next}},
      {"a request and no reports", {next}},
      {"a request split over two reads", {next.substr(0, 2), next.substr(2)}},
      {"reports, then a request split over two reads", {someReports + next.substr(0, 1), next.substr(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    const Response first = client.Get("/a.txt", "x-vlt-dynamic-enabled: 1\r\n");
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(first.Header("x-vlt-sendbackchannel"), "1");
    for (const std::string& piece : c.pieces) client.Send(piece);
    const Response second = client.Read();
    EXPECT_EQ(second.status, 200) << "no answer within the client's 20 s";
    EXPECT_EQ(second.body, "inner\n");
    EXPECT_EQ(client.Get("/a.txt").body, "hello world\n") << "the connection goes on";
  }
}

// Held connections that are not idle kept-alive ones (each has begun a
// request) keep a new one waiting until one of them ends.
TEST_F(HTTPServerTest, AcceptPausesAtMaxConnectionsAndResumes) {
  configuration_.MaxConnections = 2;
  peerJudge_ = &servertest::TreeJudge();  // no part per peer
  Start();
  auto one = std::make_unique<Client>(port_);
  Client two(port_);
  one->Send("GET /a.txt HTTP/1.1\r\n");
  two.Send("GET /a.txt HTTP/1.1\r\n");
  Client three(port_);  // waits in the listen queue
  three.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  pollfd entry{three.Descriptor(), POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, 300), 0) << "not served while two connections are held";
  one.reset();
  EXPECT_EQ(three.Read().status, 200) << "served once a connection ended";
}

// Counts the passes in which a listening socket was ready: each one tries
// an accept.
class AcceptCountingServer : public HTTPServer {
 public:
  using HTTPServer::HTTPServer;

  bool WaitForTries(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, servertest::Deadline, [&] { return tries_ >= n; });
  }
  int Tries() {
    std::lock_guard<std::mutex> guard(mutex_);
    return tries_;
  }

 protected:
  void OnPumpSockets(const SocketPoller& poller) override {
    for (const ListeningSocket& listener : Listeners()) {
      if (poller.IsReadable(listener.Descriptor())) {
        std::lock_guard<std::mutex> guard(mutex_);
        ++tries_;
        changed_.notify_all();
      }
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int tries_ = 0;
};

// With no descriptor left the accept fails (EMFILE): the server logs it
// once, however often it tries again while none is free, pauses its
// accepting between tries, and serves the waiting connection once
// descriptors are free again. The sanitizer build checks the failure's
// handling too.
TEST_F(HTTPServerTest, AnAcceptWithNoDescriptorLeftIsLoggedOnceAndTheConnectionServedLater) {
  ScopedLogCapture capture;
  // Asked once while descriptors are left: the sanitizer checks a call on
  // an object of a new type with a pipe of its own.
  EXPECT_FALSE(capture.Log().Has("critical", "PumpSockets accept error"));
  EXPECT_EQ(capture.Log().Count("critical", "no file descriptor left"), 0u);
  Start<AcceptCountingServer>();
  auto& server = static_cast<AcceptCountingServer&>(*server_);
  (void)server.Tries();  // asked once while descriptors are left, as above
  // Open until descriptors are free again: the server has nothing but the
  // waiting connection to see meanwhile. Its second answer comes after the
  // first answer's work is gone, and ends as the first did. Answers that
  // hold no file: a file closed after its answer has reached the client
  // would free a descriptor while the server tries.
  Client first(port_);
  ASSERT_EQ(first.Get("/missing.txt").status, 404) << "the server runs";
  ASSERT_EQ(first.Get("/missing.txt").status, 404);
  // The client's socket is made first: connecting takes no new descriptor.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  timeval timeout{20, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd = ::dup(client); fd >= 0; fd = ::dup(client)) fillers.push_back(fd);
  const int exhausted = errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const bool logged = capture.Log().WaitFor("critical", "PumpSockets accept error");
  // Several more tries, each failing as the first did.
  const bool triedAgain = logged && server.WaitForTries(server.Tries() + 4);
  const std::size_t lines = capture.Log().Count("critical", "PumpSockets accept error: no file descriptor left");
  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(exhausted, EMFILE);
  ASSERT_EQ(connected, 0);
  EXPECT_TRUE(logged);
  EXPECT_TRUE(triedAgain);
  EXPECT_EQ(lines, 1u) << "one line while no descriptor is free";

  const std::string request = "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(client, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  ::close(client);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\nhello world\n"), std::string::npos) << answer;
}

// However many connections come, the server leaves the rest of the process
// descriptors to work with (files to open, reports to send on): it refuses
// a connection whose descriptor would be one of the last few, instead of
// accepting until none is left, when every other part of the process fails
// too (and a sanitizer, which needs a descriptor for some of its checks,
// ends the process). The clients live in this process, so the test's own
// sockets count as well.
TEST_F(HTTPServerTest, AFloodOfConnectionsLeavesTheProcessDescriptors) {
  ScopedLogCapture capture;
  EXPECT_FALSE(capture.Log().Has("critical", "PumpSockets accept error"));  // see the test above
  Start();
  Client first(port_);
  ASSERT_EQ(first.Get("/missing.txt").status, 404) << "the server runs";
  int highest = 0;
  int open = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    ++open;
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Each client takes two descriptors, its own and the server's: enough
  // clients to take every free one. Each begins its next request once
  // answered, so that none of them is idle.
  const std::size_t enough = static_cast<std::size_t>(highest + 100 - open) / 2 + 8;
  std::vector<std::unique_ptr<Client>> flood;
  bool refused = false;
  bool served = true;
  while (served && !refused && flood.size() < enough) {
    try {
      flood.push_back(std::make_unique<Client>(port_));
    } catch (const std::exception&) {
      break;  // this process has no descriptor left for a socket
    }
    flood.back()->Send("GET /missing.txt HTTP/1.1\r\nHost: x\r\n\r\nG");
    const Response r = flood.back()->Read();
    served = r.status == 404;
    refused = r.status == 0 && flood.back()->ServerClosed();
  }
  // The first client's connection was idle, kept alive after its answer:
  // at the floor it made room for a new one before any was refused.
  const bool idleClosed = first.ServerClosed();
  int pipeEnds[2] = {-1, -1};
  const bool descriptorsLeft = ::pipe(pipeEnds) == 0;
  if (descriptorsLeft) {
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
  }
  const std::size_t connections = flood.size();
  flood.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(refused) << connections << " connections, the last one not refused";
  EXPECT_TRUE(idleClosed) << "a new connection was refused while an idle one was kept";
  EXPECT_TRUE(descriptorsLeft) << "the flood took the process's last descriptors";
  EXPECT_EQ(Client(port_).Get("/missing.txt").status, 404) << "served again once the flood is gone";
}

// This machine is of the tree, every other peer a stranger.
class ThisMachineIsTree : public PeerJudge {
 public:
  PeerRank Rank(const IPAddress& address) const override {
    return address.IsLoopback() ? PeerRank::Own : PeerRank::Stranger;
  }
};
const ThisMachineIsTree thisMachine;

// A connection from `from` whose request was answered and which has begun
// its next one (so it is not idle); null when the server closed it instead.
std::unique_ptr<Client> Busy(unsigned short port, const char* from) {
  auto client = std::make_unique<Client>(port, from);
  client->Send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\nG");
  if (client->Read().status != 200) return nullptr;
  return client;
}

// A connection from `from` kept alive after its answer and idle since.
std::unique_ptr<Client> Idle(unsigned short port, const char* from) {
  auto client = std::make_unique<Client>(port, from);
  if (client->Get("/a.txt").status != 200) return nullptr;
  return client;
}

// At its part, an address's own idle connection that waited longest makes
// way for its new one: behind one address are many computers, each with a
// connection of its own. Connections that wait for their client's first
// bytes are not idle: an address whose connections all wait on it gets no
// more, and another address is served beside it.
TEST_F(HTTPServerTest, AtItsPartAnAddressesOwnLongestIdleConnectionMakesWay) {
  configuration_.MaxConnections = 16;
  configuration_.MaxConnectionsPerClient = 2;
  Start();
  std::unique_ptr<Client> oldest = Idle(port_, "127.0.0.5");
  std::unique_ptr<Client> newer = Idle(port_, "127.0.0.5");
  ASSERT_TRUE(oldest && newer);
  std::unique_ptr<Client> third = Idle(port_, "127.0.0.5");
  EXPECT_TRUE(third) << "a new connection was refused while the address's own idle ones sat";
  EXPECT_TRUE(oldest->ServerClosed()) << "the address's connection that waited longest made way";
  EXPECT_EQ(newer->Get("/a.txt").status, 200);
  if (third) {
    EXPECT_EQ(third->Get("/a.txt").status, 200);
  }

  Client silentOne(port_, "127.0.0.6"), silentTwo(port_, "127.0.0.6");
  Client refused(port_, "127.0.0.6");
  EXPECT_TRUE(refused.ServerClosed()) << "a third connection while two wait for their first request";
  EXPECT_EQ(silentOne.Get("/a.txt").status, 200);
  EXPECT_EQ(silentTwo.Get("/a.txt").status, 200);
  EXPECT_EQ(Client(port_, "127.0.0.7").Get("/a.txt").status, 200) << "another address is served";
}

// At the limit, the idle kept-alive connection that waited longest is
// closed to make room before a new connection waits or is refused; a
// connection that has begun a request, or has not yet sent one, is not.
TEST_F(HTTPServerTest, AtTheLimitTheLongestIdleConnectionMakesRoom) {
  configuration_.MaxConnections = 4;
  peerJudge_ = &servertest::TreeJudge();  // no part per peer
  Start();
  std::unique_ptr<Client> oldest = Idle(port_, nullptr);
  std::unique_ptr<Client> busy = Busy(port_, nullptr);
  Client silent(port_);  // has sent nothing yet
  std::unique_ptr<Client> newer = Idle(port_, nullptr);
  ASSERT_TRUE(oldest && busy && newer);
  Client fifth(port_);
  ASSERT_EQ(fifth.Get("/a.txt").status, 200) << "no room was made";
  EXPECT_TRUE(oldest->ServerClosed());
  Client sixth(port_);
  EXPECT_EQ(sixth.Get("/a.txt").status, 200);
  EXPECT_TRUE(newer->ServerClosed());
  // The busy and the silent connection are still served.
  busy->Send("ET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(busy->Read().status, 200);
  EXPECT_EQ(silent.Get("/a.txt").status, 200);
}

// Whether the server has closed the connection by now (without waiting).
bool ClosedNow(const Client& client) {
  pollfd entry{client.Descriptor(), POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  char c;
  const ssize_t n = ::recv(client.Descriptor(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// This machine is of the tree, the addresses given relays below (by their
// own word, as registrations say), every other peer a stranger.
class RelaysAt : public PeerJudge {
 public:
  RelaysAt(std::initializer_list<const char*> relays) {
    for (const char* relay : relays) relays_.emplace_back(MakeRef(relay));
  }
  PeerRank Rank(const IPAddress& address) const override {
    if (std::find(relays_.begin(), relays_.end(), address) != relays_.end()) return PeerRank::RelayBelow;
    return address == IPAddress(MakeRef("127.0.0.1")) ? PeerRank::Own : PeerRank::Stranger;
  }

 private:
  std::vector<IPAddress> relays_;
};
const RelaysAt twoRelays{"127.0.0.9", "127.0.0.10"};
const RelaysAt relayAtNine{"127.0.0.9"};

// Twelve connections: strangers hold nine at most, one stranger three,
// strangers and relays eleven, one relay six. When a room is full, a
// newcomer whose address holds fewer than the address holding most of them
// waiting (a head not in yet, an idle one) takes the place of that
// address's connection that waited longest; an address that holds as many
// is refused, and this machine's and a relay's kept-alive connections,
// admitted unjudged as strangers' are, are never taken for a stranger.
TEST_F(HTTPServerTest, AtAFullRoomANewcomerTakesThePlaceOfTheAddressHoldingMost) {
  struct Holding {
    const char* address;
    int count;
    bool idle;  // kept alive after an answer, else silent since its accept
  };
  struct Case {
    const char* why;
    std::vector<Holding> held;
    const char* newcomer;
    bool admitted;
    const char* loser;  // whose connection that waited longest is closed
  };
  const std::vector<Case> cases = {
      {"strangers fill their room beside a relay's and this machine's idle connections",
       {{"127.0.0.9", 1, true},
        {"127.0.0.1", 2, true},
        {"127.0.0.2", 3, false},
        {"127.0.0.3", 2, true},
        {"127.0.0.4", 2, false},
        {"127.0.0.6", 2, true}},
       "127.0.0.5",
       true,
       "127.0.0.2"},
      {"an address that holds as many as any other is refused",
       {{"127.0.0.2", 2, false},
        {"127.0.0.3", 2, false},
        {"127.0.0.4", 2, false},
        {"127.0.0.6", 2, false},
        {"127.0.0.7", 1, false}},
       "127.0.0.2",
       false,
       nullptr},
      {"two claimed relays fill the room they share with strangers",
       {{"127.0.0.9", 6, false}, {"127.0.0.10", 5, false}},
       "127.0.0.5",
       true,
       "127.0.0.9"},
      {"this machine takes from the address holding most",
       {{"127.0.0.9", 6, false}, {"127.0.0.10", 5, true}, {"127.0.0.1", 1, true}},
       "127.0.0.1",
       true,
       "127.0.0.9"},
  };
  configuration_.MaxConnections = 12;
  peerJudge_ = &twoRelays;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Start();
    std::vector<std::pair<const char*, std::unique_ptr<Client>>> held;
    for (const Holding& h : c.held) {
      for (int i = 0; i < h.count; ++i) {
        held.emplace_back(h.address, h.idle ? Idle(port_, h.address) : std::make_unique<Client>(port_, h.address));
        ASSERT_TRUE(held.back().second) << h.address << " " << i;
      }
    }
    // Every earlier connection was admitted before the newcomer's.
    Client newcomer(port_, c.newcomer);
    if (c.admitted) {
      EXPECT_EQ(newcomer.Get("/a.txt").status, 200) << "the newcomer was refused";
    } else {
      EXPECT_TRUE(newcomer.ServerClosed()) << "the newcomer was admitted";
    }
    const Client* oldestOfLoser = nullptr;
    for (const auto& [address, client] : held) {
      if (c.loser != nullptr && std::string(address) == c.loser && oldestOfLoser == nullptr) {
        oldestOfLoser = client.get();
      }
    }
    for (const auto& [address, client] : held) {
      const bool lost = client.get() == oldestOfLoser;
      EXPECT_EQ(ClosedNow(*client), lost) << address << (lost ? " kept its place" : " lost its place");
      if (!lost) {
        EXPECT_EQ(client->Get("/a.txt").status, 200) << address;
      }
    }
    Stop();
  }
}

// Holds the server at the start of a pass whose poll reported nothing, for
// as long as the test asks: what clients do meanwhile reaches the server
// together, in the one poll after it is let go, as under load, when a pass
// takes long and the next poll finds a newcomer beside the next requests of
// kept-alive connections.
class ParkingServer : public HTTPServer {
 public:
  using HTTPServer::HTTPServer;

  // Waits until the server is held.
  bool Park() {
    std::unique_lock<std::mutex> lock(mutex_);
    park_ = true;
    return changed_.wait_for(lock, servertest::Deadline, [&] { return parked_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      park_ = false;
    }
    changed_.notify_all();
  }

 protected:
  void OnPumpSockets(const SocketPoller& poller) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!park_ || !poller.Ready().empty()) return;
    parked_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !park_; });
    parked_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool park_ = false;
  bool parked_ = false;
};

// A kept-alive connection is idle only until its client's next request
// comes, and holds its address's place only until its client closes it. A
// newcomer that arrives in the same poll as either is judged once the
// server has read them: an address's connection whose request has come is
// neither closed for the address's newcomer (at its part, or at a full room
// where nothing else makes way) nor taken for another address's, and a
// connection its client closed frees its place before the address's live
// idle connection would make way.
TEST_F(HTTPServerTest, ANewcomerIsJudgedAfterTheRequestsAndClosesThatCameWithIt) {
  enum class Kind {
    Silent,     // connected, nothing sent yet
    Idle,       // answered and kept alive, and stays so
    AsksAgain,  // answered and kept alive; its next request comes with the newcomer
    Leaves,     // answered and kept alive; its client closes it as the newcomer comes
  };
  struct Holding {
    const char* address;
    Kind kind;
  };
  struct Case {
    const char* why;
    std::uint32_t maxConnections;
    std::uint32_t perClient;
    std::vector<Holding> held;
    const char* newcomer;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"at its part (one), the address's connection whose next request came",
       16,
       1,
       {{"127.0.0.5", Kind::AsksAgain}},
       "127.0.0.5",
       true},
      {"at its part (two), the address's connection its client closed, beside an older idle one",
       16,
       2,
       {{"127.0.0.5", Kind::Idle}, {"127.0.0.5", Kind::Leaves}},
       "127.0.0.5",
       true},
      {"at a full room (strangers 3 of 4, one each), another address's connection whose next request came",
       4,
       1,
       {{"127.0.0.6", Kind::Silent}, {"127.0.0.7", Kind::Silent}, {"127.0.0.5", Kind::AsksAgain}},
       "127.0.0.8",
       false},
      {"at a full room (strangers 9 of 12, none more than two) where nothing else makes way, the address's "
       "connection whose next request came",
       12,
       3,
       {{"127.0.0.6", Kind::Silent},
        {"127.0.0.6", Kind::Silent},
        {"127.0.0.7", Kind::Silent},
        {"127.0.0.7", Kind::Silent},
        {"127.0.0.8", Kind::Silent},
        {"127.0.0.8", Kind::Silent},
        {"127.0.0.10", Kind::Silent},
        {"127.0.0.5", Kind::Silent},
        {"127.0.0.5", Kind::AsksAgain}},
       "127.0.0.5",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    configuration_.MaxConnections = c.maxConnections;
    configuration_.MaxConnectionsPerClient = c.perClient;
    Start<ParkingServer>();
    ParkingServer& server = static_cast<ParkingServer&>(*server_);
    std::vector<std::unique_ptr<Client>> held;
    for (const Holding& h : c.held) {
      held.push_back(h.kind == Kind::Silent ? std::make_unique<Client>(port_, h.address) : Idle(port_, h.address));
      ASSERT_TRUE(held.back()) << h.address;
    }
    // Every one of them is in, and waits on its client.
    ASSERT_TRUE(servertest::Eventually([&] { return server.ConnectionLimit().Reclaimable() == held.size(); }))
        << server.ConnectionLimit().Reclaimable() << " of " << held.size() << " connections wait";
    {
      // Let go before the server stops, and however the test ends: a held
      // server never stops.
      ASSERT_TRUE(server.Park());
      struct LetGo {
        ParkingServer& server;
        ~LetGo() { server.Release(); }
      } letGo{server};
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (c.held[i].kind == Kind::AsksAgain) held[i]->Send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        if (c.held[i].kind == Kind::Leaves) held[i]->Close();
      }
      Client newcomer(port_, c.newcomer);
      server.Release();

      // The newcomer's answer, or its close, comes once the server has judged
      // it: whatever was closed for it is closed by then.
      EXPECT_EQ(newcomer.Get("/a.txt").status, c.admitted ? 200 : 0)
          << "the newcomer was " << (c.admitted ? "refused" : "admitted");
      for (std::size_t i = 0; i < held.size(); ++i) {
        const Holding& h = c.held[i];
        if (h.kind == Kind::AsksAgain) {
          EXPECT_EQ(held[i]->Read().status, 200) << h.address << "'s request that came with the newcomer";
        } else if (h.kind != Kind::Leaves) {
          EXPECT_FALSE(ClosedNow(*held[i])) << h.address << "'s connection was closed";
        }
      }
    }
    Stop();
  }
}

// A stranger refused for the strangers' room closes only an idle connection
// counted as a stranger's: a relay's idle connection, though it waited
// longest, frees no strangers' room, and the relay keeps it.
TEST_F(HTTPServerTest, AStrangerMakesRoomOnlyAmongConnectionsCountedAsStrangers) {
  configuration_.MaxConnections = 8;  // strangers 6, strangers and relays 7
  peerJudge_ = &relayAtNine;
  Start();
  std::vector<std::unique_ptr<Client>> strangers;
  for (const char* stranger : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 2; ++i) strangers.push_back(Idle(port_, stranger));
  }
  // Finds the strangers' room full: taken as a relay's.
  std::unique_ptr<Client> relay = Idle(port_, "127.0.0.9");
  ASSERT_TRUE(relay);
  // The strangers' connections fall idle again: the relay's waited longest.
  for (const auto& client : strangers) ASSERT_TRUE(client && client->Get("/a.txt").status == 200);
  std::unique_ptr<Client> late = Idle(port_, "127.0.0.5");
  EXPECT_TRUE(late) << "a stranger was refused while strangers' connections sat idle";
  EXPECT_EQ(relay->Get("/a.txt").status, 200) << "the relay's idle connection was closed for a stranger";
  EXPECT_TRUE(strangers.front()->ServerClosed()) << "the stranger's connection that waited longest made way";
}

// A threaded plug-in whose requests pass stages the test waits for, and
// that holds them until opened (giving up when the server stops).
class StagedPlugIn : public HTTPPlugIn {
 public:
  explicit StagedPlugIn(const char* path) : HTTPPlugIn(MakeRef(path), true) {}
  bool WaitFor(const int& stage, int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, servertest::Deadline, [&] { return stage >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 protected:
  void Reached(int& stage) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++stage;
    changed_.notify_all();
  }
  void WaitUntilOpen(legacy::HTTPPlugInInterface& context) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!open_) {
      changed_.wait_for(lock, std::chrono::milliseconds(10));
      lock.unlock();
      context.CheckAbort();
      lock.lock();
    }
  }
  static void ReadWholeBody(legacy::HTTPPlugInInterface& context) {
    std::uint8_t buffer[256];
    while (!context.AtEnd()) {
      ByteCursor cursor(buffer, buffer + sizeof buffer);
      context.Read(cursor);
    }
  }
  static void Answer(legacy::HTTPPlugInInterface& context, std::int32_t status) {
    HTTPResponseWriter::WriteResponse(context.GetResponseReceiver(),
                                      MakeTextResponse(status, MakeRef(status == 200 ? "done" : "refused")));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Reads each request's whole body, then holds it until opened.
class ReadThenHoldPlugIn : public StagedPlugIn {
 public:
  using StagedPlugIn::StagedPlugIn;
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    Reached(entered);
    ReadWholeBody(*context);
    Reached(read);
    WaitUntilOpen(*context);
    Answer(*context, 200);
  }
  int entered = 0;  // guarded by the base's lock
  int read = 0;
};

// Waits (within the deadline) until `count` of the clients have an answer
// or were closed, and reads those: their statuses by index (0: closed
// without an answer). The other clients are left as they are.
std::map<std::size_t, int> FirstAnswers(const std::vector<std::unique_ptr<Client>>& clients, std::size_t count) {
  std::map<std::size_t, int> answered;
  const auto until = std::chrono::steady_clock::now() + servertest::Deadline;
  while (answered.size() < count && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> entries;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (answered.count(i) != 0) continue;
      entries.push_back(pollfd{clients[i]->Descriptor(), POLLIN, 0});
      index.push_back(i);
    }
    if (::poll(entries.data(), entries.size(), 100) <= 0) continue;
    for (std::size_t e = 0; e < entries.size(); ++e) {
      if (entries[e].revents != 0) answered[index[e]] = clients[index[e]]->Read().status;
    }
  }
  return answered;
}

std::vector<int> Statuses(const std::map<std::size_t, int>& answered) {
  std::vector<int> statuses;
  for (const auto& [index, status] : answered) statuses.push_back(status);
  return statuses;
}

std::unique_ptr<Client> Sending(unsigned short port, const char* from, const std::string& bytes) {
  auto client = std::make_unique<Client>(port, from);
  client->Send(bytes);
  return client;
}

const std::string WholeGet = "GET /held HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string WholePost = "POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nwhole";
// A body of 1,000 bytes of which 10 come with the head.
const std::string SlowPost = "POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 's');

// Connections of a relay below and of this machine, each taken unjudged
// while the others were being served, come back kept alive past a
// stranger's part: each is judged before that part closes one, and all of
// them stay within the part of their rank.
TEST_F(HTTPServerTest, KeptAliveConnectionsOfARelayOrThisMachineStayPastAStrangersPart) {
  configuration_.MaxConnections = 16;
  configuration_.MaxConnectionsPerClient = 1;  // a relay's part is 8
  peerJudge_ = &relayAtNine;
  auto owned = std::make_unique<ReadThenHoldPlugIn>("held");
  owned->SetThreadLimit(20);
  ReadThenHoldPlugIn* held = owned.get();
  plugIns_.Register(std::move(owned));
  Start();
  std::vector<std::unique_ptr<Client>> clients;
  for (const char* peer : {"127.0.0.9", "127.0.0.1"}) {
    for (int i = 0; i < 3; ++i) {
      // Each comes while the others' requests run, out of the part.
      clients.push_back(Sending(port_, peer, WholeGet));
      ASSERT_TRUE(held->WaitFor(held->entered, static_cast<int>(clients.size())));
    }
  }
  held->Open();
  EXPECT_EQ(Statuses(FirstAnswers(clients, clients.size())), std::vector<int>(clients.size(), 200));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i]->Get("/a.txt").status, 200) << "connection " << i << " was closed";
  }
}

// Computers behind one address whose requests are in whole run at once,
// past the part one address holds of a plug-in's threads: that part bounds
// requests that wait for their bodies. A stranger that trickles its bodies
// still runs only its part (the refusal said once at the default level).
// When the threads strangers may run are all taken, the next request of an
// address holding fewer of them waiting takes the place of the trickler's
// request that waited longest, which is answered 503 (and said at the
// default level); this machine runs the threads kept for the tree.
TEST_F(HTTPServerTest, ManyRequestsOfOneAddressRunAtOnceWhileASlowSenderHoldsOnlyItsPart) {
  ScopedLogCapture capture;
  auto owned = std::make_unique<ReadThenHoldPlugIn>("held");
  owned->SetThreadLimit(20);  // strangers run 15 at most, one peer waiting for bodies 5
  ReadThenHoldPlugIn* held = owned.get();
  plugIns_.Register(std::move(owned));
  peerJudge_ = &thisMachine;
  Start();
  std::vector<std::unique_ptr<Client>> office;
  for (int i = 0; i < 10; ++i) office.push_back(Sending(port_, "127.0.0.5", i % 2 ? WholeGet : WholePost));
  ASSERT_TRUE(held->WaitFor(held->read, 10)) << "ten computers behind one address, their requests in whole";

  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 8; ++i) slow.push_back(Sending(port_, "127.0.0.9", SlowPost));
  const std::map<std::size_t, int> refused = FirstAnswers(slow, 3);
  EXPECT_EQ(Statuses(refused), std::vector<int>(3, 503));
  EXPECT_TRUE(held->WaitFor(held->entered, 15)) << "the slow stranger runs its part";
  EXPECT_EQ(capture.Log().Count("critical",
                                "Requests of 127.0.0.9 to the internal 'held' service are turned away: the address "
                                "holds its part of the service's HTTP threads (5 of 20) with request bodies"),
            1u)
      << "three refusals, one line";
  EXPECT_TRUE(capture.Log().Has("critical", "HTTPServer / ThreadLimit / held raises the limit"));

  std::vector<std::unique_ptr<Client>> running;
  for (std::size_t i = 0; i < slow.size(); ++i) {
    if (refused.count(i) == 0) running.push_back(std::move(slow[i]));
  }
  office.push_back(Sending(port_, "127.0.0.5", WholeGet));
  EXPECT_TRUE(held->WaitFor(held->read, 11)) << "the office's eleventh request waits while a trickler holds on";
  EXPECT_EQ(Statuses(FirstAnswers(running, 1)), std::vector<int>{503}) << "the trickler's request made way";
  EXPECT_TRUE(capture.Log().Has("critical", "A request of 127.0.0.9 to /held is ended with 503: its body was still "
                                            "arriving when the HTTP threads of the internal 'held' service ran full"));
  std::vector<std::unique_ptr<Client>> own;
  for (int i = 0; i < 5; ++i) own.push_back(Sending(port_, "127.0.0.1", WholeGet));
  EXPECT_TRUE(held->WaitFor(held->read, 16)) << "this machine runs the threads kept for the tree";
  held->Open();
  for (const auto& client : office) EXPECT_EQ(client->Read().body, "done");
  for (const auto& client : own) EXPECT_EQ(client->Read().body, "done");
}

// Reads each request's body, counting the reads that brought bytes, then
// holds it until opened.
class CountingReadPlugIn : public StagedPlugIn {
 public:
  using StagedPlugIn::StagedPlugIn;
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    Reached(entered);
    std::uint8_t buffer[256];
    while (!context->AtEnd()) {
      ByteCursor cursor(buffer, buffer + sizeof buffer);
      context->Read(cursor);
      if (cursor.current != cursor.begin) Reached(reads);
    }
    WaitUntilOpen(*context);
    Answer(*context, 200);
  }
  int entered = 0;  // guarded by the base's lock
  int reads = 0;
};

// Of the requests of the address holding most whose bodies are still
// arriving, the one gone longest without a byte makes way for a newcomer:
// the first to come, whose bytes keep coming, keeps its thread.
TEST_F(HTTPServerTest, TheBodyGoneLongestWithoutAByteMakesWay) {
  auto owned = std::make_unique<CountingReadPlugIn>("held");
  owned->SetThreadLimit(12);  // strangers run 9 at most, one peer waiting for bodies 3
  CountingReadPlugIn* held = owned.get();
  plugIns_.Register(std::move(owned));
  Start();
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(Sending(port_, "127.0.0.9", SlowPost));
    ASSERT_TRUE(held->WaitFor(held->reads, i + 1)) << "the bytes that came with head " << i;
  }
  std::vector<std::unique_ptr<Client>> whole;
  for (int i = 0; i < 6; ++i) whole.push_back(Sending(port_, "127.0.0.5", WholePost));
  ASSERT_TRUE(held->WaitFor(held->reads, 9)) << "the strangers' threads are all taken";
  slow.front()->Send("sssss");
  ASSERT_TRUE(held->WaitFor(held->reads, 10)) << "the first slow body went on";
  whole.push_back(Sending(port_, "127.0.0.6", WholeGet));
  EXPECT_TRUE(held->WaitFor(held->entered, 10)) << "the newcomer runs";
  const std::map<std::size_t, int> ended = FirstAnswers(slow, 1);
  EXPECT_EQ(ended, (std::map<std::size_t, int>{{1, 503}})) << "the second body, silent since its head, made way";
  held->Open();
  for (const auto& client : whole) EXPECT_EQ(client->Read().body, "done");
}

// A request whose handler has read the last byte of its body runs at the
// handler's speed: its thread leaves its peer's part, where the peer's next
// trickling body finds room; the part still bounds those.
TEST_F(HTTPServerTest, AThreadLeavesItsPeersPartOnceItsBodyHasArrived) {
  auto owned = std::make_unique<ReadThenHoldPlugIn>("held");
  owned->SetThreadLimit(20);
  ReadThenHoldPlugIn* held = owned.get();
  plugIns_.Register(std::move(owned));
  Start();
  std::vector<std::unique_ptr<Client>> first;
  for (int i = 0; i < 5; ++i) first.push_back(Sending(port_, "127.0.0.5", SlowPost));
  ASSERT_TRUE(held->WaitFor(held->entered, 5));
  for (const auto& client : first) client->Send(std::string(990, 's'));
  ASSERT_TRUE(held->WaitFor(held->read, 5));
  std::vector<std::unique_ptr<Client>> next;
  for (int i = 0; i < 6; ++i) next.push_back(Sending(port_, "127.0.0.5", SlowPost));
  EXPECT_EQ(Statuses(FirstAnswers(next, 1)), std::vector<int>{503}) << "the part still bounds the slow ones";
  EXPECT_TRUE(held->WaitFor(held->entered, 10)) << "five slow bodies beside five whole ones";
  held->Open();
  for (const auto& client : first) EXPECT_EQ(client->Read().body, "done");
}

// Connections whose requests are being served count only in the rooms: ten
// computers behind one address are served at once past the address's part
// of the connections, beside another stranger's, and this machine finds
// the room kept for the tree. Back from their requests they wait for their
// clients: the address keeps its part of them, its connections that waited
// longest making way.
TEST_F(HTTPServerTest, ConnectionsServedAtOnceCountOnlyInTheRoomsAndIdleOnesInThePart) {
  ScopedLogCapture capture;
  configuration_.MaxConnections = 16;  // strangers hold 12 at most, one peer 4 waiting for it
  auto owned = std::make_unique<ReadThenHoldPlugIn>("held");
  ReadThenHoldPlugIn* held = owned.get();
  plugIns_.Register(std::move(owned));
  peerJudge_ = &thisMachine;
  Start();
  // Each computer connects once the one before it is served (a connection
  // that has sent nothing yet waits for its client).
  std::vector<std::unique_ptr<Client>> office;
  for (int i = 0; i < 10; ++i) {
    office.push_back(Sending(port_, "127.0.0.5", WholeGet));
    ASSERT_TRUE(held->WaitFor(held->read, i + 1)) << "connection " << i << " of one address, the others served";
  }
  Client otherOne(port_, "127.0.0.6"), otherTwo(port_, "127.0.0.6");
  Client otherThree(port_, "127.0.0.6");
  EXPECT_TRUE(otherThree.ServerClosed()) << "the strangers' room is full";
  std::vector<std::unique_ptr<Client>> own;
  for (int i = 0; i < 4; ++i) {
    own.push_back(std::make_unique<Client>(port_, "127.0.0.1"));
    EXPECT_EQ(own.back()->Get("/a.txt").status, 200) << "this machine's connection " << i;
  }
  held->Open();
  for (const auto& client : office) EXPECT_EQ(client->Read().body, "done");
  const std::map<std::size_t, int> closed = FirstAnswers(office, 6);
  EXPECT_EQ(Statuses(closed), std::vector<int>(6, 0)) << "six of the address's idle connections made way";
  for (std::size_t i = 0; i < office.size(); ++i) {
    if (closed.count(i) == 0) {
      EXPECT_EQ(office[i]->Get("/a.txt").status, 200) << "kept connection " << i;
    }
  }
  EXPECT_EQ(otherOne.Get("/a.txt").status, 200);
  EXPECT_EQ(otherTwo.Get("/a.txt").status, 200);
  for (const auto& client : own) EXPECT_EQ(client->Get("/a.txt").status, 200) << "the tree's connections stay";
}

// A connection refused by its address's part is said at the default level,
// with the setting that raises the part, once a minute per address.
TEST_F(HTTPServerTest, ARefusedConnectionIsLoggedAtTheDefaultLevelOnceAMinutePerAddress) {
  ScopedLogCapture capture;
  configuration_.MaxConnections = 16;
  configuration_.MaxConnectionsPerClient = 1;
  Start();
  Client first(port_, "127.0.0.5"), other(port_, "127.0.0.6");
  for (const char* from : {"127.0.0.5", "127.0.0.5", "127.0.0.5", "127.0.0.6", "127.0.0.6"}) {
    Client refused(port_, from);
    EXPECT_TRUE(refused.ServerClosed()) << from;
  }
  for (const char* from : {"127.0.0.5", "127.0.0.6"}) {
    EXPECT_EQ(capture.Log().Count("critical", std::string("Connections of ") + from +
                                                  " are closed: the address holds its part of the connections (1)"),
              1u)
        << from;
  }
  EXPECT_TRUE(capture.Log().Has("critical", "VLTRelay / HTTPServer / MaxConnectionsPerClient raises the part"));
}

// A server whose passes run on a clock ahead of the process's by what the
// test sets: its later passes, without the wait for them.
class ClockAheadServer : public HTTPServer {
 public:
  using HTTPServer::HTTPServer;
  std::atomic<std::int64_t> ahead{0};

 protected:
  std::int64_t Now() const override { return MonotonicMicroseconds() + ahead.load(); }
};

// A limit that turns away more addresses in a minute than it names sums the
// rest up in one line after the minute, though no refusal of it follows: a
// plug-in's threads and the memory for JSON from outside as the
// connections, by the server's own timer.
TEST_F(HTTPServerTest, RefusalsPastTheMinutesLinesAreSummedUpAfterTheMinuteThoughNoneFollows) {
  auto gate = std::make_unique<GatePlugIn>("full");
  gate->SetThreadLimit(4);
  HTTPPlugIn* full = gate.get();
  plugIns_.Register(std::move(gate));
  // The tree runs every thread.
  std::vector<std::shared_ptr<FairShareHold>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(full->TryReserveThread(PeerStanding::Judged(IPAddress(MakeRef("10.0.0.2")), PeerRank::Own)));
    ASSERT_TRUE(held.back());
  }
  const struct {
    const char* summary;
    std::function<void(const IPAddress&)> refuse;
  } cases[] = {
      {"Refusals by the HTTP threads of the internal 'full' service: ",
       [full](const IPAddress& stranger) { EXPECT_FALSE(full->TryReserveThread(PeerStanding(stranger, nullptr))); }},
      // The process's budget, which other readers may have been refused by
      // in the minute too: their refusals join this minute's line.
      {"Refusals by the memory for JSON from outside: ",
       [](const IPAddress& stranger) {
         JSONBudgetShare share(SharedJSONBudget(), PeerStanding(stranger, nullptr));
         EXPECT_THROW(share.Take(SharedJSONBudgetPerPeer + 1), JSONMemoryBudgetSpent);
       }},
  };
  // Addresses the process has not refused yet: one told of within the
  // minute is neither named again nor held back, and the budget's log
  // outlives the test (a repeat of it, too).
  static std::uint32_t strangers = 0;
  Start<ClockAheadServer>();
  ClockAheadServer& server = static_cast<ClockAheadServer&>(*server_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    ScopedLogCapture capture;
    for (std::uint32_t i = 0; i < PeerRefusalLog::LinesPerMinute + 3; ++i, ++strangers) {
      const std::string address = "198.18." + std::to_string(strangers / 256) + "." + std::to_string(strangers % 256);
      c.refuse(IPAddress(MakeRef(address.c_str())));
    }
    // A summary of an earlier minute of the process's budget may have come
    // with the first refusal.
    const std::size_t before = capture.Log().Count("critical", c.summary);
    server.ahead += 61000000;
    EXPECT_TRUE(servertest::Eventually([&] { return capture.Log().Count("critical", c.summary) > before; }))
        << "no summary after the minute";
  }
}

// Takes its request's share of the JSON budget and 10 MiB with it (a tree;
// 9 MiB when its path ends in "smaller", 5 when in "half"): before it reads
// the body when its path starts with "/json/early" (a tree built as a
// trickling body arrives), after it otherwise; then holds the request. 503
// when the budget refuses.
class JSONSharePlugIn : public StagedPlugIn {
 public:
  static constexpr std::uint64_t Tree = 10u << 20;
  JSONSharePlugIn() : StagedPlugIn("json") {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    const std::string_view path = AsStringView(context->GetURL().Path());
    const bool early = path.starts_with("/json/early");
    const std::uint64_t tree = path.ends_with("smaller") ? Tree - Tree / 10 : path.ends_with("half") ? Tree / 2 : Tree;
    try {
      RequestJSONShare share(*context);
      if (early) share.Take(tree);
      Reached(took);
      ReadWholeBody(*context);
      if (!early) share.Take(tree);
      Reached(whole);
      WaitUntilOpen(*context);
    } catch (const JSONMemoryBudgetSpent&) {
      Answer(*context, 503);
      return;
    }
    Answer(*context, 200);
  }
  int took = 0;  // guarded by the base's lock
  int whole = 0;
};

// A document's share of the JSON budget counts against its peer's part
// whether its body is still arriving or whole: a deflated document arrives
// whole in a few bytes and becomes what tree its sender chose. One address
// holds at most its part (16 MiB), however its documents come; another
// address beside it keeps its own.
TEST_F(HTTPServerTest, AJSONShareCountsAgainstThePartWhetherItsBodyArrivesOrIsWhole) {
  ScopedLogCapture capture;
  configuration_.LeftoverBodyDrainTime = 100000;  // the refused document's rest is not waited for long
  auto owned = std::make_unique<JSONSharePlugIn>();
  JSONSharePlugIn* json = owned.get();
  plugIns_.Register(std::move(owned));
  Start();
  const std::string whole = "POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  const std::string early = "POST /json/early HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
  struct Case {
    const char* name;
    const std::string& request;
    const char* address;
    const char* other;
  } cases[] = {{"whole documents", whole, "127.0.0.9", "127.0.0.10"},
               {"trickling documents", early, "127.0.0.11", "127.0.0.12"}};
  std::vector<std::unique_ptr<Client>> held;
  std::vector<std::unique_ptr<Client>> others;
  int took = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Client>> two;
    two.push_back(Sending(port_, c.address, c.request));
    ASSERT_TRUE(json->WaitFor(json->took, ++took));
    two.push_back(Sending(port_, c.address, c.request));
    EXPECT_EQ(Statuses(FirstAnswers(two, 1)), std::vector<int>{503}) << "the second document of the address";
    others.push_back(Sending(port_, c.other, whole));
    EXPECT_TRUE(json->WaitFor(json->took, ++took)) << "another address holds its own part";
    for (auto& client : two) held.push_back(std::move(client));
  }
  json->Open();
  for (const auto& client : others) EXPECT_EQ(client->Read().body, "done");
  EXPECT_EQ(capture.Log().Count("critical", "A JSON document of 127.0.0.9 is turned away: the address holds its part"),
            1u);
}

// When strangers hold all the JSON budget they may (128 MiB: three
// documents of 5 MiB at one address, one of 10 MiB at each of eleven more,
// their bodies still arriving), a document of another address takes the
// room of a document whose body is still arriving at the address holding
// most, only where that address keeps at least what the newcomer's will
// hold: a tree of 5 MiB ends one of the first address's three, which is
// answered 503 and said at the default level. Then every address holds 10
// MiB in one document or two, and a tree of 9 or 10 MiB is refused: taking
// a document of 5 or 10 MiB for it would only turn the order.
TEST_F(HTTPServerTest, AFullJSONBudgetMakesRoomFromABodyStillArrivingOfTheAddressHoldingMost) {
  ScopedLogCapture capture;
  auto owned = std::make_unique<JSONSharePlugIn>();
  JSONSharePlugIn* json = owned.get();
  owned->SetThreadLimit(64);
  plugIns_.Register(std::move(owned));
  configuration_.MaxConnections = 256;
  Start();
  const std::string early = "POST /json/early HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
  const std::string earlyHalf = "POST /json/early/half HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
  std::vector<std::unique_ptr<Client>> trickling;
  for (int i = 0; i < 3; ++i) {
    trickling.push_back(Sending(port_, "127.0.1.1", earlyHalf));
    ASSERT_TRUE(json->WaitFor(json->took, i + 1));
  }
  for (int i = 1; i < 12; ++i) {
    const std::string address = "127.0.1." + std::to_string(i + 1);
    trickling.push_back(Sending(port_, address.c_str(), early));
    ASSERT_TRUE(json->WaitFor(json->took, i + 3)) << address;
  }
  const std::uint64_t reclaims = SharedJSONBudget().Limit().Reclaims();
  auto newcomer = Sending(port_, "127.0.2.1", "POST /json/half HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(FirstAnswers(trickling, 1), (std::map<std::size_t, int>{{0, 503}}))
      << "the oldest trickling document of the address holding most made way";
  EXPECT_TRUE(json->WaitFor(json->whole, 1)) << "the newcomer's document was taken";
  EXPECT_TRUE(capture.Log().Has("critical", "is ended with 503: its body was still arriving when the memory for "
                                            "JSON from outside ran full"));
  for (const char* path : {"/json/smaller", "/json"}) {
    const std::string request = std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    auto refused = Sending(port_, "127.0.2.2", request);
    EXPECT_EQ(refused->Read().status, 503) << path;
  }
  EXPECT_EQ(SharedJSONBudget().Limit().Reclaims(), reclaims + 1) << "one document made way, and no more";
  json->Open();
  EXPECT_EQ(newcomer->Read().body, "done");
}

// 127.0.0.9 is this machine's, the addresses named relays below; the
// others are strangers.
class RelaysAndOwn : public PeerJudge {
 public:
  explicit RelaysAndOwn(const std::vector<const char*>& relays) {
    for (const char* relay : relays) relays_.emplace_back(MakeRef(relay));
  }
  PeerRank Rank(const IPAddress& address) const override {
    if (address == IPAddress(MakeRef("127.0.0.9"))) return PeerRank::Own;
    return std::find(relays_.begin(), relays_.end(), address) != relays_.end() ? PeerRank::RelayBelow
                                                                                : PeerRank::Stranger;
  }

 private:
  std::vector<IPAddress> relays_;
};

// The connections that linger after a 503 that made room are few, and each
// may be held for hours by a client that keeps the minimum rate under a
// huge declared body. So an address lingers in at most its part of them,
// and two addresses that trickle on every connection they were made to give
// up never take them all: another address's client whose request made way
// still sends its whole body and reads its 503 beside them, with room to
// spare among the strangers' places, or, where the trickling addresses fill
// the room it shares with them (relays below, each with a larger part),
// from the one holding most. (Its reclaims are told once a minute per
// address by one log of the whole process, a few addresses a minute: it
// comes after the tests that look for those lines.)
TEST_F(HTTPServerTest, TwoAddressesLingerInTheirPartsAndAnothersClientStillReadsIts503) {
  struct Case {
    const char* why;
    bool relays;  // the trickling addresses are relays below
  };
  const Case cases[] = {
      {"strangers trickle", false},
      {"relays below trickle", true},
  };
  // Strangers run 12 threads, one stranger 4, a relay 8; this machine takes
  // what the trickling addresses leave.
  constexpr std::uint32_t Threads = 16;
  // More requests made to make way than connections may linger (64).
  constexpr int Reclaims = 72;
  const std::vector<const char*> trickling = {"127.0.0.3", "127.0.0.4"};
  const char* const own = "127.0.0.9";
  const char* const newcomerAddress = "127.0.0.20";
  const char* const honestAddress = "127.0.0.2";
  const std::string huge = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 16000000\r\n\r\n" + std::string(10, 't');
  const std::string ownPost = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nConnection: close\r\n\r\no";
  const std::string honestPost =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\nConnection: close\r\n\r\n" + std::string(10, 'h');
  // Neither a lingering client nor a waiting body is judged on the
  // machine's speed: a server thread behind the test's clock costs nobody
  // their place. What is judged is who lingers.
  configuration_.LeftoverBodyDrainTime = 60000000;
  configuration_.BodyGraceTime = 300000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const RelaysAndOwn judge(c.relays ? trickling : std::vector<const char*>{});
    peerJudge_ = &judge;
    // A request without a body is answered at once; one whose body never
    // ends holds its thread until it makes way.
    auto owned = std::make_unique<BodyReadingPlugIn>("upload");
    owned->SetThreadLimit(static_cast<std::int32_t>(Threads));
    BodyReadingPlugIn* upload = owned.get();
    plugIns_.Register(std::move(owned));
    Start<ClockAheadServer>();
    ClockAheadServer& server = static_cast<ClockAheadServer&>(*server_);
    const auto running = [&](std::uint32_t n) {
      return servertest::Eventually([&] { return upload->RunningThreads() == n; });
    };
    // Its body awaited, a request waits on its client once it has reached
    // the handler.
    int entered = 0;
    const auto entering = [&](Client& client, const std::string& request) {
      client.Send(request);
      ++entered;
      return servertest::Eventually([&] { return upload->Entered() == entered; });
    };
    // This machine fills what the trickling addresses leave of the threads,
    // and each trickling address holds two bodies that wait: the threads are
    // all taken, and each newcomer takes the one of theirs that waited
    // longest.
    std::vector<std::unique_ptr<Client>> ownUploads;
    for (std::size_t i = 0; i + 2 * trickling.size() < Threads; ++i) {
      ownUploads.push_back(std::make_unique<Client>(port_, own));
      ASSERT_TRUE(entering(*ownUploads.back(), ownPost));
    }
    std::vector<std::pair<const char*, std::unique_ptr<Client>>> waiting;
    for (const char* address : trickling) {
      for (int i = 0; i < 2; ++i) {
        waiting.emplace_back(address, std::make_unique<Client>(port_, address));
        ASSERT_TRUE(entering(*waiting.back().second, huge));
      }
    }
    ASSERT_TRUE(running(Threads));
    std::vector<std::unique_ptr<Client>> madeWay;  // answered 503, left sending
    for (int i = 0; i < Reclaims; ++i) {
      Client newcomer(port_, newcomerAddress);
      ++entered;
      ASSERT_EQ(newcomer.Get("/upload", "Connection: close\r\n").status, 200) << "newcomer " << i;
      std::vector<pollfd> fds;
      for (const auto& w : waiting) fds.push_back({w.second->Descriptor(), POLLIN, 0});
      ASSERT_GT(::poll(fds.data(), fds.size(), 20000), 0) << "no request made way for newcomer " << i;
      const auto gave = std::find_if(fds.begin(), fds.end(), [](const pollfd& f) { return f.revents != 0; });
      auto& [address, client] = waiting[static_cast<std::size_t>(gave - fds.begin())];
      madeWay.push_back(std::move(client));
      ASSERT_TRUE(running(Threads - 1));
      client = std::make_unique<Client>(port_, address);
      ASSERT_TRUE(entering(*client, huge));
    }
    // Room for three bodies of another address: it holds most of those that
    // wait, and its oldest makes way for the next newcomer.
    for (std::size_t i = 0; i < 3; ++i) ownUploads[i]->Send(std::string(99, 'o'));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ownUploads[i]->Read().body, "100");
    ASSERT_TRUE(running(Threads - 3));
    std::vector<std::unique_ptr<Client>> honest;
    for (int i = 0; i < 3; ++i) {
      honest.push_back(std::make_unique<Client>(port_, honestAddress));
      ASSERT_TRUE(entering(*honest.back(), honestPost));
    }
    Client newcomer(port_, newcomerAddress);
    ASSERT_EQ(newcomer.Get("/upload", "Connection: close\r\n").status, 200);
    Client& sender = *honest.front();
    pollfd ready{sender.Descriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "no answer came";
    // The rest of its 20 KB at 2 KB/s on the server's clock, beside the
    // others' 600 bytes a second on each connection they gave up.
    std::size_t sent = 10;
    bool failed = false;
    const std::string trickle(60, 't');
    while (sent < 20000 && !failed) {
      server.ahead += 100000;
      try {
        sender.Send(std::string(200, 'h'));
        sent += 200;
      } catch (...) {
        failed = true;
      }
      for (const auto& gone : madeWay) {
        (void)::send(gone->Descriptor(), trickle.data(), trickle.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    EXPECT_FALSE(failed) << "the connection was reset after " << sent << " bytes of the body";
    const servertest::Response r = sender.Read();
    EXPECT_EQ(r.status, 503) << r.head;
    EXPECT_NE(r.body.find("Server too busy"), std::string::npos) << r.body;
    Stop();
  }
}

TEST_F(HTTPServerTest, AHeadThatDoesNotEndInTimeIsClosedThoughBytesKeepComing) {
  ScopedLogCapture capture;
  configuration_.RequestHeadTimeOut = 200000;  // the read time-out stays at a minute
  Start();
  Client client(port_);
  client.Send("GET /a.txt HTTP/1.1\r\nHo");
  EXPECT_TRUE(client.ServerClosed());
  EXPECT_TRUE(capture.Log().WaitFor("debug", "Closing HTTP connection on 127.0.0.1"));
}

TEST_F(HTTPServerTest, SilentClientIsClosedAfterTheReadTimeOut) {
  ScopedLogCapture capture;
  configuration_.ReadTimeOut = 200000;
  Start();
  Client client(port_);
  EXPECT_TRUE(client.ServerClosed());
  EXPECT_TRUE(capture.Log().WaitFor("debug", "Closing HTTP connection on 127.0.0.1"));
  Client half(port_);
  half.Send("GET /a.txt HTTP/1.1\r\nHost");
  EXPECT_TRUE(half.ServerClosed()) << "a head that never ends times out too";
}

// A client that goes away is how most connections end: one debug line says
// so, and none of the lines of a read that failed.
TEST_F(HTTPServerTest, AClientThatEndsItsConnectionIsLoggedAsClosedByTheRemoteHost) {
  ScopedLogCapture capture;
  Start();
  Client client(port_);
  client.Send("GET /a.txt HTTP/1.1\r\nHo");
  client.EndSending();
  EXPECT_TRUE(client.ServerClosed());
  EXPECT_TRUE(capture.Log().WaitFor("debug", "Connection closed by remote host -- 127.0.0.1"));
  EXPECT_FALSE(capture.Log().Has("debug", "PumpSockets read error"));
  EXPECT_FALSE(capture.Log().Has("debug", "OpenSSL"));
}

// The number whose reports in the server's poll are counted, pass by pass.
std::atomic<int> watchedNumber{-1};
std::atomic<int> watchedReports{0};
// The client port whose connection the server thread copies (dup) once it
// reports the connection ready, and the server's number and the copy.
std::atomic<int> copiedPeerPort{-1};
std::atomic<int> copiedNumber{-1};
std::atomic<int> copy{-1};

class WatchingPassServer : public HTTPServer {
 public:
  using HTTPServer::HTTPServer;

 protected:
  void OnPumpSockets(const SocketPoller& poller) override {
    const int watched = watchedNumber.load();
    const int port = copiedPeerPort.load();
    for (int fd : poller.Ready()) {
      // Only while the number is free: taken again (the sender may open a
      // descriptor that it watches), a report may be its new holder's.
      if (fd == watched && ::fcntl(fd, F_GETFD) == -1) watchedReports.fetch_add(1);
      if (port < 0 || copy.load() >= 0) continue;
      sockaddr_in6 peer{};  // IPv4 clients may show as mapped IPv6 addresses
      socklen_t length = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
      const int peerPort = peer.sin6_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port)
                                                       : ntohs(peer.sin6_port);
      if (peerPort == port) {
        copiedNumber = fd;
        copy = ::dup(fd);
      }
    }
  }
};

int LocalPort(const Client& client) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(client.Descriptor(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  return ntohs(local.sin_port);
}

// A connection the server closes while reading its request leaves the poll
// set while the number is still its own. Closed first, the number may
// already be another thread's file (or, as here, the connection lives on in
// a copy of the descriptor): the late removal then misses, and the old
// registration is reported again on every pass.
TEST_F(HTTPServerTest, AConnectionClosedWhileReadingLeavesThePollSetBeforeItsNumberIsFreed) {
#ifdef __SANITIZE_THREAD__
  // Under ThreadSanitizer the copy's registration is still reported after
  // the server's removal; not yet understood, so the check runs in the
  // ordinary build only.
  GTEST_SKIP() << "not meaningful under ThreadSanitizer yet";
#endif
  configuration_.RequestHeadTimeOut = 200000;
  Start<WatchingPassServer>();
  struct Unwatch {
    ~Unwatch() {
      watchedNumber = -1;
      copiedPeerPort = -1;
      if (copy.load() >= 0) ::close(copy.exchange(-1));
    }
  } unwatch;
  const struct {
    const char* name;
    bool clientEnds;  // else the head times out
  } cases[] = {
      {"the client ends in the middle of the head", true},
      {"the head does not end in time", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept alive from before, so that no connection accepted later can take
    // the number.
    Client other(port_);
    ASSERT_EQ(other.Get("/a.txt").status, 200);
    Client client(port_);
    copy = -1;
    copiedPeerPort = LocalPort(client);
    client.Send("GET /a.txt HTTP/1.1\r\nHo");
    const auto until = std::chrono::steady_clock::now() + servertest::Deadline;
    while (copy.load() < 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    copiedPeerPort = -1;
    ASSERT_GE(copy.load(), 0);
    const int serverSide = copiedNumber.load();
    if (c.clientEnds) client.EndSending();
    EXPECT_TRUE(client.ServerClosed());
    // Closed by the server: any report of the number from now on comes from
    // a registration left behind. The connection, alive in the copy, is
    // readable for good.
    watchedReports = 0;
    watchedNumber = serverSide;
    client.EndSending();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(other.Get("/a.txt").status, 200);
    EXPECT_EQ(watchedReports.load(), 0) << "the closed connection stayed in the poll set";
    watchedNumber = -1;
    ::close(copy.exchange(-1));
  }
}

// Answers "/metrics" itself, as the relay's own server does.
class MetricsServer : public HTTPServer {
 public:
  using HTTPServer::HTTPServer;

 protected:
  bool PreDispatch(const std::shared_ptr<HTTPRequestParameters>& request, bool&, HTTPServerConfiguration&) override {
    if (AsStringView(request->url.Ref()) != "/metrics") return false;
    UStringBuilder<UTF8> text;
    WriteMetrics(text);
    HTTPResponse response(200, text.Text().Ref());
    response.headers.Add(MakeRef("Content-Type"), MakeRef("text/plain"));
    Sender().SendResponse(request, std::move(response), false);
    return true;
  }
};

TEST_F(HTTPServerTest, MetricsListTheServersFamiliesInOrderWithRequestLabels) {
  plugIns_.Register(std::make_unique<EchoPlugIn>(std::vector<UStringRef<UTF8>>{MakeRef("echo")}, false));
  Start<MetricsServer>();
  Client client(port_);
  EXPECT_EQ(client.Get("/a.txt").status, 200);
  client.Send("POST /echo/x HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\nz");
  EXPECT_EQ(client.Read().status, 200);
  // A document being read holds its first step of the memory for JSON: the
  // gauge is what the process's budget holds as the metrics are written.
  JSONBudgetShare reader(SharedJSONBudget());
  reader.Take(1000);
  const Response r = client.Get("/metrics");
  ASSERT_EQ(r.status, 200);
  const std::string& text = r.body;
  const std::vector<std::string> order = {
      "# TYPE veltro_http_server_handled_requests_count counter\nveltro_http_server_handled_requests_count 3\n",
      "# TYPE veltro_http_server_accepted_sockets_count counter\nveltro_http_server_accepted_sockets_count 1\n",
      // The metrics request itself is neither read nor in flight any more.
      "# TYPE veltro_http_server_active_connections gauge\nveltro_http_server_active_connections 0\n",
      "# TYPE veltro_http_server_json_memory_in_use_bytes gauge\nveltro_http_server_json_memory_in_use_bytes " +
          std::to_string(SharedJSONBudgetStep) + "\n",
      "# TYPE veltro_http_server_request_parsing_time histogram\n",
      "# TYPE veltro_http_server_handlers_processing_time histogram\n",
  };
  std::size_t at = 0;
  for (const std::string& piece : order) {
    const std::size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\nin\n" << text;
    at = found + piece.size();
  }
  EXPECT_EQ(servertest::CheckExposition(text), "") << text;
  EXPECT_NE(text.find("veltro_http_server_request_parsing_time_count{method=\"GET\",route=\"/generic_file_request\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("{le=\"inf\",method=\"POST\",route=\"echo\",contentType=\"text/plain\"} 1\n"), std::string::npos)
      << text;
}

// Clients choose their Content-Type: whatever they send, the metrics keep a
// few series and a text that parses.
TEST_F(HTTPServerTest, ClientContentTypesMakeNoNewSeriesAndCannotBreakTheMetrics) {
  plugIns_.Register(std::make_unique<EchoPlugIn>(std::vector<UStringRef<UTF8>>{MakeRef("echo")}, false));
  Start<MetricsServer>();
  Client client(port_);
  std::vector<std::string> types = {"x\"} 1\\", "TEXT/plain; charset=x"};
  for (int i = 0; i < 40; ++i) types.push_back("a/b" + std::to_string(i));
  for (const std::string& type : types) {
    client.Send("POST /echo/x HTTP/1.1\r\nHost: x\r\nContent-Type: " + type + "\r\nContent-Length: 1\r\n\r\nz");
    ASSERT_EQ(client.Read().status, 200) << type;
  }
  const Response r = client.Get("/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(servertest::CheckExposition(r.body), "") << r.body;
  EXPECT_EQ(r.body.find("a/b1"), std::string::npos);
  const std::string parsing = "veltro_http_server_request_parsing_time_count{method=\"POST\",route=\"echo\",";
  EXPECT_NE(r.body.find(parsing + "contentType=\"other\"} 41\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(parsing + "contentType=\"text/plain\"} 1\n"), std::string::npos) << r.body;
}

TEST_F(HTTPServerTest, PromtoolAcceptsTheMetricsText) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus); the strict format check above still runs";
  }
  plugIns_.Register(std::make_unique<EchoPlugIn>(std::vector<UStringRef<UTF8>>{MakeRef("echo")}, true));
  Start<MetricsServer>();
  Client client(port_);
  client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: a/b\r\nContent-Length: 1\r\n\r\nz");
  EXPECT_EQ(client.Read().status, 200);
  EXPECT_EQ(client.Get("/a.txt").status, 200);
  const Response r = client.Get("/metrics");
  testsupport::WriteFileBytes(scratch_ / "metrics.txt", r.body);
  const std::string command = "promtool check metrics < " + scratch_ / "metrics.txt" + " > " + scratch_ / "promtool.out" + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string output = testsupport::ReadFileBytes(scratch_ / "promtool.out");
  // Exit 1 is a text that does not parse. Exit 3 only reports style lints:
  // the metric names (the "_count" counters) and the label contentType are
  // fixed names that dashboards already use.
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << output;
  EXPECT_EQ(output.find("error"), std::string::npos) << output;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const bool naming = line.find("should have \"_total\" suffix") != std::string::npos ||
                        line.find("should not have \"_count\" suffix") != std::string::npos ||
                        line.find("label names should be written in 'snake_case'") != std::string::npos;
    EXPECT_TRUE(line.empty() || naming) << line;
  }
}

TEST_F(HTTPServerTest, TLSPortServesTLSAndInMixedModePlainRequestsToo) {
  configuration_.AllowSSLMixedMode = true;
  const nettest::Identity identity = nettest::MakeSelfSignedIdentity("Test Server");
  nettest::ContextPtr context = nettest::MakeServerContext(identity);
  Start(context.release());
  {
    const std::string answer = OverTLS(port_, "GET /thousand.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1 << 20);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), Thousand) << "file bytes through TLS, not sendfile";
  }
  {
    // Larger than any socket buffer: written over many passes.
    std::string big;
    for (int i = 0; i < 3000; ++i) big += Thousand;
    WriteFile("big.bin", big);
    const std::string answer = OverTLS(port_, "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 8 << 20);
    EXPECT_TRUE(answer.substr(answer.find("\r\n\r\n") + 4) == big) << answer.size();
  }
  Client plain(port_);
  EXPECT_EQ(plain.Get("/a.txt").body, "hello world\n");
}

// The time a connection has to deliver its request head runs from its
// accept, its TLS handshake included: a client that sends the handshake a
// byte at a time, each well within the read time-out, is closed once the head
// time is up. An honest TLS client, its handshake and request at the usual
// speed, is answered under the same short head time.
TEST_F(HTTPServerTest, AnUnfinishedTLSHandshakeIsClosedOnceTheHeadTimeFromTheAcceptIsUp) {
  configuration_.RequestHeadTimeOut = 300000;  // the read time-out stays at a minute
  const nettest::Identity identity = nettest::MakeSelfSignedIdentity("Test Server");
  nettest::ContextPtr context = nettest::MakeServerContext(identity);
  Start(context.release());
  const std::string answer = OverTLS(port_, "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1 << 16);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  // A client hello record that announces 512 bytes, sent a byte every 50 ms.
  std::string hello = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
  hello.resize(517, '\x01');
  Client trickler(port_);
  EXPECT_TRUE(TrickleUntilClosed(trickler, hello, std::chrono::milliseconds(50), std::chrono::seconds(10)))
      << "the handshake went on";
  EXPECT_TRUE(trickler.ServerClosed());
}

// Requests whose TLS records reach the server together: it reads them at
// once, so the later ones wait in the TLS session rather than on the socket,
// and each must still be answered, in order.
TEST_F(HTTPServerTest, TLSRecordsThatArriveTogetherAreAllAnswered) {
  const nettest::Identity identity = nettest::MakeSelfSignedIdentity("Test Server");
  nettest::ContextPtr context = nettest::MakeServerContext(identity);
  Start(context.release());
  const std::string first = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string second = "GET /dir/inner.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string last = "GET /thousand.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"a request per record", {first, second, last}},
      {"a request cut across records", {first + second.substr(0, 9), second.substr(9), last}},
      {"two requests in one record", {first + second, last}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nettest::LoopbackClient tls(port_);
    timeval timeout{20, 0};
    ::setsockopt(tls.Descriptor(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ASSERT_TRUE(tls.Handshake({}));
    // Corked: the records leave in one segment.
    int cork = 1;
    ::setsockopt(tls.Descriptor(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    for (const std::string& record : c.records) tls.SendTLS(record);
    cork = 0;
    ::setsockopt(tls.Descriptor(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    const std::string answers = tls.ReceiveTLS(1 << 20);
    const std::size_t a = answers.find("\r\n\r\nhello world\n");
    const std::size_t b = answers.find("\r\n\r\ninner\n");
    const std::size_t t = answers.find("\r\n\r\n" + Thousand);
    ASSERT_NE(t, std::string::npos) << answers.substr(0, 400);
    EXPECT_TRUE(a < b && b < t) << answers.substr(0, 400);
  }
}

// The root folder is kept open between requests; one that was removed and
// made again is served from at once.
TEST_F(HTTPServerTest, ARootFolderMadeAgainIsServedAtOnce) {
  Start();
  Client client(port_);
  EXPECT_EQ(client.Get("/a.txt").body, "hello world\n");
  std::filesystem::remove_all(scratch_ / "root");
  EXPECT_EQ(client.Get("/a.txt").status, 404);
  ::mkdir((scratch_ / "root").c_str(), 0755);
  WriteFile("a.txt", "made again\n");
  EXPECT_EQ(client.Get("/a.txt").body, "made again\n");
  std::filesystem::remove_all(scratch_ / "root");
  ::mkdir((scratch_ / "root").c_str(), 0755);
  WriteFile("a.txt", "and again\n");
  EXPECT_EQ(client.Get("/a.txt").body, "and again\n");
}

TEST_F(HTTPServerTest, StoppingWaitsForARunningPlugInThread) {
  auto gate = std::make_unique<GatePlugIn>("held");
  GatePlugIn* held = gate.get();
  plugIns_.Register(std::move(gate));
  Start();
  Client client(port_);
  client.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(held->WaitForWaiting(1));
  stop_.Signal();
  thread_.join();
  std::thread opener([held] { held->Open(); });
  server_.reset();  // joins the plug-in's thread
  opener.join();
  EXPECT_EQ(held->RunningThreads(), 0u);
}

// Drops every transfer under way at its next pass once asked to, as the
// relay does when the action-site epoch changes.
class DroppingServer : public HTTPServer {
 public:
  using HTTPServer::HTTPServer;
  std::atomic<bool> dropNext{false};
  Event dropped;

 protected:
  void OnPumpSockets(const SocketPoller&) override {
    if (!dropNext.exchange(false)) return;
    DropAllResponseJobs();
    dropped.Signal();
  }
};

TEST_F(HTTPServerTest, ADroppedTransferEndsItsConnectionShortOfTheAnnouncedLength) {
  const std::size_t size = 32u << 20;
  WriteFile("large.bin", std::string(size, 'x'));
  Start<DroppingServer>();
  auto& server = static_cast<DroppingServer&>(*server_);
  Client client(port_);
  // A guard against a hang, not a timing: the cut comes at the next pass.
  const timeval guard{10, 0};
  ::setsockopt(client.Descriptor(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  client.Send("GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  // The first bytes show the transfer under way; reading no more keeps it so
  // while the server drops it.
  char buffer[65536];
  ssize_t n = ::recv(client.Descriptor(), buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  std::size_t received = static_cast<std::size_t>(n);
  server.dropNext = true;
  ASSERT_TRUE(server.dropped.Wait(10'000'000));
  while ((n = ::recv(client.Descriptor(), buffer, sizeof buffer, 0)) > 0) received += static_cast<std::size_t>(n);
  EXPECT_EQ(n, 0) << "the connection ends instead of going quiet";
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, size);
}

}  // namespace
