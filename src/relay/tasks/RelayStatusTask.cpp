#include "relay/tasks/RelayStatusTask.h"

#include "relay/tasks/TaskScheduler.h"

namespace {

constexpr std::int64_t kStatusMinute = 60000000;

}  // namespace

void RegisterUpdateAndSendRelayStatus(TaskScheduler& scheduler, RelayStatusMap& map, HTTPRequester& requester,
                                      OwnRelayStatus own) {
  PeriodicTaskBuilder(scheduler, "VLTRelay", "IncomingRelayStatusPlugIn", "UpdateAndSendRelayStatus")
      .SetSettingUnit(kStatusMinute)
      .SetDefaultInterval(15 * kStatusMinute)
      .SetAction(MakeRef("UpdateAndSendRelayStatus"))
      .Schedule([&map, &requester, own](const Event& stop) {
        // The transfer only watches the event (an interruptor reads it); it
        // never signals or resets it.
        UpdateAndSendRelayStatus(map, requester, own, const_cast<Event&>(stop));
      });
}
