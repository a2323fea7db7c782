#pragma once
// Where the deployment's action-site masthead lies: the environment variable
// "VLTClientActionMastheadPath" of the process names it.
#include "foundation/errors/Exceptions.h"
#include "platform/locations/FileLocation.h"

// The environment does not name the masthead.
VLT_DECLARE_EXCEPTION(UnknownMastheadLocation, DebuggableException);

// The masthead's location. When the variable is missing or empty, logs
// (critical) "Environment variable VLTClientActionMastheadPath missing." and
// throws UnknownMastheadLocation.
FileLocation GetActionMastheadPath();
