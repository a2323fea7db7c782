#pragma once
// PostFastResultsForwarder: takes the fast-query results out of the
// FastResultStore and POSTs them to the parent, on a thread of its own next
// to the ordinary report forwarder, with the same pass loop and back-off.
//
// One pass collects, then sends:
//   - collect (only while no body waits): results of about
//     QueryResultSizeLimit bytes go into one document, "##SE001" for the
//     encryption certificate when one is known, else "##SN001". Plain results
//     share one "##SC001" entry per batch; raw results (whole reports passed
//     on) are entries of their own. No text grows past BodySizeLimit MiB
//     (HTTPBodyTooLarge; the document is dropped then, the results taken for
//     it are lost and nothing half-built is sent).
//   - send: POST to ParentRelayURL with "Content-type:
//     application/x-veltro-zorezazo-query". Only a 200 empties the waiting
//     body; any other status is logged and the same body goes again at the
//     next pass, while new results wait in the store.
// The waiting body lives in memory only, like the store.
//
//   PostFastResultsForwarder fast(configuration, configuration, stop, failed, requester);
//   Thread thread(fast);
#include <string>

#include "forwarding/reports/PostResultsForwarder.h"

class FastResultStore;

class PostFastResultsForwarder : public PostResultsForwarder {
 public:
  PostFastResultsForwarder(PostResultsConfiguration& configuration, PostResultsForwardingSettings& settings,
                           Event& stopEvent, ParentPostFailedFlag& parentPostFailed, HTTPRequester& requester,
                           Clock clock = {});
  // Tests: a store of their own.
  PostFastResultsForwarder(PostResultsConfiguration& configuration, PostResultsForwardingSettings& settings,
                           Event& stopEvent, ParentPostFailedFlag& parentPostFailed, HTTPRequester& requester,
                           FastResultStore& store, Clock clock = {});
  ~PostFastResultsForwarder() override;

  // Collect, then send.
  void ForwardAll() override;
  virtual void CollectResults();
  virtual void SendResults();

  const std::string& PendingBody() const { return pending_; }

 private:
  PostResultsForwardingSettings& settings_;
  HTTPRequester& requester_;
  FastResultStore& store_;
  EventInterruptor interruptor_;
  std::string pending_;
};
