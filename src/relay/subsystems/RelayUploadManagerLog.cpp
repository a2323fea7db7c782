#include "relay/subsystems/RelayUploadManagerLog.h"

#include "foundation/errors/LogSeam.h"

namespace {

void Write(const char* category, UStringRef<UTF8> message) {
  if (IsLogCategoryEnabled(category)) LogMessage(category) << "UploadManager: " << message;
}

}  // namespace

void RelayUploadManagerLog::LogError(UStringRef<UTF8> message) { Write("critical", message); }

void RelayUploadManagerLog::LogDebug(UStringRef<UTF8> message) { Write("debug", message); }
