#include "mailbox/MailboxPlugIn.h"

#include <algorithm>
#include <optional>

#include "formats/json/JSONParser.h"
#include "forwarding/reports/RelayStatus.h"
#include "foundation/errors/LogSeam.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/RequestJSONShare.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"
#include "mailbox/MailboxState.h"
#include "notifications/IncomingNotificationPlugIn.h"
#include "settings/TypedSettings.h"

namespace {

void AnswerMailboxStatus(HTTPPlugInInterface& context, std::int32_t status) {
  HTTPResponse answer;
  answer.status = status;
  HTTPResponseWriter::WriteResponse(context.GetResponseReceiver(), answer);
}

// The HTTP server's own body limit, in MiB, where it is below the bound
// of this path: a mailbox request is refused where any other body would
// be, before it is read whole or inflated.
std::uint64_t MailboxRequestBodyLimit() {
  const std::uint64_t server =
      static_cast<std::uint64_t>(ConfigurationNumber(2, "VLTRelay", "HTTPServer", "BodySizeLimit", 100).Value()) *
      1048576u;
  return std::min(server, MaxMailboxRequestBytes);
}

}  // namespace

MailboxPlugIn::MailboxPlugIn(MailboxState& state) : HTTPPlugIn(MakeRef("mailbox-request"), true), state_(state) {}

void MailboxPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) { Serve(*context); }

void MailboxPlugIn::Serve(HTTPPlugInInterface& request) {
  if (request.GetMethod() != HTTPMethod::Post) {
    AnswerMailboxStatus(request, 405);
    return;
  }
  const std::uint64_t limit = MailboxRequestBodyLimit();
  // Parsed as it arrives: no copy of the body, raw or inflated, is kept,
  // and the tree is taken from the JSON readers' shared budget. The tree
  // goes before its share, and both before anything is answered or the
  // state is asked.
  std::optional<MailboxRequest> mailboxRequest;
  std::uint32_t refusal = 0;
  try {
    RequestJSONShare share(request);
    const SharingPtr<JSONValue> document =
        ReadNotificationBody(request.GetBodyReader(), request.GetHeaders(), limit, MaxMailboxRequestValues, share);
    if (!document.Get()) {
      // An empty body; a body that is not JSON was left to the plug-in runner.
      refusal = 400;
    } else {
      try {
        if (IsLogCategoryEnabled(MakeRef("debug"))) LogMessage("debug") << "Start processing mailbox request.";
        mailboxRequest = ReadMailboxRequest(document);
      } catch (const MailboxRequestTooLarge&) {
        // Refused unread, like an oversized body: no line for each such request.
        refusal = 413;
      } catch (...) {
        if (IsLogCategoryEnabled(MakeRef("critical")))
          LogMessage("critical") << "Error processing mailbox request: " << CurrentExceptionMessage().Ref();
        refusal = 500;
      }
    }
  } catch (const RelayStatusBodyTooLarge&) {
    refusal = 413;
  } catch (const JSONMemoryBudgetSpent&) {
    refusal = 503;
  }
  if (refusal != 0) {
    AnswerMailboxStatus(request, refusal);
    return;
  }

  std::string body;
  try {
    const MailboxResponse answer = state_.AnswerMailboxRequest(*mailboxRequest);
    body = MailboxResponseBytes(answer);
    if (IsLogCategoryEnabled(MakeRef("debug"))) LogMessage("debug") << "End processing mailbox request.";
  } catch (...) {
    if (IsLogCategoryEnabled(MakeRef("critical")))
      LogMessage("critical") << "Error processing mailbox request: " << CurrentExceptionMessage().Ref();
    AnswerMailboxStatus(request, 500);
    return;
  }
  // Everything that can fail was done above; from here a failure can only
  // end the connection.
  HTTPHeaderMap headers;
  headers.Add(MakeRef("Content-Type"), MakeRef("application/octet-stream"));
  HTTPResponseWriter::WriteAll(request.GetResponseReceiver(), 200, MakeRef("OK"), headers,
                               MakeRef(std::string_view(body)));
}
