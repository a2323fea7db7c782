#include "forwarding/reports/ReportPlugIns.h"

#include <memory>

#include "forwarding/reports/PostResultsPlugIn.h"
#include "http/server/HTTPPlugIn.h"

void RegisterReportPlugIn(HTTPPlugInTable& table, ReportForwardingState& state, HTTPRequester& requester) {
  table.Register(MakePostResultsPlugIn(state.forwardingBufferEstimate, state.fastDirectoryEstimate,
                                       state.forwarderStop, requester));
}
