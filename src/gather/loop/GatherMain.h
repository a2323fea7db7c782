#pragma once
// GatherMainLoop: the relay's one long-lived gather thread, "GatherMain". It
// does the background work of gathering and of the download service in
// passes. Each pass:
//
//   1. starts at most one queued site gather, on a thread of its own;
//   2. hands every "archive_*" file of the mirror inbox to archived-site
//      unpacking, deleting each file afterwards;
//   3. gives the download plug-ins their share ("plugin_*" inbox files,
//      plug-in processes that died);
//   4. gives the download manager its work pass;
//   5. repeats the connectivity test when it is due;
//
// then waits on the stop event: the active delay while downloads are in
// progress, the inactive delay otherwise (both settings, read every pass).
// Each step catches its own failure and logs one critical line, so a pass
// never ends the thread.
//
//   GatherMainLoop::Work work = GatherMainLoop::SiteGatherWork(options, stop, state, requester);
//   work.downloadWork = [&] { manager.DoWork(); };
//   GatherMainLoop loop(options, stop, state, std::move(work));
//   loop.Start();          // "GatherMain" runs
//   stop.Signal();         // the process stops
//   loop.Join();           // returns once every site gather it started has ended
//
// The hooks are the loop's seams: tests run passes one by one with their own
// clock, waits and work; the relay binds them to the real download manager
// and plug-in manager. An empty hook is a step this relay does not have.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "gather/GatherState.h"
#include "platform/threads/Event.h"
#include "platform/locations/FileLocation.h"
#include "platform/threads/ThreadList.h"

class GatherOptionsManager;
class HTTPRequester;

class GatherMainLoop {
 public:
  struct Work {
    // Runs one site gather to its end on the calling thread (the loop has
    // already given it a thread of its own).
    std::function<void(std::shared_ptr<SiteGatherParams>)> runSiteGather;
    // Installs one archived site file; raises on failure.
    std::function<void(const FileLocation&)> unpackArchive;
    // The download plug-ins' share of a pass; logs its own failures.
    std::function<void()> pluginPass;
    std::function<void()> downloadWork;
    std::function<std::uint32_t()> downloadsInProgress;
    // Runs the connectivity test; true when it counts as good.
    std::function<bool()> connectivityTest;
    // Waits up to the given microseconds. Default: a wait on the stop event,
    // the loop's own end and `wake`.
    std::function<void(std::int64_t)> wait;
    // Optional: ends the default wait early, so work that arrives (a
    // download request) need not wait for the next pass's turn.
    Event* wake = nullptr;
    // Monotonic microseconds. Default: MonotonicMicroseconds.
    std::function<std::int64_t()> clock;
  };

  // The site gathers and the connectivity test of a real relay; the download
  // hooks stay empty.
  static Work SiteGatherWork(GatherOptionsManager& options, Event& stop, GatherState& state,
                             HTTPRequester& requester);

  GatherMainLoop(GatherOptionsManager& options, Event& stop, GatherState& state, Work work);
  // Ends the thread (also when the stop event was never signalled) and joins.
  ~GatherMainLoop();
  GatherMainLoop(const GatherMainLoop&) = delete;
  GatherMainLoop& operator=(const GatherMainLoop&) = delete;

  // Starts the thread running Run.
  void Start();
  // Waits for the thread, which ends once the stop event is signalled.
  void Join();
  // Ends the loop at its next pass without the stop event (site gathers
  // already running go on to their end), then joins.
  void End();

  // The thread body: the start steps (inbox folder, first connectivity
  // test; their failures end it), then passes until the stop event. Returns
  // after every site gather it started has ended.
  void Run();

  // ---- one pass, for the thread and for tests -------------------------------
  // The start steps without the thread name.
  void Begin();
  // Steps 1 to 5 of a pass; never throws.
  void RunPass();
  // The wait that follows a pass, in microseconds.
  std::int64_t NextDelay() const;
  // Joins every site gather started so far.
  void JoinSiteGathers();

  bool ConnectivityGood() const { return connectivityGood_; }

 private:
  void LaunchNextSiteGather();
  void ProcessArchives();
  void RetestConnectivityWhenDue();
  // Runs one step in its own handler: a failure is one critical line, the
  // step's lead-in followed by the exception's text.
  static void Guarded(std::string_view failureLeadIn, const std::function<void()>& step);

  GatherOptionsManager& options_;
  Event& stop_;
  Event end_;
  GatherState& state_;
  Work work_;
  ThreadList siteGathers_;
  FileLocation inbox_;
  std::int64_t connectivityClock_ = 0;
  bool connectivityGood_ = false;
  std::thread thread_;
};

// Walks the inbox entries matching the pattern in sorted order; each regular
// file (or link to one) goes to the handler and is then deleted, also when
// the handler failed ("{name} file: " lead-in, logged critical), so a bad file
// is tried once. Directories and other entries stay.
void ProcessInboxFiles(const FileLocation& inbox, std::string_view pattern,
                       const std::function<void(const FileLocation&)>& handler, std::string_view failureLeadIn);
