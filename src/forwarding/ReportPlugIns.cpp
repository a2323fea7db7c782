/*
 * Builds the plug-in for posted results from the shared forwarding state and the requester, then
 * moves it and the incoming relay status plug-in into the table.
 */
#include "forwarding/ReportPlugIns.h"

#include <memory>

#include "forwarding/PostResultsPlugIn.h"
#include "http/server/HTTPPlugIn.h"

void RegisterReportPlugIns(HTTPPlugInTable& table, ReportForwardingState& state, HTTPRequester& requester) {
  std::unique_ptr<HTTPPlugIn> reports = MakePostResultsPlugIn(
      state.forwardingBufferEstimate, state.fastDirectoryEstimate, state.forwarderStop, requester);
  table.Register(std::move(reports));
  table.Register(std::make_unique<IncomingRelayStatusPlugIn>(state.relayStatus));
}
