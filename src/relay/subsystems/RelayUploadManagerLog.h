#pragma once
// The relay's upload-manager log: the manager's messages become lines of the
// relay log, "UploadManager: " followed by the message, errors in the
// "critical" category and progress in "debug".
#include "forwarding/uploads/UploadManagerLog.h"

class RelayUploadManagerLog : public UploadManagerLog {
 public:
  void LogError(UStringRef<UTF8> message) override;
  void LogDebug(UStringRef<UTF8> message) override;
};
