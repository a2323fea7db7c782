#pragma once
// HTTPRequestOptions: how one request is carried out: user agent, time-outs,
// byte range, interruption, download throttling, credentials, TLS material
// and checks, revocation checking, proxy, progress and redirects. Requesters
// build one per request and hand a reference to the sender, which only reads
// it. Copying copies every owned field (texts, the CA file location, the
// signal setting); certificates, keys, the trust anchors, hooks, the
// interruptor and the progress receiver are borrowed from the builder and
// must outlive the request; the peer a started exchange waits on is read
// while it starts.
//
//   HTTPRequestOptions options;
//   options.connectTimeout = 10'000'000;
//   options.SetServerName(url);                 // key of the revocation cache
#include <openssl/types.h>

#include <cstdint>
#include <optional>

#include "foundation/system/Interruptor.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "platform/locations/FileLocation.h"

class PeerStanding;

using TimeInterval = std::int64_t;

// How long a transfer may go without a byte moving before it fails, unless
// its request says otherwise: also how long the relay waits for a server's
// answer at all once the request is sent.
constexpr TimeInterval DefaultInactivityTimeout = 30'000'000;

// Dynamic throttling asked of the server: rates in bytes per second.
struct DynamicThrottleSettings {
  bool enabled = false;
  std::uint64_t maxBytesPerSecond = 0;
  std::uint64_t minBytesPerSecond = 0;
  std::uint32_t percentage = 0;
};

// Receives the upload progress of a request as a fraction (0.0 at the start).
class ProgressReceiver {
 public:
  virtual ~ProgressReceiver() = default;
  virtual void Progress(double /*fraction*/) {}
  // The shared receiver that ignores reports.
  static ProgressReceiver& Ignore();
};

// The interruptor that never stops, shared by requests that were given none.
Interruptor& NeverInterrupt();

// Certificate acceptance hook: the handshake accepts the server only when it
// answers true. The context is the TLS library's X509_STORE_CTX.
using TLSAcceptHook = bool (*)(X509_STORE_CTX* context, void* data);

struct HTTPRequestOptions {
  CopiedUString<UTF8> userAgent;
  // Keep the connection for later requests; when false and a proxy is set,
  // every request says "Connection: close".
  bool keepAlive = false;
  TimeInterval connectTimeout = 10'000'000;
  // The transfer fails when no data moves for longer; 0 means no limit.
  TimeInterval inactivityTimeout = DefaultInactivityTimeout;
  // Byte range in the transfer library's syntax ("0-99"); empty: everything.
  CopiedUString<UTF8> range;
  Interruptor* interruptor = &NeverInterrupt();
  std::uint64_t limitBytesPerSecond = 0;
  CopiedUString<UTF8> throttleGroup;
  DynamicThrottleSettings dynamicThrottle;
  CopiedUString<UTF8> userName;
  // Held in clear only while the request runs; never logged.
  CopiedUString<UTF8> password;
  std::optional<FileLocation> caFile;
  X509* clientCertificate = nullptr;
  X509* clientChainCertificate = nullptr;
  EVP_PKEY* clientKey = nullptr;
  TLSAcceptHook tlsHook = nullptr;
  void* tlsHookData = nullptr;
  bool verifyPeer = true;
  bool verifyHost = true;
  X509* trustedCertificate = nullptr;
  // The server must present exactly this certificate (borrowed), compared
  // whole; no other is accepted, whatever the CA stores hold, and the host
  // name is not matched (the pin is the stronger check). For requests to
  // this machine's own server, whose certificate names no host the request
  // can use.
  X509* pinnedCertificate = nullptr;
  // Further trust anchors (borrowed): a server whose chain the usual CA
  // store does not verify is accepted when the chain verifies against this
  // store instead, with the same checks. Null: the usual store alone.
  X509_STORE* trustAnchors = nullptr;
  bool strictCertificateChecks = false;
  bool checkRevocation = false;
  // With checkRevocation: ask the certificates' OCSP responders directly
  // instead of requiring a status stapled by the server.
  bool directOCSP = false;
  // Host, or host ":" port: key of the server-certificate status cache.
  CopiedUString<UTF8> serverName;
  // Possibly with credentials (ProxyAddressWithCredentials); empty: no proxy.
  CopiedUString<UTF8> proxyURL;
  bool proxyTunnel = false;
  CopiedUString<UTF8> noProxy;
  // Comma-separated: basic, digest, negotiate, ntlm, digest_ie; empty: all.
  CopiedUString<UTF8> proxyAuthMethods;
  ProgressReceiver* progressReceiver = &ProgressReceiver::Ignore();
  bool followRedirects = true;
  bool requireTLS13 = false;
  bool allowLegacyRenegotiation = false;
  // 1: HTTPS only; 2: HTTPS, falling back to the given URL; 0 and 3: as given.
  std::int32_t httpsMode = 3;
  // The caller takes the connection over after the response.
  bool persistentSocket = false;
  // Replaces the library's signal setting (CURLOPT_NOSIGNAL) when present.
  std::optional<std::int32_t> signalSetting;
  bool useOriginalClientCertificate = false;
  // The server is a relay of this deployment below this one (a child
  // relay): its certificate chains to the deployment's roots, which the
  // relay's requester then trusts as it does for its parent.
  bool deploymentRelay = false;
  // The peer a started exchange waits on (a child relay that is to answer),
  // when its place among the relay's transfers is that peer's rather than
  // the relay's own (TransferRoom::TakeWaitingOn); borrowed. Null: the
  // place is for the peer the calling thread serves, or the relay's own.
  const PeerStanding* waitsOn = nullptr;
  // How long such an exchange holds its place before the place may be taken
  // back, in microseconds: the time its server takes to answer, which the
  // caller knows best (the news for a child relay keeps it for the child's
  // own answer time, learned from its answers). Were the place taken back
  // before that, a full room of honest servers would take one another's
  // places over and over, each answer lost and the request sent again.
  std::int64_t waitsOnGrace = 1'000'000;

  // serverName = the URL's host, with ":" and the port when it has one; the
  // whole text when it has no host.
  void SetServerName(UStringRef<UTF8> url);
};

// The proxy URL with percent-encoded credentials: "{scheme}{user}:{pass}@{server}"
// when the address carries a scheme ("http://proxy:8080"), else
// "{user}:{pass}@{server}".
CopiedUString<UTF8> ProxyAddressWithCredentials(UStringRef<UTF8> user, UStringRef<UTF8> password,
                                                UStringRef<UTF8> address);
