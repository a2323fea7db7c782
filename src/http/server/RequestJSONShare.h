#pragma once
// The share of the process's JSON budget that a request's document takes.
//
// Every reader of JSON from outside takes it the same way: charged to the
// request's peer as the server judged it (a stranger's part of the budget,
// or the room kept for the tree).
//
//   JSONBudgetShare share = RequestJSONShare(request);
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

inline JSONBudgetShare RequestJSONShare(::HTTPPlugInInterface& request) {
  return JSONBudgetShare(SharedJSONBudget(), request.GetPeerStanding());
}
