#pragma once
// Peer sharing in the relay: the tracker database (with its clean-up task),
// the request manager, the queue that carries served-file reports to the
// database, and the tracker plug-in.
//
//   BuildSkeinRequestManager(scheduler, objects);   // before the scheduler starts
//   RegisterPeerSharePlugIns(table, objects);       // with the other plug-ins
#include <memory>

class HTTPPlugInTable;
class RelayFileTrackerAccessor;
class ServedFileStatusQueue;
class SkeinNotifier;
class SkeinRequestManager;
class TaskScheduler;
struct RelayObjects;

struct PeerShareObjects {
  PeerShareObjects();
  ~PeerShareObjects();
  PeerShareObjects(const PeerShareObjects&) = delete;
  PeerShareObjects& operator=(const PeerShareObjects&) = delete;

  std::unique_ptr<RelayFileTrackerAccessor> tracker;
  std::unique_ptr<SkeinRequestManager> requests;
  std::unique_ptr<SkeinNotifier> notifier;
  // Last, so that it stops first: its thread uses the manager.
  std::unique_ptr<ServedFileStatusQueue> servedFiles;
};

// Builds the objects into `objects.peerShare` and registers the task
// "SkeinDatabaseCleanup" (_VLTRelay_Skein_DatabaseCleanupIntervalHours, 24 h).
void BuildSkeinRequestManager(TaskScheduler& scheduler, RelayObjects& objects);
// "file-request-tracker" and "site-request-tracker", when the objects and the
// notification queue and gather state they need exist.
void RegisterPeerSharePlugIns(HTTPPlugInTable& table, RelayObjects& objects);
