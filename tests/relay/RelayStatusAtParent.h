#pragma once
// The relay statuses a stand-in parent received: a relay posts its whole
// map (its own entry and those of the relays below it) deflated to
// "/relay-status", and a test waits for a document that shows what it
// expects to have climbed the tree.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "StandInParent.h"
#include "formats/json/JSONParser.h"
#include "forwarding/reports/RelayStatus.h"
#include "gather/GatherOptions.h"
#include "gather/URLToGatherIDMap.h"
#include "sites/archives/ZlibFilters.h"

namespace relaytest {

// A document deflated as a relay sends its statuses and its news.
inline std::string Deflated(const std::string& text) { return ZlibCompressText(ByteRange(std::string_view(text))); }

// Sites a relay not yet started knows, as those a relay below asked it to
// gather: written to the site map where it reads it at start (the test's
// private root and settings in force). A relay takes a relay below's
// status only of the sites it knows.
inline void KnowSites(const std::vector<std::string>& urls) {
  URLToGatherIDMap map(GetMirrorInboxFolder());
  for (const std::string& url : urls) {
    if (map.GetOrCreateID(MakeRef(url)) == 0) throw std::runtime_error("no site ID for " + url);
  }
}

// "{computer: site=version ...} ..." for a failure message.
inline std::string DescribeRelayStatus(const RelayStatusEntries& entries) {
  std::string text = entries.empty() ? "nothing" : "";
  for (const auto& [computer, sites] : entries) {
    text += "{" + std::to_string(computer) + ":";
    for (const auto& [site, version] : sites) text += " " + site + "=" + std::to_string(version);
    text += "} ";
  }
  return text;
}

// The first "/relay-status" post at `parent` whose document `wanted`
// accepts, waiting for new posts up to the deadline (a minute from now when
// none is given); nothing when none came. `last` holds the last document
// read, for a failure message.
template <class Wanted>
std::optional<standin::RecordedRequest> AwaitRelayStatus(
    standin::StandInParent& parent, Wanted wanted, RelayStatusEntries& last,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1)) {
  std::size_t examined = 0;
  while (true) {
    const std::vector<standin::RecordedRequest> all = parent.Requests();
    for (; examined < all.size(); ++examined) {
      if (all[examined].path != "/relay-status") continue;
      last.clear();
      ReadRelayStatusJSON(ParseJSON(MakeRef(ZlibDecompressText(ByteRange(all[examined].body)))), last);
      if (wanted(last)) return all[examined];
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline ||
        !parent.WaitForRequests(all.size() + 1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)))
      return std::nullopt;
  }
}

}  // namespace relaytest
