#include "relay/server/RelayHTTPServer.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/x509/ClientCertificateVersion.h"
#include "crypto/revocation/IndirectRevocationPolicies.h"
#include "crypto/revocation/RevocationStore.h"
#include "sites/trust/SiteCertificates.h"
#include "foundation/text/AsciiText.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "http/server/HTTPResponse.h"
#include "http/tunnel/InnerTunnelStreams.h"
#include "http/tls/RelayTLSFiles.h"
#include "notifications/persistent/PersistentConnectionSets.h"
#include "platform/files/FileStats.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "settings/WellKnownLocations.h"
#include "sites/masthead/CurrentMasthead.h"
#include "peershare/ServedFileStatusQueue.h"
#include "relay/server/RelayPeerJudge.h"

namespace {

const UStringRef<UTF8> kClientCertificateRefreshed = MakeRef("x-vlt-client-certificate-refreshed-notification");

void LogCritical(UStringRef<UTF8> text) {
  if (IsLogCategoryEnabled(MakeRef("critical"))) LogMessage(MakeRef("critical")) << text;
}

// The status alone: no headers of its own, no body.
HTTPResponse EmptyResponse(std::int32_t status) {
  HTTPResponse response;
  response.status = status;
  return response;
}

// Stands for the take-overs and the client-certificate refresh: a verified
// certificate is demanded whatever the mode; whose computer it names does
// not matter. Never registered for a path, never dispatched to.
class ExternalValidatedRequestPlugin : public HTTPPlugIn {
 public:
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>&) override {}
  std::int32_t ClientCertificateClass() const override { return 2; }
  bool RequiresRegisteredComputer() const override { return false; }
  bool RequiresCertificateCheck() const override { return false; }
};

// The trust store's verdict on each certificate of a client's chain. The
// date checks are relaxed as peers need: a certificate not yet valid by this
// machine's clock passes (clients and their issuer may run ahead), and an
// expired one passes when it is an old-style client certificate (no version
// extension), which clients keep using until they get a new one.
int ClientTrustVerifyCallback(int ok, X509_STORE_CTX* context) {
  if (ok != 0) return 1;
  switch (X509_STORE_CTX_get_error(context)) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return 1;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return GetClientCertificateVersion(X509_STORE_CTX_get_current_cert(context)) == 0 ? 1 : 0;
    default:
      return 0;
  }
}

// Distinct peers whose refresh notifications wait for the next rebuild;
// further ones are dropped until it runs.
constexpr std::size_t MaxPendingRefreshPeers = 16;

// The address a text names; one that is not valid when it names none.
IPAddress AddressOrInvalid(UStringRef<UTF8> text) {
  try {
    return IPAddress(text);
  } catch (...) {
    return IPAddress(MakeRef("-"));
  }
}

// The far end of the DMZ tunnel whose stream the connection is (the DMZ
// relay's address as the tunnel knows it; not valid when it is none); empty
// for any other connection. A stream is known by both its ends, which the
// inner end marks before it connects.
std::optional<IPAddress> TunnelFarEnd(const Socket& socket) {
  if (!socket.Peer().IsLoopback()) return std::nullopt;
  const std::optional<std::string> tunnelPeer = InnerTunnelStreams::FindAccepted(socket.Descriptor());
  if (!tunnelPeer) return std::nullopt;
  return AddressOrInvalid(MakeRef(*tunnelPeer));
}

// A request that came through a DMZ tunnel reaches this (inner) relay from
// the tunnel's end on this machine, yet it is the DMZ relay's: it is taken
// by the DMZ relay's address, never for this machine's own agent. That is
// the address "x-vlt-dmz-address" names, else the tunnel's far end. Only
// the tunnel's own streams are asked (InnerTunnelStreams, by both ends of
// the connection): from any other peer the header is ignored, so that
// nobody can make a request pass for another computer's. The DMZ relay
// sends the header once; a request that carries it twice holds a copy that
// is not the DMZ relay's, and neither is taken.
//
// The DMZ relay is below this one, and every local process at its host can
// write into its tunnel listener, whose bytes arrive here unchanged: a
// stream is never taken as this machine, the parent or a relay above,
// whatever it names, nor as a relay registered below other than through
// this same tunnel (a relay registered directly here has its statuses and
// its relay's part of the shared limits, which a forged stream must not
// take); it keeps the far end then (the judge answers from memory). It is
// marked as the tunnel's, and with the tunnel's far end, so that what only
// the parent may ask refuses it by that mark as well as by its address, and
// a registration it carries is known to have come through this tunnel. A
// zone names a link at the DMZ relay's host, none here: the address is
// judged without it. An IPv4-mapped address is judged, and taken, as its
// IPv4 form, the form peers' addresses come in here and relays below are
// registered by: in its mapped form a relay registered directly would pass
// for nobody's.
void ApplyDMZAddress(HTTPRequestParameters& request, const RelayPeerJudge* judge) {
  const std::optional<IPAddress> farEnd = TunnelFarEnd(request.socket);
  if (!farEnd) return;
  request.throughDMZTunnel = true;
  request.dmzTunnelFarEnd = *farEnd;
  if (farEnd->IsValid() && !farEnd->IsLoopback()) request.clientAddress = *farEnd;
  const HTTPHeaderMap::ValueList* values = request.headers.Find(MakeRef("x-vlt-dmz-address"));
  if (values == nullptr || values->size() != 1 || values->front().IsEmpty()) return;
  const UStringRef<UTF8> named = values->front().Ref();
  IPAddress address = AddressOrInvalid(named);
  if (!address.IsValid()) {
    if (IsLogCategoryEnabled("debug"))
      LogMessage("debug") << "DMZ: The RealAddress [[" << named << "]] was not a valid one";
    return;
  }
  address.SetZone(MakeRef(""));
  address.UnmapIPv4();
  if (judge != nullptr && !judge->HasFirstLists()) {
    // The parent's name is still being resolved: the address could be the
    // parent's, and the stream stays the tunnel's until that is known.
    if (IsLogCategoryEnabled("debug"))
      LogMessage("debug") << "DMZ: The RealAddress [[" << named
                          << "]] cannot be judged before the parent's addresses are known: the request is taken "
                             "as the tunnel's";
    return;
  }
  if (address.IsLoopback() || (judge != nullptr && !judge->TunnelMayName(address, *farEnd))) {
    if (IsLogCategoryEnabled("debug"))
      LogMessage("debug") << "DMZ: The RealAddress [[" << named
                          << "]] names this machine, a relay above it or a relay registered below it other than "
                             "through this tunnel: the request is taken as the tunnel's";
    return;
  }
  request.clientAddress = address;
}

}  // namespace

// The server's one thread for slow context work. A client-certificate
// refresh may ask the parent for the old-client certificate and wait for its
// time-outs, and a self-signed certificate needs a new 4096-bit key: neither
// may hold up the server thread, which serves every connection. Finished
// contexts wait here until the server thread takes them (OnPumpSockets), woken
// for it.
class RelayHTTPServer::ContextWorker {
 public:
  struct Built {
    SSLContextOwner context;
    bool relayOwn;
  };

  explicit ContextWorker(RelayHTTPServer& server) : server_(server), thread_([this] { Loop(); }) {}
  ~ContextWorker() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void BuildFallback(std::function<SSLContextOwner()> maker) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      fallback_ = std::move(maker);
    }
    wake_.notify_all();
  }

  // A refresh notification from `peer`, whose certificate passed the access
  // check. Rebuilt only for this machine or the parent, at most once per
  // interval: a client that repeats it costs one comparison here.
  void RequestRefresh(const IPAddress& peer) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (std::find(peers_.begin(), peers_.end(), peer) != peers_.end()) return;
      if (peers_.size() >= MaxPendingRefreshPeers) return;
      peers_.push_back(peer);
    }
    wake_.notify_all();
  }

  bool HasBuilt() const { return hasBuilt_.load(std::memory_order_acquire); }
  std::vector<Built> TakeBuilt() {
    const std::lock_guard<std::mutex> hold(lock_);
    hasBuilt_.store(false, std::memory_order_release);
    std::vector<Built> taken;
    taken.swap(built_);
    return taken;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
      if (fallback_) {
        const std::function<SSLContextOwner()> maker = std::move(fallback_);
        fallback_ = nullptr;
        hold.unlock();
        SSLContextOwner context = Make(maker);
        hold.lock();
        Deliver(std::move(context), false);
        continue;
      }
      if (!peers_.empty()) {
        if (std::chrono::steady_clock::now() < nextRefresh_) {
          wake_.wait_until(hold, nextRefresh_);
          continue;
        }
        std::vector<IPAddress> peers;
        peers.swap(peers_);
        hold.unlock();
        SSLContextOwner context;
        const bool accepted =
            std::any_of(peers.begin(), peers.end(), [this](const IPAddress& peer) { return Accepts(peer); });
        if (accepted) {
          context = Make([this] {
            const HTTPServerConfiguration& configuration = server_.configuration_;
            return server_.services_.makeRelayContext
                       ? server_.services_.makeRelayContext(configuration, LoadRequireTLS13(configuration),
                                                            CopiedUString<UTF8>(configuration.CipherList.Ref()))
                       : SSLContextOwner();
          });
        }
        hold.lock();
        if (accepted) nextRefresh_ = std::chrono::steady_clock::now() + server_.services_.certificateRefreshInterval;
        Deliver(std::move(context), true);
        continue;
      }
      wake_.wait(hold);
    }
  }

  bool Accepts(const IPAddress& peer) const {
    if (peer.IsLoopback()) return true;
    try {
      if (server_.services_.isParentAddress && server_.services_.isParentAddress(peer)) return true;
    } catch (...) {
    }
    if (IsLogCategoryEnabled(MakeRef("debug"))) {
      LogMessage(MakeRef("debug")) << "Client certificate refresh notification ignored: "
                                   << peer.ToText().Text() << " is neither this machine nor the parent.";
    }
    return false;
  }

  static SSLContextOwner Make(const std::function<SSLContextOwner()>& maker) {
    try {
      return maker();
    } catch (...) {
      LogCritical(CurrentExceptionMessage().Ref());
      return SSLContextOwner();
    }
  }

  // Called with the lock held.
  void Deliver(SSLContextOwner context, bool relayOwn) {
    if (!context) return;
    built_.push_back(Built{std::move(context), relayOwn});
    hasBuilt_.store(true, std::memory_order_release);
    server_.Sender().WakeServer();
  }

  RelayHTTPServer& server_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::function<SSLContextOwner()> fallback_;
  std::vector<IPAddress> peers_;
  std::chrono::steady_clock::time_point nextRefresh_{};
  std::vector<Built> built_;
  std::atomic<bool> hasBuilt_{false};
  std::thread thread_;
};

HTTPPlugIn& RelayHTTPServer::ExternalValidatedRequestPlugIn() {
  static ExternalValidatedRequestPlugin plugIn;
  return plugIn;
}

RelayHTTPServer::RelayHTTPServer(HTTPServerConfiguration& configuration, HTTPPlugInTable& plugIns, Event& stopEvent,
                                 const ContentTypeLookup* contentTypes, std::vector<ListeningSocket>* listeners,
                                 std::int32_t authenticationMode, RelayServerServices services)
    : HTTPServer(configuration, plugIns, stopEvent, contentTypes, listeners),
      configuration_(configuration),
      authenticationMode_(authenticationMode),
      services_(std::move(services)) {
  persistentConnections_ = Metrics()
                               .RegisterFamily(Metrics().Gauges(), "veltro_relay_active_persistent_connections",
                                               "Number of currently active persistent connections in the Relay")
                               ->GaugeSeries("");
  RebuildClientTrustStore();
  worker_ = std::make_unique<ContextWorker>(*this);
  if (services_.refreshRequests != nullptr) services_.refreshRequests->Attach([this] { Sender().WakeServer(); });
  // The judge that keeps DMZ streams from passing for the tree also tells
  // the tree from strangers for the limits requests share.
  if (services_.peerJudge != nullptr) SetPeerJudge(services_.peerJudge);
}

RelayHTTPServer::~RelayHTTPServer() {
  if (services_.refreshRequests != nullptr) services_.refreshRequests->Attach(nullptr);
  // Its thread may still be building with this server's services.
  worker_.reset();
}

void RelayHTTPServer::BuildFallbackContext(std::function<SSLContextOwner()> maker) {
  worker_->BuildFallback(std::move(maker));
}

void RelayHTTPServer::OnPumpSockets(const SocketPoller&) {
  try {
    epochWatch_.OnPumpRound();
  } catch (...) {
    LogCritical(CurrentExceptionMessage().Ref());
  }
  if (services_.refreshRequests != nullptr && services_.refreshRequests->HasPending()) {
    ApplyRefreshRequests(services_.refreshRequests->Take());
  }
  if (!worker_->HasBuilt()) return;
  for (ContextWorker::Built& built : worker_->TakeBuilt()) {
    // A stand-in never replaces the relay's own context.
    if (!built.relayOwn && relayContextInstalled_) continue;
    try {
      InstallContext(std::move(built.context), built.relayOwn);
    } catch (...) {
      LogCritical(CurrentExceptionMessage().Ref());
    }
  }
}

void RelayHTTPServer::InstallContext(SSLContextOwner context, bool relayOwn) {
  const bool customCA = relayOwn && UsesCustomCertificateAuthority(SSL_CTX_get0_certificate(context.get()));
  SetTLSContext(context.release());
  if (relayOwn) relayContextInstalled_ = true;
  if (customCA) AddCustomRootCertificate(trustStore_.get());
}

void RelayHTTPServer::WriteMetrics(UTextReceiver<UTF8>& receiver) {
  std::int64_t held = 0;
  if (services_.persistentConnections) {
    held = services_.persistentConnections->ConnectionCount();
  } else if (services_.persistentConnectionCount) {
    held = services_.persistentConnectionCount();
  }
  persistentConnections_.Set(held);
  HTTPServer::WriteMetrics(receiver);
}

void RelayHTTPServer::OnRequest(HTTPRequestParameters& request) {
  ApplyDMZAddress(request, services_.peerJudge);
  // A changed masthead file is loaded before the request is served; while it
  // is unchanged this costs one stat. A file that cannot be loaded leaves the
  // masthead in force as it was, and the failure is logged once, not for
  // every request.
  try {
    CurrentMasthead::Instance().Refresh();
    if (!lastRefreshFailure_.empty()) lastRefreshFailure_.clear();
  } catch (...) {
    const CopiedUString<UTF8> message = CurrentExceptionMessage();
    if (lastRefreshFailure_ != AsStringView(message.Ref())) {
      lastRefreshFailure_ = std::string(AsStringView(message.Ref()));
      if (IsLogCategoryEnabled(MakeRef("critical"))) {
        LogMessage(MakeRef("critical")) << "Action masthead not reloaded: " << message.Ref();
      }
    }
  }
  try {
    epochWatch_.OnRequest();
  } catch (...) {
    LogCritical(CurrentExceptionMessage().Ref());
  }
}

PeerStanding RelayHTTPServer::AdmissionStanding(const Socket& socket) {
  // A tunnel's stream counts as the tunnel's far end's: all of them
  // together are the DMZ relay's connections, never this machine's. This
  // relay opened the tunnel itself, to a DMZ relay its own settings name,
  // and the tunnel holds at most its stream bound of them (TubeStreamBound,
  // sized at start to at most half the connections): they are admitted as
  // a relay below's, whose part is half the connections, and like every
  // relay's they never take the room kept for this machine and the parent.
  // Each request on them is still parted by the address the DMZ relay names
  // for it (ApplyDMZAddress), for the plug-ins' threads and the JSON budget.
  const std::optional<IPAddress> farEnd = TunnelFarEnd(socket);
  if (!farEnd) return HTTPServer::AdmissionStanding(socket);
  const bool usable = farEnd->IsValid() && !farEnd->IsLoopback();
  return PeerStanding::Judged(usable ? *farEnd : socket.Peer(), PeerRank::RelayBelow);
}

std::int32_t RelayHTTPServer::CheckConnection(HTTPRequestParameters& request, HTTPPlugIn* plugIn) {
  // A plug-in that always demands a certificate gets the check in every mode.
  const bool check = authenticationMode_ != AuthenticationMode::Open ||
                     (plugIn != nullptr && (plugIn->RequiresCertificateCheck() || plugIn->ClientCertificateClass() == 2));
  return check ? ClientAccessVerdict(request, plugIn) : AccessVerdict::Allow;
}

std::int32_t RelayHTTPServer::ClientAccessVerdict(HTTPRequestParameters& request, HTTPPlugIn* plugIn) {
  Socket& connection = request.socket;
  if (!connection.IsTLS()) return AccessVerdict::NoTLS;
  if (connection.CertificateState() == 0) connection.SetCertificateState(VerifyClientCertificate(connection) ? 1 : 2);
  // The relay's own machine is trusted. Only the connection's own peer
  // counts here, or for a stream of a DMZ tunnel the DMZ relay's address
  // (ApplyDMZAddress): no header can make a request look local.
  if (request.clientAddress.IsLoopback()) return AccessVerdict::Allow;

  bool demanded = authenticationMode_ == AuthenticationMode::Authenticating;
  if (plugIn != nullptr) {
    const std::int32_t kind = plugIn->ClientCertificateClass();
    if (kind == 1) return AccessVerdict::Allow;
    if (kind == 2) demanded = true;
  }
  if (!demanded) return AccessVerdict::Allow;
  if (connection.CertificateState() != 1) return AccessVerdict::Refuse;

  const X509Ptr certificate(connection.GetPeerCertificate());
  if (IsServerSigningCertificate(certificate.get()) || IsCustomServerTLSCertificate(certificate.get())) {
    return AccessVerdict::Allow;
  }
  if (plugIn == nullptr || plugIn->RequiresRegisteredComputer()) {
    const ByteRange field = GetSubjectField(certificate.get(), "ComputerID:");
    const std::uint64_t computerID = NumeralToUInt64(UStringRef<UTF8>(
        reinterpret_cast<const CodeUnit<UTF8>*>(field.begin), reinterpret_cast<const CodeUnit<UTF8>*>(field.end)));
    if (!services_.isRegisteredComputer || !services_.isRegisteredComputer(computerID)) return AccessVerdict::Refuse;
  }
  return AccessVerdict::Allow;
}

bool RelayHTTPServer::VerifyClientCertificate(const Socket& connection) {
  const X509Ptr certificate(connection.GetPeerCertificate());
  if (!certificate) return false;
  if (!RevocationStore::Instance().IsEmpty() && IsIndirectlyRevokedByStore(certificate.get(), trustStore_.get())) {
    return false;
  }
  // A resumed session is verified like a new one: the session may have been
  // made with a certificate that did not verify.
  X509StackPtr untrusted = CopyX509Stack(trustList_.get());
  X509Stack::PushAll(untrusted.get(), connection.GetPeerCertificateChain());
  const X509StoreContextPtr context = MakeX509StoreContext(trustStore_.get(), certificate.get(), untrusted.get());
  return X509_verify_cert(context.get()) == 1;
}

void RelayHTTPServer::RebuildClientTrustStore() {
  // Built aside and put in force whole: a failure leaves the old store.
  X509StorePtr store = NewX509Store();
  X509StackPtr list = NewX509Stack();
  const Masthead masthead = CurrentMasthead::Instance().GetMasthead();
  for (std::size_t i = 0; i < masthead.Signatures.AcceptedChainCount(); ++i) {
    stack_st_X509* chain = masthead.Signatures.AcceptedChain(i);
    for (X509* certificate :
         {ChainRoot(chain), ChainCertificateBelowRoot(chain), ChainCertificateTwoBelowRoot(chain)}) {
      if (certificate == nullptr) continue;
      AddCertificateToStoreOnce(store.get(), certificate);
      X509Stack::Push(list.get(), certificate);
    }
  }
  const FileLocation customRoot = masthead.Headers.UseCustomCA != 0 ? GetClientCustomRootCertificateLocation()
                                                                    : GetClientCustomRootLegacyCertificateLocation();
  if (!customRoot.IsEmpty() && Exists(customRoot)) {
    const X509Ptr root = ReadPEMCertificateFile(customRoot);
    AddCertificateToStoreOnce(store.get(), root.get());
  }
  X509_STORE_set_verify_cb(store.get(), ClientTrustVerifyCallback);
  trustStore_ = std::move(store);
  trustList_ = std::move(list);
}

void RelayHTTPServer::AddCustomRootCertificate(X509_STORE* store) {
  const FileLocation file = GetClientCustomRootCertificateLocation();
  if (file.IsEmpty() || !Exists(file)) return;
  const X509Ptr root = ReadPEMCertificateFile(file);
  AddCertificateToStoreOnce(store, root.get());
}

bool RelayHTTPServer::PreDispatch(const std::shared_ptr<HTTPRequestParameters>& request, bool&,
                                  HTTPServerConfiguration&) {
  const HTTPHeaderMap& headers = request->headers;
  // Every header that makes a request one of the relay's own starts with
  // "x-vlt-", and most requests carry none.
  if (!headers.HasNameStartingWith(MakeRef("x-vlt-"))) {
    if (!Ascii::EqualIgnoringCase(request->url.Ref(), MakeRef("/metrics"))) return false;
    AnswerMetrics(request);
    return true;
  }
  if (services_.persistentConnections && services_.persistentConnections->IsEnabled() &&
      HasPersistentConnectionHeader(headers)) {
    AnswerPersistentTakeOver(request);
  } else if (headers.FirstValue(kClientCertificateRefreshed)) {
    AnswerClientCertificateRefreshed(request);
  } else if (Ascii::EqualIgnoringCase(request->url.Ref(), MakeRef("/metrics"))) {
    AnswerMetrics(request);
  } else if (headers.FirstValue(MakeRef("x-vlt-dmz-persistent-header"))) {
    AnswerDMZTunnelRequest(request);
  } else {
    return false;
  }
  return true;
}

void RelayHTTPServer::AnswerClientCertificateRefreshed(const std::shared_ptr<HTTPRequestParameters>& request) {
  // Rebuilding costs a new key exchange group and may ask the parent: only a
  // verified client (or this machine) gets this far, and the worker rebuilds
  // only for this machine or the parent, at most once per interval. The
  // answer does not wait for the rebuild.
  if (ClientAccessVerdict(*request, &ExternalValidatedRequestPlugIn()) != AccessVerdict::Allow) {
    SendHookResponse(request, MakeHTMLErrorResponse(403));
    return;
  }
  // A DMZ tunnel's stream reaches this server from 127.0.0.1, yet it comes
  // from the DMZ side, below: neither this machine nor the parent.
  if (request->throughDMZTunnel) {
    if (IsLogCategoryEnabled(MakeRef("debug")))
      LogMessage(MakeRef("debug")) << "Client certificate refresh notification ignored: it came on a DMZ tunnel's "
                                      "stream.";
  } else {
    worker_->RequestRefresh(request->socket.Peer());
  }
  SendHookResponse(request, EmptyResponse(200));
}

void RelayHTTPServer::ApplyRefreshRequests(ServerRefreshRequests::Pending pending) {
  if (pending.tls) {
    try {
      // The masthead's demand can only add to the configured one; a masthead
      // without a cipher list gets the server's default list.
      const bool requireTLS13 = LoadRequireTLS13(configuration_) || pending.tls->requireTLS13;
      CopiedUString<UTF8> ciphers = pending.tls->cipherList.IsEmpty()
                                        ? CopiedUString<UTF8>(MakeRef(DefaultTLSCipherList))
                                        : std::move(pending.tls->cipherList);
      if (services_.makeServerContext) {
        if (SSLContextOwner context = services_.makeServerContext(configuration_, requireTLS13, std::move(ciphers))) {
          InstallContext(std::move(context), true);
        }
      }
    } catch (...) {
      LogCritical(MakeRef("The relay's TLS settings were not refreshed: " +
                          std::string(AsStringView(CurrentExceptionMessage().Ref()))));
    }
  }
  if (pending.reloadTrustStore) {
    try {
      RebuildClientTrustStore();
    } catch (...) {
      LogCritical(MakeRef("The relay's client trust store was not reloaded: " +
                          std::string(AsStringView(CurrentExceptionMessage().Ref()))));
    }
  }
}

void RelayHTTPServer::AnswerMetrics(const std::shared_ptr<HTTPRequestParameters>& request) {
  if (configuration_.DisableMetrics ||
      (authenticationMode_ != AuthenticationMode::Open && ClientAccessVerdict(*request, nullptr) != AccessVerdict::Allow)) {
    SendHookResponse(request, MakeHTMLErrorResponse(403));
    return;
  }
  UStringBuilder<UTF8> text(16384);
  WriteMetrics(text);
  HTTPResponse response;
  response.status = 200;
  response.headers.Add(MakeRef("Content-Type"), MakeRef("text/plain"));
  response.body = text.TakeText();
  SendHookResponse(request, std::move(response));
}

void RelayHTTPServer::AnswerPersistentTakeOver(const std::shared_ptr<HTTPRequestParameters>& request) {
  // A verified client certificate is demanded whatever the mode (this
  // machine passes without one); a plain connection is refused.
  if (ClientAccessVerdict(*request, &ExternalValidatedRequestPlugIn()) != AccessVerdict::Allow) {
    SendHookResponse(request, MakeHTMLErrorResponse(403));
    return;
  }
  std::uint64_t certificateComputerID = 0;
  if (request->socket.IsTLS() && request->socket.CertificateState() == 1) {
    const X509Ptr certificate(request->socket.GetPeerCertificate());
    const ByteRange field = GetSubjectField(certificate.get(), "ComputerID:");
    certificateComputerID = NumeralToUInt64OrDefault(
        UStringRef<UTF8>(reinterpret_cast<const CodeUnit<UTF8>*>(field.begin),
                         reinterpret_cast<const CodeUnit<UTF8>*>(field.end)),
        0);
  }
  PersistentConnectionSets& sets = *services_.persistentConnections;
  const PersistentTakeOver decision = sets.Decide(request->headers, request->clientAddress, certificateComputerID);
  HTTPResponse response = EmptyResponse(decision.status);
  if (decision.status == 200) {
    response.headers.Add(MakeRef("x-veltro-persistent-hb-frequency"), MakeRef(std::to_string(sets.HeartbeatSeconds())));
    request->takeOver = [&sets, decision](Socket&& socket) { (void)sets.Hold(std::move(socket), decision); };
  }
  SendHookResponse(request, std::move(response));
}

void RelayHTTPServer::OnFilesStarted(const ServedFileList& files) {
  if (services_.servedFiles != nullptr) services_.servedFiles->Post(ServedFileEvent::Started, files);
}

void RelayHTTPServer::OnFilesFailed(const ServedFileList& files) {
  if (services_.servedFiles != nullptr) services_.servedFiles->Post(ServedFileEvent::Failed, files);
}

void RelayHTTPServer::OnFilesCompleted(const ServedFileList& files) {
  if (services_.servedFiles != nullptr) services_.servedFiles->Post(ServedFileEvent::Completed, files);
}
