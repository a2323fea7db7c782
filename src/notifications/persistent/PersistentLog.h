#pragma once
// The "debug" lines of the persistent connections, built only when the
// category is on.
#include <string>

#include "foundation/errors/LogSeam.h"

inline void LogPersistentDebug(const std::string& text) {
  if (IsLogCategoryEnabled("debug")) LogLine("debug", text);
}
