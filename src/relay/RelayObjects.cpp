#include "relay/RelayObjects.h"

#include "forwarding/reports/ReportPlugIns.h"
#include "forwarding/uploads/PostFileOptionsManager.h"
#include "forwarding/uploads/UploadManager.h"
#include "forwarding/uploads/UploadManagerLog.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"
#include "gather/loop/GatherMain.h"
#include "http/client/RelayHTTPRequester.h"
#include "http/tunnel/DMZTakeOver.h"
#include "notifications/IncomingNotificationQueue.h"
#include "notifications/OutgoingNotificationQueue.h"
#include "notifications/RelayClientCommands.h"
#include "notifications/RelayNotificationQueue.h"
#include "notifications/persistent/PersistentConnectionSets.h"
#include "relay/subsystems/DownloadStartup.h"
#include "relay/subsystems/MailboxStartup.h"
#include "relay/subsystems/PeerShareStartup.h"
#include "relay/server/ServerRefreshRequests.h"

RelayObjects::RelayObjects() : serverRefreshes(std::make_unique<ServerRefreshRequests>()) {}
RelayObjects::~RelayObjects() = default;
