#include "mailbox/MailboxPlugIn.h"

#include <algorithm>

#include "formats/json/JSONParser.h"
#include "forwarding/reports/RelayStatus.h"
#include "foundation/errors/LogSeam.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"
#include "mailbox/MailboxState.h"
#include "notifications/IncomingNotificationPlugIn.h"
#include "settings/ConstDataReader.h"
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
  // Read whole first: an empty body is answered 400, while a body that is
  // not JSON is left to the plug-in runner.
  std::string raw;
  DataReader& reader = request.GetBodyReader();
  std::uint8_t buffer[8192];
  while (reader.HasData()) {
    ByteCursor cursor(buffer, buffer + sizeof buffer);
    reader.Read(cursor);
    raw.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(cursor.Used()));
    if (raw.size() > limit) {
      AnswerMailboxStatus(request, 413);
      return;
    }
  }
  if (raw.empty()) {
    AnswerMailboxStatus(request, 400);
    return;
  }
  SharingPtr<JSONValue> document;
  try {
    ConstDataReader whole{ByteRange(std::string_view(raw))};
    document = ReadNotificationBody(whole, request.GetHeaders(), limit, MaxMailboxRequestValues);
  } catch (const RelayStatusBodyTooLarge&) {
    AnswerMailboxStatus(request, 413);
    return;
  }
  if (!document.Get()) {
    AnswerMailboxStatus(request, 400);
    return;
  }

  std::string body;
  try {
    if (IsLogCategoryEnabled(MakeRef("debug"))) LogMessage("debug") << "Start processing mailbox request.";
    const MailboxRequest mailboxRequest = ReadMailboxRequest(document);
    const MailboxResponse answer = state_.AnswerMailboxRequest(mailboxRequest);
    body = MailboxResponseBytes(answer);
    if (IsLogCategoryEnabled(MakeRef("debug"))) LogMessage("debug") << "End processing mailbox request.";
  } catch (const MailboxRequestTooLarge&) {
    // Refused unread, like an oversized body: no line for each such request.
    AnswerMailboxStatus(request, 413);
    return;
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
