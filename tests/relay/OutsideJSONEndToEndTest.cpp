// JSON from outside on the real VLTRelay: who may post a relay status, and
// what hostile documents posted at once cost. Deflated bombs of empty arrays
// ("[]," is three bytes of text and a whole array in memory) go at the same
// moment to "relay-status" (from a relay registered below), "notify" (from
// the parent) and bulk registration (from anyone): each is refused, and the
// relay's peak resident size while it reads them stays within a stated
// bound, whatever each road's own limits would allow one document.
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
#include "sites/archives/ZlibFilters.h"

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

std::string Deflated(const std::string& text) { return ZlibCompressText(ByteRange(std::string_view(text))); }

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
    const std::string target = "/ClientRegister?RequestType=RegisterMe&Body=" + id +
                               "&SequenceNumber=1&ClientVersion=11.0.1" +
                               (relay ? "&IsRelay=1&RelayVersion=11.0.1" : "");
    const HTTPAnswer answer = Exchange(port_, GetRequest(target), false, "", "", source);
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
// status task runs once a second (an interval of 0 minutes).
TEST_F(OutsideJSON, ARelayBelowReportsOnlyForTheComputersRegisteredThroughIt) {
  WriteParentConfig(Setting("VLTRelay", "IncomingRelayStatusPlugIn", "UpdateAndSendRelayStatus", "0"));
  Start();
  Register("4711", "127.0.0.2", true);
  Register("4713", "127.0.0.4", true);
  EXPECT_EQ(PostStatus(R"([{"ComputerID":4711,"Status":[{"SiteURL":"http://a","SiteVersion":1}]}])", "127.0.0.2")
                .status,
            200);
  EXPECT_EQ(PostStatus(R"([{"ComputerID":4711,"Status":[{"SiteURL":"http://forged","SiteVersion":9}]},
                           {"ComputerID":4713,"Status":[{"SiteURL":"http://b","SiteVersion":2}]}])",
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
        forged = forged || (real != entries.end() && real->second.contains("http://forged"));
        return entries.contains(4713);
      },
      last);
  ASSERT_TRUE(arrived) << "the last status at the parent: " << DescribeRelayStatus(last) << Log();
  EXPECT_EQ(last.at(4713), (RelayStatusSites{{"http://b", 2}}));
  EXPECT_FALSE(forged) << "the real relay's status was replaced: " << DescribeRelayStatus(last);
}

TEST_F(OutsideJSON, HostileDocumentsAtOnceStayWithinTheStatedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer keeps freed memory in quarantine: the peak says nothing of what the relay holds";
#endif
  Start();
  Register("4711", "127.0.0.2", true);

  // A million values and more each: past what any of these roads holds,
  // and within the byte limits of every one of them.
  const std::uint64_t arrays = 1'300'000;
  const std::string status = Deflated(Arrays(R"([{"ComputerID":4711,"Status":[],"x":[)", arrays, "]}]"));
  const std::string notify = Deflated(Arrays(R"({"x":[)", arrays, "]}"));
  // Bulk registrations are read plain.
  const std::string bulk = Arrays(R"({"clientData":[{"headers":[],"query":[],"x":[)", arrays, "]}]}");
  struct Road {
    const char* path;
    const std::string& body;
    const char* headers;
    const char* source;
  };
  const Road roads[] = {
      {"/relay-status", status, "Content-Encoding: deflate\r\n", "127.0.0.2"},
      {"/notify", notify, "Content-Encoding: deflate\r\n", "127.0.0.1"},
      {"/cgi-bin/zodudiveve/BulkClientRegister.exe", bulk, "", "127.0.0.5"},
  };
  constexpr int PerRoad = 3;

  ResetPeakResidentBytes(pid_);
  const std::uint64_t before = PeakResidentBytes(pid_);
  ASSERT_GT(before, 0u);
  std::vector<int> statuses(std::size(roads) * PerRoad);
  {
    std::vector<std::thread> posts;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      posts.emplace_back([&, i] {
        const Road& road = roads[i % std::size(roads)];
        statuses[i] = Post(port_, road.path, road.body, road.headers, road.source).status;
      });
    }
    for (std::thread& post : posts) post.join();
  }
  const std::uint64_t grown = PeakResidentBytes(pid_) - before;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    SCOPED_TRACE(roads[i % std::size(roads)].path);
    // Too large for the road, or no room left while others were read.
    EXPECT_TRUE(statuses[i] == 413 || statuses[i] == 503) << statuses[i];
  }
  // The JSON readers' shared budget, with room for the threads, the
  // inflaters and what the allocator keeps aside; each of these documents
  // alone would build a hundred megabytes within its road's own limits.
  EXPECT_LT(grown, SharedJSONBudgetBytes + (64u << 20)) << "the relay's peak grew by " << (grown >> 20) << " MiB";

  // Everything was given back: small documents pass again.
  EXPECT_EQ(PostStatus(R"([{"ComputerID":4711,"Status":[]}])", "127.0.0.2").status, 200);
  EXPECT_EQ(Post(port_, "/notify", R"({"indexedDownloads":[5]})", "", "127.0.0.1").status, 200);
}

}  // namespace outside_json_test
