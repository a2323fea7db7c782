// JSON from outside on the real VLTRelay: who may post a relay status, and
// what hostile documents posted at once cost. Deflated bombs of empty arrays
// ("[]," is three bytes of text and a whole array in memory) go at the same
// moment to "relay-status" (from relays registered below), "notify" (from
// the parent), "mailbox-request" and bulk registration (from strangers, each
// from an address of its own): each is refused, and the relay's peak
// resident size while it reads them stays within a stated bound, whatever
// each road's own limits would allow one document and however many posts
// arrive at once.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayStatusAtParent.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "formats/json/JSONMemoryBudget.h"

namespace outside_json_test {

using namespace relaytest;

// The peak resident size of a process since its last reset, in bytes.
std::uint64_t PeakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Writing 5 sets the peak to what the process holds now.
void ResetPeakResidentBytes(pid_t pid) {
  std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
  reset << "5";
}

// `count` empty arrays between `head` and `tail`.
std::string Arrays(const std::string& head, std::uint64_t count, const std::string& tail) {
  std::string text = head;
  text.reserve(head.size() + 3 * count + tail.size());
  for (std::uint64_t i = 0; i < count; ++i) text += i ? ",[]" : "[]";
  return text + tail;
}

HTTPAnswer Post(const Endpoint& to, const std::string& path, const std::string& body, const std::string& headers,
                const char* source) {
  return Exchange(to,
                  "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body,
                  false, "", "", source);
}

class OutsideJSON : public RelayProcessTest {
 protected:
  // The relay on 127.0.0.1; the stand-in parent on 127.0.0.1 too, so that
  // posts from there come from the parent.
  OutsideJSON() {
    WriteMasthead();
    WriteParentConfig("");
  }
  // The parent settings, then `more`.
  void WriteParentConfig(const std::string& more) {
    WriteConfig(Setting("Keystone Server", "ClientRegister", "ParentRelayURL",
                        parent_.URL("/cgi-bin/zodudiveve/clientregister.exe")) +
                "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = " +
                parent_.URL("/") + "\n" + more);
  }

  // Registers a computer from `source` through the relay.
  void Register(const std::string& id, const char* source, bool relay) {
    const HTTPAnswer answer = RegisterThrough(port_, id, source, relay);
    ASSERT_EQ(answer.Header("x-veltro-clientregister-status"), "Success") << answer.head << answer.body;
  }

  HTTPAnswer PostStatus(const std::string& body, const char* source) {
    return Post(port_, "/relay-status", body, "", source);
  }

  PrivateEnvironment environment_{root_};
  standin::StandInParent parent_;
};

// 127.0.0.2 plays a relay registered below this one, 127.0.0.3 a client
// registered below it, 127.0.0.4 a stranger.
TEST_F(OutsideJSON, RelayStatusesAreTakenFromRegisteredRelaysBelowOnly) {
  Start();
  Register("4711", "127.0.0.2", true);
  Register("4712", "127.0.0.3", false);
  const std::string status = R"([{"ComputerID":4711,"Status":[{"SiteURL":"http://a","SiteVersion":1}]}])";
  const struct {
    const char* source;
    int status;
  } cases[] = {{"127.0.0.2", 200}, {"127.0.0.3", 403}, {"127.0.0.4", 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(PostStatus(status, c.source).status, c.status);
  }
}

// A relay below reports for itself and for the computers registered
// through it, and for no other: a computer that registered as a relay on
// its own word (127.0.0.4) names the real relay's computer (127.0.0.2's) in
// its post beside its own. Its own status climbs; the other is dropped, and
// the real relay's status reaches the parent as that relay sent it. The
// status task runs once a second (an interval of 0 minutes). Every site
// named is one the relay knows.
TEST_F(OutsideJSON, ARelayBelowReportsOnlyForTheComputersRegisteredThroughIt) {
  WriteParentConfig(Setting("VLTRelay", "IncomingRelayStatusPlugIn", "UpdateAndSendRelayStatus", "0"));
  const std::string a = "http://root.test:52311/cgi-bin/zodudiveve/site/a";
  const std::string b = "http://root.test:52311/cgi-bin/zodudiveve/site/b";
  const std::string forgedSite = "http://root.test:52311/cgi-bin/zodudiveve/site/forged";
  KnowSites({a, b, forgedSite});
  Start();
  Register("4711", "127.0.0.2", true);
  Register("4713", "127.0.0.4", true);
  EXPECT_EQ(PostStatus(R"([{"ComputerID":4711,"Status":[{"SiteURL":")" + a + R"(","SiteVersion":1}]}])", "127.0.0.2")
                .status,
            200);
  EXPECT_EQ(PostStatus(R"([{"ComputerID":4711,"Status":[{"SiteURL":")" + forgedSite + R"(","SiteVersion":9}]},
                           {"ComputerID":4713,"Status":[{"SiteURL":")" + b + R"(","SiteVersion":2}]}])",
                       "127.0.0.4")
                .status,
            200);

  // The impostor's own entry and what came with it in one post reach the
  // parent in one document; every document before it is looked at too.
  bool forged = false;
  RelayStatusEntries last;
  const std::optional<standin::RecordedRequest> arrived = AwaitRelayStatus(
      parent_,
      [&](const RelayStatusEntries& entries) {
        const auto real = entries.find(4711);
        forged = forged || (real != entries.end() && real->second.contains(forgedSite));
        return entries.contains(4713);
      },
      last);
  ASSERT_TRUE(arrived) << "the last status at the parent: " << DescribeRelayStatus(last) << Log();
  EXPECT_EQ(last.at(4713), (RelayStatusSites{{b, 2}}));
  EXPECT_FALSE(forged) << "the real relay's status was replaced: " << DescribeRelayStatus(last);
}

// A relay below on a slow link sends its statuses steadily, for longer than
// any whole-body time would allow, at four times the minimum rate: they are
// taken, however long they take. A relay below that sends half its statuses
// and stops is closed once its pace is spent, as any sender would be. The
// pace settings are small so that seconds stand for minutes.
TEST_F(OutsideJSON, ARelayBelowSendingItsStatusesSteadilyOverASlowLinkIsTaken) {
  WriteParentConfig(Setting("VLTRelay", "HTTPServer", "BodyGraceTime", "1") +
                    Setting("VLTRelay", "HTTPServer", "BodyMinimumRate", "2000") +
                    Setting("VLTRelay", "HTTPServer", "BodyRateWindow", "1"));
  Start();
  Register("4711", "127.0.0.2", true);
  std::string status = R"([{"ComputerID":4711,"Status":[)";
  for (int i = 0; status.size() < 48000; ++i)
    status += (i ? "," : "") + std::string(R"({"SiteURL":"http://site-)") + std::to_string(i) + R"(","SiteVersion":1})";
  status += "]}]";
  const std::string head = "POST /relay-status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(status.size()) + "\r\n\r\n";
  {
    // 8,000 bytes a second: six seconds.
    const int fd = ConnectLoopback(port_, "127.0.0.2");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendPaced(fd, head + status, 800, std::chrono::milliseconds(100))) << Log();
    const HTTPAnswer answer = ParseAnswer(ReadToClose(fd));
    ::close(fd);
    EXPECT_EQ(answer.status, 200) << Log();
  }
  {
    const int fd = ConnectLoopback(port_, "127.0.0.2");
    ASSERT_GE(fd, 0);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(SendPaced(fd, head + status.substr(0, status.size() / 2), 1 << 20, std::chrono::milliseconds(0)));
    const HTTPAnswer answer = ParseAnswer(ReadToClose(fd));
    ::close(fd);
    EXPECT_FALSE(answer.received) << "a stalled document was answered " << answer.status;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10)) << "the stalled sender was kept";
  }
}

// The most the relay's peak resident size may grow while it reads hostile
// documents, however many arrive at once, beside what the posts themselves
// hold (PostOwnBytes each). Every tree of JSON from outside is taken from the
// shared budget before it is made, so the trees alive at one moment hold at
// most SharedJSONBudgetBytes. A tree of 8 MiB or more (a stranger's refused
// at its part among them) gives its pages back to the system before its
// bytes go back to the budget, so no later tree grows beside its freed
// memory; the memory of a smaller one is taken again by the next trees of
// its allocator arena. The arenas are at most 8, each keeping at most 8 MiB
// free at its top: 64 MiB.
constexpr std::uint64_t HostileReadingPeakGrowth = SharedJSONBudgetBytes + (64u << 20);
// What one post holds beside its tree while it is read: its thread's stack,
// its inflater and its buffers, some 80 KiB.
constexpr std::uint64_t PostOwnBytes = 128u << 10;

TEST_F(OutsideJSON, HostileDocumentsAtOnceStayWithinTheStatedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer keeps freed memory in quarantine: the peak says nothing of what the relay holds";
#endif
  // Three million values each: past the values any of these roads takes,
  // and within the byte limits of every one of them. The tree's own
  // senders (the parent on 127.0.0.1, the relays registered below) may
  // fill the budget; each stranger sends from an address of its own a
  // document refused at under 16 MiB of tree, so that the strangers fill
  // their part of it too.
  const std::uint64_t arrays = 3'000'000;
  const std::string status = Deflated(Arrays(R"([{"ComputerID":4711,"Status":[],"x":[)", arrays, "]}]"));
  const std::string notify = Deflated(Arrays(R"({"x":[)", arrays, "]}"));
  const std::string mailbox = Deflated(Arrays(R"({"version":1,"x":[)", arrays, "]}"));
  // Bulk registrations are read plain; a thousand empty entries allow a
  // hundred thousand values, some ten megabytes of tree.
  std::string entries;
  for (int i = 0; i < 1000; ++i) entries += "{},";
  const std::string bulk = Arrays(R"({"clientData":[)" + entries + R"({"x":[)", 200'000, "]}]}");
  const char* const relays[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  enum class From { Relay, Parent, Stranger };
  struct Road {
    const char* path;
    const std::string& body;
    const char* headers;
    From from;
  };
  const Road roads[] = {
      {"/relay-status", status, "Content-Encoding: deflate\r\n", From::Relay},
      {"/notify", notify, "Content-Encoding: deflate\r\n", From::Parent},
      {"/cgi-bin/zodudiveve/BulkClientRegister.exe", bulk, "", From::Stranger},
      {"/mailbox-request", mailbox, "Content-Encoding: deflate\r\n", From::Stranger},
  };

  // Posts at once, spread over the roads in turn; each on a relay started
  // anew, whose heap has not yet grown for documents of another case.
  const int cases[] = {8, 32, 100};
  for (const int posts : cases) {
    SCOPED_TRACE(std::to_string(posts) + " posts at once");
    Start();
    for (std::size_t r = 0; r < std::size(relays); ++r) Register(std::to_string(4711 + r), relays[r], true);
    std::vector<std::string> sources;
    for (int i = 0; i < posts; ++i) {
      switch (roads[i % std::size(roads)].from) {
        case From::Relay: sources.push_back(relays[i / std::size(roads) % std::size(relays)]); break;
        case From::Parent: sources.push_back("127.0.0.1"); break;
        case From::Stranger: sources.push_back("127.0.0." + std::to_string(10 + i)); break;
      }
    }

    ResetPeakResidentBytes(pid_);
    const std::uint64_t before = PeakResidentBytes(pid_);
    ASSERT_GT(before, 0u);
    std::vector<int> statuses(static_cast<std::size_t>(posts));
    {
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < statuses.size(); ++i) {
        threads.emplace_back([&, i] {
          const Road& road = roads[i % std::size(roads)];
          statuses[i] = Post(port_, road.path, road.body, road.headers, sources[i].c_str()).status;
        });
      }
      for (std::thread& thread : threads) thread.join();
    }
    const std::uint64_t grown = PeakResidentBytes(pid_) - before;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      SCOPED_TRACE(std::string(roads[i % std::size(roads)].path) + " from " + sources[i]);
      // Too large for the road, or no room left while others were read.
      EXPECT_TRUE(statuses[i] == 413 || statuses[i] == 503) << statuses[i];
    }
    const std::uint64_t bound = HostileReadingPeakGrowth + static_cast<std::uint64_t>(posts) * PostOwnBytes;
    EXPECT_LT(grown, bound) << "the relay's peak grew by " << (grown >> 20) << " MiB";

    // Everything was given back: small documents pass again.
    EXPECT_EQ(PostStatus(R"([{"ComputerID":4711,"Status":[]}])", "127.0.0.2").status, 200);
    EXPECT_EQ(Post(port_, "/notify", R"({"indexedDownloads":[5]})", "", "127.0.0.1").status, 200);
    Kill();
  }
}

}  // namespace outside_json_test

