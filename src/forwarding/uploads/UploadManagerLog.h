#pragma once
// Where the upload manager reports its progress and its failures, so that the
// same manager can log differently in different services.
#include "foundation/text/UStringRef.h"

class UploadManagerLog {
 public:
  virtual ~UploadManagerLog() = default;
  virtual void LogError(UStringRef<UTF8> message) = 0;
  virtual void LogDebug(UStringRef<UTF8> message) = 0;
};
