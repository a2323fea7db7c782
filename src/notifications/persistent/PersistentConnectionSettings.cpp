/*
 * Loads the persistent-connection settings from configuration and bounds them. Read fills one
 * struct, passes both connection limits through ClampLimits and then returns it, while
 * KeepAliveSeconds stays uncapped. A process-wide flag keeps the "enabled" notice to one line,
 * however many sets are read.
 */
#include "notifications/persistent/PersistentConnectionSettings.h"

#include <atomic>
#include <string>

#include "foundation/errors/LogSeam.h"
#include "settings/TypedSettings.h"

namespace {

// Works in place: 25000 becomes 20000, while 20000 itself passes unchanged and unlogged. The text
// in what follows "connections" directly, so it is empty or starts with a space.
void ClampOne(std::uint32_t& value, const char* what) {
  if (value <= PersistentConnectionSettings::LimitCeiling) return;
  value = PersistentConnectionSettings::LimitCeiling;
  if (IsLogCategoryEnabled("debug")) {
    LogLine("debug", std::string("Exceeded the allowed number of persistent connections") + what +
                         ". Maximum value allowed is " + std::to_string(PersistentConnectionSettings::LimitCeiling) +
                         ". Resetting to the maximum allowed value: " + std::to_string(value));
  }
}

}  // namespace

void PersistentConnectionSettings::ClampLimits() {
  ClampOne(maxNumber, "");
  ClampOne(numberPerSubnet, " per subnet");
}

PersistentConnectionSettings PersistentConnectionSettings::Read() {
  PersistentConnectionSettings settings;
  settings.enabled = ConfigurationNumber(2, "VLTRelay", "PersistentConnection", "Enabled", 0).Value() != 0;
  settings.numberPerSubnet = ConfigurationNumber(2, "VLTRelay", "PersistentConnection", "NumberPerSubnet", 3).Value();
  settings.maxNumber = ConfigurationNumber(2, "VLTRelay", "PersistentConnection", "MaxNumber", 1000).Value();
  settings.keepAliveSeconds =
      ConfigurationNumber(2, "VLTRelay", "PersistentConnection", "KeepAliveSeconds", 600).Value();
  settings.ClampLimits();
  static std::atomic<bool> announced{false};
  // The order matters: a disabled read stops before exchange and leaves the notice for a later
  // enabled one.
  if (settings.enabled && !announced.exchange(true) && IsLogCategoryEnabled("critical")) {
    LogLine("critical", "Persistent Connection Registration enabled.");
  }
  return settings;
}
