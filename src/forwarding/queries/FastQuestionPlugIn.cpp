#include "forwarding/queries/FastQuestionPlugIn.h"

#include "formats/url/URLInfo.h"
#include "forwarding/queries/FastQueryStore.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "http/server/CGIParameterMgr.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponseWriter.h"

namespace {

constexpr char kPath[] = "retrieve-query-content";
constexpr char kQueryIdParameter[] = "query-id";
constexpr char kBadId[] = "\r\nError: invalid question ID specified\r\n";

void Respond(legacy::HTTPPlugInInterface& context, const HTTPResponse& response) {
  HTTPResponseWriter::WriteResponse(context.GetResponseReceiver(), response);
}

}  // namespace

FastQuestionPlugIn::FastQuestionPlugIn(std::int32_t mode) : HTTPPlugIn(MakeRef(kPath), true), mode_(mode) {}

void FastQuestionPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  const CGIParameterMgr parameters(context->GetURL());
  // The id is looked for before the method: a request without one is told
  // so whatever its method.
  if (!parameters.HasParameter(MakeRef(kQueryIdParameter))) {
    Respond(*context, HTTPResponse(400, MakeRef("\r\nError: no question ID specified\r\n")));
    return;
  }
  if (context->GetMethod() != HTTPMethod::Get) {
    Respond(*context, HTTPResponse(405, MakeRef("Only GETs are allowed")));
    return;
  }
  // The server lets an authenticating relay's own machine in without a
  // certificate; a query's text still needs one.
  if (mode_ == 2 && !context->IsClientCertificateVerified()) {
    Respond(*context, HTTPResponse(403, MakeRef("Invalid existing certificate for retrieve-query-content")));
    return;
  }
  Respond(*context, GetQueryContent(parameters.GetValue(MakeRef(kQueryIdParameter))));
}

RelayFastQuestionPlugIn::RelayFastQuestionPlugIn(std::int32_t mode)
    : RelayFastQuestionPlugIn(mode, GetFastQueryStore()) {}

RelayFastQuestionPlugIn::RelayFastQuestionPlugIn(std::int32_t mode, FastQueryStore& store)
    : FastQuestionPlugIn(mode), store_(store) {}

HTTPResponse RelayFastQuestionPlugIn::GetQueryContent(UStringRef<UTF8> queryId) {
  std::uint32_t id = 0;
  const NumeralResult parsed = ParseUnsignedNumeral32(queryId, id);
  if (parsed != NumeralValid) {
    // Any host can send these: the administrator learns of each kind once,
    // and the client is told its request was wrong.
    const bool tooLarge = parsed == NumeralOutOfRange;
    const unsigned bit = tooLarge ? 2u : 1u;
    if ((badIdsLogged_.fetch_or(bit) & bit) == 0) {
      LogMessage(MakeRef("critical")) << "retrieve-query-content: a query id "
                                      << (tooLarge ? "above 4294967295" : "that is not a decimal number")
                                      << " was answered 400; further ones are answered without this line";
    }
    return HTTPResponse(400, MakeRef(kBadId));
  }
  const CopiedUString<UTF8> body = store_.GetBody(id);
  if (!body.IsEmpty()) return HTTPResponse(200, body.Ref());
  if (IsLogCategoryEnabled(MakeRef("debug"))) {
    LogMessage(MakeRef("debug")) << "Error: No query available for a client requesting query id = " << id;
  }
  return HTTPResponse(503, MakeRef("No query available for the required id"));
}
