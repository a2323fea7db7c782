#pragma once
// The notification queues in the relay's run: built after the download
// manager and the gather state (which they are attached to), their tasks,
// and their detachment at the end of the run.
//
//   BuildNotificationQueues(objects);            // after BuildRelayObjects
//   ScheduleNotificationTasks(scheduler, objects);
//   ...
//   DetachNotificationQueues(objects);           // after scheduler.Stop()
#include "http/client/RelayHTTPRequester.h"

class TaskScheduler;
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

