// The server run: authentication mode, the HTTPS context, the plug-ins, the
// listening sockets and the relay's HTTP server until the stop event.
#include <memory>
#include <vector>

#include "foundation/LogSeam.h"
#include "http/server/HTTPPlugIn.h"
#include "http/tls/ContentTypeTable.h"
#include "http/tls/RelayHTTPSContext.h"
#include "platform/HTTPServerConfiguration.h"
#include "platform/ListeningSocket.h"
#include "relay/RelayHTTPServer.h"
#include "relay/RelayObjects.h"
#include "relay/RelayPlugIns.h"
#include "relay/StartupSteps.h"
#include "relay/SystemService.h"
#include "settings/TypedSettings.h"

namespace {

// The relay's HTTPS context from its certificate files: the one place the
// server's context is made, at start and when the client certificate is
// refreshed. Null when the files are missing or unusable (logged).
SSLContextOwner MakeRelayTLSContext(const HTTPServerConfiguration& configuration, bool requireTLS13,
                                    CopiedUString<UTF8> ciphers, RelayObjects& objects) {
  (void)objects;
  return MakeRelayServerContext(configuration, requireTLS13, std::move(ciphers));
}

RelayServerServices MakeServerServices(RelayObjects& objects) {
  RelayServerServices services;
  services.makeServerContext = [](const HTTPServerConfiguration& configuration, bool requireTLS13,
                                  CopiedUString<UTF8> ciphers) {
    return MakeRelayServerContext(configuration, requireTLS13, std::move(ciphers));
  };
  services.makeRelayContext = [&objects](const HTTPServerConfiguration& configuration, bool requireTLS13,
                                         CopiedUString<UTF8> ciphers) {
    return MakeRelayTLSContext(configuration, requireTLS13, std::move(ciphers), objects);
  };
  return services;
}

}  // namespace

void RunPlugins(HTTPServerConfiguration& configuration, RelayObjects& objects) {
  const std::int32_t mode = ConfigurationNumber(2, "VLTRelay", "Comm", "Authenticating", 0).Value() != 0
                                ? AuthenticationMode::Authenticating
                                : AuthenticationMode::Open;
  // Old clients reach the relay in plain HTTP on its one port.
  configuration.AllowSSLMixedMode = true;

  SSLContextOwner context = MakeRelayTLSContext(configuration, configuration.RequireTLS13,
                                                CopiedUString<UTF8>(configuration.CipherList.Ref()), objects);
  if (mode == AuthenticationMode::Authenticating && !context) {
    if (IsLogCategoryEnabled(MakeRef("critical"))) {
      LogMessage(MakeRef("critical"))
          << "Cannot start in authenticating mode: the client certificates either do not exist or are not valid. "
          << "The client must perform a successful key exchange before authenticating mode can be used.";
    }
    return;
  }

  // Destroyed in reverse order: the server, the content types, the
  // sockets, then the plug-ins.
  HTTPPlugInTable plugIns;
  RegisterRelayPlugIns(plugIns, configuration, objects, mode);
  std::vector<ListeningSocket> listeners;
  if (!OpenListeningSockets(configuration, ProcessStopEvent, listeners)) return;
  const ContentTypeTable contentTypes;
  RelayHTTPServer server(configuration, plugIns, ProcessStopEvent, &contentTypes, &listeners, mode,
                         MakeServerServices(objects));
  if (context) server.SetTLSContext(context.release());
  server.Run();
}
