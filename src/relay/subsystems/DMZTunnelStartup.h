#pragma once
// The DMZ tunnel's place in the relay (VLTRelay / DMZ settings):
// - an inner relay (ParentEnable) turns each accepted tunnel request's
//   connection into a Plumber, through the parent requester's factory;
// - a relay in a DMZ (ChildEnable) takes tunnel requests over through its
//   HTTP server and discards a dead tunnel end every CleanupSeconds
//   ("PlumberServerGarbageCollect").
struct RelayObjects;
class TaskScheduler;

void BuildDMZTunnelEnds(RelayObjects& objects);
void RegisterDMZTunnelTasks(TaskScheduler& scheduler, RelayObjects& objects);
