#include "gather/loop/GatherMain.h"

#include <utility>

#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/system/Clock.h"
#include "gather/GatherOptions.h"
#include "gather/loop/ConnectivityTest.h"
#include "gather/run/SiteGatherRun.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "platform/threads/Event.h"
#include "platform/threads/Thread.h"

namespace {

void LogGatherLoopFailure(std::string_view leadIn) {
  if (IsLogCategoryEnabled("critical")) {
    LogMessage(MakeRef("critical")) << MakeRef(leadIn) << CurrentExceptionMessage().Ref();
  }
}

}  // namespace

void ProcessInboxFiles(const FileLocation& inbox, std::string_view pattern,
                       const std::function<void(const FileLocation&)>& handler, std::string_view failureLeadIn) {
  for (UnixPlatform::FileLoop loop(inbox, MakeRef(pattern)); loop.HasEntry(); loop.Next()) {
    const FileStats& entry = loop.GetCurrent();
    if (entry.RawKind() == FileStats::kDanglingLink || !entry.IsRegularFile()) continue;
    const FileLocation file = entry.Location();
    try {
      handler(file);
    } catch (...) {
      LogGatherLoopFailure(failureLeadIn);
    }
    try {
      ForceNonexistence(file);
    } catch (...) {
      // Left for the next pass, which tries it again; nothing else to do.
    }
  }
}

GatherMainLoop::Work GatherMainLoop::SiteGatherWork(GatherOptionsManager& options, Event& stop, GatherState& state,
                                                    HTTPRequester& requester) {
  Work work;
  work.runSiteGather = [&options, &stop, &state, &requester](std::shared_ptr<SiteGatherParams> params) {
    SiteGatherThread(std::move(params), options, stop, state, requester);
  };
  work.connectivityTest = [&options, &requester] { return ConnectivityIsGood(RunConnectivityTest(options, requester)); };
  return work;
}

GatherMainLoop::GatherMainLoop(GatherOptionsManager& options, Event& stop, GatherState& state, Work work)
    : options_(options), stop_(stop), state_(state), work_(std::move(work)) {
  if (!work_.wait) {
    work_.wait = [this](std::int64_t microseconds) {
      Event& wake = work_.wake != nullptr ? *work_.wake : end_;
      (void)Event::WaitForAny(stop_, end_, wake, microseconds);
    };
  }
  if (!work_.clock) work_.clock = [] { return MonotonicMicroseconds(); };
}

GatherMainLoop::~GatherMainLoop() { End(); }

void GatherMainLoop::End() {
  end_.Signal();
  Join();
}

void GatherMainLoop::Start() {
  thread_ = std::thread([this] {
    try {
      Run();
    } catch (...) {
      // A start step failed (the inbox folder, the first connectivity test):
      // the thread ends. Said once here, so an administrator learns why
      // nothing is gathered.
      LogGatherLoopFailure("Gather thread ended: ");
    }
  });
}

void GatherMainLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

void GatherMainLoop::Begin() {
  inbox_ = GetMirrorInboxFolder();
  connectivityGood_ = work_.connectivityTest ? work_.connectivityTest() : false;
  connectivityClock_ = work_.clock();
}

void GatherMainLoop::Run() {
  SetCurrentThreadName("GatherMain");
  Begin();
  // The stop event is tested at the top of a pass only: a pass, once begun,
  // runs to its end, so no inbox file is left half handled.
  while (!stop_.Wait(0) && !end_.Wait(0)) {
    if (work_.wake != nullptr) work_.wake->Reset();
    RunPass();
    work_.wait(NextDelay());
  }
  JoinSiteGathers();
}

void GatherMainLoop::RunPass() {
  Guarded("Exception launching ProcessSiteGatherRequest thread: ", [this] { LaunchNextSiteGather(); });
  Guarded("Exception in archive_* processing loop: ", [this] { ProcessArchives(); });
  if (work_.pluginPass) Guarded("Exception in plug-in processing: ", work_.pluginPass);
  if (work_.downloadWork) Guarded("Exception in ServiceDownloadManager::DoWork: ", work_.downloadWork);
  Guarded("Exception in CheckConnectivity test: ", [this] { RetestConnectivityWhenDue(); });
}

std::int64_t GatherMainLoop::NextDelay() const {
  const bool busy = work_.downloadsInProgress && work_.downloadsInProgress() != 0;
  return busy ? options_.GetActiveLoopDelay() : options_.GetInactiveLoopDelay();
}

void GatherMainLoop::JoinSiteGathers() { siteGathers_.JoinAll(); }

void GatherMainLoop::LaunchNextSiteGather() {
  if (!work_.runSiteGather) return;
  std::unique_ptr<SiteGatherParams> next = state_.PopNextRequest();
  if (!next) return;
  // The thread holds the only lasting share of the request, so it reads it
  // without a lock.
  std::shared_ptr<SiteGatherParams> params(std::move(next));
  auto run = work_.runSiteGather;
  siteGathers_.RunInNewThread([run, params] { run(params); });
}

void GatherMainLoop::ProcessArchives() {
  if (!work_.unpackArchive || inbox_.IsEmpty()) return;
  ProcessInboxFiles(inbox_, "archive_*", work_.unpackArchive, "Failed to process archive_* file: ");
}

void GatherMainLoop::RetestConnectivityWhenDue() {
  if (!work_.connectivityTest) return;
  const std::int64_t interval =
      connectivityGood_ ? options_.GetConnectivitySuccessInterval() : options_.GetConnectivityFailureInterval();
  // An interval of 0 switches the re-test off.
  if (interval == 0 || work_.clock() - connectivityClock_ <= interval) return;
  // A failing test leaves the clock alone, so it is tried again next pass
  // until the setting that made it throw is mended.
  connectivityGood_ = work_.connectivityTest();
  connectivityClock_ = work_.clock();
}

void GatherMainLoop::Guarded(std::string_view failureLeadIn, const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    LogGatherLoopFailure(failureLeadIn);
  }
}
