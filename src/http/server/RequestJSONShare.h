#pragma once
// The share of the process's JSON budget that a request's document takes.
//
// Every reader of JSON from outside takes it the same way: charged to the
// request's peer as the server judged it (a stranger's part of the budget,
// or the room kept for the tree).
//
// The tree is built as the body arrives, and it counts against the peer's
// part for as long as the body is still arriving: that is memory a sender
// holds at its own pace. Once the body is whole the tree is finished and
// used at the handler's speed, and it counts only in the rooms, like the
// request's thread: computers behind one address sending their documents at
// once are many honest readers, and the rooms still keep the tree's reserve.
//
//   RequestJSONShare share(request);
//   const SharingPtr<JSONValue> document = ReadJSONRequestBody(request.GetBodyReader(), ..., share);
//
// A document's body has no whole time of its own, only the pace every body
// keeps (HTTPPlugInInterface.h): a child relay that sends its statuses
// steadily over a slow link is taken however long they take, and a sender
// that stalls is closed by the pace. What a stranger's documents hold of the
// budget is bounded by its part, however slowly they come; a whole time
// would only make a trickler that keeps the pace send its document again,
// while it cut every honest sender slower than the time.
#include "formats/json/JSONMemoryBudget.h"
#include "http/server/HTTPPlugInInterface.h"

class RequestJSONShare : public JSONBudgetShare {
 public:
  explicit RequestJSONShare(::HTTPPlugInInterface& request)
      : JSONBudgetShare(SharedJSONBudget(), request.GetPeerStanding()), request_(request) {
    request.PartWhileBodyArrives(Hold());
  }
  ~RequestJSONShare() { request_.StopPartingWhileBodyArrives(Hold()); }
  RequestJSONShare(const RequestJSONShare&) = delete;
  RequestJSONShare& operator=(const RequestJSONShare&) = delete;

 private:
  ::HTTPPlugInInterface& request_;
};
