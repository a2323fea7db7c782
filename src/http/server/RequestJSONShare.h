#pragma once
// The share of the process's JSON budget that a request's document takes,
// and the time its body has to arrive.
//
// Every reader of JSON from outside takes it the same way: charged to the
// request's peer as the server judged it (a stranger's part of the budget,
// or the room kept for the tree), and with its body bound to arrive whole
// within JSONBodyTimeLimit, so that a sender that trickles its document
// holds what it took for that long at most.
//
//   JSONBudgetShare share = RequestJSONShare(request);
//   const SharingPtr<JSONValue> document = ReadJSONRequestBody(request.GetBodyReader(), ..., share);
#include <cstdint>

#include "formats/json/JSONMemoryBudget.h"
#include "http/server/HTTPPlugInInterface.h"

// A document from outside arrives whole within this time from when its
// reader starts, or the read fails and the share goes back.
inline constexpr std::int64_t JSONBodyTimeLimit = 120000000;  // microseconds

inline JSONBudgetShare RequestJSONShare(::HTTPPlugInInterface& request) {
  request.LimitBodyTime(JSONBodyTimeLimit);
  return JSONBudgetShare(SharedJSONBudget(), request.GetPeerStanding());
}
