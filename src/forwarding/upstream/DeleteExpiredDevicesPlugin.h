#pragma once
// "DeleteExpiredDevices": a request to delete the devices whose registration
// expired. Only the top of the tree can act on it, so the relay checks it and
// passes it up: DeleteExpiredDevicesPlugin takes POSTs over HTTPS only,
// RelayDeleteExpiredDevicesPlugin sends them, with the client's headers and
// body, to the parent's "/DeleteExpiredDevices" over https.
//
//   table.Register(std::make_unique<RelayDeleteExpiredDevicesPlugin>(*objects.parentRequester));
//
// Answers (each with "x-veltro-zorezazo-status"):
//   405 "Only POSTs are allowed"                     any other method, over HTTP or HTTPS
//   301 to the https form of the request URL        a POST over plain HTTP
//   403 "Invalid certificate"                        no verified client certificate
//   413 "The request cannot be fulfilled because     a "Content-Length" over the BodySizeLimit
//        the maximum size for the HTTP body has      setting (judged before the body is read)
//        been reached."
//   503 "DeleteExpiredDevices: No parent relay is configured"
//   500 "DeleteExpiredDevices: Unable to forward delete device request: {msg}"
//   otherwise the parent's status and body (not its headers).
#include <memory>

#include "foundation/text/UString.h"
#include "http/client/HTTPExchange.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPResponse.h"
#include "forwarding/upstream/KeyExchangePlugIn.h"

class HTTPHeaderMap;
class HTTPRequester;
class IPAddress;

class DeleteExpiredDevicesPlugin : public HTTPPlugIn {
 public:
  explicit DeleteExpiredDevicesPlugin(HTTPRequester& parentRequester);

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;

  // The complete answer for a POST that came over TLS.
  virtual HTTPResponse ForwardRequest(legacy::HTTPPlugInInterface& context) = 0;

 protected:
  HTTPRequester& parentRequester_;
};

class RelayDeleteExpiredDevicesPlugin : public DeleteExpiredDevicesPlugin, public PlugInRequestForwarder {
 public:
  explicit RelayDeleteExpiredDevicesPlugin(HTTPRequester& parentRequester);

  // The server verifies the client certificate of every TLS request to this
  // path, whatever the relay's authentication mode.
  bool RequiresCertificateCheck() const override { return true; }

  // Throws only the stop of the request.
  HTTPResponse ForwardRequest(legacy::HTTPPlugInInterface& context) override;

  // ParentRelayURL with the scheme "https" and the path
  // "/DeleteExpiredDevices"; host, port, user information and query as
  // configured. ParentMissingException without a parent URL.
  static CopiedUString<UTF8> GetParentURL();
};

// The headers that go to the parent with a device deletion: the client's
// own, less those that describe only the hop from the client to this relay
// (framing, connection management, "Host", and every name the client listed
// in "Connection"): the requester frames the body and addresses the parent
// itself, and a client's framing header next to the requester's would let
// the parent read the body differently from how it was sent. A request
// without an "X-Forwarded-For" value (or whose "Connection" lists it) gets one
// with the client's address instead; one that has a value keeps it: the
// address of the first computer when the request came through child relays,
// which the client certificate demanded of every sender vouches for.
HTTPRequestHeaders MakeDeviceDeletionHeaders(const HTTPHeaderMap& headers, const IPAddress& client);
