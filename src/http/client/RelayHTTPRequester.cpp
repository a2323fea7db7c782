#include "http/client/RelayHTTPRequester.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/setup/CurrentTime.h"
#include "formats/url/URLComponents.h"
#include "formats/url/URLEncoding.h"
#include "formats/url/URLInfo.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/system/Clock.h"
#include "foundation/text/TextOperations.h"
#include "http/client/DMZConfiguration.h"
#include "http/client/HTTPResponseTee2.h"
#include "http/client/ParentRelayConfiguration.h"
#include "http/client/ProxyConfiguration.h"
#include "http/server/HTTPResponseMaker.h"
#include "http/server/ServedPeer.h"
#include "platform/net/HTTPReasonPhrases.h"
#include "settings/TypedSettings.h"

namespace {

constexpr const char* PooledUserAgent = "VLTRelay 11.0.7.61";

std::string_view RequesterView(UStringRef<UTF8> text) { return AsStringView(text); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool RequesterEqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

const char* MethodName(HTTPMethod method) {
  static const char* const names[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "CONNECT", "TRACE", "OPTIONS"};
  const auto code = static_cast<std::uint8_t>(method);
  if (code > 7) throw std::out_of_range("HTTP method code out of range");
  return names[code];
}

bool SameAuthority(const URLInfo& a, const URLInfo& b) {
  return a.HasAuthority() && b.HasAuthority() && URLEncodedEquals(a.Authority(), b.Authority());
}

std::uint32_t NotificationProxyPort() {
  const ConfigurationNumber override(2, "Halyard", "Notifications", "PortOverride", 0);
  if (override.Value() != 0) return override.Value();
  const ConfigurationNumber port(2, "VLTRelay", "HTTPServer", "PortNumber", 52311);
  return port.Value() + 3;
}

std::atomic<std::int64_t (*)()> testClock{nullptr};

std::int64_t RequesterNow() {
  auto clock = testClock.load();
  return clock != nullptr ? clock() : CurrentLocalTimePoint();
}

// Accepts every server whose chain verified: the parent is reached by
// address as often as by name, so its name is not compared.
bool AcceptVerifiedServer(X509_STORE_CTX*, void*) { return true; }

}  // namespace

std::uint32_t GetHalyardNotificationPort() {
  const std::uint32_t port = NotificationProxyPort();
  if (IsLogCategoryEnabled("debug"))
    LogMessage(MakeRef("debug")) << "Proxy Notification thread will listen on port " << port;
  return port;
}

// Learns from the parent's answers whether it wants HTTPS.
class RelayHTTPRequester::RelayHTTPRequesterResponseReceiver : public HTTPResponseReceiver {
 public:
  explicit RelayHTTPRequesterResponseReceiver(std::atomic<bool>& flag) : flag_(flag) {}
  void Status(std::uint32_t code, UStringRef<UTF8>) override {
    if (code == 403 || code == 301) flag_.store(true);
  }
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override {
    if (RequesterEqualsIgnoringCase(RequesterView(name), "x-veltro-authenticating") && RequesterView(value) == "false")
      flag_.store(false);
  }

 private:
  std::atomic<bool>& flag_;
};

PooledSender::PooledSender(UStringRef<UTF8> url_, std::optional<ClientCertificateSet> certificates_,
                           const HTTPRequestOptions& options_)
    : url(url_), certificates(std::move(certificates_)), options(options_) {
  sender = std::make_unique<HTTPRequestSender>(options);
}

PooledSender::~PooledSender() {
  sender.reset();
  if (socket != -1) ::close(socket);
}

void RelayHTTPRequester::RelayTarget::Classify() {
  const URLInfo info(url.Ref());
  const URLInfo server(serverURL.Ref());
  isHTTPS = info.HasScheme() && RequesterEqualsIgnoringCase(RequesterView(info.Scheme()), "https");
  isParent = false;
  if (SameAuthority(info, server)) {
    isParent = true;
  } else if (info.HasAuthority() && RequesterView(info.Host()) == "127.0.0.1") {
    bool onNotificationPort = false;
    try {
      onNotificationPort =
          info.HasPort() && info.Port() == (notificationPort ? *notificationPort : NotificationProxyPort());
    } catch (const InvalidURLInfoUse&) {
    }
    isParent = !onNotificationPort;
  }
}

RelayHTTPRequester::RelayTarget RelayHTTPRequester::MakeTarget(UStringRef<UTF8> url, bool persistentSocket) {
  RelayTarget target;
  target.url = CopiedUString<UTF8>(url);
  target.serverURL = GetServerRoleURLs();
  target.dmz = persistentSocket;
  target.Classify();
  return target;
}

bool RelayHTTPRequester::PooledURLMatches(UStringRef<UTF8> pooledURL, UStringRef<UTF8> target) {
  const URLInfo pooled(pooledURL);
  const URLInfo wanted(target);
  if (!SameAuthority(pooled, wanted) || !pooled.HasScheme()) return false;
  if (RequesterEqualsIgnoringCase(RequesterView(pooled.Scheme()), "https")) return true;
  return wanted.HasScheme() && RequesterView(wanted.Scheme()) == RequesterView(pooled.Scheme());
}

bool RelayHTTPRequester::AllowListNames(UStringRef<UTF8> allowList, UStringRef<UTF8> url) {
  const URLInfo target(url);
  if (allowList.IsEmpty() || !target.HasAuthority()) return false;
  const std::string_view authority = RequesterView(target.Authority());
  for (UStringRef<UTF8> entry : SplitUString(allowList, MakeRef(","), true, false)) {
    const URLInfo entryURL(entry);
    const std::string_view name = entryURL.HasScheme() && entryURL.HasAuthority() ? RequesterView(entryURL.Authority())
                                                                                  : RequesterView(entry);
    if (RequesterEqualsIgnoringCase(name, authority)) return true;
  }
  return false;
}

RelayHTTPRequester::RelayHTTPRequester(Event& stopEvent, std::uint64_t computerID,
                                       PersistentHandlerFactory handlerFactory)
    : stopEvent_(stopEvent),
      stopInterruptor_(stopEvent),
      computerID_(computerID),
      handlerFactory_(std::move(handlerFactory)) {
  enablePool_ = ConfigurationNumber(2, "VLTRelay", "HTTPRequester", "EnableParentConnectionPool", 1).Value() != 0;
  tls12AllowList_ = ConfigurationString(2, "VLTRelay", "HTTPRequester", "TLS12AllowList", "").Value();
  openParentPersistent_ = ConfigurationNumber(2, "VLTRelay", "PersistentConnection", "OpenParent", 0).Value() != 0;
  persistentRetryLimit_ = ConfigurationNumber(2, "VLTRelay", "PersistentConnection", "RetryLimit", 4).Value();
  persistentRetryIntervalSeconds_ =
      ConfigurationNumber(2, "VLTRelay", "PersistentConnection", "RetryIntervalSeconds", 180).Value();
  useHTTPSToParent_ = LoadCurrentClientTLSMaterial().has_value();
  const DMZConfiguration& dmz = GetDMZConfiguration();
  dmzParentEnabled_ = dmz.parentEnabled;
  dmzChildEnabled_ = dmz.childEnabled;
  dmzLocalPort_ = dmz.httpPort;
  childRelayURLs_ = dmz.childRelayURLs;
  for (const CopiedUString<UTF8>& url : childRelayURLs_) childPlumbers_.emplace(std::string(RequesterView(url.Ref())), nullptr);
}

RelayHTTPRequester::~RelayHTTPRequester() {
  {
    RecursiveLockGuard hold(plumberLock_);
    childPlumbers_.clear();
    pendingDMZSender_.reset();
  }
  {
    RecursiveLockGuard hold(persistentLock_);
    persistentHandler_.reset();
    persistentSender_.reset();
  }
  std::lock_guard<std::mutex> hold(poolLock_);
  idleSenders_.clear();
}

bool RelayHTTPRequester::UsesHTTPSToParent() {
  return useHTTPSToParent_.load();
}

std::size_t RelayHTTPRequester::IdleSenderCount() {
  std::lock_guard<std::mutex> hold(poolLock_);
  return idleSenders_.size();
}

RelayHTTPRequester::RequestSettings RelayHTTPRequester::ReadRequestSettings() {
  RequestSettings made;
  HTTPRequestOptions& o = made.options;
  o = DefaultRequestOptions();
  o.userAgent = ConfigurationString(2, "GatherService", "ForwardGet", "UserAgentOverride", "Veltro 11.0.7.61").Value();
  o.inactivityTimeout = 30'000'000;
  o.limitBytesPerSecond = ConfigurationNumber64(2, "VLTGather", "Download", "LimitBytesPerSecond", 0).Value();
  o.throttleGroup = ConfigurationString(2, "VLTGather", "Download", "ThrottleGroup", "").Value();
  o.dynamicThrottle.enabled =
      ConfigurationNumber(2, "VLTGather", "Download", "DynamicThrottleEnabled", 0).Value() != 0;
  o.dynamicThrottle.maxBytesPerSecond =
      ConfigurationNumber64(2, "VLTGather", "Download", "DynamicThrottleMaxBytesPerSecond", 0).Value();
  o.dynamicThrottle.minBytesPerSecond =
      ConfigurationNumber64(2, "VLTGather", "Download", "DynamicThrottleMinBytesPerSecond", 0).Value();
  o.dynamicThrottle.percentage =
      std::min<std::uint32_t>(ConfigurationNumber(2, "VLTGather", "Download", "DynamicThrottlePercentage", 0).Value(),
                              100);
  made.serverURL = GetServerRoleURLs();
  made.notificationPort = NotificationProxyPort();
  const bool needsPassword = !made.parent.GetProxyServer().IsEmpty() && !made.parent.GetProxyUser().IsEmpty();
  const bool plainPassword =
      !ConfigurationString(2, "Keystone Server", "ClientRegister", "ProxyPass", "").Value().IsEmpty();
  made.parentReusable = !needsPassword && !plainPassword;
  return made;
}

RelayHTTPRequester::RelayTarget RelayHTTPRequester::ClassifiedTarget(UStringRef<UTF8> url,
                                                                     const HTTPRequestOptions& options,
                                                                     const RequestSettings& settings) {
  RelayTarget target;
  target.url = CopiedUString<UTF8>(url);
  target.serverURL = settings.serverURL;
  target.notificationPort = settings.notificationPort;
  target.dmz = options.persistentSocket;
  target.childRelay = options.deploymentRelay;
  target.Classify();
  return target;
}

std::unique_ptr<TransferRoom::Place> RelayHTTPRequester::TakeTransferPlace(Interruptor* interruptor,
                                                                           std::chrono::milliseconds wait) {
  // For the peer whose request the transfer serves, or the relay's own
  // work; waiting for a place holds no descriptor.
  static const PeerStanding ownWork = PeerStanding::Judged(IPAddress(), PeerRank::Own);
  const PeerStanding* served = ServedPeer();
  return transfers_.Take(served != nullptr ? *served : ownWork,
                         interruptor != nullptr ? interruptor : &stopInterruptor_,
                         wait);
}

void RelayHTTPRequester::Send(HTTPMethod method, UStringRef<UTF8> url, HTTPResponseReceiver& receiver,
                              DataReader& body, std::uint64_t bodyLength, const HTTPRequestHeaders& headers,
                              Interruptor* interruptor, bool downstream, bool applyTLS13Policy,
                              const HTTPRequestOptions& options) {
  const std::unique_ptr<TransferRoom::Place> place = TakeTransferPlace(interruptor);
  const std::shared_ptr<const RequestSettings> settings = settings_.Current();
  RelayTarget target = ClassifiedTarget(url, options, *settings);
  SendPooled(method, std::move(target), receiver, body, bodyLength, headers, interruptor, downstream,
             applyTLS13Policy, options, *settings);
}

void RelayHTTPRequester::SendPooled(HTTPMethod method, RelayTarget target, HTTPResponseReceiver& receiver,
                                    DataReader& body, std::uint64_t bodyLength, const HTTPRequestHeaders& headers,
                                    Interruptor* interruptor, bool downstream, bool applyTLS13Policy,
                                    const HTTPRequestOptions& options, const RequestSettings& settings) {
  MethodName(method);  // refuses an unknown code before anything is sent

  // A relay in a DMZ reaches its parent through the tunnel its inner relay
  // opened: while the tunnel's local listener is up, requests for the parent
  // (or for the inner relay it serves) go to that listener instead.
  HTTPRequestHeaders allHeaders;
  const HTTPRequestHeaders* sendHeaders = &headers;
  if (dmzChildEnabled_) {
    DMZConfiguration& dmz = GetDMZConfiguration();
    const CopiedUString<UTF8> parentRelay = dmz.GetParentRelay();
    const URLInfo info(target.url.Ref());
    const bool servedRelay =
        !parentRelay.IsEmpty() && info.HasAuthority() && RequesterView(info.Host()) == RequesterView(parentRelay.Ref());
    if ((target.isParent || servedRelay) && dmz.IsServerUp()) {
      URLComponents local(target.url.Ref());
      local.SetHost(MakeRef("127.0.0.1")).SetPort(dmz.plumberServerPort);
      target.url = local.Compose();
      target.Classify();
      // This relay's own address on the tunnel: the inner relay treats the
      // request as this relay's, not as its own machine's. It is the only
      // one that goes: a copy among the caller's headers (a client's own,
      // passed on) would name another computer, and the inner relay takes
      // no address from a request that names two.
      allHeaders.reserve(headers.size() + 1);
      for (const auto& header : headers)
        if (!RequesterEqualsIgnoringCase(header.first, "x-vlt-dmz-address")) allHeaders.push_back(header);
      const CopiedUString<UTF8> ownAddress = dmz.GetTunnelLocalAddress();
      allHeaders.emplace_back("x-vlt-dmz-address", std::string(RequesterView(ownAddress.Ref())));
      sendHeaders = &allHeaders;
    }
  }

  RelayHTTPRequesterResponseReceiver learner(useHTTPSToParent_);
  HTTPResponseTee2 tee(learner, receiver);
  HTTPResponseReceiver* deliverTo = &receiver;
  bool followRedirects = true;
  if (target.isParent) {
    if (!target.isHTTPS) {
      if (useHTTPSToParent_.load()) {
        target.url = MakeURLWithScheme(target.url.Ref(), true);
        target.Classify();
      }
    }
    deliverTo = &tee;
    followRedirects = false;
  }

  std::unique_ptr<PooledSender> pooled =
      PrepareSender(target, interruptor, downstream, applyTLS13Policy, options, settings, followRedirects);
  const HTTPRequestOptions& o = pooled->options;

  // A failed transfer destroys its sender: a broken connection never returns to the pool.
  pooled->sender->Perform(method, target.url.Ref(), *sendHeaders, body, bodyLength, *deliverTo);

  bool persistent = false;
  for (const auto& [name, value] : headers)
    if (RequesterEqualsIgnoringCase(name, "x-vlt-persistentrelay-header") && !value.empty()) {
      persistent = true;
      break;
    }
  if (persistent) {
    if (o.persistentSocket) pooled->socket = pooled->sender->TakeSocket();
    RecursiveLockGuard hold(persistentLock_);
    persistentSender_ = std::move(pooled);
  } else if (enablePool_ && target.isParent) {
    pooled->lastUse = RequesterNow();
    std::lock_guard<std::mutex> hold(poolLock_);
    idleSenders_.push_front(std::move(pooled));
  } else if (dmzParentEnabled_ && options.persistentSocket) {
    // A child relay's DMZ connection waits for its tunnel end, unless that
    // child has a running tunnel already.
    if (o.persistentSocket) pooled->socket = pooled->sender->TakeSocket();
    RecursiveLockGuard hold(plumberLock_);
    if (!IsPlumberRunning(target.url.Ref())) pendingDMZSender_ = std::move(pooled);
  }
}

std::unique_ptr<PooledSender> RelayHTTPRequester::PrepareSender(const RelayTarget& target, Interruptor* interruptor,
                                                                bool downstream, bool applyTLS13Policy,
                                                                const HTTPRequestOptions& options,
                                                                const RequestSettings& settings,
                                                                bool followRedirects) {
  std::unique_ptr<PooledSender> pooled =
      AcquireSender(target, interruptor, downstream, applyTLS13Policy, options.useOriginalClientCertificate, settings);
  HTTPRequestOptions& o = pooled->options;
  if (!options.range.IsEmpty()) o.range = options.range;
  if (options.inactivityTimeout != 0) o.inactivityTimeout = options.inactivityTimeout;
  o.verifyPeer = options.verifyPeer;
  if (options.caFile) {
    o.caFile = options.caFile;
    o.verifyHost = options.verifyHost;
    o.tlsHook = options.tlsHook;
    o.tlsHookData = options.tlsHookData;
    // A caller that names its CA file decides alone whom it trusts.
    o.trustAnchors = nullptr;
  }
  o.strictCertificateChecks = options.strictCertificateChecks;
  o.checkRevocation = options.checkRevocation;
  o.directOCSP = options.directOCSP;
  o.serverName = options.serverName;
  if (options.persistentSocket) {
    o.persistentSocket = true;
    o.keepAlive = true;
  }
  o.followRedirects = followRedirects;
  return pooled;
}

namespace {

// What a started exchange holds for as long as it lasts: its transfer's
// place and its connection. The place of one that waits on its server may
// be taken back for another peer's transfer (TransferRoom::TakeWaitingOn):
// that is told here, on the taking thread with the room's lock held, so it
// only marks the exchange ended and wakes its carrier.
struct StartedKeep final : FairShareReclaimer {
  void Reclaim(const FairShareLimit&) noexcept override {
    reclaimed.store(true);
    if (StartedExchange::Waker* carrier = waker.load()) carrier->Wake();
  }
  void SetWaker(StartedExchange::Waker* carrier) noexcept {
    waker.store(carrier);
    // Taken back before the carrier was known: Reclaim found none to wake.
    // Both are sequentially consistent, so one of the two sees the other.
    if (carrier != nullptr && reclaimed.load()) carrier->Wake();
  }

  std::atomic<bool> reclaimed{false};
  std::atomic<StartedExchange::Waker*> waker{nullptr};
  // After the flags: the place is given back, and no longer reclaimable,
  // before they go.
  std::unique_ptr<TransferRoom::Place> place;
  std::shared_ptr<PooledSender> pooled;
};

// An exchange whose place may be taken back once it has waited its grace
// (HTTPRequestOptions::waitsOnGrace): once it is, its next step raises
// TransferReclaimed, and its carrier drops it (closing its connection)
// without waiting for its sockets. The grace is the server's answer time,
// so it runs from the request gone out: the connection and handshake this
// end makes (slow on a busy machine) are not the server's. A request not
// out within the grace from its start may be taken back then.
class ReclaimableExchange final : public StartedExchange {
 public:
  ReclaimableExchange(std::unique_ptr<StartedExchange> exchange, std::shared_ptr<StartedKeep> keep,
                      std::int64_t grace)
      : exchange_(std::move(exchange)), keep_(std::move(keep)), startedAt_(MonotonicMicroseconds()), grace_(grace) {
    // Without a grace it may be taken back from the start.
    if (grace <= 0) ArmWhenDue();
  }
  ~ReclaimableExchange() override {
    // The carrier's thread holds the place now: it stops naming the keep
    // before the keep may go.
    if (reclaimable_ && keep_->place) keep_->place->SetReclaimable(nullptr);
  }

  bool Step(std::span<const pollfd> ready) override {
    ArmWhenDue();
    if (!keep_->reclaimed.load()) return exchange_->Step(ready);
    // Its place is another's now. What its sockets hold is taken first: an
    // answer already there (its carrier's thread could not run for a while)
    // waited for nobody, and the server has done its part; dropped, the
    // same request would be sent again. Nothing more is waited for.
    const bool arrived = std::any_of(ready.begin(), ready.end(), [](const pollfd& p) { return p.revents != 0; });
    try {
      if (arrived && exchange_->Step(ready)) return true;
    } catch (...) {
      // Ended as taken back, whatever the last step met.
    }
    throw TransferReclaimed(std::string("The transfer's place was taken back for another peer's transfer "
                                        "while it waited for its server's answer"));
  }
  std::uint32_t Status() override { return exchange_->Status(); }
  std::int64_t AnswerTook() const override { return exchange_->AnswerTook(); }
  std::int64_t SinceRequestWentOut() const override { return exchange_->SinceRequestWentOut(); }
  std::int64_t ConnectTook() const override { return exchange_->ConnectTook(); }
  std::int64_t ConnectionStood() const override { return exchange_->ConnectionStood(); }
  void WaitingFor(std::vector<pollfd>& sockets) const override { exchange_->WaitingFor(sockets); }
  std::int64_t NextStepWithin() const override {
    if (keep_->reclaimed.load()) return 0;
    const std::int64_t within = exchange_->NextStepWithin();
    if (reclaimable_) return within;
    const std::int64_t now = MonotonicMicroseconds();
    return std::min(within, std::max<std::int64_t>(ReclaimableAt(now) - now, 0));
  }
  void SetWaker(Waker* waker) noexcept override { keep_->SetWaker(waker); }

 private:
  // Once its grace is over, its place may be taken back.
  void ArmWhenDue() noexcept {
    if (reclaimable_) return;
    const std::int64_t now = MonotonicMicroseconds();
    if (now < ReclaimableAt(now)) return;
    keep_->place->SetReclaimable(keep_.get());
    reclaimable_ = true;
  }

  std::int64_t ReclaimableAt(std::int64_t now) const {
    const std::int64_t unsent = startedAt_ + grace_;
    const std::int64_t since = exchange_->SinceRequestWentOut();
    if (since < 0) return unsent;
    const std::int64_t wentOut = now - since;
    return wentOut < unsent ? wentOut + grace_ : unsent;
  }

  // The exchange goes last: it holds the body its sender reads, and lets
  // the sender go first.
  std::unique_ptr<StartedExchange> exchange_;
  std::shared_ptr<StartedKeep> keep_;
  const std::int64_t startedAt_;
  const std::int64_t grace_;
  bool reclaimable_ = false;
};

}  // namespace

std::unique_ptr<StartedExchange> RelayHTTPRequester::StartRequest(HTTPMethod method, UStringRef<UTF8> url,
                                                                  std::string body, const HTTPRequestHeaders& headers,
                                                                  const HTTPRequestOptions& options) {
  MethodName(method);  // refuses an unknown code before anything is started
  const std::shared_ptr<const RequestSettings> settings = settings_.Current();
  const RelayTarget target = ClassifiedTarget(url, options, *settings);
  if (target.isParent || target.dmz)
    throw ExceptionPL(MakeRef("A request to the parent or for a held connection is sent, not started"));
  // The exchange holds its transfer's place for as long as it lasts, as a
  // Send does: its connection is one of the transfers' descriptors. Its
  // caller carries many exchanges on one thread, so it is not made to wait
  // for the place: a full room refuses it at once.
  auto keep = std::make_shared<StartedKeep>();
  if (options.waitsOn != nullptr) {
    // Not to be taken back before it has waited its grace.
    keep->place = transfers_.TakeWaitingOn(*options.waitsOn, nullptr);
  } else {
    keep->place = TakeTransferPlace(nullptr, std::chrono::milliseconds::zero());
  }
  // Redirects are followed as for any request that is not the parent's.
  keep->pooled = PrepareSender(target, nullptr, false, true, options, *settings, true);
  HTTPRequestSender& sender = *keep->pooled->sender;
  std::unique_ptr<StartedExchange> exchange =
      StartSenderExchange(keep, sender, method, target.url.Ref(), headers, std::move(body));
  if (options.waitsOn == nullptr) return exchange;
  return std::make_unique<ReclaimableExchange>(std::move(exchange), std::move(keep), options.waitsOnGrace);
}

std::unique_ptr<PooledSender> RelayHTTPRequester::AcquireSender(const RelayTarget& target, Interruptor* interruptor,
                                                                bool downstream, bool applyTLS13Policy,
                                                                bool useOriginalClientCertificate,
                                                                const RequestSettings& settings) {
  HTTPRequestOptions o = settings.options;
  o.interruptor = interruptor != nullptr ? interruptor : &stopInterruptor_;
  if (settings.parentReusable) {
    o.proxyURL = ProxyURLForRequest(settings.parent, downstream);
    o.proxyTunnel = settings.parent.UseProxySecureTunnel();
    o.noProxy = CopiedUString<UTF8>(settings.parent.GetProxyExceptionList());
    o.proxyAuthMethods = CopiedUString<UTF8>(settings.parent.GetProxyAuthMethodsAllowed());
  } else {
    o.proxyURL = GetProxyURLForRequest(downstream);
    const ParentRelayConfiguration parent;
    o.proxyTunnel = parent.UseProxySecureTunnel();
    o.noProxy = CopiedUString<UTF8>(parent.GetProxyExceptionList());
    o.proxyAuthMethods = CopiedUString<UTF8>(parent.GetProxyAuthMethodsAllowed());
  }

  std::optional<ClientCertificateSet> certificates;
  X509StorePtr anchors;
  if (target.isHTTPS) {
    if (IsLogCategoryEnabled("audit-ssl"))
      LogMessage(MakeRef("audit-ssl"), 0, 2, MakeRef(""), 7, 15, 6)
          << "Enabling Host verification for connection with url " << target.url.Ref();
    o.verifyHost = false;
    o.tlsHook = &AcceptVerifiedServer;
    if (useOriginalClientCertificate) certificates = LoadOriginalClientTLSMaterial();
    if (!certificates) certificates = LoadCurrentClientTLSMaterial();
    if (!certificates) certificates = LoadLegacyClientTLSMaterial();
    if (certificates) {
      o.clientCertificate = certificates->certificate.get();
      o.clientChainCertificate = certificates->caCertificate.get();
      o.clientKey = certificates->key.get();
    }
    if ((target.isParent || target.dmz || target.childRelay) && parentTrustAnchors_) {
      // Without them the parent can still be one the system's store vouches
      // for. A child relay (in the DMZ or not) holds a certificate of the
      // same deployment as the parent does.
      try {
        anchors = parentTrustAnchors_();
      } catch (...) {
        if (IsLogCategoryEnabled("debug"))
          LogMessage(MakeRef("debug")) << "The deployment's trust anchors for the parent are not available: "
                                       << CurrentExceptionMessage().Ref();
      }
      o.trustAnchors = anchors.get();
    }
  }
  if (applyTLS13Policy) {
    const bool required = tls13Required_ ? tls13Required_() : false;
    o.requireTLS13 = required && !AllowListNames(tls12AllowList_.Ref(), target.url.Ref());
  }

  if (!target.dmz && target.isParent && !o.dynamicThrottle.enabled) {
    o.userAgent = CopiedUString<UTF8>(MakeRef(PooledUserAgent));
    o.keepAlive = enablePool_;
    std::unique_ptr<PooledSender> found;
    // Connections that cannot serve this target are closed as they are met,
    // once the pool is let go: closing one is a system call or more, and
    // every request to the parent passes through this lock.
    std::vector<std::unique_ptr<PooledSender>> unfit;
    {
      std::lock_guard<std::mutex> hold(poolLock_);
      while (!idleSenders_.empty() && !found) {
        std::unique_ptr<PooledSender> candidate = std::move(idleSenders_.front());
        idleSenders_.pop_front();
        if (PooledURLMatches(candidate->url.Ref(), target.url.Ref())) {
          found = std::move(candidate);
        } else {
          unfit.push_back(std::move(candidate));
        }
      }
    }
    unfit.clear();
    if (found) {
      // The new set replaces the old one before the options point at it.
      found->certificates = std::move(certificates);
      found->trustAnchors = std::move(anchors);
      if (found->certificates) {
        o.clientCertificate = found->certificates->certificate.get();
        o.clientChainCertificate = found->certificates->caCertificate.get();
        o.clientKey = found->certificates->key.get();
      }
      found->options = o;
      return found;
    }
  }
  CloseIdleBeyondRoom();
  auto made = std::make_unique<PooledSender>(target.url.Ref(), std::move(certificates), o);
  made->trustAnchors = std::move(anchors);  // the options point at the same store
  return made;
}

void RelayHTTPRequester::CloseIdleBeyondRoom() {
  std::vector<std::unique_ptr<PooledSender>> beyond;
  {
    std::lock_guard<std::mutex> hold(poolLock_);
    while (!idleSenders_.empty() && idleSenders_.size() + transfers_.InUse() > transfers_.Capacity()) {
      beyond.push_back(std::move(idleSenders_.back()));
      idleSenders_.pop_back();
    }
  }
  // Closed once the pool is let go, as in AcquireSender.
}

void RelayHTTPRequester::SetClockForTesting(std::int64_t (*clock)()) { testClock.store(clock); }

void RelayHTTPRequester::CleanupIdleSenders() {
  const ConfigurationNumber limit(2, "VLTRelay", "HTTPRequester", "ParentConnectionCleanupIntervalSeconds", 60);
  const std::int64_t now = RequesterNow();
  const std::int64_t oldest = now - static_cast<std::int64_t>(limit.Value()) * 1'000'000;
  std::lock_guard<std::mutex> hold(poolLock_);
  idleSenders_.remove_if([oldest](const std::unique_ptr<PooledSender>& s) { return s->lastUse < oldest; });
}

void RelayHTTPRequester::OpenPersistentConnection(UStringRef<UTF8> targetURL, std::uint64_t computerID) {
  RecursiveLockGuard hold(persistentLock_);
  if (IsLogCategoryEnabled("debug"))
    LogMessage(MakeRef("debug")) << "OpenPersistentConnection request received from client ID = " << computerID;
  targetURL_ = CopiedUString<UTF8>(targetURL);
  targetComputerID_ = computerID;
  targetSet_ = true;
  persistentRequestEvent_.Signal();
}

std::int32_t RelayHTTPRequester::OpenParentPersistentConnection() {
  RecursiveLockGuard hold(persistentLock_);
  const std::string url(RequesterView(targetURL_.Ref()));
  try {
    persistentHandler_.reset();
    HTTPRequestOptions options = DefaultRequestOptions();
    options.persistentSocket = true;
    options.useOriginalClientCertificate = false;
    const HTTPRequestHeaders headers = {{"x-vlt-persistent-connection", "1"},
                                        {"x-vlt-persistent-header", "1"},
                                        {"x-vlt-persistentrelay-header", "1"},
                                        {"x-veltro-zorezazo-computerid", std::to_string(targetComputerID_)}};
    HTTPResponse answer;
    HTTPResponseMaker maker;
    maker.SetTargetDefaultReceiver(answer);
    Send(HTTPMethod::Get, targetURL_.Ref(), maker, EmptyDataReader::Instance(), 0, headers, nullptr, false, true, options);
    if (answer.status == 200) {
      const std::uint32_t frequency = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          answer.headers.GetNumber(MakeRef("x-veltro-persistent-hb-frequency")), 0xFFFFFFFFu));
      persistentHandler_ = handlerFactory_(std::move(persistentSender_), targetComputerID_, stopEvent_,
                                           persistentRequestEvent_, frequency);
      if (IsLogCategoryEnabled("debug"))
        LogMessage(MakeRef("debug")) << "Relay persistent connection with " << url
                                     << " opened (heartbeat frequency to " << frequency << " seconds)";
      return 200;
    }
    LogMessage(MakeRef("critical")) << "Failed to open Relay persistent connection with " << url
                                    << " - Error: " << GetHTTPReasonPhrase(answer.status);
    persistentSender_.reset();
    return static_cast<std::int32_t>(answer.status);
  } catch (...) {
    persistentSender_.reset();
    LogMessage(MakeRef("critical")) << "An error occurred while opening a relay persistent connection to " << url
                                    << ": " << CurrentExceptionMessage().Ref();
    return 500;
  }
}

void RelayHTTPRequester::PersistentConnectionTask() {
  std::uint32_t attempt = 0;
  for (;;) {
    Event* woken = Event::WaitForEither(stopEvent_, persistentRequestEvent_,
                                        static_cast<std::int64_t>(persistentRetryIntervalSeconds_) * 1'000'000);
    if (woken == &stopEvent_) return;
    if (woken == &persistentRequestEvent_) attempt = 0;
    std::int32_t status = 0;
    {
      RecursiveLockGuard hold(persistentLock_);
      if (!targetSet_) {
        targetURL_ = MakeURLWithScheme(GetServerRoleURLs().Ref(), true);
        targetComputerID_ = computerID_;
        targetSet_ = true;
      }
      if (IsLogCategoryEnabled("debug")) {
        LogMessage line(MakeRef("debug"));
        line << "Request Relay persistent connection to " << targetURL_.Ref();
        if (attempt != 0) line << " - Attempt " << attempt;
      }
      status = OpenParentPersistentConnection();
      persistentRequestEvent_.Reset();
    }
    if (status == 200) return;
    if (status != 404) {
      ++attempt;
      if (static_cast<std::uint8_t>(attempt) <= static_cast<std::uint8_t>(persistentRetryLimit_)) continue;
    }
    if (IsLogCategoryEnabled("debug")) LogMessage(MakeRef("debug")) << "Stopping to request Relay persistent connection";
    return;
  }
}

bool RelayHTTPRequester::IsPlumberRunning(UStringRef<UTF8> host) {
  RecursiveLockGuard hold(plumberLock_);
  const auto found = childPlumbers_.find(std::string(RequesterView(host)));
  return found != childPlumbers_.end() && found->second != nullptr && found->second->IsRunning();
}

std::int32_t RelayHTTPRequester::RequestDMZConnection(UStringRef<UTF8> childHost, bool useOriginalClientCertificate) {
  if (IsPlumberRunning(childHost)) return 200;
  const std::string host(RequesterView(childHost));
  try {
    HTTPRequestOptions options = DefaultRequestOptions();
    options.persistentSocket = true;
    options.useOriginalClientCertificate = useOriginalClientCertificate;
    if (dmzCAFile_) options.caFile = dmzCAFile_;
    const HTTPRequestHeaders headers = {{"x-vlt-dmz-persistent-header", "1"}};
    HTTPResponse answer;
    HTTPResponseMaker maker;
    maker.SetTargetDefaultReceiver(answer);
    Send(HTTPMethod::Get, childHost, maker, EmptyDataReader::Instance(), 0, headers, nullptr, false, true, options);
    RecursiveLockGuard hold(plumberLock_);
    if (answer.status != 200) {
      pendingDMZSender_.reset();
      return static_cast<std::int32_t>(answer.status);
    }
    std::unique_ptr<DMZTunnelEnd>& entry = childPlumbers_[host];
    entry.reset();
    if (!pendingDMZSender_) throw ExceptionPL(MakeRef("the child relay's connection was not kept"));
    entry = tunnelFactory_(std::move(pendingDMZSender_), dmzLocalPort_);
    return 200;
  } catch (...) {
    {
      RecursiveLockGuard hold(plumberLock_);
      pendingDMZSender_.reset();
    }
    if (IsLogCategoryEnabled("debug"))
      LogMessage(MakeRef("debug")) << "An error occurred while opening a DMZ connection to " << host << ": "
                                   << CurrentExceptionMessage().Ref();
    return 500;
  }
}

void RelayHTTPRequester::OpenChildDMZConnections() {
  if (!dmzParentEnabled_) return;
  const bool coexistence =
      customCAInUse_ && customCAInUse_() &&
      ConfigurationNumber(2, "VLTRelay", "HTTPServer", "CustomCACoexistence", 1).Value() == 1;
  for (const CopiedUString<UTF8>& host : childRelayURLs_) {
    std::int32_t status = RequestDMZConnection(host.Ref(), false);
    if (status == 403 && coexistence) status = RequestDMZConnection(host.Ref(), true);
    if (status != 200 && status != 500 && status != 501 && IsLogCategoryEnabled("debug"))
      LogMessage(MakeRef("debug")) << "Failed to request a DMZ connection to " << host.Ref() << " (HTTP Status "
                                   << status << ")";
  }
}

void RelayHTTPRequester::CollectStoppedPlumbers() {
  for (const CopiedUString<UTF8>& host : childRelayURLs_) {
    RecursiveLockGuard hold(plumberLock_);
    const auto found = childPlumbers_.find(std::string(RequesterView(host.Ref())));
    if (found == childPlumbers_.end() || found->second == nullptr || found->second->IsRunning()) continue;
    if (IsLogCategoryEnabled("debug"))
      LogMessage(MakeRef("debug")) << "Garbage collect persistent connection to " << host.Ref();
    found->second.reset();
  }
}
