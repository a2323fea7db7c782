// The plug-in base and path table, the security-header inserter and the
// origin check, without a server.
#include "http/server/HTTPPlugIn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include "http/server/HTTPHeaderInserter.h"
#include "http/server/FakePlugInContext.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponseSender.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/threads/ThreadList.h"
#include "http/server/ServerTestSupport.h"
#include "support/MIMETestSupport.h"

namespace {

class NamedPlugIn : public HTTPPlugIn {
 public:
  NamedPlugIn(std::vector<UStringRef<UTF8>> paths, bool threaded = false)
      : HTTPPlugIn(paths.data(), paths.size(), threaded) {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>&) override {}
};

TEST(HTTPPlugInTableTest, LookupIsCaseInsensitiveDecodedAndFallsBackToParents) {
  HTTPPlugInTable table;
  auto owned = [&](std::vector<UStringRef<UTF8>> paths) {
    auto p = std::make_unique<NamedPlugIn>(std::move(paths));
    HTTPPlugIn* raw = p.get();
    table.Register(std::move(p));
    return raw;
  };
  HTTPPlugIn* results = owned({MakeRef("cgi-bin/zodudiveve/PostResults.exe")});
  HTTPPlugIn* status = owned({MakeRef("relay-status")});
  HTTPPlugIn* a = owned({MakeRef("a")});
  HTTPPlugIn* ab = owned({MakeRef("a/b")});
  HTTPPlugIn* first = owned({MakeRef("twice")});
  HTTPPlugIn* second = owned({MakeRef("TWICE")});
  HTTPPlugIn* cafe = owned({MakeRef("caf\xc3\xa9")});
  (void)first;
  const std::vector<std::pair<const char*, HTTPPlugIn*>> cases = {
      {"/CGI-BIN/ZODUDIVEVE/POSTRESULTS.EXE", results},
      {"/relay%2Dstatus", status},
      {"/relay-status/extra/parts", status},
      {"/a/b/c", ab},
      {"/a/x", a},
      {"/ab", nullptr},
      {"/", nullptr},
      {"//x", nullptr},
      {"", nullptr},
      {"/twice", second},
      {"/%ZZ", nullptr},
      // Beyond ASCII the case is folded by the full rules: E-acute to e-acute.
      {"/CAF%C3%89", cafe},
      {"/caf\xc3\x89/menu", cafe},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(table.Find(MakeRef(path)), expected) << path;
  }
  EXPECT_EQ(table.Count(), 7u) << "a replaced registration stays owned";
}

TEST(HTTPPlugInTest, RegisteredPathMatchIsTheFirstPrefixIgnoringCase) {
  NamedPlugIn p({MakeRef("files"), MakeRef("files/deeper")});
  EXPECT_EQ(AsStringView(p.FindRegisteredPath(MakeRef("/files/deeper/x"))), "files") << "first match, not longest";
  EXPECT_EQ(AsStringView(p.FindRegisteredPath(MakeRef("/FILES"))), "files");
  EXPECT_EQ(AsStringView(p.FindRegisteredPath(MakeRef("/filesystem"))), "files") << "a plain prefix";
  EXPECT_EQ(AsStringView(p.FindRegisteredPath(MakeRef("/fil"))), "");
  EXPECT_EQ(AsStringView(p.GetMetricsRoute(URLInfo(MakeRef("/Files/x?q=1"))).Ref()), "files");
}

TEST(HTTPPlugInTest, ThreadReservationHoldsItsLimitAndWarnsOnlyForApi) {
  servertest::ScopedLogCapture capture;
  const PeerStanding tree = PeerStanding::Judged(IPAddress(MakeRef("10.0.0.1")), PeerRank::Own);
  NamedPlugIn api({MakeRef("api")}, true);
  api.SetThreadLimit(10);
  std::vector<std::shared_ptr<FairShareHold>> held;
  for (int i = 0; i < 9; ++i) {
    held.push_back(api.TryReserveThread(tree));
    ASSERT_TRUE(held.back());
  }
  // The 9th: 8 < 9 were running before it, no warning yet.
  EXPECT_FALSE(capture.Log().Has("critical", "Thread pool is going over 90%"));
  held.push_back(api.TryReserveThread(tree));  // the 10th: running 9 >= 9
  ASSERT_TRUE(held.back());
  EXPECT_TRUE(capture.Log().Has("critical",
                                "Thread pool is going over 90%. The number of running HTTP threads is 10. The internal "
                                "'api' service limit for HTTP threads is 10. "));
  EXPECT_FALSE(api.TryReserveThread(tree));
  EXPECT_TRUE(capture.Log().Has("critical", "Server could be busy. The HTTP threads limit of 10 for the internal 'api' service has been reached. "));
  held.pop_back();  // a hold that ends gives its thread back
  EXPECT_TRUE(api.TryReserveThread(tree));

  NamedPlugIn none({MakeRef("other")}, true);
  none.SetThreadLimit(0);
  EXPECT_FALSE(none.TryReserveThread(tree)) << "a limit of 0 refuses every request";
}

// Judges 10.0.0.1 of the tree and counts how often it is asked.
class CountingJudge : public PeerJudge {
 public:
  PeerRank Rank(const IPAddress& address) const override {
    ++asked;
    return address == IPAddress(MakeRef("10.0.0.1")) ? PeerRank::Own : PeerRank::Stranger;
  }
  mutable int asked = 0;
};

TEST(HTTPPlugInTest, StrangersRunTheirPartOfTheThreadsAndNeverTheTreesRoom) {
  CountingJudge judge;
  NamedPlugIn plugIn({MakeRef("threads")}, true);
  plugIn.SetThreadLimit(20);  // a quarter: 5 kept for the tree, 5 the most one stranger runs
  std::vector<std::shared_ptr<FairShareHold>> held;
  auto reserve = [&](const char* address) {
    std::shared_ptr<FairShareHold> slot = plugIn.TryReserveThread(PeerStanding(IPAddress(MakeRef(address)), &judge));
    if (slot) held.push_back(slot);
    return slot != nullptr;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(reserve("192.0.2.1"));
  EXPECT_EQ(judge.asked, 0) << "a take within a stranger's part costs no judgement";
  EXPECT_FALSE(reserve("192.0.2.1")) << "one stranger runs at most its part";
  // An IPv6 host is one peer across its /64.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(reserve(i % 2 ? "2001:db8::1" : "2001:db8::2"));
  EXPECT_FALSE(reserve("2001:db8::ffff"));
  EXPECT_TRUE(reserve("2001:db8:0:1::1")) << "another /64 is another peer";
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(reserve("192.0.2.3"));
  EXPECT_EQ(plugIn.RunningThreads(), 15u);
  EXPECT_FALSE(reserve("192.0.2.4")) << "strangers together never take the tree's room";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(reserve("10.0.0.1")) << "the tree's room is the tree's";
  EXPECT_FALSE(reserve("10.0.0.1")) << "and the limit is the limit";
  held.clear();
  EXPECT_EQ(plugIn.RunningThreads(), 0u);
}

// A plug-in whose threads are all taken turns everybody away. A crowd of
// strangers refused at once must not write a line each (a few addresses are
// named, the rest summed up in one line, at the latest when the plug-in
// goes), each line names the address it turns away, and a refusal of this
// machine or the parent is written whatever strangers' lines came before
// it, once a minute as each address's are.
TEST(HTTPPlugInTest, RefusalsAtTheLimitNameAFewAddressesAMinuteAndTheTreeAlways) {
  constexpr const char* Busy = "Server could be busy. The HTTP threads limit of 4 for the internal 'full' service "
                               "has been reached. ";
  const struct {
    const char* name;
    int strangersBefore;  // refused, each from an address of its own
    int own;              // refusals of this machine (10.0.0.1)
    int strangersAfter;
    std::size_t strangerLines;
    const char* summary;  // the line that sums the minute up, if any
  } cases[] = {
      {"257 strangers, then this machine", 257, 1, 0, PeerRefusalLog::LinesPerMinute,
       "Refusals by the HTTP threads of the internal 'full' service: 258 addresses turned away 258 times in one "
       "minute, 6 of them named"},
      {"this machine first, then 257 strangers", 0, 1, 257, PeerRefusalLog::LinesPerMinute,
       "Refusals by the HTTP threads of the internal 'full' service: 258 addresses turned away 258 times in one "
       "minute, 6 of them named"},
      {"this machine refused again within its minute", 10, 3, 10, PeerRefusalLog::LinesPerMinute,
       "Refusals by the HTTP threads of the internal 'full' service: 21 addresses turned away 23 times in one "
       "minute, 6 of them named"},
      {"a few strangers", 3, 0, 0, 3, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    servertest::ScopedLogCapture capture;
    CountingJudge judge;
    {
      NamedPlugIn plugIn({MakeRef("full")}, true);
      plugIn.SetThreadLimit(4);
      // The tree runs every thread.
      std::vector<std::shared_ptr<FairShareHold>> held;
      for (int i = 0; i < 4; ++i) {
        held.push_back(plugIn.TryReserveThread(PeerStanding::Judged(IPAddress(MakeRef("10.0.0.2")), PeerRank::Own)));
        ASSERT_TRUE(held.back());
      }
      int stranger = 0;
      const auto refuseStrangers = [&](int count) {
        for (int i = 0; i < count; ++i, ++stranger) {
          const std::string address = "172.16." + std::to_string(stranger / 256) + "." + std::to_string(stranger % 256);
          EXPECT_FALSE(plugIn.TryReserveThread(PeerStanding(IPAddress(MakeRef(address.c_str())), &judge)));
        }
      };
      refuseStrangers(c.strangersBefore);
      for (int i = 0; i < c.own; ++i)
        EXPECT_FALSE(plugIn.TryReserveThread(PeerStanding(IPAddress(MakeRef("10.0.0.1")), &judge)));
      refuseStrangers(c.strangersAfter);
      EXPECT_EQ(capture.Log().Count("critical", std::string(Busy) + "Requests of 172.16."), c.strangerLines);
      const std::string ownLine = std::string(Busy) + "Requests of 10.0.0.1, this machine or its parent,";
      EXPECT_EQ(capture.Log().Count("critical", ownLine), c.own > 0 ? 1u : 0u);
      EXPECT_EQ(capture.Log().Count("critical", Busy), c.strangerLines + (c.own > 0 ? 1u : 0u))
          << "every line names the address it turns away";
    }
    if (c.summary) {
      EXPECT_EQ(capture.Log().Count("critical", c.summary), 1u);
    } else {
      EXPECT_FALSE(capture.Log().Has("critical", "Refusals by ")) << "nothing held back, nothing to sum up";
    }
  }
}

// Header inserter over a writer into a string.
struct InsertedResponse {
  explicit InsertedResponse(bool secure) : inserter(writer, pending, secure) { writer.SetOutput(out); }
  std::string Head() const { return out.log.substr(1, out.log.find("\r\n\r\n") + 3); }
  mimetest::DataLog out;
  HTTPResponseWriter writer;
  HTTPHeaderMap pending;
  HTTPHeaderInserter inserter;
};

// The server takes a request back, and reads its kept-alive connection
// again, only once nobody else holds it; a threaded plug-in's thread wakes
// it when it is done. Were the request still held then (by the thread
// list's copies of the job), the server would find it held and leave the
// connection until its next pass, a tenth of a second later. So at the
// last wake-up the caller's is the request's only holder, whether the
// thread is started for the request or recycled.
TEST(HTTPPlugInTest, AThreadLetsItsRequestGoBeforeItWakesTheServer) {
  struct Wakes {
    std::weak_ptr<HTTPRequestParameters> request;
    std::mutex mutex;
    std::vector<long> holders;  // at each wake-up
  };
  const struct {
    const char* name;
    std::size_t keepIdle;
  } lists[] = {{"a thread for each job", 0}, {"recycled threads", 4}};
  for (const auto& list : lists) {
    SCOPED_TRACE(list.name);
    NamedPlugIn plugIn({MakeRef("held")}, true);
    plugIn.SetThreadLimit(4);
    HTTPServerConfiguration configuration;
    HTTPResponseSender sender(configuration, nullptr);
    Wakes wakes;
    sender.SetWakeFunction(
        [](void* argument) {
          Wakes& seen = *static_cast<Wakes*>(argument);
          const std::lock_guard<std::mutex> hold(seen.mutex);
          seen.holders.push_back(seen.request.use_count());
        },
        &wakes);
    bool stopping = false;
    {
      ThreadList threads(list.keepIdle, std::chrono::milliseconds(30000));
      for (int round = 0; round < 2; ++round) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        ::close(ends[1]);
        auto request = std::make_shared<HTTPRequestParameters>(
            Socket(ends[0], nullptr, IPAddress(MakeRef("127.0.0.1")), false));
        request->url = CopiedUString<UTF8>(MakeRef("/held"));
        {
          const std::lock_guard<std::mutex> hold(wakes.mutex);
          wakes.request = request;
          wakes.holders.clear();
        }
        plugIn.ServeRequest(request, sender, stopping, configuration, threads);
        // The job is over once its thread ended, or waits idle again.
        if (list.keepIdle == 0) {
          threads.JoinAll();
        } else {
          const auto until = std::chrono::steady_clock::now() + servertest::Deadline;
          while (threads.IdleThreads() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        }
        const std::lock_guard<std::mutex> hold(wakes.mutex);
        ASSERT_FALSE(wakes.holders.empty()) << "round " << round << ": the server was never woken";
        EXPECT_EQ(wakes.holders.back(), 1) << "round " << round << ": still held by the thread when it woke the server";
      }
    }
    sender.SetWakeFunction(nullptr, nullptr);
  }
}

TEST(HTTPHeaderInserterTest, SecurityHeadersFollowTheStatusLine) {
  {
    InsertedResponse r(false);
    HTTPResponseWriter::WriteResponse(r.inserter, MakeTextResponse(MakeRef("x")));
    EXPECT_NE(r.Head().find("HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=31536000; includeSubDomains\r\n"),
              std::string::npos)
        << r.Head();
    EXPECT_EQ(r.Head().find("X-Frame-Options"), std::string::npos);
  }
  {
    InsertedResponse r(true);
    r.inserter.Status(204, MakeRef("No Content"));
    r.inserter.EndOfHeaders();
    r.inserter.End();
    EXPECT_EQ(r.Head(),
              "HTTP/1.1 204 No Content\r\nStrict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
              "X-Content-Type-Options: nosniff\r\nX-Frame-Options: SAMEORIGIN\r\nPragma: no-cache\r\n"
              "Cache-Control: no-cache\r\nExpires: 0\r\nTransfer-Encoding: chunked\r\n\r\n");
  }
  {
    InsertedResponse r(true);
    r.inserter.Header(MakeRef("strict-transport-security"), MakeRef("max-age=1"));
    r.inserter.Status(200, MakeRef("OK"));
    r.inserter.Header(MakeRef("Cache-Control"), MakeRef("max-age=5"));
    r.inserter.EndOfHeaders();
    r.inserter.End();
    const std::string head = r.Head();
    EXPECT_NE(head.find("strict-transport-security: max-age=1\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Strict-Transport-Security: max-age=31536000"), std::string::npos) << "suppressed";
    EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_NE(head.find("Cache-Control: max-age=5\r\n"), std::string::npos) << "a later header suppresses nothing";
    EXPECT_TRUE(r.pending.IsEmpty());
  }
}

// A request context with fixed headers, for the origin check.
class HeadersOnly : public FakePlugInContext {
 public:
  using Headers = std::vector<std::pair<const char*, const char*>>;
  explicit HeadersOnly(const Headers& headers)
      : FakePlugInContext({HTTPMethod::Get, "/x", FakeRequest::Headers(headers.begin(), headers.end()), "10.0.0.1",
                           false}) {}
};

TEST(CheckRequestOriginTest, HostMustOccurInRefererElseOrigin) {
  const std::vector<std::pair<std::vector<std::pair<const char*, const char*>>, bool>> cases = {
      {{{"Host", "relay"}, {"Referer", "https://relay.example.com/page"}}, true},
      {{{"Host", "relay"}, {"Referer", "https://evil/page"}}, false},
      {{{"Host", "relay"}, {"Referer", ""}, {"Origin", "https://evil"}}, false},
      {{{"Host", "relay"}, {"Origin", "https://relay:52311"}}, true},
      {{{"Referer", "https://evil/"}}, true},
      {{{"Host", "relay"}}, true},
      {{{"Host", "Relay"}, {"Referer", "https://relay/"}}, false},
  };
  for (const auto& [headers, expected] : cases) {
    HeadersOnly context(headers);
    EXPECT_EQ(CheckRequestOrigin(context), expected) << headers.size();
  }
  HeadersOnly forwarded(HeadersOnly::Headers{{"X-Forwarded-For", "192.168.1.7, 10.1.1.1"}});
  EXPECT_EQ(AsStringView(forwarded.GetClientAddress().ToText().Text()), "192.168.1.7");
  HeadersOnly word(HeadersOnly::Headers{{"X-Forwarded-For", "proxy"}});
  EXPECT_EQ(AsStringView(word.GetClientAddress().ToText().Text()), "10.0.0.1");
}

TEST(RedirectToHTTPSTest, TakesTheHostHeaderAsAuthority) {
  HeadersOnly context(HeadersOnly::Headers{{"Host", "relay.example:52311"}});
  const HTTPResponse r = RedirectToHTTPS(context);
  EXPECT_EQ(r.status, 301);
  const auto location = r.headers.FirstValue(MakeRef("Location"));
  ASSERT_TRUE(location);
  EXPECT_EQ(AsStringView(*location), "https://relay.example:52311/x");
}

}  // namespace
