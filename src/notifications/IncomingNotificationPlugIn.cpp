#include "notifications/IncomingNotificationPlugIn.h"

#include "formats/json/JSONParser.h"
#include "forwarding/reports/RelayStatus.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"
#include "notifications/IncomingNotificationQueue.h"
#include "settings/TypedSettings.h"

namespace {

// The parent reads the status alone.
void Answer(legacy::HTTPPlugInInterface& context, std::int32_t status) {
  HTTPResponse answer;
  answer.status = status;
  HTTPResponseWriter::WriteResponse(context.GetResponseReceiver(), answer);
}

}  // namespace

std::uint64_t NotificationBodySizeLimit() {
  return ConfigurationNumber(2, "VLTRelay", "Notify", "BodySizeLimit", 32u << 20).Value();
}

SharingPtr<JSONValue> ReadNotificationBody(DataReader& body, const HTTPHeaderMap& headers, std::uint64_t limit,
                                           std::uint64_t valueLimit) {
  const std::optional<UStringRef<UTF8>> encoding = headers.FirstValue(MakeRef("Content-Encoding"));
  const bool deflated = encoding && EqualsIgnoringASCIICase(*encoding, MakeRef("deflate"));
  return ReadJSONRequestBody(body, deflated, limit, valueLimit);
}

IncomingNotificationPlugIn::IncomingNotificationPlugIn(IncomingNotificationQueue& queue, SenderPolicy isParent)
    : HTTPPlugIn(MakeRef("notify"), true), queue_(queue), isParent_(std::move(isParent)) {}

void IncomingNotificationPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  legacy::HTTPPlugInInterface& request = *context;
  if (request.GetMethod() != HTTPMethod::Post) {
    Answer(request, 405);
    return;
  }
  if (!isParent_ || !isParent_(request.GetPeerAddress())) {
    Answer(request, 403);
    return;
  }
  const std::uint64_t limit = NotificationBodySizeLimit();
  if (request.Request()->DeclaredBodyLength() > limit) {
    Answer(request, 413);
    return;
  }
  SharingPtr<JSONValue> document;
  try {
    document = ReadNotificationBody(request.GetBodyReader(), request.GetHeaders(), limit, kMaxJSONValues);
  } catch (const RelayStatusBodyTooLarge&) {
    Answer(request, 413);
    return;
  }
  if (!document.Get() || document->IsNull()) {
    Answer(request, 400);
    return;
  }
  // Read whole before anything is queued: a body that fails part-way
  // changes nothing.
  RelayNotification notification;
  ReadNotificationJSON(document, notification);
  queue_.AddNotification(notification);
  Answer(request, 200);
}
