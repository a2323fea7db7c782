#include "forwarding/upstream/CheckSignaturePlugIn.h"

#include "formats/url/URLComponents.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponseMaker.h"
#include "http/server/HTTPResponseWriter.h"
#include "settings/TypedSettings.h"

CheckSignaturePlugIn::CheckSignaturePlugIn() : HTTPPlugIn(MakeRef("check-signature"), true) {}

void CheckSignaturePlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  HTTPResponseReceiver& out = context->GetResponseReceiver();
  if (context->GetMethod() != HTTPMethod::Post) {
    HTTPResponseWriter::WriteResponse(out, HTTPResponse(405, MakeRef("Only POSTs are allowed")));
    return;
  }
  HTTPResponseWriter::WriteResponse(out, ForwardRequest(*context));
}

RelayCheckSignaturePlugIn::RelayCheckSignaturePlugIn(HTTPRequester& parentRequester)
    : parentRequester_(parentRequester) {}

CopiedUString<UTF8> RelayCheckSignaturePlugIn::GetParentURL() {
  const ConfigurationString parent(2, "Keystone Server", "ClientRegister", "ParentRelayURL", "");
  if (parent.Value().IsEmpty()) throw ParentMissingException();
  URLComponents components(parent.Value().Ref());
  components.SetPath(MakeRef("/check-signature"));
  return components.Compose();
}

HTTPResponse RelayCheckSignaturePlugIn::ForwardRequest(legacy::HTTPPlugInInterface& context) {
  // The body goes through unchanged, so it is streamed; past the server's
  // body size limit it is refused before a byte of it is read.
  const std::optional<std::uint64_t> length = BoundedBodyLength(context);
  if (!length) return BodyTooLargeAnswer();
  HTTPResponse answer;
  try {
    const CopiedUString<UTF8> url = GetParentURL();
    HTTPResponseMaker maker;
    maker.SetTargetDefaultReceiver(answer);
    parentRequester_.Request(HTTPMethod::Post, url.Ref(), maker, context.GetBodyReader(), *length, {}, &context,
                             false, false, DefaultRequestOptions());
    return HTTPResponse(answer.status, answer.body.Ref());
  } catch (const ParentMissingException&) {
    // Answered like every other plug-in that needs the parent: a client
    // told so can tell a relay without a parent from a broken connection.
    return HTTPResponse(503, MakeRef("No parent relay is configured"));
  } catch (const UnexpectedHTTPResponse& refused) {
    if (answer.status == 401) return HTTPResponse(401, MakeRef(""));
    switch (refused.StatusCode()) {
      case 200:
        return HTTPResponse(answer.status, answer.body.Ref());
      case 405:
        LogLine("debug", MakeRef("Parent Relay's CheckSignature plugin is missing."));
        return HTTPResponse(400, MakeRef(""));
      default:
        LogLine("debug", MakeRef("Unable to process the signature validation request"));
        return HTTPResponse(400, MakeRef(""));
    }
  } catch (...) {
    return ForwardingFailure("Unable to forward client signature request: ");
  }
}
