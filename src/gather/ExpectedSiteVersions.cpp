/*
 * Walks the URL map and collects the expected parent version of each site with a committed
 * location.
 */
#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"

std::map<std::string, std::uint32_t> GatherState::GetExpectedSiteVersions() {
  std::map<std::string, std::uint32_t> versions;
  for (const auto& [url, id] : urlMap_.GetAll()) {
    const UStringRef<UTF8> site = MakeRef(url);
    if (!HasCommittedLocation(site)) continue;
    try {
      // The right side is evaluated first, so a throw leaves no zero entry behind.
      versions[url] = GetExpectedVersionOfParent(site, nullptr, ParentVersionKind::Integral, false);
    } catch (const NoSiteIDMatchesURL&) {
      // Cleaned up between the walk and the question.
    }
  }
  return versions;
}
