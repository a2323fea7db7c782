#pragma once
// ThreadList moved to the platform layer so that the HTTP server can run its
// plug-in threads on one; this header keeps older includes working.
#include "platform/ThreadList.h"
