#include "relay/RelayHTTPServer.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <mutex>

#include "crypto/x509/ClientCertificateVersion.h"
#include "crypto/revocation/IndirectRevocationPolicies.h"
#include "crypto/setup/RandomNumbers.h"
#include "crypto/revocation/RevocationStore.h"
#include "sites/trust/SiteCertificates.h"
#include "foundation/text/AsciiText.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "http/server/HTTPResponse.h"
#include "http/tls/RelayTLSFiles.h"
#include "platform/files/FileStats.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "settings/WellKnownLocations.h"
#include "sites/masthead/CurrentMasthead.h"

namespace {

const UStringRef<UTF8> kClientCertificateRefreshed = MakeRef("x-vlt-client-certificate-refreshed-notification");
const UStringRef<UTF8> kTLSRefreshed = MakeRef("x-vlt-relay-tls-refreshed-notification");
const UStringRef<UTF8> kCipherListRefreshed = MakeRef("x-vlt-relay-cipherlist-refreshed-notification");
const UStringRef<UTF8> kCertificateReload = MakeRef("x-vlt-relay-certificate-reload-notification");
const UStringRef<UTF8> kNotificationToken = MakeRef("x-vlt-relay-notification-token");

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

}  // namespace

const std::string& RelayNotificationToken() {
  static const std::string token = [] {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : RandomBytes(32)) {
      text.push_back(kHex[byte >> 4]);
      text.push_back(kHex[byte & 15]);
    }
    return text;
  }();
  return token;
}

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
}

RelayHTTPServer::~RelayHTTPServer() = default;

void RelayHTTPServer::WriteMetrics(UTextReceiver<UTF8>& receiver) {
  persistentConnections_.Set(services_.persistentConnectionCount ? services_.persistentConnectionCount() : 0);
  HTTPServer::WriteMetrics(receiver);
}

void RelayHTTPServer::OnRequest(HTTPRequestParameters&) {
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
  // counts here: no header can make a request look local.
  if (connection.Peer().IsLoopback()) return AccessVerdict::Allow;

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

bool RelayHTTPServer::IsOwnNotification(const HTTPRequestParameters& request) const {
  if (!request.socket.Peer().IsLoopback()) return false;
  const auto token = request.headers.FirstValue(kNotificationToken);
  const std::string& expected = RelayNotificationToken();
  return token && token->Length() == expected.size() &&
         CRYPTO_memcmp(token->Begin(), expected.data(), expected.size()) == 0;
}

bool RelayHTTPServer::PreDispatch(const std::shared_ptr<HTTPRequestParameters>& request, bool&,
                                  HTTPServerConfiguration&) {
  const HTTPHeaderMap& headers = request->headers;
  if (headers.FirstValue(kClientCertificateRefreshed)) {
    AnswerClientCertificateRefreshed(request);
  } else if (headers.FirstValue(kTLSRefreshed) || headers.FirstValue(kCipherListRefreshed)) {
    AnswerTLSRefreshed(request);
  } else if (headers.FirstValue(kCertificateReload)) {
    AnswerCertificateReload(request);
  } else if (Ascii::EqualIgnoringCase(request->url.Ref(), MakeRef("/metrics"))) {
    AnswerMetrics(request);
  } else {
    return false;
  }
  return true;
}

void RelayHTTPServer::AnswerClientCertificateRefreshed(const std::shared_ptr<HTTPRequestParameters>& request) {
  // Rebuilding costs a new key exchange group and may ask the parent: only a
  // verified client (or this machine) may make the relay do it.
  if (ClientAccessVerdict(*request, &ExternalValidatedRequestPlugIn()) != AccessVerdict::Allow) {
    SendHookResponse(request, MakeHTMLErrorResponse(403));
    return;
  }
  try {
    SSLContextOwner context;
    if (services_.makeRelayContext) {
      context = services_.makeRelayContext(configuration_, configuration_.RequireTLS13,
                                           CopiedUString<UTF8>(configuration_.CipherList.Ref()));
    }
    if (context) {
      const bool customCA = UsesCustomCertificateAuthority(SSL_CTX_get0_certificate(context.get()));
      SetTLSContext(context.release());
      if (customCA) AddCustomRootCertificate(trustStore_.get());
    }
    SendHookResponse(request, EmptyResponse(200));
  } catch (...) {
    LogCritical(CurrentExceptionMessage().Ref());
    SendHookResponse(request, EmptyResponse(500));
  }
}

void RelayHTTPServer::AnswerTLSRefreshed(const std::shared_ptr<HTTPRequestParameters>& request) {
  // Only the relay itself sends these; anyone else could weaken the TLS
  // settings with them.
  if (!IsOwnNotification(*request) || CheckConnection(*request, nullptr) != AccessVerdict::Allow) {
    SendHookResponse(request, MakeHTMLErrorResponse(403));
    return;
  }
  try {
    bool requireTLS13 = configuration_.RequireTLS13;
    CopiedUString<UTF8> ciphers(configuration_.CipherList.Ref());
    const HTTPHeaderMap& headers = request->headers;
    if (const auto list = headers.FirstValue(kCipherListRefreshed); list && !list->IsEmpty()) {
      ciphers = CopiedUString<UTF8>(*list);
    }
    if (const auto flag = headers.FirstValue(kTLSRefreshed); flag && !flag->IsEmpty()) {
      requireTLS13 = NumeralToUInt64OrDefault(*flag, 0) != 0;
    }
    if (services_.makeServerContext) {
      if (SSLContextOwner context = services_.makeServerContext(configuration_, requireTLS13, std::move(ciphers))) {
        SetTLSContext(context.release());
      }
    }
    SendHookResponse(request, EmptyResponse(200));
  } catch (...) {
    LogCritical(CurrentExceptionMessage().Ref());
    SendHookResponse(request, EmptyResponse(500));
  }
}

void RelayHTTPServer::AnswerCertificateReload(const std::shared_ptr<HTTPRequestParameters>& request) {
  if (!IsOwnNotification(*request)) {
    SendHookResponse(request, MakeHTMLErrorResponse(403));
    return;
  }
  try {
    RebuildClientTrustStore();
    // Answered, so that the sender does not wait for its time-out.
    SendHookResponse(request, EmptyResponse(200));
  } catch (...) {
    LogCritical(CurrentExceptionMessage().Ref());
    SendHookResponse(request, EmptyResponse(500));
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
