#pragma once
// RelayHTTPRequester: the relay's one HTTPRequester. Every request the relay
// sends through HTTPRequester::Request ends in its Send, which adds to the
// plain transfer:
// - a pool of open connections to the parent, reused while idle and closed
//   by CleanupIdleSenders after the configured idle time;
// - HTTPS towards the parent, learnt from the parent's answers (on while the
//   relay's client certificate files exist or after a 403 or 301 answer; off
//   after "x-veltro-authenticating: false");
// - the relay's TLS client certificate, user agent, proxy and download
//   throttling settings, and the TLS 1.3 policy with its TLS 1.2 allow list;
// - the deployment's trust anchors for the parent's HTTPS certificate, next
//   to the system's CA store (SetParentTrustAnchors);
// - the hand-over of a persistent request's open connection to the
//   persistent relay connection (OpenParentPersistentConnection and its task);
// - on an inner relay, DMZ connections to its child relays (each becomes a
//   tunnel end); on a relay in a DMZ, requests for its parent sent through
//   the tunnel's local listener while it is up;
// - a bound on the transfers held at once, its idle pooled connections
//   among them (TransferRoom): each is the descriptors of a connection and
//   a transfer handle, so a slow parent and strangers' requests waiting on
//   it never take the descriptors the relay's files and connections need.
//
//   RelayHTTPRequester requester(stopEvent, computerID, handlerFactory);
//   requester.Request(HTTPMethod::Get, parentURL, receiver, ...);
//
// Used from many threads at once: the pool and the persistent state each
// have their own lock, none held during a transfer, and the HTTPS flag is
// atomic. A pooled sender is out of the pool while it is used, so one thread
// uses it at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/x509/X509Stores.h"
#include "foundation/text/UString.h"
#include "http/client/HTTPRequestSender.h"
#include "http/client/HTTPRequester.h"
#include "http/client/ParentRelayConfiguration.h"
#include "http/client/TransferRoom.h"
#include "platform/threads/Event.h"
#include "platform/threads/Locks.h"
#include "settings/SettingsSnapshot.h"

// The port of the local proxy agent's notification listener: its
// Halyard/Notifications/PortOverride setting when non-zero, else the relay's
// HTTP port plus 3.
std::uint32_t GetHalyardNotificationPort();

// One reusable connection: the sender over its own options (its transfer
// handle keeps the connection open between requests).
struct PooledSender {
  PooledSender(UStringRef<UTF8> url, std::optional<ClientCertificateSet> certificates,
               const HTTPRequestOptions& options);
  ~PooledSender();
  PooledSender(const PooledSender&) = delete;
  PooledSender& operator=(const PooledSender&) = delete;

  // A socket taken over from a persistent transfer; closed with the entry.
  int socket = -1;
  CopiedUString<UTF8> url;
  std::optional<ClientCertificateSet> certificates;
  // The further trust anchors the options point at, when they do.
  X509StorePtr trustAnchors;
  HTTPRequestOptions options;
  std::unique_ptr<HTTPRequestSender> sender;
  std::int64_t lastUse = 0;  // microseconds since 1970; 0 until pooled
};

// Reads the persistent connection of the parent after it was opened: gets
// its connection and signals `requestEvent` when that connection ends. Built
// by the relay service's persistent handler.
class PersistentConnectionHandler {
 public:
  virtual ~PersistentConnectionHandler() = default;
};
using PersistentHandlerFactory = std::function<std::unique_ptr<PersistentConnectionHandler>(
    std::unique_ptr<PooledSender> connection, std::uint64_t computerID, Event& stopEvent, Event& requestEvent,
    std::uint32_t heartbeatSeconds)>;

// The inner end of a DMZ tunnel, built over the connection a child relay in
// the DMZ accepted; it runs its own thread. Built by the tunnel code.
class DMZTunnelEnd {
 public:
  virtual ~DMZTunnelEnd() = default;
  // Whether its thread still runs.
  virtual bool IsRunning() = 0;
};
using DMZTunnelFactory =
    std::function<std::unique_ptr<DMZTunnelEnd>(std::unique_ptr<PooledSender> connection, std::uint16_t localPort)>;

class RelayHTTPRequester : public HTTPRequester {
 public:
  // Reads the pool, persistent-connection and TLS settings. Without a
  // handler factory no persistent connection is ever opened.
  RelayHTTPRequester(Event& stopEvent, std::uint64_t computerID, PersistentHandlerFactory handlerFactory = {});
  ~RelayHTTPRequester() override;

  void Send(HTTPMethod method, UStringRef<UTF8> url, HTTPResponseReceiver& receiver, DataReader& body,
            std::uint64_t bodyLength, const HTTPRequestHeaders& headers, Interruptor* interruptor, bool downstream,
            bool applyTLS13Policy, const HTTPRequestOptions& options) override;
  // With the relay's client certificate, trust anchors, proxy and TLS policy,
  // as Send, over a connection of its own; stopped with the relay. Not for
  // the parent: what its answers teach (HTTPS, a held connection) and the
  // way to it through a DMZ tunnel are Send's (ExceptionPL). Its place among
  // the transfers is taken without waiting: TransferRoomFull when there is
  // none.
  std::unique_ptr<StartedExchange> StartRequest(HTTPMethod method, UStringRef<UTF8> url, std::string body,
                                                const HTTPRequestHeaders& headers,
                                                const HTTPRequestOptions& options) override;

  // Body of the periodic task "GarbageCollectParentConnections": closes the
  // pooled connections idle for longer than the clean-up interval.
  void CleanupIdleSenders();

  // The persistent relay connection.
  std::int32_t OpenParentPersistentConnection();
  // Body of the event task "OpenRelayPersistentConnectionTask".
  void PersistentConnectionTask();
  // Another relay asked this one (through the persistent-connection plug-in)
  // to open a persistent connection on behalf of a computer.
  void OpenPersistentConnection(UStringRef<UTF8> targetURL, std::uint64_t computerID);
  Event& PersistentRequestEvent() { return persistentRequestEvent_; }

  // DMZ connections, on an inner relay (VLTRelay / DMZ / ParentEnable): each
  // child relay in the DMZ is asked for a connection that becomes a tunnel.
  // Without a tunnel factory no DMZ connection is requested.
  void SetDMZTunnelFactory(DMZTunnelFactory factory) { tunnelFactory_ = std::move(factory); }
  bool OpensChildDMZConnections() const { return dmzParentEnabled_ && tunnelFactory_ != nullptr; }
  // One request to a child relay (its URL); the HTTP status, 500 when it raised.
  std::int32_t RequestDMZConnection(UStringRef<UTF8> childHost, bool useOriginalClientCertificate);
  // Body of the periodic task "ChildDmzOpener".
  void OpenChildDMZConnections();
  // Body of the periodic task "PlumberGarbageCollect".
  void CollectStoppedPlumbers();
  bool IsPlumberRunning(UStringRef<UTF8> host);
  // Where the masthead's custom-CA switch comes from (default: off).
  void SetCustomCAInUse(std::function<bool()> inUse) { customCAInUse_ = std::move(inUse); }
  // Where the trust anchors for the parent's HTTPS certificate come from: a
  // parent of the relay's own deployment (an upper relay, a server whose
  // certificate the deployment issued) chains to the deployment's roots,
  // which the system's CA store does not hold. Asked for each HTTPS request
  // to the parent that brings no CA file of its own; such a chain is then
  // accepted when either the system store or these anchors verify it. Null
  // (the default): the system store alone.
  void SetParentTrustAnchors(std::function<X509StorePtr()> source) { parentTrustAnchors_ = std::move(source); }
  // Test seam: the CA file the DMZ requests verify child relays with.
  void SetDMZCAFileForTesting(const FileLocation& caFile) { dmzCAFile_ = caFile; }

  bool ParentConnectionPoolEnabled() const { return enablePool_; }
  // The transfers held at once: a place is taken for each Send and each
  // started exchange, for the peer the calling thread serves (ServedPeer),
  // or the relay's own.
  TransferRoom& Transfers() { return transfers_; }
  bool OpensParentPersistentConnection() const { return openParentPersistent_ && handlerFactory_ != nullptr; }
  bool UsesHTTPSToParent();
  std::size_t IdleSenderCount();

  // Test seam: the clock of the pool's last-use times (microseconds since
  // 1970); null restores the local time.
  static void SetClockForTesting(std::int64_t (*clock)());

  // Where the masthead's TLS 1.3 requirement comes from (default: none).
  void SetTLS13Requirement(std::function<bool()> requirement) { tls13Required_ = std::move(requirement); }

  // Classification of a target: bound for the parent (same authority as the
  // relay-control server URL, or 127.0.0.1 on any port but the local
  // notification proxy's), and HTTPS.
  struct RelayTarget {
    CopiedUString<UTF8> url;
    CopiedUString<UTF8> serverURL;
    // The notification proxy's port when known; read from the settings by
    // Classify otherwise.
    std::optional<std::uint32_t> notificationPort;
    bool isParent = false;
    bool isHTTPS = false;
    bool dmz = false;
    // A child relay of this deployment (HTTPRequestOptions::deploymentRelay).
    bool childRelay = false;
    void Classify();
  };
  static RelayTarget MakeTarget(UStringRef<UTF8> url, bool persistentSocket);
  // Whether a pooled connection opened for `pooledURL` may carry a request to `target`.
  static bool PooledURLMatches(UStringRef<UTF8> pooledURL, UStringRef<UTF8> target);
  // Whether the TLS 1.2 allow list names the URL's authority.
  static bool AllowListNames(UStringRef<UTF8> allowList, UStringRef<UTF8> url);

 private:
  class RelayHTTPRequesterResponseReceiver;
  // What every request takes from the settings, as one snapshot kept until
  // they change: reading them for each request (a dozen lookups, the proxy
  // configuration twice, the protected value files) was an eighth of a
  // registration storm's time.
  struct RequestSettings {
    // The options every sender starts from, before the target and the
    // caller add theirs.
    HTTPRequestOptions options;
    CopiedUString<UTF8> serverURL;
    std::uint32_t notificationPort = 0;
    ParentRelayConfiguration parent;
    // The proxy settings are read again for every request while they involve
    // more than the configuration files: a proxy password lives in the
    // protected value files, which change without the settings changing,
    // and a plain password that could not be moved into them yet is tried
    // again.
    bool parentReusable = false;
  };
  static RequestSettings ReadRequestSettings();
  // A request's target, classified against the settings' server URL.
  static RelayTarget ClassifiedTarget(UStringRef<UTF8> url, const HTTPRequestOptions& options,
                                      const RequestSettings& settings);
  std::unique_ptr<PooledSender> AcquireSender(const RelayTarget& target, Interruptor* interruptor, bool downstream,
                                              bool applyTLS13Policy, bool useOriginalClientCertificate,
                                              const RequestSettings& settings);
  // Before a new connection is made: the pool keeps no more idle ones than
  // the transfer room has places for beside the transfers under way (the
  // new one's among them), oldest closed first, so that idle connections
  // never hold descriptors the room has given to running transfers.
  void CloseIdleBeyondRoom();
  // A place in the transfer room for one transfer made now, waiting up to
  // `wait` for one (TransferRoom::Take).
  std::unique_ptr<TransferRoom::Place> TakeTransferPlace(Interruptor* interruptor,
                                                         std::chrono::milliseconds wait = TransferRoom::DefaultWait);
  // AcquireSender, then the caller's options over the sender's: range,
  // inactivity, peer checks, a CA file of its own, revocation, a held
  // connection; redirects as given.
  std::unique_ptr<PooledSender> PrepareSender(const RelayTarget& target, Interruptor* interruptor, bool downstream,
                                              bool applyTLS13Policy, const HTTPRequestOptions& options,
                                              const RequestSettings& settings, bool followRedirects);
  void SendPooled(HTTPMethod method, RelayTarget target, HTTPResponseReceiver& receiver, DataReader& body,
                  std::uint64_t bodyLength, const HTTPRequestHeaders& headers, Interruptor* interruptor,
                  bool downstream, bool applyTLS13Policy, const HTTPRequestOptions& options,
                  const RequestSettings& settings);

  Event& stopEvent_;
  EventInterruptor stopInterruptor_;
  // Read by every request to the parent, changed by the parent's answers.
  std::atomic<bool> useHTTPSToParent_{false};
  // Before the pool: its senders' places are counted in it.
  TransferRoom transfers_{TransferBound()};
  std::list<std::unique_ptr<PooledSender>> idleSenders_;  // newest first
  // A plain mutex: held for a few pointer moves by every request to the
  // parent, which queued behind one another on the house lock's hand-over.
  std::mutex poolLock_;
  bool enablePool_ = true;
  CopiedUString<UTF8> tls12AllowList_;
  std::function<bool()> tls13Required_;
  std::function<X509StorePtr()> parentTrustAnchors_;
  std::uint64_t computerID_ = 0;
  SettingsSnapshot<RequestSettings> settings_{&RelayHTTPRequester::ReadRequestSettings};

  // Persistent connection to the parent.
  PersistentHandlerFactory handlerFactory_;
  bool openParentPersistent_ = false;
  std::uint32_t persistentRetryLimit_ = 4;
  std::uint32_t persistentRetryIntervalSeconds_ = 180;
  Event persistentRequestEvent_;
  RecursiveLock persistentLock_;
  bool targetSet_ = false;
  CopiedUString<UTF8> targetURL_;
  std::uint64_t targetComputerID_ = 0;
  std::unique_ptr<PooledSender> persistentSender_;
  std::unique_ptr<PersistentConnectionHandler> persistentHandler_;

  // DMZ connections to child relays, by child URL text; an entry without a
  // tunnel end has none running.
  bool dmzParentEnabled_ = false;
  bool dmzChildEnabled_ = false;
  std::uint16_t dmzLocalPort_ = 0;
  std::vector<CopiedUString<UTF8>> childRelayURLs_;
  DMZTunnelFactory tunnelFactory_;
  std::function<bool()> customCAInUse_;
  std::optional<FileLocation> dmzCAFile_;
  RecursiveLock plumberLock_;
  std::map<std::string, std::unique_ptr<DMZTunnelEnd>> childPlumbers_;
  std::unique_ptr<PooledSender> pendingDMZSender_;
};
