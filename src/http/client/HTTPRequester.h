#pragma once
// HTTPRequester: the one interface through which the relay sends an HTTP(S)
// request and receives the answer. Every convenience operation ends in the
// request core, Request, which chooses between HTTPS and HTTP by the options'
// httpsMode, consults the server-certificate status cache before connecting,
// retries once with direct OCSP when a server staples no status, falls back
// from HTTPS to HTTP when asked to, and logs the outcome. The transfer itself
// is the virtual Send; the base sends one request over a fresh sender.
//
//   HTTPRequester requester;
//   HTTPResponse answer = requester.SendTextRequest(url, false, headers, options);
//
// Fallback never follows a failed certificate check: an HTTPS server whose
// certificate was refused or is known revoked is never retried over plain HTTP.
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crypto/CryptoOwners.h"
#include "foundation/ByteStreams.h"
#include "foundation/Exceptions.h"
#include "foundation/Interruptor.h"
#include "foundation/UString.h"
#include "http/client/HTTPExchange.h"
#include "http/client/HTTPRequestOptions.h"
#include "http/server/HTTPResponse.h"
#include "platform/FileLocation.h"

// The relay's client identity as loaded from its files.
struct ClientCertificateSet {
  X509Ptr certificate;
  X509Ptr caCertificate;  // sent as the extra chain certificate
  EVPKeyPtr key;
};

class HTTPRequester {
 public:
  virtual ~HTTPRequester() = default;

  // One transfer. The base builds a sender over the options, sends and
  // streams the answer into the receiver; no connection outlives the call.
  virtual void Send(HTTPMethod method, UStringRef<UTF8> url, HTTPResponseReceiver& receiver, DataReader& body,
                    std::uint64_t bodyLength, const HTTPRequestHeaders& headers, Interruptor* interruptor,
                    bool downstream, bool applyTLS13Policy, const HTTPRequestOptions& options);

  // The request core; works on a copy of the options.
  void Request(HTTPMethod method, UStringRef<UTF8> url, HTTPResponseReceiver& receiver, DataReader& body,
               std::uint64_t bodyLength, const HTTPRequestHeaders& headers, Interruptor* interruptor,
               bool downstream, bool applyTLS13Policy, const HTTPRequestOptions& options);

  void GetText(UStringRef<UTF8> url, HTTPResponseReceiver& receiver, const HTTPRequestHeaders& headers,
               Interruptor* interruptor, bool applyTLS13Policy, const HTTPRequestOptions& options);
  void Head(UStringRef<UTF8> url, HTTPResponseReceiver& receiver, const HTTPRequestHeaders& headers,
            Interruptor* interruptor, bool applyTLS13Policy, const HTTPRequestOptions& options);
  // The operations below require status 200 (UnexpectedHTTPResponse otherwise).
  HTTPResponse SendTextRequest(UStringRef<UTF8> url, bool downstream, const HTTPRequestHeaders& headers,
                                     const HTTPRequestOptions& options);
  HTTPResponse PostText(UStringRef<UTF8> url, const std::uint8_t* bodyBegin, const std::uint8_t* bodyEnd,
                              const HTTPRequestHeaders& headers, Interruptor* interruptor, bool downstream,
                              const HTTPRequestOptions& options);
  HTTPResponse PostFromReader(UStringRef<UTF8> url, DataReader& reader, std::uint64_t length,
                                    const HTTPRequestHeaders& headers, const HTTPRequestOptions& options);
  HTTPResponse PostFile(UStringRef<UTF8> url, const FileLocation& file, const HTTPRequestHeaders& headers,
                              const HTTPRequestOptions& options);
  void ForwardWithConnectTimeout(UStringRef<UTF8> url, const std::uint8_t* bodyBegin, const std::uint8_t* bodyEnd,
                                 HTTPResponseReceiver& receiver, const HTTPRequestHeaders& headers,
                                 Interruptor* interruptor);
};

// The defaults requests to the parent start from: connect time-out from
// _HTTPRequestSender_Connect_TimeoutSeconds (default 10 s), 30 s inactivity,
// peer and host verified, redirects followed, httpsMode 3.
HTTPRequestOptions DefaultRequestOptions();

// The site name of a URL: the last component of its path ("" for none).
CopiedUString<UTF8> SiteNameOfURL(UStringRef<UTF8> url);

// Client certificate files. Each loader gives a set only when all its files
// exist; read errors are raised. A key file that others than its owner may
// read is used, with a critical log line.
std::optional<ClientCertificateSet> LoadClientTLSMaterial(const FileLocation& certificate,
                                                          const FileLocation& caCertificate,
                                                          const FileLocation& key);
std::optional<ClientCertificateSet> LoadCurrentClientTLSMaterial();
std::optional<ClientCertificateSet> LoadLegacyClientTLSMaterial();
std::optional<ClientCertificateSet> LoadOriginalClientTLSMaterial();
// The certificate carries the private extension "VLT Used Custom Certificate
// Authority" with a value from 1 to 4294967295; false on any error.
bool IsCustomClientCAInUse(X509* certificate) noexcept;
bool ParentCertificateNeedsRefresh();

// Test seam: the clock of the fallback report set (microseconds since 1970).
void SetFallbackReportClockForTesting(std::int64_t (*clock)());
