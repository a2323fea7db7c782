#include "relay/tasks/SiteCleanTask.h"

#include <string>

#include "foundation/errors/LogSeam.h"
#include "gather/GatherState.h"
#include "relay/tasks/TaskScheduler.h"
#include "settings/TypedSettings.h"

void RelaySiteClean::Schedule(TaskScheduler& scheduler) {
  if (ConfigurationNumber(2, "VLTRelay", "SiteClean", "Enable", 1).Value() == 0) return;
  const std::uint32_t hours = ConfigurationNumber(2, "VLTRelay", "SiteClean", "IntervalHours", 24).Value();
  LogLine("debug", "RelaySiteClean enabled every: " + std::to_string(hours) + " hours");
  constexpr std::int64_t hour = 3'600'000'000LL;
  // The scheduler reads the interval setting itself before every run; the
  // value read above is only for the log line.
  PeriodicTaskBuilder(scheduler, "VLTRelay", "SiteClean", "IntervalHours")
      .SetSettingUnit(hour)
      .SetDefaultInterval(24 * hour)
      .SetAction(MakeRef("SiteClean"))
      .Schedule([&state = state_](const Event& stop) { RelaySiteClean(state).Run(stop); });
}

void RelaySiteClean::Run(const Event&) {
  LogLine("debug", "RelaySiteClean task: Site clean task started");
  ConfigurationNumber days(2, "VLTRelay", "SiteClean", "SiteNotGatheringDays", 7);
  // 0 would drop every site not asked for today; it is taken for a mistake
  // and mended in the settings.
  if (days.Value() == 0) days.Set(7);
  LogLine("debug", "RelaySiteClean task: Clean sites not gathering from " + std::to_string(days.Value()) + " days.");
  state_.RelaySiteClean(days.Value());
  LogLine("debug", "RelaySiteClean task: Task completed");
}
