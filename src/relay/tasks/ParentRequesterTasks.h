#pragma once
// The relay requester's tasks on the relay's scheduler, registered once by
// the run sequence before the scheduler starts:
// - "GarbageCollectParentConnections" (when the parent connection pool is
//   on), every VLTRelay / HTTPRequester / ParentConnectionCleanupIntervalSeconds
//   seconds (default 60): closes idle pooled connections;
// - "ChildDmzOpener" and "PlumberGarbageCollect" (on an inner DMZ relay, once
//   the tunnel code is there), every VLTRelay / DMZ / OpenChildIntervalSeconds
//   and CleanupSeconds seconds (default 60): ask child relays for tunnels,
//   discard stopped tunnel ends;
// - "OpenRelayPersistentConnectionTask" (when the persistent connection to
//   the parent is on), run whenever the requester's persistent request event
//   is signalled; the event is signalled once here, so the connection is
//   opened as soon as the scheduler starts.
class TaskScheduler;
class RelayHTTPRequester;

void RegisterParentRequesterTasks(TaskScheduler& scheduler, RelayHTTPRequester& requester);
