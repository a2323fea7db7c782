// bench_mailbox prepare <dir> <computers>: a stand-in parent (in process)
//   holding <computers> registered computers with three files each and one
//   signer certificate; the relay's mailbox state makes one full gather pass
//   against it into <dir>/www/mailbox. Prints the pass's seconds, requests and
//   the process's peak memory, then writes every computer's signed listing
//   to <dir>/listings/<id> (for nginx) and prints the rebuild rate.
// bench_mailbox serve <dir>: serves GET /mailboxsite/<id> through the
//   mailbox state's listing (rebuilt after the mailbox database reported a
//   change to it, else the one kept) and the relay's HTTP server core on
//   127.0.0.1. Every computer of <dir>/listings is asked once first, as a
//   relay that has run a while has served each; prints "warmed <n>
//   <seconds>" and "port <n>"; stops on SIGINT/SIGTERM.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "BenchSignals.h"
#include "StandInMailbox.h"
#include "StandInParent.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponseWriter.h"
#include "http/server/HTTPServer.h"
#include "http/tls/ContentTypeTable.h"
#include "mailbox/MailboxState.h"
#include "mailbox/MailboxTestSupport.h"
#include "notifications/NotificationTestSupport.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"
#include "settings/ConfigurationFiles.h"

namespace {

class CountingAnnouncer : public MailboxAnnouncer {
 public:
  void NotifyMailboxes(const std::vector<MailboxVersionEntry>& entries) override { told += entries.size(); }
  std::size_t told = 0;
};

// The relay's side: the mailbox database under <dir>/www/mailbox and the
// state over it.
struct BenchMailbox {
  BenchMailbox(const std::string& dir, ClientRegistrationList& list)
      : location(MakeRef(dir + "/www/mailbox")),
        database(location),
        state(location, database, list, announcer, requester) {}
  FileLocation location;
  RelayMailboxDatabase database;
  CountingAnnouncer announcer;
  HTTPRequester requester;
  MailboxState state;
};

void WriteParentSetting(const std::string& dir, const std::string& url) {
  ::setenv("VLT_ROOT", dir.c_str(), 1);
  ResetConfigFilesForTesting();
  std::filesystem::create_directories(dir + "/var/opt/VLTRelay");
  std::ofstream(dir + "/var/opt/VLTRelay/vltrelay.config")
      << "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_Keystone Server_ClientRegister_ParentRelayURL]\n"
      << "value = " << url << "\n";
  ResetConfigFilesForTesting();
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Prepare(const std::string& dir, std::uint64_t computers) {
  standin::StandInParent parent;
  standin::StandInMailbox mailboxes(parent);
  mailboxtest::TestSigner signer;
  mailboxes.SetEpoch(1700000000LL * 1000000);
  mailboxes.PutCertificate(1, signer.PEM());
  std::filesystem::create_directories(dir);
  auto list = notifytest::OpenRegistrationList(dir, 1);
  for (std::uint64_t id = 1; id <= computers; ++id) {
    notifytest::RegisterComputer(*list, id, 1, "127.0.0.2");
    ComputerMailbox record;
    record.computerID = id;
    record.version = ManyVersion{1, static_cast<std::uint32_t>(id)};
    record.timestamp = 1797048568LL * 1000000;
    record.signatureAlgorithm = 672;
    record.certificate = 1;
    record.signature.assign(256, 0x5a);
    for (std::uint64_t f = 0; f < 3; ++f) {
      const std::uint64_t fileID = id * 3 + f;
      mailboxes.PutFile(fileID, "file " + std::to_string(fileID) + std::string(200, 'x'),
                        {{"Type", "FILE"}, {"Name", "f" + std::to_string(f)}, {"Size", "205"}});
      record.files.push_back({fileID, {}});
    }
    mailboxes.PutComputer(record);
  }
  WriteParentSetting(dir, parent.URL("/"));
  BenchMailbox relay(dir, *list);
  MailboxState& state = relay.state;
  Event stop;
  const auto start = std::chrono::steady_clock::now();
  state.ProcessMailboxQueue(stop);
  const double pass = Seconds(start);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::cout << "computers " << computers << "\npass_seconds " << pass << "\nparent_requests "
            << parent.Requests().size() << "\nannounced " << relay.announcer.told << "\npeak_rss_kb " << usage.ru_maxrss
            << "\n";

  std::filesystem::create_directories(dir + "/listings/mailboxsite");
  const auto writing = std::chrono::steady_clock::now();
  for (std::uint64_t id = 1; id <= computers; ++id) {
    std::string site;
    StringReceiver out;
    out.SetTarget(&site);
    state.WriteMailboxSite(out, id);
    std::ofstream(dir + "/listings/mailboxsite/" + std::to_string(id), std::ios::binary) << site;
  }
  std::cout << "listing_rebuilds_per_second " << static_cast<double>(computers) / Seconds(writing) << "\n";
  return 0;
}

// GET /mailboxsite/<id>: the computer's listing from the mailbox state.
class MailboxSitePlugIn : public HTTPPlugIn {
 public:
  explicit MailboxSitePlugIn(MailboxState& state) : HTTPPlugIn(MakeRef("mailboxsite"), true), state_(state) {}
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override {
    const std::string url(AsStringView(context->GetURL().Path()));
    const std::uint64_t id = std::strtoull(url.substr(url.rfind('/') + 1).c_str(), nullptr, 10);
    std::string site;
    StringReceiver out;
    out.SetTarget(&site);
    HTTPHeaderMap headers;
    std::uint32_t status = 200;
    try {
      state_.WriteMailboxSite(out, id);
    } catch (...) {
      status = 404;
      site.clear();
    }
    HTTPResponseWriter::WriteAll(context->GetResponseReceiver(), status, MakeRef(status == 200 ? "OK" : "Not Found"),
                                 headers, MakeRef(std::string_view(site)));
  }

 private:
  MailboxState& state_;
};

int Serve(const std::string& dir) {
  const sigset_t signals = BlockStopSignals();
  // Signing needs the library set up, as the relay's start-up does.
  testsupport::EnsureCryptoSetUp();
  WriteParentSetting(dir, "http://127.0.0.1:9/");
  std::filesystem::create_directories(dir + "/serve");
  auto list = notifytest::OpenRegistrationList(dir + "/serve", 1);
  BenchMailbox relay(dir, *list);
  HTTPServerConfiguration configuration;
  configuration.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
  configuration.PortNumber = 0;
  configuration.ServerRootPath = FileLocation(MakeRef(dir + "/www"));
  configuration.HttpLogDirectoryPath.reset();
  Event stop;
  std::vector<ListeningSocket> listeners;
  listeners.emplace_back(IPAddress(MakeRef("127.0.0.1")), configuration);
  HTTPPlugInTable plugIns;
  plugIns.Register(std::make_unique<MailboxSitePlugIn>(relay.state));
  ContentTypeTable types;
  HTTPServer server(configuration, plugIns, stop, &types, &listeners);
  const auto warming = std::chrono::steady_clock::now();
  std::size_t warmed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/listings/mailboxsite")) {
    std::string ignored;
    StringReceiver out;
    out.SetTarget(&ignored);
    relay.state.WriteMailboxSite(out, std::strtoull(entry.path().filename().c_str(), nullptr, 10));
    ++warmed;
  }
  std::cout << "warmed " << warmed << " " << Seconds(warming) << std::endl;
  std::cout << "port " << listeners.front().LocalPort() << std::endl;
  std::thread waiter([&] {
    WaitForStopSignal(signals);
    stop.Signal();
  });
  server.Run();
  waiter.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  // Every setting is read under the bench's own folder, never the machine's.
  if (argc > 2) {
    std::filesystem::create_directories(argv[2]);
    ::setenv("VLT_ROOT", argv[2], 1);
    ResetConfigFilesForTesting();
  }
  if (mode == "prepare" && argc > 3) return Prepare(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (mode == "serve") return Serve(argv[2]);
  std::cerr << "usage: bench_mailbox prepare <dir> <computers> | serve <dir>\n";
  return 2;
}
