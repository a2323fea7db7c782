#pragma once
// The notification queues in the relay's run: built after the download
// manager and the gather state (which they are attached to), their tasks,
// and their detachment at the end of the run.
//
//   BuildNotificationQueues(objects);            // after BuildRelayObjects
//   ScheduleNotificationTasks(scheduler, objects);
//   ...
//   DetachNotificationQueues(objects);           // after scheduler.Stop()
#include <vector>

#include "http/client/RelayHTTPRequester.h"

class TaskScheduler;
class IPAddress;
struct RelayObjects;

// Also the persistent-connection sets and the queue towards child relays.
void BuildNotificationQueues(RelayObjects& objects);
// What reads this relay's persistent connection to its parent once the
// parent requester opened it: notifications go to the incoming queue.
PersistentHandlerFactory MakePersistentHandlerFactory(RelayObjects& objects);
// "ProcessIncomingNotifications", "ClientNotifier",
// "ClientNotificationHistoryCleaner", "RelayNotifier" and, with persistent
// connections enabled, their two heartbeat tasks.
void ScheduleNotificationTasks(TaskScheduler& scheduler, RelayObjects& objects);
// Stops the download manager and unhooks it and the gather state, so that
// nothing reaches the queues once the registration list is closed.
void DetachNotificationQueues(RelayObjects& objects);

// Whether the address is one the parent's host name stands for (false while
// the resolver cannot answer). May ask the resolver: for request threads and
// workers only.
bool IsParentAddress(const IPAddress& address);
// The addresses the parent's name resolves to now (may wait on the resolver;
// ExceptionPL when it cannot answer now).
std::vector<IPAddress> ResolveParentAddresses();
// The addresses of the relays above besides the parent, as far as this relay
// can know them: the hosts the other parent settings name and the root
// server's (the host of the masthead's action site, the root server URL
// setting). The relays between the parent and the root server are named
// nowhere here. May wait on the resolver; ExceptionPL when it cannot answer
// now.
std::vector<IPAddress> ResolveAboveAddresses();
