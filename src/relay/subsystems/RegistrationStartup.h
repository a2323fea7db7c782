#pragma once
// The relay's one registration list, from the start-up step that opens it to
// the shutdown step that writes what is still pending, and the pieces of the
// run that use it: its periodic tasks and the registration plug-ins.
//
//   MigrateAndOpenRegistrationList();            // start-up (StartupSteps.h)
//   ScheduleRegistrationListTasks(scheduler);    // before scheduler.Start()
//   RegisterRelayRegistrationPlugIns(table, parentRequester, mode);
//   ...
//   CloseRegistrationList();                     // after the scheduler stopped
//                                                (RegistrationListScope does it)
#include <cstdint>

class ClientCommandSource;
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
// ClientRegister, BulkClientRegister and relay-chain-version, answering from the current
// masthead; `mode` is the authentication mode (0 open, 2 authenticating).
// `commands` (may be null) serves NotifyClient, NotifyAllClients and
// FetchCommands.
void RegisterRelayRegistrationPlugIns(HTTPPlugInTable& table, HTTPRequester& parentRequester, std::int32_t mode,
                                      ClientCommandSource* commands = nullptr);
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
