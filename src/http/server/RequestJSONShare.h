#pragma once
// The share of the process's JSON budget that a request's document takes.
//
// Every reader of JSON from outside takes it the same way: charged to the
// request's peer as the server judged it (a stranger's part of the budget,
// or the room kept for the tree).
//
// Unlike the request's thread, the share counts against the peer's part for
// its whole life, body arrived or not: a deflated document arrives whole in
// a few bytes and becomes as large a tree as its values allow, so a tree is
// what its sender chose to make the relay hold, not work at the relay's
// pace. An honest client's document (a mailbox request) is a small fraction
// of a part, so computers behind one address reading theirs at once still
// fit in it many times over.
//
//   RequestJSONShare share(request);
//   const SharingPtr<JSONValue> document = ReadJSONRequestBody(request.GetBodyReader(), ..., share);
//
// While the body arrives the share waits on its sender: a full budget may
// reclaim it for a peer that holds less (FairShares.h), which ends the
// request with 503.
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
    request_.ReclaimableWhileBodyArrives(Hold());
  }
  ~RequestJSONShare() { request_.ForgetHold(Hold()); }
  RequestJSONShare(const RequestJSONShare&) = delete;
  RequestJSONShare& operator=(const RequestJSONShare&) = delete;

 private:
  ::HTTPPlugInInterface& request_;
};
