/*
 * Turns an incoming request into a call on the parent requester and writes the answer.
 * HandleRequest passes the context to AnswerRequest, which returns at the first check that fails
 * and reaches the requester only when all have passed.
 */
#include "notifications/persistent/PersistentConnectionPlugIn.h"

#include <optional>

#include "http/client/ParentRelayConfiguration.h"
#include "http/client/RelayHTTPRequester.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponseWriter.h"
#include "http/server/QueryParameters.h"
#include "notifications/persistent/PersistentLog.h"
#include "registration/RegistrationRequest.h"

PersistentConnectionPlugIn::PersistentConnectionPlugIn(RelayHTTPRequester& requester)
    : HTTPPlugIn(MakeRef("OpenPersistentConnection"), true), requester_(requester) {}

void PersistentConnectionPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), AnswerRequest(*context));
}

// The order of the checks decides the answer: a POST over a plain connection gets 405, not the
// redirect. The redirect comes before the certificate check, since a plain connection has no
// client certificate to verify.
HTTPResponse PersistentConnectionPlugIn::AnswerRequest(::HTTPPlugInInterface& context) {
  if (context.GetMethod() != HTTPMethod::Get) {
    LogPersistentDebug("PersistentConnectionPlugIn: Method Not Allowed error");
    return HTTPResponse(405);
  }
  if (!context.IsSecure()) {
    LogPersistentDebug("PersistentConnectionPlugIn: Redirect to HTTPS");
    return MakeHTTPSRedirectResponse(context.GetURL(), context.GetHeaders());
  }
  if (!context.IsClientCertificateVerified()) {
    LogPersistentDebug("PersistentConnectionPlugIn: Invalid certificate error");
    return HTTPResponse(403, MakeRef("Invalid certificate"));
  }
  std::optional<CopiedUString<UTF8>> idText;
  const URLInfo& url = context.GetURL();
  if (url.HasQuery()) {
    for (const QueryParameter& p : ParseQueryParameters(url.Query())) {
      // The first "computer-id" wins and later duplicates are ignored. An empty value still counts
      // as given, so it does not lead to the 400.
      if (AsStringView(p.name.Ref()) == "computer-id" && !idText) idText = p.value;
    }
  }
  if (!idText) {
    LogPersistentDebug("PersistentConnectionPlugIn: No computer ID specified error");
    return HTTPResponse(400, MakeRef("\r\nError: no computer ID specified\r\n"));
  }
  requester_.OpenPersistentConnection(GetServerRoleURLs().Ref(), ReadDecimalOrZero64(idText->Ref()));
  return HTTPResponse(200);
}
