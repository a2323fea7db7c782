#pragma once
// PersistentConnectionPlugIn: the path "OpenPersistentConnection", on which
// a server above this relay asks it to open its own persistent connection
// upward. Over HTTPS with a verified client certificate, a GET with the
// query parameter "computer-id" hands the configured server URL and that ID
// to the parent requester, whose task opens the connection; the answer does
// not wait for it.
//
//   table.Register(std::make_unique<PersistentConnectionPlugIn>(requester));
//
// Answers: 405 for another method, the HTTPS redirect on a plain
// connection, 403 "Invalid certificate" without a verified certificate, 400
// without "computer-id", else 200 (an ID that is no number counts as 0).
#include <memory>

#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPResponse.h"

class HTTPPlugInInterface;
class RelayHTTPRequester;

class PersistentConnectionPlugIn : public HTTPPlugIn {
 public:
  explicit PersistentConnectionPlugIn(RelayHTTPRequester& requester);

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  // The certificate is checked for this path whatever the relay's mode.
  bool RequiresCertificateCheck() const override { return true; }

  HTTPResponse AnswerRequest(::HTTPPlugInInterface& context);

 private:
  RelayHTTPRequester& requester_;
};
