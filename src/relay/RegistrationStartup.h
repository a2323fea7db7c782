#pragma once
// The relay's one registration list, from the start-up step that opens it to
// the shutdown step that writes what is still pending, and the pieces of the
// run that use it: its periodic tasks and the registration plug-ins.
//
//   MigrateAndOpenRegistrationList();            // start-up (StartupSteps.h)
//   ScheduleRegistrationListTasks(scheduler);    // before scheduler.Start()
//   RegisterRelayRegistrationPlugIns(table, parentRequester);
//   ...
//   CloseRegistrationList();                     // after the scheduler stopped
//                                                (RegistrationListScope does it)
#include <cstdint>

class HTTPPlugInTable;
class HTTPRequester;
class RelayRegistrationList;
class TaskScheduler;

// The list opened by MigrateAndOpenRegistrationList. RequirementFailure
// before that or after CloseRegistrationList.
RelayRegistrationList& TheRegistrationList();
// "CommitUpdatedRegistrations" (RegistrationListWritePeriod seconds, default
// 10) and, with a permanent expiration period, "RemoveExpiredRegistrations"
// (ExpiredRegistrationCleanupPeriod minutes, default 360).
void ScheduleRegistrationListTasks(TaskScheduler& scheduler);
// ClientRegister and relay-chain-version, answering from the current
// masthead, with the relay's authentication mode.
void RegisterRelayRegistrationPlugIns(HTTPPlugInTable& table, HTTPRequester& parentRequester);
// Writes what is pending and releases the list (nothing when none is open).
void CloseRegistrationList();

// Closes the list at the end of its scope.
class RegistrationListScope {
 public:
  RegistrationListScope() = default;
  ~RegistrationListScope() { CloseRegistrationList(); }
  RegistrationListScope(const RegistrationListScope&) = delete;
  RegistrationListScope& operator=(const RegistrationListScope&) = delete;
};
