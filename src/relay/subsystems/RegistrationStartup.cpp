#include "relay/subsystems/RegistrationStartup.h"

#include <memory>

#include "foundation/errors/Exceptions.h"
#include "registration/ClientRegisterSettings.h"
#include "registration/RegistrationDeployment.h"
#include "registration/RegistrationPlugIns.h"
#include "registration/RelayRegistrationList.h"
#include "relay/subsystems/ParentAddresses.h"
#include "relay/startup/StartupSteps.h"
#include "relay/tasks/TaskScheduler.h"

namespace {

std::unique_ptr<RelayRegistrationList> registrationList;
std::unique_ptr<RegistrationDeployment> deployment;

}  // namespace

void MigrateAndOpenRegistrationList() {
  // The old text file goes into the database first, then the list loads the
  // database; a failure of either ends start-up.
  MigrateRegistrationListFile();
  registrationList = std::make_unique<RelayRegistrationList>(GetRegistrationListDatabaseLocation());
}

RelayRegistrationList& TheRegistrationList() {
  VLT_REQUIRE(registrationList != nullptr);
  return *registrationList;
}

void ScheduleRegistrationListTasks(TaskScheduler& scheduler) {
  RelayRegistrationList& list = TheRegistrationList();
  PeriodicTaskBuilder(scheduler, ClientRegisterApplication, ClientRegisterModule, "RegistrationListWritePeriod")
      .SetSettingUnit(TaskScheduler::Seconds)
      .SetDefaultInterval(10 * TaskScheduler::Seconds)
      .SetAction(MakeRef("CommitUpdatedRegistrations"))
      .Schedule([&list](const Event&) { list.CommitPendingRegistrations(); });
  if (list.PermanentExpirationPeriodDays() == 0) return;
  PeriodicTaskBuilder(scheduler, ClientRegisterApplication, ClientRegisterModule, "ExpiredRegistrationCleanupPeriod")
      .SetSettingUnit(TaskScheduler::Minutes)
      .SetDefaultInterval(360 * TaskScheduler::Minutes)
      .SetAction(MakeRef("RemoveExpiredRegistrations"))
      .Schedule([&list](const Event&) { list.RemoveExpiredRegistrations(); });
}

void RegisterRelayRegistrationPlugIns(HTTPPlugInTable& table, HTTPRequester& parentRequester, std::int32_t mode,
                                      ClientCommandSource* commands) {
  if (!deployment) deployment = MakeMastheadDeployment();
  RegisterRegistrationPlugIns(table, TheRegistrationList(), parentRequester, *deployment, mode, commands,
                              IsParentAddress);
}

void CloseRegistrationList() { registrationList.reset(); }
