/*
 * The checks run from cheap to costly: method, client certificate, version and CA use are settled
 * here, and a request that passes them costs a call to the parent. AnswerRequest makes the checks,
 * BuildParentURL composes the parent's address from the settings, and ForwardToParent makes the
 * call and turns its failures into answers. Nothing is kept between requests; the requester and
 * the deployment are held by reference and must outlive the plug-in.
 */
#include "registration/RelayChainVersionPlugIn.h"

#include <string>

#include "formats/url/URLComponents.h"
#include "formats/url/URLInfo.h"
#include "foundation/errors/LogSeam.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponseMaker.h"
#include "http/server/HTTPResponseWriter.h"
#include "http/server/QueryParameters.h"
#include "registration/ClientRegisterSettings.h"
#include "registration/RegistrationDeployment.h"
#include "registration/RegistrationRequest.h"
#include "settings/TypedSettings.h"

RelayChainVersionPlugIn::RelayChainVersionPlugIn(std::int32_t authenticationMode, HTTPRequester& parentRequester,
                                                 RegistrationDeployment& deployment)
    : HTTPPlugIn(MakeRef("relay-chain-version"), true),
      authenticationMode_(authenticationMode),
      parentRequester_(parentRequester),
      deployment_(deployment) {}

void RelayChainVersionPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  // The context goes in twice: as the request to read and as the interruptor that can end the wait
  // for the parent.
  const HTTPResponse answer = AnswerRequest(*context, context.get());
  HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), answer);
}

HTTPResponse RelayChainVersionPlugIn::AnswerRequest(::HTTPPlugInInterface& context, Interruptor* stop) {
  if (context.GetMethod() != HTTPMethod::Get) return HTTPResponse(405);
  if (authenticationMode_ == 2 && !context.IsClientCertificateVerified())
    return HTTPResponse(403, MakeRef("Invalid existing certificate for update-client-certificate"));

  // Parameters given with an empty value count as given here.
  const URLInfo& url = context.GetURL();
  std::optional<CopiedUString<UTF8>> version;
  std::optional<CopiedUString<UTF8>> customCAText;
  if (url.HasQuery()) {
    for (const QueryParameter& p : ParseQueryParameters(url.Query())) {
      const std::string_view name = AsStringView(p.name.Ref());
      if (name == "Version" && !version) version = p.value;
      if (name == "UseCustomClientCA" && !customCAText) customCAText = p.value;
    }
  }
  if (!version) return HTTPResponse(400, MakeRef("\r\nError: no version specified\r\n"));
  const auto requested = VersionNumber::TryParse(version->Ref());
  if (!requested) return HTTPResponse(400, MakeRef("\r\nError: invalid version specified\r\n"));
  if (*requested > RelayVersionNumber) return HTTPResponse(501);

  std::optional<bool> customCA;
  if (customCAText) {
    const std::string_view text = AsStringView(customCAText->Ref());
    customCA = !(text.empty() || text == "0" || text == "false");
    const bool expected = context.GetPeerAddress().IsLoopback() ? deployment_.UsesCustomCA()
                                                                : deployment_.OwnCertificateUsesCustomCA();
    // Without the parameter this comparison is skipped, and customCA stays empty so that the
    // parent is not asked about it either.
    if (*customCA != expected) return HTTPResponse(501);
  }
  return ForwardToParent(version->Ref(), customCA, stop);
}

CopiedUString<UTF8> RelayChainVersionPlugIn::BuildParentURL(UStringRef<UTF8> version, std::optional<bool> customCA) {
  CopiedUString<UTF8> parent;
  ReadSettingString(2, MakeRef(ClientRegisterApplication), MakeRef(ClientRegisterModule), MakeRef("ParentRelayURL"),
                    parent);
  if (parent.IsEmpty()) throw ParentMissingException();
  URLComponents url(parent.Ref());
  url.SetPath(MakeRef("/relay-chain-version"));
  URLQueryBuilder query = url.QueryBuilder();
  query.AddParameter(MakeRef("Version"), query.EncodeText(version).Ref());
  // The parent gets the value as read here, not the child's text: "true" goes up as "1", "false"
  // or an empty value as "0".
  if (customCA) query.AddParameter(MakeRef("UseCustomClientCA"), MakeRef(*customCA ? "1" : "0"));
  query.ApplyTo();
  return url.Compose();
}

HTTPResponse RelayChainVersionPlugIn::ForwardToParent(UStringRef<UTF8> version, std::optional<bool> customCA,
                                                      Interruptor* stop) {
  CopiedUString<UTF8> url;
  try {
    // Built outside the request's try block so that a relay with no parent configured answers 503,
    // apart from the 500 of a failed call.
    url = BuildParentURL(version, customCA);
  } catch (const ParentMissingException& e) {
    return HTTPResponse(503, MakeRef(e.what()));
  }
  try {
    HTTPResponse parent;
    HTTPResponseMaker maker;
    maker.SetTargetDefaultReceiver(parent);
    parentRequester_.Request(HTTPMethod::Get, url.Ref(), maker, EmptyDataReader::Instance(), 0, {}, stop, false, true,
                             DefaultRequestOptions());
    // Status and body alone are taken over, so a 501 from further up reaches the child unchanged
    // and the parent's other headers stay behind.
    return HTTPResponse(parent.status, parent.body.Ref());
  } catch (const StopRequest&) {
    // This handler and the next stand before the one for std::exception so that neither case is
    // turned into a 500 answer.
    throw;  // nobody waits for an answer
  } catch (const HTTPPlugInAbortException&) {
    throw;
  } catch (const std::exception& e) {
    const std::string text = std::string("Unable to forward relay-chain-version: ") + e.what();
    if (IsLogCategoryEnabled("debug")) LogMessage("debug") << MakeRef(text);
    return HTTPResponse(500, MakeRef(text));
  }
}
