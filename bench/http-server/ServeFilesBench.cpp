// bench_http_server <folder> [port]: serves the folder's files over plain HTTP
// on 127.0.0.1 with the relay's server core, answers GET /metrics with the
// server's metrics, and stops on SIGINT or SIGTERM. Prints "port <n>" once it
// listens (port 0 lets the system choose).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "BenchSignals.h"
#include "foundation/text/TextReceivers.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPRequest.h"
#include "http/server/HTTPServer.h"
#include "http/tls/ContentTypeTable.h"
#include "platform/threads/Event.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"

namespace {

class FileServer : public HTTPServer {
 public:
  using HTTPServer::HTTPServer;

 protected:
  bool PreDispatch(const std::shared_ptr<HTTPRequestParameters>& request, bool&,
                   HTTPServerConfiguration&) override {
    const std::string_view url = AsStringView(request->url.Ref());
    if (url.size() != 8 || strncasecmp(url.data(), "/metrics", 8) != 0) return false;
    UStringBuilder<UTF8> text;
    WriteMetrics(text);
    HTTPResponse response(200, text.Text().Ref());
    response.headers.Add(MakeRef("Content-Type"), MakeRef("text/plain"));
    Sender().SendResponse(request, std::move(response), false);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_http_server <folder> [port]\n";
    return 2;
  }
  const sigset_t signals = BlockStopSignals();

  HTTPServerConfiguration configuration;
  configuration.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
  configuration.PortNumber = static_cast<std::uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0);
  configuration.ServerRootPath = FileLocation(MakeRef(std::string_view(argv[1])));
  configuration.HttpLogDirectoryPath.reset();
  // Every load generator here connects from 127.0.0.1, and nginx has no
  // limit per client address: neither has this server.
  configuration.MaxConnectionsPerClient = configuration.MaxConnections;
  Event stop;
  std::vector<ListeningSocket> listeners;
  listeners.emplace_back(IPAddress(MakeRef("127.0.0.1")), configuration);
  HTTPPlugInTable plugIns;
  ContentTypeTable types;
  FileServer server(configuration, plugIns, stop, &types, &listeners);
  std::cout << "port " << listeners.front().LocalPort() << std::endl;

  std::thread waiter([&] {
    WaitForStopSignal(signals);
    stop.Signal();
  });
  server.Run();
  waiter.join();
  return 0;
}
