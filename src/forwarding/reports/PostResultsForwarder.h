#pragma once
// PostResultsForwarder: the worker that moves buffered reports to the parent.
// On a thread of its own it repeats one pass after another:
//
//   1. the plain reports of the data directory are packed into "##SC001"
//      archives of about ResultSizeLimit bytes each, which enter the
//      forwarding buffer under the next numbered names (an archive is in
//      place before the reports it holds are deleted);
//   2. the buffered archives, in name order up to ResultSizeLimit bytes, are
//      packed into one document ("##SE001" when an encryption certificate is
//      known, else "##SN001") and POSTed to the parent; they leave the buffer
//      only once the parent accepted the document ("x-veltro-zorezazo-status"
//      "1" on a 200 answer).
//
// A jittered back-off spaces the passes: about every ResultTimeLimit while
// the parent accepts, growing delays while it fails. Every failure raises
// the report plug-in's ParentPostFailed flag, every successful pass lowers
// it. A crash at any moment loses nothing: at worst a report is packed or
// posted a second time after the restart.
//
//   PostResultsForwarder forwarder(configuration, configuration, stop, failed, requester);
//   Thread thread(forwarder);           // Run until stop is signalled
#include <cstdint>
#include <functional>
#include <vector>

#include "forwarding/reports/BackoffTimer.h"
#include "platform/threads/Event.h"
#include "platform/locations/FileLocation.h"
#include "platform/threads/Locks.h"
#include "platform/threads/Thread.h"

class HTTPRequester;
class PostResultsConfiguration;
class PostResultsForwardingSettings;
class ResultArchiveReceiver;

using ParentPostFailedFlag = MutexGuarded<bool>;

class PostResultsForwarder : public Callable<void (*)()> {
 public:
  // Microseconds since 1970; CurrentLocalTimePoint by default.
  using Clock = std::function<std::int64_t()>;

  PostResultsForwarder(PostResultsConfiguration& configuration, PostResultsForwardingSettings& settings,
                       Event& stopEvent, ParentPostFailedFlag& parentPostFailed, HTTPRequester& requester,
                       Clock clock = {});
  ~PostResultsForwarder() override;

  // The thread body: passes until the stop event is signalled. Never throws.
  void Run() override;

  // One pass with its failure handling, as the loop runs it (for tests and
  // the loop itself); false when a stop request ended it.
  bool RunPass();

  virtual void ForwardAll();
  virtual void PackageReports();
  virtual void PostBuffered();

  // Fills the batch with the regular files of the directory, in name order,
  // until their sizes reach ResultSizeLimit (at least one file); complete
  // tells whether the walk reached the directory's end.
  void CollectFiles(const FileLocation& directory, ResultArchiveReceiver& receiver, bool* complete);
  bool PostDocument(const FileLocation& file);

  const BackoffTimer& Timer() const { return timer_; }
  const std::vector<FileLocation>& Batch() const { return batch_; }

 private:
  void OnHTTPError(std::int32_t status, UStringRef<UTF8> message);
  void HandleFailure();
  void GeneralFailure();
  void DeleteBatch();
  // Moves the batch's files to a folder of the Debug directory, where they
  // stay for an administrator instead of blocking the buffer.
  void SetBatchAside(const char* folder);
  void KeepFailedPost(const FileLocation& file, const std::string& name);

  PostResultsConfiguration& configuration_;
  PostResultsForwardingSettings& settings_;
  Event& stopEvent_;
  EventInterruptor interruptor_;
  ParentPostFailedFlag& parentPostFailed_;
  HTTPRequester& requester_;
  Clock clock_;
  std::vector<FileLocation> batch_;
  std::int64_t minimumDelay_;
  std::int64_t staleLimit_;
  BackoffTimer timer_;
  bool stale_ = false;
  std::int64_t last500_;
  std::uint32_t count500_ = 0;
};

// "01" to "10", then "01" again: the counter of the debug copies' names.
std::string ReportCounterText();
