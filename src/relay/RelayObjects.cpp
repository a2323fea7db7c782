#include "relay/RelayObjects.h"

#include "forwarding/ReportPlugIns.h"
#include "http/client/RelayHTTPRequester.h"
#include "relay/DownloadStartup.h"

RelayObjects::RelayObjects() = default;
RelayObjects::~RelayObjects() = default;
