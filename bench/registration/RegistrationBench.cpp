// bench_registration: a registration storm against the relay's ClientRegister
// plug-in, which forwards every registration to a stand-in parent.
//
//   bench_registration relay CONNECTIONS TOTAL
//       everything in this process: the stand-in parent, the relay's HTTP
//       server core with the registration plug-ins and its registration list
//       (in a private VLT_ROOT), and CONNECTIONS keep-alive clients from
//       127.0.0.2 sending TOTAL registrations with distinct computer IDs.
//       Afterwards every answer, the list and the database are checked.
//   bench_registration serve PARENT_PORT CONNECTIONS TOTAL
//       only the relay, forwarding to a parent on 127.0.0.1:PARENT_PORT;
//       prints "port N", serves until stdin closes, then checks that the
//       computers 1 to TOTAL are in the list and the database.
//   bench_registration parent
//       only the stand-in parent; prints "port N", runs until stdin closes
//       (the upstream of the nginx peer).
//   bench_registration client PORT CONNECTIONS TOTAL
//       only the clients, against any server on 127.0.0.1:PORT.
//
// Output: "key value" lines (seconds, answered, lost, ...).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tools/parent/StandInParent.h"
#include "BenchLoad.h"
#include "http/client/RelayHTTPRequester.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPServer.h"
#include "http/tls/ContentTypeTable.h"
#include "platform/threads/Event.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"
#include "registration/RegistrationDeployment.h"
#include "registration/RegistrationPlugIns.h"
#include "registration/RelayRegistrationList.h"
#include "settings/ConfigurationFiles.h"

namespace {

struct LoadResult {
  double seconds = 0;
  std::uint64_t answered = 0;    // status 200
  std::uint64_t successful = 0;  // 200 with the parent's "Success" for the right ID
  std::uint64_t failed = 0;      // anything else, a cut connection included
};

// One request and its answer on the connection; false when it broke.
bool Exchange(int fd, std::uint64_t id, std::string& buffer, int& status, std::string& head, std::string& body) {
  const std::string request = "GET /ClientRegister?RequestType=RegisterMe60&Body=" + std::to_string(id) +
                              "&SequenceNumber=1&ClientVersion=11.0.7.61 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (std::size_t at = 0; at < request.size();) {
    const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  std::size_t end;
  char chunk[8192];
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  head = buffer.substr(0, end + 2);
  status = std::atoi(head.c_str() + 9);
  std::size_t length = 0;
  for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
    const std::size_t at = head.find(name);
    if (at != std::string::npos) length = std::stoull(head.substr(at + 18));
  }
  while (buffer.size() < end + 4 + length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  body = buffer.substr(end + 4, length);
  buffer.erase(0, end + 4 + length);
  return true;
}

LoadResult RunLoad(int port, std::size_t connections, std::uint64_t total, std::uint64_t firstID) {
  std::atomic<std::uint64_t> answered{0}, successful{0}, failed{0};
  BenchBarrier ready(connections + 1);
  BenchBarrier go(connections + 1);
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      // From 127.0.0.2: not the relay's own (loopback) client.
      int fd = ConnectLoopback(port, "127.0.0.2");
      ready.Arrive();
      go.Arrive();
      std::string buffer, head, body;
      for (std::uint64_t id = firstID + c; id < firstID + total; id += connections) {
        int status = 0;
        if (fd < 0 || !Exchange(fd, id, buffer, status, head, body)) {
          ++failed;
          if (fd >= 0) ::close(fd);
          buffer.clear();
          fd = ConnectLoopback(port, "127.0.0.2");  // a real client comes back later
          continue;
        }
        if (status != 200) {
          ++failed;
          continue;
        }
        ++answered;
        if (head.find("x-veltro-clientregister-status: Success\r\n") != std::string::npos &&
            body.rfind("Success\r\n" + std::to_string(id) + "\r\n", 0) == 0)
          ++successful;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  ready.Arrive();
  const auto start = std::chrono::steady_clock::now();
  go.Arrive();
  for (std::thread& t : clients) t.join();
  LoadResult result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.answered = answered;
  result.successful = successful;
  result.failed = failed;
  return result;
}

void Print(const LoadResult& r) {
  std::printf("seconds %.3f\nanswered %llu\nsuccessful %llu\nfailed %llu\nper_second %.0f\n", r.seconds,
              static_cast<unsigned long long>(r.answered), static_cast<unsigned long long>(r.successful),
              static_cast<unsigned long long>(r.failed), static_cast<double>(r.answered) / r.seconds);
}

std::int64_t Count(const std::string& database, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(database.c_str(), &db);
  std::string value = "-1";
  sqlite3_exec(
      db, sql, [](void* out, int, char** v, char**) { *static_cast<std::string*>(out) = v[0] ? v[0] : ""; return 0; },
      &value, nullptr);
  sqlite3_close(db);
  return value == "ok" ? 0 : std::atoll(value.c_str());
}

// The relay side of the storm: the HTTP server core with the registration
// plug-ins and its registration list in a private VLT_ROOT, forwarding to the
// parent at `parentURL`, with the periodic write-back running meanwhile.
class RelayUnderTest {
 public:
  RelayUnderTest(const std::string& root, const std::string& parentURL, std::size_t connections)
      : root_(root), database_(root + "/registrationlist.db") {
    std::filesystem::create_directories(root + "/var/opt/VLTRelay");
    {
      const std::string prefix = "Software\\Veltro\\KeystoneClient\\Settings\\Client\\_";
      std::ofstream config(root + "/var/opt/VLTRelay/vltrelay.config");
      config << "[" << prefix << "Keystone Server_ClientRegister_ParentRelayURL]\nvalue = " << parentURL << "\n"
             << "[" << prefix << "HTTPServer_ThreadLimit_ClientRegister]\nvalue = " << connections + 16 << "\n";
    }
    ResetConfigFilesForTesting();
    RelayRegistrationList::CreateOrMigrateSchema(FileLocation(MakeRef(database_)));
    list_ = std::make_unique<RelayRegistrationList>(FileLocation(MakeRef(database_)), 86'400'000'000LL);
    list_->SetComputerID(34);
    // Built once the settings are in place: it reads some when it is made.
    requester_ = std::make_unique<RelayHTTPRequester>(requesterStop_, 34);
    configuration_.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
    configuration_.PortNumber = 0;
    configuration_.ServerRootPath = FileLocation(MakeRef(root));
    configuration_.HttpLogDirectoryPath.reset();
    RegisterRegistrationPlugIns(plugIns_, *list_, *requester_, deployment_, 0);
    listeners_.emplace_back(IPAddress(MakeRef("127.0.0.1")), configuration_);
    server_ = std::make_unique<HTTPServer>(configuration_, plugIns_, stop_, &types_, &listeners_);
    port_ = listeners_.front().LocalPort();
    serving_ = std::thread([this] { server_->Run(); });
    writeBack_ = std::thread([this] {
      while (storming_) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        list_->CommitPendingRegistrations();
        ++commits_;
      }
    });
  }

  int Port() const { return port_; }

  // Stops serving, writes back and prints what the list and the database
  // hold of the computers 1 to `total`; false when any is missing.
  bool Finish(std::uint64_t total) {
    storming_ = false;
    writeBack_.join();
    stop_.Signal();
    serving_.join();
    list_->CommitPendingRegistrations();
    std::uint64_t recorded = 0;
    for (std::uint64_t id = 1; id <= total; ++id) recorded += list_->IsRegistered(id) ? 1 : 0;
    std::printf("recorded %llu\nlost %llu\nwrite_backs %llu\n", static_cast<unsigned long long>(recorded),
                static_cast<unsigned long long>(total - recorded), static_cast<unsigned long long>(commits_.load()));
    list_.reset();
    const std::int64_t rows = Count(database_, "select count(*) from COMPUTER_REGISTRATIONS where ComputerID between 1 "
                                               "and 4294967295");
    const std::int64_t integrity = Count(database_, "pragma integrity_check");
    std::printf("db_rows %lld\ndb_integrity %s\n", static_cast<long long>(rows), integrity == 0 ? "ok" : "bad");
    std::filesystem::remove_all(root_);
    return recorded == total && rows == static_cast<std::int64_t>(total) && integrity == 0;
  }

 private:
  class Deployment : public RegistrationDeployment {
    CopiedUString<UTF8> SiteURL() override { return CopiedUString<UTF8>(MakeRef("http://gather.example:52311/")); }
    std::uint32_t SerialNumber() override { return 1; }
    VersionNumber MinimumSupportedRelayLevel() override { return VersionNumber(); }
    bool UsesCustomCA() override { return false; }
    bool OwnCertificateUsesCustomCA() override { return false; }
    std::string HostName() override { return "benchhost"; }
  };

  std::string root_;
  std::string database_;
  std::unique_ptr<RelayRegistrationList> list_;
  Event requesterStop_;
  std::unique_ptr<RelayHTTPRequester> requester_;
  Deployment deployment_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInTable plugIns_;
  ContentTypeTable types_;
  Event stop_;
  std::vector<ListeningSocket> listeners_;
  std::unique_ptr<HTTPServer> server_;
  int port_ = 0;
  std::thread serving_;
  std::atomic<bool> storming_{true};
  std::atomic<std::uint64_t> commits_{0};
  std::thread writeBack_;
};

std::string MakeRoot() {
  char pattern[] = "/tmp/vlt-bench-registration.XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  ::setenv("VLT_ROOT", root.c_str(), 1);
  return root;
}

int RunRelay(std::size_t connections, std::uint64_t total) {
  const std::string root = MakeRoot();
  standin::StandInParent parent;
  parent.SetThreadLimit(static_cast<std::int32_t>(connections + 16));
  RelayUnderTest relay(root, parent.URL("/cgi-bin/zodudiveve/clientregister.exe"), connections);
  const LoadResult result = RunLoad(relay.Port(), connections, total, 1);
  Print(result);
  std::printf("parent_requests %zu\n", parent.Requests().size());
  const bool recorded = relay.Finish(total);
  const bool consistent = recorded && result.successful == total;
  std::printf("consistent %s\n", consistent ? "yes" : "no");
  return consistent ? 0 : 1;
}

// The relay alone, in a process of its own, so that its cost can be counted
// apart from the clients' and the parent's: prints "port N", serves until
// stdin closes, then prints what it recorded.
int ServeRelay(int parentPort, std::size_t connections, std::uint64_t total) {
  const std::string root = MakeRoot();
  RelayUnderTest relay(root, "http://127.0.0.1:" + std::to_string(parentPort) + "/cgi-bin/zodudiveve/clientregister.exe",
                       connections);
  std::printf("port %d\n", relay.Port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  const bool recorded = relay.Finish(total);
  std::printf("consistent %s\n", recorded ? "yes" : "no");
  return recorded ? 0 : 1;
}

int RunParent() {
  const std::string root = MakeRoot();
  standin::StandInParent parent;
  parent.SetThreadLimit(4096);
  std::printf("port %d\n", parent.Port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "relay" && argc == 4) return RunRelay(std::stoul(argv[2]), std::stoull(argv[3]));
  if (mode == "parent") return RunParent();
  if (mode == "serve" && argc == 5) return ServeRelay(std::stoi(argv[2]), std::stoul(argv[3]), std::stoull(argv[4]));
  if (mode == "client" && argc == 5) {
    Print(RunLoad(std::stoi(argv[2]), std::stoul(argv[3]), std::stoull(argv[4]), 1));
    return 0;
  }
  std::cerr << "usage: bench_registration relay CONNECTIONS TOTAL | serve PARENT_PORT CONNECTIONS TOTAL | parent | "
               "client PORT CONNECTIONS TOTAL\n";
  return 2;
}
