// The gather plug-ins' registration: the sites this relay gathers, served
// to clients and child relays, and the page that asks for gathers by hand.
#include <memory>

#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"
#include "gather/plugins/VLTGatherMirrorNewPlugIn.h"
#include "gather/plugins/VLTGatherMirrorPlugIn.h"
#include "http/client/RelayHTTPRequester.h"
#include "http/server/HTTPPlugIn.h"
#include "mailbox/MailboxState.h"
#include "registration/RelayRegistrationList.h"
#include "relay/subsystems/MailboxStartup.h"
#include "relay/subsystems/RegistrationStartup.h"
#include "relay/RelayObjects.h"
#include "relay/server/RelayPlugIns.h"
#include "relay/startup/StartupSteps.h"

void RegisterGatherPlugIns(HTTPPlugInTable& table, RelayObjects& objects) {
  if (!objects.gatherOptions || !objects.gatherState || !objects.urlMap || !objects.parentRequester) return;
  // The computers registered through this relay keep their room in the site
  // map when strangers' URLs fill the rest. The list outlives the objects.
  RelayRegistrationList& registrations = TheRegistrationList();
  objects.gatherState->SetRegisteredComputerCheck(
      [&registrations](const IPAddress& address) { return registrations.FindComputerByAddress(address) != 0; });
  table.Register(std::make_unique<VLTGatherMirrorPlugIn>(*objects.gatherOptions, *objects.gatherState,
                                                         *objects.parentRequester, MakeRef(RelayVersion),
                                                         objects.mailbox ? objects.mailbox->state.get() : nullptr));
  table.Register(std::make_unique<VLTGatherMirrorNewPlugIn>(*objects.urlMap, *objects.gatherState, MakeRef(RelayVersion)));
}
