#include <memory>

#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"
#include "relay/RelayObjects.h"
#include "relay/startup/StartupSteps.h"

void OpenGatherOptionsAndSiteMap(RelayObjects& objects) {
  objects.gatherOptions = std::make_unique<GatherOptionsManager>();
  const FileLocation inbox = GetMirrorInboxFolder();
  // The map first: the gather state's records are keyed by its IDs.
  objects.urlMap = std::make_unique<URLToGatherIDMap>(inbox);
  objects.gatherState = std::make_unique<GatherState>(inbox, *objects.gatherOptions, *objects.urlMap);
}
