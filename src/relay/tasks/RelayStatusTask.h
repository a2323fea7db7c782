#pragma once
// The periodic task "UpdateAndSendRelayStatus": every UpdateAndSendRelayStatus
// minutes (("VLTRelay", "IncomingRelayStatusPlugIn"), default 15) the relay
// sends the statuses of the relays below it, with its own, to its parent.
//
//   RegisterUpdateAndSendRelayStatus(scheduler, reports.relayStatus, requester, own);
#include "forwarding/reports/RelayStatus.h"

class HTTPRequester;
class TaskScheduler;

void RegisterUpdateAndSendRelayStatus(TaskScheduler& scheduler, RelayStatusMap& map, HTTPRequester& requester,
                                      OwnRelayStatus own);
