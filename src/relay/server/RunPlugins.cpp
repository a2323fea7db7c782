// The server run: authentication mode, the HTTPS context, the plug-ins, the
// listening sockets and the relay's HTTP server until the stop event.
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/LogSeam.h"
#include "foundation/net/IPAddress.h"
#include "http/client/RelayHTTPRequester.h"
#include "http/server/HTTPPlugIn.h"
#include "http/tls/ContentTypeTable.h"
#include "http/tls/RelayHTTPSContext.h"
#include "http/tls/ServerTLSContextChoice.h"
#include "notifications/OutgoingNotificationQueue.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"
#include "relay/subsystems/MailboxStartup.h"
#include "relay/subsystems/NotificationStartup.h"
#include "relay/subsystems/ParentAddresses.h"
#include "relay/subsystems/PeerShareStartup.h"
#include "relay/server/RelayHTTPServer.h"
#include "relay/server/RelayPeerJudge.h"
#include "registration/RelayRegistrationList.h"
#include "relay/subsystems/RegistrationStartup.h"
#include "relay/RelayObjects.h"
#include "relay/server/RelayPlugIns.h"
#include "relay/startup/StartupSteps.h"
#include "relay/SystemService.h"
#include "settings/TypedSettings.h"

namespace {

// The gather option _VLTGather_Use_Https (0 to 2, default 2): how requests to
// the parent choose HTTPS.
std::int32_t GatherHTTPSMode() {
  const std::uint32_t mode = ConfigurationNumber(2, "VLTGather", "Use", "Https", 2).Value();
  return static_cast<std::int32_t>(mode > 2 ? 2 : mode);
}

// The relay's HTTPS context from its certificate files: the one place the
// server's context is made, at start and when the client certificate is
// refreshed. With a custom CA in use, old clients get a context of their own
// with the certificate the parent hands out for them. Null when the files are
// missing or unusable (logged).
SSLContextOwner MakeRelayTLSContext(const HTTPServerConfiguration& configuration, bool requireTLS13,
                                    CopiedUString<UTF8> ciphers, RelayObjects& objects) {
  if (!objects.parentRequester) return MakeRelayServerContext(configuration, requireTLS13, std::move(ciphers));
  return MakeRelayHTTPSContext(configuration, requireTLS13, std::move(ciphers), objects.computerID,
                               *objects.parentRequester, GatherHTTPSMode());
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
  services.isParentAddress = IsParentAddress;
  services.persistentConnections = objects.persistentConnections.get();
  services.dmzTakeOver = objects.dmzTakeOver.get();
  // The parent learns of the relay's own state over a new tunnel as it does
  // at start: through a notification queued for the relay's own computer.
  if (objects.outgoingNotifications) {
    services.dmzTunnelOpened = [queue = objects.outgoingNotifications.get()] { queue->RequestLocalRegistration(); };
  }
  services.servedFiles = objects.peerShare ? objects.peerShare->servedFiles.get() : nullptr;
  if (objects.mailbox) services.startMailboxClear = RequestRelayMailboxClear;
  services.refreshRequests = objects.serverRefreshes.get();
  return services;
}

}  // namespace

bool RunPlugins(HTTPServerConfiguration& configuration, RelayObjects& objects) {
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
    return false;
  }

  // Without the client's certificate the server still speaks TLS: with
  // UseSSLFlag from the configured files (a failure ends start-up, logged,
  // before any port is open), else in mixed mode with a self-signed
  // certificate. Its key takes seconds, so it is made on the server's worker
  // while plain HTTP is already served; only a cipher list that leaves no
  // cipher is refused here, at once.
  const ServerTLSChoice choice = context ? ServerTLSChoice::None : ChooseServerTLSContext(configuration);
  if (choice == ServerTLSChoice::ConfiguredFiles) context = MakeConfiguredServerContext(configuration, nullptr);
  if (choice == ServerTLSChoice::SelfSigned) CheckServerCipherList(configuration);

  // Destroyed in reverse order: the server, the content types, the
  // sockets, then the plug-ins.
  HTTPPlugInTable plugIns;
  RegisterRelayPlugIns(plugIns, configuration, objects, mode);
  std::vector<ListeningSocket> listeners;
  // Stopped while it waited for its port: a stop, not a failure.
  if (!OpenListeningSockets(configuration, ProcessStopEvent, listeners)) return true;
  const ContentTypeTable contentTypes;
  std::vector<IPAddress> listening;
  for (const ListeningSocket& listener : listeners) listening.push_back(listener.Address());
  RelayRegistrationList& registrations = TheRegistrationList();
  const RelayPeerJudge judge(
      [&registrations](const IPAddress& address) { return registrations.FindRelayByAddress(address) != 0; },
      ResolveParentAddresses, std::move(listening), ResolveAboveAddresses,
      [&registrations](const IPAddress& address, const IPAddress& tunnel) {
        return registrations.HasRelayOutsideTunnel(address, tunnel);
      });
  RelayServerServices services = MakeServerServices(objects);
  services.peerJudge = &judge;
  // The client check of an authenticating relay serves a certificate that
  // names a computer only while that computer is registered below it.
  services.isRegisteredComputer = [&registrations](std::uint64_t computerID) {
    return registrations.IsRegistered(computerID);
  };
  RelayHTTPServer server(configuration, plugIns, ProcessStopEvent, &contentTypes, &listeners, mode,
                         std::move(services));
  if (context) server.SetTLSContext(context.release());
  if (choice == ServerTLSChoice::SelfSigned) {
    server.BuildFallbackContext([&configuration] {
      SSLContextOwner made = MakeSelfSignedServerContext(configuration);
      LogLine("debug",
              MakeRef("HTTPS served with a self-signed certificate until the client's certificate is installed."));
      return made;
    });
  }
  // The agent on this machine registers (again) as the relay starts serving.
  if (objects.outgoingNotifications) objects.outgoingNotifications->RequestLocalRegistration();
  server.Run();
  return true;
}
