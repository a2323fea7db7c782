#pragma once
// The report path's part of the relay's plug-in table: the report plug-in
// ("PostResults", which owns the report forwarder), with the state it and
// the relay status plug-in ("relay-status", registered by the relay with
// its check of the senders) share with the rest of the relay. The relay
// owns one ReportForwardingState for its whole run and registers the
// plug-ins once:
//
//   ReportForwardingState reports;                      // in the relay's objects
//   RegisterReportPlugIn(table, reports, requester);    // in the plug-in list
//   UpdateAndSendRelayStatus(reports.relayStatus, ...);  // its periodic task
//
// The state must outlive the plug-in table.
#include "forwarding/reports/RelayStatus.h"
#include "platform/files/BufferDirCounter.h"
#include "platform/threads/Event.h"

class HTTPPlugInTable;
class HTTPRequester;

struct ReportForwardingState {
  // The figures of the forwarding buffer and of the fast data directory,
  // also shown by the diagnostics page.
  BufferDirCounter forwardingBufferEstimate;
  BufferDirCounter fastDirectoryEstimate;
  // Statuses of the relays below, until the next delivery to the parent.
  RelayStatusMap relayStatus;
  // Ends the report forwarder; the report plug-in signals it when it goes.
  Event forwarderStop;
};

// Registers the report plug-in. Its construction failures
// (MissingRegistrySetting without a storage path, directories that cannot be
// made) pass to the caller, and nothing is registered then.
void RegisterReportPlugIn(HTTPPlugInTable& table, ReportForwardingState& state, HTTPRequester& requester);
