#pragma once
// Client certificate updates: a managed computer renews the client
// certificate its key exchange gave it through the relay, one computer at a
// time with a GET naming it ("computer-id"), or many at once with a POST
// carrying the bulk request ("BulkExchange"). ClientCertUpdatePlugIn decides
// whether the relay takes the request at all (on an authenticating relay an
// operator's password, a bearer token or a verified client certificate);
// RelayClientCertUpdatePlugIn passes it on to the parent and hands the
// parent's status and body back.
//
//   table.Register(std::make_unique<RelayClientCertUpdatePlugIn>(mode, *objects.parentRequester,
//                                                                TheRegistrationList()));
//
// Paths: "update-client-certificate" (ordinary), "manual-update-client-certificate"
// (Basic credentials of the user "tolvu": the relay's password setting or a
// one-time password of "ManualUpdateCertificatePasswords"),
// "token-update-client-certificate" ("Authorization: Bearer <token>", passed
// on to the parent) and "client-certificate-relay" (a child relay's update).
//
// Answers (each with "x-veltro-zorezazo-status"):
//   405 "Only POSTs are allowed for bulk requests"    a bulk request that is no POST
//   405 "Only GETs are allowed"                       a single request that is no GET
//   400 "\r\nError: no computer ID specified\r\n"     no "computer-id" (also for a bulk POST)
//   400 the parameter error's text                   a parameter given twice, a query that is not one
//   413 "The request cannot be fulfilled because the maximum size for the HTTP body has been reached."
//                                                    a bulk body over the BodySizeLimit setting
// and on an authenticating relay, for a client that is neither verified by
// its certificate nor this machine:
//   403 "Manual update certificate is not allowed on this relay"  manual path, no password of any kind
//   401 "Invalid manual-update-client-certificate authentication" manual path, wrong credentials
//                                                                 (Basic challenge)
//   401 "Invalid token-update-client-certificate authentication"  token path without a bearer token
//                                                                 (Bearer challenge)
//   403 "Manual update certificate is required"                   any other path
// then from the forwarding:
//   503 "No parent relay is configured"
//   500 "Unable to forward update-client-certificate:: {msg}"     a single update could not be sent
//   500 "Unable to forward update-client-certificate: {msg}"      a bulk update could not be sent
//   otherwise the parent's status and body (not its headers).
//
// "This machine" is the connection's own peer: an "X-Forwarded-For" header
// is the client's word and earns no trust. Passwords and tokens never reach
// the log.
#include <cstdint>
#include <memory>

#include "foundation/text/UString.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPResponse.h"
#include "forwarding/upstream/CertificateRequestOptions.h"
#include "forwarding/upstream/KeyExchangePlugIn.h"
#include "forwarding/upstream/PasswordProtectedRequestHelper.h"

class ClientRegistrationList;
class HTTPPlugInInterface;
class HTTPRequester;
class URLInfo;

class ClientCertUpdatePlugIn : public PasswordProtectedRequestHelper, public HTTPPlugIn {
 public:
  // The one the relay uses: "ManualUpdateCertificatePasswords" under the
  // server storage folder (MissingRegistrySetting without one), the password
  // from the settings.
  explicit ClientCertUpdatePlugIn(std::int32_t mode);

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  // The whole decision for one request; reads the body only when it is
  // forwarded.
  // `stop` is the request on the plug-in's thread (none where no server
  // runs): a stopping server ends the wait for the parent.
  HTTPResponse AnswerRequest(::HTTPPlugInInterface& context, Interruptor* stop = nullptr);
  // The connection check never demands a client certificate here: the
  // handler decides.
  std::int32_t ClientCertificateClass() const override { return 1; }

  // The answer for the client of a single update (kinds 2, 3 and 4).
  virtual HTTPResponse ForwardUpdate(const CertificateRequestOptions& request, Interruptor* stop) = 0;
  // The answer for the client of a bulk update; the body is the client's,
  // unchanged.
  virtual HTTPResponse ForwardBulkUpdate(UStringRef<UTF8> body, const CertificateRequestOptions& request,
                                         Interruptor* stop) = 0;

  std::int32_t Mode() const { return mode_; }

 private:
  std::int32_t mode_;
};

class RelayClientCertUpdatePlugIn : public ClientCertUpdatePlugIn, public PlugInRequestForwarder {
 public:
  RelayClientCertUpdatePlugIn(std::int32_t mode, HTTPRequester& parentRequester,
                              ClientRegistrationList& registrations);

  // Throw only the stop of the request. After a 200 for a computer named by
  // a number, the list records whether that computer takes a custom CA.
  HTTPResponse ForwardUpdate(const CertificateRequestOptions& request, Interruptor* stop) override;
  // The registration list is not touched.
  HTTPResponse ForwardBulkUpdate(UStringRef<UTF8> body, const CertificateRequestOptions& request,
                                 Interruptor* stop) override;

 private:
  HTTPRequester& parentRequester_;
  ClientRegistrationList& registrations_;
};

// The parent's URL for an update: ParentRelayURL with the path of the kind
// ("/client-certificate-relay" for 3, "/token-update-client-certificate" for
// 4, "/update-client-certificate" otherwise) and the query "computer-id",
// then "computer-dns" when not empty, "CertificateRefreshCapable=1",
// "CustomCACapable=1" (only when the request came from loopback or
// `relayUsesCustomClientCA`), "BulkExchange=1" for kind 5.
// ParentMissingException without a parent URL.
CopiedUString<UTF8> BuildParentCertificateURL(const CertificateRequestOptions& request, bool relayUsesCustomClientCA);

// Whether the URL's first path component (its name, before any ';' or '?')
// is "token-update-client-certificate", respectively
// "client-certificate-relay", ASCII case ignored.
bool IsTokenUpdatePath(const URLInfo& url);
bool IsClientCertificateRelayPath(const URLInfo& url);

// The first occurrence of `sequence` in [begin, end), or `end` (also for an
// empty sequence).
const std::uint8_t* FindSubrange(const std::uint8_t* begin, const std::uint8_t* end, UStringRef<UTF8> sequence);
