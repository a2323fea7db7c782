#include "http/client/HTTPRequestSender.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "http/client/CurlError.h"
#include "support/LoopbackHTTPServer.h"
#include "support/TestPKI.h"
#include "support/TestSupport.h"

namespace {

using testsupport::LoopbackHTTPServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

// Collects a response.
class RecordingReceiver : public HTTPResponseReceiver {
 public:
  void Status(std::uint32_t code, UStringRef<UTF8> reason) override {
    status = code;
    this->reason.assign(AsStringView(reason));
  }
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override {
    headers.emplace_back(std::string(AsStringView(name)), std::string(AsStringView(value)));
  }
  DataReceiver& EndOfHeaders() override { return sink; }
  void End() override { ended = true; }

  std::string Find(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "<absent>";
  }

  std::uint32_t status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  StringReceiver sink{&body};
  bool ended = false;
};

// A body of `size` bytes made on the fly, never held whole.
class PatternReader : public DataReader {
 public:
  explicit PatternReader(std::uint64_t size) : left_(size) {}
  bool AtEnd() override { return left_ == 0; }
  void Read(ByteCursor& cursor) override {
    while (left_ > 0 && !cursor.IsFull()) {
      *cursor.current++ = static_cast<std::uint8_t>(position_ * 13);
      sum_ += static_cast<std::uint8_t>(position_ * 13);
      ++position_;
      --left_;
    }
  }
  std::uint64_t Sum() const { return sum_; }

 private:
  std::uint64_t left_;
  std::uint64_t position_ = 0;
  std::uint64_t sum_ = 0;
};

class StringReader : public DataReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  void Rewind() override { at_ = 0; }
  bool AtEnd() override { return at_ == s_.size(); }
  void Read(ByteCursor& cursor) override {
    const std::size_t n = std::min<std::size_t>(cursor.Remaining(), s_.size() - at_);
    std::memcpy(cursor.current, s_.data() + at_, n);
    cursor.current += n;
    at_ += n;
  }

 private:
  std::string s_;
  std::size_t at_ = 0;
};

HTTPRequestOptions FastOptions() {
  HTTPRequestOptions o;
  o.userAgent = CopiedUString<UTF8>(MakeRef("VLTRelay-test"));
  o.connectTimeout = 10'000'000;
  return o;
}

// Waits until the sender's connection shows one of `events` (its server's
// end, or anything its server sent after the answer), at the latest by
// `deadline`: whether it did. The tests about kept connections have the
// server's end in before the next request goes out.
bool ServersEndArrives(const HTTPRequestSender& sender, short events,
                       std::chrono::steady_clock::time_point deadline) {
  pollfd end{sender.Socket(), events, 0};
  while ((end.revents & events) == 0 && std::chrono::steady_clock::now() < deadline) ::poll(&end, 1, 100);
  return (end.revents & events) != 0;
}

TEST(HTTPRequestSenderTest, GetDeliversStatusHeadersAndBody) {
  LoopbackHTTPServer server([](const RecordedRequest&) {
    return LoopbackHTTPServer::Answer(200, "OK", "hello world", "X-Thing: a b\r\n");
  });
  HTTPRequestOptions options = FastOptions();
  HTTPRequestSender sender(options);
  RecordingReceiver r;
  sender.Perform(HTTPMethod::Get, MakeRef(server.URL("/path?q=1")), {}, EmptyDataReader::Instance(), 0, r);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.Find("X-Thing"), "a b");
  EXPECT_EQ(r.body, "hello world");
  EXPECT_TRUE(r.ended);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/path?q=1");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "VLTRelay-test");
  EXPECT_EQ(requests[0].headers.count("expect"), 0u);
  EXPECT_EQ(requests[0].headers.count("content-type"), 0u);
}

TEST(HTTPRequestSenderTest, PostContentTypeComesFromTheCallerOrTheSender) {
  LoopbackHTTPServer server([](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", ""); });
  struct Case {
    HTTPRequestHeaders headers;
    std::string body;
    std::string expected;
  } cases[] = {
      {{}, "abc", "application/octet-stream"},
      {{{"content-TYPE", "text/xml"}}, "abc", "text/xml"},
      {{}, "", "<absent>"},
  };
  HTTPRequestOptions options = FastOptions();
  HTTPRequestSender sender(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    StringReader body(c.body);
    RecordingReceiver r;
    sender.Perform(HTTPMethod::Post, MakeRef(server.URL("/post")), c.headers, body, c.body.size(), r);
    const RecordedRequest last = server.Requests().back();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.body, c.body);
    const auto it = last.headers.find("content-type");
    EXPECT_EQ(it == last.headers.end() ? "<absent>" : it->second, c.expected);
  }
}

TEST(HTTPRequestSenderTest, LargeBodyStreamsBeyondThePostBuffer) {
  LoopbackHTTPServer server([](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", "done"); },
                            16);
  HTTPRequestOptions options = FastOptions();
  HTTPRequestSender sender(options);
  const std::uint64_t size = 5 * 1024 * 1024 + 17;  // five post buffers and a bit
  PatternReader body(size);
  RecordingReceiver r;
  sender.Perform(HTTPMethod::Put, MakeRef(server.URL("/upload")), {}, body, size, r);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "done");
  const RecordedRequest last = server.Requests().back();
  EXPECT_EQ(last.method, "PUT");
  EXPECT_EQ(last.bodySize, size);
  EXPECT_EQ(last.bodySum, body.Sum());
}

TEST(HTTPRequestSenderTest, LargeDownloadArrivesWhole) {
  LoopbackHTTPServer server([](const RecordedRequest&) {
    ScriptedResponse s;
    s.head = "HTTP/1.1 200 OK";
    s.generatedBodySize = 3 * 1024 * 1024 + 5;
    return s;
  });
  HTTPRequestOptions options = FastOptions();
  HTTPRequestSender sender(options);
  RecordingReceiver r;
  sender.Perform(HTTPMethod::Get, MakeRef(server.URL("/big")), {}, EmptyDataReader::Instance(), 0, r);
  ASSERT_EQ(r.body.size(), 3u * 1024 * 1024 + 5);
  for (std::size_t i : {std::size_t{0}, std::size_t{262143}, r.body.size() - 1}) {
    EXPECT_EQ(r.body[i], static_cast<char>((i % (256 * 1024)) * 7)) << i;
  }
}

TEST(HTTPRequestSenderTest, ResponsesWithoutBodyAndRedirects) {
  LoopbackHTTPServer server([&](const RecordedRequest& q) {
    if (q.target == "/moved") {
      return LoopbackHTTPServer::Answer(302, "Found", "", "Location: /final\r\n");
    }
    if (q.target == "/empty") return LoopbackHTTPServer::Answer(204, "No Content", "");
    return LoopbackHTTPServer::Answer(200, "Fine", "final", "X-Final: yes\r\n");
  });
  HTTPRequestOptions options = FastOptions();
  HTTPRequestSender sender(options);
  RecordingReceiver moved;
  sender.Perform(HTTPMethod::Get, MakeRef(server.URL("/moved")), {}, EmptyDataReader::Instance(), 0, moved);
  EXPECT_EQ(moved.status, 200u);
  EXPECT_EQ(moved.reason, "Fine");
  EXPECT_EQ(moved.Find("X-Final"), "yes");
  EXPECT_EQ(moved.Find("Location"), "<absent>");

  for (HTTPMethod m : {HTTPMethod::Head, HTTPMethod::Get}) {
    RecordingReceiver r;
    sender.Perform(m, MakeRef(server.URL(m == HTTPMethod::Head ? "/final" : "/empty")), {},
                   EmptyDataReader::Instance(), 0, r);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(r.ended);
  }
  EXPECT_EQ(server.Requests().back().method, "GET");  // HEAD did not stick to the reused sender
}

TEST(HTTPRequestSenderTest, ReusedSenderForgetsCredentialsAndRange) {
  LoopbackHTTPServer server([](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", "0123456789"); });
  HTTPRequestOptions options = FastOptions();
  options.userName = CopiedUString<UTF8>(MakeRef("alice"));
  options.password = CopiedUString<UTF8>(MakeRef("s3cret"));
  options.range = CopiedUString<UTF8>(MakeRef("0-3"));
  HTTPRequestSender sender(options);
  RecordingReceiver first;
  sender.Perform(HTTPMethod::Get, MakeRef(server.URL("/a")), {}, EmptyDataReader::Instance(), 0, first);
  options.userName = CopiedUString<UTF8>();
  options.password = CopiedUString<UTF8>();
  options.range = CopiedUString<UTF8>();
  RecordingReceiver second;
  sender.Perform(HTTPMethod::Get, MakeRef(server.URL("/b")), {}, EmptyDataReader::Instance(), 0, second);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.count("authorization"), 1u);
  EXPECT_EQ(requests[0].headers.at("range"), "bytes=0-3");
  EXPECT_EQ(requests[1].headers.count("authorization"), 0u);
  EXPECT_EQ(requests[1].headers.count("range"), 0u);
  EXPECT_EQ(requests[1].connection, requests[0].connection);  // the connection was reused
}

// Without redirects or a proxy the sender hands the library the path and
// query apart from the URL. The server must see the very bytes it sees when
// the library is given the whole URL, and a reused sender must not send one
// request's path with the next.
TEST(HTTPRequestSenderTest, RequestTargetGivenApartSendsTheSameRequest) {
  LoopbackHTTPServer server([](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", "fine"); });
  HTTPRequestOptions options = FastOptions();
  HTTPRequestSender sender(options);
  const std::vector<std::string> targets = {"/cgi-bin/register.exe?RequestType=RegisterMe60&Body=17&x=%41+b",
                                            "/plain", "/a//b/?c=/d", "/q?x=1?y=2"};
  for (const std::string& target : targets) {
    for (const bool follow : {true, false}) {
      options.followRedirects = follow;
      RecordingReceiver r;
      sender.Perform(HTTPMethod::Get, MakeRef(server.URL(target)), {{"X-Extra", "1"}}, EmptyDataReader::Instance(), 0,
                     r);
      EXPECT_EQ(r.body, "fine");
    }
  }
  // Paths the library rewrites (dot segments) or that carry a fragment go to
  // it whole, after requests that did not.
  const std::vector<std::pair<std::string, std::string>> rewritten = {
      {"/c/./d/../e?y=2", "/c/e?y=2"}, {"/f?z=3#part", "/f?z=3"}, {"/g", "/g"}};
  options.followRedirects = false;
  for (const auto& [asked, sent] : rewritten) {
    RecordingReceiver r;
    sender.Perform(HTTPMethod::Get, MakeRef(server.URL(asked)), {}, EmptyDataReader::Instance(), 0, r);
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), targets.size() * 2 + rewritten.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(requests[2 * i].target, targets[i]);
    EXPECT_EQ(requests[2 * i + 1].head, requests[2 * i].head) << targets[i];
  }
  for (std::size_t i = 0; i < rewritten.size(); ++i)
    EXPECT_EQ(requests[targets.size() * 2 + i].target, rewritten[i].second) << rewritten[i].first;
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HTTPRequestSenderTest, MultiLineHeaderValuesAreFolded) {
  LoopbackHTTPServer server([](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", ""); });
  HTTPRequestOptions options = FastOptions();
  HTTPRequestSender sender(options);
  RecordingReceiver r;
  sender.Perform(HTTPMethod::Get, MakeRef(server.URL()), {{"X-Lines", "one\r\nInjected: yes\ntwo\n"}},
                 EmptyDataReader::Instance(), 0, r);
  const RecordedRequest q = server.Requests().back();
  EXPECT_NE(q.head.find("X-Lines: one\r\n\tInjected: yes\r\n\ttwo\r\n"), std::string::npos) << q.head;
  EXPECT_EQ(q.headers.count("injected"), 0u);
}

TEST(HTTPRequestSenderTest, FailuresBecomeCurlErrors) {
  int closedPort;
  {
    LoopbackHTTPServer gone([](const RecordedRequest&) { return ScriptedResponse{}; });
    closedPort = gone.Port();
  }
  HTTPRequestOptions options = FastOptions();
  HTTPRequestSender sender(options);
  RecordingReceiver r;
  try {
    sender.Perform(HTTPMethod::Get, MakeRef("http://127.0.0.1:" + std::to_string(closedPort) + "/"), {},
                   EmptyDataReader::Instance(), 0, r);
    FAIL();
  } catch (const curl::Error& e) {
    EXPECT_EQ(e.Code(), 7);
    EXPECT_EQ(std::string(AsStringView(e.Message())).rfind("HTTP Error 7: Couldn't connect to server: ", 0), 0u);
  }

  // A server that answers nothing within the inactivity limit.
  std::atomic<bool> release{false};
  LoopbackHTTPServer stalled([&](const RecordedRequest&) {
    ScriptedResponse s = LoopbackHTTPServer::Answer(200, "OK", "late");
    s.holdUntil = &release;
    return s;
  });
  options.inactivityTimeout = 300'000;
  try {
    sender.Perform(HTTPMethod::Get, MakeRef(stalled.URL()), {}, EmptyDataReader::Instance(), 0, r);
    FAIL();
  } catch (const curl::Error& e) {
    EXPECT_EQ(e.Code(), 28);
    EXPECT_EQ(std::string(AsStringView(e.Message())), "HTTP Error 28: Timeout was reached");
  }
  release = true;

  // The sender is usable again after a failure. The short limit was the
  // stalled server's: a server merely slow to start on a busy machine must
  // not fail this exchange.
  options.inactivityTimeout = DefaultInactivityTimeout;
  LoopbackHTTPServer fine([](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", "again"); });
  RecordingReceiver ok;
  sender.Perform(HTTPMethod::Get, MakeRef(fine.URL()), {}, EmptyDataReader::Instance(), 0, ok);
  EXPECT_EQ(ok.body, "again");
}

// Senders started at once and carried by one loop on one thread, as the
// notifications to child relays are: each ends with its own answer or
// failure, whatever the others do. The status is known as soon as the head
// is in: a body that never comes does not hold it. A body beyond the post
// buffer goes whole.
TEST(HTTPRequestSenderTest, StartedSendersAreCarriedByTheirOwnersLoop) {
  std::atomic<bool> release{false};
  const std::string large(3 * 1024 * 1024 + 5, 'x');
  LoopbackHTTPServer server(
      [&](const RecordedRequest& q) {
        ScriptedResponse s = LoopbackHTTPServer::Answer(200, "OK", "fine");
        if (q.target == "/refused") s = LoopbackHTTPServer::Answer(503, "Busy", "later");
        if (q.target == "/headonly") s.head = "HTTP/1.1 200 OK\r\nContent-Length: 10", s.body.clear();
        if (q.target == "/silent") s.holdUntil = &release;
        return s;
      },
      16);
  int closedPort;
  {
    LoopbackHTTPServer gone([](const RecordedRequest&) { return ScriptedResponse{}; });
    closedPort = gone.Port();
  }
  struct Case {
    std::string url;
    std::string body;
    std::uint32_t status;  // 0: fails
    std::int32_t error;    // the failure's transfer code
  };
  const Case cases[] = {
      {server.URL("/ok"), "news", 200, 0},
      {server.URL("/refused"), "news", 503, 0},
      {server.URL("/large"), large, 200, 0},
      {server.URL("/headonly"), "news", 200, 0},
      {server.URL("/silent"), "news", 0, CURLE_OPERATION_TIMEDOUT},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", "news", 0, CURLE_COULDNT_CONNECT},
  };
  constexpr std::size_t Count = std::size(cases);
  // The silent server fails by its inactivity limit, a second. The servers
  // that answer get the usual limit: on a busy machine the stand-in's thread
  // may take a second to answer, which says nothing of the loop. A sender
  // that held the loop would hold it until its own limit: no step may take
  // that long.
  constexpr std::int64_t SilentLimit = 1'000'000;
  std::vector<HTTPRequestOptions> options(Count, FastOptions());
  std::vector<std::unique_ptr<HTTPRequestSender>> senders;
  for (std::size_t i = 0; i < Count; ++i) {
    const Case& c = cases[i];
    options[i].inactivityTimeout = c.error == CURLE_OPERATION_TIMEDOUT ? SilentLimit : DefaultInactivityTimeout;
    senders.push_back(std::make_unique<HTTPRequestSender>(options[i]));
    const auto* body = reinterpret_cast<const std::uint8_t*>(c.body.data());
    senders.back()->Start(HTTPMethod::Post, MakeRef(c.url), {}, body, body + c.body.size());
  }
  std::uint32_t statuses[Count] = {};
  std::int32_t errors[Count] = {};
  bool ended[Count] = {};
  std::vector<pollfd> sockets;
  std::vector<std::size_t> firsts;
  std::chrono::steady_clock::duration longestStep{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::count(ended, ended + Count, false) != 0 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < Count; ++i) {
      if (ended[i]) continue;
      const auto stepped = std::chrono::steady_clock::now();
      struct Timed {
        std::chrono::steady_clock::time_point from;
        std::chrono::steady_clock::duration& longest;
        ~Timed() { longest = std::max(longest, std::chrono::steady_clock::now() - from); }
      } timed{stepped, longestStep};
      try {
        const std::span<const pollfd> ready =
            firsts.empty() ? std::span<const pollfd>() : std::span(sockets).subspan(firsts[i], firsts[i + 1] - firsts[i]);
        if (senders[i]->Step(ready)) {
          statuses[i] = senders[i]->StatusCode();
          ended[i] = true;
        }
      } catch (const curl::Error& e) {
        errors[i] = e.Code();
        ended[i] = true;
      }
    }
    sockets.clear();
    firsts.clear();
    std::int64_t within = 1'000'000;
    for (std::size_t i = 0; i < Count; ++i) {
      firsts.push_back(sockets.size());
      if (ended[i]) continue;
      senders[i]->WaitingFor(sockets);
      within = std::min(within, senders[i]->NextStepWithin());
    }
    firsts.push_back(sockets.size());
    ::poll(sockets.data(), sockets.size(), static_cast<int>((within + 999) / 1000));
  }
  release = true;
  EXPECT_LT(longestStep, std::chrono::microseconds(SilentLimit)) << "a sender held the loop";
  for (std::size_t i = 0; i < Count; ++i) {
    SCOPED_TRACE(cases[i].url);
    EXPECT_TRUE(ended[i]);
    EXPECT_EQ(statuses[i], cases[i].status);
    EXPECT_EQ(errors[i], cases[i].error);
  }
  for (const RecordedRequest& request : server.Requests()) {
    SCOPED_TRACE(request.target);
    EXPECT_EQ(request.bodySize, request.target == "/large" ? large.size() : 4u);
  }
}

// The final head is the answer of a started sender, whatever befalls the
// body after it: its owner wants the status only, so a server that answered
// 200 and then closed short has answered (a child relay counted as failed
// would be sent its news again). The client steps only once the server has
// closed, so the head and the cut meet it in one step.
TEST(HTTPRequestSenderTest, AStartedSenderKeepsTheFinalHeadThoughTheBodyIsCutAfterIt) {
  struct Case {
    const char* name;
    const char* head;
    const char* body;
  };
  const Case cases[] = {
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 10", "abc"},
      {"a chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "5\r\nab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> release{false};
    LoopbackHTTPServer server([&](const RecordedRequest&) {
      ScriptedResponse s;
      s.head = c.head;
      s.body = c.body;
      s.closeAfter = true;
      s.holdUntil = &release;
      return s;
    });
    HTTPRequestOptions options = FastOptions();
    HTTPRequestSender sender(options);
    const std::string body = "news";
    const auto* begin = reinterpret_cast<const std::uint8_t*>(body.data());
    sender.Start(HTTPMethod::Post, MakeRef(server.URL("/notify")), {}, begin, begin + body.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<pollfd> sockets;
    auto waitForSockets = [&] {
      sockets.clear();
      sender.WaitingFor(sockets);
      const std::int64_t within = std::min<std::int64_t>(sender.NextStepWithin(), 100'000);
      ::poll(sockets.data(), sockets.size(), static_cast<int>((within + 999) / 1000));
    };
    bool answered = false;
    // On until the server has the whole request.
    while (server.Requests().empty() && std::chrono::steady_clock::now() < deadline) {
      ASSERT_FALSE(sender.Step(sockets));
      waitForSockets();
    }
    ASSERT_EQ(server.Requests().size(), 1u);
    release = true;
    // The server's end is in behind its answer.
    ASSERT_TRUE(ServersEndArrives(sender, POLLRDHUP, deadline));
    try {
      waitForSockets();
      while (!answered && std::chrono::steady_clock::now() < deadline) {
        answered = sender.Step(sockets);
        if (!answered) waitForSockets();
      }
      ASSERT_TRUE(answered);
      EXPECT_EQ(sender.StatusCode(), 200u);
    } catch (const curl::Error& e) {
      ADD_FAILURE() << "the answered exchange failed: " << e.Code();
    }
  }
}

// A started exchange times the server's answer: from its request gone out,
// the body whole, to the final head. A server that answers a while after
// the request came is timed at least that while, and never more than the
// whole exchange took. (The transfer library's own start-of-transfer time
// is taken as a POST's body starts out, and said next to nothing here.)
TEST(HTTPRequestSenderTest, AStartedExchangeTimesTheServersAnswerFromItsRequest) {
  constexpr std::chrono::milliseconds ServerTakes(300);
  LoopbackHTTPServer server([&](const RecordedRequest&) {
    ScriptedResponse s = LoopbackHTTPServer::Answer(200, "OK", "");
    s.answerAfter = ServerTakes;
    return s;
  });
  HTTPRequestOptions options = FastOptions();
  HTTPRequestSender sender(options);
  EXPECT_EQ(sender.AnswerTook(), -1) << "timed before anything was sent";
  const std::string body(2048, 'n');
  const auto* begin = reinterpret_cast<const std::uint8_t*>(body.data());
  const auto started = std::chrono::steady_clock::now();
  sender.Start(HTTPMethod::Post, MakeRef(server.URL("/notify")), {}, begin, begin + body.size());
  const auto deadline = started + std::chrono::seconds(60);
  std::vector<pollfd> sockets;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    answered = sender.Step(sockets);
    if (answered) break;
    sockets.clear();
    sender.WaitingFor(sockets);
    const std::int64_t within = std::min<std::int64_t>(sender.NextStepWithin(), 100'000);
    ::poll(sockets.data(), sockets.size(), static_cast<int>((within + 999) / 1000));
  }
  const auto whole =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(answered);
  EXPECT_EQ(sender.StatusCode(), 200u);
  const std::int64_t took = sender.AnswerTook();
  EXPECT_GE(took, std::chrono::duration_cast<std::chrono::microseconds>(ServerTakes).count());
  EXPECT_LE(took, whole);
}

// A carrier thread that could not run for a while (a busy machine) steps
// its exchange after the inactivity limit has passed, with the server's
// answer waiting in the socket: the bytes came within the limit, so the
// exchange has its answer. Only a server that sent nothing is inactive.
TEST(HTTPRequestSenderTest, AnAnswerWaitingInTheSocketIsTakenThoughTheCarrierStepsLate) {
  // The limit holds for the request going out too, which the loopback
  // server, on a busy machine, may take some hundreds of milliseconds to
  // read: seconds leave that part to the machine, and the late step past it
  // is the test's own.
  constexpr std::int64_t Limit = 2'000'000;
  LoopbackHTTPServer server([&](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", "late"); });
  HTTPRequestOptions options = FastOptions();
  options.inactivityTimeout = Limit;
  HTTPRequestSender sender(options);
  const std::string body(2048, 'n');
  const auto* begin = reinterpret_cast<const std::uint8_t*>(body.data());
  sender.Start(HTTPMethod::Post, MakeRef(server.URL("/notify")), {}, begin, begin + body.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<pollfd> sockets;
  // Stepped as a carrier steps it until the request is out; then the
  // carrier only waits until the answer is there, without stepping.
  while (server.Requests().empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(sender.Step(sockets)) << "answered before the server had the request";
    sockets.clear();
    sender.WaitingFor(sockets);
    ::poll(sockets.data(), sockets.size(), 10);
  }
  ASSERT_FALSE(server.Requests().empty());
  sockets.clear();
  sender.WaitingFor(sockets);
  ASSERT_FALSE(sockets.empty());
  const auto readable = [&] {
    for (pollfd& p : sockets) p.revents = 0;
    return ::poll(sockets.data(), sockets.size(), 10) > 0 &&
           std::any_of(sockets.begin(), sockets.end(), [](const pollfd& p) { return (p.revents & POLLIN) != 0; });
  };
  while (!readable() && std::chrono::steady_clock::now() < deadline) {
  }
  // The limit passes with the answer unread.
  const auto limitOver = std::chrono::steady_clock::now() + std::chrono::microseconds(2 * Limit);
  while (std::chrono::steady_clock::now() < limitOver) (void)readable();
  bool answered = false;
  EXPECT_NO_THROW(answered = sender.Step(sockets));
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    sockets.clear();
    sender.WaitingFor(sockets);
    ::poll(sockets.data(), sockets.size(), 10);
    answered = sender.Step(sockets);
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(sender.StatusCode(), 200u);
}

class StopAfter : public Interruptor {
 public:
  void Check() override {
    if (stop) throw StopRequest();
  }
  std::atomic<bool> stop{false};
};

// A stop ends the transfer as a stop, never as a transfer failure, whether
// it meets the transfer waiting or as the answer arrives (where the library
// itself runs the check and would call it a write error).
TEST(HTTPRequestSenderTest, InterruptorStopsATransferAsAStop) {
  for (const bool answerHeld : {true, false}) {
    SCOPED_TRACE(answerHeld ? "stopped while waiting" : "stopped as the answer arrives");
    std::atomic<bool> release{false};
    StopAfter stopper;
    LoopbackHTTPServer server([&](const RecordedRequest&) {
      ScriptedResponse s;
      s.head = "HTTP/1.1 200 OK";
      s.generatedBodySize = 64 << 20;
      if (answerHeld) s.holdUntil = &release;
      stopper.stop = true;  // the request has arrived: ask the client to stop
      return s;
    });
    HTTPRequestOptions options = FastOptions();
    options.interruptor = &stopper;
    options.inactivityTimeout = 0;
    HTTPRequestSender sender(options);
    RecordingReceiver r;
    try {
      sender.Perform(HTTPMethod::Get, MakeRef(server.URL()), {}, EmptyDataReader::Instance(), 0, r);
      ADD_FAILURE() << "the transfer was not stopped";
    } catch (const StopRequest&) {
    } catch (const curl::Error& e) {
      ADD_FAILURE() << "stopped as a failure: " << AsStringView(e.Message());
    }
    release = true;
  }
}

}  // namespace

namespace {

std::uint32_t BigEndian32(const std::string& s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

TEST(HTTPRequestSenderTest, ArrivalTimesGoBackOnlyWhenTheServerAsksExactly) {
  struct Case {
    const char* header;
    bool expectRecords;
  } cases[] = {{"x-vlt-sendbackchannel: 1", true}, {"X-VLT-SendBackChannel: 1", false}, {"x-vlt-other: 1", false}};
  const std::uint64_t size = 2 * 1024 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::string captured;
    std::string throttleHeader;
    {
      LoopbackHTTPServer server([&](const RecordedRequest& q) {
        throttleHeader = q.headers.count("x-vlt-dynamic-enabled") ? q.headers.at("x-vlt-dynamic-enabled") : "";
        ScriptedResponse s;
        s.head = std::string("HTTP/1.1 200 OK\r\n") + c.header;
        s.generatedBodySize = size;
        s.captureAfter = &captured;
        return s;
      });
      HTTPRequestOptions options = FastOptions();
      options.dynamicThrottle.enabled = true;
      options.dynamicThrottle.maxBytesPerSecond = 1000;
      HTTPRequestSender sender(options);
      RecordingReceiver r;
      sender.Perform(HTTPMethod::Get, MakeRef(server.URL("/dl")), {}, EmptyDataReader::Instance(), 0, r);
      EXPECT_EQ(r.body.size(), size);
    }  // the sender closes the connection, the server ends its capture
    EXPECT_EQ(throttleHeader, "1");
    if (!c.expectRecords) {
      EXPECT_EQ(captured, "");
      continue;
    }
    ASSERT_GE(captured.size(), 9u);
    EXPECT_EQ(captured[0], '\0');
    ASSERT_EQ((captured.size() - 1) % 8, 0u);
    std::uint64_t total = 0;
    for (std::size_t at = 1; at < captured.size(); at += 8) total += BigEndian32(captured, at);
    EXPECT_EQ(total, size);
  }
}

}  // namespace

namespace {

TEST(HTTPRequestSenderTest, EarlyRefusalOfALargeUploadEndsTheRequest) {
  LoopbackHTTPServer server([](const RecordedRequest&) {
    auto answer = LoopbackHTTPServer::Answer(413, "Request Entity Too Large", "too big");
    answer.head += "\r\nConnection: close";
    return answer;
  });
  server.SetEarlyAnswer([](const RecordedRequest&) { return true; });
  HTTPRequestOptions options = FastOptions();
  options.inactivityTimeout = 20'000'000;  // a stall would show as a failure long before this
  HTTPRequestSender sender(options);
  const std::uint64_t size = 64ull * 1024 * 1024;
  PatternReader body(size);
  RecordingReceiver r;
  const auto start = std::chrono::steady_clock::now();
  try {
    sender.Perform(HTTPMethod::Post, MakeRef(server.URL("/upload")), {}, body, size, r);
    EXPECT_EQ(r.status, 413u);
  } catch (const curl::Error& e) {
    // The server may close while the body is still going out.
    EXPECT_TRUE(e.Code() == 55 || e.Code() == 56) << e.Code();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

}  // namespace

namespace {

TEST(HTTPRequestSenderTest, PersistentSocketOutlivesTheSenderForItsCaller) {
  testsupport::ScratchDirectory dir;
  testsupport::TestPKI pki(dir.Path());
  const auto cert = pki.Issue("persistent");
  LoopbackHTTPServer server([](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", "kept"); },
                            cert.certificate, cert.key);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    HTTPRequestOptions options = FastOptions();
    options.persistentSocket = true;
    options.keepAlive = true;
    options.caFile = FileLocation(MakeRef(pki.Root().certificate));
    int fd = -1;
    {
      HTTPRequestSender sender(options);
      RecordingReceiver r;
      sender.Perform(HTTPMethod::Get, MakeRef(tls ? server.HTTPSURL("/p") : server.URL("/p")), {},
                     EmptyDataReader::Instance(), 0, r);
      EXPECT_EQ(r.body, "kept");
      fd = sender.TakeSocket();
      EXPECT_EQ(sender.TLSSession() != nullptr, tls);
    }
    // The library did not close the connection: it is the caller's now.
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);
  }
}

// A sender keeps its connection for its next request, and a server ends a
// kept-alive connection that waits too long (its read time-out) while the
// sender still holds it. The transfer library reuses such a connection when
// the server's TLS close notify waits in it, and sends the request again on
// a new connection when the old one gives no answer. That is sound only when
// the server had closed the connection before the request went out: a
// request that went out on a connection which then ended without an answer
// may have been taken, and is not sent twice, unless it is a GET, which
// changes nothing at its server: that goes again as the library sends it. A
// POST's body must go whole on the new connection.
TEST(HTTPRequestSenderTest, ARequestGoesAgainOnANewConnectionOnlyWhenItsServerHadClosedTheOldOne) {
  testsupport::ScratchDirectory dir;
  testsupport::TestPKI pki(dir.Path());
  const auto cert = pki.Issue("closing");
  const struct {
    const char* name;
    HTTPMethod method;     // of the second request
    bool closedWhileIdle;  // the server ends the kept-alive connection before the second request
    bool secondDropped;    // the server reads the second request whole, then closes without an answer
    bool answered;
    std::size_t taken;     // how often the server took the second request
    int connections;
  } cases[] = {
      {"closed by its server while it waited: sent again once, on a new connection", HTTPMethod::Post, true, false,
       true, 1, 2},
      {"taken by its server, then closed without an answer: not sent again", HTTPMethod::Post, false, true, false, 1,
       1},
      {"closed while it waited, and taken and closed on the new one: reported", HTTPMethod::Post, true, true, false,
       1, 2},
      {"a GET taken by its server, then closed without an answer: sent again", HTTPMethod::Get, false, true, false, 2,
       2},
  };
  const std::string body = "RequestType=RegisterMe";
  for (const auto& c : cases) {
    for (const bool tls : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (tls ? ", TLS" : ", plain"));
      std::atomic<bool> closeIdle{false};
      LoopbackHTTPServer server(
          [&](const RecordedRequest& request) {
            if (request.target == "/second") {
              if (!c.secondDropped) return LoopbackHTTPServer::Answer(200, "OK", "second");
              ScriptedResponse dropped;
              dropped.dropConnection = true;
              return dropped;
            }
            ScriptedResponse first = LoopbackHTTPServer::Answer(200, "OK", "first");
            if (c.closedWhileIdle) first.closeIdleWhen = &closeIdle;
            return first;
          },
          cert.certificate, cert.key);
      HTTPRequestOptions options = FastOptions();
      options.keepAlive = true;
      options.caFile = FileLocation(MakeRef(pki.Root().certificate));
      HTTPRequestSender sender(options);
      const auto url = [&](const std::string& path) { return tls ? server.HTTPSURL(path) : server.URL(path); };
      RecordingReceiver first;
      sender.Perform(HTTPMethod::Get, MakeRef(url("/first")), {}, EmptyDataReader::Instance(), 0, first);
      ASSERT_EQ(first.body, "first");
      if (c.closedWhileIdle) {
        closeIdle = true;
        // The server's end is in before the next request goes out.
        ASSERT_TRUE(ServersEndArrives(sender, POLLRDHUP, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
      }
      RecordingReceiver second;
      const bool post = c.method == HTTPMethod::Post;
      StringReader reader(post ? body : std::string());
      bool failed = false;
      try {
        sender.Perform(c.method, MakeRef(url("/second")), {}, reader, post ? body.size() : 0, second);
      } catch (const curl::Error& e) {
        failed = true;
        EXPECT_FALSE(c.answered) << e.what();
      }
      EXPECT_EQ(failed, !c.answered);
      if (c.answered) {
        EXPECT_EQ(second.body, "second");
      }
      std::vector<RecordedRequest> seconds;
      for (const RecordedRequest& request : server.Requests())
        if (request.target == "/second") seconds.push_back(request);
      EXPECT_EQ(seconds.size(), c.taken) << "the server took the request as often";
      if (!seconds.empty()) {
        EXPECT_EQ(seconds.back().body, post ? body : std::string());
        EXPECT_EQ(seconds.back().connection, c.connections);
      }
      EXPECT_EQ(server.Connections(), c.connections);
    }
  }
}

// A kept connection that its server ended while the sender waited (a
// relay's server ends one idle for a minute) is never sent on: the next
// request goes on a new connection, however many times in a row that
// happens on one sender. The transfer library counts in its handle the
// requests it sent again because a kept connection had died, never clears
// the count, and fails the sixth such request; over TLS it takes a
// connection whose close notify waits unread for a live one, also when the
// TCP end comes seconds behind the close notify (a request sent on it then
// meets the close notify, and may not go again: its server may have taken
// it). Each request reaches its server once, whole, on a connection of its
// own.
TEST(HTTPRequestSenderTest, RequestsInARowEachAfterItsServerEndedTheKeptConnectionGoOnNewConnections) {
  testsupport::ScratchDirectory dir;
  testsupport::TestPKI pki(dir.Path());
  const auto cert = pki.Issue("ending");
  const struct {
    const char* name;
    bool tls;
    bool tcpEndBehind;  // the TCP end waits until the test ends
  } ends[] = {
      {"TLS: close notify and TCP end", true, false},
      {"TLS: close notify, the TCP end behind it", true, true},
      {"plain: TCP end", false, false},
  };
  constexpr int Rounds = 20;
  const std::string body = "RequestType=RegisterMe";
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    // Set once a round's answer is in: the server ends the connection it left idle.
    std::array<std::atomic<bool>, Rounds> closeIdle{};
    std::atomic<bool> tcpEnd{false};
    struct EndAtScope {
      std::atomic<bool>& flag;
      ~EndAtScope() { flag = true; }
    } endAtScope{tcpEnd};
    LoopbackHTTPServer server(
        [&](const RecordedRequest& request) {
          const int round = std::stoi(request.target.substr(1));
          ScriptedResponse answer = LoopbackHTTPServer::Answer(200, "OK", "round " + std::to_string(round));
          answer.closeIdleWhen = &closeIdle.at(static_cast<std::size_t>(round));
          if (end.tcpEndBehind) answer.tcpEndWhen = &tcpEnd;
          return answer;
        },
        cert.certificate, cert.key);
    HTTPRequestOptions options = FastOptions();
    options.keepAlive = true;
    options.caFile = FileLocation(MakeRef(pki.Root().certificate));
    HTTPRequestSender sender(options);
    for (int round = 0; round < Rounds; ++round) {
      const std::string path = "/" + std::to_string(round);
      RecordingReceiver answer;
      StringReader reader(body);
      try {
        sender.Perform(HTTPMethod::Post, MakeRef(end.tls ? server.HTTPSURL(path) : server.URL(path)), {}, reader,
                       body.size(), answer);
      } catch (const curl::Error& e) {
        ADD_FAILURE() << "round " << round << " failed: " << e.what();
        break;
      }
      EXPECT_EQ(answer.body, "round " + std::to_string(round));
      // The server's end is in before the next request goes out.
      closeIdle.at(static_cast<std::size_t>(round)) = true;
      ASSERT_TRUE(ServersEndArrives(sender, POLLIN | POLLRDHUP | POLLHUP | POLLERR,
                                    std::chrono::steady_clock::now() + std::chrono::seconds(30)))
          << "round " << round << ": the server's end never came";
    }
    std::map<std::string, int> taken;
    for (const RecordedRequest& request : server.Requests()) {
      ++taken[request.target];
      EXPECT_EQ(request.body, body) << request.target;
    }
    for (int round = 0; round < Rounds; ++round)
      EXPECT_EQ(taken["/" + std::to_string(round)], 1) << "round " << round << ": how often the server took it";
    EXPECT_EQ(server.Connections(), Rounds) << "a connection for each request";
  }
}

// An answer cut off within its head (the connection ended before the empty
// line that ends it) is a failed exchange, not an answer: the transfer
// library takes the head that the end cut short for a whole one, and a
// computer whose registration met it would be told it succeeded. Over TLS
// and plain, for a request performed whole and for one started and stepped
// (a child relay's news).
TEST(HTTPRequestSenderTest, AnAnswerCutOffWithinItsHeadIsAFailure) {
  testsupport::ScratchDirectory dir;
  testsupport::TestPKI pki(dir.Path());
  const auto cert = pki.Issue("cutting");
  LoopbackHTTPServer server(
      [](const RecordedRequest&) {
        ScriptedResponse cut;
        cut.head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nx-veltro-clientregister-status: Success";
        cut.cutInHead = true;
        return cut;
      },
      cert.certificate, cert.key);
  HTTPRequestOptions options = FastOptions();
  options.caFile = FileLocation(MakeRef(pki.Root().certificate));
  const std::string body = "RequestType=RegisterMe";
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const std::string url = tls ? server.HTTPSURL("/register") : server.URL("/register");
    {
      HTTPRequestSender sender(options);
      RecordingReceiver answer;
      StringReader reader(body);
      EXPECT_THROW(sender.Perform(HTTPMethod::Post, MakeRef(url), {}, reader, body.size(), answer), curl::Error)
          << "answered " << answer.status;
    }
    {
      HTTPRequestSender sender(options);
      const auto* begin = reinterpret_cast<const std::uint8_t*>(body.data());
      sender.Start(HTTPMethod::Post, MakeRef(url), {}, begin, begin + body.size());
      bool failed = false;
      std::uint32_t status = 0;
      std::vector<pollfd> sockets;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      try {
        while (std::chrono::steady_clock::now() < deadline) {
          if (sender.Step(sockets)) {
            status = sender.StatusCode();
            break;
          }
          sockets.clear();
          sender.WaitingFor(sockets);
          ::poll(sockets.data(), sockets.size(), static_cast<int>((sender.NextStepWithin() + 999) / 1000));
        }
      } catch (const curl::Error&) {
        failed = true;
      }
      EXPECT_TRUE(failed) << "a started exchange answered " << status;
    }
  }
  EXPECT_EQ(server.Requests().size(), 4u);
}

}  // namespace

namespace {

struct FreeStore {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// A store of the certificates of some PEM files.
std::unique_ptr<X509_STORE, FreeStore> StoreOf(const std::vector<std::string>& files) {
  std::unique_ptr<X509_STORE, FreeStore> store(X509_STORE_new());
  for (const std::string& file : files) EXPECT_EQ(X509_STORE_load_file(store.get(), file.c_str()), 1) << file;
  return store;
}

bool RefuseEveryServer(X509_STORE_CTX*, void*) { return false; }

// Further trust anchors let a server in that the usual store does not vouch
// for, only when its whole chain verifies against them: a foreign root, an
// intermediate without its root, or a hook that refuses still keep it out.
TEST(HTTPRequestSenderTest, TrustAnchorsAcceptOnlyChainsThatEndAtThem) {
  testsupport::ScratchDirectory dir;
  std::filesystem::create_directories(dir.Path() + "/deployment");
  std::filesystem::create_directories(dir.Path() + "/foreign");
  testsupport::TestPKI pki(dir.Path() + "/deployment");
  const auto intermediate = pki.Issue("issuing-ca", "", true);
  const auto server = pki.Issue("parent", "", false, &intermediate);
  testsupport::TestPKI foreign(dir.Path() + "/foreign");
  LoopbackHTTPServer tls([](const RecordedRequest&) { return LoopbackHTTPServer::Answer(200, "OK", "in"); },
                         server.certificate, server.key);

  const struct {
    const char* name;
    std::vector<std::string> anchors;  // none: no further anchors at all
    bool refusingHook;
    bool accepted;
  } cases[] = {
      {"no further anchors", {}, false, false},
      {"the deployment's root and its issuing CA", {pki.Root().certificate, intermediate.certificate}, false, true},
      {"a foreign root", {foreign.Root().certificate}, false, false},
      {"the issuing CA without its root", {intermediate.certificate}, false, false},
      {"anchors that verify, a hook that refuses", {pki.Root().certificate, intermediate.certificate}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto anchors = StoreOf(c.anchors);
    HTTPRequestOptions options = FastOptions();
    if (!c.anchors.empty()) options.trustAnchors = anchors.get();
    if (c.refusingHook) options.tlsHook = &RefuseEveryServer;
    HTTPRequestSender sender(options);
    RecordingReceiver r;
    try {
      sender.Perform(HTTPMethod::Get, MakeRef(tls.HTTPSURL("/a")), {}, EmptyDataReader::Instance(), 0, r);
      EXPECT_TRUE(c.accepted);
      EXPECT_EQ(r.body, "in");
    } catch (const curl::Error& e) {
      EXPECT_FALSE(c.accepted) << e.Code();
      EXPECT_EQ(e.Code(), CURLE_PEER_FAILED_VERIFICATION) << e.Code();
    }
  }
}

}  // namespace
