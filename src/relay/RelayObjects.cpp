#include "relay/RelayObjects.h"

#include "forwarding/ReportPlugIns.h"
#include "forwarding/PostFileOptionsManager.h"
#include "forwarding/UploadManager.h"
#include "forwarding/UploadManagerLog.h"
#include "http/client/RelayHTTPRequester.h"
#include "relay/DownloadStartup.h"

RelayObjects::RelayObjects() = default;
RelayObjects::~RelayObjects() = default;
