#pragma once
// RelayHTTPServer: the relay's own HTTP(S) server, the core HTTPServer with
// the relay's hooks:
// - every request first refreshes the current action masthead (one stat
//   while its file is unchanged), so a new masthead file is in force for
//   the request that follows its change;
// - "/metrics" and the client-certificate refresh are answered before any
//   plug-in is looked up;
// - the TLS demand and the signers of a newly gathered action masthead
//   reach it in process (ServerRefreshRequests): the TLS context and the
//   client-certificate trust store are rebuilt on the server thread, which
//   owns them;
// - every dispatched request passes the client access check: a plain
//   connection gets verdict 0 (redirect to HTTPS), otherwise the client
//   certificate decides (verified once per connection against the trust
//   store built from the action masthead's chains and the client's custom
//   root certificate), by the plug-in's demands and the authentication mode.
//
//   RelayServerServices services;
//   services.makeServerContext = ...;
//   RelayHTTPServer server(configuration, plugIns, ProcessStopEvent, &types, &listeners, mode, services);
//   server.SetTLSContext(context.release());
//   server.Run();
//
// All hooks run on the server thread. What may wait on the network or take
// seconds (a rebuild that asks the parent, a new key) runs on the server's
// context worker, which hands the finished context to the server thread
// through the server's wake-up.
#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "crypto/setup/CryptoOwners.h"
#include "crypto/x509/CertificateStacks.h"
#include "crypto/x509/X509Stores.h"
#include "http/server/HTTPServer.h"
#include "relay/server/ActionSiteEpochWatch.h"
#include "relay/server/ServerRefreshRequests.h"
#include "http/tls/TLSServerContexts.h"

class PersistentConnectionSets;

// Access verdicts of the relay's check.
namespace AccessVerdict {
inline constexpr std::int32_t NoTLS = 0;
inline constexpr std::int32_t Refuse = 1;
inline constexpr std::int32_t Allow = 2;
}  // namespace AccessVerdict

// Authentication modes (setting VLTRelay / Comm / Authenticating).
namespace AuthenticationMode {
inline constexpr std::int32_t Open = 0;
inline constexpr std::int32_t Authenticating = 2;
}  // namespace AuthenticationMode

// What the server asks of the relay's other parts. An empty function means
// the part does not exist: no computer counts as registered, no persistent
// connection is held, no context can be made.
class DMZTakeOver;
class RelayPeerJudge;
class ServedFileStatusQueue;

struct RelayServerServices {
  using ContextMaker =
      std::function<SSLContextOwner(const HTTPServerConfiguration&, bool requireTLS13, CopiedUString<UTF8> ciphers)>;

  // The computer is in the registration list and its registration current.
  std::function<bool(std::uint64_t computerID)> isRegisteredComputer;
  // Persistent connections held by clients and child relays: the sets that
  // take them over (not owned; null: none), or only their count.
  PersistentConnectionSets* persistentConnections = nullptr;
  std::function<std::int64_t()> persistentConnectionCount;
  // The server's context from the relay's certificate files.
  ContextMaker makeServerContext;
  // The same with the relay's client certificate as the parent requester
  // knows it (for the client-certificate refresh). May ask the parent and
  // wait for it: called on the context worker only.
  ContextMaker makeRelayContext;
  // Whether an address is one of the parent's. Called on the context worker
  // (it may resolve the parent's name); empty: no address is.
  std::function<bool(const IPAddress& address)> isParentAddress;
  // Client-certificate refreshes are rebuilt at most once per interval;
  // notifications in between are folded into one rebuild at its end.
  std::chrono::milliseconds certificateRefreshInterval{60000};
  // This machine, the parent and the relays above as far as the settings
  // name them (not owned; outlives the server), asked on the server thread
  // and answering from memory: a DMZ tunnel's stream may name its client,
  // but none of these. Null: only the loopback addresses are refused.
  const RelayPeerJudge* peerJudge = nullptr;
  // A relay in a DMZ: takes tunnel requests of its inner relay over. Null:
  // every tunnel request is refused.
  DMZTakeOver* dmzTakeOver = nullptr;
  // Called on the server thread after each tunnel request that was taken
  // over (never for a refused one): the parent is told this relay's own
  // state over the new tunnel. Empty: nothing is told.
  std::function<void()> dmzTunnelOpened;
  // Peer sharing: told of the download files the server starts, fails and
  // completes, so the elected client's row moves on. The hooks only hand the
  // lists to the queue, whose thread writes the database. Null: dropped.
  ServedFileStatusQueue* servedFiles = nullptr;
  // Starts deleting every mailbox, at an action-site epoch reset, off the
  // server thread; ends `step` when done. Empty: none kept.
  std::function<void(std::shared_ptr<EpochResetStep> step)> startMailboxClear;
  // The gathered masthead's TLS demand and signer changes, applied at the
  // server's next pass (not owned; outlives the server). Null: none come.
  ServerRefreshRequests* refreshRequests = nullptr;
};

class RelayHTTPServer : public HTTPServer {
 public:
  // Builds the trust store (a masthead that cannot be read fails the
  // construction).
  RelayHTTPServer(HTTPServerConfiguration& configuration, HTTPPlugInTable& plugIns, Event& stopEvent,
                  const ContentTypeLookup* contentTypes, std::vector<ListeningSocket>* listeners,
                  std::int32_t authenticationMode, RelayServerServices services);
  ~RelayHTTPServer() override;

  // Sets the persistent-connection gauge, then writes the metrics.
  void WriteMetrics(UTextReceiver<UTF8>& receiver) override;

  // The verdict for a request (plug-in may be null). Throws the numeral
  // errors when a demanded certificate names no computer ID.
  std::int32_t ClientAccessVerdict(HTTPRequestParameters& request, HTTPPlugIn* plugIn);
  // Whether the connection's client certificate verifies against the trust
  // store and no revocation list that chains to the trust store revokes it.
  bool VerifyClientCertificate(const Socket& connection);
  // Replaces the trust store and list with new ones built from the action
  // masthead's chains and the client's custom root certificate; on failure
  // the old ones stay and the failure propagates.
  void RebuildClientTrustStore();

  X509_STORE* TrustStore() const { return trustStore_.get(); }
  std::int32_t Mode() const { return authenticationMode_; }

  // The plug-in that stands for the requests that demand a verified client
  // certificate whatever the mode, without the registration test.
  static HTTPPlugIn& ExternalValidatedRequestPlugIn();

  // Builds a context on the context worker and installs it at the server's
  // next pass, unless a context from the relay's own certificate was
  // installed meanwhile: the stand-in context of a relay without one.
  void BuildFallbackContext(std::function<SSLContextOwner()> maker);

 protected:
  void OnRequest(HTTPRequestParameters& request) override;
  // A stream of a DMZ tunnel is the DMZ relay's connection, not this
  // machine's, though it comes from 127.0.0.1.
  PeerStanding AdmissionStanding(const Socket& socket) override;
  // Installs the contexts the context worker finished.
  void OnPumpSockets(const SocketPoller& poller) override;
  std::int32_t CheckConnection(HTTPRequestParameters& request, HTTPPlugIn* plugIn) override;
  bool PreDispatch(const std::shared_ptr<HTTPRequestParameters>& request, bool& stopping,
                   HTTPServerConfiguration& configuration) override;
  void OnFilesStarted(const ServedFileList& files) override;
  void OnFilesFailed(const ServedFileList& files) override;
  void OnFilesCompleted(const ServedFileList& files) override;

 private:
  class ContextWorker;

  // Puts a context in force; one of the relay's own (not a stand-in) also
  // brings the client's custom root certificate into the trust store when
  // its certificate says a custom CA is used.
  void InstallContext(SSLContextOwner context, bool relayOwn);
  void AnswerClientCertificateRefreshed(const std::shared_ptr<HTTPRequestParameters>& request);
  // On the server thread; a failure is logged and leaves what was in force.
  void ApplyRefreshRequests(ServerRefreshRequests::Pending pending);
  void AnswerMetrics(const std::shared_ptr<HTTPRequestParameters>& request);
  // A request asking for its connection to be kept: answered, and the
  // connection handed to the set that holds it once the answer is out.
  void AnswerPersistentTakeOver(const std::shared_ptr<HTTPRequestParameters>& request);
  // In RelayDMZTakeOver.cpp.
  void AnswerDMZTunnelRequest(const std::shared_ptr<HTTPRequestParameters>& request);
  void AddCustomRootCertificate(X509_STORE* store);

  HTTPServerConfiguration& configuration_;
  std::int32_t authenticationMode_;
  RelayServerServices services_;
  X509StorePtr trustStore_;
  X509StackPtr trustList_;
  MetricGauge persistentConnections_;
  // The last masthead refresh failure logged, so a lasting one is logged once.
  std::string lastRefreshFailure_;
  // A context from the relay's own certificate is in force.
  bool relayContextInstalled_ = false;
  // Last, so that it stops first: its thread uses the members above.
  std::unique_ptr<ContextWorker> worker_;
  // Resets the download manager's actions when the action site's epoch
  // changes; looked at per request and per pump round.
  ActionSiteEpochWatch epochWatch_{ActionSiteEpochWatch::Hooks{
      StartRelayDownloadReset, [this] { DropAllResponseJobs(); },
      [this](std::shared_ptr<EpochResetStep> step) {
        if (services_.startMailboxClear) {
          services_.startMailboxClear(std::move(step));
        } else {
          step->done.Signal();
        }
      }}};
};
