#pragma once
// The single-instance lock: only one relay runs on a machine. The running
// relay holds the writer lock (platform/files/FileWriteLock.h) on
// "{storage}/.VLTServiceRunning" until the process exits; the operating
// system drops it with the process, so a crash never leaves it held.
//
//   static const ServiceRunningLockHandle held = AcquireServiceRunningLock();   // after SetStorageLocation
//
// A second relay that finds the lock held, or loses the race for it to a
// relay starting at the same moment, prints "VLTService is already running."
// on standard error and gets ServiceAlreadyRunning at once, before it has
// touched anything else; it never waits for the lock.
#include <memory>

#include "foundation/errors/Exceptions.h"
#include "platform/locations/FileLocation.h"

VLT_DECLARE_EXCEPTION(ServiceAlreadyRunning, DebuggableException);

// Releases the lock when the last copy goes.
using ServiceRunningLockHandle = std::shared_ptr<void>;

// Takes the lock in StorageLocation(). ServiceAlreadyRunning when another
// process holds it (or the lock cannot be taken); the file errors of a
// missing or unwritable storage directory, and UnsetStorageLocation, pass on.
ServiceRunningLockHandle AcquireServiceRunningLock();
// The same in a given storage directory.
ServiceRunningLockHandle AcquireServiceRunningLock(const FileLocation& storageDirectory);
void ReleaseServiceRunningLock();
