#include "relay/RelayPlugIns.h"

#include <memory>

#include "http/server/HTTPPlugIn.h"
#include "http/client/RelayHTTPRequester.h"
#include "platform/HTTPServerConfiguration.h"
#include "relay/KeyExchangePlugIn.h"
#include "relay/MastheadPlugin.h"
#include "relay/RelayObjects.h"
#include "relay/StartupSteps.h"

// One line per plug-in, in registration order (a later registration of the
// same path wins). A plug-in takes what it needs from `objects` (filled by
// the start-up steps), `configuration` and `mode`; one whose objects this
// build lacks is logged as skipped instead.
void RegisterRelayPlugIns(HTTPPlugInTable& table, HTTPServerConfiguration& configuration, RelayObjects& objects,
                          std::int32_t mode) {
  (void)configuration;
  // "DownloadRequest": needs the service download manager to fetch what is missing.
  LogStepSkipped("plug-in DownloadRequest (service download manager)");
  // "masthead": the gathered copy is preferred once sites are gathered.
  table.Register(std::make_unique<MastheadPlugin>(MastheadPlugin::CommittedFolderLookup(), true));
  // "key-exchange", "manual-key-exchange": passed on to the parent.
  if (objects.parentRequester) {
    table.Register(std::make_unique<RelayKeyExchangePlugIn>(mode, *objects.parentRequester));
  } else {
    LogStepSkipped("plug-in key-exchange (parent requester)");
  }
}
