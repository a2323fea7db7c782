#pragma once
// IncomingNotificationPlugIn: the path "notify", at which the parent POSTs
// its notifications (a JSON object, plain or zlib-deflated with
// "Content-Encoding: deflate"). A body read whole and without fault is
// merged into the incoming queue.
//
// Answers, all with an empty body:
//   403  the peer is not the parent (the parent alone may change what this
//        relay gathers and tells its clients)
//   405  any method but POST
//   413  a declared body, or its inflated form, over the size limit (a
//        declared length past it is refused before a byte is read), or a
//        document of more than MaxNotificationValues JSON values
//   503  the relay's JSON readers have no memory left for the document now
//        (others are being read): the parent sends it again, as after any
//        failed delivery
//   400  a body that holds no JSON value (an empty one, or null)
//   200  queued
// Any other fault of the body (bad JSON, nesting past the parser's bound,
// corrupt deflate data, a member of the wrong type) ends the request without
// an answer and queues nothing.
//
// Threaded: each request runs on its own thread (the parent check may ask
// the resolver).
#include <cstdint>
#include <functional>
#include <memory>

#include "formats/json/JSONMemoryBudget.h"
#include "formats/json/JSONValue.h"
#include "foundation/net/IPAddress.h"
#include "foundation/streams/ByteStreams.h"
#include "http/server/HTTPPlugIn.h"
#include "notifications/RelayNotification.h"

class IncomingNotificationQueue;
class HTTPHeaderMap;

// The size limit of a notification body, and of its inflated form, from
// ("VLTRelay", "Notify", "BodySizeLimit") in bytes, default 32 MiB.
std::uint64_t NotificationBodySizeLimit();

// The body as one JSON value, inflated first when the headers say
// "Content-Encoding: deflate" (letter case ignored; no other encoding is
// recognised), its tree taken from `share` (ReadJSONRequestBody). An empty
// value for an empty body; RelayStatusBodyTooLarge past `limit` bytes (raw
// or inflated) or `valueLimit` JSON values; JSONMemoryBudgetSpent when the
// share's budget has no room; the parser's and the inflater's exceptions
// otherwise.
SharingPtr<JSONValue> ReadNotificationBody(DataReader& body, const HTTPHeaderMap& headers, std::uint64_t limit,
                                           std::uint64_t valueLimit, JSONBudgetShare& share);

class IncomingNotificationPlugIn : public HTTPPlugIn {
 public:
  using SenderPolicy = std::function<bool(const IPAddress& peer)>;
  // `isParent` tells whether a peer address is one of the parent's.
  IncomingNotificationPlugIn(IncomingNotificationQueue& queue, SenderPolicy isParent);
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  // The parent is not registered below this relay.
  bool RequiresRegisteredComputer() const override { return false; }

 private:
  IncomingNotificationQueue& queue_;
  SenderPolicy isParent_;
};
