#include "relay/ServiceLock.h"

#include <cstdio>

#include "platform/files/FileWriteLock.h"
#include "platform/locations/WellKnownLocations.h"

namespace {

// Touched only by the main thread at start-up and by the exit handlers.
FileWriteLock ServiceRunningLock;

[[noreturn]] void AlreadyRunning(const char* message) {
  std::fputs(message, stderr);
  throw ServiceAlreadyRunning();
}

}  // namespace

ServiceRunningLockHandle AcquireServiceRunningLock() { return AcquireServiceRunningLock(StorageLocation()); }

ServiceRunningLockHandle AcquireServiceRunningLock(const FileLocation& storageDirectory) {
  const FileLocation base = FileLocation::Child(storageDirectory, MakeRef(".VLTServiceRunning"));
  if (IsWriteLockHeld(base)) AlreadyRunning("VLTService is already running.\n");
  bool held = false;
  try {
    // No waiting: a relay that started at the same moment and won the lock
    // is a running relay, and waiting for it would only spin.
    held = ServiceRunningLock.LockPath(base, 0);
  } catch (...) {
    AlreadyRunning("Unable to acquire VLTServiceRunningLock lock.\n");
  }
  if (!held) AlreadyRunning("VLTService is already running.\n");
  return ServiceRunningLockHandle(nullptr, [](void*) {
    try {
      ReleaseServiceRunningLock();
    } catch (...) {
    }
  });
}

void ReleaseServiceRunningLock() { ServiceRunningLock.Release(); }
