/*
 * Reads the environment on each call and turns the path into a file location; a missing path
 * throws even when critical logging is disabled.
 */
#include "sites/masthead/MastheadLocation.h"

#include <cstdlib>

#include "foundation/errors/LogSeam.h"

FileLocation GetActionMastheadPath() {
  const char* path = std::getenv("VLTClientActionMastheadPath");
  if (path == nullptr || *path == '\0') {
    if (IsLogCategoryEnabled("critical")) {
      LogMessage("critical") << "Environment variable VLTClientActionMastheadPath missing.";
    }
    throw UnknownMastheadLocation();
  }
  return FileLocation::FromLocalPath(path);
}
