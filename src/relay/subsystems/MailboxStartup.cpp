#include "relay/subsystems/MailboxStartup.h"

#include <atomic>

#include "foundation/errors/LogSeam.h"
#include "gather/GatherOptions.h"
#include "http/client/RelayHTTPRequester.h"
#include "http/server/HTTPPlugIn.h"
#include "mailbox/ClientMailboxAnnouncer.h"
#include "mailbox/MailboxDatabase.h"
#include "mailbox/MailboxPlugIn.h"
#include "mailbox/MailboxState.h"
#include "notifications/OutgoingNotificationQueue.h"
#include "notifications/RelayClientCommands.h"
#include "registration/RelayRegistrationList.h"
#include "relay/subsystems/RegistrationStartup.h"
#include "relay/RelayObjects.h"
#include "relay/tasks/TaskScheduler.h"

namespace {

std::atomic<RelayMailbox*> currentMailbox{nullptr};

}  // namespace

RelayMailbox::RelayMailbox() = default;
RelayMailbox::~RelayMailbox() {
  RelayMailbox* self = this;
  currentMailbox.compare_exchange_strong(self, nullptr);
}

RelayMailbox* CurrentRelayMailbox() { return currentMailbox.load(); }
void SetCurrentRelayMailbox(RelayMailbox* mailbox) { currentMailbox.store(mailbox); }

void RequestRelayMailboxClear(std::shared_ptr<EpochResetStep> step) {
  RelayMailbox* mailbox = currentMailbox.load();
  if (mailbox == nullptr) {
    step->done.Signal();
    return;
  }
  {
    std::lock_guard<std::mutex> hold(mailbox->clearLock);
    mailbox->clearWaiting.push_back(std::move(step));
  }
  mailbox->clearRequested.Signal();
}

void BuildRelayMailbox(RelayObjects& objects) {
  if (!objects.parentRequester || !objects.outgoingNotifications) return;
  const FileLocation directory = FileLocation::Child(GetWWWRootFolder(), MakeRef("mailbox"));
  auto mailbox = std::make_unique<RelayMailbox>();
  mailbox->database = std::make_unique<RelayMailboxDatabase>(directory);
  mailbox->announcer = std::make_unique<ClientMailboxAnnouncer>(objects.outgoingNotifications->GetClientQueue());
  mailbox->state = std::make_unique<MailboxState>(directory, *mailbox->database, TheRegistrationList(),
                                                  *mailbox->announcer, *objects.parentRequester);
  // The single-instance lock is held from before the objects are built.
  mailbox->state->RemoveUnfinishedDownloads();
  objects.mailbox = std::move(mailbox);
  SetCurrentRelayMailbox(objects.mailbox.get());
  // Registration answers name each computer's stored mailbox version.
  MailboxState& state = *objects.mailbox->state;
  if (objects.clientCommands)
    objects.clientCommands->SetMailboxVersions([&state](std::uint64_t id) { return state.GetMailboxVersion(id); });
}

void ScheduleMailboxTasks(TaskScheduler& scheduler, RelayObjects& objects) {
  if (!objects.mailbox) return;
  MailboxState& state = *objects.mailbox->state;
  // The scheduler hands every task its stop event; the mailbox transfers
  // wait on it, so it is taken as the event it is.
  EventTaskBuilder(scheduler, state.QueueEvent())
      .SetAction(MakeRef("ProcessMailboxQueue"))
      .Schedule([&state](const Event& stop) { state.ProcessMailboxQueue(const_cast<Event&>(stop)); });
  Event& clear = objects.mailbox->clearRequested;
  EventTaskBuilder(scheduler, clear)
      .SetAction(MakeRef("ClearMailboxes"))
      .Schedule([&state, &clear, mailbox = objects.mailbox.get()](const Event&) {
        clear.Reset();
        std::vector<std::shared_ptr<EpochResetStep>> waiting;
        {
          std::lock_guard<std::mutex> hold(mailbox->clearLock);
          waiting.swap(mailbox->clearWaiting);
        }
        bool failed = false;
        try {
          state.ClearMailboxes();
        } catch (...) {
          failed = true;
          if (IsLogCategoryEnabled("critical"))
            LogMessage("critical") << "Deleting the mailboxes failed: " << CurrentExceptionMessage().Ref();
        }
        for (const auto& step : waiting) {
          step->failed.store(failed);
          step->done.Signal();
        }
      });
  PeriodicTaskBuilder(scheduler, "VLTGather", "Mirror", "SiteVersionPollingPeriod")
      .SetSettingUnit(60 * TaskScheduler::Seconds)
      .SetDefaultInterval(30 * 60 * TaskScheduler::Seconds)
      .SetAction(MakeRef("PollAllMailboxes"))
      .Schedule([&state](const Event&) { state.PollAllMailboxes(); });
  PeriodicTaskBuilder(scheduler, "VLTRelay", "Mailbox", "CleanupIntervalMinutes")
      .SetSettingUnit(60 * TaskScheduler::Seconds)
      .SetDefaultInterval(60 * 60 * TaskScheduler::Seconds)
      .SetAction(MakeRef("GarbageCollectMailboxes"))
      .Schedule([&state](const Event& stop) { state.GarbageCollectMailboxes(const_cast<Event&>(stop)); });
}

void RegisterMailboxPlugIn(HTTPPlugInTable& table, RelayObjects& objects) {
  if (!objects.mailbox) return;
  table.Register(std::make_unique<MailboxPlugIn>(*objects.mailbox->state));
}
