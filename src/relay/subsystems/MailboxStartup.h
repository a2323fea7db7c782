#pragma once
// The mailbox relay in the relay's run: the mailbox database and state built
// with the other long-lived objects, their three tasks, and the
// "mailbox-request" plug-in.
//
//   BuildRelayMailbox(objects);                  // after the notification queues
//   ScheduleMailboxTasks(scheduler, objects);
//   RegisterMailboxPlugIn(table, objects);
#include <memory>
#include <mutex>
#include <vector>

#include "platform/threads/Event.h"
#include "relay/server/ActionSiteEpochWatch.h"

class HTTPPlugInTable;
class MailboxDatabase;
class MailboxAnnouncer;
class MailboxState;
class TaskScheduler;
struct RelayObjects;

// Destroyed in reverse: the state before what it refers to.
struct RelayMailbox {
  RelayMailbox();
  ~RelayMailbox();
  std::unique_ptr<MailboxDatabase> database;
  std::unique_ptr<MailboxAnnouncer> announcer;
  std::unique_ptr<MailboxState> state;
  // Signalled when the action site starts a new epoch: the task
  // "ClearMailboxes" then forgets every stored mailbox, off the server
  // thread that notices the change, and ends the waiting reset steps.
  Event clearRequested;
  std::mutex clearLock;
  std::vector<std::shared_ptr<EpochResetStep>> clearWaiting;  // clearLock
};

// The mailbox of the relay's run, null while there is none (set by
// BuildRelayMailbox, cleared when that mailbox goes).
RelayMailbox* CurrentRelayMailbox();
void SetCurrentRelayMailbox(RelayMailbox* mailbox);
// Asks the current mailbox, if any, to forget every stored mailbox and then
// end `step`; without a mailbox `step` ends at once. Never waits.
void RequestRelayMailboxClear(std::shared_ptr<EpochResetStep> step);

// The mailbox directory is "mailbox" in the web root. Needs the parent
// requester and the notification queues; left out (with a log line) without.
void BuildRelayMailbox(RelayObjects& objects);
// "ProcessMailboxQueue", "PollAllMailboxes", "GarbageCollectMailboxes" and
// "ClearMailboxes".
void ScheduleMailboxTasks(TaskScheduler& scheduler, RelayObjects& objects);
void RegisterMailboxPlugIn(HTTPPlugInTable& table, RelayObjects& objects);
