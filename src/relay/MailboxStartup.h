#pragma once
// The mailbox relay in the relay's run: the mailbox database and state built
// with the other long-lived objects, their three tasks, and the
// "mailbox-request" plug-in.
//
//   BuildRelayMailbox(objects);                  // after the notification queues
//   ScheduleMailboxTasks(scheduler, objects);
//   RegisterMailboxPlugIn(table, objects);
#include <memory>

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
};

// The mailbox directory is "mailbox" in the web root. Needs the parent
// requester and the notification queues; left out (with a log line) without.
void BuildRelayMailbox(RelayObjects& objects);
// "ProcessMailboxQueue", "PollAllMailboxes" and "GarbageCollectMailboxes".
void ScheduleMailboxTasks(TaskScheduler& scheduler, RelayObjects& objects);
void RegisterMailboxPlugIn(HTTPPlugInTable& table, RelayObjects& objects);
