// bench_tls_server <folder> <certificate> <ca certificate> <key> [options]:
// serves the folder's files on 127.0.0.1 with the relay's server core and
// the relay's own TLS context (the certificate with its CA as chain, the
// relay's default cipher list, a client certificate asked for), and stops on
// SIGINT or SIGTERM. Prints "port <n>" once it listens.
//
// Options: --port N (0, the default, lets the system choose),
//          --require-tls13, --no-client-certificates, --mixed (plain HTTP on
//          the same port too), --keylog FILE (the TLS key log, no size limit).
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "BenchSignals.h"
#include "crypto/setup/CryptoSetup.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPServer.h"
#include "http/tls/ContentTypeTable.h"
#include "http/tls/RelayHTTPSContext.h"
#include "http/tls/TLSKeyLog.h"
#include "platform/threads/Event.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: bench_tls_server <folder> <certificate> <ca certificate> <key> [--port N] "
                 "[--require-tls13] [--no-client-certificates] [--mixed] [--keylog FILE]\n";
    return 2;
  }
  int port = 0;
  bool requireTLS13 = false;
  bool requestClientCertificates = true;
  bool mixed = false;
  std::string keyLog;
  for (int i = 5; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (option == "--require-tls13") {
      requireTLS13 = true;
    } else if (option == "--no-client-certificates") {
      requestClientCertificates = false;
    } else if (option == "--mixed") {
      mixed = true;
    } else if (option == "--keylog" && i + 1 < argc) {
      keyLog = argv[++i];
    } else {
      std::cerr << "unknown option " << option << "\n";
      return 2;
    }
  }
  const sigset_t signals = BlockStopSignals();

  SetFIPSMode(FIPSMode::Off, false);
  if (!keyLog.empty()) EnableTLSKeyLog(FileLocation(MakeRef(std::string_view(keyLog))), 0);

  HTTPServerConfiguration configuration;
  configuration.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
  configuration.PortNumber = static_cast<std::uint16_t>(port);
  configuration.ServerRootPath = FileLocation(MakeRef(std::string_view(argv[1])));
  configuration.HttpLogDirectoryPath.reset();
  configuration.AllowSSLMixedMode = mixed;
  configuration.RequireTLS13 = requireTLS13;
  configuration.RequestClientCertificates = requestClientCertificates;

  SSLContextOwner context = MakeRelayServerContextFromFiles(
      FileLocation(MakeRef(std::string_view(argv[2]))), FileLocation(MakeRef(std::string_view(argv[3]))),
      FileLocation(MakeRef(std::string_view(argv[4]))), requireTLS13, CopiedUString<UTF8>(configuration.CipherList),
      requestClientCertificates);
  if (!context) {
    std::cerr << "no TLS context could be made from the files\n";
    return 1;
  }

  Event stop;
  std::vector<ListeningSocket> listeners;
  listeners.emplace_back(IPAddress(MakeRef("127.0.0.1")), configuration);
  HTTPPlugInTable plugIns;
  ContentTypeTable types;
  HTTPServer server(configuration, plugIns, stop, &types, &listeners);
  server.SetTLSContext(context.release());
  std::cout << "port " << listeners.front().LocalPort() << std::endl;

  std::thread waiter([&] {
    WaitForStopSignal(signals);
    stop.Signal();
  });
  server.Run();
  waiter.join();
  return 0;
}
