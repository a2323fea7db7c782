#include "notifications/IncomingNotificationPlugIn.h"

#include "formats/json/JSONParser.h"
#include "forwarding/reports/RelayStatus.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/RequestJSONShare.h"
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
                                           std::uint64_t valueLimit, JSONBudgetShare& share) {
  const std::optional<UStringRef<UTF8>> encoding = headers.FirstValue(MakeRef("Content-Encoding"));
  const bool deflated = encoding && EqualsIgnoringASCIICase(*encoding, MakeRef("deflate"));
  return ReadJSONRequestBody(body, deflated, limit, valueLimit, share);
}

IncomingNotificationPlugIn::IncomingNotificationPlugIn(IncomingNotificationQueue& queue, SenderPolicy isParent)
    : HTTPPlugIn(MakeRef("notify"), true), queue_(queue), isParent_(std::move(isParent)) {}

void IncomingNotificationPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  legacy::HTTPPlugInInterface& request = *context;
  if (request.GetMethod() != HTTPMethod::Post) {
    Answer(request, 405);
    return;
  }
  // Only the parent speaks here. A DMZ tunnel's stream comes from below,
  // whatever address it was given, so it never passes for the parent's.
  if (request.IsDMZTunnelStream() || !isParent_ || !isParent_(request.GetPeerAddress())) {
    Answer(request, 403);
    return;
  }
  const std::uint64_t limit = NotificationBodySizeLimit();
  if (request.Request()->DeclaredBodyLength() > limit) {
    Answer(request, 413);
    return;
  }
  // Read whole before anything is queued: a body that fails part-way
  // changes nothing. The tree goes before its share of the JSON readers'
  // budget, and both before anything is answered or queued: a parent that
  // sends again at once finds the room given back.
  RelayNotification notification;
  std::int32_t refusal = 0;
  try {
    RequestJSONShare share(request);
    const SharingPtr<JSONValue> document =
        ReadNotificationBody(request.GetBodyReader(), request.GetHeaders(), limit, MaxNotificationValues, share);
    if (!document.Get() || document->IsNull()) {
      refusal = 400;
    } else {
      ReadNotificationJSON(document, notification);
    }
  } catch (const RelayStatusBodyTooLarge&) {
    refusal = 413;
  } catch (const JSONMemoryBudgetSpent&) {
    refusal = 503;
  }
  if (refusal != 0) {
    Answer(request, refusal);
    return;
  }
  queue_.AddNotification(notification);
  Answer(request, 200);
}
