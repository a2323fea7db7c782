#pragma once
// RelayChainVersionPlugIn: the path "relay-chain-version". A child asks
// whether every relay up to the server can serve a version ("Version", and
// optionally whether they agree on a custom client CA, "UseCustomClientCA");
// this relay answers 501 when the version is newer than its own (or the CA
// use differs) and otherwise asks its parent the same question and passes
// the parent's status and body back. Every answer carries only its body and
// "x-veltro-zorezazo-status".
#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/system/Interruptor.h"
#include "foundation/text/UString.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPResponse.h"
#include "registration/ClientRegisterSettings.h"

class HTTPPlugInInterface;
class HTTPRequester;
class RegistrationDeployment;

class RelayChainVersionPlugIn : public HTTPPlugIn {
 public:
  RelayChainVersionPlugIn(std::int32_t authenticationMode, HTTPRequester& parentRequester,
                          RegistrationDeployment& deployment);

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  // The server never demands a client certificate for this path.
  std::int32_t ClientCertificateClass() const override { return 1; }

  // `stop`: the request on the plug-in's thread (none where no server runs);
  // a stopping server ends the wait for the parent.
  HTTPResponse AnswerRequest(::HTTPPlugInInterface& context, Interruptor* stop = nullptr);
  // ParentMissingException when ParentRelayURL is empty.
  static CopiedUString<UTF8> BuildParentURL(UStringRef<UTF8> version, std::optional<bool> customCA);
  HTTPResponse ForwardToParent(UStringRef<UTF8> version, std::optional<bool> customCA, Interruptor* stop = nullptr);

 private:
  std::int32_t authenticationMode_;
  HTTPRequester& parentRequester_;
  RegistrationDeployment& deployment_;
};
