// A relay killed (SIGKILL) at any moment between accepting a report and the
// parent's acceptance loses nothing: after a restart every report it
// answered with 200 reaches the parent. Documents may be posted again after
// a kill between the parent's answer and the deletion, so a report may
// arrive more than once, never not at all.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "StandInParent.h"
#include "forwarding/reports/PostResultsPlugIn.h"
#include "forwarding/reports/ReportTestSupport.h"
#include "http/client/HTTPRequester.h"
#include "http/server/ServerTestSupport.h"
#include "platform/files/BufferDirCounter.h"
#include "support/ChildProcesses.h"

namespace report_crash_test {

using namespace reporttest;

namespace {

constexpr char kParentPath[] = "/cgi-bin/zodudiveve/PostResults.exe";
constexpr char kEnd[] = "|end";

std::string Report(int pid, int n) {
  return "report-" + std::to_string(pid) + "-" + std::to_string(n) + "|" + std::string(100 + n % 700, 'p') + kEnd;
}

// A relay's report path on a loopback port of its own, for as long as it lives.
class RunningReportPath {
 public:
  RunningReportPath(const std::string& scratch) {
    // As in the relay: a peer that hangs up during an answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    configuration_.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
    configuration_.PortNumber = 0;
    configuration_.ServerRootPath = FileLocation(MakeRef(scratch));
    configuration_.HttpLogDirectoryPath.reset();
    plugIns_.Register(std::make_unique<PostResultsPlugIn>(bufferEstimate_, fastEstimate_, forwarderStop_, requester_));
    listeners_.emplace_back(IPAddress(MakeRef("127.0.0.1")), configuration_);
    server_ = std::make_unique<HTTPServer>(configuration_, plugIns_, stop_, &types_, &listeners_);
    port_ = listeners_.front().LocalPort();
    thread_ = std::thread([this] { server_->Run(); });
  }
  ~RunningReportPath() {
    stop_.Signal();
    thread_.join();
  }
  int Post(const std::string& body) {
    servertest::Client client(port_);
    client.Send("POST /PostResults HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 10.0.0.9\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.Read().status;
  }

 private:
  Event forwarderStop_;
  HTTPRequester requester_;
  BufferDirCounter bufferEstimate_, fastEstimate_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInTable plugIns_;
  servertest::TextTypes types_;
  Event stop_;
  std::vector<ListeningSocket> listeners_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

std::set<std::string> AcceptedReports(const std::string& log) {
  std::set<std::string> accepted;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) accepted.insert(line);
  return accepted;
}

std::multiset<std::string> Delivered(standin::StandInParent& parent) {
  std::multiset<std::string> reports;
  for (const standin::RecordedRequest& request : parent.Requests()) {
    if (request.path != kParentPath || request.body.size() < 12) continue;
    for (const std::string& archive : Sections(request.body.substr(12)))
      for (const std::string& report : Sections(Expand(archive))) reports.insert(report);
  }
  return reports;
}

TEST(ReportCrashTest, EveryAcceptedReportReachesTheParentDespiteKills) {
#if defined(__SANITIZE_ADDRESS__)
  // Each round forks this process while the stand-in parent's threads
  // allocate; AddressSanitizer's allocator takes no lock around a fork, so a
  // child can wait forever on a lock another thread held at the fork.
  GTEST_SKIP() << "forks a multithreaded process, which AddressSanitizer's allocator does not survive";
#endif
#if defined(__SANITIZE_THREAD__)
  // The forked child starts the relay's threads; ThreadSanitizer does not
  // support new threads after a fork of a multithreaded process and ends
  // the child ("starting new threads after multi-threaded fork is not
  // supported").
  GTEST_SKIP() << "starts threads in a child forked from a multithreaded process, which ThreadSanitizer refuses";
#endif
  standin::StandInParent parent;
  ReportRoot root;
  // Passes back to back, so kills land inside packing and posting too.
  root.Configure({ReportRoot::Relay("PostResults", "ResultTimeLimit", "0"),
                  ReportRoot::Relay("PostResults", "ParentRelayURL", parent.URL(kParentPath))});
  const std::string acceptedLog = root.Root() / "accepted";
  const std::string scratch = root.Root() / "www";
  ::mkdir(scratch.c_str(), 0700);

  testsupport::KillAtRandomMoments(
      12, 40,
      [&](const std::function<void()>& step) {
        RunningReportPath relay(scratch);
        const int log = ::open(acceptedLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        for (int n = 0;; ++n) {
          const std::string report = Report(::getpid(), n);
          if (relay.Post(report) == 200) {
            const std::string line = report + "\n";
            if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
            ::fsync(log);
          }
          step();
        }
      },
      [&](int round) {
        // What a kill leaves in the buffers is whole: complete reports and
        // archives that expand.
        SCOPED_TRACE(round);
        for (const std::string& name : Files(root.DataDirectory())) {
          const std::string bytes = testsupport::ReadFileBytes(root.DataDirectory() + "/" + name);
          EXPECT_EQ(bytes.substr(bytes.size() - 4), kEnd) << name;
        }
        for (const std::string& name : Files(root.BufferDirectory())) {
          const std::string bytes = testsupport::ReadFileBytes(root.BufferDirectory() + "/" + name);
          bool ok = false;
          const std::vector<std::string> reports = Sections(Expand(bytes), &ok);
          EXPECT_TRUE(ok && !reports.empty()) << name;
        }
      });

  const std::set<std::string> accepted = AcceptedReports(acceptedLog);
  ASSERT_FALSE(accepted.empty());
  // The restarted relay forwards what the killed ones left behind.
  root.Configure({ReportRoot::Relay("PostResults", "ResultTimeLimit", "1"),
                  ReportRoot::Relay("PostResults", "ParentRelayURL", parent.URL(kParentPath))});
  RunningReportPath relay(scratch);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::multiset<std::string> delivered;
  for (;;) {
    delivered = Delivered(parent);
    bool all = true;
    for (const std::string& report : accepted) all = all && delivered.count(report) > 0;
    if (all || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::size_t missing = 0;
  for (const std::string& report : accepted) {
    if (delivered.count(report) == 0) {
      ++missing;
      ADD_FAILURE() << "lost: " << report.substr(0, report.find('|'));
    }
  }
  EXPECT_EQ(missing, 0u) << accepted.size() << " accepted, " << delivered.size() << " delivered";
}

}  // namespace

}  // namespace report_crash_test
