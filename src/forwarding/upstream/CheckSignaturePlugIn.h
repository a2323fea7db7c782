#pragma once
// "check-signature": a client asks to have a signature validated, which only
// the parent can do. CheckSignaturePlugIn takes POSTs over HTTP and HTTPS;
// RelayCheckSignaturePlugIn sends the body, without the client's headers, to
// the parent's "/check-signature" (the scheme as configured).
//
//   table.Register(std::make_unique<RelayCheckSignaturePlugIn>(*objects.parentRequester));
//
// Answers (each with "x-veltro-zorezazo-status"):
//   405 "Only POSTs are allowed"                     any other method
//   413 "The request cannot be fulfilled because     a "Content-Length" over the BodySizeLimit
//        the maximum size for the HTTP body has      setting (judged before the body is read)
//        been reached."
//   503 "No parent relay is configured"
//   500 "Unable to forward client signature request: {msg}"
//   otherwise the parent's status and body (not its headers). A requester
//   that refuses the parent's answer as unexpected yields 401 (empty) when
//   the parent said 401, else 400 (empty).
#include <memory>

#include "foundation/text/UString.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPResponse.h"
#include "forwarding/upstream/KeyExchangePlugIn.h"

class HTTPRequester;

class CheckSignaturePlugIn : public HTTPPlugIn {
 public:
  CheckSignaturePlugIn();

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;

  // The complete answer for a POST.
  virtual HTTPResponse ForwardRequest(legacy::HTTPPlugInInterface& context) = 0;
};

class RelayCheckSignaturePlugIn : public CheckSignaturePlugIn, public PlugInRequestForwarder {
 public:
  explicit RelayCheckSignaturePlugIn(HTTPRequester& parentRequester);

  // Throws only the stop of the request.
  HTTPResponse ForwardRequest(legacy::HTTPPlugInInterface& context) override;

  // ParentRelayURL with the path "/check-signature"; scheme, host, port,
  // user information and query as configured. ParentMissingException
  // without a parent URL.
  static CopiedUString<UTF8> GetParentURL();

 private:
  HTTPRequester& parentRequester_;
};
