// The real relay started as a service manager starts one: with a soft limit
// of 1,024 open files. With a hard limit above that it raises its soft limit
// as far as its connections need; with the hard limit equal it lowers its
// bounds to what fits and says so once. Either way one stranger address
// that opens as many connections as it can holds only its part of them,
// while this machine and the relay's parent go on being answered; and
// strangers whose requests wait on a slow parent hold only their room of
// the relay's transfers to it, so its own files, database and connections
// keep their descriptors.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ConnectionFlood.h"
#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInParent.h"
#include "foundation/net/FairShares.h"
#include "platform/net/OpenFileLimit.h"

namespace open_file_limit_end_to_end_test {

namespace {

using namespace relaytest;

constexpr char kLowered[] = "is too low for the configured connections";

class OpenFileLimitEndToEnd : public RelayProcessTest {
 protected:
  // Starts the relay with a soft limit of 1,024 open files and `hard`:
  // what start-up sizes the default bounds to under that limit, and the
  // limit it runs with.
  void StartUnder(std::uint64_t hard, ConnectionSizing& expected, ProcessOpenFileLimit& limit) {
    openFileLimit_ = std::make_pair(std::uint64_t{1024}, hard);
    ASSERT_NO_FATAL_FAILURE(Start());
    expected = SizeConnections({2048, 1024, 1024}, {1024, hard});
    const std::optional<ProcessOpenFileLimit> running = OpenFileLimitOf(pid_);
    ASSERT_TRUE(running);
    limit = *running;
  }
};

TEST_F(OpenFileLimitEndToEnd, AStrangerHoldsItsPartWhileThisMachineAndTheParentAreAnswered) {
  // More connections than the floor of a 1,024 limit, and than one
  // address's part of the default MaxConnections.
  constexpr std::size_t Flood = 1100;
  struct Case {
    const char* name;
    std::uint64_t hard;
    bool lowered;
  } cases[] = {
      {"a hard limit above the soft one", 8192, false},
      {"a hard limit equal to the soft one", 1024, true},
  };
  // The relay's own certificate: no self-signed one to make at start.
  InstallClientCertificates();
  WriteMasthead();
  // The parent, by its control server's address: of the relay's tree.
  WriteConfig("[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = http://" +
              std::string(kRootAddress) + ":52311/\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logBefore = Log().size();
    ConnectionSizing expected;
    ProcessOpenFileLimit limit;
    ASSERT_NO_FATAL_FAILURE(StartUnder(c.hard, expected, limit));
    EXPECT_EQ(limit.soft, expected.softLimit);
    EXPECT_EQ(limit.hard, c.hard);
    EXPECT_TRUE(EventuallyLogged("Soft Limit for Max Open Files: " + std::to_string(expected.softLimit) + "."));
    const std::string log = Log().substr(logBefore);
    EXPECT_EQ(Contains(log, kLowered), c.lowered) << log;
    EXPECT_EQ(log.find(kLowered), log.rfind(kLowered)) << "said more than once";
    // One client's quarter of the connections runs below the setting
    // either way, and that is said once too.
    const std::string quarter = "MaxConnectionsPerClient lowered from 1024 to " +
                                std::to_string(expected.bounds.perClient) + ": one client address holds at most a quarter";
    EXPECT_TRUE(Contains(log, quarter)) << log;
    EXPECT_EQ(log.find(quarter), log.rfind(quarter)) << "said more than once";

    {
      ConnectionFlood stranger(Address(), ClientAddress(0).c_str(), Flood);
      EXPECT_EQ(stranger.Held(), expected.bounds.perClient) << stranger.Closed() << " closed";
      EXPECT_EQ(stranger.Answered() + stranger.Closed(), Flood) << stranger.Unanswered() << " never answered";
      // The tree's own requests go on while the stranger holds what it can.
      for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Exchange(Address(), GetRequest("/missing"), false).status, 404) << "this machine, request " << i;
        ASSERT_EQ(Exchange(Address(), GetRequest("/missing"), false, "", "", kRootAddress).status, 404)
            << "the parent, request " << i;
      }
      EXPECT_LT(DescriptorsOf(pid_), limit.soft - limit.soft / 8) << "the connections reached the reserve";
    }
    EXPECT_EQ(Stop(), 0);
  }
}

// Requests sent at once from one address, each on a connection of its own,
// and their answers once the relay has given them (or closed the
// connection without one).
class RequestBatch {
 public:
  RequestBatch(const Endpoint& to, const char* source, const std::vector<std::string>& requests) {
    for (const std::string& request : requests) {
      const int fd = ConnectLoopback(to, source);
      if (fd >= 0) (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      open_.push_back(fd);
      raw_.emplace_back();
    }
  }
  ~RequestBatch() {
    for (const int fd : open_)
      if (fd >= 0) ::close(fd);
  }
  RequestBatch(const RequestBatch&) = delete;
  RequestBatch& operator=(const RequestBatch&) = delete;

  // Reads until every connection has ended; those still open after two
  // minutes (a hang, not a timing) end without an answer.
  std::vector<HTTPAnswer> Answers() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      std::vector<pollfd> entries;
      std::vector<std::size_t> which;
      for (std::size_t i = 0; i < open_.size(); ++i) {
        if (open_[i] < 0) continue;
        entries.push_back(pollfd{open_[i], POLLIN, 0});
        which.push_back(i);
      }
      if (entries.empty() || std::chrono::steady_clock::now() >= until) break;
      if (::poll(entries.data(), entries.size(), 1000) < 0) break;
      for (std::size_t e = 0; e < entries.size(); ++e) {
        if (entries[e].revents == 0) continue;
        const std::size_t i = which[e];
        char buffer[4096];
        const ssize_t n = ::recv(open_[i], buffer, sizeof buffer, 0);
        if (n > 0) {
          raw_[i].append(buffer, static_cast<std::size_t>(n));
        } else {
          ::close(open_[i]);
          open_[i] = -1;
        }
      }
    }
    std::vector<HTTPAnswer> answers;
    for (const std::string& raw : raw_) answers.push_back(ParseAnswer(raw));
    return answers;
  }

 private:
  std::vector<int> open_;
  std::vector<std::string> raw_;
};

std::vector<std::string> Registrations(int firstID, std::size_t count) {
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < count; ++i)
    requests.push_back(GetRequest("/ClientRegister?RequestType=RegisterMe&Body=" + std::to_string(firstID + i) +
                                  "&SequenceNumber=1&ClientVersion=11.0.1"));
  return requests;
}

// A parent that answers in 20 seconds (within the relay's 30-second wait):
// three strangers, each at another address, send as many registrations as
// their part of the registration threads runs and hold the rest of their
// part of the connections idle; this machine registers twenty computers
// meanwhile. The strangers hold the strangers' room of the transfers to the
// parent and no more; this machine's registrations reach the parent beside them,
// the relay's metrics are answered while they wait, the descriptors never
// reach the last eighth, and no file the relay writes finds them gone.
TEST_F(OpenFileLimitEndToEnd, StrangersWaitingOnASlowParentLeaveTheRelayItsDescriptors) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The test's own end of every connection, and the parent's.
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 8192) GTEST_SKIP() << "the hard limit leaves the test no room";
  const rlimit raised{own.rlim_max, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  struct Restore {
    rlimit saved;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{own};

  const PrivateEnvironment environment(root_);
  standin::StandInParent parent("", "", "", "", 0, kRootAddress);
  // Every request the relay forwards is taken at once, and answered slowly.
  parent.SetThreadLimit(4000);
  WriteMasthead();
  WriteConfig(Setting("Keystone Server", "ClientRegister", "ParentRelayURL",
                      parent.URL("/cgi-bin/zodudiveve/clientregister.exe")) +
              "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = " +
              parent.URL("/") + "\n");
  // The registrations the parent has received (the relay's own requests
  // to it, its connectivity test among them, come when they come).
  const auto registrations = [&parent] {
    std::size_t count = 0;
    for (const standin::RecordedRequest& request : parent.Requests())
      count += request.path == "/cgi-bin/zodudiveve/clientregister.exe" ? 1 : 0;
    return count;
  };
  static constexpr std::size_t Strangers = 3;
  constexpr std::size_t OwnRegistrations = 20;
  // One address's part of the registration plug-in's threads.
  const FairShareLimit::Shape threads = FairShareLimit::QuarterShape(250);
  const std::size_t running = threads.perPeer;
  // What strangers together run or hold of a limit of that shape.
  const auto strangersHold = [](const FairShareLimit::Shape& shape, std::size_t each) {
    return std::min<std::size_t>(Strangers * std::min<std::size_t>(each, shape.perPeer),
                                 shape.capacity - shape.treeReserve);
  };
  struct Case {
    const char* name;
    std::uint64_t hard;
  } cases[] = {
      {"a hard limit above the soft one", 8192},
      {"a hard limit equal to the soft one", 1024},
  };
  int nextID = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logBefore = Log().size();
    ConnectionSizing expected;
    ProcessOpenFileLimit limit;
    ASSERT_NO_FATAL_FAILURE(StartUnder(c.hard, expected, limit));
    // The strangers forward what their parts of the threads run and the
    // strangers' room of the transfers holds (a transfer waits on the
    // parent, so it counts in no peer's part); the rest of their
    // registrations wait for a place.
    const FairShareLimit::Shape transfers = FairShareLimit::QuarterShape(expected.bounds.transfers);
    const std::size_t strangersForward =
        std::min<std::size_t>({strangersHold(threads, running), Strangers * running,
                               static_cast<std::size_t>(transfers.capacity - transfers.treeReserve)});
    const std::size_t forwardedBefore = registrations();

    parent.DelayAnswers(std::chrono::seconds(20));
    std::vector<std::unique_ptr<RequestBatch>> registering;
    for (std::size_t s = 0; s < Strangers; ++s) {
      registering.push_back(std::make_unique<RequestBatch>(Address(), ClientAddress(static_cast<int>(s)).c_str(),
                                                           Registrations(nextID, running)));
      nextID += static_cast<int>(running);
    }
    ASSERT_TRUE(EventuallyTrue([&] { return registrations() >= forwardedBefore + strangersForward; }))
        << registrations() - forwardedBefore << " forwarded\n" << Log().substr(logBefore);
    std::vector<std::unique_ptr<ConnectionFlood>> idle;
    for (std::size_t s = 0; s < Strangers; ++s)
      idle.push_back(std::make_unique<ConnectionFlood>(Address(), ClientAddress(static_cast<int>(s)).c_str(),
                                                       expected.bounds.perClient - running));
    RequestBatch own(Address(), nullptr, Registrations(nextID, OwnRegistrations));
    nextID += OwnRegistrations;
    EXPECT_TRUE(EventuallyTrue([&] { return registrations() == forwardedBefore + strangersForward + OwnRegistrations; }))
        << "this machine's registrations reach the parent beside the strangers': "
        << registrations() - forwardedBefore << " of " << strangersForward + OwnRegistrations;
    EXPECT_EQ(Exchange(Address(), GetRequest("/metrics"), false).status, 200) << "while the parent is slow";
    const std::string report = "a report kept in the relay's buffer";
    EXPECT_EQ(Exchange(Address(),
                       "POST /PostResults HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(report.size()) + "\r\n\r\n" + report,
                       false)
                  .status,
              200)
        << "the relay's own files";
    EXPECT_LT(DescriptorsOf(pid_), limit.soft - limit.soft / 8) << "the transfers reached the reserve";

    parent.ReleaseAnswers();
    std::size_t registered = 0;
    for (const HTTPAnswer& answer : own.Answers())
      registered += answer.Header("x-veltro-clientregister-status") == "Success" ? 1 : 0;
    EXPECT_EQ(registered, OwnRegistrations);
    registering.clear();
    idle.clear();
    EXPECT_EQ(Stop(), 0);
    const std::string log = Log().substr(logBefore);
    EXPECT_FALSE(Contains(log, "Too many open files")) << log;
    EXPECT_FALSE(Contains(log, "CreateUniqueFileLocationFailed")) << log;
  }
}

}  // namespace

}  // namespace open_file_limit_end_to_end_test
