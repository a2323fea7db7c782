// bench_uploads <parent base URL>: the relay's upload road on 127.0.0.1 for
// the upload benchmark. The file-upload plug-in on the HTTP server core
// assembles uploads under $VLT_ROOT and the upload manager sends them on to
// the parent. Prints "port <n>" once it listens; on SIGINT or SIGTERM prints
// "peak_rss_kib <n>" and ends.
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "BenchSignals.h"
#include "crypto/setup/CryptoSetup.h"
#include "forwarding/uploads/PostFileOptionsManager.h"
#include "forwarding/uploads/PostFilePlugIn.h"
#include "forwarding/uploads/UploadManager.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPServer.h"
#include "http/tls/ContentTypeTable.h"
#include "platform/threads/Event.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"

namespace {

class SilentLog : public UploadManagerLog {
 public:
  void LogError(UStringRef<UTF8> message) override { std::cerr << AsStringView(message) << "\n"; }
  void LogDebug(UStringRef<UTF8>) override {}
};

std::string PeakRSS() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_uploads <parent base URL>\n";
    return 2;
  }
  const sigset_t signals = BlockStopSignals();

  // The digest checks need the crypto library set up as the relay does it
  // (no FIPS module in the benchmark).
  ::setenv("VLT_LIBPATH", "/nonexistent/vlt-bench-module-directory", 1);
  SetFIPSMode(FIPSMode::Off, false);

  SilentLog log;
  HTTPRequester requester;
  PostFileOptionsManager options;
  UploadManager manager(log, true);
  manager.SetParentHost(MakeRef(argv[1]));
  manager.SetRequester(&requester);
  manager.Resume(30);

  HTTPServerConfiguration configuration;
  configuration.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
  configuration.PortNumber = 0;
  configuration.HttpLogDirectoryPath.reset();
  HTTPPlugInTable plugIns;
  plugIns.Register(std::make_unique<RelayPostFilePlugIn>(options, requester));
  ContentTypeTable types;
  Event stop;
  std::vector<ListeningSocket> listeners;
  listeners.emplace_back(IPAddress(MakeRef("127.0.0.1")), configuration);
  HTTPServer server(configuration, plugIns, stop, &types, &listeners);
  std::cout << "port " << listeners.front().LocalPort() << std::endl;
  std::thread serving([&] { server.Run(); });
  WaitForStopSignal(signals);
  stop.Signal();
  serving.join();
  std::cout << "peak_rss_kib " << PeakRSS() << std::endl;
  return 0;
}
